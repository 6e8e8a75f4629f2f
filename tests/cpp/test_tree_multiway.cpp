// Multiway (Id3 / C45) trees: the scorer on hand-computed fixtures, the branch partition,
// the prediction walk at multiway nodes, and growth against a literal reference grower
// (per-cell reads, ordered maps, plain recursion) for every builder and thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "common/float_order.h"
#include "common/hash.h"
#include "data/table.h"
#include "tree/impurity.h"
#include "tree/builders.h"
#include "tree/canary_selection.h"
#include "tree/candidates.h"
#include "tree/learners/classifier.h"
#include "tree/histogram.h"
#include "tree/learners/multiway.h"
#include "tree/learners/split_scoring.h"
#include "test_tree_nodes.h"

namespace kestrune {
namespace {

// Quiet NaN marks a missing cell in the dense columns; every test below that needs a missing row
// puts this value in the feature column.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fixed(8) bins give each of up to 8 distinct values its own bin, in ascending value order.
Table make_table(std::vector<std::vector<double>> columns, std::vector<double> targets, size_t canaries = 0,
                 NumericBins bins = NumericBins::fixed(8)) {
  // The row count is read before the call because `targets` is moved in the same argument list,
  // and the order in which arguments are evaluated is unspecified.
  size_t n = targets.size();
  return Table::from_dense_columns(std::move(columns), std::move(targets), n, canaries, bins);
}

// On failure the EXPECT records a test failure and a default-constructed classifier is returned,
// so the calling test keeps running instead of reading an error result.
DecisionTreeClassifier train_ok(const Table& t, TreeType type, TreeOptions o = {},
                                Criterion crit = Criterion::Entropy, const Parallel& par = Parallel()) {
  auto r = train_classifier(t, type, crit, par, o);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : DecisionTreeClassifier{};
}

// Looks up the node the model records as its root in the flat node list.
NodeSpec root(const DecisionTreeClassifier& m) { return node_at(m.structure.nodes, m.structure.root); }

// A scoring context over a table whose targets are small class indices 0, 1, 2, ...
struct Scoring {
  // `ctx` holds raw pointers into `view`, `class_of` and `options`, so these members must stay
  // alive, and in place, for as long as `ctx` is used.
  DataView view;
  std::vector<uint8_t> class_of;
  TreeOptions options;
  ClassifierContext ctx;

  // Targets are cast straight to uint8 class indices, so fixtures must use small non-negative
  // integer targets. `class_width` 1 matches those one-byte entries. The tree type stays Id3, and
  // gain ratio is chosen per call through `score`.
  Scoring(const Table& t, size_t classes, size_t msl = 1, Criterion crit = Criterion::Entropy) : view(t.resolve()) {
    for (size_t r = 0; r < t.n_rows(); ++r) class_of.push_back(static_cast<uint8_t>(t.target_value(r)));
    options.min_samples_leaf = msl;
    ctx.view = &view;
    ctx.class_of = class_of.data();
    ctx.class_width = 1;
    ctx.classes = classes;
    ctx.options = &options;
    ctx.criterion = crit;
    ctx.tree_type = TreeType::Id3;
  }
  std::optional<MultiwaySplitChoice> score(size_t column, std::vector<uint32_t> rows, bool gain_ratio = false) {
    return score_multiway_split_choice(ctx, column, rows, gain_ratio);
  }
  // Scores the column over every row of the table, passing row indices 0..n-1 in ascending order.
  std::optional<MultiwaySplitChoice> score_all(size_t column, bool gain_ratio = false) {
    std::vector<uint32_t> rows(view.n_rows);
    std::iota(rows.begin(), rows.end(), 0u);
    return score(column, rows, gain_ratio);
  }
};

// Binary entropy in bits. The end points return 0 so that log2(0) is never taken. For example,
// h2(0.5) = 1 and h2(0.25) ≈ 0.811.
double h2(double p) { return p <= 0.0 || p >= 1.0 ? 0.0 : -(p * std::log2(p) + (1 - p) * std::log2(1 - p)); }

// ---------------------------------------------------------------- scorer

TEST(MultiwayScorer, BranchesAreTheNodesBinsOnly) {
  // Column values 0..5 get bins 0..5; the node holds only the rows of bins 0, 2 and 5.
  Table t = make_table({{0, 1, 2, 3, 4, 5, 0, 2, 5}}, {0, 1, 1, 0, 1, 0, 0, 1, 1});
  Scoring s(t, 2);
  // Rows 0, 2, 5, 6, 7 and 8 hold values 0, 2, 5, 0, 2 and 5. Bins 1, 3 and 4 have no rows in this
  // node, so they get no branch.
  auto c = s.score(0, {0, 2, 5, 6, 7, 8});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->branch_bins, (std::vector<uint16_t>{0, 2, 5}));
  EXPECT_FALSE(c->missing_branch_bin);
  // Node classes 0,1,0,0,1,1: I = 1; branches {0,0}, {1,1}, {0,1}: gain = 1 - 2/6.
  EXPECT_DOUBLE_EQ(c->score, 1.0 - 2.0 / 6.0);
}

TEST(MultiwayScorer, HandComputedGainAndGainRatioWithMissingRows) {
  // bin 0: classes {0,0,1}; bin 1: {1,1}; missing: {0}. n = 6, node counts {3,3}: P = 1.
  Table t = make_table({{1, 1, 1, 2, 2, kNaN}}, {0, 0, 1, 1, 1, 0});
  Scoring s(t, 2);
  // Missing to bin 0: {0,0,0,1} + {1,1}: gain0 = 1 - 4/6 * h(1/4).
  // Missing to bin 1: {0,0,1} + {0,1,1}: gain1 = 1 - h(1/3).
  const double gain0 = 1.0 - 4.0 / 6.0 * h2(0.25);
  const double gain1 = 1.0 - h2(1.0 / 3.0);
  // The order of the two gains fixes the Id3 expectation below. With numbers, gain0 ≈ 1 − 0.541 =
  // 0.459 and gain1 ≈ 1 − 0.918 = 0.082, so bin 0 must take the missing row.
  ASSERT_GT(gain0, gain1);
  auto id3 = s.score_all(0, false);
  ASSERT_TRUE(id3);
  EXPECT_EQ(id3->branch_bins, (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(id3->missing_branch_bin, std::optional<uint16_t>(0));
  EXPECT_NEAR(id3->score, gain0, 1e-12);
  // Gain ratio: split information of (4, 2) against (3, 3) = 1 bit.
  const double ratio0 = gain0 / h2(4.0 / 6.0);
  const double ratio1 = gain1 / 1.0;
  auto c45 = s.score_all(0, true);
  ASSERT_TRUE(c45);
  // The expected bin comes from the two ratios, and `>=` gives a tie to bin 1. Here ratio0 ≈ 0.459
  // / 0.918 = 0.5 beats ratio1 ≈ 0.082, so bin 0 is expected.
  EXPECT_EQ(c45->missing_branch_bin, std::optional<uint16_t>(ratio1 >= ratio0 ? 1 : 0));
  EXPECT_NEAR(c45->score, std::max(ratio0, ratio1), 1e-12);
}

TEST(MultiwayScorer, MissingTiesGoToTheHigherBin) {
  // Symmetric branches {0,1} and {0,1}; the missing row scores the same in either.
  Table t = make_table({{1, 1, 2, 2, kNaN}}, {0, 1, 0, 1, 0});
  // Values 1 and 2 get bins 0 and 1. The scorer tries the missing row in each bin in ascending
  // order, so a later equal score must replace the earlier one.
  Scoring s(t, 2);
  for (bool ratio : {false, true}) {
    auto c = s.score_all(0, ratio);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->missing_branch_bin, std::optional<uint16_t>(1)) << ratio;
  }
}

struct NoChoiceCase {
  const char* name;
  std::vector<double> x;
  std::vector<double> y;
  // This is min_samples_leaf. It is checked against each branch's non-missing rows only, before
  // any missing rows join a branch.
  size_t msl;
};

class MultiwayNoChoice : public ::testing::TestWithParam<NoChoiceCase> {};

TEST_P(MultiwayNoChoice, ColumnGivesNoChoice) {
  const NoChoiceCase& c = GetParam();
  Table t = make_table({c.x}, c.y);
  Scoring s(t, 2, c.msl);
  // Both plain gain and gain ratio must decline the column. A choice that declines under one and
  // not the other would fail here.
  EXPECT_FALSE(s.score_all(0, false));
  EXPECT_FALSE(s.score_all(0, true));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultiwayNoChoice,
    ::testing::Values(
        // One non-missing bin: the missing rows never make a second branch.
        NoChoiceCase{"one_bin_plus_missing", {3, 3, 3, kNaN, kNaN}, {0, 0, 1, 1, 1}, 1},
        // msl 2: bin of value 2 holds one row, even though the missing row could join it.
        NoChoiceCase{"msl_single_row_bin", {1, 1, 2, kNaN, 3, 3}, {0, 1, 0, 1, 1, 0}, 2},
        // A binary column whose node rows are all false (plus missing).
        NoChoiceCase{"binary_without_true_rows", {0, 0, 0, kNaN}, {0, 1, 1, 0}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A column holding only 0, 1 and NaN is stored as a binary feature. Its branch bins are then the
// boolean values false = 0 and true = 1, not the numeric bins.
TEST(MultiwayScorer, BinaryColumnWithBothValuesGivesBranchesZeroAndOne) {
  Table t = make_table({{0, 1, 0, 1, kNaN}}, {0, 1, 0, 1, 1});
  Scoring s(t, 2);
  ASSERT_TRUE(t.is_binary_binned_feature(0));
  auto c = s.score_all(0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->branch_bins, (std::vector<uint16_t>{0, 1}));
  // The missing row has class 1. Putting it with the true rows makes both branches pure.
  EXPECT_EQ(c->missing_branch_bin, std::optional<uint16_t>(1));
  EXPECT_NEAR(c->score, h2(3.0 / 5.0), 1e-12);  // perfect split once the missing row joins true
}

TEST(MultiwayScorer, Id3AndC45PreferDifferentColumns) {
  // Column 0: eight single-row branches (gain 1, ratio 1/3). Column 1: {0,0,0,0,1} / {1,1,1}.
  Table t = make_table({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 0, 0, 1, 1, 1}}, {0, 0, 0, 0, 1, 1, 1, 1});
  Scoring s(t, 2);
  const double gain1 = 1.0 - 5.0 / 8.0 * h2(0.2);
  EXPECT_NEAR(s.score_all(0, false)->score, 1.0, 1e-12);
  EXPECT_NEAR(s.score_all(0, true)->score, 1.0 / 3.0, 1e-12);
  EXPECT_NEAR(s.score_all(1, false)->score, gain1, 1e-12);
  EXPECT_NEAR(s.score_all(1, true)->score, gain1 / h2(5.0 / 8.0), 1e-12);
  // Depth 1 limits each tree to its root split. Column 0 then wins by gain (1 against ≈ 0.549),
  // and column 1 wins by ratio (≈ 0.549 / 0.954 ≈ 0.575 against 1/3).
  TreeOptions o;
  o.max_depth = 1;
  EXPECT_EQ(root(train_ok(t, TreeType::Id3, o)).feature_index, 0u);
  EXPECT_EQ(root(train_ok(t, TreeType::C45, o)).feature_index, 1u);
}

TEST(MultiwayScorer, GiniCriterionWhenConfigured) {
  Table t = make_table({{1, 1, 2, 2, 3, 3}}, {0, 0, 1, 1, 0, 1});
  Scoring s(t, 2, 1, Criterion::Gini);
  // P = 0.5; branches {0,0}, {1,1}, {0,1}: 2/6 * 0.5.
  EXPECT_DOUBLE_EQ(s.score_all(0)->score, 0.5 - 2.0 / 6.0 * 0.5);
}

// ---------------------------------------------------------------- partition

TEST(MultiwayPartition, StableCountingSortWithMissingBranch) {
  Table t = make_table({{2, 0, kNaN, 2, 1, 0, kNaN}}, {0, 0, 0, 0, 0, 0, 0});
  DataView v = t.resolve();
  std::vector<uint32_t> rows{6, 5, 4, 3, 2, 1, 0};
  // Value bins are 0→0, 1→1 and 2→2, and missing rows go to bin 1. Taking rows in the order 6..0,
  // bin 0 gets 5 and 1, bin 1 gets 6, 4 and 2, and bin 2 gets 3 and 0. Each group keeps its input
  // order.
  auto ranges = partition_rows_for_multiway_split(v, 0, std::vector<uint16_t>{0, 1, 2}, uint16_t{1}, rows);
  ASSERT_EQ(ranges.size(), 3u);
  // The ranges are half-open: bin 0 covers [0,2), bin 1 covers [2,5) and bin 2 covers [5,7).
  EXPECT_EQ(rows, (std::vector<uint32_t>{5, 1, 6, 4, 2, 3, 0}));
  EXPECT_EQ(ranges[0].bin, 0);
  EXPECT_EQ(ranges[0].start, 0u);
  EXPECT_EQ(ranges[0].end, 2u);
  EXPECT_EQ(ranges[1].bin, 1);
  EXPECT_EQ(ranges[1].end, 5u);
  EXPECT_EQ(ranges[2].start, 5u);
  EXPECT_EQ(ranges[2].end, 7u);
}

TEST(MultiwayPartitionDeath, UncoveredBinsAreInvariantFailures) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // pools of earlier tests may still hold threads
  Table t = make_table({{2, 0, kNaN}}, {0, 0, 0});
  DataView v = t.resolve();
  // `rows` is passed by value, so each call partitions its own copy.
  auto run = [&](std::vector<uint32_t> rows) {
    partition_rows_for_multiway_split(v, 0, std::vector<uint16_t>{0}, std::nullopt, rows);
  };
  // The distinct values 0 and 2 get bins 0 and 1. Row 0, with value 2, therefore falls outside the
  // single branch bin 0.
  EXPECT_DEATH(run({0, 1}), "branch bins must cover all observed bins");
  // Row 1 is covered by bin 0. Row 2 is NaN, and the call passes no missing branch bin for it.
  EXPECT_DEATH(run({1, 2}), "training-time missing values must map to a branch");
}

// ---------------------------------------------------------------- growth and prediction

// A one-row view over the training view's columns with hand-set bins (training-time bins).
struct OneRow {
  DataView view;
  std::vector<std::vector<uint8_t>> cells;
  // Copies the training view's column layout and then redirects every column to a single u8 cell.
  // With `row_map` null, row 0 is read directly, and clearing `raw` leaves prediction only the
  // hand-set bins. `bins.at` throws if fewer bins than columns are given.
  OneRow(const DataView& train, std::vector<uint8_t> bins) : view(train) {
    view.n_rows = 1;
    view.row_map = nullptr;
    view.targets = nullptr;
    cells.resize(view.columns.size());
    for (size_t c = 0; c < view.columns.size(); ++c) {
      cells[c] = {bins.at(c)};
      view.columns[c].u8 = cells[c].data();
      view.columns[c].u16 = nullptr;
    }
    view.raw.clear();
  }
};

TEST(MultiwayGrowth, UnseenBinStopsAtTheNodeWithItsClass) {
  // Column 1 (binary) splits the root under C45; the false child sees column 0 bins {0, 2, 5}.
  std::vector<double> a{0, 0, 0, 2, 2, 2, 5, 5, 5, 1, 1, 3, 3, 4, 4};
  std::vector<double> b{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
  std::vector<double> y{0, 0, 2, 2, 2, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
  Table t = make_table({a, b}, y);
  auto m = train_ok(t, TreeType::C45);
  const NodeSpec& r = root(m);
  ASSERT_EQ(r.kind, NodeKind::MultiwaySplit);
  ASSERT_EQ(r.feature_index, 1u);
  ASSERT_EQ(r.branches.size(), 2u);
  EXPECT_EQ(r.branches[0].bin, 0);
  const NodeSpec& child = node_at(m.structure.nodes, r.branches[0].child);
  ASSERT_EQ(child.kind, NodeKind::MultiwaySplit);
  EXPECT_EQ(child.feature_index, 0u);
  ASSERT_EQ(child.branches.size(), 3u);
  EXPECT_EQ(child.branches[0].bin, 0);
  EXPECT_EQ(child.branches[1].bin, 2);
  EXPECT_EQ(child.branches[2].bin, 5);
  EXPECT_FALSE(child.missing_child);
  // These are the false child's classes: a = 0 gives 0, 0, 2; a = 2 gives 2, 2, 0; a = 5 gives 0,
  // 0, 0. That totals six class-0 rows and three class-2 rows.
  EXPECT_EQ(child.class_counts, (std::vector<uint64_t>{6, 0, 3}));
  // Children before parents, branch by branch: the root is last, its false subtree first.
  EXPECT_EQ(m.structure.root, m.structure.nodes.size() - 1);
  // The false subtree is completed before the true one, so its child index is smaller.
  EXPECT_LT(r.branches[0].child, r.branches[1].child);

  DataView dv = t.resolve();
  // Prediction stops at the false child and uses its counts {6, 0, 3}. That gives class 0 with
  // probabilities 6/9 and 3/9.
  OneRow unseen(dv, {1, 0});  // bin 1 under the false branch: no branch for it
  EXPECT_EQ(m.predict_row(unseen.view, 0), 0.0);
  std::vector<double> p(3);
  m.predict_proba_row(unseen.view, 0, p.data());
  EXPECT_DOUBLE_EQ(p[0], 6.0 / 9.0);
  EXPECT_DOUBLE_EQ(p[2], 3.0 / 9.0);
  // The rows with a = 2 have classes 2, 2, 0 and cannot split further on either column, so that
  // branch's leaf predicts class 2.
  OneRow seen(dv, {2, 0});
  EXPECT_EQ(m.predict_row(seen.view, 0), 2.0);
}

TEST(MultiwayGrowth, MissingRowsFollowMissingChildOrStop) {
  // Column 0 has missing rows at training: they join the branch of bin 1 (their class).
  Table t = make_table({{1, 1, 2, 2, kNaN, kNaN}, {1, 2, 1, 2, 1, 2}}, {0, 0, 1, 1, 1, 1});
  auto m = train_ok(t, TreeType::Id3);
  const NodeSpec& r = root(m);
  ASSERT_EQ(r.kind, NodeKind::MultiwaySplit);
  ASSERT_EQ(r.feature_index, 0u);
  ASSERT_TRUE(r.missing_child);
  EXPECT_EQ(*r.missing_child, r.branches[1].child);
  DataView dv = t.resolve();
  // The view's cap value is used as the cell's bin, which these tests treat as the missing marker,
  // as `Reference::bin_of` does with the table's cap.
  const uint8_t cap = static_cast<uint8_t>(dv.cap);
  OneRow missing(dv, {cap, 0});
  EXPECT_EQ(m.predict_row(missing.view, 0), 1.0);

  // Trained without missing rows in its column: a missing row stops at the node.
  Table full = make_table({{1, 1, 1, 2, 2}}, {0, 0, 1, 1, 1});
  auto m2 = train_ok(full, TreeType::Id3);
  ASSERT_EQ(root(m2).kind, NodeKind::MultiwaySplit);
  EXPECT_FALSE(root(m2).missing_child);
  DataView dv2 = full.resolve();
  OneRow miss2(dv2, {static_cast<uint8_t>(dv2.cap)});
  std::vector<double> p(2);
  m2.predict_proba_row(miss2.view, 0, p.data());
  // With no missing child the row stops at the root, whose counts are {2, 3}. So p[0] = 2/5 and
  // class 1 is predicted.
  EXPECT_DOUBLE_EQ(p[0], 2.0 / 5.0);
  EXPECT_EQ(m2.predict_row(miss2.view, 0), 1.0);
}

TEST(MultiwayGrowth, EqualScoresPickTheFirstCandidate) {
  // The two columns are identical, so they score equally and column 0, the first candidate, must
  // be kept. Both branches are pure, which gives gain 1 equal to the root entropy, and the C45
  // ratio is 1 / 1.
  Table t = make_table({{1, 1, 2, 2}, {1, 1, 2, 2}}, {0, 0, 1, 1});
  for (TreeType type : {TreeType::Id3, TreeType::C45}) {
    auto m = train_ok(t, type);
    EXPECT_EQ(root(m).feature_index, 0u);
    EXPECT_DOUBLE_EQ(root(m).gain, 1.0);
    EXPECT_DOUBLE_EQ(root(m).impurity, 1.0);
    EXPECT_EQ(m.criterion, Criterion::Entropy);
  }
}

TEST(MultiwayGrowth, LeafRules) {
  Table pure = make_table({{1, 2, 3}}, {1, 1, 1});
  EXPECT_EQ(train_ok(pure, TreeType::Id3).structure.nodes.size(), 1u);
  Table t = make_table({{1, 2, 3, 4}}, {0, 1, 0, 1});
  TreeOptions big_split;
  // Four rows are below min_samples_split 5, so the root stays a leaf without any scoring.
  big_split.min_samples_split = 5;
  EXPECT_EQ(train_ok(t, TreeType::Id3, big_split).structure.nodes.size(), 1u);
  // A zero-score choice does not split: the column carries no information.
  Table flat = make_table({{1, 1, 2, 2}}, {0, 1, 0, 1});
  auto m = train_ok(flat, TreeType::C45);
  ASSERT_EQ(m.structure.nodes.size(), 1u);
  EXPECT_EQ(root(m).kind, NodeKind::Leaf);
  EXPECT_EQ(root(m).class_counts, (std::vector<uint64_t>{2, 2}));
}

TEST(MultiwayGrowth, CanaryOnTopStopsTheNode) {
  // With canaries, a node whose best candidate is a canary stays a leaf under TopN(1).
  std::mt19937_64 g(5);
  std::vector<double> x(40), y(40);
  for (size_t i = 0; i < 40; ++i) {
    x[i] = static_cast<double>(g() % 20);  // many branches, little signal
    y[i] = static_cast<double>(g() % 2);
  }
  // Four canary columns are added beside the one real column, and automatic binning is used.
  Table t = make_table({x}, y, 4, NumericBins::automatic());
  TreeOptions o;
  o.max_depth = 1;
  auto m = train_ok(t, TreeType::Id3, o);
  DataView dv = t.resolve();
  Scoring s(t, 2);
  std::vector<double> scores;
  std::vector<size_t> cols;
  for (size_t c = 0; c < dv.binned_count; ++c) {
    auto ch = s.score_all(c);
    // A column that gives no choice gets −1, so the selection still sees one score per column, in
    // column order.
    scores.push_back(ch ? ch->score : -1.0);
    cols.push_back(c);
  }
  auto pick = select_best_non_canary(dv, scores, cols, CanaryFilter::top(1));
  // The trained root must be a leaf exactly when the selection over the same scores with TopN(1)
  // chooses no column.
  EXPECT_EQ(root(m).kind == NodeKind::Leaf, !pick.chosen);
}

// ---------------------------------------------------------------- reference grower

using BranchMap = std::map<uint16_t, std::vector<uint64_t>>;

// The scorer, partition, ranking and growth written directly from the rules, reading the
// table cell by cell. Slow, obvious, and independent of the optimized counting paths.
struct Reference {
  const Table& t;
  // The class index of each table row, filled by the caller after aggregate initialisation.
  std::vector<uint32_t> cls;
  size_t k;
  TreeOptions o;
  TreeType type;
  Criterion crit;
  // Nodes are appended as they complete. An index returned by `grow` points into this list.
  std::vector<NodeSpec> nodes;

  // Binary columns read their boolean value, and an empty value means missing. Other columns treat
  // the cap bin as missing.
  std::optional<uint16_t> bin_of(size_t c, uint32_t r) const {
    if (t.is_binary_binned_feature(c)) {
      auto b = t.binned_boolean_value(c, r);
      if (!b) return std::nullopt;
      return static_cast<uint16_t>(*b ? 1 : 0);
    }
    uint16_t b = t.binned_value(c, r);
    if (b == t.numeric_bin_cap()) return std::nullopt;
    return b;
  }
  double imp(const std::vector<uint64_t>& c, uint64_t n) const { return classification_impurity(c.data(), k, n, crit); }
  static uint64_t sum(const std::vector<uint64_t>& c) { return std::accumulate(c.begin(), c.end(), uint64_t{0}); }

  // An ordered map keeps branch bins ascending. Missing rows are counted apart and checked against
  // no limit. At least two non-missing branches are required, and each must meet min_samples_leaf
  // before missing rows are added.
  std::optional<MultiwaySplitChoice> score(size_t c, const std::vector<uint32_t>& rows) const {
    BranchMap br;
    std::vector<uint64_t> miss(k, 0), all(k, 0);
    for (uint32_t r : rows) {
      all[cls[r]] += 1;
      auto b = bin_of(c, r);
      if (!b) {
        miss[cls[r]] += 1;
        continue;
      }
      auto& v = br[*b];
      v.resize(k, 0);
      v[cls[r]] += 1;
    }
    if (br.size() < 2) return std::nullopt;
    for (auto& [b, v] : br)
      if (sum(v) < o.min_samples_leaf) return std::nullopt;
    const double n = static_cast<double>(rows.size());
    const double p = imp(all, rows.size());
    const uint64_t m = sum(miss);
    const bool ratio = type == TreeType::C45;
    MultiwaySplitChoice out;
    out.feature_index = static_cast<uint32_t>(c);
    for (auto& [b, v] : br) out.branch_bins.push_back(b);
    // `home` names the branch that absorbs the missing rows. Weighted child impurity and split
    // information are both taken from branch sizes after that join. Zero split information leaves
    // C45 with no ratio, so the home is refused.
    auto eval = [&](std::optional<uint16_t> home) -> std::optional<double> {
      double g = 0.0, s = 0.0;
      for (auto& [b, v] : br) {
        std::vector<uint64_t> cc = v;
        if (home && *home == b)
          for (size_t i = 0; i < k; ++i) cc[i] += miss[i];
        const uint64_t nb = sum(cc);
        g += static_cast<double>(nb) / n * imp(cc, nb);
        s += static_cast<double>(nb) / n * std::log2(static_cast<double>(nb) / n);
      }
      g = p - g;
      s = -s;
      if (!ratio) return g;
      if (s == 0.0) return std::nullopt;
      return g / s;
    };
    if (m == 0) {
      auto sc = eval(std::nullopt);
      if (!sc) return std::nullopt;
      out.score = *sc;
      return out;
    }
    std::optional<double> best;
    for (auto& [b, v] : br) {
      auto sc = eval(b);
      // Bins are tried in ascending order, and `total_greater_equal` lets a later equal score win,
      // so ties go to the higher bin.
      if (sc && (!best || total_greater_equal(*sc, *best))) {
        best = sc;
        out.missing_branch_bin = b;
      }
    }
    if (!best) return std::nullopt;
    out.score = *best;
    return out;
  }

  // Rows keep their input order within each branch. Missing rows go to `missing_branch_bin`, which
  // `score` sets whenever the node has missing rows. `lower_bound` works as an index lookup
  // because `branch_bins` is ascending.
  std::vector<std::vector<uint32_t>> parts(const MultiwaySplitChoice& ch, const std::vector<uint32_t>& rows) const {
    std::vector<std::vector<uint32_t>> out(ch.branch_bins.size());
    for (uint32_t r : rows) {
      auto b = bin_of(ch.feature_index, r);
      uint16_t bin = b ? *b : *ch.missing_branch_bin;
      auto it = std::lower_bound(ch.branch_bins.begin(), ch.branch_bins.end(), bin);
      out[static_cast<size_t>(it - ch.branch_bins.begin())].push_back(r);
    }
    return out;
  }

  std::vector<uint64_t> counts(const std::vector<uint32_t>& rows) const {
    std::vector<uint64_t> c(k, 0);
    for (uint32_t r : rows) c[cls[r]] += 1;
    return c;
  }
  // True when one class holds every row. An empty list also counts as pure, because its zero count
  // matches size 0.
  bool pure(const std::vector<uint32_t>& rows) const {
    auto c = counts(rows);
    return std::find(c.begin(), c.end(), rows.size()) != c.end();
  }

  // Candidate columns are drawn from the options' seed, the depth, the node's rows and the
  // classifier salt, so a max_features subset depends only on these. Only columns that give a
  // choice are kept, in candidate order.
  std::vector<MultiwaySplitChoice> choices(const std::vector<uint32_t>& rows, size_t depth) const {
    DataView v = t.resolve();
    auto cands = candidate_feature_indices(v, o.max_features, node_seed(o.seed, depth, rows, kClassifierNodeSalt));
    std::vector<MultiwaySplitChoice> out;
    for (size_t c : cands)
      if (auto s = score(c, rows)) out.push_back(*s);
    return out;
  }

  // Only the K best by own score, ordered by `order_by_score_desc`, get a recursive ranking score.
  // The rest keep their own score, and the output stays in input order.
  std::vector<double> rank(const std::vector<uint32_t>& rows, size_t depth, const std::vector<MultiwaySplitChoice>& ch,
                           bool L, size_t D, double W, size_t B, size_t K) const {
    std::vector<double> own, out;
    for (auto& c : ch) own.push_back(c.score);
    out = own;
    auto order = order_by_score_desc(own);
    for (size_t j = 0; j < std::min(K, order.size()); ++j) out[order[j]] = rank_one(rows, depth, ch[order[j]], L, D, W, B, K);
    return out;
  }

  double rank_one(const std::vector<uint32_t>& rows, size_t d, const MultiwaySplitChoice& c, bool L, size_t D,
                  double W, size_t B, size_t K) const {
    const double s = c.score;
    // No look-ahead is done when a depth-limited budget below 2 remains, when the own score is not
    // positive, or when children would sit at max_depth.
    if ((L && D < 2) || s <= 0.0) return s;
    if (d + 1 >= o.max_depth) return s;
    double total = 0.0;
    DataView v = t.resolve();
    for (auto& part : parts(c, rows)) {
      double val = 0.0;
      if (!(L && D - 1 == 0) && !part.empty() && part.size() >= o.min_samples_split && !pure(part)) {
        auto ch = choices(part, d + 1);
        auto rs = rank(part, d + 1, ch, L, D - 1, W, B, K);
        std::vector<size_t> cols;
        for (auto& x : ch) cols.push_back(x.feature_index);
        // Each branch adds the beam-aggregated best non-canary ranking among its children's
        // choices. An empty, too small or pure branch adds 0. The sum is weighted by W, so a
        // perfect child split (1.0) with W = 0.5 adds 0.5 to the own score.
        val = aggregate_beam_non_canary_score(v, rs, cols, o.canary_filter, B);
      }
      total += val;
    }
    return s + W * total;
  }

  // Nodes are recorded in post order: every child is pushed before its parent, so the root is the
  // last node.
  uint32_t grow(const std::vector<uint32_t>& rows, size_t depth) {
    NodeSpec node;
    node.class_counts = counts(rows);
    node.class_index = predicted_class(node.class_counts.data(), k);
    node.sample_count = rows.size();
    auto leaf = [&] {
      nodes.push_back(node);
      return static_cast<uint32_t>(nodes.size() - 1);
    };
    // Empty, too deep, too small and pure nodes become leaves before any candidate is scored.
    if (rows.empty() || depth >= o.max_depth || rows.size() < o.min_samples_split || pure(rows)) return leaf();
    auto ch = choices(rows, depth);
    BuilderParams bp = builder_params(o, ch.size());
    auto rs = rank(rows, depth, ch, bp.depth_limited, bp.depth_budget, bp.weight, bp.beam, bp.top_k);
    std::vector<size_t> cols;
    for (auto& x : ch) cols.push_back(x.feature_index);
    DataView v = t.resolve();
    auto pick = select_best_non_canary(v, rs, cols, o.canary_filter);
    // The ranking score picks the column, but the split also needs that column's own score to be
    // positive. A zero-gain pick leaves a leaf.
    if (!pick.chosen || !(ch[*pick.chosen].score > 0.0)) return leaf();
    const MultiwaySplitChoice c = ch[*pick.chosen];
    node.kind = NodeKind::MultiwaySplit;
    node.feature_index = c.feature_index;
    node.impurity = imp(node.class_counts, rows.size());
    node.gain = c.score;
    auto ps = parts(c, rows);
    for (size_t i = 0; i < ps.size(); ++i) {
      uint32_t child = grow(ps[i], depth + 1);
      node.branches.push_back(BinBranch{c.branch_bins[i], child});
      // Records which branch's child also receives missing rows when predicting.
      if (c.missing_branch_bin && *c.missing_branch_bin == c.branch_bins[i]) node.missing_child = child;
    }
    // The lambda pushes the now-updated split node after all of its children.
    return leaf();
  }
};

// Each cell is NaN with chance 1/11. Column 0 holds 0 or 1. Column f holds one of 3 + 4f values,
// e.g. 0..6 for f = 1. The class needs columns 1 and 2, so `features` must be at least 3.
Table random_table(size_t n, size_t features, size_t classes, size_t canaries, uint64_t seed, NumericBins bins) {
  std::mt19937_64 g(seed);
  std::vector<std::vector<double>> cols(features, std::vector<double>(n));
  std::vector<double> y(n);
  for (size_t r = 0; r < n; ++r) {
    for (size_t f = 0; f < features; ++f) {
      if (g() % 11 == 0) {
        cols[f][r] = kNaN;
      } else if (f == 0) {
        cols[f][r] = static_cast<double>(g() % 2);  // a binary column
      } else {
        cols[f][r] = static_cast<double>(g() % (3 + 4 * f));
      }
    }
    // The class leans on features 1 and 2, with noise.
    double v = (std::isnan(cols[1][r]) ? 0 : cols[1][r]) + (std::isnan(cols[2][r]) ? 0 : cols[2][r]);
    // The sum of columns 1 and 2 divided by 3, plus 1 on one draw in five, modulo `classes`. For
    // example, v = 7 with no noise gives class 2 of 3.
    y[r] = static_cast<double>((static_cast<uint64_t>(v) / 3 + (g() % 5 == 0 ? 1 : 0)) % classes);
  }
  return Table::from_dense_columns(std::move(cols), std::move(y), n, canaries, bins);
}

void expect_same_nodes(const std::vector<NodeSpec>& a, const std::vector<NodeSpec>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].kind, b[i].kind) << i;
    EXPECT_EQ(a[i].class_index, b[i].class_index) << i;
    EXPECT_EQ(a[i].class_counts, b[i].class_counts) << i;
    EXPECT_EQ(a[i].sample_count, b[i].sample_count) << i;
    EXPECT_EQ(a[i].feature_index, b[i].feature_index) << i;
    EXPECT_EQ(a[i].branches, b[i].branches) << i;
    EXPECT_EQ(a[i].missing_child, b[i].missing_child) << i;
    // Gain and impurity must match bit for bit, not just approximately.
    EXPECT_TRUE(bitwise_equal(a[i].gain, b[i].gain)) << i << " " << a[i].gain << " " << b[i].gain;
    EXPECT_TRUE(bitwise_equal(a[i].impurity, b[i].impurity)) << i;
  }
}

struct GrowthCase {
  const char* name;
  TreeType type;
  Criterion criterion;
  size_t rows;
  size_t canaries;
  std::optional<size_t> max_features;
  size_t msl;
  size_t max_depth;
  BuilderStrategy builder;
  size_t lookahead_depth;
  size_t top_k;
  NumericBins bins;
};

class MultiwayGrowthTest : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(MultiwayGrowthTest, MatchesReferenceWithOneAndTwoThreads) {
  const GrowthCase& c = GetParam();
  Table t = random_table(c.rows, 5, 3, c.canaries, 23, c.bins);
  TreeOptions o;
  o.max_depth = c.max_depth;
  o.max_features = c.max_features;
  o.min_samples_leaf = c.msl;
  o.seed = 7;
  o.builder = c.builder;
  o.lookahead_depth = c.lookahead_depth;
  o.lookahead_top_k = c.top_k;
  o.lookahead_weight = 0.5;
  o.canary_filter = CanaryFilter::top(2);
  auto m = train_ok(t, c.type, o, c.criterion);
  // More than three nodes shows that the tree split beyond a single level, so the comparison
  // covers recursion.
  EXPECT_GT(m.structure.nodes.size(), 3u);

  // `k` comes from the model's label count, and `nodes` starts empty for `grow`.
  Reference ref{t, {}, m.class_labels.size(), o, c.type, c.criterion, {}};
  // `random_table` draws targets as integers 0..2, so they serve directly as class indices.
  for (size_t r = 0; r < t.n_rows(); ++r) ref.cls.push_back(static_cast<uint32_t>(t.target_value(r)));
  std::vector<uint32_t> rows(t.n_rows());
  std::iota(rows.begin(), rows.end(), 0u);
  uint32_t ref_root = ref.grow(rows, 0);
  EXPECT_EQ(m.structure.root, ref_root);
  expect_same_nodes(node_specs(m.structure.nodes), ref.nodes);

  DecisionTreeClassifier two;
  // The same options are trained again on a two-thread pool. The node list must be identical to
  // the single-thread one.
  auto ran = run_with_parallelism(2, [&](const Parallel& p) { two = train_ok(t, c.type, o, c.criterion, p); });
  ASSERT_TRUE(ran.ok());
  expect_same_nodes(node_specs(m.structure.nodes), node_specs(two.structure.nodes));
}

// Every case also uses canary filter top(2), lookahead weight 0.5 and seed 7, set in the test
// body.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiwayGrowthTest,
    ::testing::Values(
        // Large enough that the root and first level go through the dense histogram path.
        GrowthCase{"id3_dense", TreeType::Id3, Criterion::Entropy, 4000, 0, std::nullopt, 1, 4,
                   BuilderStrategy::Greedy, 1, 8, NumericBins::fixed(16)},
        GrowthCase{"c45_canaries_msl", TreeType::C45, Criterion::Entropy, 3000, 2, std::nullopt, 3, 5,
                   BuilderStrategy::Greedy, 1, 8, NumericBins::automatic()},
        GrowthCase{"id3_gini_subset", TreeType::Id3, Criterion::Gini, 2000, 1, size_t{2}, 1, 6,
                   BuilderStrategy::Greedy, 1, 8, NumericBins::fixed(8)},
        GrowthCase{"c45_lookahead", TreeType::C45, Criterion::Entropy, 600, 0, std::nullopt, 2, 4,
                   BuilderStrategy::Lookahead, 2, 2, NumericBins::fixed(8)},
        GrowthCase{"id3_beam", TreeType::Id3, Criterion::Entropy, 400, 1, std::nullopt, 1, 3,
                   BuilderStrategy::Beam, 3, 3, NumericBins::fixed(6)},
        GrowthCase{"id3_optimal", TreeType::Id3, Criterion::Entropy, 150, 0, std::nullopt, 4, 3,
                   BuilderStrategy::Optimal, 1, 8, NumericBins::fixed(5)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MultiwayBuilders, GreedyAndDepthOneLookaheadAgree) {
  Table t = random_table(800, 5, 3, 0, 31, NumericBins::fixed(8));
  TreeOptions g;
  g.max_depth = 4;
  TreeOptions l = g;
  l.builder = BuilderStrategy::Lookahead;
  l.lookahead_depth = 1;
  // With depth 1 there is nothing below the choices to look at, so look-ahead must grow the same
  // tree as greedy.
  expect_same_nodes(node_specs(train_ok(t, TreeType::C45, g).structure.nodes), node_specs(train_ok(t, TreeType::C45, l).structure.nodes));
  // Weight 0 makes look-ahead rank by own score.
  TreeOptions w = g;
  w.builder = BuilderStrategy::Lookahead;
  w.lookahead_depth = 3;
  w.lookahead_weight = 0.0;
  expect_same_nodes(node_specs(train_ok(t, TreeType::Id3, g).structure.nodes), node_specs(train_ok(t, TreeType::Id3, w).structure.nodes));
}

TEST(MultiwayBuilders, RankingScoreAddsWeightedChildValues) {
  // Root choice on column 0 (bins {0: classes 0,0,1,1 with column 1 = 1,1,2,2}, {1: classes 1,1}).
  // Its first branch can split perfectly on column 1 (gain 1), the second is pure.
  Table t = make_table({{1, 1, 1, 1, 2, 2}, {1, 1, 2, 2, 1, 2}}, {0, 0, 1, 1, 1, 1});
  Scoring s(t, 2);
  s.options.max_depth = 4;
  auto c = s.score_all(0);
  ASSERT_TRUE(c);
  std::vector<uint32_t> rows{0, 1, 2, 3, 4, 5};
  const double own = c->score;
  EXPECT_DOUBLE_EQ(multiway_split_recursive_ranking_score(s.ctx, rows, 0, TreeType::Id3, *c, true, 2, 0.5, 1, 8),
                   own + 0.5 * 1.0);
  // With a depth budget of 1 and depth limiting on, there is no look-ahead, so the result is the
  // own score.
  EXPECT_DOUBLE_EQ(multiway_split_recursive_ranking_score(s.ctx, rows, 0, TreeType::Id3, *c, true, 1, 0.5, 1, 8), own);
  s.options.max_depth = 1;  // children would sit at max_depth
  EXPECT_DOUBLE_EQ(multiway_split_recursive_ranking_score(s.ctx, rows, 0, TreeType::Id3, *c, true, 2, 0.5, 1, 8), own);
  s.options.max_depth = 4;
  // Column 1 splits into {0, 0, 1} and {1, 1, 1}, giving gain h(1/3)/2 ≈ 0.459, which is above
  // column 0's ≈ 0.252.
  std::vector<MultiwaySplitChoice> both{*s.score_all(1), *c};
  auto ranked = rank_multiway_split_choices_with_limits(s.ctx, rows, 0, TreeType::Id3, both, true, 0.5, 2, 1, 1);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[1].choice.feature_index, 0u);  // input order kept
  // Only the best own score (column 1) is looked ahead with top-k 1: its impure branch
  // {0, 0, 1} splits on column 0 with gain h(1/3); column 0 keeps its own score.
  ASSERT_GT(both[0].score, own);
  EXPECT_DOUBLE_EQ(ranked[0].ranking_score, both[0].score + 0.5 * h2(1.0 / 3.0));
  EXPECT_DOUBLE_EQ(ranked[1].ranking_score, own);
  // With top-k 2 both choices are looked ahead. Column 0's impure branch splits perfectly on
  // column 1, so it gains 0.5 × 1.
  auto all = rank_multiway_split_choices_with_limits(s.ctx, rows, 0, TreeType::Id3, both, true, 0.5, 2, 1, 2);
  EXPECT_DOUBLE_EQ(all[1].ranking_score, own + 0.5);
}

}  // namespace
}  // namespace kestrune
