// Appending to and rewriting the node table of a standard tree.
#include "vocabulary/tree_types.h"

#include <algorithm>

#include "common/result.h"

namespace kestrune {

// Reserves only the per-node topology vectors; payload, weight and the side tables (obliques,
// branches) still grow on their own as nodes are appended.
void TreeNodes::reserve(size_t n) {
  kind.reserve(n);
  feature_index.reserve(n);
  threshold_bin.reserve(n);
  missing_direction.reserve(n);
  left_child.reserve(n);
  right_child.reserve(n);
  sample_count.reserve(n);
  impurity.reserve(n);
  gain.reserve(n);
  oblique_index.reserve(n);
  branch_begin.reserve(n);
  branch_end.reserve(n);
  missing_child.reserve(n);
}

// A leaf with the given sample count and no payload yet.
uint32_t TreeNodes::append_topology(uint64_t samples) {
  // The new index is the node count before this push. The append_* methods push the payload first
  // and the topology here, so index i refers to the same node in both families only while every
  // per-node vector has the same length.
  const auto i = static_cast<uint32_t>(kind.size());
  kind.push_back(NodeKind::Leaf);
  feature_index.push_back(0);
  threshold_bin.push_back(0);
  missing_direction.push_back(MissingBranchDirection::Node);
  left_child.push_back(kNoNode);
  right_child.push_back(kNoNode);
  sample_count.push_back(samples);
  impurity.push_back(0.0);
  gain.push_back(0.0);
  oblique_index.push_back(kNoNode);
  // Both ends sit at the current end of `branches`, so branches_of(i) is empty. append_multiway
  // inserts its branches afterwards and moves only branch_end.
  const auto end = static_cast<uint32_t>(branches.size());
  branch_begin.push_back(end);
  branch_end.push_back(end);
  missing_child.push_back(kNoNode);
  return i;
}

// Overwrites only the test fields and children of node i; sample_count and payload stay as they
// are. oblique_index is reset first so a non-oblique test leaves kNoNode. An oblique test always
// appends a new `obliques` entry, even when node i already had one.
void TreeNodes::write_split(uint32_t i, const SplitTest& test, uint32_t left, uint32_t right) {
  kind[i] = test.kind;
  feature_index[i] = test.feature_index;
  threshold_bin[i] = test.threshold_bin;
  missing_direction[i] = test.missing_direction;
  left_child[i] = left;
  right_child[i] = right;
  impurity[i] = test.impurity;
  gain[i] = test.gain;
  oblique_index[i] = kNoNode;
  if (test.kind == NodeKind::ObliqueSplit) {
    oblique_index[i] = static_cast<uint32_t>(obliques.size());
    obliques.push_back(test.oblique);
  }
}

void TreeNodes::push_value(const NodeValue& payload) {
  // A tree is weighted from its first node on, or not at all.
  if (payload.weight.has_value() != (value.empty() ? payload.weight.has_value() : weighted()))
    unreachable("a tree's nodes are all weighted or none is");
  value.push_back(payload.value);
  variance.push_back(payload.variance.value_or(0.0));
  has_variance.push_back(payload.variance ? 1 : 0);
  if (payload.weight) weight.push_back(*payload.weight);
}

void TreeNodes::push_classes(const NodeClasses& payload) {
  // K comes from the first class payload only; later payloads are cut or padded to it.
  if (class_index.empty()) n_classes = payload.counts.size();
  const bool weighted_node = !payload.weights.empty();
  // Same rule as push_value: the first node sets weighting, and every later node must match
  // weighted().
  if (weighted_node != (class_index.empty() ? weighted_node : weighted()))
    unreachable("a tree's nodes are all weighted or none is");
  class_index.push_back(payload.class_index);
  // Always K entries, so node i's counts start at i * K whatever a caller hands in.
  const size_t k = std::min(n_classes, payload.counts.size());
  // Example with K = 3: counts {5, 2} are stored as {5, 2, 0}, and counts {1, 1, 1, 1} as {1, 1,
  // 1}.
  class_counts.insert(class_counts.end(), payload.counts.begin(), payload.counts.begin() + static_cast<std::ptrdiff_t>(k));
  class_counts.resize(class_counts.size() + (n_classes - k), 0);
  if (weighted_node) {
    const size_t kw = std::min(n_classes, payload.weights.size());
    double total = 0.0;
    for (size_t c = 0; c < kw; ++c) total += payload.weights[c];
    class_weights.insert(class_weights.end(), payload.weights.begin(),
                         payload.weights.begin() + static_cast<std::ptrdiff_t>(kw));
    class_weights.resize(class_weights.size() + (n_classes - kw), 0.0);
    // The node's weight is the sum of the class weights actually kept, so weights past K do not
    // count in it.
    weight.push_back(total);
  }
}

uint32_t TreeNodes::append_leaf(uint64_t samples, const NodeValue& payload) {
  push_value(payload);
  return append_topology(samples);
}

uint32_t TreeNodes::append_leaf(uint64_t samples, const NodeClasses& payload) {
  push_classes(payload);
  return append_topology(samples);
}

uint32_t TreeNodes::append_split(const SplitTest& test, uint32_t left, uint32_t right, uint64_t samples,
                                 const NodeValue& payload) {
  // Built as a leaf, then turned into a split. `left` and `right` must already exist (completion
  // order) or be slots that will be filled later.
  const uint32_t i = append_leaf(samples, payload);
  write_split(i, test, left, right);
  return i;
}

uint32_t TreeNodes::append_split(const SplitTest& test, uint32_t left, uint32_t right, uint64_t samples,
                                 const NodeClasses& payload) {
  const uint32_t i = append_leaf(samples, payload);
  write_split(i, test, left, right);
  return i;
}

uint32_t TreeNodes::append_multiway(const MultiwayTest& test, uint64_t samples, const NodeClasses& payload) {
  // threshold_bin and missing_direction keep the leaf defaults (0, Node), and left/right stay
  // kNoNode. A multiway node is routed only through its branch range and missing_child.
  const uint32_t i = append_leaf(samples, payload);
  kind[i] = NodeKind::MultiwaySplit;
  feature_index[i] = test.feature_index;
  impurity[i] = test.impurity;
  gain[i] = test.gain;
  branches.insert(branches.end(), test.branches.begin(), test.branches.end());
  branch_end[i] = static_cast<uint32_t>(branches.size());
  missing_child[i] = test.missing_child;
  return i;
}

void TreeNodes::set_leaf(uint32_t i, uint64_t samples, const NodeValue& payload) {
  // A default SplitTest clears feature, threshold, impurity, gain and children, but its kind is
  // BinarySplit, hence the next line. branch_begin, branch_end and missing_child are not touched.
  // Node i must already hold a value payload, because `value[i]` is assigned, not pushed.
  write_split(i, SplitTest{}, kNoNode, kNoNode);
  kind[i] = NodeKind::Leaf;
  sample_count[i] = samples;
  value[i] = payload.value;
  variance[i] = payload.variance.value_or(0.0);
  has_variance[i] = payload.variance ? 1 : 0;
  if (payload.weight.has_value() != weighted()) unreachable("a tree's nodes are all weighted or none is");
  if (payload.weight) weight[i] = *payload.weight;
}

void TreeNodes::set_split(uint32_t i, const SplitTest& test, uint32_t left, uint32_t right, uint64_t samples,
                          const NodeValue& payload) {
  // The payload and sample count are written through set_leaf, then the test and children are
  // written over the cleared topology.
  set_leaf(i, samples, payload);
  write_split(i, test, left, right);
}

void TreeNodes::relabel_classes(std::span<const uint32_t> position, size_t k) {
  const size_t n = size();
  // Node i's counts go into row i of an n * k table. Old class j moves to column position[j], and
  // every entry of `position` must be below k. Example: K = 2, position {2, 0}, k = 3 turns counts
  // {4, 1} into {1, 0, 4}.
  std::vector<uint64_t> wide(n * k, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = class_index[i];
    // A class index with no entry in `position` is kept unchanged.
    class_index[i] = c < position.size() ? position[c] : c;
    for (size_t j = 0; j < n_classes && j < position.size(); ++j) wide[i * k + position[j]] = class_counts[i * n_classes + j];
  }
  class_counts = std::move(wide);
  if (weighted()) {
    std::vector<double> wide_weights(n * k, 0.0);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n_classes && j < position.size(); ++j)
        wide_weights[i * k + position[j]] = class_weights[i * n_classes + j];
    class_weights = std::move(wide_weights);
  }
  // Updated last, because both loops above read the old layout at stride n_classes.
  n_classes = k;
}

}  // namespace kestrune
