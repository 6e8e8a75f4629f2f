// Row weights at the training entry: the table refuses bad weights with the first bad row,
// views carry the weights through row maps and re-binning, and rows of weight 0 take no part.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/float_order.h"
#include "data/table.h"
#include "ensemble/sampled_table.h"
#include "training/rebinned_view.h"
#include "training/training.h"

namespace kestrune {
namespace {

// Checks row weights and class weights where training takes them in. Sample weights are accepted
// or refused with exact messages, and a refusal names the first bad row. A sampled table, and a
// re-binned view of it, return the weights in the order of their row map. Rows or classes of
// weight zero are shown to train the same models as the table without those rows. Class weight
// settings and min_weight_fraction_leaf are refused with their own messages.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Table table_of(const std::vector<std::vector<double>>& cols, const std::vector<double>& y) {
  return Table::from_dense_columns(cols, y, y.size(), 0, NumericBins::automatic());
}

TEST(RowWeights, BadWeightsNameTheFirstBadRow) {
  const std::vector<std::vector<double>> cols = {{1, 2, 3}};
  const std::vector<double> y = {0, 1, 0};
  struct Case {
    std::vector<double> w;
    std::string message;  // empty: accepted
  };
  // {0, 0, 3} is accepted because one weight is positive. -0.0 does not compare below 0, so the
  // last case fails as all-zero rather than as negative. Length is reported in place of NaN when
  // both are wrong.
  const std::vector<Case> cases = {
      {{1, 2, 0.5}, ""},
      {{0, 0, 3}, ""},
      {{1, 2}, "sample_weight has 2 values, but X has 3 rows."},
      {{1, 2, 3, 4}, "sample_weight has 4 values, but X has 3 rows."},
      {{1, kNaN, -1}, "sample_weight must hold finite values of at least 0. Found NaN at row 1."},
      {{1, 1, -kInf}, "sample_weight must hold finite values of at least 0. Found -inf at row 2."},
      {{kInf, 1, 1}, "sample_weight must hold finite values of at least 0. Found inf at row 0."},
      {{1, -0.5, 1}, "sample_weight must hold finite values of at least 0. Found -0.5 at row 1."},
      {{0, 0, -0.0}, "sample_weight must hold at least one positive value; every weight is zero."},
  };
  for (const Case& c : cases) {
    auto t = Table::with_weights(table_of(cols, y), c.w);
    if (c.message.empty()) {
      ASSERT_TRUE(t.ok()) << t.error().message();
      EXPECT_TRUE(t->has_weights());
      // For accepted cases, the stored value at row 2 is read back unchanged.
      EXPECT_EQ(t->weight_value(2), c.w[2]);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().message(), c.message);
    }
  }
  const Table plain = table_of(cols, y);
  EXPECT_FALSE(plain.has_weights());
  // A table without weights resolves to weight 1 for every row.
  EXPECT_EQ(plain.resolve().weight(1), 1.0);
}

TEST(RowWeights, ViewsCarryTheWeights) {
  auto t = Table::with_weights(table_of({{5, 1, 4, 2, 3}}, {0, 1, 0, 1, 0}), {0.5, 1, 2, 3, 4});
  ASSERT_TRUE(t.ok());
  // Row 4 appears twice. Weights are looked up through the row map by sampled position, so
  // position 1 reads row 0's 0.5.
  const std::vector<uint32_t> rows = {4, 0, 4};
  const SampledTable sampled(*t, rows);
  EXPECT_TRUE(sampled.has_row_weights());
  EXPECT_EQ(sampled.weight_value(1), 0.5);
  const DataView v = sampled.resolve();
  EXPECT_EQ(v.weight(0), 4.0);
  EXPECT_EQ(v.weight(1), 0.5);
  EXPECT_EQ(v.weight(2), 4.0);
  // A re-binned view of a row-mapped view copies the weights with the rows.
  const TrainingTableRef rebinned = TrainingTableRef::rebinned(sampled, NumericBins::fixed(2), Parallel());
  const DataView r = rebinned.resolve();
  EXPECT_EQ(r.row_map, nullptr);
  EXPECT_EQ(r.weight(0), 4.0);
  EXPECT_EQ(r.weight(1), 0.5);
}

TEST(RowWeights, RowsOfWeightZeroTakeNoPart) {
  // Every value of x appears among the rows of positive weight, so both tables bin alike;
  // the rows of weight 0 carry labels that would change the tree if they counted.
  std::vector<std::vector<double>> cols(1);
  std::vector<double> y, w;
  for (int r = 0; r < 60; ++r) {
    cols[0].push_back(r % 10);
    const bool dropped = r >= 40;
    // Dropped rows get the opposite label. For example, r = 42 has x = 2, and a kept row with x =
    // 2 would be labelled 1, but this row is labelled 0.
    y.push_back(dropped ? 1.0 - (r % 10 < 5) : (r % 10 < 5 ? 1.0 : 0.0));
    w.push_back(dropped ? 0.0 : 1.0);
  }
  // The first 40 rows are exactly the rows of weight 1.
  std::vector<std::vector<double>> kept_cols = {std::vector<double>(cols[0].begin(), cols[0].begin() + 40)};
  const std::vector<double> kept_y(y.begin(), y.begin() + 40);
  auto weighted = Table::with_weights(table_of(cols, y), w);
  ASSERT_TRUE(weighted.ok());
  for (TrainAlgorithm algorithm : {TrainAlgorithm::Dt, TrainAlgorithm::Rf, TrainAlgorithm::Gbm}) {
    TrainConfig c;
    c.algorithm = algorithm;
    c.task = Task::Classification;
    // The forest and boosting each get five trees; the single tree takes its default.
    c.n_trees = algorithm == TrainAlgorithm::Dt ? std::nullopt : std::optional<size_t>(5);
    c.physical_cores = 1;
    // Boosting keeps the rows and gives them no gradient: with every row in every round, the
    // sums are those without them.
    if (algorithm == TrainAlgorithm::Gbm) {
      c.top_gradient_fraction = 1.0;
      c.other_gradient_fraction = 0.0;
    }
    auto a = train(*weighted, c);
    auto b = train(table_of(kept_cols, kept_y), c);
    ASSERT_TRUE(a.ok() && b.ok());
    // Predictions are compared on each of the ten values of x.
    const Table grid = table_of({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, std::vector<double>(10, 0.0));
    const auto pa = a->predict_proba_table(grid), pb = b->predict_proba_table(grid);
    ASSERT_TRUE(pa.ok() && pb.ok());
    ASSERT_EQ(pa->values.size(), pb->values.size());
    for (size_t i = 0; i < pa->values.size(); ++i)
      EXPECT_TRUE(bitwise_equal(pa->values[i], pb->values[i])) << lower_name(algorithm) << " " << i;
  }
}

TEST(ClassWeights, RefusalsWithTheirMessages) {
  const Table t = table_of({{1, 2, 3, 4}}, {0, 1, 1, 2});
  struct Case {
    const char* name;
    Task task;
    ClassWeights cw;
    std::optional<double> fraction;
    std::string message;
  };
  // The fraction case leaves class_weight unset, so only the 0.75 bound (above 0.5) can cause the
  // refusal.
  const std::vector<Case> cases = {
      {"regression", Task::Regression, {true, {}}, std::nullopt, "class_weight applies to classification only."},
      {"unknown label", Task::Classification, {false, {{5.0, 2.0}}}, std::nullopt,
       "class_weight names the class 5, which y does not hold."},
      {"negative", Task::Classification, {false, {{1.0, -2.0}}}, std::nullopt,
       "class_weight must hold finite values of at least 0. Found -2 for class 1."},
      {"every class 0", Task::Classification, {false, {{0.0, 0.0}, {1.0, 0.0}, {2.0, 0.0}}}, std::nullopt,
       "class_weight and sample_weight leave no row of positive weight."},
      {"fraction", Task::Classification, {}, 0.75,
       "min_weight_fraction_leaf must be finite and in [0, 0.5]. Received 0.75."},
  };
  for (const Case& c : cases) {
    TrainConfig config;
    config.task = c.task;
    if (!c.fraction) config.class_weight = c.cw;
    config.min_weight_fraction_leaf = c.fraction;
    auto m = train(t, config);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().message(), c.message) << c.name;
  }
}

TEST(ClassWeights, AClassOfWeightZeroLeavesTrainingButStaysAClass) {
  // Class 2's rows weigh 0: the tree and forest are the ones trained without them, except that
  // class 2 stays among the labels, with probability 0 everywhere.
  std::vector<std::vector<double>> cols(1);
  std::vector<double> y;
  for (int r = 0; r < 45; ++r) {
    cols[0].push_back(r % 9);
    // Rows 0 to 29 are class 0 when x < 4 and class 1 otherwise. Rows 30 to 44 are all class 2.
    y.push_back(r < 30 ? (r % 9 < 4 ? 0.0 : 1.0) : 2.0);
  }
  for (TrainAlgorithm algorithm : {TrainAlgorithm::Dt, TrainAlgorithm::Rf}) {
    TrainConfig c;
    c.task = Task::Classification;
    c.algorithm = algorithm;
    c.n_trees = 4;
    // Only class 2 is given a weight, which is 0. The other classes keep their default weight.
    c.class_weight = ClassWeights{false, {{2.0, 0.0}}};
    auto a = train(table_of(cols, y), c);
    // The comparison model is trained with no class weights on the first 30 rows only.
    c.class_weight.reset();
    auto b = train(table_of({std::vector<double>(cols[0].begin(), cols[0].begin() + 30)},
                            std::vector<double>(y.begin(), y.begin() + 30)),
                   c);
    ASSERT_TRUE(a.ok() && b.ok()) << (a.ok() ? b.error().message() : a.error().message());
    const Table grid = table_of({{0, 1, 2, 3, 4, 5, 6, 7, 8}}, std::vector<double>(9, 0.0));
    EXPECT_EQ(a->predict_table(grid), b->predict_table(grid));
    EXPECT_EQ(a->class_labels(), std::optional<std::vector<double>>({0.0, 1.0, 2.0}));
    auto pa = a->predict_proba_table(grid);
    auto pb = b->predict_proba_table(grid);
    ASSERT_TRUE(pa.ok() && pb.ok());
    ASSERT_EQ(pa->width, 3u);
    for (size_t r = 0; r < 9; ++r) {
      // a answers three columns per row and b two, so the row strides differ: 3 for a and 2 for b.
      EXPECT_EQ(pa->values[r * 3 + 0], pb->values[r * 2 + 0]);
      EXPECT_EQ(pa->values[r * 3 + 1], pb->values[r * 2 + 1]);
      EXPECT_EQ(pa->values[r * 3 + 2], 0.0);
    }
  }
}

}  // namespace
}  // namespace kestrune
