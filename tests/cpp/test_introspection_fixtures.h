// Hand-built IR trees for the introspection tests: only the members introspection reads are
// filled; depths are whatever the test writes, so walks can be told apart by them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "ir/ir_document.h"

namespace kestrune::introspection_testing {

using namespace ir;

inline NodeStats stats_of(uint64_t samples) {
  NodeStats s;
  s.sample_count = samples;
  return s;
}

inline NodeTreeNode leaf(uint64_t id, uint64_t depth, double value, uint64_t samples = 1) {
  return LeafNode{id, depth, RegressionValueLeaf{value}, stats_of(samples)};
}

inline NodeTreeNode class_leaf(uint64_t id, uint64_t depth, uint64_t class_index, double class_value) {
  return LeafNode{id, depth, ClassIndexLeaf{class_index, class_value}, stats_of(1)};
}

inline NodeTreeNode binary(uint64_t id, uint64_t depth, uint64_t left, uint64_t right) {
  BinaryBranch b;
  b.node_id = id;
  b.depth = depth;
  b.split = NumericBinThreshold{0, "f0", "<=", 3, 1.5, "uint16", std::nullopt};
  b.children = {left, right};
  b.stats = stats_of(2);
  return b;
}

inline NodeTreeNode multiway(uint64_t id, uint64_t depth, std::vector<std::pair<uint16_t, uint64_t>> branches,
                             double unmatched_value) {
  MultiwayBranchNode m;
  m.node_id = id;
  m.depth = depth;
  m.split = MultiwaySplit{"binned_value_multiway", 1, "f1", "uint16"};
  for (auto [bin, child] : branches) m.branches.push_back({bin, child});
  m.unmatched_leaf = RegressionValueLeaf{unmatched_value};
  m.stats = stats_of(3);
  return m;
}

inline TreeDefinition node_tree(std::vector<NodeTreeNode> nodes, uint64_t root) {
  NodeTreeDefinition t;
  t.root_node_id = root;
  t.nodes = std::move(nodes);
  return t;
}

// Depth d, one level per depth (level k tests feature k), leaves with the given values.
inline TreeDefinition oblivious(uint64_t depth, const std::vector<double>& leaf_values) {
  ObliviousLevelsDefinition t;
  t.depth = depth;
  for (uint64_t k = 0; k < depth; ++k) {
    ObliviousNumericThreshold split;
    split.feature_index = k;
    split.feature_name = "f" + std::to_string(k);
    split.threshold_bin = static_cast<uint16_t>(k + 1);
    t.levels.push_back({k, split, stats_of(100 >> k)});
  }
  for (size_t i = 0; i < leaf_values.size(); ++i)
    t.leaves.push_back({i, RegressionValueLeaf{leaf_values[i]}, stats_of(10 + i)});
  return t;
}

inline ModelPackageIr document(std::vector<TreeDefinition> trees) {
  ModelPackageIr d;
  d.model.trees = std::move(trees);
  return d;
}

// Root binary split at depth 0: left a multiway node at depth 1 with two branches to leaves
// at depth 2, right a leaf at depth 1.
inline TreeDefinition multiway_tree() {
  return node_tree({binary(0, 0, 1, 2), multiway(1, 1, {{0, 3}, {2, 4}}, 7.5), leaf(2, 1, -1.0),
                    leaf(3, 2, 4.0), leaf(4, 2, 5.0)},
                   0);
}

}  // namespace kestrune::introspection_testing
