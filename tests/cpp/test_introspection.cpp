// Introspection on hand-built IR documents: error texts, index checks, structure summaries
// (multiway unmatched leaves, oblivious counts, hostile node lists), leaf lookup and the
// leaf-value statistics with their text-keyed histogram.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "introspection/introspection.h"
#include "test_introspection_fixtures.h"

namespace kestrune {
namespace {

using namespace introspection_testing;
using K = IntrospectionError::Kind;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives "<ok>" for a success, so a comparison with an expected error text fails with a readable
// value.
template <typename T>
std::string message_of(const Result<T, IntrospectionError>& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// Compares bit patterns, which tells -0 from +0 (equal under ==) and gives a NaN-safe exact
// comparison.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// ---- messages ----

struct MessageCase {
  IntrospectionError error;
  const char* message;
};

class IntrospectionMessages : public ::testing::TestWithParam<MessageCase> {};

// Each error variant has a fixed text.
TEST_P(IntrospectionMessages, FixedTexts) { EXPECT_EQ(GetParam().error.message(), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(
    AllVariants, IntrospectionMessages,
    ::testing::Values(
        MessageCase{IntrospectionError::out_of_bounds(K::TreeIndexOutOfBounds, 3, 3),
                    "Tree index 3 is out of bounds for model with 3 trees."},
        MessageCase{IntrospectionError::out_of_bounds(K::NodeIndexOutOfBounds, 18446744073709551615ull, 0),
                    "Node index 18446744073709551615 is out of bounds for tree with 0 nodes."},
        MessageCase{IntrospectionError::out_of_bounds(K::LevelIndexOutOfBounds, 4, 2),
                    "Level index 4 is out of bounds for tree with 2 levels."},
        MessageCase{IntrospectionError::out_of_bounds(K::LeafIndexOutOfBounds, 8, 8),
                    "Leaf index 8 is out of bounds for tree with 8 leaves."},
        MessageCase{IntrospectionError::node_tree_required(),
                    "This tree uses oblivious-level representation; inspect levels or leaves instead."},
        MessageCase{IntrospectionError::oblivious_levels_required(),
                    "This tree uses node-tree representation; inspect nodes instead."}));

// ---- tree index ----

// Every operation checks the tree index first and passes the error on unchanged.
TEST(IntrospectionTreeIndex, IndexEqualToTreeCountFailsInEveryOperation) {
  // Three trees, a node tree, an oblivious tree and another node tree, so index 3 equals the tree
  // count.
  const ModelPackageIr doc = document({node_tree({leaf(0, 0, 1.0)}, 0), oblivious(1, {1.0, 2.0}),
                                       node_tree({leaf(0, 0, 3.0)}, 0)});
  const IntrospectionError want = IntrospectionError::out_of_bounds(K::TreeIndexOutOfBounds, 3, 3);
  const std::string text = "Tree index 3 is out of bounds for model with 3 trees.";
  EXPECT_EQ(tree_definition(doc, 3).error(), want);
  EXPECT_EQ(tree_structure(doc, 3).error(), want);
  EXPECT_EQ(tree_node(doc, 3, 0).error(), want);
  EXPECT_EQ(tree_level(doc, 3, 0).error(), want);
  EXPECT_EQ(tree_leaf(doc, 3, 0).error(), want);
  EXPECT_EQ(tree_prediction_stats(doc, 3).error(), want);
  EXPECT_EQ(message_of(tree_structure(doc, 3)), text);
  // A huge index is reported as given.
  EXPECT_EQ(tree_node(doc, 1ull << 40, 0).error(),
            IntrospectionError::out_of_bounds(K::TreeIndexOutOfBounds, 1ull << 40, 3));
  // The last tree is still there, and each index picks its own tree.
  ASSERT_TRUE(tree_definition(doc, 2).ok());
  EXPECT_EQ(*tree_definition(doc, 1), doc.model.trees[1]);
  // Tree 2's only leaf holds 3.0, so its statistics are its own.
  EXPECT_EQ(tree_prediction_stats(doc, 2)->max, 3.0);
}

TEST(IntrospectionTreeIndex, DocumentWithoutTrees) {
  const ModelPackageIr doc = document({});
  EXPECT_EQ(message_of(tree_structure(doc, 0)), "Tree index 0 is out of bounds for model with 0 trees.");
}

// ---- representation mismatches ----

TEST(IntrospectionRepresentation, LevelOfNodeTreeAndNodeOfObliviousTreeFail) {
  // Tree 0 is a single-leaf node tree; tree 1 is an oblivious tree of depth 2 with 4 leaves.
  const ModelPackageIr doc = document({node_tree({leaf(0, 0, 1.0)}, 0), oblivious(2, {1, 2, 3, 4})});
  EXPECT_EQ(message_of(tree_level(doc, 0, 0)), "This tree uses node-tree representation; inspect nodes instead.");
  EXPECT_EQ(message_of(tree_node(doc, 1, 0)),
            "This tree uses oblivious-level representation; inspect levels or leaves instead.");
  // The representation is checked before the index.
  EXPECT_EQ(tree_level(doc, 0, 99).error(), IntrospectionError::oblivious_levels_required());
  EXPECT_EQ(tree_node(doc, 1, 99).error(), IntrospectionError::node_tree_required());
}

// ---- structure ----

TEST(IntrospectionStructure, SingleLeafTree) {
  const auto s = tree_structure(node_tree({leaf(0, 0, 4.0)}, 0));
  ASSERT_TRUE(s.ok());
  // Fields: node count, internal count, leaf count, depth, shortest path, longest path, average
  // path.
  EXPECT_EQ(*s, (TreeStructureSummary{"node_tree", 1, 0, 1, 0, 0, 0, 0.0}));
}

TEST(IntrospectionStructure, ObliviousDepthThreeHasFifteenNodes) {
  // Depth 3 gives 2^3 - 1 = 7 internal nodes and 8 leaves (15 nodes), every path of length 3.
  const auto s = tree_structure(oblivious(3, {0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (TreeStructureSummary{"oblivious_levels", 15, 7, 8, 3, 3, 3, 3.0}));
}

TEST(IntrospectionStructure, ObliviousWithoutLevelsIsOneLeaf) {
  const auto s = tree_structure(oblivious(0, {2.5}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (TreeStructureSummary{"oblivious_levels", 1, 0, 1, 0, 0, 0, 0.0}));
}

// A claimed depth of 70 would need 2^70 leaves, beyond uint64, so the counts clamp to the maximum
// instead of wrapping.
TEST(IntrospectionStructure, HostileObliviousDepthSaturatesInsteadOfWrapping) {
  TreeDefinition deep = oblivious(0, {1.0});
  std::get<ObliviousLevelsDefinition>(deep).depth = 70;
  const auto d = tree_structure(deep);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->internal_node_count, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(d->node_count, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(d->actual_depth, 70u);
}

// The multiway node at depth 1 counts three leaves at depth 2 (two children and its
// unmatched leaf); with the root's right leaf at depth 1 the tree has four.
TEST(IntrospectionStructure, MultiwayUnmatchedLeafCounts) {
  const auto s = tree_structure(multiway_tree());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (TreeStructureSummary{"node_tree", 6, 2, 4, 2, 1, 2, 7.0 / 4.0}));
  const auto depths = collect_leaf_depths(std::get<NodeTreeDefinition>(multiway_tree()));
  ASSERT_TRUE(depths.ok());
  EXPECT_EQ(*depths, (std::vector<uint64_t>{2, 2, 2, 1}));
}

// Leaf depths are read from the records (not recomputed), so labelled depths show the walk:
// left before right, a multiway node's unmatched leaf before its branches in list order.
TEST(IntrospectionStructure, LeafDepthWalkOrder) {
  // Root 4 sends left to multiway node 2 (branches to nodes 1 then 0) and right to leaf 3; leaf 5
  // is listed but unreachable.
  const TreeDefinition t = node_tree(
      {leaf(0, 12, 0.0), leaf(1, 11, 0.0), multiway(2, 20, {{5, 1}, {9, 0}}, 0.0), leaf(3, 30, 0.0),
       binary(4, 0, 2, 3), leaf(5, 99, 0.0) /* unreachable: not a walked leaf, still not internal */},
      4);
  const auto depths = collect_leaf_depths(std::get<NodeTreeDefinition>(t));
  ASSERT_TRUE(depths.ok());
  // The walk gives the unmatched leaf of node 2 (depth 21), then branches 1 (depth 11) and 0
  // (depth 12), then right leaf 3 (depth 30).
  EXPECT_EQ(*depths, (std::vector<uint64_t>{21, 11, 12, 30}));
  const auto s = tree_structure(t);
  ASSERT_TRUE(s.ok());
  // internal nodes come from the node list (2 branches), leaves from the walk (4).
  EXPECT_EQ(s->internal_node_count, 2u);
  EXPECT_EQ(s->leaf_count, 4u);
  // The node count is internal plus walked leaves: 2 + 4 = 6.
  EXPECT_EQ(s->node_count, 6u);
  EXPECT_EQ(s->shortest_path, 11u);
  EXPECT_EQ(s->longest_path, 30u);
  EXPECT_EQ(s->actual_depth, 30u);
  EXPECT_DOUBLE_EQ(s->average_path, (21.0 + 11 + 12 + 30) / 4);
}

// A case names the test, builds the tree, and gives the out-of-range id and the list size the
// error must report.
struct HostileCase {
  const char* name;
  std::function<TreeDefinition()> tree;
  uint64_t bad_id;
  uint64_t count;
};

class IntrospectionHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(IntrospectionHostile, IdOutsideTheNodeListFails) {
  const HostileCase& c = GetParam();
  const ModelPackageIr doc = document({c.tree()});
  EXPECT_EQ(tree_structure(doc, 0).error(),
            IntrospectionError::out_of_bounds(K::NodeIndexOutOfBounds, c.bad_id, c.count));
}

// An empty list with root 0; root id 1 in a list of one; a right child of 7; and a multiway branch
// to 2^63.
INSTANTIATE_TEST_SUITE_P(
    Trees, IntrospectionHostile,
    ::testing::Values(
        HostileCase{"EmptyNodeList", [] { return node_tree({}, 0); }, 0, 0},
        HostileCase{"RootOutside", [] { return node_tree({leaf(0, 0, 1.0)}, 1); }, 1, 1},
        HostileCase{"RightChildOutside", [] { return node_tree({binary(0, 0, 1, 7), leaf(1, 1, 0.0)}, 0); }, 7, 2},
        HostileCase{"BranchChildOutside",
                    [] { return node_tree({multiway(0, 0, {{0, 1}, {1, 1ull << 63}}, 0.0), leaf(1, 1, 0.0)}, 0); },
                    1ull << 63, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntrospectionStructure, CyclesAndSharedChildrenAreWalkedOnce) {
  // 0 -> (1, 0): the root is its own right child.
  const auto loop = tree_structure(node_tree({binary(0, 0, 1, 0), leaf(1, 1, 2.0)}, 0));
  ASSERT_TRUE(loop.ok());
  EXPECT_EQ(loop->leaf_count, 1u);
  // A multiway node listing itself and one leaf twice.
  const auto self = tree_structure(node_tree({multiway(0, 0, {{0, 0}, {1, 1}, {2, 1}}, 2.0), leaf(1, 1, 2.0)}, 0));
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self->leaf_count, 2u);  // unmatched leaf + leaf 1 once
  // A ladder of 60 shared diamonds would have 2^60 root-to-leaf paths.
  std::vector<NodeTreeNode> nodes;
  // Both children of node i are node i + 1: 60 stacked diamonds, 2^60 root-to-leaf paths if nodes
  // were revisited.
  for (uint64_t i = 0; i < 60; ++i) nodes.push_back(binary(i, i, i + 1, i + 1));
  nodes.push_back(leaf(60, 60, 1.0));
  const auto ladder = tree_structure(node_tree(std::move(nodes), 0));
  ASSERT_TRUE(ladder.ok());
  // Visiting each node once gives one leaf and 60 internal nodes.
  EXPECT_EQ(ladder->leaf_count, 1u);
  EXPECT_EQ(ladder->internal_node_count, 60u);
}

TEST(IntrospectionStructure, DeepChainDoesNotExhaustTheStack) {
  // A walk that recursed once per level would need 300000 nested calls.
  constexpr uint64_t kDepth = 300000;
  std::vector<NodeTreeNode> nodes;
  nodes.reserve(2 * kDepth + 1);
  // Node 2i splits into leaf 2i+1 (left) and node 2i+2 (right).
  for (uint64_t i = 0; i < kDepth; ++i) {
    nodes.push_back(binary(2 * i, i, 2 * i + 1, 2 * i + 2));
    nodes.push_back(leaf(2 * i + 1, i + 1, 0.0));
  }
  nodes.push_back(leaf(2 * kDepth, kDepth, 0.0));
  const auto s = tree_structure(node_tree(std::move(nodes), 0));
  ASSERT_TRUE(s.ok());
  // One leaf per level plus the final leaf: kDepth + 1.
  EXPECT_EQ(s->leaf_count, kDepth + 1);
  EXPECT_EQ(s->longest_path, kDepth);
  // Leaf 1 sits at depth 1 under the root, the shortest path.
  EXPECT_EQ(s->shortest_path, 1u);
}

// Random node lists with random child ids (some outside the list, cycles, shared children):
// every question answers with a value or NodeIndexOutOfBounds, and a walked tree never
// reports more leaves than the list holds.
TEST(IntrospectionStructure, RandomNodeListsNeverBreakTheWalk) {
  std::mt19937_64 rng(7);
  size_t failed = 0, walked = 0;
  for (int round = 0; round < 2000; ++round) {
    // Up to 11 nodes, with ids in 0..n+1, so some children and roots point past the list.
    const uint64_t n = rng() % 12;
    auto id = [&] { return rng() % (n + 2); };  // sometimes one or two past the end
    std::vector<NodeTreeNode> nodes;
    uint64_t leaves = 0, multiways = 0;
    for (uint64_t i = 0; i < n; ++i) {
      switch (rng() % 3) {
        case 0: nodes.push_back(leaf(i, rng() % 5, static_cast<double>(rng() % 3))); ++leaves; break;
        case 1: nodes.push_back(binary(i, rng() % 5, id(), id())); break;
        default: nodes.push_back(multiway(i, rng() % 5, {{0, id()}, {1, id()}}, 1.0)); ++multiways; break;
      }
    }
    const TreeDefinition t = node_tree(std::move(nodes), id());
    const auto s = tree_structure(t);
    if (s.ok()) {
      ++walked;
      // The walk can find at most every leaf node plus one unmatched leaf per multiway node.
      EXPECT_LE(s->leaf_count, leaves + multiways);
      EXPECT_LE(s->shortest_path, s->longest_path);
    } else {
      ++failed;
      EXPECT_EQ(s.error().kind, K::NodeIndexOutOfBounds);
      // A failure reports an id at or past the end and the true list size.
      EXPECT_GE(s.error().index, n);
      EXPECT_EQ(s.error().count, n);
    }
    // Leaf statistics read the node list directly, so they count every leaf and multiway value
    // even when the walk fails.
    EXPECT_EQ(tree_prediction_stats(t).count, leaves + multiways);
  }
  // Both outcomes must be common across the 2000 random trees.
  EXPECT_GT(failed, 100u);
  EXPECT_GT(walked, 100u);
}

// ---- nodes, levels, leaves ----

TEST(IntrospectionLookup, NodesByPosition) {
  const ModelPackageIr doc = document({multiway_tree()});
  const auto& nodes = std::get<NodeTreeDefinition>(doc.model.trees[0]).nodes;
  for (uint64_t i = 0; i < nodes.size(); ++i) {
    const auto n = tree_node(doc, 0, i);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, nodes[i]);
  }
  // multiway_tree's list has 5 nodes, so index 5 is the first out of range.
  EXPECT_EQ(message_of(tree_node(doc, 0, 5)), "Node index 5 is out of bounds for tree with 5 nodes.");
}

TEST(IntrospectionLookup, LevelsByPosition) {
  const ModelPackageIr doc = document({oblivious(2, {1, 2, 3, 4})});
  const auto level = tree_level(doc, 0, 1);
  ASSERT_TRUE(level.ok());
  EXPECT_EQ(*level, std::get<ObliviousLevelsDefinition>(doc.model.trees[0]).levels[1]);
  EXPECT_EQ(message_of(tree_level(doc, 0, 2)), "Level index 2 is out of bounds for tree with 2 levels.");
}

TEST(IntrospectionLookup, ObliviousLeavesAreTheLeafList) {
  const ModelPackageIr doc = document({oblivious(3, {0, 1, 2, 3, 4, 5, 6, 7})});
  const auto& leaves = std::get<ObliviousLevelsDefinition>(doc.model.trees[0]).leaves;
  for (uint64_t i = 0; i < 8; ++i) {
    const auto l = tree_leaf(doc, 0, i);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(*l, leaves[i]);
  }
  EXPECT_EQ(message_of(tree_leaf(doc, 0, 8)), "Leaf index 8 is out of bounds for tree with 8 leaves.");
}

// Node-tree leaves are the leaf nodes in node-id order: branches and multiway unmatched
// leaves are not among them, and each leaf keeps its payload and statistics.
TEST(IntrospectionLookup, NodeTreeLeavesAreLeafNodesInIdOrder) {
  // Node 0 is a binary node and node 1 a multiway node with unmatched value 7.5; nodes 2 to 4 are
  // the leaf nodes.
  const TreeDefinition t = node_tree({binary(0, 0, 1, 2), multiway(1, 1, {{0, 3}, {2, 4}}, 7.5),
                                      class_leaf(2, 1, 2, 30.0), leaf(3, 2, 4.0, 11), leaf(4, 2, 5.0, 12)},
                                     0);
  const auto first = tree_leaf(t, 0);
  ASSERT_TRUE(first.ok());
  // Leaf index 0 is node 2, the first leaf node by id; the multiway node's unmatched leaf is not
  // counted.
  EXPECT_EQ(*first, (IndexedLeaf{0, ClassIndexLeaf{2, 30.0}, stats_of(1)}));
  const auto last = tree_leaf(t, 2);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, (IndexedLeaf{2, RegressionValueLeaf{5.0}, stats_of(12)}));
  EXPECT_EQ(message_of(tree_leaf(t, 3)), "Leaf index 3 is out of bounds for tree with 3 leaves.");
  // A single binary node pointing to itself has no leaf nodes.
  EXPECT_EQ(message_of(tree_leaf(node_tree({binary(0, 0, 0, 0)}, 0), 0)),
            "Leaf index 0 is out of bounds for tree with 0 leaves.");
}

// ---- prediction statistics ----

TEST(IntrospectionStats, HistogramOrderedByTextAndPopulationStd) {
  // As text "10" sorts before "2"; the population variance is (2 * 64/9 + 256/9) / 3 = 128/9.
  const PredictionValueStats s = prediction_value_stats({2.0, 10.0, 2.0});
  EXPECT_EQ(s.count, 3u);
  EXPECT_EQ(s.unique_count, 2u);
  EXPECT_EQ(s.histogram, (std::vector<PredictionHistogramEntry>{{10.0, 1}, {2.0, 2}}));
  EXPECT_EQ(s.min, 2.0);
  EXPECT_EQ(s.max, 10.0);
  EXPECT_DOUBLE_EQ(s.mean, 14.0 / 3.0);
  EXPECT_DOUBLE_EQ(s.std_dev, std::sqrt(128.0 / 9.0));
}

TEST(IntrospectionStats, ZeroAndNegativeZeroAreTwoEntries) {
  // "-0" and "0" are distinct texts, so they form two entries.
  const PredictionValueStats s = prediction_value_stats({0.0, -0.0, -0.0});
  ASSERT_EQ(s.histogram.size(), 2u);
  EXPECT_EQ(s.unique_count, 2u);
  // "-0" sorts before "0".
  EXPECT_TRUE(same_bits(s.histogram[0].prediction, -0.0));
  EXPECT_EQ(s.histogram[0].count, 2u);
  EXPECT_TRUE(same_bits(s.histogram[1].prediction, 0.0));
  EXPECT_EQ(s.histogram[1].count, 1u);
  // Total order: -0 below +0.
  EXPECT_TRUE(same_bits(s.min, -0.0));
  EXPECT_TRUE(same_bits(s.max, 0.0));
}

TEST(IntrospectionStats, SumStartsFromNegativeZero) {
  // The sum starts at -0, so a list of -0 values averages to -0; starting at +0 would give +0.
  const PredictionValueStats s = prediction_value_stats({-0.0, -0.0});
  EXPECT_TRUE(same_bits(s.mean, -0.0));
  EXPECT_TRUE(same_bits(s.min, -0.0));
  EXPECT_TRUE(same_bits(s.max, -0.0));
  EXPECT_EQ(s.histogram.size(), 1u);
}

TEST(IntrospectionStats, NoValuesGiveZeros) {
  // No values give all-zero statistics with mean +0, not 0/0.
  const PredictionValueStats s = prediction_value_stats({});
  EXPECT_EQ(s, (PredictionValueStats{0, 0, 0.0, 0.0, 0.0, 0.0, {}}));
  EXPECT_TRUE(same_bits(s.mean, 0.0));
}

struct OrderCase {
  const char* name;
  std::vector<double> values;
  std::vector<PredictionHistogramEntry> histogram;
};

class IntrospectionHistogramOrder : public ::testing::TestWithParam<OrderCase> {};

// NaN entries match by isnan because their bits may differ; the unique count equals the number of
// histogram entries.
TEST_P(IntrospectionHistogramOrder, ByteWiseTextOrder) {
  const PredictionValueStats s = prediction_value_stats(GetParam().values);
  ASSERT_EQ(s.histogram.size(), GetParam().histogram.size());
  for (size_t i = 0; i < s.histogram.size(); ++i) {
    EXPECT_TRUE(same_bits(s.histogram[i].prediction, GetParam().histogram[i].prediction) ||
                (std::isnan(s.histogram[i].prediction) && std::isnan(GetParam().histogram[i].prediction)))
        << i << ": " << s.histogram[i].prediction;
    EXPECT_EQ(s.histogram[i].count, GetParam().histogram[i].count) << i;
  }
  EXPECT_EQ(s.unique_count, s.histogram.size());
}

// In NonFinite, kNaN and -kNaN print alike and merge into one entry of count 2.
INSTANTIATE_TEST_SUITE_P(
    Values, IntrospectionHistogramOrder,
    ::testing::Values(
        // "-1" < "-10" < "0" < "1.5" < "100"
        OrderCase{"Signs", {100.0, -10.0, 1.5, 0.0, -1.0, 1.5}, {{-1.0, 1}, {-10.0, 1}, {0.0, 1}, {1.5, 2}, {100.0, 1}}},
        // 0.1 + 0.2 prints as "0.30000000000000004", apart from "0.3"; 1e-5 as "0.00001".
        OrderCase{"ShortestTexts", {0.3, 0.1 + 0.2, 1e-5}, {{1e-5, 1}, {0.3, 1}, {0.1 + 0.2, 1}}},
        // Plain notation, never an exponent: "1" followed by 21 zeros sorts after "100".
        OrderCase{"LargeValues", {1e21, 100.0}, {{100.0, 1}, {1e21, 1}}},
        // "-inf" < "NaN" < "inf"
        OrderCase{"NonFinite", {kInf, kNaN, -kInf, -kNaN}, {{-kInf, 1}, {kNaN, 2}, {kInf, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntrospectionStats, NonFiniteValuesUseTotalOrder) {
  // In total order NaN lies above +inf, so max is NaN; the mean is NaN because NaN enters the sum.
  const PredictionValueStats s = prediction_value_stats({1.0, kInf, -kInf, kNaN});
  EXPECT_EQ(s.min, -kInf);
  EXPECT_TRUE(std::isnan(s.max));  // NaN lies beyond +inf
  EXPECT_TRUE(std::isnan(s.mean));
}

// Node trees: leaf nodes and multiway unmatched leaves, in node-id order; classification
// payloads give their class value.
TEST(IntrospectionStats, NodeTreeLeafValues) {
  const TreeDefinition t = node_tree({binary(0, 0, 1, 2), multiway(1, 1, {{0, 3}, {2, 4}}, 7.5),
                                      class_leaf(2, 1, 2, 30.0), leaf(3, 2, 4.0), leaf(4, 2, -0.0)},
                                     0);
  // Values come from the unmatched leaf 7.5, the class leaf 30, and leaves 4.0 and -0.0; the
  // binary node adds none.
  const std::vector<double> values = tree_leaf_values(t);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], 7.5);
  EXPECT_EQ(values[1], 30.0);
  EXPECT_EQ(values[2], 4.0);
  EXPECT_TRUE(same_bits(values[3], -0.0));
  const auto s = tree_prediction_stats(document({t}), 0);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->count, 4u);
  EXPECT_EQ(s->min, -0.0);
  EXPECT_EQ(s->max, 30.0);
  // The -0.0 leaf adds nothing, so the mean is 41.5 / 4.
  EXPECT_DOUBLE_EQ(s->mean, (7.5 + 30.0 + 4.0) / 4.0);
}

TEST(IntrospectionStats, ObliviousLeafValuesInListOrder) {
  const auto s = tree_prediction_stats(document({oblivious(1, {3.0, -2.0})}), 0);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->histogram, (std::vector<PredictionHistogramEntry>{{-2.0, 1}, {3.0, 1}}));
  // The values 3 and -2 have mean 0.5 and deviations of ±2.5, so the population std is 2.5.
  EXPECT_EQ(s->mean, 0.5);
  EXPECT_EQ(s->std_dev, 2.5);
}

}  // namespace
}  // namespace kestrune
