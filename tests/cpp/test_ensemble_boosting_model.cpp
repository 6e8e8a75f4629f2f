// Boosted models through Model: the logistic link, probability rows, the raw-row path against
// the table path (missing rows included), IR round trips of trained models of every tree type
// and of best-first trees, and the rounds-run and stop-reason members.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "common/float_order.h"
#include "data/row_batch.h"
#include "data/table.h"
#include "ir/ir_json.h"
#include "ir/model_ir.h"
#include "predict/boosting.h"
#include "predict/model.h"
#include "training/training.h"
#include "test_tree_nodes.h"

namespace kestrune {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a boosted classifier with no trees, so every prediction is the logistic link applied to
// base_score alone; the test below asserts a tree count of 0, and the single numeric feature's
// preprocessing lets both the table path and the raw-row path run.
Model constant_classifier(double base_score) {
  GradientBoostedTrees b;
  b.task = Task::Classification;
  b.class_labels = std::vector<double>{0.0, 1.0};
  b.base_scores = {base_score};
  b.objective.objective = Objective::Logloss;
  b.preprocessing = {FeaturePreprocessing::numeric({{0, 1.0}, {1, 2.0}}, 128)};
  b.n_features = 1;
  return Model(Model::Variant(std::move(b)));
}

// Each case fixes a base score and the label and probabilities it must give; at ±800 the link must
// land exactly on 0 and 1, since the probabilities are compared with EXPECT_EQ and not with a
// tolerance.
TEST(BoostedModel, LinkAtZeroAndExtremeScores) {
  // Two rows of one feature; the targets are never read for prediction because the model has no
  // trees.
  Table t = Table::from_dense_columns({{1, 2}}, {0, 1}, 2, 0, NumericBins::automatic());
  // The NaN row checks that a missing value changes nothing when the model has no trees to read
  // it.
  const RowBatch rows = RowBatch::from_rows({{1.0}, {kNaN}});
  struct Case {
    double score;
    double label;
    double p0, p1;
  };
  // At score 0 both probabilities are 0.5 and the expected label is 1.0, so a tie here goes to the
  // second label; at -800 the first column is 1 and the label is 0.0.
  for (const Case& c : {Case{0.0, 1.0, 0.5, 0.5}, Case{-800.0, 0.0, 1.0, 0.0}, Case{800.0, 1.0, 0.0, 1.0}}) {
    const Model m = constant_classifier(c.score);
    EXPECT_EQ(m.predict_table(t), (std::vector<double>{c.label, c.label}));
    auto by_rows = m.predict_rows(rows);
    ASSERT_TRUE(by_rows.ok());
    EXPECT_EQ(*by_rows, (std::vector<double>{c.label, c.label}));
    auto proba = m.predict_proba_rows(rows);
    ASSERT_TRUE(proba.ok());
    EXPECT_EQ(proba->width, 2u);
    // Probabilities come flattened row by row with width 2, so the four values are row 0's p0 and
    // p1, then row 1's.
    EXPECT_EQ(proba->values, (std::vector<double>{c.p0, c.p1, c.p0, c.p1}));
    auto table_proba = m.predict_proba_table(t);
    ASSERT_TRUE(table_proba.ok());
    // The table path must give exactly the same probability values as the raw-row path.
    EXPECT_EQ(table_proba->values, proba->values);
  }
  const Model m = constant_classifier(0.0);
  EXPECT_EQ(m.algorithm(), "gbm");
  EXPECT_EQ(m.criterion(), "second_order");
  EXPECT_EQ(m.tree_count(), 0u);
  EXPECT_EQ(m.class_labels(), (std::vector<double>{0.0, 1.0}));
  // Row checks come before the regression refusal; a ragged row is reported as such.
  GradientBoostedTrees reg;
  // One numeric feature matches the one-value rows, so the rows pass their checks and the error
  // returned is the task refusal.
  reg.preprocessing = {FeaturePreprocessing::numeric({{0, 1.0}}, 128)};
  const Model r(Model::Variant(std::move(reg)));
  auto refused = r.predict_proba_rows(rows);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "predict_proba is only available for classification models.");
}

// Keeps the training table beside the model so tests can predict on exactly the rows the model was
// trained on.
struct Trained {
  Table table;
  Model model;
};

// 800 rows of three features: x0 and x1 standard normal, x2 set to 1 on every fourth row; the
// target is x0 minus x1 plus x2 plus noise, and classification maps it to 7 when positive and 3
// otherwise, giving labels {3, 7}. A max_leaves value switches off the depth cap.
Trained train_boosted(Task task, TreeType type, SplitStrategy split, std::optional<size_t> max_leaves = std::nullopt) {
  const size_t n = 800;
  std::mt19937_64 rng(9);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<std::vector<double>> cols(3, std::vector<double>(n));
  std::vector<double> y(n);
  for (size_t r = 0; r < n; ++r) {
    // All three columns are drawn before x2 is overwritten, so the random stream stays in step
    // from row to row.
    for (auto& c : cols) c[r] = z(rng);
    cols[2][r] = r % 4 == 0 ? 1.0 : 0.0;
    // Rows 0, 13, 26 and so on lose x1; their target treats x1 as 0, so missing rows still have a
    // learnable target.
    if (r % 13 == 0) cols[1][r] = kNaN;
    const double v = cols[0][r] - (std::isnan(cols[1][r]) ? 0.0 : cols[1][r]) + cols[2][r] + 0.2 * z(rng);
    y[r] = task == Task::Classification ? (v > 0 ? 7.0 : 3.0) : v;
  }
  // The argument 1 adds canary columns to the table.
  Table t = Table::from_dense_columns(cols, y, n, 1, NumericBins::automatic());
  TrainConfig c;
  c.algorithm = TrainAlgorithm::Gbm;
  c.task = task;
  c.tree_type = type;
  c.split_strategy = split;
  c.n_trees = 6;
  // The depth cap is set only without a leaf cap, so best-first trees are bounded by their leaf
  // count alone.
  if (!max_leaves) c.max_depth = 3;
  c.physical_cores = 2;
  c.max_features.kind = MaxFeatures::Kind::All;
  c.canary_filter = CanaryFilter::top(3);
  c.max_leaves = max_leaves;
  auto m = train(t, c);
  // EXPECT rather than ASSERT because the helper returns a value; the training error message is
  // printed on failure.
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
  return {std::move(t), std::move(m).value()};
}

TEST(BoostedModel, IrRoundTripAndRawRowPathAgree) {
  struct Case {
    Task task;
    TreeType type;
    SplitStrategy split;
  };
  // Covers both tasks, three tree types and one oblique case; the two classification cases also
  // check probabilities.
  const std::vector<Case> cases = {
      {Task::Classification, TreeType::Cart, SplitStrategy::AxisAligned},
      {Task::Regression, TreeType::Cart, SplitStrategy::AxisAligned},
      {Task::Regression, TreeType::Randomized, SplitStrategy::AxisAligned},
      {Task::Classification, TreeType::Oblivious, SplitStrategy::AxisAligned},
      {Task::Regression, TreeType::Cart, SplitStrategy::Oblique},
  };
  // Summed across all cases and checked once after the loop.
  size_t right_splits = 0;
  for (const Case& c : cases) {
    Trained tr = train_boosted(c.task, c.type, c.split);
    const Model& m = tr.model;
    ASSERT_GT(m.tree_count(), 0u);
    for (const DecisionTreeRegressor& tree : std::get<GradientBoostedTrees>(m.variant()).trees)
      for (const NodeSpec& node : node_specs(tree.structure.nodes))
        right_splits += node.kind == NodeKind::BinarySplit &&
                        node.missing_direction == MissingBranchDirection::Right;
    // The aggregation name written depends on the task: classification sums tree outputs and then
    // applies the sigmoid.
    const std::string text = model_to_ir_json(m, false);
    EXPECT_NE(text.find(c.task == Task::Classification ? "\"sum_tree_outputs_then_sigmoid\"" : "\"sum_tree_outputs\""),
              std::string::npos);
    auto back = model_from_ir_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Writing the imported model again must reproduce the text byte for byte, so import loses and
    // reorders nothing.
    EXPECT_EQ(model_to_ir_json(*back, false), text);
    EXPECT_EQ(back->training_metadata(), m.training_metadata());
    EXPECT_EQ(back->used_feature_indices(), m.used_feature_indices());
    const std::vector<double> a = m.predict_table(tr.table), b = back->predict_table(tr.table);
    ASSERT_EQ(a.size(), b.size());
    // Predictions must match bit for bit, not merely within a tolerance.
    for (size_t r = 0; r < a.size(); ++r) ASSERT_TRUE(bitwise_equal(a[r], b[r])) << r;
    // Raw rows (the lowered members) answer exactly as the binned table walk.
    std::vector<std::vector<double>> raw(tr.table.n_rows(), std::vector<double>(3));
    for (size_t r = 0; r < raw.size(); ++r)
      for (size_t f = 0; f < 3; ++f) raw[r][f] = tr.table.feature_value(f, r);
    auto by_rows = back->predict_rows(RowBatch::from_rows(raw));
    ASSERT_TRUE(by_rows.ok());
    for (size_t r = 0; r < a.size(); ++r) ASSERT_TRUE(bitwise_equal(a[r], (*by_rows)[r])) << r;
    if (c.task == Task::Classification) {
      // Labels come out sorted ascending, 3 before 7, whatever order the targets arrived in.
      EXPECT_EQ(m.class_labels(), (std::vector<double>{3.0, 7.0}));
      auto p = back->predict_proba_rows(RowBatch::from_rows(raw));
      auto q = m.predict_proba_table(tr.table);
      ASSERT_TRUE(p.ok() && q.ok());
      // Compares the imported model's raw-row probabilities with the original model's table
      // probabilities, crossing both the IR round trip and the path change in one check.
      for (size_t i = 0; i < p->values.size(); ++i) ASSERT_TRUE(bitwise_equal(p->values[i], q->values[i])) << i;
    }
  }
  // Splits that send their missing rows right (the rows missing in x1) are among them.
  EXPECT_GT(right_splits, 0u);
}

// Best-first trees number their nodes in the order of the splits (children after their
// parent, not breadth-first): the document holds them and the lowered walk agrees.
TEST(BoostedModel, BestFirstTreesRoundTripThroughTheDocument) {
  // A leaf cap of 9 is passed, with no depth cap, for both tasks.
  for (Task task : {Task::Classification, Task::Regression}) {
    Trained tr = train_boosted(task, TreeType::Cart, SplitStrategy::AxisAligned, 9);
    const Model& m = tr.model;
    // Counts trees that reached exactly nine leaves; at least one must, so the cap is really hit
    // and the split-order numbering is exercised.
    size_t nine = 0;
    for (const DecisionTreeRegressor& tree : std::get<GradientBoostedTrees>(m.variant()).trees)
      nine += std::count(tree.structure.nodes.kind.begin(), tree.structure.nodes.kind.end(), NodeKind::Leaf) == 9;
    ASSERT_GT(nine, 0u);
    const std::string text = model_to_ir_json(m, false);
    auto back = model_from_ir_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(model_to_ir_json(*back, false), text);
    const std::vector<double> a = m.predict_table(tr.table), b = back->predict_table(tr.table);
    ASSERT_EQ(a.size(), b.size());
    for (size_t r = 0; r < a.size(); ++r) ASSERT_TRUE(bitwise_equal(a[r], b[r])) << r;
    std::vector<std::vector<double>> raw(tr.table.n_rows(), std::vector<double>(3));
    for (size_t r = 0; r < raw.size(); ++r)
      for (size_t f = 0; f < 3; ++f) raw[r][f] = tr.table.feature_value(f, r);
    auto by_rows = back->predict_rows(RowBatch::from_rows(raw));
    ASSERT_TRUE(by_rows.ok());
    for (size_t r = 0; r < a.size(); ++r) ASSERT_TRUE(bitwise_equal(a[r], (*by_rows)[r])) << r;
  }
}

TEST(BoostedModel, RoundsAndStopReasonRoundTripAndOlderDocumentsImportWithoutThem) {
  // A target unrelated to the only feature, with many canary copies: round 1 stops training.
  std::mt19937_64 rng(3);
  std::vector<double> x(60), y(60);
  for (size_t i = 0; i < 60; ++i) {
    // x is an integer from 0 to 999 and y an independent 0 or 1, so the feature carries no signal.
    x[i] = static_cast<double>(rng() % 1000);
    y[i] = static_cast<double>(rng() % 2);
  }
  // 60 rows with 40 as the canary argument.
  Table t = Table::from_dense_columns({x}, y, 60, 40, NumericBins::automatic());
  TrainConfig c;
  c.algorithm = TrainAlgorithm::Gbm;
  c.task = Task::Classification;
  c.n_trees = 5;
  auto m = train(t, c);
  ASSERT_TRUE(m.ok());
  const TrainingMetadata md = m->training_metadata();
  // Five trees were asked for but training stopped after the first round and records both why and
  // how many.
  ASSERT_EQ(md.rounds_run, std::optional<uint64_t>(1));
  ASSERT_TRUE(md.stop_reason.has_value());
  // The two members close the record, after the published ones.
  const std::string text = model_to_ir_json(*m, false);
  // The config leaves other_gradient_fraction untouched and the text must show it as 0.1 directly
  // before rounds_run and stop_reason; the stop reason begins with the round number.
  EXPECT_NE(text.find("\"other_gradient_fraction\":0.1,\"rounds_run\":1,\"stop_reason\":\"round 1: "),
            std::string::npos);
  auto back = model_from_ir_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->training_metadata(), md);
  EXPECT_EQ(model_to_ir_json(*back, false), text);
  // A document without them (as written before they existed) imports with neither.
  ModelPackageIr older = model_to_ir(*m);
  older.training_metadata.rounds_run.reset();
  older.training_metadata.stop_reason.reset();
  // Writing the cleared document must leave out the key entirely.
  const std::string older_text = write_ir_json(older, false);
  EXPECT_EQ(older_text.find("rounds_run"), std::string::npos);
  auto old_model = model_from_ir_json(older_text);
  ASSERT_TRUE(old_model.ok());
  EXPECT_FALSE(old_model->training_metadata().rounds_run.has_value());
  EXPECT_FALSE(old_model->training_metadata().stop_reason.has_value());
  // Other model kinds never write them.
  TrainConfig dt;
  // Only the task is set, leaving the algorithm at its default, so this trains a model of a
  // different kind than the boosted one above.
  dt.task = Task::Classification;
  auto tree = train(t, dt);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(model_to_ir_json(*tree, false).find("rounds_run"), std::string::npos);
}

TEST(BoostedModel, ImportRefusesGbmDocumentsOfMultiwayTreeTypes) {
  // A valid regression CART model whose document is then given a tree type the boosted import does
  // not accept.
  Trained tr = train_boosted(Task::Regression, TreeType::Cart, SplitStrategy::AxisAligned);
  ModelPackageIr doc = model_to_ir(tr.model);
  doc.model.tree_type = "id3";
  auto back = model_from_ir(std::move(doc));
  ASSERT_FALSE(back.ok());
  // The message names the type exactly as written in the document.
  EXPECT_EQ(back.error().message(), "Unsupported tree type: id3.");
}

}  // namespace
}  // namespace kestrune
