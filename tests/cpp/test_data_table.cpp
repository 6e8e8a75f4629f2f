// Training tables: construction errors and their messages, dense/sparse choice, column
// kinds and layout, the TableAccess reads, resolve() views, preprocessing capture and
// thread-count independence.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "common/float_order.h"
#include "common/parallel.h"
#include "data/table.h"

namespace kestrune {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Targets r * 0.5 give every row a different target. A failed build fails the calling test and
// prints the error message.
Table build(const std::vector<std::vector<double>>& rows, size_t canaries = 0,
            NumericBins bins = NumericBins::automatic()) {
  std::vector<double> targets(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) targets[r] = static_cast<double>(r) * 0.5;
  auto t = Table::with_options(RowBatch::from_rows(rows), targets, canaries, bins);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message());
  return std::move(t).value();
}

struct MessageCase {
  DenseTableError error;
  const char* text;
};

class ErrorMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ErrorMessages, Exact) { EXPECT_EQ(GetParam().error.message(), GetParam().text); }

// invalid_bins puts its argument into the message verbatim, so quoting a string value is up to the
// caller.
INSTANTIATE_TEST_SUITE_P(
    All, ErrorMessages,
    ::testing::Values(
        MessageCase{DenseTableError::mismatched_lengths(4, 3), "Mismatched lengths: X has 4 rows while y has 3 values."},
        MessageCase{DenseTableError::ragged_row(2, 3, 5), "Ragged row at index 2: expected 3 columns, found 5."},
        MessageCase{DenseTableError::non_binary_column(7),
                    "SparseTable requires binary features, but column 7 contains non-binary values."},
        MessageCase{DenseTableError::invalid_bins("0"),
                    "Invalid bins value 0. Expected 'auto' or an integer between 1 and 128."},
        MessageCase{DenseTableError::invalid_bins("'many'"),
                    "Invalid bins value 'many'. Expected 'auto' or an integer between 1 and 128."}));

// Three rows against two targets.
TEST(TableErrors, TargetsOneShortIsMismatchedLengths) {
  auto t = Table::with_options(RowBatch::from_rows({{1, 2}, {3, 4}, {5, 6}}), {0, 1}, 0, NumericBins::automatic());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, DenseTableError::Kind::MismatchedLengths);
  EXPECT_EQ(t.error().message(), "Mismatched lengths: X has 3 rows while y has 2 values.");
}

// The second row is also ragged, yet the length mismatch (2 rows, 1 target) is what gets reported.
TEST(TableErrors, LengthsAreCheckedBeforeRaggedRows) {
  auto t = Table::with_options(RowBatch::from_rows({{1, 2}, {3}}), {0}, 0, NumericBins::automatic());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, DenseTableError::Kind::MismatchedLengths);
}

// Rows 2 and 3 are both ragged, but only the first is named. The expected width comes from row 0.
TEST(TableErrors, FirstRaggedRowIsReported) {
  auto t = Table::with_options(RowBatch::from_rows({{1, 2, 3}, {4, 5, 6}, {7, 8}, {1, 2, 3, 4}}), {0, 0, 0, 0}, 0,
                               NumericBins::automatic());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "Ragged row at index 2: expected 3 columns, found 2.");
}

TEST(TableErrors, SparseInputChecks) {
  // The arguments are rows, declared columns, one row list per column, targets, canary copies and
  // bins.
  auto wrong_targets = Table::from_sparse_binary_columns_with_options(3, 1, {{0}}, {0, 0}, 0, NumericBins::automatic());
  ASSERT_FALSE(wrong_targets.ok());
  EXPECT_EQ(wrong_targets.error().message(), "Mismatched lengths: X has 3 rows while y has 2 values.");

  // Two row lists for three declared columns reuse the ragged-row message, with the list count
  // given as the found width.
  auto wrong_columns =
      Table::from_sparse_binary_columns_with_options(3, 3, {{0}, {1}}, {0, 0, 0}, 0, NumericBins::automatic());
  ASSERT_FALSE(wrong_columns.ok());
  EXPECT_EQ(wrong_columns.error().message(), "Ragged row at index 2: expected 3 columns, found 2.");

  // Row index n_rows is out of range: reported as a non-binary column, the first such column.
  auto out_of_range = Table::from_sparse_binary_columns_with_options(3, 3, {{0, 1}, {2, 3}, {9}}, {0, 0, 0}, 0,
                                                                     NumericBins::automatic());
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error().message(),
            "SparseTable requires binary features, but column 1 contains non-binary values.");
}

// Each row list is sorted and deduplicated. A feature with an empty list reads 0 on every row.
TEST(SparseInput, RepeatsAreMergedAndRowsSorted) {
  auto t = Table::from_sparse_binary_columns_with_options(5, 2, {{4, 1, 4, 1, 0}, {}}, {1, 2, 3, 4, 5}, 0,
                                                          NumericBins::automatic());
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t->is_sparse());
  EXPECT_EQ(t->sparse()->feature_columns[0], (SparseBinaryColumn{0, 1, 4}));
  EXPECT_EQ(t->binned_value(0, 1), 1);
  EXPECT_EQ(t->binned_value(0, 2), 0);
  EXPECT_EQ(t->feature_value(1, 3), 0.0);
  EXPECT_EQ(t->target_value(4), 5.0);
}

// Three features and two copies give 3 + 3 * 2 = 9 columns. Columns 3-5 are copy 0 of features 0-2
// and columns 6-8 are copy 1. canary_of takes the source first, then the copy.
TEST(TableLayout, CanaryColumnsFollowInCopyMajorOrder) {
  const Table t = build({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {0.5, 2.5, 1.5}}, 2);
  ASSERT_EQ(t.binned_feature_count(), 9u);
  EXPECT_EQ(t.binned_column_kind(1), BinnedColumnKind::real(1));
  EXPECT_EQ(t.binned_column_kind(5), BinnedColumnKind::canary_of(2, 0));
  EXPECT_EQ(t.binned_column_kind(6), BinnedColumnKind::canary_of(0, 1));
  EXPECT_TRUE(t.is_canary_binned_feature(3));
  EXPECT_FALSE(t.is_canary_binned_feature(2));
  // Each canary is the permutation of its source's bins.
  for (size_t c = 3; c < 9; ++c) {
    const BinnedColumnKind k = t.binned_column_kind(c);
    const std::vector<uint32_t> perm = canary_permutation(4, k.copy, k.source);
    for (size_t r = 0; r < 4; ++r) ASSERT_EQ(t.binned_value(c, r), t.binned_value(k.source, perm[r])) << c;
  }
}

TEST(DenseTable, BinaryColumnWithMissingRows) {
  // Column 0: 0/1/NaN -> Binary; column 1 numeric, so the table is dense.
  const Table t = build({{1.0, 2.5}, {kNaN, 3.5}, {0.0, 4.5}, {1.0, kNaN}}, 1);
  ASSERT_FALSE(t.is_sparse());
  EXPECT_TRUE(t.is_binary_feature(0));
  EXPECT_FALSE(t.is_binary_feature(1));
  // A missing row in a binary column reads code 2 and has no boolean value, while its raw value
  // stays NaN.
  EXPECT_TRUE(t.is_missing(0, 1));
  EXPECT_EQ(t.binned_value(0, 1), 2);
  EXPECT_EQ(t.binned_boolean_value(0, 1), std::nullopt);
  EXPECT_TRUE(std::isnan(t.feature_value(0, 1)));
  EXPECT_EQ(t.binned_boolean_value(0, 0), std::optional<bool>(true));
  EXPECT_EQ(t.binned_boolean_value(0, 2), std::optional<bool>(false));
  EXPECT_EQ(t.feature_value(0, 2), 0.0);
  EXPECT_TRUE(t.is_binary_binned_feature(0));
  // Numeric column: NaN row in the cap bin, no boolean reading.
  EXPECT_TRUE(t.is_missing(1, 3));
  // The automatic cap of 128 is the missing bin for numeric columns.
  EXPECT_EQ(t.binned_value(1, 3), 128);
  EXPECT_EQ(t.binned_boolean_value(1, 0), std::nullopt);
  EXPECT_FALSE(t.is_binary_binned_feature(1));
  // The canary of the binary feature (column 2) has no missing rows and keeps its two 1s.
  int ones = 0;
  for (size_t r = 0; r < 4; ++r) {
    ASSERT_TRUE(t.binned_boolean_value(2, r).has_value());
    ones += *t.binned_boolean_value(2, r);
  }
  // Rows 0 and 3 of feature 0 hold 1. The missing row becomes false in the copy, so exactly two
  // ones remain.
  EXPECT_EQ(ones, 2);
}

TEST(DenseTable, NegativeZeroMakesColumnNumericAndTableDense) {
  // -0.0 fails the bitwise 0/1 test, so column 0 is numeric and the table is dense. The sign bit
  // survives into the raw value.
  const Table t = build({{-0.0, 1.0}, {1.0, 0.0}});
  ASSERT_FALSE(t.is_sparse());
  EXPECT_FALSE(t.is_binary_feature(0));
  EXPECT_TRUE(t.is_binary_feature(1));
  EXPECT_TRUE(std::signbit(t.feature_value(0, 0)));
}

TEST(DenseTable, NaNAnywhereMakesTableDense) {
  // Column 1 stays binary with a missing row, but only the dense layout can hold missing cells.
  const Table t = build({{0.0, 1.0}, {1.0, kNaN}});
  EXPECT_FALSE(t.is_sparse());
  EXPECT_TRUE(t.is_binary_feature(1));
}

TEST(DenseTable, AllNaNColumnSitsInTheMissingBin) {
  const Table t = build({{kNaN, 1.0}, {kNaN, 2.0}, {kNaN, 3.0}}, 0, NumericBins::automatic());
  // An all-NaN column is binary-compatible: a Boolean column whose rows are all missing.
  EXPECT_TRUE(t.is_binary_feature(0));
  // Code 2 is the Boolean missing code.
  EXPECT_EQ(t.binned_value(0, 2), 2);
  // Numeric all-NaN through the binning entry keeps every row at the cap.
  std::vector<NumericBinBoundary> b;
  EXPECT_EQ(assign_numeric_bins(std::vector<double>{kNaN, kNaN}, NumericBins::fixed(5), &b),
            (std::vector<uint16_t>{5, 5}));
  EXPECT_TRUE(b.empty());
}

TEST(SparseTable, AllZeroOneValuesAreSparse) {
  // Every cell is 0 or 1 and none is missing, so the table is sparse. Each feature keeps the rows
  // that hold 1; for example, column 0 reads 0, 1, 0 and so gives {1}. Columns 2 and 3 are
  // canaries shuffled from those lists with 3 rows and copy 0. Binary features keep no boundaries.
  const Table t = build({{0.0, 1.0}, {1.0, 1.0}, {0.0, 0.0}}, 1);
  ASSERT_TRUE(t.is_sparse());
  EXPECT_EQ(t.sparse()->feature_columns[0], (SparseBinaryColumn{1}));
  EXPECT_EQ(t.sparse()->feature_columns[1], (SparseBinaryColumn{0, 1}));
  for (size_t f = 0; f < 2; ++f) {
    EXPECT_TRUE(t.is_binary_feature(f));
    for (size_t r = 0; r < 3; ++r) EXPECT_FALSE(t.is_missing(f, r));
  }
  EXPECT_EQ(t.feature_value(1, 1), 1.0);
  EXPECT_EQ(t.binned_boolean_value(0, 0), std::optional<bool>(false));
  EXPECT_TRUE(t.is_binary_binned_feature(3));
  EXPECT_EQ(t.sparse()->binned_columns[2], shuffle_sparse_binary_column(t.sparse()->feature_columns[0], 3, 0, 0));
  EXPECT_EQ(t.sparse()->binned_columns[3], shuffle_sparse_binary_column(t.sparse()->feature_columns[1], 3, 0, 1));
  EXPECT_TRUE(t.boundaries()[0].empty());
}

TEST(SparseTable, EmptyAndFeaturelessTables) {
  // With zero rows and no features the table is still sparse and has no binned columns, even
  // though two canary copies are asked for.
  auto empty = Table::with_options(RowBatch::from_rows({}), {}, 2, NumericBins::automatic());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->is_sparse());
  EXPECT_EQ(empty->n_rows(), 0u);
  EXPECT_EQ(empty->n_features(), 0u);
  EXPECT_EQ(empty->binned_feature_count(), 0u);
  EXPECT_TRUE(capture_feature_preprocessing(*empty).empty());
  const DataView v = empty->resolve();
  EXPECT_EQ(v.binned_count, 0u);

  auto featureless = Table::with_options(RowBatch::from_rows({{}, {}}), {1, 2}, 1, NumericBins::automatic());
  ASSERT_TRUE(featureless.ok());
  EXPECT_TRUE(featureless->is_sparse());
  EXPECT_EQ(featureless->n_rows(), 2u);
  EXPECT_EQ(featureless->binned_feature_count(), 0u);
  EXPECT_EQ(featureless->target_value(1), 2.0);

  // Rows but no ones at all, and rows with nothing: one empty row list each.
  auto zeros = Table::from_sparse_binary_columns_with_options(0, 2, {{}, {}}, {}, 1, NumericBins::automatic());
  ASSERT_TRUE(zeros.ok());
  EXPECT_EQ(zeros->binned_feature_count(), 4u);
}

TEST(TableLayout, ImpossibleCanaryCountsNeitherWrapNorHang) {
  const size_t huge = std::numeric_limits<size_t>::max();
  // No features: no columns at all, however many copies are asked for.
  auto none = Table::with_options(RowBatch::from_rows({{}, {}}), {0, 0}, huge, NumericBins::automatic());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->binned_feature_count(), 0u);
  // With features the column count cannot exist: it fails like any impossible allocation
  // instead of wrapping around to a small table.
  EXPECT_THROW((void)Table::with_options(RowBatch::from_rows({{1.5, 2.0}}), {0}, huge / 2, NumericBins::automatic()),
               std::bad_alloc);
}

// Every cell of a view equals the per-cell reads.
void expect_view_matches_table(const Table& t) {
  const DataView v = t.resolve();
  ASSERT_EQ(v.n_rows, t.n_rows());
  ASSERT_EQ(v.binned_count, t.binned_feature_count());
  EXPECT_EQ(v.cap, t.numeric_bin_cap());
  EXPECT_EQ(v.row_map, nullptr);
  for (size_t c = 0; c < v.binned_count; ++c) {
    EXPECT_EQ(v.columns[c].boolean, t.is_binary_binned_feature(c)) << c;
    EXPECT_EQ(v.kinds[c], t.binned_column_kind(c));
    EXPECT_EQ(v.columns[c].missing_code, t.is_binary_binned_feature(c) ? 2 : t.numeric_bin_cap());
    EXPECT_TRUE((v.columns[c].u8 != nullptr) != (v.columns[c].u16 != nullptr)) << c;
    for (size_t r = 0; r < v.n_rows; ++r) ASSERT_EQ(v.bin(c, r), t.binned_value(c, r)) << c << "," << r;
  }
  for (size_t f = 0; f < t.n_features(); ++f)
    for (size_t r = 0; r < v.n_rows; ++r) {
      ASSERT_TRUE(bitwise_equal(v.raw_value(f, r), t.feature_value(f, r)) ||
                  (std::isnan(v.raw_value(f, r)) && std::isnan(t.feature_value(f, r))));
    }
  for (size_t r = 0; r < v.n_rows; ++r) EXPECT_EQ(v.target(r), t.target_value(r));
}

TEST(Resolve, DenseViewPointsAtStoredColumns) {
  // fixed(3) makes the cap 3. The dense view must point at the table's own buffers and keep
  // nothing alive itself.
  const Table t = build({{1.0, 0.5, 1.0}, {kNaN, 0.25, 0.0}, {0.0, 3.0, kNaN}, {1.0, -2.0, 1.0}, {0.0, 7.0, 0.0}}, 2,
                        NumericBins::fixed(3));
  ASSERT_FALSE(t.is_sparse());
  expect_view_matches_table(t);
  const DataView v = t.resolve();
  EXPECT_EQ(v.columns[1].u8, t.dense()->binned_columns[1].u8.data());
  EXPECT_EQ(v.raw[1].values, t.dense()->feature_columns[1].values.data());
  EXPECT_EQ(v.raw[0].codes, t.dense()->feature_columns[0].codes.data());
  EXPECT_TRUE(v.keep_alive.empty());
}

TEST(Resolve, SparseViewMaterialisesCodes) {
  // Sparse storage has no byte columns, so resolve builds them and the view keeps them alive. The
  // raw codes of binary feature 1 share one buffer with its binned column.
  auto t = Table::from_sparse_binary_columns_with_options(6, 2, {{1, 5}, {0, 2, 3}}, {1, 2, 3, 4, 5, 6}, 1,
                                                          NumericBins::automatic());
  ASSERT_TRUE(t.ok());
  expect_view_matches_table(*t);
  const DataView v = t->resolve();
  EXPECT_FALSE(v.keep_alive.empty());
  EXPECT_EQ(v.raw[1].codes, v.columns[1].u8);
}

TEST(Preprocessing, CaptureMapsTrainingValuesBackToTheirBins) {
  std::mt19937_64 gen(4);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> rows(3000);
  for (auto& row : rows) {
    double x = normal(gen);
    // The features are: 0, values rounded to quarters (few distinct, with both zeros set at rows 5
    // and 6); 1, continuous; 2, 0/1 with about a third missing; 3, squares with about 2% missing.
    row = {std::round(x * 4) / 4, x, (gen() % 3 == 0) ? kNaN : static_cast<double>(gen() % 2), gen() % 50 == 0 ? kNaN : x * x};
  }
  rows[5][0] = -0.0;
  rows[6][0] = 0.0;
  for (NumericBins bins : {NumericBins::automatic(), NumericBins::fixed(16)}) {
    const Table t = build(rows, 1, bins);
    const auto pre = capture_feature_preprocessing(t);
    ASSERT_EQ(pre.size(), 4u);
    EXPECT_TRUE(pre[2].is_binary());
    // For numeric features, the captured missing bin is the cap and the boundaries are the table's
    // own. Every training value maps back to its stored bin, with NaN going to the missing bin.
    for (size_t f : {0u, 1u, 3u}) {
      ASSERT_FALSE(pre[f].is_binary());
      EXPECT_EQ(pre[f].missing_bin, bins.cap());
      EXPECT_EQ(pre[f].boundaries, t.feature_boundaries(f));
      for (size_t r = 0; r < rows.size(); ++r) {
        const double v = rows[r][f];
        const uint16_t want = t.binned_value(f, r);
        ASSERT_EQ(std::isnan(v) ? pre[f].missing_bin : bin_for_value(pre[f].boundaries, v), want) << f << "," << r;
      }
    }
  }
}

TEST(RowBatchInput, StridedBlocksAndRowListsBuildTheSameTable) {
  const size_t n = 400, m = 3;
  std::vector<double> row_major(n * m), col_major(n * m);
  std::vector<std::vector<double>> rows(n);
  for (size_t r = 0; r < n; ++r)
    for (size_t c = 0; c < m; ++c) {
      double v = c == 2 ? double(r % 2) : std::sin(double(r * (c + 1)));
      row_major[r * m + c] = v;
      col_major[c * n + r] = v;
      rows[r].push_back(v);
    }
  std::vector<double> targets(n, 1.0);
  // The arguments are data, rows, columns, row stride and column stride. Row-major steps m per row
  // and 1 per column; column-major steps 1 per row and n per column. Both layouts and the row list
  // must give identical bins.
  auto a = Table::with_options(RowBatch::borrowed(row_major.data(), n, m, m, 1), targets, 1, NumericBins::automatic());
  auto b = Table::with_options(RowBatch::borrowed(col_major.data(), n, m, 1, n), targets, 1, NumericBins::automatic());
  auto c = Table::with_options(RowBatch::from_rows(rows), targets, 1, NumericBins::automatic());
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  for (size_t col = 0; col < a->binned_feature_count(); ++col)
    for (size_t r = 0; r < n; ++r) {
      ASSERT_EQ(a->binned_value(col, r), b->binned_value(col, r));
      ASSERT_EQ(a->binned_value(col, r), c->binned_value(col, r));
    }
  EXPECT_TRUE(a->is_binary_feature(2));
}

TEST(RowBatchInput, RaggedOwnedRowsAndGather) {
  // With lengths 2, 2, 1, 1, row 2 is the first with a different width. It starts at offset 4, so
  // at(2, 0) is 5.
  RowBatch b = RowBatch::owned({1, 2, 3, 4, 5, 6}, {2, 2, 1, 1});
  EXPECT_EQ(b.first_ragged_row(), 2u);
  EXPECT_FALSE(b.rectangular());
  EXPECT_EQ(b.at(2, 0), 5.0);
  RowBatch even = RowBatch::owned({1, 2, 3, 4}, {2, 2});
  EXPECT_TRUE(even.rectangular());
  // When no row is ragged, first_ragged_row returns the row count.
  EXPECT_EQ(even.first_ragged_row(), 2u);
  std::vector<double> col(2);
  even.gather_column(1, col.data());
  EXPECT_EQ(col, (std::vector<double>{2, 4}));
  // Lengths promising more values than given read as NaN instead of past the end.
  RowBatch short_values = RowBatch::owned({1, 2, 3}, {2, 2});
  EXPECT_TRUE(std::isnan(short_values.at(1, 1)));
}

TEST(Determinism, SameTableForEveryThreadCount) {
  const size_t n = 20000, m = 6;
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal;
  std::vector<double> data(n * m);
  for (size_t i = 0; i < data.size(); ++i) {
    const size_t c = i % m;
    // Column 0 is 0/1, column 1 is rounded normals, column 2 is normals with about one in nine
    // missing, and the rest are normals. The non-binary columns force a dense table.
    data[i] = c == 0 ? double(gen() % 2) : c == 1 ? std::round(normal(gen)) : c == 2 && gen() % 9 == 0 ? kNaN : normal(gen);
  }
  std::vector<double> targets(n, 0.0);
  const RowBatch batch = RowBatch::borrowed(data.data(), n, m, m, 1);
  auto sequential = Table::with_options(batch, targets, 2, NumericBins::automatic());
  ASSERT_TRUE(sequential.ok());
  std::optional<Table> threaded;
  // The same batch and targets are built inside a two-thread pool, and the table is moved out
  // through the captured optional.
  auto ran = run_with_parallelism(2, [&](const Parallel& par) {
    auto t = Table::with_options(batch, targets, 2, NumericBins::automatic(), par);
    if (t.ok()) threaded.emplace(std::move(t).value());
  });
  ASSERT_TRUE(ran.ok());
  ASSERT_TRUE(threaded.has_value());
  const DenseTable* a = sequential->dense();
  const DenseTable* b = threaded->dense();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->binned_columns.size(), b->binned_columns.size());
  for (size_t c = 0; c < a->binned_columns.size(); ++c) {
    EXPECT_EQ(a->binned_columns[c].kind, b->binned_columns[c].kind);
    // Automatic bins and their cap of 128 fit in a byte, so comparing u8 covers every column here.
    EXPECT_EQ(a->binned_columns[c].u8, b->binned_columns[c].u8) << c;
  }
  EXPECT_EQ(sequential->boundaries(), threaded->boundaries());
  // Canaries are built several generators at a time; each must still be the one-column shuffle.
  const size_t nf = sequential->n_features();
  // Canary columns start right after the nf real features.
  for (size_t i = nf; i < a->binned_columns.size(); ++i) {
    const BinnedColumnKind k = sequential->binned_column_kind(i);
    EXPECT_EQ(a->binned_columns[i].u8, shuffle_canary_column(a->binned_columns[k.source], k.copy, k.source).u8) << i;
  }
}

}  // namespace
}  // namespace kestrune
