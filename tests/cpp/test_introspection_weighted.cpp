// Introspection of models trained with row weights: node, leaf and level records show the
// weights beside the counts, in the same text as inside the document; unweighted models
// answer as before.
#include <gtest/gtest.h>

#include <string>

#include "introspection/introspection.h"
#include "introspection/introspection_json.h"
#include "ir/model_ir.h"
#include "test_ir_weighted_fixtures.h"

namespace kestrune {
namespace {

using namespace ir_testing;

TEST(IntrospectionWeighted, NodeAndLeafRecordsShowCountsAndWeights) {
  const Model m(weighted(binary_classifier()));
  const auto node = tree_node(m, 0, 0);
  ASSERT_TRUE(node.ok());
  EXPECT_EQ(record_json(*node),
            R"({"kind":"leaf","node_id":0,"depth":2,"leaf":{"prediction_kind":"class_index","class_index":1,)"
            R"("class_value":0.0},"stats":{"sample_count":6,"impurity":null,"gain":null,"class_counts":[5,1,0],)"
            R"("variance":null,"weight":2.0,"class_weights":[0.5,1.5,0.0]}})");
  // A node tree's leaves are its leaf nodes, with their statistics.
  const auto leaf = tree_leaf(m, 0, 0);
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(leaf->stats, std::get<ir::LeafNode>(*node).stats);
  const auto root = tree_node(m, 0, 6);
  ASSERT_TRUE(root.ok());
  const ir::NodeStats& s = std::get<ir::BinaryBranch>(*root).stats;
  EXPECT_EQ(s.class_counts, (std::vector<uint64_t>{7, 6, 7}));
  EXPECT_EQ(s.weight, 30.7);
  EXPECT_TRUE(records_weights(model_to_ir(m)));
}

TEST(IntrospectionWeighted, ObliviousLeavesCarryWeightsAndLevelsNone) {
  const Model r(weighted(oblivious_regressor()));
  const auto leaf = tree_leaf(r, 0, 3);
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(leaf->stats.sample_count, 4u);
  EXPECT_EQ(leaf->stats.weight, 2.8);
  EXPECT_FALSE(leaf->stats.class_weights.has_value());
  const auto level = tree_level(r, 0, 1);
  ASSERT_TRUE(level.ok());
  EXPECT_FALSE(level->stats.weight.has_value());
  EXPECT_EQ(record_json(*leaf).substr(record_json(*leaf).find("\"stats\"")),
            R"("stats":{"sample_count":4,"impurity":null,"gain":null,"class_counts":null,"variance":0.03,)"
            R"("weight":2.8}})");

  const Model c(weighted(oblivious_classifier()));
  const auto cleaf = tree_leaf(c, 0, 3);  // counts {0, 3, 1}
  ASSERT_TRUE(cleaf.ok());
  EXPECT_EQ(cleaf->stats.class_weights, (std::vector<double>{0.0, 4.5, 3.0}));
  EXPECT_EQ(cleaf->stats.weight, 7.5);
}

// Every tree of an ensemble answers with its own weights; the model-level question looks at
// every tree.
TEST(IntrospectionWeighted, RecordsWeightsOfEveryKind) {
  EXPECT_TRUE(records_weights(model_to_ir(Model(weighted_forest(Task::Classification)))));
  EXPECT_TRUE(records_weights(model_to_ir(Model(weighted_boosting(Task::Regression)))));
  const auto member = tree_node(Model(weighted_forest(Task::Regression)), 1, 3);  // the empty leaf
  ASSERT_TRUE(member.ok());
  EXPECT_EQ(std::get<ir::LeafNode>(*member).stats.weight, 0.0);
  for (const Model& m : {Model(binary_classifier()), Model(multiway_classifier()), Model(oblivious_classifier()),
                         Model(oblique_regressor()), Model(oblivious_regressor())})
    EXPECT_FALSE(records_weights(model_to_ir(m)));
  EXPECT_FALSE(records_weights(ModelPackageIr{}));
}

}  // namespace
}  // namespace kestrune
