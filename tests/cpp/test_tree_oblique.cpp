// Oblique splits: pair machinery, the shared threshold scan, both learners' collectors on
// hand-computed fixtures, growth, prediction at oblique nodes and thread independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/float_order.h"
#include "data/table.h"
#include "tree/impurity.h"
#include "tree/canary_selection.h"
#include "tree/candidates.h"
#include "tree/learners/classifier.h"
#include "tree/oblique.h"
#include "tree/learners/oblique_scoring.h"
#include "tree/learners/regressor.h"
#include "test_tree_nodes.h"

namespace kestrune {
namespace {

// Quiet NaN is how these tables mark a missing cell: the pair masks, the partition rules and the
// missing groups in the scans all key off NaN entries.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// An infinite feature value is observed, not missing, but it makes the projection non-finite, so
// the projection sort must refuse the row set.
const double kInf = std::numeric_limits<double>::infinity();
using D = MissingBranchDirection;

// The row count comes from the targets, so every column must hold targets.size() values. The
// canaries argument is the number of canary copies per feature, stored as extra columns after the
// real ones.
Table make_table(std::vector<std::vector<double>> columns, std::vector<double> targets, size_t canaries = 0) {
  size_t n = targets.size();
  return Table::from_dense_columns(std::move(columns), std::move(targets), n, canaries, NumericBins::automatic());
}

// Identity row list 0..n-1. Tests that need "row order" to differ from index order shuffle this
// list before using it.
std::vector<uint32_t> all_rows(size_t n) {
  std::vector<uint32_t> r(n);
  for (size_t i = 0; i < n; ++i) r[i] = static_cast<uint32_t>(i);
  return r;
}

// Turns on oblique splits and leaves every other option at its default. Depth 1 allows only the
// root split, so the root's kind shows what the learner chose.
TreeOptions oblique_options(size_t max_depth = 8) {
  TreeOptions o;
  o.split_strategy = SplitStrategy::Oblique;
  o.max_depth = max_depth;
  return o;
}

// ---------------------------------------------------------------- pair machinery

TEST(ObliquePairs, MasksFollowTheMissingBins) {
  // Column 0 is missing in rows 1 and 3 and column 1 in rows 2 and 3. Bit 0 of a mask marks the
  // pair's first feature missing and bit 1 its second, so row r's mask is r: 0, 1, 2, 3.
  Table t = make_table({{1, kNaN, 3, kNaN}, {1, 2, kNaN, kNaN}}, {0, 1, 0, 1});
  DataView v = t.resolve();
  for (uint32_t r = 0; r < 4; ++r) EXPECT_EQ(missing_mask_for_pair(v, {0, 1}, r), r) << r;
  // With the pair reversed, row 1's missing column 0 becomes the second feature, so its bit moves
  // from 1 to 2.
  EXPECT_EQ(missing_mask_for_pair(v, {1, 0}, 1), 2u);  // bits follow the pair's order
}

TEST(ObliquePairs, ProjectionSortIsStableAndRefusesMissingOrInfinite) {
  // weights (1, 1): projections 4, 2, 4, 2 -> rows 1, 3, 0, 2 (equal projections keep row order)
  Table t = make_table({{3, 1, 2, 0, 5}, {1, 1, 2, 2, kNaN}}, {0, 0, 1, 1, 1});
  // Row 4 has NaN in column 1. It is left out of the first sort and used only in the refusal check
  // below.
  DataView v = t.resolve();
  std::vector<uint32_t> rows{0, 1, 2, 3};
  auto p = projected_rows_for_pair(v, rows, {0, 1}, {1.0, 1.0});
  ASSERT_TRUE(p);
  std::vector<uint32_t> order;
  for (auto& x : *p) order.push_back(x.row);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 0, 2}));
  std::vector<uint32_t> with_missing{0, 4};
  // One missing row is enough to make the whole call return an empty optional rather than a
  // shorter list.
  EXPECT_FALSE(projected_rows_for_pair(v, with_missing, {0, 1}, {1.0, 1.0}));

  Table inf = make_table({{1, kInf, 2}, {1, 1, 2}}, {0, 1, 0});
  DataView vi = inf.resolve();
  std::vector<uint32_t> three = all_rows(3);
  // Row 1 projects to 0.6 * inf + 0.8 = inf, and that single non-finite projection refuses the
  // whole set.
  EXPECT_FALSE(projected_rows_for_pair(vi, three, {0, 1}, {0.6, 0.8}));
}

// Large row sets take the radix path: it must order exactly like the stable comparison sort,
// ties (few distinct projections, -0.0 against +0.0) in row order.
TEST(ObliquePairs, LargeProjectionSortsMatchTheStableComparisonSort) {
  // x0 mixes wide reals (every third row) with small integers in [-6, 6], and x1 puts -0.0 in
  // every fifth row, so the projections contain many exact ties. The shuffle at the end means
  // equal keys must keep this shuffled input order, not index order.
  const size_t n = 20000;
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> small(-6, 6);
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  std::vector<double> x0(n), x1(n);
  for (size_t i = 0; i < n; ++i) {
    x0[i] = i % 3 == 0 ? u(gen) : small(gen);
    x1[i] = i % 5 == 0 ? -0.0 : small(gen);
  }
  Table t = make_table({x0, x1}, std::vector<double>(n, 0.0));
  DataView v = t.resolve();
  std::vector<uint32_t> rows = all_rows(n);
  std::shuffle(rows.begin(), rows.end(), gen);
  for (std::array<double, 2> w : {std::array<double, 2>{0.6, -0.8}, std::array<double, 2>{0.0, 1.0}}) {
    auto sorted = projected_rows_for_pair(v, rows, {0, 1}, w);
    ASSERT_TRUE(sorted);
    std::vector<ProjectedRow> expected;
    // The reference order is std::stable_sort on total_order_key of the same oblique_projection,
    // so ties stay in input order. bitwise_equal then demands identical projection bits, including
    // the sign of zero.
    for (uint32_t r : rows) expected.push_back({r, oblique_projection(w, x0[r], x1[r])});
    std::stable_sort(expected.begin(), expected.end(), [](const ProjectedRow& a, const ProjectedRow& b) {
      return total_order_key(a.projection) < total_order_key(b.projection);
    });
    ASSERT_EQ(sorted->size(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ((*sorted)[i].row, expected[i].row) << i;
      ASSERT_TRUE(bitwise_equal((*sorted)[i].projection, expected[i].projection));
    }
  }
}

TEST(ObliquePairs, CanaryPairsMatchByCopyNumber) {
  // 3 features, 2 copies: canary copy c of feature f is column 3 + 3c + f.
  std::vector<double> col{1, 2, 3, 4, 5, 6};
  // Three real features and two copies give canary columns 3..8. The real pair (0, 2) matches
  // canary pair (3, 5) for copy 0 and (6, 8) for copy 1.
  Table t = make_table({col, col, col}, {0, 1, 0, 1, 0, 1}, 2);
  DataView v = t.resolve();
  std::vector<size_t> real{0, 2};
  EXPECT_EQ(matched_canary_feature_pairs(v, real), (std::vector<FeaturePair>{{3, 5}, {6, 8}}));
  std::vector<size_t> cands = candidate_feature_indices(v, std::nullopt, 0);
  std::vector<FeaturePair> pairs = oblique_feature_pairs(v, cands);
  // The real pairs come first. The canary pairs follow, grouped by real pair and ordered by copy
  // within each group: (0,1) gives (3,4),(6,7), (0,2) gives (3,5),(6,8), and (1,2) gives
  // (4,5),(7,8).
  EXPECT_EQ(pairs, (std::vector<FeaturePair>{{0, 1}, {0, 2}, {1, 2}, {3, 4}, {6, 7}, {3, 5}, {6, 8}, {4, 5}, {7, 8}}));
}

TEST(ObliquePairs, FewerThanTwoRealCandidatesGiveNoPairsEvenWithCanaries) {
  std::vector<double> col{1, 2, 3, 4, 5, 6};
  // One real feature with three canary copies. The candidate list has 4 entries (1 real + 3
  // canaries), but a pair needs two real candidates, so no canary pairs appear either.
  Table t = make_table({col}, {0, 1, 0, 1, 0, 1}, 3);
  DataView v = t.resolve();
  std::vector<size_t> cands = candidate_feature_indices(v, std::nullopt, 0);
  ASSERT_EQ(cands.size(), 4u);
  EXPECT_TRUE(oblique_feature_pairs(v, cands).empty());
  std::vector<size_t> only_canaries{1, 2, 3};
  EXPECT_TRUE(oblique_feature_pairs(v, only_canaries).empty());
}

// A raw direction (d0, d1) and the unit weights normalisation must return, or nullopt when the
// direction must be rejected.
struct WeightCase {
  double d0, d1;
  std::optional<std::array<double, 2>> expected;
};

TEST(ObliquePairs, NormalisationAndDegenerateDirections) {
  // Worked case: (3, 4) has length 5 and gives (0.6, 0.8), and signs are kept. The rejected cases
  // are a direction whose length is zero or at most 2^-52, any infinite or NaN component, and a
  // length that overflows even though both components are finite. A length of 1e-15 is accepted
  // and gives (1, 0).
  const WeightCase cases[] = {
      {3.0, 4.0, std::array<double, 2>{0.6, 0.8}},
      {-3.0, 4.0, std::array<double, 2>{-0.6, 0.8}},
      {0.0, 0.0, std::nullopt},
      {2.220446049250313e-16, 0.0, std::nullopt},  // exactly 2^-52 is still degenerate
      {1e-15, 0.0, std::array<double, 2>{1.0, 0.0}},
      {kInf, 1.0, std::nullopt},
      {kNaN, 1.0, std::nullopt},
      {1e200, 1e200, std::nullopt},  // the length overflows
  };
  for (const WeightCase& c : cases) {
    auto w = normalized_oblique_weights(c.d0, c.d1);
    // The first check is on presence alone. Values are compared only when both sides have weights,
    // within EXPECT_DOUBLE_EQ's few-ulp tolerance.
    EXPECT_EQ(w.has_value(), c.expected.has_value()) << c.d0 << " " << c.d1;
    if (w && c.expected) {
      EXPECT_DOUBLE_EQ((*w)[0], (*c.expected)[0]);
      EXPECT_DOUBLE_EQ((*w)[1], (*c.expected)[1]);
    }
  }
}

TEST(ObliquePairs, MidpointStaysStrictlyBelowTheUpperProjection) {
  EXPECT_EQ(oblique_midpoint(1.0, 2.0), 1.5);
  // a and b are the two doubles just above 1.0, adjacent to each other. Their plain midpoint
  // rounds up onto b, and a threshold equal to the upper projection would move that row to the
  // lower side, so the result must land in [a, b).
  const double a = std::nextafter(1.0, 2.0), b = std::nextafter(a, 2.0);
  const double t = oblique_midpoint(a, b);  // (a + b) * 0.5 rounds onto b here
  EXPECT_LT(t, b);
  EXPECT_GE(t, a);
  const double big = std::numeric_limits<double>::max();
  // big / 2 + big overflows to infinity, so the midpoint must be formed without that sum and still
  // fall strictly between the two.
  const double tb = oblique_midpoint(big / 2, big);  // a + b overflows
  EXPECT_TRUE(std::isfinite(tb));
  EXPECT_LT(tb, big);
  EXPECT_GT(tb, big / 2);
}

// ---------------------------------------------------------------- partition

TEST(ObliquePartition, EveryMaskFollowsItsRule) {
  // rows: 0 observed low, 1 observed high, 2 only first missing, 3 only second missing, 4 both.
  Table t = make_table({{0, 5, kNaN, 1, kNaN}, {0, 5, 1, kNaN, kNaN}}, {0, 0, 0, 0, 0});
  // Projection is 0.6*x0 - 0.8*x1. Row 0 gives 0, which is above -0.5, so it goes right. Row 1
  // gives 3 - 4 = -1, so it goes left. Observed rows take the left side when the projection is at
  // or below the threshold.
  DataView v = t.resolve();
  ObliqueSplitChoice s;
  s.features = {0, 1};
  s.weights = {0.6, -0.8};
  s.threshold = -0.5;  // row 0: 0 <= -0.5? no -> right; row 1: -1 -> left
  struct Case {
    std::array<D, 2> missing;
    std::vector<uint32_t> left;
  };
  // Rows missing both features follow the direction of the feature with the larger |weight|. A
  // Node direction sends a row right in this training partition, whether it is reached through the
  // first feature, the second, or the deciding weight for mask 3.
  const Case cases[] = {
      {{D::Left, D::Right}, {1, 2}},     // both missing: |-0.8| > |0.6|, second (Right) decides
      {{D::Right, D::Left}, {1, 3, 4}},  // second (Left) decides
      {{D::Node, D::Left}, {1, 3}},      // Node on either side sends mask 3 right
      {{D::Node, D::Node}, {1}},
  };
  for (const Case& c : cases) {
    s.missing = c.missing;
    std::vector<uint32_t> rows = all_rows(5);
    // g is the left count, and the left rows end up first in the list. The expected left lists are
    // ascending, so the partition must also keep their original relative order.
    size_t g = partition_rows_for_oblique_split(v, s, rows);
    EXPECT_EQ(std::vector<uint32_t>(rows.begin(), rows.begin() + g), c.left);
    for (uint32_t r = 0; r < 5; ++r) {
      bool in_left = std::find(c.left.begin(), c.left.end(), r) != c.left.end();
      // The per-row rule and the in-place partition must agree on every row, since the growth test
      // below rebuilds child row sets from oblique_goes_left.
      EXPECT_EQ(oblique_goes_left(v, s, r), in_left) << r;
    }
  }
  // Equal magnitudes: the first feature decides.
  s.weights = {std::sqrt(0.5), -std::sqrt(0.5)};
  s.missing = {D::Left, D::Right};
  // Row 4 is missing both features. With |w0| == |w1| the tie goes to the first feature, whose
  // direction is Left.
  EXPECT_TRUE(oblique_goes_left(v, s, 4));
}

// ---------------------------------------------------------------- the shared scan

// A rule that counts rows and scores every admissible candidate by its left count, so the
// emitted list shows exactly which thresholds and direction combinations the scan tries.
struct CountRule {
  // The statistic is just a row count. count() lets the scan apply min_samples_leaf, and diff lets
  // it get one side from a total minus the other side.
  struct Stat {
    uint64_t n = 0;
  };
  Stat make() const { return {}; }
  void add_row(Stat& s, uint32_t) const { s.n += 1; }
  void add(Stat& d, const Stat& s) const { d.n += s.n; }
  void assign(Stat& d, const Stat& s) const { d = s; }
  void diff(Stat& d, const Stat& a, const Stat& b) const { d.n = a.n - b.n; }
  uint64_t count(const Stat& s) const { return s.n; }
  // The score never returns nullopt and ignores the right side and the direction info. Each
  // candidate the scan admits is therefore emitted, with the left row count as its score.
  std::optional<double> score(const Stat& l, const Stat&, const ObliqueSides&) const {
    return static_cast<double>(l.n);
  }
};

// Builds the scan input for pair (0, 1). x0 and x1 are zero-filled to match observed's length;
// these tests hand the projections over directly in the sorted list. groups[0] holds rows missing
// only the first feature, groups[1] rows missing only the second, and groups[2] rows missing both.
ObliquePairRows pair_rows(std::vector<uint32_t> observed, std::array<std::vector<uint32_t>, 3> groups) {
  ObliquePairRows in;
  in.pair = {0, 1};
  in.observed = std::move(observed);
  in.x0.assign(in.observed.size(), 0.0);
  in.x1.assign(in.observed.size(), 0.0);
  in.groups = std::move(groups);
  return in;
}

TEST(ObliqueScan, NoMissingRowsGiveNodeDirectionsAndMidpointThresholds) {
  // Sorted projections 1, 2, 2, 4. Thresholds go only between distinct neighbours: 1.5 with 1 row
  // left and 3.0 with 3 rows left. With no missing groups, both directions stay Node.
  ObliquePairRows in = pair_rows({0, 1, 2, 3}, {});
  std::vector<ProjectedRow> sorted{{0, 1.0}, {1, 2.0}, {2, 2.0}, {3, 4.0}};
  std::vector<ObliqueSplitChoice> out;
  scan_oblique_pair(in, {0.6, 0.8}, sorted, CountRule{}, 1, out);
  ASSERT_EQ(out.size(), 2u);  // no threshold between the equal projections
  EXPECT_EQ(out[0].threshold, 1.5);
  EXPECT_EQ(out[0].score, 1.0);
  EXPECT_EQ(out[1].threshold, 3.0);
  EXPECT_EQ(out[1].score, 3.0);
  for (auto& c : out) {
    EXPECT_EQ(c.missing[0], D::Node);
    EXPECT_EQ(c.missing[1], D::Node);
    EXPECT_EQ(c.features, (std::array<uint32_t, 2>{0, 1}));
  }
}

TEST(ObliqueScan, AllEqualProjectionsGiveNoCandidate) {
  ObliquePairRows in = pair_rows({0, 1, 2}, {});
  std::vector<ProjectedRow> sorted{{0, 0.5}, {1, 0.5}, {2, 0.5}};
  std::vector<ObliqueSplitChoice> out;
  // Three equal projections leave no gap between distinct values, so the output stays empty. The
  // same out vector is reused below, and it must still be empty after the second call.
  scan_oblique_pair(in, {1.0, 0.0}, sorted, CountRule{}, 1, out);
  EXPECT_TRUE(out.empty());
  // -0.0 and +0.0 are one projection value: no threshold between them either.
  std::vector<ProjectedRow> zeros{{0, -0.0}, {1, 0.0}, {2, 0.0}};
  scan_oblique_pair(in, {1.0, 0.0}, zeros, CountRule{}, 1, out);
  EXPECT_TRUE(out.empty());
}

TEST(ObliqueScan, DirectionOptionsAndTheLargerWeightPlacesRowsMissingInBoth) {
  // observed rows 0, 1; row 2 missing in the first feature only; row 3 in both.
  ObliquePairRows in = pair_rows({0, 1}, {std::vector<uint32_t>{2}, {}, std::vector<uint32_t>{3}});
  std::vector<ProjectedRow> sorted{{0, 0.0}, {1, 1.0}};
  std::vector<ObliqueSplitChoice> out;
  scan_oblique_pair(in, {0.6, -0.8}, sorted, CountRule{}, 1, out);
  // Both features have missing rows (mask 3 counts for both): 2 x 2 combinations.
  ASSERT_EQ(out.size(), 4u);
  const std::array<D, 2> combos[] = {{D::Left, D::Left}, {D::Left, D::Right}, {D::Right, D::Left}, {D::Right, D::Right}};
  // left count = 1 observed + row 2 when d0 = Left + row 3 when d1 (the larger |weight|) = Left
  const double left_counts[] = {3, 2, 2, 1};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(out[i].missing, combos[i]) << i;
    EXPECT_EQ(out[i].score, left_counts[i]) << i;
    EXPECT_EQ(out[i].threshold, 0.5);
  }
  // min_samples_leaf 2 drops the combinations that leave one row on a side.
  out.clear();
  // With 4 rows in total, LL leaves one row right and RR one row left. Only LR and RL keep two a
  // side, and they stay in combination order.
  scan_oblique_pair(in, {0.6, -0.8}, sorted, CountRule{}, 2, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].missing, (std::array<D, 2>{D::Left, D::Right}));
  EXPECT_EQ(out[1].missing, (std::array<D, 2>{D::Right, D::Left}));
}

TEST(ObliqueScan, OnlySecondFeatureMissingGivesNodeForTheFirst) {
  // Only the second feature has missing rows. The first feature therefore offers only Node, and
  // the second tries Left (row 2 joins row 0, score 2) and then Right (score 1).
  ObliquePairRows in = pair_rows({0, 1}, {std::vector<uint32_t>{}, std::vector<uint32_t>{2}, {}});
  std::vector<ProjectedRow> sorted{{0, 0.0}, {1, 1.0}};
  std::vector<ObliqueSplitChoice> out;
  scan_oblique_pair(in, {0.6, 0.8}, sorted, CountRule{}, 1, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].missing, (std::array<D, 2>{D::Node, D::Left}));
  EXPECT_EQ(out[0].score, 2.0);
  EXPECT_EQ(out[1].missing, (std::array<D, 2>{D::Node, D::Right}));
  EXPECT_EQ(out[1].score, 1.0);
}

// ---------------------------------------------------------------- regression collector

std::vector<ObliqueSplitChoice> regression_candidates(const Table& t, Criterion criterion, size_t msl = 1) {
  // Every row takes part. y follows row order, the parent loss comes from regression_loss on all
  // targets, and the only pair tried is (0, 1), so each returned candidate is one threshold and
  // direction combination of that pair.
  DataView v = t.resolve();
  std::vector<uint32_t> rows = all_rows(v.n_rows);
  std::vector<double> y;
  for (uint32_t r : rows) y.push_back(v.target(r));
  const double loss = regression_loss(y, criterion);
  std::vector<FeaturePair> pairs{{0, 1}};
  return collect_oblique_regression_candidates(v, rows, y, loss, criterion, msl, pairs, Parallel());
}

TEST(ObliqueRegression, HandComputedMeanAndMedianScores) {
  // x1 is constant: its covariance is 0 and the weights are (1, 0); projections = x0.
  Table t = make_table({{1, 2, 3, 4}, {7, 7, 7, 7}}, {1, 1, 5, 5});
  struct Case {
    Criterion criterion;
    std::vector<double> scores;
  };
  // Mean: parent loss 16; t = 1.5 leaves {1,5,5} with loss 32/3; t = 2.5 is perfect.
  // Median: parent loss 8 (median 3); t = 1.5 leaves {1,5,5} with median 5 and loss 4.
  const Case cases[] = {{Criterion::Mean, {16.0 - 32.0 / 3.0, 16.0, 16.0 - 32.0 / 3.0}},
                        {Criterion::Median, {4.0, 8.0, 4.0}}};
  for (const Case& c : cases) {
    auto out = regression_candidates(t, c.criterion);
    ASSERT_EQ(out.size(), 3u);
    const double thresholds[] = {1.5, 2.5, 3.5};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(out[i].weights, (std::array<double, 2>{1.0, 0.0}));
      EXPECT_EQ(out[i].threshold, thresholds[i]);
      EXPECT_NEAR(out[i].score, c.scores[i], 1e-12);
      EXPECT_EQ(out[i].missing, (std::array<D, 2>{D::Node, D::Node}));
    }
  }
  // min_samples_leaf 2: only the middle threshold keeps two rows a side.
  auto narrow = regression_candidates(t, Criterion::Mean, 2);
  ASSERT_EQ(narrow.size(), 1u);
  EXPECT_EQ(narrow[0].threshold, 2.5);
}

TEST(ObliqueRegression, ZeroCovariancesSkipThePair) {
  // Collinear features (x1 = 2 x0), targets symmetric around the middle: both covariances 0.
  Table t = make_table({{1, 2, 3, 4, 5}, {2, 4, 6, 8, 10}}, {1, 0, 0, 0, 1});
  EXPECT_TRUE(regression_candidates(t, Criterion::Mean).empty());
  // Collinear but correlated with the target: weights from the covariances, (1, 2) / sqrt 5.
  Table c = make_table({{1, 2, 3, 4, 5}, {2, 4, 6, 8, 10}}, {0, 0, 1, 1, 1});
  // Since x1 = 2*x0, its covariance is twice x0's, so the weights are (1, 2) normalised. The five
  // distinct projections give four thresholds.
  auto out = regression_candidates(c, Criterion::Mean);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_DOUBLE_EQ(out[0].weights[0], 1.0 / std::sqrt(5.0));
  EXPECT_DOUBLE_EQ(out[0].weights[1], 2.0 / std::sqrt(5.0));
}

TEST(ObliqueRegression, TooFewObservedRowsSkipThePair) {
  // Only 3 rows are observed in both features; min_samples_leaf 2 needs 4.
  Table t = make_table({{1, 2, 3, kNaN, 5}, {1, 2, 3, 4, kNaN}}, {0, 1, 2, 3, 4});
  EXPECT_TRUE(regression_candidates(t, Criterion::Mean, 2).empty());
  EXPECT_FALSE(regression_candidates(t, Criterion::Mean, 1).empty());
}

// ---------------------------------------------------------------- classification

// y = 1 exactly when x0 + x1 > 9 on a 10 x 10 grid: a diagonal boundary.
Table diagonal_table(size_t canaries = 0) {
  // The grid has 100 rows, and i + j >= 10 holds for 1 + 2 + ... + 9 = 45 of them. That gives 45
  // rows of class 1 and 55 of class 0, the root distribution checked further down.
  std::vector<double> x0, x1, y;
  for (int i = 0; i < 10; ++i)
    for (int j = 0; j < 10; ++j) {
      x0.push_back(i);
      x1.push_back(j);
      y.push_back(i + j > 9 ? 1.0 : 0.0);
    }
  return make_table({x0, x1}, y, canaries);
}

size_t training_errors(const DecisionTreeClassifier& m, const Table& t) {
  DataView v = t.resolve();
  size_t wrong = 0;
  // Counts rows whose predicted label differs from the stored target. The labels here are 0.0 and
  // 1.0, so exact comparison is meaningful.
  for (size_t r = 0; r < v.n_rows; ++r) wrong += m.predict_row(v, r) != v.target(r) ? 1 : 0;
  return wrong;
}

TEST(ObliqueClassifier, OneObliqueSplitSeparatesADiagonalThatAxisSplitsCannot) {
  Table t = diagonal_table();
  // max_depth 1 allows only the root split, so a zero-error result means the single oblique split
  // separated the two classes completely.
  auto oblique = train_classifier(t, TreeType::Cart, Criterion::Gini, Parallel(), oblique_options(1));
  ASSERT_TRUE(oblique.ok());
  const NodeSpec& root = node_at(oblique->structure.nodes, oblique->structure.root);
  ASSERT_EQ(root.kind, NodeKind::ObliqueSplit);
  EXPECT_EQ(root.oblique.features, (std::array<uint32_t, 2>{0, 1}));
  // Centroid difference of class 0 minus class 1 points along -(1, 1).
  EXPECT_DOUBLE_EQ(root.oblique.weights[0], -std::sqrt(0.5));
  EXPECT_DOUBLE_EQ(root.oblique.weights[1], -std::sqrt(0.5));
  EXPECT_EQ(root.oblique.missing, (std::array<D, 2>{D::Node, D::Node}));
  // The gain equals the root impurity exactly when both children are pure.
  EXPECT_DOUBLE_EQ(root.gain, root.impurity);  // a perfect split
  EXPECT_EQ(training_errors(*oblique, t), 0u);

  TreeOptions axis;
  axis.max_depth = 3;
  // An axis-aligned tree with three levels still leaves training errors on this diagonal boundary.
  auto cart = train_classifier(t, TreeType::Cart, Criterion::Gini, Parallel(), axis);
  ASSERT_TRUE(cart.ok());
  EXPECT_GT(training_errors(*cart, t), 0u);
}

TEST(ObliqueClassifier, NoMissingTrainingRowsStopAMissingPredictionRowAtTheNode) {
  Table t = diagonal_table();
  auto m = train_classifier(t, TreeType::Cart, Criterion::Gini, Parallel(), oblique_options(1));
  ASSERT_TRUE(m.ok());
  const NodeSpec& root = node_at(m->structure.nodes, m->structure.root);
  ASSERT_EQ(root.kind, NodeKind::ObliqueSplit);
  // Rows missing in the first feature, the second, or both: all stop at the root.
  Table q = make_table({{kNaN, 9, kNaN}, {9, kNaN, kNaN}}, {0, 0, 0});
  DataView v = q.resolve();
  for (size_t r = 0; r < 3; ++r) {
    double p[2];
    m->predict_proba_row(v, r, p);
    // The root's distribution is 55 rows of class 0 and 45 of class 1, and its majority gives
    // label 0.
    EXPECT_DOUBLE_EQ(p[0], 55.0 / 100.0);
    EXPECT_DOUBLE_EQ(p[1], 45.0 / 100.0);
    EXPECT_EQ(m->predict_row(v, r), 0.0);  // the root's majority class
  }
}

TEST(ObliqueClassifier, ValueAndProbabilityWalksFollowTheSameMissingDirections) {
  // A hand-built tree: oblique root with d0 = Right, d1 = Left; leaves of class 0 (left) and 1.
  DecisionTreeClassifier m;
  m.class_labels = {0.0, 1.0};
  NodeSpec l, r, s;
  l.class_index = 0;
  l.class_counts = {4, 0};
  r.class_index = 1;
  r.class_counts = {0, 4};
  // Node kind defaults to Leaf, so l and r are leaves. The split is appended third, so its index
  // is 2 and it is set as root, while the children are referenced by their indices 0 and 1.
  s.kind = NodeKind::ObliqueSplit;
  s.class_counts = {4, 4};
  s.left_child = 0;
  s.right_child = 1;
  s.oblique.features = {0, 1};
  s.oblique.weights = {0.6, -0.8};
  s.oblique.missing = {D::Right, D::Left};
  s.oblique.threshold = 0.0;
  m.structure.nodes = class_nodes({l, r, s});
  m.structure.root = 2;
  // row 0: 0.6*1 - 0.8*1 = -0.2 -> left; row 1: first missing -> Right; row 2: second missing
  // -> Left; row 3: both missing -> second (|-0.8|) decides -> Left.
  Table q = make_table({{1, kNaN, 1, kNaN}, {1, 1, kNaN, kNaN}}, {0, 0, 0, 0});
  DataView v = q.resolve();
  // Expected labels from the walk above, where class index 0 corresponds to label 0.0 and index 1
  // to label 1.0.
  const double labels[] = {0.0, 1.0, 0.0, 0.0};
  for (size_t row = 0; row < 4; ++row) {
    EXPECT_EQ(m.predict_row(v, row), labels[row]) << row;
    double p[2];
    m.predict_proba_row(v, row, p);
    // The probabilities come from the leaf whose class predict_row reports.
    EXPECT_EQ(p[0], labels[row] == 0.0 ? 1.0 : 0.0) << row;
    EXPECT_EQ(p[1], labels[row] == 1.0 ? 1.0 : 0.0) << row;
  }
}

TEST(ObliqueClassifier, DegeneratePairsNeverCrashOrStoreNonFiniteSplits) {
  const size_t n = 60;
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // collinear is an exact affine copy of a, constant never varies and all_missing is entirely NaN.
  // huge mixes infinities, NaNs and values up to 1e300, whose weighted sums can overflow. The
  // target depends on a only.
  std::vector<double> a(n), collinear(n), constant(n, 3.0), all_missing(n, kNaN), huge(n), y(n);
  for (size_t i = 0; i < n; ++i) {
    a[i] = u(gen);
    collinear[i] = 2.0 * a[i] - 1.0;
    huge[i] = i % 7 == 0 ? kInf : (i % 5 == 0 ? kNaN : 1e300 * u(gen));
    y[i] = a[i] + 0.1 * u(gen) > 0.55 ? 1.0 : 0.0;
  }
  Table t = make_table({a, collinear, constant, all_missing, huge}, y, 1);
  // Both learners and both tree types must train successfully. Any oblique node they store must
  // keep a finite threshold, unit-length weights and a finite positive gain.
  for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
    auto c = train_classifier(t, type, Criterion::Entropy, Parallel(), oblique_options());
    ASSERT_TRUE(c.ok());
    auto r = train_regressor(t, type, Criterion::Mean, Parallel(), oblique_options());
    ASSERT_TRUE(r.ok());
    for (const NodeSpec& node : node_specs(c->structure.nodes)) {
      if (node.kind != NodeKind::ObliqueSplit) continue;
      EXPECT_TRUE(std::isfinite(node.oblique.threshold));
      EXPECT_NEAR(std::hypot(node.oblique.weights[0], node.oblique.weights[1]), 1.0, 1e-12);
      EXPECT_TRUE(std::isfinite(node.gain) && node.gain > 0.0);
    }
    for (const NodeSpec& node : node_specs(r->structure.nodes)) {
      if (node.kind != NodeKind::ObliqueSplit) continue;
      EXPECT_TRUE(std::isfinite(node.oblique.threshold));
      EXPECT_NEAR(std::hypot(node.oblique.weights[0], node.oblique.weights[1]), 1.0, 1e-12);
      EXPECT_TRUE(std::isfinite(node.gain) && node.gain > 0.0);
    }
  }
}

// Canary columns are shuffles fixed by (feature, copy, row count): read the canary bins back,
// then make the class a diagonal of the two canaries so that their pair beats every real
// candidate (the real features are only weakly related to it).
// Distinct projections closer together than a float can tell apart (runs short and long, in
// shuffled row order, mixed with exact ties) still come out in full double order, ties in row
// order.
TEST(ObliquePairs, ProjectionsThatRoundToOneFloatSortByTheirFullValue) {
  // Each base contributes a run of values 1000 + base + k * 2^-40 with k cycling 0..12. The steps
  // are far below a float's resolution at 1000 but distinct in double, and runs of 60 repeat each
  // k, which produces exact ties.
  std::mt19937 gen(9);
  std::vector<double> x0;
  for (int base = 0; base < 40; ++base) {
    const int run = base % 4 == 0 ? 60 : 1 + base % 7;  // some runs past the insertion limit
    for (int i = 0; i < run; ++i) x0.push_back(1000.0 + base + std::ldexp(static_cast<double>(i % 13), -40));
  }
  const size_t n = x0.size();
  // The row count must exceed 512, so the full-length case differs in size from the 100- and
  // 40-row prefixes.
  ASSERT_GT(n, 512u);
  Table t = make_table({x0, std::vector<double>(n, 0.0)}, std::vector<double>(n, 0.0));
  DataView v = t.resolve();
  std::vector<uint32_t> rows = all_rows(n);
  std::shuffle(rows.begin(), rows.end(), gen);
  for (size_t len : {n, size_t{100}, size_t{40}}) {
    std::span<const uint32_t> some(rows.data(), len);
    // The weights are (1, 0), so each projection must be exactly x0[r], and the reference list
    // uses x0 directly.
    auto sorted = projected_rows_for_pair(v, some, {0, 1}, {1.0, 0.0});
    ASSERT_TRUE(sorted);
    std::vector<ProjectedRow> expected;
    for (uint32_t r : some) expected.push_back({r, x0[r]});
    std::stable_sort(expected.begin(), expected.end(), [](const ProjectedRow& a, const ProjectedRow& b) {
      return total_order_key(a.projection) < total_order_key(b.projection);
    });
    ASSERT_EQ(sorted->size(), len);
    for (size_t i = 0; i < len; ++i) {
      ASSERT_EQ((*sorted)[i].row, expected[i].row) << len << " " << i;
      ASSERT_TRUE(bitwise_equal((*sorted)[i].projection, expected[i].projection));
    }
  }
}

TEST(ObliqueClassifier, WinningCanaryPairBlocksTheSplitUnderTopOne) {
  // f0 and f1 span an 8 x 8 grid. The probe table exists only to read back its canary columns'
  // bins, and its targets are irrelevant.
  const size_t n = 64;
  std::vector<double> f0(n), f1(n);
  for (size_t i = 0; i < n; ++i) {
    f0[i] = static_cast<double>(i % 8);
    f1[i] = static_cast<double>(i / 8);
  }
  Table probe = make_table({f0, f1}, std::vector<double>(n, 0.0), 1);
  ASSERT_EQ(probe.binned_column_kind(2), BinnedColumnKind::canary_of(0, 0));
  std::vector<double> y(n);
  // The label is a diagonal on the two canary columns' bins. t is rebuilt with the same feature
  // columns, row count and copy count, so that its canary columns 2 and 3 carry those same bins.
  for (size_t r = 0; r < n; ++r) y[r] = probe.binned_value(2, r) + probe.binned_value(3, r) > 7 ? 1.0 : 0.0;
  Table t = make_table({f0, f1}, y, 1);
  DataView v = t.resolve();

  // The best candidate of the whole node is the canary pair's (a perfect split).
  TreeOptions o = oblique_options(1);
  std::vector<uint8_t> class_of(n);
  for (size_t r = 0; r < n; ++r) class_of[r] = static_cast<uint8_t>(y[r]);
  // A hand-filled context for calling the classification collector directly: one byte per row
  // class index, two classes, and the same options the training calls use below.
  ClassifierContext ctx;
  ctx.view = &v;
  ctx.class_of = class_of.data();
  ctx.class_width = 1;
  ctx.classes = 2;
  ctx.options = &o;
  std::vector<uint64_t> counts{0, 0};
  for (double c : y) counts[static_cast<size_t>(c)] += 1;
  std::vector<uint32_t> rows = all_rows(n);
  std::vector<FeaturePair> pairs = oblique_feature_pairs(v, candidate_feature_indices(v, std::nullopt, 0));
  // One real feature pair and its matching canary pair: columns 2 and 3 are copy 0 of features 0
  // and 1.
  ASSERT_EQ(pairs, (std::vector<FeaturePair>{{0, 1}, {2, 3}}));
  auto found = collect_oblique_classification_candidates(ctx, rows, counts.data(), pairs, Parallel());
  double best_real = -1, best_canary = -1;
  // A candidate whose first feature is below 2 is real; otherwise it belongs to the canary pair.
  // Each group keeps its own maximum score.
  for (auto& c : found) (c.features[0] < 2 ? best_real : best_canary) = std::max(c.features[0] < 2 ? best_real : best_canary, c.score);
  const double node_impurity = classification_impurity(counts.data(), 2, n, Criterion::Gini);
  // A score equal to the node's Gini impurity means the canary pair's split leaves both children
  // pure.
  EXPECT_DOUBLE_EQ(best_canary, node_impurity);
  EXPECT_LT(best_real, best_canary);

  auto stopped = train_classifier(t, TreeType::Cart, Criterion::Gini, Parallel(), o);
  ASSERT_TRUE(stopped.ok());
  // Under the default canary filter the canary pair's win leaves the tree as a single leaf.
  EXPECT_EQ(stopped->structure.nodes.size(), 1u);
  o.canary_filter = CanaryFilter::top_fraction(1.0);
  // With the filter widened to the whole ranked list, the root must split, and it may do so on
  // either an oblique or an axis-aligned test, but only over real features.
  auto grown = train_classifier(t, TreeType::Cart, Criterion::Gini, Parallel(), o);
  ASSERT_TRUE(grown.ok());
  const NodeSpec& root = node_at(grown->structure.nodes, grown->structure.root);
  ASSERT_NE(root.kind, NodeKind::Leaf);
  if (root.kind == NodeKind::ObliqueSplit) {
    EXPECT_LT(root.oblique.features[0], 2u);
  } else {
    EXPECT_LT(root.feature_index, 2u);
  }
}

// Compares everything that defines the split: features, directions, and the bit patterns of the
// weights and the threshold. The score is checked separately where it matters.
bool same_oblique(const ObliqueSplitChoice& a, const ObliqueSplitChoice& b) {
  return a.features == b.features && bitwise_equal(a.weights[0], b.weights[0]) &&
         bitwise_equal(a.weights[1], b.weights[1]) && a.missing == b.missing && bitwise_equal(a.threshold, b.threshold);
}

// Three features with missing values and two canary copies: real and canary pairs compete.
Table noisy_table_for_keep() {
  // 150 rows. About 7.5% of cells are NaN (u < -0.85), and the rest are quarter steps in [-5, 5].
  // The target is noise plus 0.3 * x0, so real pairs carry a weak signal and the two canary copies
  // compete with them.
  std::mt19937 gen(21);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const size_t n = 150;
  std::vector<std::vector<double>> cols(3, std::vector<double>(n));
  std::vector<double> y(n);
  for (size_t r = 0; r < n; ++r) {
    for (auto& c : cols) c[r] = u(gen) < -0.85 ? kNaN : std::round(u(gen) * 20.0) / 4.0;
    y[r] = u(gen) + (std::isnan(cols[0][r]) ? 0.0 : 0.3 * cols[0][r]);
  }
  return make_table(cols, y, 2);
}

// ---------------------------------------------------------------- bounded candidate lists

TEST(ObliqueKeep, KeepsTheBestInEmittedOrderEarliestOnTies) {
  // The threshold field carries each entry's emitted index, so the surviving indices show both
  // which entries were kept and their order.
  std::vector<ObliqueSplitChoice> out(7);
  const double scores[] = {1.0, 5.0, 3.0, 5.0, -0.0, 0.0, 3.0};
  for (size_t i = 0; i < 7; ++i) {
    out[i].score = scores[i];
    out[i].threshold = static_cast<double>(i);
  }
  std::vector<ObliqueSplitChoice> copy = out;
  // Entries 1..6 have scores 5, 3, 5, -0, 0 and 3. The best three are 5 (1), 5 (3) and the earlier
  // 3 (2), and entry 6 loses that tie. Survivors stay in emitted order, and entry 0 lies outside
  // the pruned range.
  keep_best_oblique_candidates(copy, 1, 3);  // the first entry is not part of the pruned range
  std::vector<double> kept;
  for (auto& c : copy) kept.push_back(c.threshold);
  EXPECT_EQ(kept, (std::vector<double>{0, 1, 2, 3}));  // 5, 3, 5 beat the later 3
  copy = out;
  keep_best_oblique_candidates(copy, 0, 6);
  kept.clear();
  for (auto& c : copy) kept.push_back(c.threshold);
  // Keeping six of seven drops only index 4: -0.0 ranks below +0.0, so the two zeros are not
  // treated as a tie.
  EXPECT_EQ(kept, (std::vector<double>{0, 1, 2, 3, 5, 6}));  // +0.0 beats -0.0
}

// The pruned list chooses exactly what the full list chooses under TopN windows.
TEST(ObliqueKeep, PrunedListsChooseLikeFullListsUnderTopN) {
  Table t = noisy_table_for_keep();
  DataView v = t.resolve();
  const size_t n = v.n_rows;
  std::vector<uint32_t> rows = all_rows(n);
  std::vector<double> y;
  for (uint32_t r : rows) y.push_back(v.target(r));
  std::vector<FeaturePair> pairs = oblique_feature_pairs(v, candidate_feature_indices(v, std::nullopt, 0));
  ASSERT_GT(pairs.size(), 3u);
  const double loss = regression_loss(y, Criterion::Mean);
  // The full reference list comes from a collection with no keep limit and min_samples_leaf 2. It
  // is compared against the pruned list for each TopN window k.
  auto full = collect_oblique_regression_candidates(v, rows, y, loss, Criterion::Mean, 2, pairs, Parallel());
  for (size_t k : {1u, 2u, 3u, 5u}) {
    TreeOptions o;
    o.canary_filter = CanaryFilter::top(k);
    o.lookahead_top_k = 1;
    const size_t keep = oblique_candidate_limit(o);
    ASSERT_EQ(keep, k);
    auto pruned = collect_oblique_regression_candidates(v, rows, y, loss, Criterion::Mean, 2, pairs, Parallel(), keep);
    // The keep limit applies per pair, so the pruned list can hold at most keep entries for each
    // pair.
    EXPECT_LE(pruned.size(), keep * pairs.size());
    auto pick = [&](const std::vector<ObliqueSplitChoice>& list) {
      std::vector<double> scores;
      std::vector<size_t> cols;
      for (auto& c : list) {
        scores.push_back(c.score);
        cols.push_back(c.features[0]);
      }
      // The column passed for each candidate is its first feature, which is how
      // select_best_non_canary tells canary pairs from real ones.
      CanarySelection s = select_best_non_canary(v, scores, cols, o.canary_filter);
      return s.chosen ? std::optional<ObliqueSplitChoice>(list[*s.chosen]) : std::nullopt;
    };
    auto a = pick(full), b = pick(pruned);
    ASSERT_EQ(a.has_value(), b.has_value()) << k;
    if (a) {
      EXPECT_TRUE(same_oblique(*a, *b)) << k;
      EXPECT_TRUE(bitwise_equal(a->score, b->score));
    }
  }
  TreeOptions fraction;
  fraction.canary_filter = CanaryFilter::top_fraction(0.5);
  EXPECT_EQ(oblique_candidate_limit(fraction), 0u);
  TreeOptions optimal;
  optimal.builder = BuilderStrategy::Optimal;
  EXPECT_EQ(oblique_candidate_limit(optimal), 0u);
}

// The classification collector with a keep limit and a floor from the axis-aligned scores
// leaves the node's choice exactly as the full list does: same top entries in the same order,
// so the same pick and the same canary stop under every TopN window. Gini (whose scan skips
// exact scores below the bar) and entropy, two, three and five classes, missing values and
// canary pairs.
TEST(ObliqueKeep, ClassificationKeepAndFloorChooseLikeTheFullList) {
  std::mt19937 gen(33);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const size_t n = 300;
  std::vector<std::vector<double>> cols(3, std::vector<double>(n));
  std::vector<double> s(n);
  for (size_t r = 0; r < n; ++r) {
    // About 10% of cells are NaN, and the rest are quarter steps in [-7.5, 7.5]. s is a linear mix
    // of columns 0 and 1 plus noise, with missing cells counted as 0.
    for (auto& c : cols) c[r] = u(gen) < -0.8 ? kNaN : std::round(u(gen) * 30.0) / 4.0;
    s[r] = (std::isnan(cols[0][r]) ? 0.0 : cols[0][r]) - 0.5 * (std::isnan(cols[1][r]) ? 0.0 : cols[1][r]) + 3 * u(gen);
  }
  for (size_t classes : {2u, 3u, 5u}) {
    std::vector<double> y(n);
    std::vector<uint8_t> class_of(n);
    for (size_t r = 0; r < n; ++r) {
      // s is cut into equal bands over [-8, 8] and clamped to a valid class. For example, s = 0
      // with 2 classes gives floor(8/16 * 2) = 1.
      const double c = std::clamp(std::floor((s[r] + 8.0) / 16.0 * static_cast<double>(classes)), 0.0,
                                  static_cast<double>(classes - 1));
      y[r] = c;
      class_of[r] = static_cast<uint8_t>(c);
    }
    Table t = make_table(cols, y, 2);
    DataView v = t.resolve();
    std::vector<uint64_t> counts(classes, 0);
    for (uint8_t c : class_of) counts[c] += 1;
    // Every class must occur, so the counts and the multi-class impurities cover all classes.
    ASSERT_TRUE(std::all_of(counts.begin(), counts.end(), [](uint64_t c) { return c > 0; })) << classes;
    std::vector<uint32_t> rows = all_rows(n);
    std::vector<FeaturePair> pairs = oblique_feature_pairs(v, candidate_feature_indices(v, std::nullopt, 0));
    ASSERT_EQ(pairs.size(), 9u);  // 3 real pairs, 6 canary pairs
    for (Criterion criterion : {Criterion::Gini, Criterion::Entropy}) {
      TreeOptions o = oblique_options();
      ClassifierContext ctx;
      ctx.view = &v;
      ctx.class_of = class_of.data();
      ctx.class_width = 1;
      ctx.classes = classes;
      ctx.options = &o;
      ctx.criterion = criterion;
      const auto full = collect_oblique_classification_candidates(ctx, rows, counts.data(), pairs, Parallel());
      ASSERT_GT(full.size(), 100u);
      std::vector<double> sorted_scores;
      for (auto& c : full) sorted_scores.push_back(c.score);
      std::sort(sorted_scores.begin(), sorted_scores.end(), [](double a, double b) { return total_greater(a, b); });
      // Stand-in axis-aligned scores (column 0 and a canary column) around the oblique scores' top.
      for (size_t rank : {0u, 3u, 40u, 5000u}) {
        const double a = sorted_scores[std::min(rank, sorted_scores.size() - 1)];
        // Columns 3 and 4 are canary columns (three features, canaries from 3 on). The axis scores
        // sit at the oblique top's level a, so the floor and the canary stop both interact with
        // the oblique entries. A rank of 5000 clamps to the lowest score.
        const std::vector<double> axis = {a, a * 0.5, a};
        const std::vector<size_t> axis_columns = {0, 4, 3};
        for (size_t k : {1u, 2u, 4u}) {
          o.canary_filter = CanaryFilter::top(k);
          const size_t keep = oblique_candidate_limit(o);
          ASSERT_EQ(keep, k);
          // The pruned call gets the keep limit plus a floor from the axis scores, under which
          // oblique candidates are not needed for the top keep entries.
          const auto pruned = collect_oblique_classification_candidates(ctx, rows, counts.data(), pairs, Parallel(),
                                                                        keep, oblique_score_floor(axis, keep));
          // Node lists: the axis-aligned entries first, then the oblique ones.
          auto node_list = [&](const std::vector<ObliqueSplitChoice>& ob, std::vector<double>& scores,
                               std::vector<size_t>& columns) {
            scores = axis;
            columns = axis_columns;
            for (auto& c : ob) {
              scores.push_back(c.score);
              columns.push_back(c.features[0]);
            }
          };
          std::vector<double> fs, ps;
          std::vector<size_t> fc, pc;
          node_list(full, fs, fc);
          node_list(pruned, ps, pc);
          const std::vector<size_t> fo = order_by_score_desc(fs), po = order_by_score_desc(ps);
          auto entry = [&](const std::vector<ObliqueSplitChoice>& ob, size_t i) {
            // Axis entries are wrapped as choices with features {i, 0} and default fields, so
            // same_oblique can compare them with oblique entries by position.
            return i < axis.size() ? ObliqueSplitChoice{{static_cast<uint32_t>(i), 0}, {}, {}, 0.0, axis[i]}
                                   : ob[i - axis.size()];
          };
          // Only the first k ranks are compared, because a TopN window of k reads no further.
          for (size_t j = 0; j < k; ++j) {
            const ObliqueSplitChoice a1 = entry(full, fo[j]), b1 = entry(pruned, po[j]);
            EXPECT_TRUE(same_oblique(a1, b1) && bitwise_equal(a1.score, b1.score))
                << classes << " classes, rank " << rank << ", k " << k << ", entry " << j;
          }
          const CanarySelection fsel = select_best_non_canary(v, fs, fc, o.canary_filter);
          const CanarySelection psel = select_best_non_canary(v, ps, pc, o.canary_filter);
          EXPECT_EQ(fsel.canary_stop, psel.canary_stop);
          ASSERT_EQ(fsel.chosen.has_value(), psel.chosen.has_value());
          if (fsel.chosen) EXPECT_TRUE(same_oblique(entry(full, *fsel.chosen), entry(pruned, *psel.chosen)));
        }
      }
    }
  }
}

// ---------------------------------------------------------------- growth

Table noisy_table(size_t n, size_t features, uint32_t seed, bool classification) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::vector<double>> cols(features, std::vector<double>(n));
  std::vector<double> y(n);
  for (size_t r = 0; r < n; ++r) {
    // About 5% of cells are NaN, and the rest are quarter steps in [-10, 10]. s = a - 0.7 b +
    // noise, with missing cells counted as 0. Classification cuts s at 0.3 and -1.5 into classes
    // 2, 1 and 0, while regression uses s itself. One canary copy.
    for (size_t f = 0; f < features; ++f) cols[f][r] = u(gen) < -0.9 ? kNaN : std::round(u(gen) * 40.0) / 4.0;
    const double a = std::isnan(cols[0][r]) ? 0.0 : cols[0][r];
    const double b = std::isnan(cols[1][r]) ? 0.0 : cols[1][r];
    const double s = a - 0.7 * b + u(gen);
    y[r] = classification ? (s > 0.3 ? 2.0 : (s > -1.5 ? 1.0 : 0.0)) : s;
  }
  return make_table(cols, y, 1);
}

TEST(ObliqueGrowth, SameTreesWithOneAndTwoThreadsUnderEveryBuilder) {
  Table c = noisy_table(300, 3, 11, true);
  Table r = noisy_table(300, 3, 12, false);
  for (BuilderStrategy builder : {BuilderStrategy::Greedy, BuilderStrategy::Lookahead}) {
    for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
      // The tree must be identical with one and two threads for each builder and tree type. Depth
      // 4, lookahead settings, a TopN canary window of 3 and min_samples_leaf 3 make the scan,
      // keep and canary paths all run.
      TreeOptions o = oblique_options(4);
      o.builder = builder;
      o.lookahead_depth = 2;
      o.lookahead_top_k = 2;
      o.canary_filter = CanaryFilter::top(3);
      o.min_samples_leaf = 3;
      auto c1 = train_classifier(c, type, Criterion::Gini, Parallel(1), o);
      auto c2 = train_classifier(c, type, Criterion::Gini, Parallel(2), o);
      ASSERT_TRUE(c1.ok() && c2.ok());
      ASSERT_EQ(c1->structure.nodes.size(), c2->structure.nodes.size());
      size_t oblique_nodes = 0;
      for (size_t i = 0; i < c1->structure.nodes.size(); ++i) {
        const NodeSpec& a = node_at(c1->structure.nodes, i);
        const NodeSpec& b = node_at(c2->structure.nodes, i);
        ASSERT_EQ(a.kind, b.kind);
        EXPECT_EQ(a.class_counts, b.class_counts);
        // The gains must match bit for bit, since any change in summation order would show up
        // here.
        EXPECT_TRUE(bitwise_equal(a.gain, b.gain));
        if (a.kind == NodeKind::ObliqueSplit) {
          ++oblique_nodes;
          EXPECT_TRUE(same_oblique(a.oblique, b.oblique));
        }
      }
      // This guards against a run where no oblique node is chosen, which would compare nothing
      // oblique.
      EXPECT_GT(oblique_nodes, 0u);
      for (Criterion crit : {Criterion::Mean, Criterion::Median}) {
        auto r1 = train_regressor(r, type, crit, Parallel(1), o);
        auto r2 = train_regressor(r, type, crit, Parallel(2), o);
        ASSERT_TRUE(r1.ok() && r2.ok());
        ASSERT_EQ(r1->structure.nodes.size(), r2->structure.nodes.size());
        size_t reg_oblique = 0;
        for (size_t i = 0; i < r1->structure.nodes.size(); ++i) {
          const NodeSpec& a = node_at(r1->structure.nodes, i);
          const NodeSpec& b = node_at(r2->structure.nodes, i);
          ASSERT_EQ(a.kind, b.kind);
          EXPECT_EQ(a.sample_count, b.sample_count);
          EXPECT_TRUE(bitwise_equal(a.value, b.value));
          if (a.kind == NodeKind::ObliqueSplit) {
            ++reg_oblique;
            EXPECT_TRUE(same_oblique(a.oblique, b.oblique));
          }
        }
        EXPECT_GT(reg_oblique, 0u);
      }
    }
  }
}

// Every oblique node's children hold exactly the rows the training rule sends each way, and its
// gain is the learner's score of that partition.
TEST(ObliqueGrowth, ChildrenHoldTheRowsThePartitionSends) {
  Table t = noisy_table(200, 3, 5, false);
  DataView v = t.resolve();
  // A depth-1 regression tree, so the root's two children are leaves and their sample counts and
  // values can be checked directly against a fresh partition.
  auto m = train_regressor(t, TreeType::Cart, Criterion::Mean, Parallel(), oblique_options(1));
  ASSERT_TRUE(m.ok());
  const NodeSpec& root = node_at(m->structure.nodes, m->structure.root);
  ASSERT_EQ(root.kind, NodeKind::ObliqueSplit);
  std::vector<double> left, right, all;
  for (size_t r = 0; r < v.n_rows; ++r) {
    (oblique_goes_left(v, root.oblique, r) ? left : right).push_back(v.target(r));
    all.push_back(v.target(r));
  }
  EXPECT_EQ(m->structure.nodes.sample_count[root.left_child], left.size());
  EXPECT_EQ(m->structure.nodes.sample_count[root.right_child], right.size());
  // The gain is parent loss minus the sum of the children's losses, the same score shown by the
  // hand-worked regression cases above. It is compared with a relative tolerance of 1e-9.
  const double expected =
      regression_loss(all, Criterion::Mean) - (regression_loss(left, Criterion::Mean) + regression_loss(right, Criterion::Mean));
  EXPECT_NEAR(root.gain, expected, 1e-9 * std::fabs(expected));
  // Prediction of the training rows follows the same rule.
  for (size_t r = 0; r < v.n_rows; ++r) {
    const NodeSpec& child = node_at(m->structure.nodes, oblique_goes_left(v, root.oblique, r) ? root.left_child : root.right_child);
    // The child is a leaf, so its value is exactly the prediction and exact equality is expected.
    EXPECT_EQ(m->predict_row(v, r), child.value);
  }
}

}  // namespace
}  // namespace kestrune
