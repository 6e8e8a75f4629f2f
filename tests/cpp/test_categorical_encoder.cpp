// The table encoder on hand-computed cases: dummy and target blocks, detection, its errors,
// the input columns it reads (dictionaries in any shape), the signal strength and the shuffle.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "data/categorical_encoder.h"
#include "data/categorical_signal.h"
#include "data/table.h"
#include "test_categorical_fixtures.h"

namespace kestrune {
namespace {

using namespace testing;
using Kind = TableCategoricalError::Kind;

// Aborts after recording the failure, because every caller goes on to read the encoder. Names
// default to none.
TableCategoricalEncoder fit_ok(const std::vector<CategoricalRow>& rows, const std::vector<double>& targets,
                               TableCategoricalConfig config, std::vector<std::string> names = {}) {
  auto e = TableCategoricalEncoder::fit(columns_of(rows), targets, std::move(names), config);
  if (!e.ok()) {
    ADD_FAILURE() << e.error().message();
    std::abort();
  }
  return std::move(*e);
}

// On failure, records it and returns no rows, so a following expect_rows fails on the row count.
std::vector<std::vector<double>> encode_rows(const TableCategoricalEncoder& enc, const CategoricalColumns& cols) {
  auto out = enc.transform_rows(cols, nullptr);
  if (!out.ok()) {
    ADD_FAILURE() << out.error().message();
    return {};
  }
  std::vector<std::vector<double>> rows;
  for (size_t r = 0; r < out->n_rows; ++r) rows.push_back(out->row(r));
  return rows;
}

TableCategoricalConfig dummy() {
  TableCategoricalConfig c;
  c.strategy = TableCategoricalStrategy::Dummy;
  return c;
}
// Leaves the strategy at its default. The tests built on it read target_specs, so that default
// encodes by target.
TableCategoricalConfig target(double s) {
  TableCategoricalConfig c;
  c.target_smoothing = s;
  return c;
}

// NaN never compares equal, so an expected NaN is checked with isnan. The ASSERTs stop this helper
// at the first size difference.
void expect_rows(const std::vector<std::vector<double>>& got, const std::vector<std::vector<double>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t r = 0; r < got.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size()) << "row " << r;
    for (size_t j = 0; j < got[r].size(); ++j) {
      if (std::isnan(want[r][j])) EXPECT_TRUE(std::isnan(got[r][j])) << "row " << r << " value " << j;
      else EXPECT_DOUBLE_EQ(got[r][j], want[r][j]) << "row " << r << " value " << j;
    }
  }
}

TEST(DummyEncoding, OneValuePerCategoryAndOneForAnythingElse) {
  const auto enc = fit_ok({{T("red")}, {T("blue")}, {T("red")}}, {0, 1, 0}, dummy());
  ASSERT_EQ(enc.dummy_specs.size(), 1u);
  EXPECT_EQ(enc.dummy_specs[0].categories, (std::vector<std::string>{"red", "blue"}));
  // Categories are kept in order of first appearance (red, blue), plus one last column. An unseen
  // text, a missing cell and a number all set that last column: "green", M() and N(3.0) each give
  // {0, 0, 1}.
  expect_rows(encode_rows(enc, columns_of({{T("blue")}, {T("green")}, {M()}, {N(3.0)}, {T("red")}})),
              {{0, 1, 0}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {1, 0, 0}});
}

TEST(DummyEncoding, BlocksFollowThePassthroughColumns) {
  // Column 1 holds only numbers: passthrough, written first; a text cell there reads NaN.
  const auto enc = fit_ok({{T("x"), N(1.5), T("p")}, {T("y"), N(2.5), T("q")}}, {0, 1}, dummy());
  EXPECT_EQ(enc.passthrough, (std::vector<uint64_t>{1}));
  // One passthrough value, plus two text columns of 2 categories and 1 "other" value each. The
  // layout gives, for each output value, the input column it comes from.
  EXPECT_EQ(enc.encoded_width(), 1u + 3u + 3u);
  EXPECT_EQ(enc.encoded_layout(), (std::vector<uint64_t>{1, 0, 0, 0, 2, 2, 2}));
  // In column 2, N(1.0) matches neither "p" nor "q", so it takes the "other" value.
  expect_rows(encode_rows(enc, columns_of({{T("y"), T("oops"), T("p")}, {M(), N(4.0), N(1.0)}})),
              {{kCatNaN, 0, 1, 0, 1, 0, 0}, {4.0, 0, 0, 1, 0, 0, 1}});
}

TEST(DummyEncoding, AColumnWithoutCategoriesGivesTheUnmatchedValueOnly) {
  TableCategoricalConfig c = dummy();
  c.features = std::vector<uint64_t>{0};
  const auto enc = fit_ok({{N(1.0)}, {M()}}, {0, 1}, c);
  ASSERT_EQ(enc.dummy_specs.size(), 1u);
  EXPECT_TRUE(enc.dummy_specs[0].categories.empty());
  // A listed column with no text at fit has an empty category list, so every cell, a number or a
  // text, encodes as 1.0.
  expect_rows(encode_rows(enc, columns_of({{N(2.0)}, {T("a")}})), {{1.0}, {1.0}});
}

TEST(TargetEncoding, SmoothedMeansAndPriors) {
  // prior 0.5; "a" seen twice with targets 1, 1: (2 + 20 * 0.5) / 22.
  const auto enc = fit_ok({{T("a")}, {T("a")}, {T("b")}, {T("b")}}, {1, 1, 0, 0}, target(20.0));
  ASSERT_EQ(enc.target_specs.size(), 1u);
  EXPECT_EQ(enc.target_specs[0].priors, (std::vector<double>{0.5}));
  EXPECT_DOUBLE_EQ(enc.target_specs[0].mapping.at("a")[0], 12.0 / 22.0);
  // "b": (0 + 20 * 0.5) / 22 = 10/22. The unseen text, the number and the missing cell all take
  // the prior 0.5.
  expect_rows(encode_rows(enc, columns_of({{T("a")}, {T("b")}, {T("unseen")}, {N(1.0)}, {M()}})),
              {{12.0 / 22.0}, {10.0 / 22.0}, {0.5}, {0.5}, {0.5}});
}

TEST(TargetEncoding, NonTextRowsCountInThePriorOnly) {
  // Smoothing 0: the plain category mean; the missing row's target 4 moves only the prior.
  const auto enc = fit_ok({{T("a")}, {T("a")}, {M()}, {N(9.0)}}, {1, 2, 4, 5}, target(0.0));
  // Prior (1 + 2 + 4 + 5) / 4 = 3, and "a" = (1 + 2) / 2 = 1.5. Only text cells get a mapping
  // entry.
  EXPECT_EQ(enc.target_specs[0].priors, (std::vector<double>{3.0}));
  EXPECT_EQ(enc.target_specs[0].mapping.at("a"), (std::vector<double>{1.5}));
  EXPECT_EQ(enc.target_specs[0].mapping.size(), 1u);
}

TEST(TargetEncoding, OverridesComeBeforeTheDefaultSmoothing) {
  TableCategoricalConfig c = target(0.0);
  // Keyed by column index: column 1 uses 2.0, while column 0 keeps the default 0.0, so its "a" is
  // the plain mean 1.0.
  c.smoothing_overrides[1] = 2.0;
  const auto enc = fit_ok({{T("a"), T("a")}, {T("b"), T("a")}}, {1, 3}, c);
  EXPECT_EQ(enc.target_specs[0].mapping.at("a"), (std::vector<double>{1.0}));
  // Column 1: (4 + 2 * 2) / (2 + 2).
  EXPECT_EQ(enc.target_specs[1].mapping.at("a"), (std::vector<double>{2.0}));
}

TEST(Detection, OneTextCellMakesAColumnCategorical) {
  const auto cols = columns_of({{N(1.0), N(2.0), M()}, {N(3.0), T("x"), M()}});
  auto found = resolve_categorical_features(cols, std::nullopt);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (std::vector<uint64_t>{1}));
  // Listed indices come back sorted and without duplicates: {2, 0, 2} gives {0, 2}. Column 2 holds
  // only missing cells, yet it is kept because it was listed.
  auto listed = resolve_categorical_features(cols, std::vector<uint64_t>{2, 0, 2});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<uint64_t>{0, 2}));
}

TEST(DistinctCategories, OrderOfFirstAppearance) {
  // Numbers and missing cells are skipped, and a repeated text keeps its first position.
  const auto cols = columns_of({{T("b")}, {N(1)}, {T("a")}, {T("b")}, {T("c")}, {M()}, {T("a")}});
  EXPECT_EQ(distinct_categories(cols, 0), (std::vector<std::string>{"b", "a", "c"}));
}

// Dictionaries as data frames hand them over: unused entries, a text listed twice, any order.
// Encoding must read the cells, not the dictionary.
TEST(InputColumns, DictionaryShapeDoesNotChangeTheEncoding) {
  CategoricalColumns odd;
  odd.n_rows = 6;
  CategoricalColumn col;
  col.dictionary = {"unused", "b", "a", "b", "c"};
  // Codes 3, 2, 1 and 4 name "b", "a", "b" and "c". Entry 0 is never used, and kNotText rows read
  // `values` instead.
  col.codes = {3, 2, CategoricalColumn::kNotText, 1, 4, CategoricalColumn::kNotText};
  col.values = {0, 0, 5.0, 0, 0, kCatNaN};
  odd.columns.push_back(col);
  const auto plain = columns_of({{T("b")}, {T("a")}, {N(5.0)}, {T("b")}, {T("c")}, {M()}});
  const std::vector<double> targets{1, 0, 1, 1, 0, 0};
  for (TableCategoricalConfig config : {dummy(), target(3.0)}) {
    auto a = TableCategoricalEncoder::fit(odd, targets, {}, config);
    auto b = TableCategoricalEncoder::fit(plain, targets, {}, config);
    ASSERT_TRUE(a.ok() && b.ok());
    // Equal fitted encoders show that category order and priors come from the cells, not from the
    // dictionary order.
    EXPECT_EQ(*a, *b);
    expect_rows(encode_rows(*a, odd), encode_rows(*b, plain));
  }
  EXPECT_EQ(distinct_categories(odd, 0), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(InputColumns, FromRowsKeepsEveryCell) {
  // Negative zero, an empty text and missing cells must all come back unchanged through cell().
  const std::vector<CategoricalRow> rows{{T("a"), N(1.0), M()}, {N(-0.0), T("a"), M()}, {M(), T("b"), T("")}};
  const auto cols = columns_of(rows);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(cols.cell(r, c), rows[r][c]) << r << "," << c;
  EXPECT_TRUE(cols.columns[2].values.empty());  // no number in that column
}

// `name` becomes the suffix of each instantiated test's name.
struct ErrorCase {
  const char* name;
  std::function<TableCategoricalError()> run;
  Kind kind;
  const char* message;
};

TableCategoricalError fit_error(const CategoricalColumns& cols, std::vector<double> targets,
                                TableCategoricalConfig config) {
  auto e = TableCategoricalEncoder::fit(cols, targets, {}, config);
  if (e.ok()) {
    ADD_FAILURE() << "fitted";
    // Returns a default error after recording the failure, so the case still reaches its kind and
    // message checks.
    return {};
  }
  return e.error();
}

TableCategoricalError transform_error(const std::vector<CategoricalRow>& train, const CategoricalColumns& cols,
                                      const std::vector<std::string>* names = nullptr) {
  // Fits with all targets 1 and training names {"a", "b"}, then transforms `cols` with the given
  // names, or none.
  const auto enc = fit_ok(train, std::vector<double>(train.size(), 1.0), target(1.0), {"a", "b"});
  auto out = enc.transform_rows(cols, names);
  if (out.ok()) {
    ADD_FAILURE() << "transformed";
    return {};
  }
  return out.error();
}

class EncoderErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(EncoderErrors, KindAndMessage) {
  const TableCategoricalError e = GetParam().run();
  EXPECT_EQ(e.kind, GetParam().kind);
  EXPECT_EQ(e.message(), GetParam().message);
}

// The training names in reverse order: the columns' names no longer line up with the training
// columns.
const std::vector<std::string> kSwapped{"b", "a"};

INSTANTIATE_TEST_SUITE_P(
    Table, EncoderErrors,
    ::testing::Values(
        ErrorCase{"no_rows", [] { return CategoricalColumns::from_rows({}).error(); }, Kind::EmptyRows,
                  "Categorical inputs cannot be empty."},
        ErrorCase{"no_rows_fit", [] { return fit_error({}, {}, target(1.0)); }, Kind::EmptyRows,
                  "Categorical inputs cannot be empty."},
        ErrorCase{"ragged",
                  [] { return CategoricalColumns::from_rows({{T("a"), N(1)}, {T("b"), N(2)}, {T("c")}}).error(); },
                  Kind::RaggedRow, "Ragged row at index 2: expected 2 columns, found 1."},
        ErrorCase{"short_column",
                  [] {
                    CategoricalColumns c = columns_of({{T("a"), N(1)}, {T("b"), N(2)}, {T("c"), N(3)}});
                    // Column 1 is shorter than n_rows. Fit reports this as a ragged row instead of
                    // reading past its values.
                    c.columns[1].values.resize(1);
                    return fit_error(c, {1, 2, 3}, target(1.0));
                  },
                  Kind::RaggedRow, "Ragged row at index 1: expected 2 columns, found 1."},
        ErrorCase{"code_outside_dictionary",
                  [] {
                    CategoricalColumns c = columns_of({{T("a")}, {T("b")}});
                    // Code 2 in a dictionary of two texts, whose valid codes are 0 and 1.
                    c.columns[0].codes[1] = 2;
                    return fit_error(c, {1, 2}, dummy());
                  },
                  Kind::InvalidCategoryCode,
                  "Categorical column 0 holds the code 2 at row 1, outside its dictionary of 2 texts."},
        ErrorCase{"target_length", [] { return fit_error(columns_of({{T("a")}, {T("b")}}), {1}, target(1.0)); },
                  Kind::TargetLengthMismatch, "Categorical training rows/targets length mismatch: 2 rows vs 1 targets."},
        ErrorCase{"negative_smoothing", [] { return fit_error(columns_of({{T("a")}}), {1}, target(-5.0)); },
                  Kind::InvalidTargetSmoothing, "target_smoothing must be finite and non-negative. Found -5."},
        ErrorCase{"nan_smoothing", [] { return fit_error(columns_of({{T("a")}}), {1}, target(kCatNaN)); },
                  Kind::InvalidTargetSmoothing, "target_smoothing must be finite and non-negative. Found NaN."},
        ErrorCase{"infinite_smoothing_dummy",
                  [] {
                    TableCategoricalConfig c = dummy();
                    // Smoothing is checked even under dummy encoding, where no target mapping is
                    // built.
                    c.target_smoothing = std::numeric_limits<double>::infinity();
                    return fit_error(columns_of({{T("a")}}), {1}, c);
                  },
                  Kind::InvalidTargetSmoothing, "target_smoothing must be finite and non-negative. Found inf."},
        ErrorCase{"negative_override",
                  [] {
                    TableCategoricalConfig c = target(1.0);
                    // Per-column overrides pass the same check as the default smoothing.
                    c.smoothing_overrides[0] = -0.25;
                    return fit_error(columns_of({{T("a")}}), {1}, c);
                  },
                  Kind::InvalidTargetSmoothing, "target_smoothing must be finite and non-negative. Found -0.25."},
        ErrorCase{"feature_index",
                  [] {
                    TableCategoricalConfig c = target(1.0);
                    c.features = std::vector<uint64_t>{5};
                    // Index 5 against a table of 3 columns.
                    return fit_error(columns_of({{T("a"), N(1), N(2)}}), {1}, c);
                  },
                  Kind::InvalidFeatureIndex, "Invalid categorical feature index 5 for feature count 3."},
        ErrorCase{"names_reordered",
                  [] { return transform_error({{T("x"), N(1)}}, columns_of({{N(1), T("x")}}), &kSwapped); },
                  Kind::ColumnMismatch, "Prediction columns do not match the categorical training columns."},
        ErrorCase{"too_few_columns", [] { return transform_error({{N(1), T("x")}}, columns_of({{N(1)}})); },
                  Kind::ColumnMismatch, "Prediction columns do not match the categorical training columns."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Transform, ExtraTrailingColumnsAreIgnoredAndNoRowsGiveNothing) {
  const auto enc = fit_ok({{T("x"), N(1)}, {T("y"), N(2)}}, {0, 1}, target(1.0));
  // Columns past the training width are dropped, so the wide row encodes like the two-column one.
  const auto wide = encode_rows(enc, columns_of({{T("x"), N(5), T("extra")}}));
  expect_rows(wide, encode_rows(enc, columns_of({{T("x"), N(5)}})));
  // A table with no rows and no columns encodes to zero rows and no values, with no error.
  auto none = enc.transform_rows(CategoricalColumns{}, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->n_rows, 0u);
  EXPECT_TRUE(none->values.empty());
}

// An ID-like column under dummy encoding: a table of rows x categories that no machine holds
// is refused with the column's name before anything that size is allocated.
TEST(Transform, DummyTableBeyondMemoryNamesTheColumn) {
  // 300000 distinct ids give a dummy block of 300000 + 1 values per row, about 9e10 cells. Fitting
  // only records the categories and succeeds; transform_rows is the call that refuses.
  constexpr size_t n = 300000;
  CategoricalColumns cols;
  cols.n_rows = n;
  cols.columns.resize(2);
  cols.columns[0].values.assign(n, 1.0);
  CategoricalColumn& ids = cols.columns[1];
  for (size_t r = 0; r < n; ++r) {
    ids.dictionary.push_back("u" + std::to_string(r));
    ids.codes.push_back(static_cast<int32_t>(r));
  }
  auto enc = TableCategoricalEncoder::fit(cols, std::vector<double>(n, 1.0), {"age", "user_id"}, dummy());
  ASSERT_TRUE(enc.ok());
  auto out = enc->transform_rows(cols, nullptr);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind, Kind::EncodedTableTooLarge);
  const std::string msg = out.error().message();
  EXPECT_EQ(msg.rfind("Dummy encoding of column 'user_id' (300000 categories) needs ", 0), 0u) << msg;
  EXPECT_NE(msg.find(" for 300000 rows, more than the "), std::string::npos) << msg;
  EXPECT_NE(msg.find(" of memory available; use categorical_strategy='target' or 'fisher'."), std::string::npos)
      << msg;
}

TEST(SignalStrength, HandComputed) {
  // prior 0.5; s = 2: a: (2*0.5 + 2) / (2 + 2) - 0.5 = 0.25, b: (1 + 0) / 4 - 0.5 = -0.25;
  // (2 * 0.0625 + 2 * 0.0625) / 5 targets (the missing row counts in the prior and divisor).
  const auto cols = columns_of({{T("a")}, {T("b")}, {T("a")}, {T("b")}, {M()}});
  const std::vector<double> targets{1, 0, 1, 0, 0.5};
  EXPECT_DOUBLE_EQ(category_signal_strength(cols, targets, 0, 2.0), 0.25 / 5.0);
  // A column with no text gives 0, and so do empty targets.
  EXPECT_EQ(category_signal_strength(columns_of({{N(1)}, {M()}}), {1, 2}, 0, 2.0), 0.0);
  EXPECT_EQ(category_signal_strength(cols, {}, 0, 2.0), 0.0);
}

TEST(SignalStrength, CategoryOrderDoesNotDependOnTheDictionary) {
  const auto a = columns_of({{T("q")}, {T("p")}, {T("r")}, {T("p")}});
  CategoricalColumns b = a;
  std::reverse(b.columns[0].dictionary.begin(), b.columns[0].dictionary.end());
  // Reversing the dictionary and remapping code c to 2 - c keeps every cell the same. The
  // bit-exact check then shows the summation order follows the cells, not the dictionary.
  for (int32_t& code : b.columns[0].codes) code = 2 - code;
  const std::vector<double> targets{0.1, 0.7, 0.3, 1e-3};
  EXPECT_EQ(std::bit_cast<uint64_t>(category_signal_strength(a, targets, 0, 0.5)),
            std::bit_cast<uint64_t>(category_signal_strength(b, targets, 0, 0.5)));
}

TEST(ShuffledRows, CellsMoveAsTheCanaryOfThatColumnMoves) {
  std::vector<CategoricalRow> rows;
  for (int r = 0; r < 50; ++r)
    rows.push_back({N(r), r % 3 == 0 ? M() : r % 3 == 1 ? T("t" + std::to_string(r)) : N(100 + r)});
  const auto cols = columns_of(rows);
  const auto shuffled = shuffled_feature_rows(cols, 1, 2);
  const std::vector<uint32_t> perm = canary_permutation(50, 2, 1);
  for (size_t r = 0; r < 50; ++r) {
    EXPECT_EQ(shuffled.cell(r, 0), cols.cell(r, 0));
    // Column 0 is untouched. Column 1's row r holds the original row perm[r], with perm taken from
    // canary_permutation(50, 2, 1).
    EXPECT_EQ(shuffled.cell(r, 1), cols.cell(perm[r], 1));
  }
  // The smoothing's noise measure reads the shuffle in place; it must equal the copy's.
  std::vector<double> targets;
  for (int r = 0; r < 50; ++r) targets.push_back(std::sin(r * 0.7));
  std::vector<CategoricalRow> few;
  // Every seventh row is missing, and the others cycle through "a" to "d", so categories repeat
  // often enough for smoothing to matter.
  for (int r = 0; r < 50; ++r) few.push_back({r % 7 == 0 ? M() : T(std::string(1, static_cast<char>('a' + r % 4)))});
  const auto few_cols = columns_of(few);
  for (double s : {0.0, 0.5, 20.0}) {
    // The in-place shuffled measure must equal, bit for bit, the measure computed on an explicit
    // shuffled copy, for each smoothing value and both columns.
    EXPECT_EQ(std::bit_cast<uint64_t>(shuffled_signal_strength(few_cols, targets, 0, 0, s)),
              std::bit_cast<uint64_t>(category_signal_strength(shuffled_feature_rows(few_cols, 0, 0), targets, 0, s)));
    EXPECT_EQ(std::bit_cast<uint64_t>(shuffled_signal_strength(cols, targets, 1, 3, s)),
              std::bit_cast<uint64_t>(category_signal_strength(shuffled_feature_rows(cols, 1, 3), targets, 1, s)));
  }
}

}  // namespace
}  // namespace kestrune
