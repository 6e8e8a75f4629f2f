// Lowering of hand-made trees: the pre-order layout, missing tests per split, multiway
// lookups, single leaves, and the feature projection.
#include <gtest/gtest.h>

#include "loss/link.h"
#include "optimized/lowering.h"
#include "optimized/optimized_model.h"
#include "test_predict_fixtures.h"
#include "test_tree_nodes.h"

namespace kestrune::testing {
namespace {

using D = MissingBranchDirection;
using RegNode = OptimizedBinaryRegressorNode;

NodeSpec counted(NodeSpec n, uint64_t count) {
  n.sample_count = count;
  return n;
}

std::vector<FeaturePreprocessing> three_numeric() {
  return {numeric({{0, 1.0}, {1, 2.0}, {2, 3.0}, {3, 4.0}}, 9), numeric({{0, 1.0}, {1, 2.0}}, 7),
          numeric({{0, 0.5}, {1, 1.5}, {2, 2.5}}, 5)};
}

const runtime::BinaryRegressor& binary_regressor(const OptimizedModel& om) {
  return std::get<runtime::BinaryRegressor>(om.runtime().layout);
}

struct LayoutCase {
  const char* name;
  uint64_t left_count, right_count;
  bool right_next;  // the right child sits at slot 1
};

class BusierChildNext : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(BusierChildNext, PlacesTheBusierChildAfterItsParent) {
  const LayoutCase& c = GetParam();
  // Root (slot 0) splits feature 1 at bin 0; leaves 10 (left) and 20 (right).
  auto tree = regressor({counted(reg_leaf(10.0), c.left_count), counted(reg_leaf(20.0), c.right_count),
                         counted(reg_split(1, 0, D::Left, 0, 1, 15.0), c.left_count + c.right_count)},
                        three_numeric());
  auto om = OptimizedModel::create(Model(tree), 1, std::nullopt);
  ASSERT_TRUE(om.ok());
  EXPECT_EQ(om->used_feature_indices(), std::vector<size_t>{1});
  const auto& nodes = binary_regressor(*om).nodes;
  ASSERT_EQ(nodes.size(), 3u);
  const auto& b = std::get<RegNode::Branch>(nodes[0].node);
  EXPECT_EQ(b.feature_index, 0u);  // feature 1 is the first used feature
  EXPECT_EQ(b.jump_index, 2u);
  EXPECT_EQ(b.jump_if_greater, !c.right_next);
  EXPECT_EQ(std::get<RegNode::Leaf>(nodes[1].node).value, c.right_next ? 20.0 : 10.0);
  EXPECT_EQ(std::get<RegNode::Leaf>(nodes[2].node).value, c.right_next ? 10.0 : 20.0);
  // Missing rows go left: the missing jump is the left child's slot.
  EXPECT_EQ(b.missing_bin, std::optional<uint16_t>(7));
  EXPECT_EQ(b.missing_jump_index, std::optional<uint64_t>(c.right_next ? 2 : 1));
  EXPECT_FALSE(b.missing.has_value());
  // And rows land where the trained tree sends them.
  auto got = om->predict_rows(RowBatch::from_rows({{0, 0.5, 0}, {0, 1.5, 0}, {0, kNaN, 0}}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<double>{10.0, 20.0, 10.0}));
}

INSTANTIATE_TEST_SUITE_P(Counts, BusierChildNext,
                         ::testing::Values(LayoutCase{"right_busier", 10, 30, true},
                                           LayoutCase{"left_busier", 30, 10, false},
                                           LayoutCase{"equal", 20, 20, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two levels, so that the subtree order is visible: root on feature 0; its right child (busier)
// splits feature 2 with direction Node.
DecisionTreeRegressor two_level_tree() {
  return regressor({counted(reg_leaf(1.0), 5),                                    // 0
                    counted(reg_leaf(2.0), 20), counted(reg_leaf(3.0), 25),       // 1, 2
                    counted(reg_split(2, 1, D::Node, 1, 2, 2.5), 45),             // 3
                    counted(reg_split(0, 0, D::Right, 0, 3, 2.0), 50)},           // 4 (root)
                   three_numeric());
}

TEST(OptimizedLowering, PreOrderWithSubtreesContiguous) {
  auto om = OptimizedModel::create(Model(two_level_tree()), 1, std::nullopt);
  ASSERT_TRUE(om.ok());
  EXPECT_EQ(om->used_feature_indices(), (std::vector<size_t>{0, 2}));
  const auto& nodes = binary_regressor(*om).nodes;
  ASSERT_EQ(nodes.size(), 5u);
  // slot 0 root, 1 the right split, 2-3 its leaves (right one busier first), 4 the left leaf.
  const auto& root = std::get<RegNode::Branch>(nodes[0].node);
  EXPECT_EQ(root.jump_index, 4u);
  EXPECT_FALSE(root.jump_if_greater);
  EXPECT_EQ(root.missing_jump_index, std::optional<uint64_t>(1));
  const auto& inner = std::get<RegNode::Branch>(nodes[1].node);
  EXPECT_EQ(inner.feature_index, 1u);
  EXPECT_EQ(inner.jump_index, 3u);
  EXPECT_EQ(inner.missing, std::optional<double>(2.5));  // direction Node: the split's own value
  EXPECT_FALSE(inner.missing_jump_index.has_value());
  EXPECT_EQ(std::get<RegNode::Leaf>(nodes[2].node).value, 3.0);
  EXPECT_EQ(std::get<RegNode::Leaf>(nodes[3].node).value, 2.0);
  EXPECT_EQ(std::get<RegNode::Leaf>(nodes[4].node).value, 1.0);
}

TEST(OptimizedLowering, MissingFeaturesCompileTestsOnlyThere) {
  auto om = OptimizedModel::create(Model(two_level_tree()), 1, std::vector<size_t>{2});
  ASSERT_TRUE(om.ok());
  const auto& nodes = binary_regressor(*om).nodes;
  const auto& root = std::get<RegNode::Branch>(nodes[0].node);  // feature 0: not listed
  EXPECT_FALSE(root.missing_bin || root.missing_jump_index || root.missing);
  const auto& inner = std::get<RegNode::Branch>(nodes[1].node);  // feature 2: listed
  EXPECT_EQ(inner.missing_bin, std::optional<uint16_t>(5));
  EXPECT_EQ(inner.missing, std::optional<double>(2.5));
  // Missing in feature 2 follows the trained rule; feature 0 may not be missing at all.
  auto ok = om->predict_rows(RowBatch::from_rows({{2.0, 0.0, kNaN}}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, std::vector<double>{2.5});
  auto refused = om->predict_rows(RowBatch::from_rows({{1.0, 0.0, 1.0}, {kNaN, 0.0, 1.0}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Feature 'f0' has a missing value at row 1, but the optimized model was built without missing-value "
            "handling for it; list it in missing_features.");
}

TEST(OptimizedLowering, MultiwayLookupAndFallback) {
  // Multiway on feature 0 with branches for bins 0, 2 and 3; a missing child for missing values.
  NodeSpec mw = class_leaf(0, {6, 4});
  mw.kind = NodeKind::MultiwaySplit;
  mw.feature_index = 0;
  mw.branches = {{0, 0}, {2, 1}, {3, 2}};
  mw.missing_child = 1;
  auto tree = classifier({class_leaf(0, {3, 0}), class_leaf(1, {1, 3}), class_leaf(0, {2, 1}), mw}, {5.0, 7.0},
                         three_numeric());
  auto om = OptimizedModel::create(Model(tree), 1, std::nullopt);
  ASSERT_TRUE(om.ok());
  const auto& sc = std::get<runtime::StandardClassifier>(om->runtime().layout);
  EXPECT_EQ(sc.root, 3u);
  const auto& m = std::get<OptimizedClassifierNode::Multiway>(sc.nodes[3].node);
  EXPECT_EQ(m.child_lookup, (std::vector<uint64_t>{0, kNoBranch, 1, 2}));
  EXPECT_EQ(m.max_bin_index, 3u);
  EXPECT_EQ(m.missing_child, std::optional<uint64_t>(1));
  EXPECT_EQ(m.fallback_probabilities, (ProbabilityRow{0.6, 0.4}));
  // Bins 0, 1 (no branch: the node's own answer), 2, 3, and missing.
  const auto rows = RowBatch::from_rows({{0.5, 0, 0}, {1.5, 0, 0}, {2.5, 0, 0}, {3.5, 0, 0}, {kNaN, 0, 0}});
  auto got = om->predict_rows(rows);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<double>{5.0, 5.0, 7.0, 5.0, 7.0}));
  auto want = Model(tree).predict_rows(rows);
  EXPECT_EQ(*got, *want);
}

TEST(OptimizedLowering, SingleLeavesUseNoFeature) {
  auto reg = regressor({reg_leaf(4.5)}, three_numeric());
  auto cls = classifier({class_leaf(1, {1, 3})}, {0.0, 1.0}, three_numeric());
  auto om_reg = OptimizedModel::create(Model(reg), 2, std::nullopt);
  auto om_cls = OptimizedModel::create(Model(cls), 2, std::nullopt);
  ASSERT_TRUE(om_reg.ok() && om_cls.ok());
  EXPECT_TRUE(om_reg->used_feature_indices().empty());
  EXPECT_EQ(binary_regressor(*om_reg).nodes.size(), 1u);
  EXPECT_EQ(std::get<runtime::BinaryClassifier>(om_cls->runtime().layout).nodes.size(), 1u);
  std::vector<std::vector<double>> rows(300, std::vector<double>{kNaN, 1.0, 2.0});
  EXPECT_EQ(*om_reg->predict_rows(RowBatch::from_rows(rows)), std::vector<double>(300, 4.5));
  auto p = om_cls->predict_proba_rows(RowBatch::from_rows(rows));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->values[0], 0.25);
  EXPECT_EQ(p->values[599], 0.75);
}

// A boosted model of hand-made members: tree i splits feature 1 at bin 0 into leaves
// (i + 1) / 8 and -(i + 1), so every tree adds a value of its own to its output.
GradientBoostedTrees boosted(Objective objective, size_t outputs, size_t rounds) {
  GradientBoostedTrees g;
  g.preprocessing = three_numeric();
  g.n_features = 3;
  g.objective.objective = objective;
  g.task = is_classification_objective(objective) ? Task::Classification : Task::Regression;
  g.base_scores.clear();
  for (size_t k = 0; k < outputs; ++k) g.base_scores.push_back(-0.5 + 0.25 * static_cast<double>(k));
  if (g.task == Task::Classification) {
    g.class_labels = std::vector<double>{};
    for (size_t k = 0; k < link_width(link_of(objective), outputs); ++k) g.class_labels->push_back(10.0 * k - 5.0);
  }
  for (size_t i = 0; i < outputs * rounds; ++i) {
    const double v = static_cast<double>(i + 1);
    DecisionTreeRegressor t = regressor({reg_leaf(v / 8), reg_leaf(-v), reg_split(1, 0, D::Left, 0, 1, 0.0)},
                                        three_numeric());
    t.preprocessing.clear();
    g.trees.push_back(std::move(t));
    g.tree_weights.push_back(0.25);
  }
  return g;
}

// Softmax: tree i belongs to class i % K and keeps its trained place; a row's raw score of
// class k is base_k + w t_k + w t_{k+K} + ..., and predictions go through the softmax link.
TEST(OptimizedLowering, MulticlassBoostingKeepsRoundOrder) {
  const GradientBoostedTrees g = boosted(Objective::Softmax, 3, 2);
  auto om = OptimizedModel::create(Model(g), 1, std::nullopt);
  ASSERT_TRUE(om.ok()) << om.error().message();
  const auto& r = std::get<runtime::BoostedMulticlassClassifier>(om->runtime().layout);
  EXPECT_EQ(r.base_scores, g.base_scores);
  EXPECT_EQ(r.class_labels, *g.class_labels);
  EXPECT_EQ(r.tree_weights, g.tree_weights);
  ASSERT_EQ(r.trees.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {  // slot 1 is the left leaf (equal counts: left first)
    const auto& nodes = std::get<runtime::BinaryRegressor>(r.trees[i].layout).nodes;
    EXPECT_EQ(std::get<RegNode::Leaf>(nodes[1].node).value, static_cast<double>(i + 1) / 8) << i;
  }
  // Left rows (bin 0) and right rows (bin 1), by hand.
  const RowBatch rows = RowBatch::from_rows({{0, 0.5, 0}, {0, 1.5, 0}});
  std::vector<double> raw(6);
  for (size_t k = 0; k < 3; ++k) {
    raw[k] = g.base_scores[k] + 0.25 * ((k + 1.0) / 8) + 0.25 * ((k + 4.0) / 8);
    raw[3 + k] = g.base_scores[k] + 0.25 * -(k + 1.0) + 0.25 * -(k + 4.0);
  }
  std::vector<double> want(6);
  link_probabilities(Link::Softmax, raw.data(), 2, 3, want.data());
  auto p = om->predict_proba_rows(rows);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->width, 3u);
  EXPECT_EQ(p->values, want);
  EXPECT_EQ(p->values, Model(g).predict_proba_rows(rows)->values);
  EXPECT_EQ(*om->predict_rows(rows), (std::vector<double>{15.0, -5.0}));
}

// Regression boosting keeps its link: exp for poisson, identity (the record as it always
// was) for squared error.
TEST(OptimizedLowering, RegressionBoostingCarriesItsLink) {
  const RowBatch rows = RowBatch::from_rows({{0, 0.5, 0}, {0, 1.5, 0}});
  for (const auto& [objective, link] :
       {std::pair{Objective::Poisson, Link::Exp}, std::pair{Objective::SquaredError, Link::Identity}}) {
    const GradientBoostedTrees g = boosted(objective, 1, 3);
    auto om = OptimizedModel::create(Model(g), 1, std::nullopt);
    ASSERT_TRUE(om.ok());
    const auto& r = std::get<runtime::BoostedRegressor>(om->runtime().layout);
    EXPECT_EQ(r.link, link);
    EXPECT_EQ(r.base_score, -0.5);
    const double left = -0.5 + 0.25 * (1.0 / 8) + 0.25 * (2.0 / 8) + 0.25 * (3.0 / 8);
    const double right = -0.5 + 0.25 * -1.0 + 0.25 * -2.0 + 0.25 * -3.0;
    EXPECT_EQ(*om->predict_rows(rows), (std::vector<double>{link_value(link, left), link_value(link, right)}));
    EXPECT_EQ(*om->predict_rows(rows), *Model(g).predict_rows(rows));
  }
}

TEST(OptimizedLowering, FeatureIndexMap) {
  EXPECT_EQ(build_feature_index_map(5, {1, 3}),
            (std::vector<uint64_t>{kUnusedFeature, 0, kUnusedFeature, 1, kUnusedFeature}));
}

}  // namespace
}  // namespace kestrune::testing
