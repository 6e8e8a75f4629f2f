// Tree walks on hand-made trees: every node kind, missing routes and stops at split nodes.
// Each case is checked on the per-row walk, the batch walk and the raw-value walk.
#include <gtest/gtest.h>

#include "test_predict_fixtures.h"
#include "test_tree_nodes.h"

namespace kestrune {
namespace {

using namespace testing;
using D = MissingBranchDirection;

const FeaturePreprocessing kThree = numeric({{0, 1.0}, {1, 2.0}, {2, 5.0}}, 128);
const FeaturePreprocessing kTwo = numeric({{0, 0.5}, {1, 1.5}}, 128);
const FeaturePreprocessing kBin = FeaturePreprocessing::binary();

struct RowCase {
  std::vector<double> row;
  double prediction;
  std::vector<double> proba;  // empty for regression
};

void expect_cases(const Model& model, const std::vector<RowCase>& cases) {
  std::vector<std::vector<double>> rows;
  for (const RowCase& c : cases) rows.push_back(c.row);
  const ThreeWay p = predict_three_ways(model, rows);
  ASSERT_EQ(p.per_row.size(), cases.size());
  ASSERT_EQ(p.batch.size(), cases.size());
  ASSERT_EQ(p.rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(p.per_row[i], cases[i].prediction) << "per-row walk, case " << i;
    EXPECT_EQ(p.batch[i], cases[i].prediction) << "batch walk, case " << i;
    EXPECT_EQ(p.rows[i], cases[i].prediction) << "raw-value walk, case " << i;
  }
  if (cases.empty() || cases[0].proba.empty()) return;
  const ThreeWay q = predict_proba_three_ways(model, rows);
  const size_t w = cases[0].proba.size();
  ASSERT_EQ(q.per_row.size(), cases.size() * w);
  ASSERT_EQ(q.batch.size(), cases.size() * w);
  ASSERT_EQ(q.rows.size(), cases.size() * w);
  for (size_t i = 0; i < cases.size(); ++i) {
    for (size_t k = 0; k < w; ++k) {
      EXPECT_DOUBLE_EQ(q.per_row[i * w + k], cases[i].proba[k]) << "per-row proba, case " << i;
      EXPECT_EQ(q.batch[i * w + k], q.per_row[i * w + k]) << "batch proba, case " << i;
      EXPECT_EQ(q.rows[i * w + k], q.per_row[i * w + k]) << "raw-value proba, case " << i;
    }
  }
}

// root: f0 bin <= 1 (value <= 2.0), missing stops; left: binary f1, missing right.
Model axis_classifier() {
  return Model(classifier({class_leaf(0, {5, 1}), class_leaf(1, {1, 6}),
                           class_split(1, 0, D::Right, 0, 1, {6, 7}), class_leaf(1, {0, 4}),
                           class_split(0, 1, D::Node, 2, 3, {9, 8})},
                          {10.0, 20.0}, {kThree, kBin, kTwo}));
}

TEST(ClassifierWalk, AxisAlignedSplits) {
  expect_cases(axis_classifier(),
               {
                   {{1.5, 0.0, 0.0}, 10.0, {5.0 / 6, 1.0 / 6}},
                   {{2.0, 1.0, 0.0}, 20.0, {1.0 / 7, 6.0 / 7}},  // equal to the bound: that bin
                   {{std::nextafter(2.0, 3.0), 0.0, 0.0}, 20.0, {0.0, 1.0}},
                   {{1e300, 0.0, 0.0}, 20.0, {0.0, 1.0}},  // above the last bound
                   {{-kInf, 0.0, 0.0}, 10.0, {5.0 / 6, 1.0 / 6}},
                   {{0.5, kNaN, 0.0}, 20.0, {1.0 / 7, 6.0 / 7}},  // binary missing goes right
                   // Missing at a Node split: the split's own counts [9, 8] -> class 0.
                   {{kNaN, 1.0, 0.0}, 10.0, {9.0 / 17, 8.0 / 17}},
               });
}

TEST(ClassifierWalk, NodeStopUsesPredictedClassOfCountsWithLowestIndexOnTies) {
  // A row stopping at a split takes the split's class: the predicted class of its counts,
  // the lowest index on a tie (the class the learners and the document import store).
  NodeSpec root = class_split(0, 0, D::Node, 0, 1, {4, 4, 1});
  ASSERT_EQ(root.class_index, 0u);
  Model m(classifier({class_leaf(2, {0, 0, 5}), class_leaf(1, {0, 5, 0}), root}, {-1.0, 0.0, 1.0}, {kThree}));
  expect_cases(m, {{{kNaN}, -1.0, {4.0 / 9, 4.0 / 9, 1.0 / 9}}, {{0.0}, 1.0, {0.0, 0.0, 1.0}}});
}

// A leaf without counts (an oblivious leaf no training row reached, a document without
// class_counts) puts all mass on its class, so the row sums to 1 and agrees with predict.
TEST(ClassifierWalk, ZeroCountsPutAllMassOnTheLeafClass) {
  Model m(classifier({class_leaf(1, {0, 0}), class_leaf(0, {3, 0}), class_split(0, 0, D::Left, 0, 1, {3, 0})},
                     {0.0, 1.0}, {kThree}));
  expect_cases(m, {{{0.0}, 1.0, {0.0, 1.0}}, {{kNaN}, 1.0, {0.0, 1.0}}, {{9.0}, 0.0, {1.0, 0.0}}});
}

TEST(ClassifierWalk, MultiwaySplit) {
  auto build = [](bool with_missing_child) {
    NodeSpec root = class_leaf(0, {3, 2});
    root.kind = NodeKind::MultiwaySplit;
    root.feature_index = 0;
    root.branches = {{0, 0}, {2, 1}};
    if (with_missing_child) root.missing_child = 1;
    return Model(classifier({class_leaf(0, {4, 0}), class_leaf(1, {0, 4}), root}, {10.0, 20.0}, {kThree}));
  };
  expect_cases(build(true), {
                                {{0.5}, 10.0, {1.0, 0.0}},
                                {{1.5}, 10.0, {0.6, 0.4}},  // bin 1 has no branch: stop at the node
                                {{3.0}, 20.0, {0.0, 1.0}},
                                {{kNaN}, 20.0, {0.0, 1.0}},  // missing follows missing_child
                            });
  expect_cases(build(false), {{{kNaN}, 10.0, {0.6, 0.4}}, {{99.0}, 20.0, {0.0, 1.0}}});
}

TEST(ClassifierWalk, MultiwayOnBinaryFeature) {
  NodeSpec root = class_leaf(1, {1, 2});
  root.kind = NodeKind::MultiwaySplit;
  root.feature_index = 0;
  root.branches = {{0, 0}, {1, 1}};
  Model m(classifier({class_leaf(0, {2, 0}), class_leaf(1, {0, 2}), root}, {0.0, 1.0}, {kBin}));
  expect_cases(m, {{{0.0}, 0.0, {1.0, 0.0}}, {{1.0}, 1.0, {0.0, 1.0}}, {{kNaN}, 1.0, {1.0 / 3, 2.0 / 3}}});
}

TEST(ClassifierWalk, ObliqueValueAndProbaFollowTheDirections) {
  NodeSpec root = class_leaf(1, {1, 3});
  root.kind = NodeKind::ObliqueSplit;
  root.oblique = oblique(0, 2, 0.6, -0.8, 0.0, D::Left, D::Right);
  root.left_child = 0;
  root.right_child = 1;
  Model m(classifier({class_leaf(0, {3, 0}), class_leaf(1, {0, 3}), root}, {10.0, 20.0}, {kThree, kBin, kTwo}));
  expect_cases(m, {
                      {{1.0, 0.0, 1.0}, 10.0, {1.0, 0.0}},  // 0.6 - 0.8 <= 0
                      {{2.0, 0.0, 1.0}, 20.0, {0.0, 1.0}},
                      {{kNaN, 0.0, 1.0}, 10.0, {1.0, 0.0}},  // first missing: Left
                      {{1.0, 0.0, kNaN}, 20.0, {0.0, 1.0}},  // second missing: Right
                      {{kNaN, 0.0, kNaN}, 20.0, {0.0, 1.0}},  // both: |-0.8| > |0.6|, second decides
                  });
  // A Node direction stops both walks at the split, which answers with its own counts.
  root.oblique = oblique(0, 2, 0.6, -0.8, 0.0, D::Node, D::Right);
  Model stops(classifier({class_leaf(0, {3, 0}), class_leaf(1, {0, 3}), root}, {10.0, 20.0}, {kThree, kBin, kTwo}));
  expect_cases(stops, {{{kNaN, 0.0, 1.0}, 20.0, {0.25, 0.75}}, {{1.0, 0.0, kNaN}, 20.0, {0.0, 1.0}}});
}

TEST(RegressorWalk, ObliqueRules) {
  auto build = [](ObliqueSplitChoice c) {
    return Model(regressor({reg_leaf(1.0), reg_leaf(2.0), reg_oblique(c, 0, 1, 7.0)}, {kThree, kBin, kTwo}));
  };
  // Equal weights: the first feature decides when both are missing; a projection equal to
  // the threshold goes left.
  expect_cases(build(oblique(0, 2, 0.5, -0.5, 0.0, D::Left, D::Right)),
               {{{3.0, 0.0, 3.0}, 1.0, {}}, {{3.0, 0.0, 2.0}, 2.0, {}}, {{kNaN, 0.0, kNaN}, 1.0, {}}});
  expect_cases(build(oblique(0, 2, 0.6, -0.8, 0.0, D::Left, D::Right)),
               {{{kNaN, 1.0, kNaN}, 2.0, {}}, {{kNaN, 1.0, 0.0}, 1.0, {}}});
  // A Node direction stops at the split whenever its feature is missing, and whenever both are.
  expect_cases(build(oblique(0, 2, 0.6, -0.8, 0.0, D::Node, D::Right)),
               {{{kNaN, 0.0, 1.0}, 7.0, {}}, {{1.0, 0.0, kNaN}, 2.0, {}}, {{kNaN, 0.0, kNaN}, 7.0, {}}});
  // Oblique inputs of a binary feature are its raw 0/1 values.
  expect_cases(build(oblique(1, 2, 1.0, 0.0, 0.5, D::Left, D::Left)),
               {{{0.0, 1.0, 0.0}, 2.0, {}}, {{0.0, 0.0, 0.0}, 1.0, {}}});
}

TEST(RegressorWalk, AxisSplitsAndNodeStop) {
  Model m(regressor({reg_leaf(1.0), reg_leaf(2.0), reg_split(2, 0, D::Node, 0, 1, 7.5)}, {kThree, kBin, kTwo}));
  expect_cases(m, {{{0.0, 0.0, 0.5}, 1.0, {}}, {{0.0, 0.0, 0.6}, 2.0, {}}, {{0.0, 0.0, kNaN}, 7.5, {}}});
}

TEST(RegressorWalk, ThresholdsOutsideTheBoundaryBins) {
  // Threshold at or beyond the last bin: every present value goes left.
  Model all_left(regressor({reg_leaf(1.0), reg_leaf(2.0), reg_split(0, 9, D::Right, 0, 1, 0.0)}, {kThree}));
  expect_cases(all_left, {{{-kInf}, 1.0, {}}, {{1e300}, 1.0, {}}, {{kInf}, 1.0, {}}, {{kNaN}, 2.0, {}}});
  // No boundary bin at or below the threshold: every present value goes right.
  Model all_right(regressor({reg_leaf(1.0), reg_leaf(2.0), reg_split(0, 1, D::Left, 0, 1, 0.0)},
                            {numeric({{3, 1.0}, {4, 2.0}}, 5)}));
  expect_cases(all_right, {{{-kInf}, 2.0, {}}, {{1.5}, 2.0, {}}, {{kNaN}, 1.0, {}}});
  // No boundaries at all: every present value takes bin 0 and goes left.
  Model none(regressor({reg_leaf(1.0), reg_leaf(2.0), reg_split(0, 0, D::Right, 0, 1, 0.0)}, {numeric({}, 128)}));
  expect_cases(none, {{{5.0}, 1.0, {}}, {{kNaN}, 2.0, {}}});
}

TEST(ObliviousWalk, RegressionLeafIndexIsMsbFirst) {
  DecisionTreeRegressor t = std::get<DecisionTreeRegressor>(
      Model(regressor({reg_leaf(0.0)}, {kThree, kBin, kTwo})).variant());
  t.structure.oblivious = true;
  t.structure.levels.levels = {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 1}, {2, 0, 0, 0, 0}};
  t.structure.levels.leaf_values = {0, 10, 20, 30, 40, 50, 60, 70};
  // right (bin 1 > 0), left (bin 1 <= 1), right (bin 1 > 0): leaf 0b101.
  expect_cases(Model(t), {{{1.5, 0.0, 1.0}, 50.0, {}},
                          {{kNaN, 0.0, kNaN}, 70.0, {}},  // missing sorts above every threshold
                          {{0.0, 0.0, 0.0}, 0.0, {}}});
}

TEST(ObliviousWalk, ClassifierBinaryMissingTakesBitOne) {
  DecisionTreeClassifier t = classifier({class_leaf(0, {1, 0})}, {10.0, 20.0}, {kThree, kBin});
  t.structure.oblivious = true;
  t.structure.levels.levels = {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}};
  t.structure.levels.leaf_classes = {0, 1, 0, 1};
  t.structure.levels.leaf_class_counts = {{2, 0}, {0, 2}, {3, 1}, {1, 3}};
  expect_cases(Model(t), {{{0.5, 1.0}, 20.0, {0.0, 1.0}},
                          {{1.5, 0.0}, 10.0, {0.75, 0.25}},
                          {{kNaN, kNaN}, 20.0, {0.25, 0.75}}});
}

TEST(ObliviousWalk, NoLevelsReadsLeafZero) {
  DecisionTreeClassifier t = classifier({class_leaf(0, {1, 0})}, {10.0, 20.0}, {kThree});
  t.structure.oblivious = true;
  t.structure.levels.leaf_classes = {1};
  t.structure.levels.leaf_class_counts = {{1, 2}};
  expect_cases(Model(t), {{{0.5}, 20.0, {1.0 / 3, 2.0 / 3}}});
}

TEST(TerminalCounts, ReportNodeAndClassWhereTheWalkStops) {
  NodeSpec root = class_leaf(1, {1, 3});
  root.kind = NodeKind::ObliqueSplit;
  root.oblique = oblique(0, 1, 1.0, 0.0, 0.0, D::Left, D::Left);
  root.left_child = 0;
  root.right_child = 1;
  DecisionTreeClassifier t = classifier({class_leaf(0, {3, 0}), class_leaf(1, {0, 3}), root}, {0.0, 1.0}, {kThree, kThree});
  auto table = InferenceTable::from_columns({{-1.0, kNaN}, {0.0, 0.0}}, t.preprocessing, 2);
  ASSERT_TRUE(table.ok());
  const DataView v = table->resolve();
  uint32_t cls = 99;
  EXPECT_EQ(as_vector(t.terminal_counts(v, 0, &cls)), (std::vector<uint64_t>{3, 0}));
  EXPECT_EQ(cls, 0u);
  // A missing feature follows Left in the probability walk as in the value walk.
  EXPECT_EQ(as_vector(t.terminal_counts(v, 1, &cls)), (std::vector<uint64_t>{3, 0}));
  EXPECT_EQ(cls, 0u);
  EXPECT_EQ(t.predict_row(v, 1), 0.0);
  // With direction Node both walks stop at the split and report its counts and class.
  t.structure.nodes.oblique_of(2).missing = {D::Node, D::Left};
  EXPECT_EQ(as_vector(t.terminal_counts(v, 1, &cls)), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(cls, 1u);
  EXPECT_EQ(t.predict_row(v, 1), 1.0);
}

TEST(TrainingMetadata, SingleTrees) {
  DecisionTreeClassifier c = classifier({class_leaf(0, {1})}, {-0.0, 0.0, 3.0}, {kThree});
  c.tree_type = TreeType::C45;
  c.criterion = Criterion::Entropy;
  c.canaries = 2;
  c.options.max_depth = 5;
  c.options.min_samples_split = 4;
  c.options.min_samples_leaf = 3;
  const TrainingMetadata m = c.training_metadata();
  EXPECT_EQ(m.algorithm, "dt");
  EXPECT_EQ(m.task, "classification");
  EXPECT_EQ(m.tree_type, "c45");
  EXPECT_EQ(m.criterion, "entropy");
  EXPECT_EQ(m.canaries, 2u);
  EXPECT_FALSE(m.compute_oob);
  EXPECT_EQ(m.max_depth, std::optional<uint64_t>(5));
  EXPECT_EQ(m.min_samples_split, std::optional<uint64_t>(4));
  EXPECT_EQ(m.min_samples_leaf, std::optional<uint64_t>(3));
  EXPECT_EQ(m.max_features, std::nullopt);
  ASSERT_TRUE(m.class_labels.has_value());
  EXPECT_EQ(m.class_labels->size(), 3u);
  EXPECT_TRUE(std::signbit((*m.class_labels)[0]));
  EXPECT_FALSE(m.n_trees || m.seed || m.oob_score || m.learning_rate || m.bootstrap || m.top_gradient_fraction ||
               m.other_gradient_fraction);

  TreeOptions o;
  o.max_features = 7;
  RegressionTreeStructure s;
  s.nodes = value_nodes({reg_leaf(1.0)});
  DecisionTreeRegressor r =
      DecisionTreeRegressor::from_ir_parts(TreeType::Oblivious, Criterion::SecondOrder, s, o, 1, {kThree}, 1);
  const TrainingMetadata rm = r.training_metadata();
  EXPECT_EQ(rm.algorithm, "dt");
  EXPECT_EQ(rm.task, "regression");
  EXPECT_EQ(rm.tree_type, "oblivious");
  EXPECT_EQ(rm.criterion, "second_order");
  EXPECT_EQ(rm.canaries, 1u);
  EXPECT_EQ(rm.max_depth, std::optional<uint64_t>(8));
  EXPECT_EQ(rm.max_features, std::optional<uint64_t>(7));
  EXPECT_EQ(rm.class_labels, std::nullopt);
  EXPECT_FALSE(rm.compute_oob);
}

}  // namespace
}  // namespace kestrune
