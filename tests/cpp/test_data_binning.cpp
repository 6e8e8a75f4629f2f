// Rank binning: the worked examples, edge cases, and a literal reference implementation
// (stable sort, runs of bitwise-equal values, the Auto and Fixed formulas) compared on
// generated columns that exercise both the small-distinct and the selection/sort paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/float_order.h"
#include "data/table.h"

namespace kestrune {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What the reference yields: one bin per input row, and the ascending list of per-bin upper
// bounds.
struct Reference {
  std::vector<uint16_t> bins;
  std::vector<NumericBinBoundary> boundaries;
};

// Literal transcription of the binning rules, O(N log N), no shortcuts.
Reference reference_binning(const std::vector<double>& values, NumericBins setting) {
  Reference out;
  // Every row starts at the cap, so NaN rows, which are skipped below, keep it. An empty or
  // all-NaN column returns with no boundaries.
  out.bins.assign(values.size(), setting.cap());
  std::vector<size_t> order;
  for (size_t i = 0; i < values.size(); ++i)
    if (!std::isnan(values[i])) order.push_back(i);
  const uint64_t n = order.size();
  if (n == 0) return out;
  // Stable sort under the total order. It puts -0.0 before +0.0 and the infinities at the ends,
  // and stability keeps equal values in row order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return total_less(values[a], values[b]); });
  uint64_t d = 0;
  // d counts runs of bitwise-equal neighbours, which is the number of distinct values, with -0.0
  // and +0.0 counted apart.
  for (size_t i = 0; i < order.size(); ++i)
    if (i == 0 || !bitwise_equal(values[order[i]], values[order[i - 1]])) ++d;
  uint64_t b;
  // Auto with few distinct values (at most 128 and at most N / 2): one bin per value.
  const bool dense_auto = setting.is_auto() && d >= 2 && d <= 128 && d <= n / 2;
  if (dense_auto) {
    b = d;
  } else if (setting.is_auto()) {
    // Otherwise Auto takes B as the largest power of two not above min(d, N / 2, 128). For 1..10
    // this is min(10, 5, 128) = 5, so B = 4.
    uint64_t m = std::min<uint64_t>({d, std::max<uint64_t>(n / 2, 1), 128});
    b = 1;
    if (m >= 2)
      while (b * 2 <= m) b *= 2;
  } else {
    // Fixed uses the requested count, but never more bins than distinct values and never fewer
    // than one.
    b = std::max<uint64_t>(1, std::min<uint64_t>(d, setting.count));
  }
  uint64_t g = 0;
  for (size_t s = 0; s < order.size();) {
    size_t e = s;
    while (e < order.size() && bitwise_equal(values[order[e]], values[order[s]])) ++e;
    // Auto places a run by the position where it starts: bin = s * B / N, so in 1..10 with B = 4
    // the value 4 (s = 3) gets 12 / 10 = 1. Fixed spreads the run index instead: g * (B - 1) / (d
    // - 1), so with d = 10 and B = 4 the value 4 (g = 3) gets 9 / 9 = 1.
    uint64_t bin = dense_auto ? g : setting.is_auto() ? s * b / n : (d == 1 ? 0 : g * (b - 1) / (d - 1));
    for (size_t k = s; k < e; ++k) out.bins[order[k]] = static_cast<uint16_t>(bin);
    const double v = values[order[s]];
    // Runs arrive in ascending order, so a run that stays in the current bin only raises that
    // bin's upper bound. A bin that no run reaches gets no entry.
    if (!out.boundaries.empty() && out.boundaries.back().bin == bin) out.boundaries.back().upper_bound = v;
    else out.boundaries.push_back({static_cast<uint16_t>(bin), v});
    s = e;
    ++g;
  }
  return out;
}

// Boundary lists compared bitwise (so -0.0 and +0.0 differ).
void expect_same_boundaries(const std::vector<NumericBinBoundary>& got, const std::vector<NumericBinBoundary>& want) {
  // The size check is fatal, so the loop below never indexes past the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bin, want[i].bin) << i;
    EXPECT_TRUE(bitwise_equal(got[i].upper_bound, want[i].upper_bound))
        << i << ": " << got[i].upper_bound << " vs " << want[i].upper_bound;
  }
}

std::vector<double> one_to_ten() { return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }

// Ten distinct values is more than N / 2, so this takes the quantile branch with B = 4. Both entry
// points must give the same boundaries.
TEST(NumericBinning, AutoOnOneToTen) {
  std::vector<NumericBinBoundary> bounds;
  EXPECT_EQ(assign_numeric_bins(one_to_ten(), NumericBins::automatic(), &bounds),
            (std::vector<uint16_t>{0, 0, 0, 1, 1, 2, 2, 2, 3, 3}));
  expect_same_boundaries(bounds, {{0, 3}, {1, 5}, {2, 8}, {3, 10}});
  expect_same_boundaries(numeric_bin_boundaries(one_to_ten(), NumericBins::automatic()), bounds);
}

// B = min(10, 128) = 10, and g * 9 / 9 = g, so each value gets its own bin.
TEST(NumericBinning, Fixed128OnOneToTenIsOneBinPerValue) {
  std::vector<uint16_t> expected(10);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(assign_numeric_bins(one_to_ten(), NumericBins::fixed(128), nullptr), expected);
}

// B = 4 over d = 10 gives g * 3 / 9, which puts 1-3 in bin 0, 4-6 in 1, 7-9 in 2 and 10 alone in
// 3. NaN takes the cap, which for fixed(4) is 4.
TEST(NumericBinning, FixedFourSpreadsDistinctValuesAndNaNTakesTheCap) {
  std::vector<double> v = {10, 9, kNaN, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<NumericBinBoundary> bounds;
  EXPECT_EQ(assign_numeric_bins(v, NumericBins::fixed(4), &bounds),
            (std::vector<uint16_t>{3, 2, 4, 2, 2, 1, 1, 1, 0, 0, 0}));
  expect_same_boundaries(bounds, {{0, 3}, {1, 6}, {2, 9}, {3, 10}});
}

struct SmallCase {
  const char* name;
  std::vector<double> values;
  NumericBins bins;
  std::vector<uint16_t> expected;
};

class SmallColumns : public ::testing::TestWithParam<SmallCase> {};

TEST_P(SmallColumns, Bins) {
  const SmallCase& c = GetParam();
  EXPECT_EQ(assign_numeric_bins(c.values, c.bins, nullptr), c.expected);
}

// N = 3 gives N / 2 = 1, so B = 1 and every row lands in bin 0; four distinct values give B = 2.
// The NaN rows show the caps: 128 for automatic and k for fixed(k). fixed(2) over three values is
// g * 1 / 2, which gives 0, 0, 1.
INSTANTIATE_TEST_SUITE_P(
    Edges, SmallColumns,
    ::testing::Values(
        SmallCase{"auto_three_values_one_bin", {3, 1, 2}, NumericBins::automatic(), {0, 0, 0}},
        SmallCase{"auto_four_distinct_two_bins", {4, 1, 3, 2}, NumericBins::automatic(), {1, 0, 1, 0}},
        // Few distinct values (3 <= 6 / 2): one bin each, however rare.
        SmallCase{"auto_few_values_own_bins", {1, 1, 1, 1, 2, 3}, NumericBins::automatic(), {0, 0, 0, 0, 1, 2}},
        // A rare low value keeps its bin; rank bins put both values in bin 0 and hid the column.
        SmallCase{"auto_rare_low_value", {2, 2, 2, 1, 2, 2, 2, 2, 2, 2}, NumericBins::automatic(),
                  {1, 1, 1, 0, 1, 1, 1, 1, 1, 1}},
        // More distinct values than N / 2: ordinal rank with B = 4. The 2 starts at position 3
        // of 8 -> 3*4/8 = 1, the 3 at 4 -> 2, the 4 at 5 -> 2.
        SmallCase{"auto_ordinal_rank", {1, 1, 1, 2, 3, 4, 5, 6}, NumericBins::automatic(), {0, 0, 0, 1, 2, 2, 3, 3}},
        // Dense rank: three distinct values over fixed(2) -> 0, 0, 1
        SmallCase{"fixed_dense_rank", {1, 1, 1, 1, 2, 3}, NumericBins::fixed(2), {0, 0, 0, 0, 0, 1}},
        SmallCase{"one_distinct_value", {5, kNaN, 5, 5}, NumericBins::automatic(), {0, 128, 0, 0}},
        SmallCase{"all_nan", {kNaN, kNaN}, NumericBins::automatic(), {128, 128}},
        SmallCase{"all_nan_fixed_cap", {kNaN}, NumericBins::fixed(7), {7}},
        SmallCase{"negative_zero_is_its_own_value", {0.0, -0.0, 1.0}, NumericBins::fixed(128), {1, 0, 2}},
        SmallCase{"infinities_sort_at_the_ends", {kInf, -kInf, 0.5}, NumericBins::fixed(3), {2, 0, 1}},
        SmallCase{"fixed_one_bin", {3, 1, 2, kNaN}, NumericBins::fixed(1), {0, 0, 0, 1}},
        SmallCase{"empty", {}, NumericBins::automatic(), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NumericBinning, AllNaNHasNoBoundaries) {
  EXPECT_TRUE(numeric_bin_boundaries(std::vector<double>{kNaN, kNaN, kNaN}, NumericBins::automatic()).empty());
}

// With d = 3 under fixed(3), each zero gets its own bin, and the first bound must keep the sign
// bit.
TEST(NumericBinning, NegativeZeroBoundaryKeepsItsSign) {
  std::vector<NumericBinBoundary> b = numeric_bin_boundaries(std::vector<double>{0.0, -0.0, 1.0}, NumericBins::fixed(3));
  expect_same_boundaries(b, {{0, -0.0}, {1, 0.0}, {2, 1.0}});
}

struct GeneratedCase {
  const char* name;
  size_t n;
  // The pool may hold repeats, so this is an upper bound on the number of different values.
  size_t distinct;  // values drawn from this many distinct numbers (0: continuous)
  // Each row independently becomes NaN with this probability.
  double nan_share;
  NumericBins bins;
};

// The pool and the row draws share one seeded generator, so each seed reproduces the same column
// exactly.
std::vector<double> generate(const GeneratedCase& c, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal(0.0, 3.0);
  std::vector<double> pool;
  // Slots with i % 7 == 3 hold a negative zero, which tests the bitwise handling of signed zeros.
  // The other slots are rounded draws divided by 7.
  for (size_t i = 0; i < c.distinct; ++i) pool.push_back(i % 7 == 3 ? -0.0 * (i % 2) : std::round(normal(gen) * 100) / 7);
  std::vector<double> v(c.n);
  std::uniform_real_distribution<double> unit(0, 1);
  for (double& x : v) {
    if (unit(gen) < c.nan_share) x = kNaN;
    else if (c.distinct) x = pool[gen() % pool.size()];
    else x = normal(gen);
  }
  return v;
}

class GeneratedColumns : public ::testing::TestWithParam<GeneratedCase> {};

// For each seed, the bins and both boundary lists must match the reference. Every non-NaN value
// looked up through the boundaries must also land back in its assigned bin, which needs ascending
// bounds that include their own value.
TEST_P(GeneratedColumns, MatchReferenceAndMapBackThroughBoundaries) {
  const GeneratedCase& c = GetParam();
  for (uint64_t seed : {1u, 2u}) {
    const std::vector<double> v = generate(c, seed);
    const Reference ref = reference_binning(v, c.bins);
    std::vector<NumericBinBoundary> bounds;
    const std::vector<uint16_t> got = assign_numeric_bins(v, c.bins, &bounds);
    ASSERT_EQ(got, ref.bins) << "seed " << seed;
    expect_same_boundaries(bounds, ref.boundaries);
    expect_same_boundaries(numeric_bin_boundaries(v, c.bins), ref.boundaries);
    for (size_t r = 0; r < v.size(); ++r)
      if (!std::isnan(v[r])) ASSERT_EQ(bin_for_value(bounds, v[r]), got[r]) << r;
  }
}

// The reference decides which formula applies, so the exact distinct count of each pool need not
// be known. In auto_small_n, N / 2 = 150 leaves 128 as the limit, so B = 128. In auto_n_below_256,
// 129 continuous values cap m at N / 2 = 64, so B = 64.
INSTANTIATE_TEST_SUITE_P(
    Reference, GeneratedColumns,
    ::testing::Values(GeneratedCase{"auto_few_distinct", 5000, 5, 0.1, NumericBins::automatic()},
                      GeneratedCase{"auto_128_distinct", 5000, 128, 0.0, NumericBins::automatic()},
                      GeneratedCase{"auto_129_distinct", 5000, 129, 0.0, NumericBins::automatic()},
                      GeneratedCase{"auto_many_distinct", 20000, 3000, 0.05, NumericBins::automatic()},
                      GeneratedCase{"auto_continuous", 30000, 0, 0.02, NumericBins::automatic()},
                      GeneratedCase{"auto_small_n", 300, 0, 0.0, NumericBins::automatic()},
                      GeneratedCase{"auto_n_below_256", 129, 0, 0.0, NumericBins::automatic()},
                      GeneratedCase{"fixed7_many_distinct", 8000, 2000, 0.1, NumericBins::fixed(7)},
                      GeneratedCase{"fixed128_continuous", 8000, 0, 0.0, NumericBins::fixed(128)},
                      GeneratedCase{"fixed128_few", 8000, 40, 0.0, NumericBins::fixed(128)},
                      GeneratedCase{"fixed1_continuous", 500, 0, 0.3, NumericBins::fixed(1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NumericBinning, HeavyDuplicateSpanningManyQuantiles) {
  // 40% of rows hold one value: its run covers dozens of Auto quantiles, leaving bins empty.
  std::mt19937_64 gen(9);
  std::vector<double> v(50000);
  // The other rows are uniform in [0, 1), built from the top 53 bits of a draw. With N = 50000 and
  // B = 128, the 0.25 run spans roughly 0.4 * 128 = 51 quantile positions, and those bins stay
  // empty.
  for (size_t i = 0; i < v.size(); ++i) v[i] = (gen() % 10 < 4) ? 0.25 : std::ldexp(double(gen() >> 11), -53);
  const Reference ref = reference_binning(v, NumericBins::automatic());
  std::vector<NumericBinBoundary> bounds;
  EXPECT_EQ(assign_numeric_bins(v, NumericBins::automatic(), &bounds), ref.bins);
  expect_same_boundaries(bounds, ref.boundaries);
}

TEST(NumericBinning, ValuesDifferingOnlyInLowBits) {
  // Keys that agree in all high digits and differ in the last few bits.
  std::vector<double> v;
  // The bit patterns share their high bits and differ by an offset below 3001. Neighbours are
  // therefore a few ulps apart, yet they must still sort and dedupe as separate keys.
  for (int i = 0; i < 3000; ++i) v.push_back(std::bit_cast<double>(0x3FF0000000000000ull + (i * 7919) % 3001));
  const Reference ref = reference_binning(v, NumericBins::automatic());
  EXPECT_EQ(assign_numeric_bins(v, NumericBins::automatic(), nullptr), ref.bins);
  const Reference fixed = reference_binning(v, NumericBins::fixed(100));
  EXPECT_EQ(assign_numeric_bins(v, NumericBins::fixed(100), nullptr), fixed.bins);
}

// The values are only 0, 1 and NaN, so both the feature column and the Boolean binned column use
// code 1 for 1, 0 for 0 and 2 for missing.
TEST(BuildColumns, BinaryCompatibleValuesBecomeBooleanCodes) {
  std::vector<double> v = {1.0, 0.0, kNaN, 1.0};
  const FeatureColumn fc = build_feature_column(v);
  EXPECT_EQ(fc.kind, FeatureColumn::Kind::Binary);
  EXPECT_EQ(fc.codes, (std::vector<uint8_t>{1, 0, 2, 1}));
  const BinnedFeatureColumn bc = build_binned_feature_column(v, NumericBins::automatic());
  EXPECT_EQ(bc.kind, BinnedFeatureColumn::Kind::Boolean);
  EXPECT_EQ(bc.u8, (std::vector<uint8_t>{1, 0, 2, 1}));
}

// A column with no values still counts as binary-compatible.
TEST(BuildColumns, EmptyColumnIsBinary) {
  EXPECT_EQ(build_feature_column(std::vector<double>{}).kind, FeatureColumn::Kind::Binary);
  EXPECT_EQ(build_binned_feature_column(std::vector<double>{}, NumericBins::automatic()).kind,
            BinnedFeatureColumn::Kind::Boolean);
}

// -0.0 is not bitwise 0.0, and 2.0 is neither 0 nor 1, so both columns stay Numeric with their
// values kept bitwise. Their automatic bins fit in U8.
TEST(BuildColumns, NegativeZeroOrOtherValuesMakeNumeric) {
  for (const std::vector<double>& v : {std::vector<double>{1.0, -0.0}, std::vector<double>{0.0, 2.0, kNaN}}) {
    const FeatureColumn fc = build_feature_column(v);
    EXPECT_EQ(fc.kind, FeatureColumn::Kind::Numeric);
    EXPECT_TRUE(std::equal(fc.values.begin(), fc.values.end(), v.begin(), v.end(), bitwise_equal));
    EXPECT_EQ(build_binned_feature_column(v, NumericBins::automatic()).kind, BinnedFeatureColumn::Kind::U8);
  }
}

TEST(BuildColumns, WideFixedBinsUseU16) {
  // A count above 255 is not reachable from callers, but the storage width must follow the bins.
  std::vector<double> v(400);
  std::iota(v.begin(), v.end(), 0.0);
  std::vector<NumericBinBoundary> bounds;
  // There are 400 distinct values and B = 300, so the mapping is g * 299 / 399. The last value
  // lands in bin 299, and since each step adds less than one, every bin is hit, which gives 300
  // boundaries. With 200 values B = 200, and the top bin, 199, fits in a byte.
  const BinnedFeatureColumn bc = build_binned_feature_column(v, NumericBins::fixed(300), &bounds);
  ASSERT_EQ(bc.kind, BinnedFeatureColumn::Kind::U16);
  EXPECT_EQ(bc.at(399), 299);
  EXPECT_EQ(bounds.size(), 300u);
  EXPECT_EQ(build_binned_feature_column(std::vector<double>(v.begin(), v.begin() + 200), NumericBins::fixed(300)).kind,
            BinnedFeatureColumn::Kind::U8);
}

// The expected lookup rule: return the first entry whose upper bound is >= the value, counting
// equality. Past every bound the result is the last entry's bin, and an empty list gives 0.
TEST(BinForValue, BoundaryRules) {
  const std::vector<NumericBinBoundary> b = {{0, -1.0}, {2, kNaN}, {3, 4.0}};
  EXPECT_EQ(bin_for_value(b, -5.0), 0);
  EXPECT_EQ(bin_for_value(b, -1.0), 0);
  EXPECT_EQ(bin_for_value(b, 0.0), 3);  // a NaN upper bound never matches
  EXPECT_EQ(bin_for_value(b, 4.0), 3);
  EXPECT_EQ(bin_for_value(b, 9.0), 3);  // above every bound: the last bin
  EXPECT_EQ(bin_for_value(std::vector<NumericBinBoundary>{}, 2.0), 0);
}

// The lookup must tell -0.0 from +0.0, so each zero maps back to the bin it was assigned.
TEST(BinForValue, SignedZerosMapBackToTheirOwnBins) {
  const std::vector<NumericBinBoundary> b = {{0, -0.0}, {1, 0.0}, {2, 1.0}};
  EXPECT_EQ(bin_for_value(b, -0.0), 0);
  EXPECT_EQ(bin_for_value(b, 0.0), 1);
}

}  // namespace
}  // namespace kestrune
