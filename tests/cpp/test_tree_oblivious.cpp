// Oblivious trees (classification and regression): leaf indexing, empty leaves, missing rows
// on bit 1, tie rules, the zero-score stop, thread-count independence and the level limit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "common/parallel.h"
#include "data/table.h"
#include "tree/learners/classifier.h"
#include "tree/oblivious.h"
#include "tree/learners/oblivious_classification.h"
#include "tree/learners/oblivious_regression.h"
#include "tree/learners/regressor.h"

namespace kestrune {
namespace {

// Each test builds a small table by hand, or a seeded random one, and trains a regressor or
// classifier through the regress and classify helpers. Those helpers run training inside
// run_with_parallelism at a chosen thread count. The tests then read the trained structure
// directly: the per-level splits and the leaf arrays. They also replay the leaf index that
// prediction uses, doubling the index at each level and adding one when the row's bin is above the
// level's threshold bin. Hand-built tables use eight fixed bins, while random_table uses automatic
// bins and is defined after the tests that call it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The row count is taken from the target's length, so every column must hold exactly y.size()
// values. Canary copies are requested through the last argument and default to none.
Table make_table(std::vector<std::vector<double>> columns, std::vector<double> y, size_t canaries = 0) {
  const size_t n = y.size();
  return Table::from_dense_columns(std::move(columns), std::move(y), n, canaries, NumericBins::fixed(8));
}

// Only max_depth is set, so every other option keeps its default and tests change the fields they
// need on the returned copy.
TreeOptions depth(size_t d) {
  TreeOptions o;
  o.max_depth = d;
  return o;
}

// Training runs inside the callback, so the result is stored in an optional and unwrapped
// afterwards. Both checks use EXPECT rather than ASSERT, so a failure is reported and the caller
// still gets the value.
DecisionTreeRegressor regress(const Table& t, const TreeOptions& o, Criterion crit = Criterion::Mean,
                              size_t threads = 1) {
  std::optional<Result<DecisionTreeRegressor, TargetError>> out;
  auto ran = run_with_parallelism(
      threads, [&](const Parallel& par) { out.emplace(train_regressor(t, TreeType::Oblivious, crit, par, o)); });
  EXPECT_TRUE(ran.ok());
  EXPECT_TRUE(out && out->ok());
  return std::move(*out).value();
}

// Same shape as regress, but for the classifier, with Gini as the default criterion.
DecisionTreeClassifier classify(const Table& t, const TreeOptions& o, Criterion crit = Criterion::Gini,
                                size_t threads = 1) {
  std::optional<Result<DecisionTreeClassifier, TargetError>> out;
  auto ran = run_with_parallelism(
      threads, [&](const Parallel& par) { out.emplace(train_classifier(t, TreeType::Oblivious, crit, par, o)); });
  EXPECT_TRUE(ran.ok());
  EXPECT_TRUE(out && out->ok());
  return std::move(*out).value();
}

// Keeps the split features in level order, so one vector comparison checks the whole sequence of
// levels.
std::vector<uint32_t> features_of(const std::vector<ObliviousSplit>& levels) {
  std::vector<uint32_t> out;
  for (const ObliviousSplit& l : levels) out.push_back(l.feature_index);
  return out;
}

// Three boolean features, every combination twice; target = 4 x0 + 2 x1 + x2.
Table three_bit_table() {
  // Row v (mod 8) carries the three bits of v, so rows 5 and 13 are both (1, 0, 1).
  std::vector<std::vector<double>> x(3);
  std::vector<double> y;
  for (int rep = 0; rep < 2; ++rep)
    for (int v = 0; v < 8; ++v) {
      x[0].push_back((v >> 2) & 1);
      x[1].push_back((v >> 1) & 1);
      x[2].push_back(v & 1);
      // y equals v, the same value as 4 x0 + 2 x1 + x2.
      y.push_back(v);
    }
  return make_table(x, y);
}

TEST(ObliviousTree, DepthThreeGivesEightLeavesIndexedMostSignificantBitFirst) {
  Table t = three_bit_table();
  const DataView v = t.resolve();
  for (Criterion crit : {Criterion::Mean, Criterion::Median}) {
    SCOPED_TRACE(lower_name(crit));
    DecisionTreeRegressor m = regress(t, depth(3), crit);
    const RegressionObliviousStructure& s = m.structure.levels;
    ASSERT_TRUE(m.structure.oblivious);
    EXPECT_EQ(features_of(s.levels), (std::vector<uint32_t>{0, 1, 2}));
    // Three levels give 2^3 leaves even though each leaf only covers a single bit pattern.
    ASSERT_EQ(s.leaf_values.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(s.leaf_values[i], static_cast<double>(i));
      // Each of the eight bit patterns appears twice, and both rows share one target, so each
      // leaf's variance is exactly zero.
      EXPECT_EQ(s.leaf_sample_counts[i], 2u);
      EXPECT_EQ(s.leaf_variances[i], std::optional<double>(0.0));
    }
    // An oblivious level applies to all rows at once, so every level counts the whole training set
    // of 16.
    for (const ObliviousSplit& l : s.levels) EXPECT_EQ(l.sample_count, 16u);
    // Row 5 is (1, 0, 1): right, left, right.
    EXPECT_EQ(m.predict_row(v, 5), 5.0);
  }
  DecisionTreeClassifier c = classify(t, depth(3));
  const ClassifierObliviousStructure& s = c.structure.levels;
  EXPECT_EQ(features_of(s.levels), (std::vector<uint32_t>{0, 1, 2}));
  ASSERT_EQ(s.leaf_classes.size(), 8u);
  // Leaf i holds the rows whose target is i, and the expected class for leaf i is i.
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(s.leaf_classes[i], i);
  EXPECT_EQ(c.predict_row(v, 5), 5.0);
  // Every level records the Gini impurity of the whole training set (8 equal classes).
  for (const ObliviousSplit& l : s.levels) EXPECT_DOUBLE_EQ(l.impurity, 1.0 - 8.0 / 64.0);
}

TEST(ObliviousTree, EmptyLeafKeepsParentPredictionWithoutVariance) {
  // Level 0 splits on x0; in the x0 = 0 half every row has x1 = 0, so leaf 1 (0, 1) is empty.
  Table t = make_table({{0, 0, 0, 0, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 1, 1}}, {0, 0, 0, 0, 10, 10, 12, 12});
  DecisionTreeRegressor m = regress(t, depth(2));
  const RegressionObliviousStructure& s = m.structure.levels;
  ASSERT_EQ(features_of(s.levels), (std::vector<uint32_t>{0, 1}));
  // Leaf 1 takes the mean of its x0 = 0 parent half, which is 0.
  EXPECT_EQ(s.leaf_values, (std::vector<double>{0, 0, 10, 12}));
  EXPECT_EQ(s.leaf_sample_counts, (std::vector<uint64_t>{4, 0, 2, 2}));
  EXPECT_EQ(s.leaf_variances[0], std::optional<double>(0.0));
  // An empty leaf reports no variance, not a variance of zero.
  EXPECT_FALSE(s.leaf_variances[1].has_value());
  // Level impurity (Mean): the sum of the new leaves' q - s^2/n, all zero here.
  EXPECT_EQ(s.levels[1].impurity, 0.0);
  // After level 0, the x0 = 1 half {10, 10, 12, 12} has loss 488 - 44^2/4 = 4. Level 1 brings the
  // loss to 0, so the gain is 4.
  EXPECT_EQ(s.levels[1].gain, 4.0);

  Table tc = make_table({{0, 0, 0, 0, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 1, 1}}, {2, 2, 2, 2, 0, 0, 1, 1});
  DecisionTreeClassifier c = classify(tc, depth(2));
  const ClassifierObliviousStructure& cs = c.structure.levels;
  ASSERT_EQ(features_of(cs.levels), (std::vector<uint32_t>{0, 1}));
  // The empty leaf predicts its parent's class (2), not the all-zero count's class 0.
  EXPECT_EQ(cs.leaf_classes, (std::vector<uint32_t>{2, 2, 0, 1}));
  EXPECT_EQ(cs.leaf_sample_counts, (std::vector<uint64_t>{4, 0, 2, 2}));
  // The empty leaf keeps one zero count for each of the three classes.
  EXPECT_EQ(cs.leaf_class_counts[1], (std::vector<uint64_t>{0, 0, 0}));
}

TEST(ObliviousTree, MissingRowsTakeBitOneInTrainingAndPrediction) {
  Table t = make_table({{1, 2, 3, 4, kNaN, kNaN}}, {0, 0, 9, 9, 6, 6});
  const DataView v = t.resolve();
  DecisionTreeRegressor m = regress(t, depth(1));
  const RegressionObliviousStructure& s = m.structure.levels;
  ASSERT_EQ(s.levels.size(), 1u);
  // The threshold is the bin of value 2, so values 1 and 2 fall on bit 0, and 3, 4 and the missing
  // rows fall on bit 1.
  EXPECT_EQ(s.levels[0].threshold_bin, v.bin(0, 1));
  EXPECT_EQ(s.leaf_sample_counts, (std::vector<uint64_t>{2, 4}));
  // The bit-1 leaf averages (9 + 9 + 6 + 6) / 4 = 7.5.
  EXPECT_EQ(s.leaf_values, (std::vector<double>{0, 7.5}));
  // Row 4 is missing and is predicted 7.5, so prediction routes missing values to the same side
  // that training did.
  EXPECT_EQ(m.predict_row(v, 4), 7.5);
  // Parent 234 - 30^2/6 minus the bit-1 side {9, 9, 6, 6}: 234 - 30^2/4.
  EXPECT_DOUBLE_EQ(s.levels[0].gain, (234.0 - 150.0) - (234.0 - 225.0));

  Table tc = make_table({{1, 2, 3, 4, kNaN, kNaN}}, {0, 0, 1, 1, 1, 1});
  DecisionTreeClassifier c = classify(tc, depth(1));
  EXPECT_EQ(c.structure.levels.leaf_sample_counts, (std::vector<uint64_t>{2, 4}));
  // Row 5 is missing, lands with values 3 and 4 on bit 1, and predicts class 1.
  EXPECT_EQ(c.predict_row(tc.resolve(), 5), 1.0);
}

TEST(ObliviousTree, MeanOnBinaryColumnScoresMissingRowsOnBitOneSide) {
  Table t = make_table({{0, 0, 1, 1, kNaN, kNaN}}, {0, 0, 5, 5, 0, 0});
  const DataView v = t.resolve();
  // The column holds only 0, 1 and missing, and the table flags it as boolean.
  ASSERT_TRUE(v.columns[0].boolean);
  DecisionTreeRegressor m = regress(t, depth(1));
  const RegressionObliviousStructure& s = m.structure.levels;
  ASSERT_EQ(s.levels.size(), 1u);
  EXPECT_EQ(s.levels[0].threshold_bin, 0);
  // The bit-1 side has x = 1 and the missing rows, {5, 5, 0, 0}, whose mean is 2.5. With the
  // parent loss 50 - 100/6 ≈ 33.3, the gain is 33.3 - 25 ≈ 8.3.
  EXPECT_EQ(s.leaf_values, (std::vector<double>{0, 2.5}));
  EXPECT_EQ(s.leaf_sample_counts, (std::vector<uint64_t>{2, 4}));
  // Parent 50 - 100/6; bit-1 side {5, 5, 0, 0}: 50 - 100/4.
  EXPECT_DOUBLE_EQ(s.levels[0].gain, (50.0 - 100.0 / 6.0) - 25.0);
  EXPECT_EQ(m.predict_row(v, 4), 2.5);
}

TEST(ObliviousTree, EqualTotalsChooseTheHigherBin) {
  // Thresholds after x = 1 and after x = 3 reduce the loss equally; the later one wins.
  Table t = make_table({{1, 2, 3, 4}}, {0, 5, 5, 0});
  const DataView v = t.resolve();
  for (Criterion crit : {Criterion::Mean, Criterion::Median}) {
    SCOPED_TRACE(lower_name(crit));
    DecisionTreeRegressor m = regress(t, depth(1), crit);
    ASSERT_EQ(m.structure.levels.levels.size(), 1u);
    // For Mean, a threshold after x = 1 costs 0 + (50 - 100/3) ≈ 16.7, and a threshold after x = 3
    // mirrors it. A threshold after x = 2 costs 12.5 + 12.5 = 25. The tie goes to the bin of x =
    // 3.
    EXPECT_EQ(m.structure.levels.levels[0].threshold_bin, v.bin(0, 2));
  }
  Table tc = make_table({{1, 2, 3, 4}}, {0, 1, 1, 0});
  DecisionTreeClassifier c = classify(tc, depth(1));
  ASSERT_EQ(c.structure.levels.levels.size(), 1u);
  // The class version has the same shape, and the later bin again wins.
  EXPECT_EQ(c.structure.levels.levels[0].threshold_bin, tc.resolve().bin(0, 2));
}

TEST(ObliviousTree, LevelScoringExactlyZeroStops) {
  // y = x0 XOR x1: every first level leaves the loss unchanged.
  Table t = make_table({{0, 0, 1, 1}, {0, 1, 0, 1}}, {0, 1, 1, 0});
  for (Criterion crit : {Criterion::Mean, Criterion::Median}) {
    DecisionTreeRegressor m = regress(t, depth(3), crit);
    // Every single split leaves {0, 1} on each side, with mean 0.5 and loss unchanged, so the gain
    // is exactly 0 and no level is kept.
    EXPECT_TRUE(m.structure.levels.levels.empty());
    EXPECT_EQ(m.structure.levels.leaf_values, (std::vector<double>{0.5}));
    EXPECT_EQ(m.structure.levels.leaf_sample_counts, (std::vector<uint64_t>{4}));
  }
  for (Criterion crit : {Criterion::Gini, Criterion::Entropy}) {
    DecisionTreeClassifier c = classify(t, depth(3), crit);
    EXPECT_TRUE(c.structure.levels.levels.empty());
    // The root holds two rows of each class, and the tie resolves to class 0.
    EXPECT_EQ(c.structure.levels.leaf_classes, (std::vector<uint32_t>{0}));
    EXPECT_EQ(c.predict_row(t.resolve(), 1), 0.0);
  }
}

TEST(ObliviousTree, MinSamplesLeafKeepsALeafFromContributing) {
  // x0 isolates the single row of class 1 (a pure split); with min_samples_leaf 2 only x1 may score.
  Table t = make_table({{0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 1, 1}}, {0, 0, 0, 0, 0, 1});
  for (size_t msl : {1, 2}) {
    TreeOptions o = depth(1);
    o.min_samples_leaf = msl;
    DecisionTreeClassifier c = classify(t, o);
    ASSERT_EQ(c.structure.levels.levels.size(), 1u);
    // With min_samples_leaf 1, x0 wins because it splits 5 rows of class 0 from 1 row of class 1.
    // With 2, that one-row side is too small, so only x1 (4 rows vs 2) can score.
    EXPECT_EQ(c.structure.levels.levels[0].feature_index, msl == 1 ? 0u : 1u);
    DecisionTreeRegressor m = regress(t, o);
    ASSERT_EQ(m.structure.levels.levels.size(), 1u);
    EXPECT_EQ(m.structure.levels.levels[0].feature_index, msl == 1 ? 0u : 1u);
  }
}

// Declared ahead so the canary test above its definition can call it.
Table random_table(size_t n, size_t canaries, bool classes, uint64_t seed);

// y = 10 (a XOR b) + 2 c + a over every combination of three booleans: c scores best alone
// (8), a scores 2 but opens the XOR (200 on the next level), b scores 0.
Table xor_table() {
  std::vector<std::vector<double>> x(3);
  std::vector<double> y;
  for (int v = 0; v < 8; ++v) {
    const int a = (v >> 2) & 1, b = (v >> 1) & 1, c = v & 1;
    x[0].push_back(a);
    x[1].push_back(b);
    x[2].push_back(c);
    // Targets by v run 0, 2, 10, 12, 11, 13, 1, 3.
    y.push_back(10 * (a ^ b) + 2 * c + a);
  }
  return make_table(x, y);
}

TEST(ObliviousTree, LevelLookAheadValuesTheNextWholeLevel) {
  Table t = xor_table();
  struct Case {
    const char* name;
    BuilderStrategy builder;
    size_t lookahead_depth;
    double weight;
    std::vector<uint32_t> levels;
  };
  // Lookahead with depth 1 or weight 0 must match greedy, which takes c then a. Every strategy
  // that values two levels together takes a then b, and that pair captures the 10 (a XOR b) term.
  const Case cases[] = {
      {"greedy", BuilderStrategy::Greedy, 2, 1.0, {2, 0}},
      {"lookahead depth 1 is greedy", BuilderStrategy::Lookahead, 1, 1.0, {2, 0}},
      {"lookahead weight 0 is greedy", BuilderStrategy::Lookahead, 2, 0.0, {2, 0}},
      {"lookahead depth 2", BuilderStrategy::Lookahead, 2, 1.0, {0, 1}},
      {"beam", BuilderStrategy::Beam, 2, 1.0, {0, 1}},
      {"optimal", BuilderStrategy::Optimal, 1, 0.0, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeOptions o = depth(2);
    o.builder = c.builder;
    o.lookahead_depth = c.lookahead_depth;
    o.lookahead_weight = c.weight;
    // Every case trains two levels, so the expected feature list always has two entries.
    DecisionTreeRegressor m = regress(t, o);
    EXPECT_EQ(features_of(m.structure.levels.levels), c.levels);
    // The recorded gain is the level's own score, never the look-ahead value.
    if (!m.structure.levels.levels.empty())
      EXPECT_EQ(m.structure.levels.levels[0].gain, c.levels[0] == 0 ? 2.0 : 8.0);
  }
}

TEST(ObliviousTree, LevelsNeverSplitOnACanaryColumn) {
  // Canary copies compete for every level; the default filter (top 1) stops the tree when
  // one scores best, so no level ever tests a canary column.
  Table t = random_table(400, 3, false, 21);
  for (size_t d : {1, 3, 6}) {
    DecisionTreeRegressor m = regress(t, depth(d));
    // The six real columns occupy indices 0 to 5, so the check treats any index of 6 or more as a
    // canary.
    for (const ObliviousSplit& l : m.structure.levels.levels) EXPECT_LT(l.feature_index, 6u);
  }
}

// Scores every column of a level through the (slot, bin) table and leaf by leaf: the two
// paths must agree bit for bit (they add each leaf's rows in the same order).
TEST(ObliviousTree, TableAndRangePathsScoreTheSame) {
  Table t = random_table(1500, 1, false, 5);
  const DataView v = t.resolve();
  // Identity row order. The split calls below permute it in place so that each leaf becomes a
  // contiguous range.
  std::vector<uint32_t> rows(v.n_rows);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint32_t>(i);
  std::vector<double> y(v.n_rows);
  for (size_t r = 0; r < v.n_rows; ++r) y[r] = v.target(r);
  std::vector<uint32_t> classes(v.n_rows);
  // Three classes: above 0.3 is 1, above -0.3 is 2, and the rest are 0.
  for (size_t r = 0; r < v.n_rows; ++r) classes[r] = y[r] > 0.3 ? 1 : (y[r] > -0.3 ? 2 : 0);
  TreeOptions o = depth(4);
  o.min_samples_leaf = 3;
  ObliviousRegressionLearner mean(v, y, Criterion::Mean, o);
  ObliviousClassificationLearner gini(v, classes, 3, Criterion::Gini, o);
  // Two levels in by hand: columns 0 then 5 (the boolean one).
  std::vector<ObliviousLeafRange> leaves = {{0, static_cast<uint32_t>(rows.size())}};
  // Level one splits column 0 at row 0's bin, and level two splits the boolean column 5 at bin 0,
  // leaving four leaf ranges.
  leaves = split_oblivious_ranges_in_place(v, 0, v.bin(0, 0), rows, leaves);
  leaves = split_oblivious_ranges_in_place(v, 5, 0, rows, leaves);
  std::vector<ObliviousRegressionLeaf> mean_leaves;
  std::vector<ObliviousLeafState> gini_leaves;
  // Each leaf's state is computed from its own row slice, then given that slice's bounds so the
  // level scorers can find its rows.
  for (const ObliviousLeafRange& l : leaves) {
    std::span<const uint32_t> part(rows.data() + l.begin, l.size());
    mean_leaves.push_back(mean.root_leaf(part));
    mean_leaves.back().begin = l.begin, mean_leaves.back().end = l.end;
    gini_leaves.push_back(gini.root_leaf(part));
    gini_leaves.back().begin = l.begin, gini_leaves.back().end = l.end;
  }
  // With 24 as the last argument, make builds the (slot, bin) table, and with 1 << 40 it keeps
  // plain ranges. The two asserts below confirm which path each one took.
  ObliviousLevelRows table = ObliviousLevelRows::make(v, rows, leaves, o.min_samples_leaf, 24);
  ObliviousLevelRows ranges = ObliviousLevelRows::make(v, rows, leaves, o.min_samples_leaf, size_t{1} << 40);
  ASSERT_TRUE(table.table);
  ASSERT_FALSE(ranges.table);
  // The folded table form is prepared once, and its key must be non-empty for the folded path to
  // be exercised.
  const ObliviousClassificationLearner::Prepared folded = gini.prepare(table, gini_leaves);
  ASSERT_FALSE(folded.key.empty());
  size_t found = 0;
  for (size_t c = 0; c < v.binned_count; ++c) {
    SCOPED_TRACE(c);
    auto a = mean.score_oblivious_split(table, mean_leaves, {}, c);
    auto b = mean.score_oblivious_split(ranges, mean_leaves, {}, c);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
      ++found;
      EXPECT_EQ(a->threshold_bin, b->threshold_bin);
      // Scores are compared as raw bits, so even a one-ulp difference in summation order fails.
      EXPECT_EQ(std::bit_cast<uint64_t>(a->score), std::bit_cast<uint64_t>(b->score));
    }
    auto p = gini.score_oblivious_split(table, gini_leaves, folded, c);
    auto q = gini.score_oblivious_split(ranges, gini_leaves, gini.prepare(ranges, gini_leaves), c);
    auto u = gini.score_oblivious_split(table, gini_leaves, {}, c);  // unfolded table path
    ASSERT_EQ(p.has_value(), u.has_value());
    if (p) EXPECT_EQ(std::bit_cast<uint64_t>(p->score), std::bit_cast<uint64_t>(u->score));
    ASSERT_EQ(p.has_value(), q.has_value());
    if (p) {
      EXPECT_EQ(p->threshold_bin, q->threshold_bin);
      EXPECT_EQ(std::bit_cast<uint64_t>(p->score), std::bit_cast<uint64_t>(q->score));
    }
  }
  // More than three columns must yield a split, so the comparisons are not vacuous.
  EXPECT_GT(found, 3u);
}

Table random_table(size_t n, size_t canaries, bool classes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  std::vector<std::vector<double>> x(6, std::vector<double>(n));
  std::vector<double> y(n);
  for (size_t r = 0; r < n; ++r) {
    for (size_t f = 0; f < 6; ++f) x[f][r] = g(rng);
    // Column 5 becomes 0 or 1. Missing rows are injected afterwards, every 23rd row here and every
    // 17th row in column 1, and row 0 gets both.
    x[5][r] = x[5][r] > 0 ? 1.0 : 0.0;  // a boolean column
    if (r % 17 == 0) x[1][r] = kNaN;
    if (r % 23 == 0) x[5][r] = kNaN;
    // A missing x5 compares unequal to 1.0 and adds nothing. The noise draw follows the six column
    // draws, so the seed fixes every value.
    const double s = x[0][r] + 0.5 * x[2][r] * x[3][r] + (x[5][r] == 1.0 ? 0.7 : 0.0) + 0.3 * g(rng);
    // The two comparisons sum to a class of 0, 1 or 2.
    y[r] = classes ? static_cast<double>(s > 0.5) + static_cast<double>(s > -0.5) : s;
  }
  // Unlike make_table, bins are chosen automatically.
  return Table::from_dense_columns(std::move(x), std::move(y), n, canaries, NumericBins::automatic());
}

TEST(ObliviousTree, SameTreeForOneAndTwoThreads) {
  struct Case {
    const char* name;
    BuilderStrategy builder;
    size_t canaries;
  };
  for (Case k : {Case{"greedy", BuilderStrategy::Greedy, 0}, Case{"greedy canaries", BuilderStrategy::Greedy, 2},
                 Case{"lookahead", BuilderStrategy::Lookahead, 0}}) {
    SCOPED_TRACE(k.name);
    TreeOptions o = depth(5);
    o.builder = k.builder;
    o.lookahead_depth = 2;
    o.lookahead_top_k = 2;
    Table tr = random_table(3000, k.canaries, false, 7);
    for (Criterion crit : {Criterion::Mean, Criterion::Median}) {
      // The same table and options are trained at one and two threads, and the levels, gains and
      // leaf values must match bit for bit.
      DecisionTreeRegressor a = regress(tr, o, crit, 1), b = regress(tr, o, crit, 2);
      const auto &sa = a.structure.levels, &sb = b.structure.levels;
      EXPECT_FALSE(sa.levels.empty());
      ASSERT_EQ(sa.levels.size(), sb.levels.size());
      for (size_t i = 0; i < sa.levels.size(); ++i) {
        EXPECT_EQ(sa.levels[i].feature_index, sb.levels[i].feature_index);
        EXPECT_EQ(sa.levels[i].threshold_bin, sb.levels[i].threshold_bin);
        EXPECT_EQ(std::bit_cast<uint64_t>(sa.levels[i].gain), std::bit_cast<uint64_t>(sb.levels[i].gain));
      }
      for (size_t i = 0; i < sa.leaf_values.size(); ++i)
        EXPECT_EQ(std::bit_cast<uint64_t>(sa.leaf_values[i]), std::bit_cast<uint64_t>(sb.leaf_values[i]));
    }
    Table tc = random_table(3000, k.canaries, true, 11);
    DecisionTreeClassifier a = classify(tc, o, Criterion::Entropy, 1), b = classify(tc, o, Criterion::Entropy, 2);
    EXPECT_FALSE(a.structure.levels.levels.empty());
    EXPECT_EQ(features_of(a.structure.levels.levels), features_of(b.structure.levels.levels));
    // Comparing the class counts per leaf also covers leaf sizes and predicted classes.
    EXPECT_EQ(a.structure.levels.leaf_class_counts, b.structure.levels.leaf_class_counts);
  }
}

TEST(ObliviousTree, LeafCountsAddUpAndPredictionsMatchLeafOfEveryRow) {
  Table t = random_table(2000, 0, false, 3);
  const DataView v = t.resolve();
  DecisionTreeRegressor m = regress(t, depth(4));
  const RegressionObliviousStructure& s = m.structure.levels;
  // There are 2^levels leaves, empty ones included.
  ASSERT_EQ(s.leaf_values.size(), size_t{1} << s.levels.size());
  // Recompute every leaf's mean from the rows the prediction walk sends there.
  std::vector<double> sum(s.leaf_values.size(), 0.0);
  std::vector<uint64_t> count(s.leaf_values.size(), 0);
  for (size_t r = 0; r < v.n_rows; ++r) {
    size_t leaf = 0;
    // For level bits 1, 0, 1, the index grows 0 → 1 → 2 → 5.
    for (const ObliviousSplit& l : s.levels) leaf = leaf * 2 + (v.bin(l.feature_index, r) > l.threshold_bin);
    sum[leaf] += v.target(r);
    count[leaf] += 1;
  }
  EXPECT_EQ(count, s.leaf_sample_counts);
  for (size_t i = 0; i < sum.size(); ++i)
    if (count[i]) EXPECT_DOUBLE_EQ(s.leaf_values[i], sum[i] / static_cast<double>(count[i]));
}

TEST(ObliviousTree, LevelLimitBoundsTheLeafArrays) {
  // With 6 and 4 the limit stays at 6. With 1000 it caps at 20 levels, that is 2^20 leaves. A far
  // larger second argument pushes the cap below 10.
  EXPECT_EQ(oblivious_level_limit(6, 4), 6u);
  EXPECT_EQ(oblivious_level_limit(1000, 4), 20u);
  EXPECT_LT(oblivious_level_limit(1000, 100000), 10u);
}

}  // namespace
}  // namespace kestrune
