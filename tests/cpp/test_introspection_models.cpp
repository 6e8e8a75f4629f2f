// Introspection through the Model overloads on hand-made models of the tree kinds that need
// their own reading: multiway classification trees (unmatched leaves) and oblivious trees.
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "introspection/introspection.h"
#include "introspection/introspection_json.h"
#include "test_ir_fixtures.h"

namespace kestrune {
namespace {

using K = IntrospectionError::Kind;

// Root multiway at depth 0 (branches to leaves 0 and 1 at depth 1 and to multiway node 4 at
// depth 1, whose branches reach leaves 2 and 3 at depth 2). Leaf depths in walk order:
// root unmatched 1, leaf 0, leaf 1, node 4 unmatched 2, leaf 2, leaf 3.
TEST(IntrospectionModels, MultiwayClassifier) {
  const Model m(ir_testing::multiway_classifier());
  const auto s = tree_structure(m, 0);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (TreeStructureSummary{"node_tree", 8, 2, 6, 2, 1, 2, 1.5}));

  // Leaf values in node-id order: leaves 0..3 (classes 0, 1, 2, 1), then the unmatched
  // leaves of nodes 4 and 5 (both class 1, whose value is 0.0). Class values: -1, 0, 2.5.
  const auto stats = tree_prediction_stats(m, 0);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->count, 6u);
  EXPECT_EQ(stats->histogram, (std::vector<PredictionHistogramEntry>{{-1.0, 1}, {0.0, 4}, {2.5, 1}}));
  EXPECT_EQ(stats->min, -1.0);
  EXPECT_EQ(stats->max, 2.5);
  EXPECT_DOUBLE_EQ(stats->mean, 1.5 / 6.0);

  // Leaves are the four leaf nodes; the unmatched leaves are not indexed.
  const auto leaf = tree_leaf(m, 0, 2);
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(leaf->leaf_index, 2u);
  EXPECT_EQ(std::get<ir::ClassIndexLeaf>(leaf->leaf).class_value, 2.5);
  EXPECT_EQ(tree_leaf(m, 0, 4).error(), IntrospectionError::out_of_bounds(K::LeafIndexOutOfBounds, 4, 4));

  const auto root = tree_node(m, 0, 5);
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(std::holds_alternative<ir::MultiwayBranchNode>(*root));
  EXPECT_EQ(std::get<ir::MultiwayBranchNode>(*root).branches.size(), 3u);
  EXPECT_EQ(tree_node(m, 0, 6).error().message(), "Node index 6 is out of bounds for tree with 6 nodes.");
  EXPECT_EQ(tree_level(m, 0, 0).error().message(), "This tree uses node-tree representation; inspect nodes instead.");
}

TEST(IntrospectionModels, ObliviousRegressor) {
  const Model m(ir_testing::oblivious_regressor());
  const auto s = tree_structure(m, 0);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (TreeStructureSummary{"oblivious_levels", 15, 7, 8, 3, 3, 3, 3.0}));
  EXPECT_EQ(record_json(*s),
            R"({"representation":"oblivious_levels","node_count":15,"internal_node_count":7,"leaf_count":8,)"
            R"("actual_depth":3,"shortest_path":3,"longest_path":3,"average_path":3.0})");

  for (uint64_t k = 0; k < 3; ++k) {
    const auto level = tree_level(m, 0, k);
    ASSERT_TRUE(level.ok());
    EXPECT_EQ(level->level, k);
  }
  EXPECT_EQ(tree_level(m, 0, 3).error().message(), "Level index 3 is out of bounds for tree with 3 levels.");
  EXPECT_EQ(tree_node(m, 0, 0).error().message(),
            "This tree uses oblivious-level representation; inspect levels or leaves instead.");

  // Leaf 5 holds negative zero, which keeps its own histogram entry.
  const auto leaf = tree_leaf(m, 0, 5);
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(std::bit_cast<uint64_t>(std::get<ir::RegressionValueLeaf>(leaf->leaf).value),
            std::bit_cast<uint64_t>(-0.0));
  const auto stats = tree_prediction_stats(m, 0);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->count, 8u);
  EXPECT_EQ(stats->unique_count, 8u);
  size_t negative_zeros = 0;
  for (const auto& e : stats->histogram)
    if (std::bit_cast<uint64_t>(e.prediction) == std::bit_cast<uint64_t>(-0.0)) ++negative_zeros;
  EXPECT_EQ(negative_zeros, 1u);
}

TEST(IntrospectionModels, ObliviousClassifierUsesClassValues) {
  const Model m(ir_testing::oblivious_classifier());
  const auto stats = tree_prediction_stats(m, 0);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->count, 8u);
  for (const auto& e : stats->histogram) EXPECT_TRUE(e.prediction == -1.0 || e.prediction == 0.0 || e.prediction == 2.5);
  EXPECT_EQ(tree_structure(m, 1).error().message(), "Tree index 1 is out of bounds for model with 1 trees.");
}

}  // namespace
}  // namespace kestrune
