// Tests write and read trees one node at a time: NodeSpec holds every field of one node, and
// the helpers turn a list of them into the node table and back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "vocabulary/tree_types.h"

namespace kestrune {

struct NodeSpec {
  NodeKind kind = NodeKind::Leaf;
  uint64_t sample_count = 0;
  // classification payload
  uint32_t class_index = 0;
  std::vector<uint64_t> class_counts;
  // regression payload
  double value = 0.0;
  std::optional<double> variance;
  // splits
  uint32_t feature_index = 0;
  uint16_t threshold_bin = 0;
  MissingBranchDirection missing_direction = MissingBranchDirection::Node;
  uint32_t left_child = kNoNode;
  uint32_t right_child = kNoNode;
  double impurity = 0.0;
  double gain = 0.0;
  std::vector<BinBranch> branches;  // MultiwaySplit
  std::optional<uint32_t> missing_child;
  ObliqueSplitChoice oblique;  // ObliqueSplit
};

namespace detail {

template <typename Payload>
TreeNodes build_nodes(const std::vector<NodeSpec>& specs, Payload&& payload_of) {
  TreeNodes nodes;
  for (const NodeSpec& s : specs) {
    const auto payload = payload_of(s);
    if (s.kind == NodeKind::Leaf) {
      nodes.append_leaf(s.sample_count, payload);
    } else if (s.kind == NodeKind::MultiwaySplit) {
      if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, NodeClasses>) {
        nodes.append_multiway({s.feature_index, s.branches, s.missing_child.value_or(kNoNode), s.impurity, s.gain},
                              s.sample_count, payload);
      }
    } else {
      SplitTest t{s.kind, s.feature_index, s.threshold_bin, s.missing_direction, s.impurity, s.gain, s.oblique};
      nodes.append_split(t, s.left_child, s.right_child, s.sample_count, payload);
    }
  }
  return nodes;
}

}  // namespace detail

// A classification tree's nodes (class_index and class_counts are the payload). Every spec
// must list the same number of counts.
inline TreeNodes class_nodes(const std::vector<NodeSpec>& specs) {
  return detail::build_nodes(specs, [](const NodeSpec& s) { return NodeClasses{s.class_index, s.class_counts}; });
}

// A regression tree's nodes (value and variance are the payload).
inline TreeNodes value_nodes(const std::vector<NodeSpec>& specs) {
  return detail::build_nodes(specs, [](const NodeSpec& s) { return NodeValue{s.value, s.variance}; });
}

inline NodeSpec node_at(const TreeNodes& nodes, uint32_t i) {
  NodeSpec s;
  s.kind = nodes.kind[i];
  s.sample_count = nodes.sample_count[i];
  if (!nodes.class_index.empty()) {
    s.class_index = nodes.class_index[i];
    const auto counts = nodes.counts_of(i);
    s.class_counts.assign(counts.begin(), counts.end());
  }
  if (!nodes.value.empty()) {
    s.value = nodes.value[i];
    s.variance = nodes.variance_of(i);
  }
  s.feature_index = nodes.feature_index[i];
  s.threshold_bin = nodes.threshold_bin[i];
  s.missing_direction = nodes.missing_direction[i];
  s.left_child = nodes.left_child[i];
  s.right_child = nodes.right_child[i];
  s.impurity = nodes.impurity[i];
  s.gain = nodes.gain[i];
  const auto branches = nodes.branches_of(i);
  s.branches.assign(branches.begin(), branches.end());
  if (nodes.missing_child[i] != kNoNode) s.missing_child = nodes.missing_child[i];
  if (nodes.kind[i] == NodeKind::ObliqueSplit) s.oblique = nodes.oblique_of(i);
  return s;
}

inline std::vector<uint64_t> as_vector(std::span<const uint64_t> counts) { return {counts.begin(), counts.end()}; }

// Every node of the table, in index order.
inline std::vector<NodeSpec> node_specs(const TreeNodes& nodes) {
  std::vector<NodeSpec> out;
  for (uint32_t i = 0; i < nodes.size(); ++i) out.push_back(node_at(nodes, i));
  return out;
}

}  // namespace kestrune
