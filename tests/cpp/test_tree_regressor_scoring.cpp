// Regression split scoring: losses and medians, SSE sweeps (histogram and fast row paths),
// the general row path with both missing-value strategies, and the batched side losses
// against a literal twin that materialises every side.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "common/float_order.h"
#include "common/hash.h"
#include "tree/impurity.h"
#include "tree/candidates.h"
#include "tree/histogram.h"
#include "tree/learners/missing_regression.h"
#include "tree/learners/regression_scoring.h"
#include "tree/learners/regressor.h"

namespace kestrune {
namespace {

// Numeric bins run from 0 to kCap - 1 (the random fixtures draw gen() % kCap), so kCap itself is
// free to serve as the numeric missing code and a numeric column spans kCap + 1 codes.
constexpr uint16_t kCap = 8;
constexpr uint8_t kMiss = kCap;  // numeric missing bin
// Boolean columns code false as 0, true as 1 and missing as 2, whatever the numeric cap.
constexpr uint8_t kBoolMiss = 2;

// A DataView over hand-written u8 columns (numeric bins, or boolean codes 0/1/2) and targets.
struct Fixture {
  // The view points into this fixture's own buffers (targets at y.data(), each column at its
  // shared vector), so it stays valid only while the fixture lives.
  DataView view;
  // Each column sits in its own heap vector held by a shared pointer, so the u8 pointers stored in
  // the view keep pointing at the same data.
  std::vector<std::shared_ptr<std::vector<uint8_t>>> cols;
  std::vector<double> y;
  // Identity row list 0..n-1, used by tests that score the whole table as one node.
  std::vector<uint32_t> rows;
  // Held by pointer in each search, so tests may edit these options between calls and the next
  // scoring sees the change.
  TreeOptions options;

  // Columns past the end of the boolean flags are numeric; boolean columns get missing code 2 and
  // numeric ones kCap.
  Fixture(std::vector<std::vector<uint8_t>> columns, std::vector<double> targets, std::vector<bool> boolean = {})
      : y(std::move(targets)) {
    view.n_rows = y.size();
    view.cap = kCap;
    view.targets = y.data();
    for (size_t c = 0; c < columns.size(); ++c) {
      bool b = c < boolean.size() && boolean[c];
      cols.push_back(std::make_shared<std::vector<uint8_t>>(std::move(columns[c])));
      ColumnData col;
      col.u8 = cols.back()->data();
      col.boolean = b;
      col.missing_code = b ? kBoolMiss : kCap;
      view.columns.push_back(col);
      // Column c is registered as a real kind with index c, one kind per column.
      view.kinds.push_back(BinnedColumnKind::real(static_cast<uint32_t>(c)));
    }
    // Every column is both a feature and a binned column, so the two counts agree.
    view.n_features = columns.size();
    view.binned_count = columns.size();
    for (size_t r = 0; r < y.size(); ++r) rows.push_back(static_cast<uint32_t>(r));
  }

  // The search copies no data: it points at this fixture's view and options, so a search must not
  // outlive the fixture.
  RegressionSearch search(Criterion criterion, TreeType type = TreeType::Cart) const {
    RegressionSearch s;
    s.view = &view;
    s.tree_type = type;
    s.criterion = criterion;
    s.options = &options;
    return s;
  }
};

// Node data with its owned buffers.
struct Node {
  // Targets are gathered in the order of the given rows, so a shuffled row list gives a shuffled
  // target span.
  std::vector<double> targets;
  TargetOrder order;
  RegressionNodeData data;
  // data.rows keeps a span of the caller's rows and data.targets a span of this object's vector,
  // so the caller's rows must outlive the Node and the Node must not be copied.
  Node(const Fixture& f, Criterion criterion, std::span<const uint32_t> rows) {
    for (uint32_t r : rows) targets.push_back(f.y[r]);
    order = TargetOrder::of(targets);
    data.rows = rows;
    data.targets = targets;
    data.loss = regression_loss(targets, criterion);
    // Only the Median criterion gets the sorted target order; Mean scoring receives nullptr.
    data.order = criterion == Criterion::Median ? &order : nullptr;
  }
};

// Builds column c's histogram over every fixture row, the whole table as one node.
FeatureHistogram<RegressionHistogramBin> hist_of(const Fixture& f, size_t c) {
  RegressionStats stats;
  stats.view = &f.view;
  return build_feature_histogram_for_feature(f.view, c, f.rows, stats);
}

// Compares exact bits rather than using ==, so the paths under test must agree to the last bit of
// the score.
bool same_bits(double a, double b) { return bitwise_equal(a, b); }

// Two choices match when both are absent, or when both are present with the same feature,
// threshold, missing direction and bit-identical score; the ASSERT returns early on a presence
// mismatch.
void expect_same_choice(const std::optional<SplitChoice>& a, const std::optional<SplitChoice>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->feature_index, b->feature_index);
  EXPECT_EQ(a->threshold_bin, b->threshold_bin);
  EXPECT_EQ(a->missing_direction, b->missing_direction);
  EXPECT_TRUE(same_bits(a->score, b->score)) << a->score << " vs " << b->score;
}

// ---------------------------------------------------------------- losses and medians

TEST(RegressionLoss, MedianAndLossesOfSmallSets) {
  // One expected row: the set's median and its Mean and Median losses.
  struct Case {
    std::vector<double> values;
    double median, mean_loss, median_loss;
  };
  // An empty set gives 0 for all three; the four-value case has median (2 + 10) / 2 = 6 and a mean
  // loss of 11.75² + 7.25² + 1.75² + 6.25² = 232.75, the sum of squared deviations.
  const Case cases[] = {
      {{}, 0.0, 0.0, 0.0},
      {{7.0}, 7.0, 0.0, 0.0},
      {{20.0, 1.0, 10.0, 2.0}, 6.0, 232.75, 27.0},  // mean 8.25; |1-6|+|2-6|+|10-6|+|20-6|
      {{3.0, 1.0, 2.0}, 2.0, 2.0, 2.0},
  };
  // Median and median loss are compared exactly; the mean loss only to within a few ulps.
  for (const Case& c : cases) {
    EXPECT_EQ(median_of(c.values), c.median);
    EXPECT_DOUBLE_EQ(regression_loss(c.values, Criterion::Mean), c.mean_loss);
    EXPECT_EQ(regression_loss(c.values, Criterion::Median), c.median_loss);
  }
}

// Sorted by total order, {0, -0, -0} becomes -0, -0, +0, so its middle value keeps the sign bit,
// and {-0, 0, 0} becomes -0, +0, +0, so its middle value does not.
TEST(RegressionLoss, MedianSortsByTotalOrder) {
  // -0.0 sorts below +0.0, so the middle of three zeros depends on how many are negative.
  EXPECT_TRUE(std::signbit(median_of({0.0, -0.0, -0.0})));
  EXPECT_FALSE(std::signbit(median_of({-0.0, 0.0, 0.0})));
  // Sorted, this is -1, -0, +0, 1: the median averages -0 and +0, which compares equal to 0
  // whatever its sign.
  EXPECT_EQ(median_of({0.0, -0.0, 1.0, -1.0}), 0.0);
}

// ---------------------------------------------------------------- SSE sweeps

// Bins 0, 1, 2 with targets 0, 5, 10: thresholds 0 and 1 score exactly the same
// (Mean: 50 - 12.5 = 37.5 both; Median: 10 - 5 = 5 both).
TEST(RegressionScoring, EqualScoresLowerBinUnderMeanHigherUnderMedian) {
  // One row per bin, so each threshold moves exactly one row across the split.
  Fixture f({{0, 1, 2}}, {0.0, 5.0, 10.0});
  Node mean_node(f, Criterion::Mean, f.rows);
  auto h = hist_of(f, 0);
  auto hv = h.view();
  auto from_hist = score_split_from_hist(f.search(Criterion::Mean), hv, 0, mean_node.data);
  auto fast = score_numeric_split_mean_fast(f.search(Criterion::Mean), 0, mean_node.data);
  ASSERT_TRUE(from_hist);
  // The histogram path keeps the first of equal scores, the lower bin.
  EXPECT_EQ(from_hist->threshold_bin, 0);
  EXPECT_EQ(from_hist->score, 37.5);
  EXPECT_EQ(from_hist->missing_direction, MissingBranchDirection::Node);
  // The fast mean path must give the same threshold, direction and bit-identical score.
  expect_same_choice(from_hist, fast);

  // The general path keeps the later threshold on equal scores.
  auto general_mean = score_split(f.search(Criterion::Mean), 0, mean_node.data);
  ASSERT_TRUE(general_mean);
  EXPECT_EQ(general_mean->threshold_bin, 1);

  Node median_node(f, Criterion::Median, f.rows);
  // Median: parent |0-5| + |10-5| = 10; the side with two rows loses 2.5 + 2.5 = 5 at either
  // threshold, and the column path keeps bin 1.
  auto median = score_regression_column(f.search(Criterion::Median), 0, median_node.data, nullptr);
  ASSERT_TRUE(median);
  EXPECT_EQ(median->threshold_bin, 1);
  EXPECT_EQ(median->score, 5.0);
}

TEST(RegressionScoring, SseScoreIsWrittenAsParentMinusSides) {
  // Parent {1, 2, 4}: q=21, s=7 -> 21 - 49/3; left {1, 2}: 5 - 4.5; right {4}: 16 - 16.
  RegressionHistogramBin p{3, 7.0, 21.0}, l{2, 3.0, 5.0}, r{1, 4.0, 16.0};
  // Written in the same order of operations as the library: parent q - s²/n minus the sum of the
  // two sides' q - s²/n; here 4.1667 - 0.5.
  double expected = (21.0 - 7.0 * 7.0 / 3.0) - ((5.0 - 3.0 * 3.0 / 2.0) + (16.0 - 4.0 * 4.0 / 1.0));
  // Bit equality, so the expression must be evaluated exactly as sse_split_score evaluates it.
  EXPECT_TRUE(same_bits(sse_split_score(p, l, r), expected));
}

TEST(RegressionScoring, SingleOccupiedBinNeverSplits) {
  // All four rows share bin 3, so no threshold puts rows on both sides.
  Fixture f({{3, 3, 3, 3}}, {1.0, 2.0, 3.0, 4.0});
  Node node(f, Criterion::Mean, f.rows);
  auto h = hist_of(f, 0);
  auto hv = h.view();
  EXPECT_FALSE(score_split_from_hist(f.search(Criterion::Mean), hv, 0, node.data));
  EXPECT_FALSE(score_regression_column(f.search(Criterion::Mean), 0, node.data, nullptr));
  Node median(f, Criterion::Median, f.rows);
  // The general Median path also finds no candidate.
  EXPECT_FALSE(score_split(f.search(Criterion::Median), 0, median.data));
}

TEST(RegressionScoring, MinSamplesLeafSkipsThresholds) {
  // Best unconstrained threshold is bin 0 (isolates the outlier); msl 2 forces bin 1.
  Fixture f({{0, 1, 2, 2}}, {100.0, 1.0, 1.0, 2.0});
  f.options.min_samples_leaf = 2;
  Node node(f, Criterion::Mean, f.rows);
  auto h = hist_of(f, 0);
  auto hv = h.view();
  auto c = score_split_from_hist(f.search(Criterion::Mean), hv, 0, node.data);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->threshold_bin, 1);
  // The same histogram view is reused; only the options change, and the next search reads them.
  f.options.min_samples_leaf = 3;
  // With msl 3, four rows cannot fill two sides of three, so every threshold is skipped.
  EXPECT_FALSE(score_split_from_hist(f.search(Criterion::Mean), hv, 0, node.data));
  EXPECT_FALSE(score_regression_column(f.search(Criterion::Mean), 0, node.data, nullptr));
}

TEST(RegressionScoring, BinaryColumnSendsFalseLeftWithThresholdZero) {
  // false rows: 1, 3 ; true rows: 10, 12.
  Fixture f({{1, 0, 1, 0}}, {10.0, 1.0, 12.0, 3.0}, {true});
  Node node(f, Criterion::Mean, f.rows);
  auto h = hist_of(f, 0);
  auto hv = h.view();
  // Mean: sum 26 and squares 254 give a parent of 254 - 26²/4 = 85; each side ({1, 3} and {10,
  // 12}) loses 2, so the score is 81.
  auto c = score_split_from_hist(f.search(Criterion::Mean), hv, 0, node.data);
  ASSERT_TRUE(c);
  // Threshold 0 sends code 0 (false) left and code 1 (true) right.
  EXPECT_EQ(c->threshold_bin, 0);
  EXPECT_EQ(c->missing_direction, MissingBranchDirection::Node);
  // parent SSE 254 - 676/4 = 85, sides 2 and 2.
  EXPECT_EQ(c->score, 81.0);
  // The binary fast path must match the histogram result bit for bit.
  expect_same_choice(c, score_binary_split_mean_fast(f.search(Criterion::Mean), 0, node.data));
  Node median(f, Criterion::Median, f.rows);
  auto m = score_split(f.search(Criterion::Median), 0, median.data);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->threshold_bin, 0);
  EXPECT_EQ(m->score, 18.0 - 4.0);  // |y - 6.5| summed: 18; sides |1-2|+|3-2| + |10-11|+|12-11| = 4
}

TEST(RegressionScoring, RandomizedDrawsFromOccupiedBinsWithColumnSeed) {
  // Occupied bins are 0, 2, 5 and 7, two rows each.
  Fixture f({{0, 2, 5, 5, 7, 2, 0, 7}}, {1, 2, 3, 4, 5, 6, 7, 8});
  Node node(f, Criterion::Mean, f.rows);
  auto h = hist_of(f, 0);
  auto hv = h.view();
  const uint16_t bins[] = {0, 2, 5, 7};
  // The draw depends on the occupied bin list, the column index, the node's rows and the salt, so
  // every path that uses the same inputs lands on the same bin.
  auto drawn = choose_random_threshold(bins, 0, f.rows, kRegressionThresholdSalt);
  ASSERT_TRUE(drawn);
  auto search = f.search(Criterion::Mean, TreeType::Randomized);
  auto from_hist = score_split_from_hist(search, hv, 0, node.data);
  // Drawing the highest occupied bin puts every row left, which leaves no candidate.
  if (*drawn == 7) {
    EXPECT_FALSE(from_hist);  // everything left: right side empty
  } else {
    ASSERT_TRUE(from_hist);
    EXPECT_EQ(from_hist->threshold_bin, *drawn);
  }
  // The randomized fast path must also agree, including when there is no candidate.
  expect_same_choice(from_hist, score_randomized_split_mean_fast(search, 0, node.data));
  // The general path draws from the same list (no missing rows).
  Node median(f, Criterion::Median, f.rows);
  auto general = score_split(f.search(Criterion::Median, TreeType::Randomized), 0, median.data);
  ASSERT_EQ(general.has_value(), *drawn != 7);
  if (general) EXPECT_EQ(general->threshold_bin, *drawn);
}

TEST(RegressionScoring, ThresholdDrawWithCachedDigestMatchesSharedDraw) {
  std::mt19937 gen(3);
  // Fifty random bin lists, row sets and columns; the generator seed fixes them all.
  for (size_t trial = 0; trial < 50; ++trial) {
    std::vector<uint16_t> bins;
    // About a third of the 128 bins are kept, and the list may end up empty.
    for (uint16_t b = 0; b < 128; ++b)
      if (gen() % 3 == 0) bins.push_back(b);
    // The row list may be empty and may repeat row ids.
    std::vector<uint32_t> rows(gen() % 40);
    for (auto& r : rows) r = gen() % 1000;
    RegressionNodeData node;
    node.rows = rows;
    size_t column = gen() % 64;
    auto shared = choose_random_threshold(bins, column, rows, kRegressionThresholdSalt);
    // Without a cached digest the draw must equal the shared draw.
    EXPECT_EQ(draw_regression_threshold(bins, column, node), shared);
    // With the digest of the same rows cached, the draw must still be unchanged.
    node.row_digest = row_set_digest(rows);
    EXPECT_EQ(draw_regression_threshold(bins, column, node), shared);
  }
}

TEST(RegressionScoring, HistogramWithMissingRowsFallsBackToRowPath) {
  // Rows in bins 0 and 1 hold 0 and 10; the one missing row holds 10, so it belongs with the right
  // side.
  Fixture f({{0, 0, 1, 1, kMiss}}, {0.0, 0.0, 10.0, 10.0, 10.0});
  Node node(f, Criterion::Mean, f.rows);
  auto h = hist_of(f, 0);
  auto hv = h.view();
  // With a missing row in the histogram, the histogram path scores the column through the row path
  // and still returns a split.
  auto c = score_split_from_hist(f.search(Criterion::Mean), hv, 0, node.data);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->threshold_bin, 0);
  EXPECT_EQ(c->missing_direction, MissingBranchDirection::Right);
  // The numeric fast path declines a column that has missing rows.
  EXPECT_FALSE(score_numeric_split_mean_fast(f.search(Criterion::Mean), 0, node.data));
  // The result must equal the column path's result exactly.
  expect_same_choice(c, score_regression_column(f.search(Criterion::Mean), 0, node.data, nullptr));
}

// ---------------------------------------------------------------- missing-value strategies

// Non-missing: bins 0,0,1,1,2,2 with targets 0,0,1,1,100,100; four missing rows at 1000.
// Heuristic scores thresholds on the non-missing rows only: bin 1 (loss 1 vs 9801), then sends
// the missing rows right. Optimal scores every threshold with its best direction: bin 2 with the
// missing rows alone on the right (loss 13201.5) beats bin 1 (loss 1080001).
TEST(MissingRegression, HeuristicKeepsNonMissingThresholdOptimalMayDiffer) {
  Fixture f({{0, 0, 1, 1, 2, 2, kMiss, kMiss, kMiss, kMiss}}, {0, 0, 1, 1, 100, 100, 1000, 1000, 1000, 1000});
  for (Criterion crit : {Criterion::Mean, Criterion::Median}) {
    SCOPED_TRACE(crit == Criterion::Mean ? "mean" : "median");
    Node node(f, crit, f.rows);
    // The strategy is set after the Node is built; only the search reads it.
    f.options.missing_value_strategies = {MissingValueStrategy::Heuristic};
    auto heuristic = score_split(f.search(crit), 0, node.data);
    f.options.missing_value_strategies = {MissingValueStrategy::Optimal};
    auto optimal = score_split(f.search(crit), 0, node.data);
    ASSERT_TRUE(heuristic && optimal);
    // Heuristic: parent over the six present rows, bin 1 leaves {0, 0, 1, 1} | {100, 100}.
    EXPECT_EQ(heuristic->threshold_bin, 1);
    EXPECT_EQ(heuristic->missing_direction, MissingBranchDirection::Right);
    EXPECT_EQ(optimal->threshold_bin, 2);
    EXPECT_EQ(optimal->missing_direction, MissingBranchDirection::Right);
    // The threshold comes from the non-missing rows; the split is scored against all rows.
    auto literal = evaluate_regression_missing_assignment(f.view, node.targets, 0, f.rows,
                                                          regression_loss(node.targets, crit), crit, 1, 1);
    // The heuristic result must equal the literal evaluation at threshold 1 over all ten rows.
    expect_same_choice(heuristic, literal);
  }
}

TEST(MissingRegression, EqualDirectionScoresStoreRight) {
  // L = {0}, R = {10}, M = {5}: (L u M, R) and (L, R u M) both lose 12.5.
  Fixture f({{0, kMiss, 1}}, {0.0, 5.0, 10.0});
  // Both strategies see the same tie between the two placements of the missing row.
  for (auto strategy : {MissingValueStrategy::Heuristic, MissingValueStrategy::Optimal}) {
    f.options.missing_value_strategies = {strategy};
    Node node(f, Criterion::Mean, f.rows);
    auto c = score_split(f.search(Criterion::Mean), 0, node.data);
    ASSERT_TRUE(c);
    // On equal direction scores both strategies store Right.
    EXPECT_EQ(c->missing_direction, MissingBranchDirection::Right);
    EXPECT_EQ(c->threshold_bin, 0);
  }
}

TEST(MissingRegression, OnlyTheAdmissibleDirectionIsStored) {
  // msl 3: L = {0, 0}, R = {10, 10, 10}, M = {10}. Right would score better but leaves 2 rows
  // on the left; Left (L u M = 3 rows) is the only admissible placement.
  Fixture f({{0, 0, 1, 1, 1, kMiss}}, {0, 0, 10, 10, 10, 10});
  f.options.min_samples_leaf = 3;
  f.options.missing_value_strategies = {MissingValueStrategy::Optimal};
  Node node(f, Criterion::Mean, f.rows);
  auto c = score_split(f.search(Criterion::Mean), 0, node.data);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->missing_direction, MissingBranchDirection::Left);
  EXPECT_EQ(c->threshold_bin, 0);
  // Parent {0, 0, 10, 10, 10, 10} loses 400 - 40²/6 = 400/3; left {0, 0, 10} loses 100 - 10²/3 =
  // 200/3, the right side 0.
  EXPECT_NEAR(c->score, 400.0 / 3.0 - 200.0 / 3.0, 1e-9);
  // Heuristic: the only non-missing threshold leaves 2 rows on the left -> no candidate.
  f.options.missing_value_strategies = {MissingValueStrategy::Heuristic};
  // The Node is reused; only the strategy differs from the call above.
  EXPECT_FALSE(score_split(f.search(Criterion::Mean), 0, node.data));
}

TEST(MissingRegression, StrategyBeyondResolvedListIsHeuristic) {
  Fixture f({{0, 0, 1, 1, 2, 2, kMiss, kMiss, kMiss, kMiss}}, {0, 0, 1, 1, 100, 100, 1000, 1000, 1000, 1000});
  // An empty strategy list makes strategy_for fall back to Heuristic, so this picks bin 1 as in
  // the heuristic case above.
  f.options.missing_value_strategies = {};
  Node node(f, Criterion::Mean, f.rows);
  auto c = score_split(f.search(Criterion::Mean), 0, node.data);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->threshold_bin, 1);
}

TEST(MissingRegression, AllRowsMissingGiveNoCandidate) {
  // Column 0 is numeric and column 1 boolean, each with every row missing.
  Fixture f({{kMiss, kMiss, kMiss}, {kBoolMiss, kBoolMiss, kBoolMiss}}, {1, 2, 3}, {false, true});
  for (auto strategy : {MissingValueStrategy::Heuristic, MissingValueStrategy::Optimal})
    for (Criterion crit : {Criterion::Mean, Criterion::Median})
      for (size_t c = 0; c < 2; ++c) {
        // One strategy per column, both the same.
        f.options.missing_value_strategies = {strategy, strategy};
        Node node(f, crit, f.rows);
        EXPECT_FALSE(score_split(f.search(crit), c, node.data));
        // Randomized trees have no occupied bin to draw from either.
        EXPECT_FALSE(score_split(f.search(crit, TreeType::Randomized), c, node.data));
      }
}

// ---------------------------------------------------------------- batched vs literal

// The literal general path: every side materialised in row order and scored with
// regression_loss; thresholds scanned as the strategies describe.
std::optional<SplitChoice> literal_score_split(const Fixture& f, size_t column, Criterion crit,
                                                        std::span<const uint32_t> rows, TreeType type) {
  // all and bin_of cover every row in node order, present only the non-missing rows, and distinct
  // the sorted set of non-missing bins.
  std::vector<double> all, present;
  std::vector<uint16_t> bin_of;
  const ColumnData& col = f.view.columns[column];
  std::vector<uint16_t> distinct;
  for (uint32_t r : rows) {
    uint16_t b = col.u8[r];
    all.push_back(f.y[r]);
    bin_of.push_back(b);
    if (b != col.missing_code) {
      present.push_back(f.y[r]);
      if (std::find(distinct.begin(), distinct.end(), b) == distinct.end()) distinct.push_back(b);
    }
  }
  std::sort(distinct.begin(), distinct.end());
  const size_t msl = f.options.min_samples_leaf;
  // The per-column strategy, resolved as the batched code resolves it.
  const bool optimal = f.options.strategy_for(column) == MissingValueStrategy::Optimal;
  // Boolean columns always use threshold 0, for both tree types.
  if (col.boolean) {
    distinct = {0};
    if (!optimal) {
      size_t nf = 0, nt = 0;
      for (uint16_t b : bin_of) nf += b == 0, nt += b == 1;
      // Heuristic boolean: no candidate unless some row is present and both the false and the true
      // groups hold at least msl rows; the direction and score then come from the full evaluation.
      if (present.empty() || nf < msl || nt < msl) return std::nullopt;
      return evaluate_regression_missing_assignment(f.view, all, column, rows, regression_loss(all, crit), crit, msl,
                                                    0);
    }
    return evaluate_regression_missing_assignment(f.view, all, column, rows, regression_loss(all, crit), crit, msl, 0);
  }
  // Randomized: draw from the non-missing bins with the shared salt, then score the drawn
  // threshold with the missing assignment.
  if (type == TreeType::Randomized) {
    auto t = choose_random_threshold(distinct, column, rows, kRegressionThresholdSalt);
    if (!t) return std::nullopt;
    return evaluate_regression_missing_assignment(f.view, all, column, rows, regression_loss(all, crit), crit, msl, *t);
  }
  // Optimal: every non-missing threshold is evaluated with its best missing placement.
  if (optimal) {
    std::optional<SplitChoice> best;
    for (uint16_t t : distinct) {
      auto c = evaluate_regression_missing_assignment(f.view, all, column, rows, regression_loss(all, crit), crit, msl, t);
      // total_greater_equal lets a later equal score replace the best, so ties go to the highest
      // threshold.
      if (c && (!best || total_greater_equal(c->score, best->score))) best = c;
    }
    return best;
  }
  // Heuristic: thresholds are scored on the present rows only, against the present rows' loss.
  if (present.empty()) return std::nullopt;
  double parent = regression_loss(present, crit);
  std::optional<uint16_t> best_t;
  double best_score = 0.0;
  for (uint16_t t : distinct) {
    std::vector<double> l, r;
    for (size_t i = 0; i < all.size(); ++i) {
      if (bin_of[i] == col.missing_code) continue;
      (bin_of[i] <= t ? l : r).push_back(all[i]);
    }
    // msl is checked on the non-missing sides only here; the final evaluation checks again with
    // the missing rows placed.
    if (l.size() < msl || r.size() < msl) continue;
    double s = parent - (regression_loss(l, crit) + regression_loss(r, crit));
    // Ties again go to the later threshold.
    if (!best_t || total_greater_equal(s, best_score)) best_t = t, best_score = s;
  }
  if (!best_t) return std::nullopt;
  // The chosen threshold is re-scored over all rows, which fixes the missing direction and the
  // reported score.
  return evaluate_regression_missing_assignment(f.view, all, column, rows, regression_loss(all, crit), crit, msl,
                                                *best_t);
}

struct RandomCase {
  uint32_t seed;
  size_t rows;
  // Probability that any one cell is missing.
  double missing_rate;
  // min_samples_leaf for every scoring call of the case.
  size_t msl;
  bool ties;  // targets from a small integer set: many equal medians and scores
};

class BatchedMatchesLiteral : public ::testing::TestWithParam<RandomCase> {};

TEST_P(BatchedMatchesLiteral, EveryStrategyCriterionAndTreeType) {
  const RandomCase rc = GetParam();
  std::mt19937 gen(rc.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Column 0 uses all kCap bins, column 1 only bins 0..2, and column 2 is boolean.
  std::vector<std::vector<uint8_t>> columns(3, std::vector<uint8_t>(rc.rows));
  std::vector<double> y(rc.rows);
  for (size_t r = 0; r < rc.rows; ++r) {
    columns[0][r] = unit(gen) < rc.missing_rate ? kMiss : static_cast<uint8_t>(gen() % kCap);
    columns[1][r] = unit(gen) < rc.missing_rate ? kMiss : static_cast<uint8_t>(gen() % 3);
    columns[2][r] = unit(gen) < rc.missing_rate ? kBoolMiss : static_cast<uint8_t>(gen() % 2);
    // Without ties, targets spread over about [-300, 700) and every fifth row gets a 1e-7 nudge
    // that makes rounding matter.
    y[r] = rc.ties ? static_cast<double>(gen() % 4) : (unit(gen) - 0.3) * 1e3 + (r % 5 == 0 ? 1e-7 : 0.0);
  }
  // Column 2 is flagged boolean, so its missing code is kBoolMiss.
  Fixture f(columns, y, {false, false, true});
  f.options.min_samples_leaf = rc.msl;
  // A node that is a scrambled subset of the rows, as after a few partitions.
  std::vector<uint32_t> rows;
  // Rows with r % 7 == 3 are dropped, and the rest is shuffled out of index order.
  for (size_t r = 0; r < rc.rows; ++r)
    if (r % 7 != 3) rows.push_back(static_cast<uint32_t>(r));
  std::shuffle(rows.begin(), rows.end(), gen);
  // found counts candidates; sent_missing_aside counts those that route missing rows Left or
  // Right.
  size_t found = 0, sent_missing_aside = 0;
  for (Criterion crit : {Criterion::Mean, Criterion::Median})
    for (auto strategy : {MissingValueStrategy::Heuristic, MissingValueStrategy::Optimal})
      for (TreeType type : {TreeType::Cart, TreeType::Randomized})
        for (size_t c = 0; c < 3; ++c) {
          SCOPED_TRACE(testing::Message() << "criterion " << int(crit) << " strategy " << int(strategy) << " type "
                                          << int(type) << " column " << c);
          // Every column gets the strategy of this pass.
          f.options.missing_value_strategies.assign(3, strategy);
          // Rebuilt for each pass because only Median nodes carry a target order.
          Node node(f, crit, rows);
          auto batched = score_split(f.search(crit, type), c, node.data);
          // Batched and literal results must match in presence, threshold, direction and exact
          // bits.
          expect_same_choice(batched, literal_score_split(f, c, crit, rows, type));
          // Every candidate partitions the node's rows, so its score is a loss reduction of the
          // node: never below 0, missing rows or not, whatever the strategy.
          if (batched) EXPECT_GE(batched->score, -1e-9 * std::max(1.0, node.data.loss));
          found += batched.has_value();
          // A direction other than Node means the candidate placed missing rows on a side.
          sent_missing_aside += batched && batched->missing_direction != MissingBranchDirection::Node;
        }
  // Across all 48 combinations of criterion, strategy, tree type and column, at least one split is
  // found.
  EXPECT_GT(found, 0u);
  // The cases without missing rows, and the 0.9 case, are exempt from the aside count.
  if (rc.missing_rate > 0.0 && rc.missing_rate < 0.9) EXPECT_GT(sent_missing_aside, 0u);
}

// Eight cases, from 33 to 13000 rows, with missing rates from 0 to 0.9 and msl from 1 to 7.
INSTANTIATE_TEST_SUITE_P(RandomNodes, BatchedMatchesLiteral,
                         ::testing::Values(RandomCase{1, 60, 0.2, 1, false}, RandomCase{2, 61, 0.0, 1, false},
                                           RandomCase{3, 90, 0.5, 4, false}, RandomCase{4, 80, 0.3, 1, true},
                                           RandomCase{5, 33, 0.9, 2, true}, RandomCase{6, 400, 0.1, 7, false},
                                           RandomCase{7, 9000, 0.2, 3, false}, RandomCase{8, 13000, 0.05, 1, true}));

// Fast and histogram paths against the literal SSE sweep, on histograms built from rows and
// on histograms obtained by subtraction (the larger child's).
TEST(RegressionScoring, HistogramPathMatchesFastPathOnBuiltHistograms) {
  std::mt19937 gen(11);
  const size_t n = 300;
  std::vector<std::vector<uint8_t>> columns(2, std::vector<uint8_t>(n));
  std::vector<double> y(n);
  for (size_t r = 0; r < n; ++r) {
    // No cell gets a missing code, so the fast paths do not decline these columns.
    columns[0][r] = static_cast<uint8_t>(gen() % kCap);
    columns[1][r] = static_cast<uint8_t>(gen() % 2);
    // Targets are multiples of 1/7, which gives sums with rounding.
    y[r] = static_cast<double>(gen() % 1000) / 7.0;
  }
  Fixture f(columns, y, {false, true});
  // Copies the identity rows and shuffles them, so histograms are built in scrambled order.
  std::vector<uint32_t> rows(f.rows);
  std::shuffle(rows.begin(), rows.end(), gen);
  Node node(f, Criterion::Mean, rows);
  RegressionStats stats;
  stats.view = &f.view;
  for (TreeType type : {TreeType::Cart, TreeType::Randomized})
    for (size_t c = 0; c < 2; ++c) {
      auto h = build_feature_histogram_for_feature(f.view, c, rows, stats);
      auto hv = h.view();
      // For both Cart and Randomized, the histogram path and the column path must agree bit for
      // bit on each column.
      expect_same_choice(score_split_from_hist(f.search(Criterion::Mean, type), hv, c, node.data),
                         score_regression_column(f.search(Criterion::Mean, type), c, node.data, nullptr));
    }
}

// The packed histogram path and the column-wise path give bit-identical histograms, on
// scrambled node rows, through a row map, and with 16-bit columns (read from their columns).
TEST(RegressionHistograms, PackedPathMatchesColumnPath) {
  std::mt19937 gen(5);
  // 700 stored rows across 37 columns of mixed width and kind.
  const size_t storage = 700, n_cols = 37;
  // Holds each column buffer alive for as long as the view points at it.
  std::vector<std::shared_ptr<void>> keep;
  DataView view;
  view.cap = kCap;
  std::vector<double> y(storage);
  for (double& v : y) v = static_cast<double>(gen() % 100000) / 97.0 - 300.0;
  view.targets = y.data();
  for (size_t c = 0; c < n_cols; ++c) {
    ColumnData col;
    // Every fifth column (c % 5 == 4) is boolean.
    col.boolean = c % 5 == 4;
    col.missing_code = col.boolean ? kBoolMiss : kCap;
    // The value range includes the missing code: 0..2 for boolean columns, 0..kCap for numeric
    // ones.
    uint16_t range = col.boolean ? 3 : kCap + 1;
    // Numeric columns with c % 3 == 1 are stored as 16-bit bins.
    if (c % 3 == 1 && !col.boolean) {
      auto buf = std::make_shared<std::vector<uint16_t>>(storage);
      for (auto& b : *buf) b = static_cast<uint16_t>(gen() % range);
      col.u16 = buf->data();
      keep.push_back(buf);
    } else {
      auto buf = std::make_shared<std::vector<uint8_t>>(storage);
      for (auto& b : *buf) b = static_cast<uint8_t>(gen() % range);
      col.u8 = buf->data();
      keep.push_back(buf);
    }
    view.columns.push_back(col);
    view.kinds.push_back(BinnedColumnKind::real(static_cast<uint32_t>(c)));
  }
  view.n_features = view.binned_count = n_cols;
  std::vector<uint32_t> map(500);
  // 500 view rows map into the 700 stored rows, some of them more than once.
  for (auto& m : map) m = static_cast<uint32_t>(gen() % storage);  // bootstrap-like, with repeats
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "row map" : "direct");
    // With a row map, view row r reads stored row map[r], and the view has map.size() rows.
    view.row_map = mapped ? map.data() : nullptr;
    view.n_rows = mapped ? map.size() : storage;
    std::vector<uint32_t> rows;
    // About three quarters of the view rows are kept, then shuffled.
    for (uint32_t r = 0; r < view.n_rows; ++r)
      if (gen() % 4 != 0) rows.push_back(r);
    std::shuffle(rows.begin(), rows.end(), gen);
    std::vector<double> targets;
    // view.target reads through the row map when one is set.
    for (uint32_t r : rows) targets.push_back(view.target(r));
    HistogramLayout layout = HistogramLayout::for_view(view, 1);
    RegressionHistogramList by_column(layout), by_row(layout);
    PackedBins packed = PackedBins::for_view(view, Parallel());
    // The packed bins must exist, or the second build below would not test the packed path.
    ASSERT_FALSE(packed.empty());
    // A null packed pointer builds column by column; the packed pointer builds row by row from the
    // packed bins.
    build_regression_histograms(view, nullptr, rows, targets, by_column, Parallel());
    build_regression_histograms(view, &packed, rows, targets, by_row, Parallel());
    for (size_t c = 0; c < n_cols; ++c) {
      auto a = by_column.column(c), b = by_row.column(c);
      ASSERT_TRUE(by_column.present(c) && by_row.present(c));
      // Same number of records, then the same count, and bit-identical sum and sum of squares in
      // each record.
      ASSERT_EQ(a.records, b.records);
      for (size_t i = 0; i < a.records; ++i) {
        EXPECT_EQ(a.record(i)->count, b.record(i)->count);
        EXPECT_TRUE(same_bits(a.record(i)->sum, b.record(i)->sum));
        EXPECT_TRUE(same_bits(a.record(i)->sum_sq, b.record(i)->sum_sq));
      }
      // Both builds must list the same observed bins.
      EXPECT_TRUE(std::equal(a.observed.begin(), a.observed.end(), b.observed.begin(), b.observed.end()));
      // Against the shared single-column builder as well.
      RegressionStats stats;
      stats.view = &view;
      // The single-column builder must give the same counts and bit-identical sums for every
      // record.
      auto single = build_feature_histogram_for_feature(view, c, rows, stats);
      for (size_t i = 0; i < a.records; ++i) {
        EXPECT_EQ(a.record(i)->count, single.cells[i].count);
        EXPECT_TRUE(same_bits(a.record(i)->sum, single.cells[i].sum));
      }
    }
  }
}

}  // namespace
}  // namespace kestrune
