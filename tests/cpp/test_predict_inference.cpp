// InferenceTable: validation order, messages and the mapping of raw values onto bins.
#include <gtest/gtest.h>

#include <random>

#include "data/table.h"

#include "test_predict_fixtures.h"

namespace kestrune {
namespace {

using testing::kInf;
using testing::kNaN;
using testing::numeric;

// Binary preprocessing, which gives code 0 for false, 1 for true and 2 for missing.
const FeaturePreprocessing kBinary = FeaturePreprocessing::binary();

// An ok result records a failure and returns "<ok>", so a following EXPECT_EQ against a message
// also fails and shows a readable value.
std::string error_of(const Result<InferenceTable, PredictError>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// ---- numeric binning ---------------------------------------------------------------

struct BinCase {
  const char* name;
  FeaturePreprocessing pre;
  double value;
  uint16_t bin;
};

class NumericBinning : public ::testing::TestWithParam<BinCase> {};

// Each case must agree across three reads: binned_value, the resolved DataView's bin, and
// is_missing, which must be true exactly when the value is NaN.
TEST_P(NumericBinning, MapsValueToTrainingBin) {
  const BinCase& c = GetParam();
  // One column holding one value; the last argument is the row count.
  auto t = InferenceTable::from_columns({{c.value}}, {c.pre}, 1);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->binned_value(0, 0), c.bin);
  EXPECT_EQ(t->resolve().bin(0, 0), c.bin);
  EXPECT_EQ(t->is_missing(0, 0), std::isnan(c.value));
}

// Bounds 1, 2 and 5 map to bins 0, 1 and 2, and the missing bin is 128. For example, 1.5 takes bin
// 1 because 2.0 is the first bound that is >= 1.5.
const FeaturePreprocessing kThree = numeric({{0, 1.0}, {1, 2.0}, {2, 5.0}}, 128);

// Bounds are inclusive: a value equal to a bound stays in that bin. Values above the last bound,
// +inf included, take the last bin, and -inf takes bin 0. With no boundaries and a missing bin of
// 0, both 42 and NaN give 0. Bin numbers come from the list, not from positions, so 1.5 gives 3. A
// NaN bound never matches, so 1.0 skips {0, NaN} and takes bin 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumericBinning,
    ::testing::Values(BinCase{"below_first", kThree, -7.0, 0}, BinCase{"equal_first_bound", kThree, 1.0, 0},
                      BinCase{"just_above_first", kThree, std::nextafter(1.0, 2.0), 1},
                      BinCase{"equal_middle_bound", kThree, 2.0, 1}, BinCase{"equal_last_bound", kThree, 5.0, 2},
                      BinCase{"above_last_bound", kThree, 1e300, 2}, BinCase{"plus_inf", kThree, kInf, 2},
                      BinCase{"minus_inf", kThree, -kInf, 0}, BinCase{"nan_takes_missing_bin", kThree, kNaN, 128},
                      BinCase{"no_boundaries", numeric({}, 0), 42.0, 0},
                      BinCase{"no_boundaries_nan", numeric({}, 0), kNaN, 0},
                      BinCase{"ir_missing_bin", numeric({{0, 1.0}, {3, 2.0}}, 4), kNaN, 4},
                      BinCase{"sparse_bins_keep_their_numbers", numeric({{0, 1.0}, {3, 2.0}}, 4), 1.5, 3},
                      // Lists that are not ascending keep the first-match rule.
                      BinCase{"unsorted_first_match", numeric({{0, 5.0}, {1, 2.0}}), 1.0, 0},
                      BinCase{"unsorted_above_all_takes_last", numeric({{0, 5.0}, {1, 2.0}}), 6.0, 1},
                      BinCase{"nan_bound_never_matches", numeric({{0, kNaN}, {1, 3.0}}), 1.0, 1},
                      BinCase{"nan_bound_above_all", numeric({{0, 1.0}, {1, kNaN}}), 2.0, 1}),
    [](const ::testing::TestParamInfo<BinCase>& i) { return std::string(i.param.name); });

// The literal rule: first boundary whose bound is >= v, else the last boundary's bin.
uint16_t first_match_bin(const FeaturePreprocessing& p, double v) {
  // NaN is checked before the empty list, so NaN with no boundaries still returns missing_bin.
  if (std::isnan(v)) return p.missing_bin;
  if (p.boundaries.empty()) return 0;
  for (const NumericBinBoundary& b : p.boundaries)
    if (b.upper_bound >= v) return b.bin;
  return p.boundaries.back().bin;
}

// The fixed seed 11 makes the 300 trials repeatable; each trial checks the table against
// first_match_bin over random lists and values.
TEST(NumericBinningTwin, RandomListsMatchTheFirstMatchRule) {
  std::mt19937_64 rng(11);
  // pick(n) draws uniformly from [0, n-1].
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<std::pair<uint16_t, double>> bounds;
    // k can be 0, so empty boundary lists are included.
    const size_t k = pick(40);
    double ub = -5.0;
    // Three lists in four are non-decreasing, with steps of 0, 0.5 or 1.0, so repeated bounds
    // occur. The others draw each bound from -5 to 5 in steps of 0.5, in any order.
    const bool ascending = pick(4) != 0;
    for (size_t i = 0; i < k; ++i) {
      ub = ascending ? ub + 0.5 * static_cast<double>(pick(3)) : -5.0 + 0.5 * static_cast<double>(pick(21));
      // Bins are 0, 2, 4 and so on, so a bin number never equals its position after the first, and
      // about one bound in 30 is NaN.
      bounds.push_back({static_cast<uint16_t>(i * 2), pick(30) == 0 ? kNaN : ub});
    }
    // A missing bin of 200 cannot be confused with any boundary bin, since the largest is 78.
    const FeaturePreprocessing p = numeric(bounds, 200);
    std::vector<double> values;
    for (int i = 0; i < 200; ++i) {
      const size_t c = pick(10);
      // About a tenth of the values each are NaN, +inf and -inf; the rest run from -6 to 8.75 in
      // steps of 0.25, so they reach below every bound.
      values.push_back(c == 0 ? kNaN : c == 1 ? kInf : c == 2 ? -kInf : -6.0 + 0.25 * static_cast<double>(pick(60)));
    }
    auto t = InferenceTable::from_columns({values}, {p}, values.size());
    ASSERT_TRUE(t.ok());
    for (size_t r = 0; r < values.size(); ++r)
      ASSERT_EQ(t->binned_value(0, r), first_match_bin(p, values[r])) << "trial " << trial << " value " << values[r];
  }
}

// ---- binary values -----------------------------------------------------------------

TEST(InferenceBinary, AcceptsPlusZeroOneAndNaN) {
  // Three rows give the codes 0, 1 and 2. The missing row reads as nullopt through the boolean
  // accessor, as NaN through feature_value, and as missing_code 2 in the resolved view.
  auto t = InferenceTable::from_columns({{0.0, 1.0, kNaN}}, {kBinary}, 3);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->is_binary_feature(0));
  EXPECT_EQ(t->binned_value(0, 0), 0);
  EXPECT_EQ(t->binned_value(0, 1), 1);
  EXPECT_EQ(t->binned_value(0, 2), 2);
  EXPECT_EQ(t->binned_boolean_value(0, 0), std::optional<bool>(false));
  EXPECT_EQ(t->binned_boolean_value(0, 1), std::optional<bool>(true));
  EXPECT_EQ(t->binned_boolean_value(0, 2), std::nullopt);
  EXPECT_TRUE(t->is_missing(0, 2));
  EXPECT_FALSE(t->is_missing(0, 0));
  EXPECT_TRUE(std::isnan(t->feature_value(0, 2)));
  EXPECT_EQ(t->feature_value(0, 1), 1.0);
  const DataView v = t->resolve();
  EXPECT_TRUE(v.columns[0].boolean);
  EXPECT_EQ(v.columns[0].missing_code, 2);
  EXPECT_TRUE(v.binned_missing(0, 2));
  EXPECT_TRUE(std::isnan(v.raw_value(0, 2)));
}

// Any number at a binary feature routes as a numeric feature trained on {0, 1} would:
// v <= 0 false, v > 0 true, NaN missing.
struct BinaryRoute {
  const char* name;
  double value;
  // The expected code: 0 false, 1 true, 2 missing.
  uint8_t code;
};

class InferenceBinaryRoutes : public ::testing::TestWithParam<BinaryRoute> {};

TEST_P(InferenceBinaryRoutes, AnyNumberTakesACode) {
  const BinaryRoute& c = GetParam();
  auto t = InferenceTable::from_columns({{c.value}}, {kBinary}, 1);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->binned_value(0, 0), c.code);
  // The raw value the table reports (oblique projections read it) is the code.
  if (c.code != 2) EXPECT_EQ(t->feature_value(0, 0), static_cast<double>(c.code));
}

// Only the sign of the value matters: -0.0 counts as zero and gives 0, the smallest subnormal is
// above zero and gives 1, and +inf gives 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, InferenceBinaryRoutes,
    ::testing::Values(BinaryRoute{"plus_zero", 0.0, 0}, BinaryRoute{"minus_zero", -0.0, 0},
                      BinaryRoute{"negative", -3.0, 0}, BinaryRoute{"minus_inf", -kInf, 0},
                      BinaryRoute{"smallest_subnormal", std::numeric_limits<double>::denorm_min(), 1},
                      BinaryRoute{"half", 0.5, 1}, BinaryRoute{"one", 1.0, 1}, BinaryRoute{"count", 3.0, 1},
                      BinaryRoute{"plus_inf", kInf, 1}, BinaryRoute{"nan", kNaN, 2}),
    [](const ::testing::TestParamInfo<BinaryRoute>& i) { return std::string(i.param.name); });

// ---- check order --------------------------------------------------------------------

TEST(InferenceOrder, FeatureCountBeforeAnythingElse) {
  // Twelve columns against ten features: the count error comes before any check of the column
  // values.
  std::vector<std::vector<double>> cols(12, std::vector<double>{2.0});
  std::vector<FeaturePreprocessing> pre(10, kBinary);
  EXPECT_EQ(error_of(InferenceTable::from_columns(cols, pre, 1)),
            "Inference input has 12 features, but the model expects 10.");
}

// Each column's length is held against n_rows = 2, and the first bad column in feature order is
// named. In the second call, f0 (1 value) is named before f1 (3 values).
TEST(InferenceOrder, FirstColumnOfAnotherLength) {
  EXPECT_EQ(error_of(InferenceTable::from_columns({{0.0, 2.0}, {1.0}}, {kBinary, kBinary}, 2)),
            "Feature 'f1' has 1 values, expected 2.");
  EXPECT_EQ(error_of(InferenceTable::from_columns({{0.0}, {5.0, 5.0, 1.0}}, {kBinary, kBinary}, 2)),
            "Feature 'f0' has 1 values, expected 2.");
}

TEST(InferenceRows, RaggedRowsReportFirstBadRow) {
  const std::vector<FeaturePreprocessing> pre{kThree, kThree};
  // Row 1 has one value where the model has two features, and the error gives its index.
  EXPECT_EQ(error_of(InferenceTable::from_rows(RowBatch::from_rows({{1, 2}, {3}}), pre)),
            "Ragged inference row at index 1: expected 2 columns, found 1.");
  // Every row is held against the model's feature count, the first one included.
  EXPECT_EQ(error_of(InferenceTable::from_rows(RowBatch::from_rows({{1, 2, 3}, {4, 5, 6}}), pre)),
            "Ragged inference row at index 0: expected 2 columns, found 3.");

}

// Feature 0 uses kThree: 2.0 gives 1, NaN gives 128 and 7.0 gives 2. Feature 1 is binary: 1.0 and
// 0.0 give 1 and 0, and NaN gives 2.
TEST(InferenceRows, TransposesAndBinsEveryColumn) {
  auto t = InferenceTable::from_rows(RowBatch::from_rows({{2.0, 1.0}, {kNaN, 0.0}, {7.0, kNaN}}), {kThree, kBinary});
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->n_rows(), 3u);
  ASSERT_EQ(t->n_features(), 2u);
  EXPECT_EQ(t->binned_value(0, 0), 1);
  EXPECT_EQ(t->binned_value(0, 1), 128);
  EXPECT_EQ(t->binned_value(0, 2), 2);
  EXPECT_EQ(t->binned_value(1, 0), 1);
  EXPECT_EQ(t->binned_value(1, 2), 2);
  EXPECT_EQ(t->feature_value(0, 2), 7.0);
  EXPECT_EQ(t->canaries(), 0u);
  EXPECT_EQ(t->numeric_bin_cap(), 128u);
  EXPECT_EQ(t->binned_feature_count(), 2u);
  EXPECT_EQ(t->binned_column_kind(1), BinnedColumnKind::real(1));
  EXPECT_EQ(t->target_value(1), 0.0);
}

TEST(InferenceRows, StridedBorrowedBlockMatchesRows) {
  // Column-major storage read through strides.
  const std::vector<double> colmajor{2.0, kNaN, 7.0, 1.0, 0.0, kNaN};
  // In this layout, row r of column c is at index r + 3c. So row 2 of column 0 is 7.0, row 0 of
  // column 1 is 1.0, and row 2 of column 1 is NaN.
  auto t = InferenceTable::from_rows(RowBatch::borrowed(colmajor.data(), 3, 2, 1, 3), {kThree, kBinary});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->binned_value(0, 2), 2);
  EXPECT_EQ(t->binned_value(1, 0), 1);
  EXPECT_TRUE(t->is_missing(1, 2));
}

TEST(InferenceFromTable, MapsRawValuesOfTheRealFeatures) {
  // Two features and two canary copies: the canary columns are never read.
  auto table = Table::with_options(RowBatch::from_rows({{2.0, 1.0}, {kNaN, 0.0}, {7.0, kNaN}, {0.5, 1.0}}),
                                   {0.0, 0.0, 0.0, 0.0}, 2, NumericBins::fixed(4));
  ASSERT_TRUE(table.ok());
  ASSERT_EQ(table->binned_feature_count(), 6u);
  // The raw values are binned again with the model's lists. For example, 0.5 in row 3 gives bin 0
  // because it is <= 1.0.
  auto t = InferenceTable::from_table(*table, {kThree, kBinary});
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_EQ(t->n_features(), 2u);
  ASSERT_EQ(t->n_rows(), 4u);
  // The model's bins, not the table's own (fixed 4-bin) ones.
  EXPECT_EQ((std::vector<uint16_t>{t->binned_value(0, 0), t->binned_value(0, 1), t->binned_value(0, 2),
                                   t->binned_value(0, 3)}),
            (std::vector<uint16_t>{1, 128, 2, 0}));
  // Binary feature: 1.0 gives 1, 0.0 gives 0, and NaN gives 2.
  EXPECT_EQ((std::vector<uint16_t>{t->binned_value(1, 0), t->binned_value(1, 1), t->binned_value(1, 2)}),
            (std::vector<uint16_t>{1, 0, 2}));
  // A column order picks table features by position: the binary feature read as numeric.
  const std::vector<size_t> swapped{1, 0};
  // swapped[i] is the table column read for model feature i, so feature 0 reads column 1 (raw
  // value 1.0).
  auto s = InferenceTable::from_table(*table, {kThree, kBinary}, &swapped);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->feature_value(0, 0), 1.0);
  EXPECT_EQ(s->binned_value(1, 2), 1);  // 7.0 at the binary feature: true
  // The count compared is the table's 2 real features; the canary columns are not counted.
  EXPECT_EQ(error_of(InferenceTable::from_table(*table, {kThree})),
            "Inference input has 2 features, but the model expects 1.");
  EXPECT_EQ(error_of(InferenceTable::from_table(*table, {kThree, kThree, kThree})),
            "Inference input has 2 features, but the model expects 3.");
  // A sparse table's 0/1 values through numeric boundaries.
  auto sparse = Table::with_options(RowBatch::from_rows({{1.0}, {0.0}}), {0.0, 0.0}, 1, NumericBins::automatic());
  ASSERT_TRUE(sparse.ok() && sparse->is_sparse());
  // Sparse 0/1 values go through the numeric rule: 1.0 first fits under the 2.0 bound and gives
  // bin 3, and 0.0 fits under 0.5 and gives bin 0.
  auto n = InferenceTable::from_table(*sparse, {numeric({{0, 0.5}, {3, 2.0}})});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->binned_value(0, 0), 3);
  EXPECT_EQ(n->binned_value(0, 1), 0);
}

TEST(InferenceRows, ZeroRowsGiveEmptyTable) {
  // With no rows, the feature count still comes from the preprocessing list.
  auto t = InferenceTable::from_rows(RowBatch::from_rows({}), {kThree, kBinary});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->n_rows(), 0u);
  EXPECT_EQ(t->n_features(), 2u);
  EXPECT_EQ(t->resolve().n_rows, 0u);
}

// ---- named columns --------------------------------------------------------------------

struct NamedCase {
  const char* name;
  NamedColumns columns;
  // When the field is nullptr, the case must succeed.
  const char* message;  // nullptr: accepted
};

class InferenceNamed : public ::testing::TestWithParam<NamedCase> {};

TEST_P(InferenceNamed, ValidatesNames) {
  const NamedCase& c = GetParam();
  // With no model names given, the expected names are f0 and f1.
  auto t = InferenceTable::from_named_columns(c.columns, {kThree, kBinary});
  if (c.message == nullptr) {
    ASSERT_TRUE(t.ok()) << t.error().message();
    // The canonical columns are the ones read.
    EXPECT_EQ(t->n_rows(), c.columns.at("f0").size());
    EXPECT_EQ(t->feature_value(0, 0), c.columns.at("f0")[0]);
    EXPECT_EQ(t->feature_value(1, 0), c.columns.at("f1")[0]);
  } else {
    EXPECT_EQ(error_of(t), c.message);
  }
}

// Missing features are reported before unexpected ones, even when the name count is right, and
// unexpected names are reported in sorted name order, so 'b' comes before 'f9'. Near misses such
// as f-1, F1, f++1 or an index past the model are unexpected. 'f01' and 'f+1' are accepted without
// being read, but the first name in sorted order sets the row count: 'f+1' sorts before 'f0', so
// its 2 values make f0's single value an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, InferenceNamed,
    ::testing::Values(
        NamedCase{"missing_when_count_matches", {{"f0", {1.0}}, {"x", {1.0}}}, "Missing required feature 'f1'."},
        NamedCase{"missing_before_unexpected", {{"f0", {1.0}}, {"zz", {1.0}}, {"aa", {1.0}}},
                  "Missing required feature 'f1'."},
        NamedCase{"unexpected_extra", {{"f0", {1.0}}, {"f1", {1.0}}, {"f2", {1.0}}}, "Unexpected feature 'f2'."},
        NamedCase{"unexpected_in_name_order", {{"f0", {1.0}}, {"f1", {1.0}}, {"f9", {1.0}}, {"b", {1.0}}},
                  "Unexpected feature 'b'."},
        NamedCase{"minus_sign", {{"f0", {1.0}}, {"f1", {1.0}}, {"f-1", {1.0}}}, "Unexpected feature 'f-1'."},
        NamedCase{"space", {{"f0", {1.0}}, {"f1", {1.0}}, {"f 1", {1.0}}}, "Unexpected feature 'f 1'."},
        NamedCase{"two_plus_signs", {{"f0", {1.0}}, {"f1", {1.0}}, {"f++1", {1.0}}}, "Unexpected feature 'f++1'."},
        NamedCase{"bare_plus", {{"f0", {1.0}}, {"f1", {1.0}}, {"f+", {1.0}}}, "Unexpected feature 'f+'."},
        NamedCase{"bare_f", {{"f0", {1.0}}, {"f1", {1.0}}, {"f", {1.0}}}, "Unexpected feature 'f'."},
        NamedCase{"capital_f", {{"f0", {1.0}}, {"f1", {1.0}}, {"F1", {1.0}}}, "Unexpected feature 'F1'."},
        NamedCase{"overflow", {{"f0", {1.0}}, {"f1", {1.0}}, {"f18446744073709551616", {1.0}}},
                  "Unexpected feature 'f18446744073709551616'."},
        NamedCase{"max_u64_out_of_range", {{"f0", {1.0}}, {"f1", {1.0}}, {"f18446744073709551615", {1.0}}},
                  "Unexpected feature 'f18446744073709551615'."},
        NamedCase{"length_mismatch", {{"f0", {1.0, 2.0, 3.0}}, {"f1", {1.0, 0.0}}},
                  "Feature 'f1' has 2 values, expected 3."},
        // Row count from the first column in name order; f01 sorts before f1.
        NamedCase{"alias_sets_row_count", {{"f0", {1.0, 2.0}}, {"f01", {1.0}}, {"f1", {1.0, 0.0}}}, nullptr},
        NamedCase{"alias_ignored", {{"f0", {4.0}}, {"f01", {9.0, 9.0, 9.0}}, {"f1", {1.0}}}, nullptr},
        NamedCase{"plus_alias", {{"f+1", {5.0, 5.0}}, {"f0", {3.0}}, {"f1", {0.0}}},
                  "Feature 'f0' has 1 values, expected 2."},
        NamedCase{"canonical", {{"f0", {3.0}}, {"f1", {0.0}}}, nullptr}),
    [](const ::testing::TestParamInfo<NamedCase>& i) { return std::string(i.param.name); });

TEST(InferenceNamedColumns, EmptyMappingForEmptyModel) {
  // An empty mapping against an empty model succeeds with zero rows.
  auto t = InferenceTable::from_named_columns({}, {});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->n_rows(), 0u);
}

// A model trained on named columns matches its own names, in any order; "f{i}" means nothing
// to it.
TEST(InferenceNamedColumns, ModelNames) {
  const std::vector<std::string> names{"age", "smoker"};
  // Names are matched by value, whatever their order. Age 1.5 gives kThree bin 1, and smoker 1.0
  // gives binary 1.
  auto t = InferenceTable::from_named_columns({{"smoker", {1.0, 0.0}}, {"age", {7.0, 1.5}}}, {kThree, kBinary}, &names);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->feature_value(0, 0), 7.0);
  EXPECT_EQ(t->binned_value(0, 1), 1);
  EXPECT_EQ(t->binned_value(1, 0), 1);
  EXPECT_EQ(error_of(InferenceTable::from_named_columns({{"f0", {1.0}}, {"f1", {1.0}}}, {kThree, kBinary}, &names)),
            "Missing required feature 'age'.");
  EXPECT_EQ(error_of(InferenceTable::from_named_columns({{"age", {1.0}}, {"smoker", {1.0}}, {"f1", {1.0}}},
                                                        {kThree, kBinary}, &names)),
            "Unexpected feature 'f1'.");
  EXPECT_EQ(error_of(InferenceTable::from_named_columns({{"age", {1.0}}, {"smoker", {1.0, 0.0}}}, {kThree, kBinary},
                                                        &names)),
            "Feature 'smoker' has 2 values, expected 1.");
}

struct MatchCase {
  const char* name;
  std::vector<std::string> input;
  // order[i] is the input position of model name i.
  std::vector<size_t> order;  // empty: fails with `message`
  const char* message;
};

class FeatureNameMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(FeatureNameMatch, OrderOrFirstProblem) {
  const MatchCase& c = GetParam();
  // The model's names are b, a and c, in that order. For example, the input c, b, a gives {1, 2,
  // 0}, because b is at input position 1.
  auto r = match_feature_names(c.input, {"b", "a", "c"});
  if (c.message == nullptr) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.order);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Missing names follow model order and come before unexpected ones. Unexpected names follow input
// order. For duplicates, 'a' is named because its repeat at position 3 comes before the repeat of
// c. An empty input reports the first model name.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeatureNameMatch,
    ::testing::Values(MatchCase{"same_order", {"b", "a", "c"}, {0, 1, 2}, nullptr},
                      MatchCase{"any_order", {"c", "b", "a"}, {1, 2, 0}, nullptr},
                      MatchCase{"missing_in_model_order", {"x", "y", "c"}, {}, "Missing required feature 'b'."},
                      MatchCase{"missing_before_unexpected", {"a", "c", "zz"}, {}, "Missing required feature 'b'."},
                      MatchCase{"unexpected_in_input_order", {"z", "a", "b", "c", "y"}, {},
                                "Unexpected feature 'z'."},
                      MatchCase{"duplicate_first", {"c", "a", "b", "a", "c"}, {}, "Duplicate feature 'a'."},
                      MatchCase{"empty_input", {}, {}, "Missing required feature 'b'."}),
    [](const ::testing::TestParamInfo<MatchCase>& i) { return std::string(i.param.name); });

// ---- sparse binary columns -----------------------------------------------------------

TEST(InferenceSparse, SetsListedRows) {
  // The lists give the rows that hold 1: row 3 is listed twice and still reads 1, and unlisted
  // rows read 0 and are never missing.
  auto t = InferenceTable::from_sparse_binary_columns(4, 2, {{1, 3, 3}, {}}, {kBinary, kBinary});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->binned_value(0, 0), 0);
  EXPECT_EQ(t->binned_value(0, 1), 1);
  EXPECT_EQ(t->binned_value(0, 3), 1);
  EXPECT_EQ(t->binned_value(1, 3), 0);
  EXPECT_FALSE(t->is_missing(1, 0));
}

TEST(InferenceSparse, Errors) {
  std::vector<FeaturePreprocessing> five(5, kBinary);
  std::vector<std::vector<uint32_t>> lists(5);
  lists[4] = {2, 10};
  // A row index of 10 with 10 rows is reported as index + 1, that is 11 values.
  EXPECT_EQ(error_of(InferenceTable::from_sparse_binary_columns(10, 5, lists, five)),
            "Feature 'f4' has 11 values, expected 10.");

  std::vector<FeaturePreprocessing> mixed{kBinary, kBinary, kThree};
  // A numeric feature fails even though its column lists no rows.
  EXPECT_EQ(error_of(InferenceTable::from_sparse_binary_columns(3, 3, {{0}, {}, {}}, mixed)),
            "Feature 2 at row 0 must be binary for inference, found 1.");
  // Column order decides: column 0's bad row index comes before column 2's numeric type.
  EXPECT_EQ(error_of(InferenceTable::from_sparse_binary_columns(3, 3, {{3}, {}, {}}, mixed)),
            "Feature 'f0' has 4 values, expected 3.");

  // The declared feature count (4) is checked against the model (3).
  EXPECT_EQ(error_of(InferenceTable::from_sparse_binary_columns(3, 4, {{}, {}, {}}, mixed)),
            "Inference input has 4 features, but the model expects 3.");
  // Fewer lists than features: the dense conversion sees the list count.
  EXPECT_EQ(error_of(InferenceTable::from_sparse_binary_columns(3, 3, {{}, {}}, {kBinary, kBinary, kBinary})),
            "Inference input has 2 features, but the model expects 3.");
  // More lists than features is refused rather than read past the model's features.
  EXPECT_EQ(error_of(InferenceTable::from_sparse_binary_columns(3, 2, {{}, {}, {}}, {kBinary, kBinary})),
            "Inference input has 3 features, but the model expects 2.");
}

TEST(InferenceSparse, ZeroRows) {
  auto t = InferenceTable::from_sparse_binary_columns(0, 1, {{}}, {kBinary});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->n_rows(), 0u);
}

// ---- projected constructors, projected view, compact columns --------------------------

TEST(InferenceProjected, RowsValidateAllFeaturesButKeepUsedOnes) {
  const std::vector<FeaturePreprocessing> pre{kThree, kBinary, kThree, kBinary};
  // Rows are validated against all four features, but only features 0 and 2 are kept, as projected
  // features 0 and 1.
  auto t = InferenceTable::from_rows_projected(RowBatch::from_rows({{2.0, 1.0, 7.0, 0.0}, {kNaN, 0.0, 1.0, 1.0}}),
                                               pre, {0, 2});
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->n_features(), 2u);
  EXPECT_EQ(t->binned_value(0, 0), 1);
  EXPECT_EQ(t->binned_value(0, 1), 128);
  EXPECT_EQ(t->feature_value(1, 0), 7.0);
  // Row lengths are checked against every model feature.
  EXPECT_EQ(error_of(InferenceTable::from_rows_projected(RowBatch::from_rows({{2.0, 7.0}}), pre, {0, 2})),
            "Ragged inference row at index 0: expected 4 columns, found 2.");
  auto routed = InferenceTable::from_rows_projected(RowBatch::from_rows({{2.0, 5.0, 7.0, 0.5}}), pre, {0, 3});
  ASSERT_TRUE(routed.ok());
  // Projected feature 1 is model feature 3, which is binary, so 0.5 gives 1.
  EXPECT_EQ(routed->binned_value(1, 0), 1);
}

TEST(InferenceProjected, NamedColumnsCheckNamesAgainstAllFeatures) {
  const std::vector<FeaturePreprocessing> pre{kThree, kBinary, kThree};
  // Only feature 0 is used, but the names are still checked against all three model features.
  EXPECT_EQ(error_of(InferenceTable::from_named_columns_projected({{"f0", {1.0}}, {"f2", {1.0}}}, pre, {0})),
            "Missing required feature 'f1'.");
  EXPECT_EQ(error_of(InferenceTable::from_named_columns_projected(
                {{"f0", {1.0}}, {"f1", {1.0}}, {"f2", {1.0}}, {"f3", {1.0}}}, pre, {0})),
            "Unexpected feature 'f3'.");
  // Exactly n names: only the used columns must exist and match the row count.
  auto ok = InferenceTable::from_named_columns_projected({{"f0", {4.0, 5.0}}, {"f2", {3.0, 1.0}}, {"x", {}}}, pre, {0, 2});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->n_rows(), 2u);
  EXPECT_EQ(ok->feature_value(1, 1), 1.0);
  // f1 is used but absent, so it is missing, even though 'x' fills the count.
  EXPECT_EQ(error_of(InferenceTable::from_named_columns_projected({{"f0", {4.0}}, {"f2", {3.0}}, {"x", {}}}, pre, {1})),
            "Missing required feature 'f1'.");
  // f2 is used and has 2 values, while the row count of 1 comes from f0, the first name in order.
  EXPECT_EQ(error_of(InferenceTable::from_named_columns_projected({{"f0", {4.0}}, {"f1", {1.0}}, {"f2", {3.0, 1.0}}},
                                                                  pre, {2})),
            "Feature 'f2' has 2 values, expected 1.");
}

TEST(InferenceProjected, SparseColumns) {
  const std::vector<FeaturePreprocessing> pre{kThree, kBinary, kThree, kBinary};
  // Numeric feature 0 is not used; feature 3 has no row list and is all zeros.
  auto t = InferenceTable::from_sparse_binary_columns_projected(3, 4, {{}, {0, 2}}, pre, {1, 3});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->binned_value(0, 0), 1);
  EXPECT_EQ(t->binned_value(0, 1), 0);
  EXPECT_EQ(t->binned_value(1, 2), 0);
  // A used numeric feature reports its position in the used list.
  EXPECT_EQ(error_of(InferenceTable::from_sparse_binary_columns_projected(3, 4, {}, pre, {1, 2})),
            "Feature 1 at row 0 must be binary for inference, found 1.");
  // A bad row index names the model feature.
  EXPECT_EQ(error_of(InferenceTable::from_sparse_binary_columns_projected(3, 4, {{}, {}, {}, {3}}, pre, {3})),
            "Feature 'f3' has 4 values, expected 3.");
  // The declared feature count of 5 is checked against all 4 model features.
  EXPECT_EQ(error_of(InferenceTable::from_sparse_binary_columns_projected(3, 5, {}, pre, {1})),
            "Inference input has 5 features, but the model expects 4.");
}

TEST(ProjectedView, ForwardsToTheProjectedColumns) {
  auto inner = InferenceTable::from_rows(RowBatch::from_rows({{2.0, 1.0, 7.0}, {kNaN, kNaN, 0.5}}),
                                         {kThree, kBinary, kThree});
  ASSERT_TRUE(inner.ok());
  // View feature i reads inner feature {2, 1}[i], so view feature 0 is inner feature 2, where 7.0
  // gives bin 2. View feature 1 is the binary feature, whose row 1 is NaN.
  const ProjectedTableView view(*inner, {2, 1});
  EXPECT_EQ(view.n_features(), 2u);
  EXPECT_EQ(view.n_rows(), 2u);
  EXPECT_EQ(view.binned_value(0, 0), 2);
  EXPECT_TRUE(view.is_binary_feature(1));
  EXPECT_EQ(view.binned_boolean_value(1, 1), std::nullopt);
  // The column kind carries the inner feature index 2, not the view index.
  EXPECT_EQ(view.binned_column_kind(0), BinnedColumnKind::real(2));
  EXPECT_EQ(view.feature_value(0, 1), 0.5);
  const DataView v = view.resolve();
  // The resolved view has just the two projected columns. There 0.5 gives bin 0 and NaN is
  // missing.
  ASSERT_EQ(v.binned_count, 2u);
  EXPECT_EQ(v.bin(0, 0), 2);
  EXPECT_EQ(v.bin(0, 1), 0);
  EXPECT_TRUE(v.binned_missing(1, 1));
  EXPECT_EQ(v.raw_value(0, 1), 0.5);
}

TEST(CompactColumns, NarrowestWidth) {
  // U8 is chosen while every value fits in 8 bits; a single 256 switches the column to U16, and an
  // empty column stays U8.
  EXPECT_EQ(compact_binned_column({0, 255}).kind, CompactBinnedColumn::Kind::U8);
  EXPECT_EQ(compact_binned_column({0, 255}).u8, (std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(compact_binned_column({0, 256}).kind, CompactBinnedColumn::Kind::U16);
  EXPECT_EQ(compact_binned_column({0, 256}).u16, (std::vector<uint16_t>{0, 256}));
  EXPECT_EQ(compact_binned_column({}).kind, CompactBinnedColumn::Kind::U8);
  // The binary column gives codes 0 and 2. The kThree column gives 2 for 7.0 and 128 for NaN, and
  // both columns fit in U8.
  auto t = InferenceTable::from_columns({{0.0, kNaN}, {7.0, kNaN}}, {kBinary, kThree}, 2);
  ASSERT_TRUE(t.ok());
  const ColumnMajorBinnedMatrix m = ColumnMajorBinnedMatrix::from_table(*t);
  EXPECT_EQ(m.n_rows, 2u);
  ASSERT_EQ(m.columns.size(), 2u);
  EXPECT_EQ(m.columns[0].u8, (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(m.columns[1].u8, (std::vector<uint8_t>{2, 128}));
}

// ---- messages ---------------------------------------------------------------------------

TEST(PredictErrorMessages, EveryVariant) {
  // Only kind is set; the other fields keep their value-initialized defaults until a case fills
  // them.
  auto make = [](PredictError::Kind k) {
    PredictError e{};
    e.kind = k;
    return e;
  };
  EXPECT_EQ(PredictError::proba_requires_classification().message(),
            "predict_proba is only available for classification models.");
  PredictError e = make(PredictError::Kind::NullValue);
  e.name = "f3";
  e.row = 7;
  EXPECT_EQ(e.message(), "Feature 'f3' contains a null value at row 7.");
  e = make(PredictError::Kind::UnsupportedFeatureType);
  e.name = "f1";
  e.dtype = "object";
  EXPECT_EQ(e.message(), "Feature 'f1' has unsupported dtype 'object'.");
  e = make(PredictError::Kind::Polars);
  e.name = "boom";
  EXPECT_EQ(e.message(), "Polars inference failed: boom.");
  e = make(PredictError::Kind::MissingFeature);
  e.name = "f2";
  EXPECT_EQ(e.message(), "Missing required feature 'f2'.");
  e = make(PredictError::Kind::UnexpectedFeature);
  e.name = "q";
  EXPECT_EQ(e.message(), "Unexpected feature 'q'.");
  // Feature names are 'f' followed by the decimal index.
  EXPECT_EQ(feature_name(0), "f0");
  EXPECT_EQ(feature_name(12), "f12");
}

}  // namespace
}  // namespace kestrune
