// The re-binning view: fresh bins for numeric features and their canaries, everything else
// forwarded, and the DataView hot loops read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "common/parallel.h"
#include "data/table.h"
#include "training/rebinned_view.h"
#include "training/training.h"

namespace kestrune {
namespace {

// NaN marks a missing value in the fixture columns.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 11 rows. Feature 0: 1..10 and a NaN. Feature 1: binary with a missing row. Feature 2: both
// zeros, 3 and 4. Two canary copies: 9 binned columns.
Table fixture_table(size_t canaries = 2) {
  // Feature 2 holds -0.0 and +0.0 as separate values, so the tests can check that signed zeros bin
  // apart.
  std::vector<std::vector<double>> columns = {
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, kNaN},
      {0, 1, 1, kNaN, 0, 1, 0, 0, 1, 1, 0},
      {-0.0, 0.0, 3, 4, 0.0, -0.0, 3, 4, kNaN, 4, 3},
  };
  // The first five rows are class 0 and the last six are class 1, so the classifier in the
  // training test has both classes.
  std::vector<double> targets = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
  // A cap of 128 exceeds every distinct count here, so the table's own bins give each distinct
  // value its own bin.
  return Table::from_dense_columns(std::move(columns), std::move(targets), 11, canaries, NumericBins::fixed(128));
}

// Bins are read through TableAccess, so the same helper compares a Table, a re-binned view and the
// RowsOf view cell by cell.
std::vector<uint16_t> column_bins(const TableAccess& t, size_t c) {
  std::vector<uint16_t> out(t.n_rows());
  for (size_t r = 0; r < t.n_rows(); ++r) out[r] = t.binned_value(c, r);
  return out;
}

TEST(RebinnedView, FixedFourBinsWithMissingBinFour) {
  Table table = fixture_table();
  TrainingTableRef view = TrainingTableRef::rebinned(table, NumericBins::fixed(4));
  EXPECT_EQ(view.numeric_bin_cap(), 4u);
  EXPECT_EQ(table.numeric_bin_cap(), 128u);
  // Dense rank over 10 distinct values spread on 4 bins: floor(g * 3 / 9).
  EXPECT_EQ(column_bins(view, 0), (std::vector<uint16_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 4}));
  // Each boundary pairs a bin with its largest value. Rank 2 (value 3) is floor(6 / 9) = 0, rank 3
  // (value 4) is floor(9 / 9) = 1, and rank 9 (value 10) is 3. The NaN row gets bin 4, the cap, as
  // its missing code.
  EXPECT_EQ(view.feature_boundaries(0),
            (std::vector<NumericBinBoundary>{{0, 3.0}, {1, 6.0}, {2, 9.0}, {3, 10.0}}));
  // The table's own bins and boundaries are untouched.
  EXPECT_EQ(table.binned_value(0, 9), 9);
  EXPECT_EQ(table.feature_boundaries(0).size(), 10u);
}

TEST(RebinnedView, SignedZerosKeepSeparateBinsAsInferenceMapsThem) {
  // Four distinct values on four bins: -0.0 -> 0, +0.0 -> 1, 3 -> 2, 4 -> 3. Boundaries compare
  // by the IEEE total order, so +0.0 does not fall into the bin that ends at -0.0, and the bins
  // are the ones inference later assigns through the same boundary list.
  Table table = fixture_table();
  TrainingTableRef view = TrainingTableRef::rebinned(table, NumericBins::fixed(4));
  const std::vector<NumericBinBoundary> bounds = view.feature_boundaries(2);
  ASSERT_EQ(bounds.size(), 4u);
  // The first bin ends at -0.0. Because the boundary keeps its sign, a +0.0 value does not land in
  // bin 0.
  EXPECT_TRUE(std::signbit(bounds[0].upper_bound));
  // Row 8 is NaN and gets the cap 4. Rows holding +0.0 get bin 1, and rows holding -0.0 get bin 0.
  EXPECT_EQ(column_bins(view, 2), (std::vector<uint16_t>{0, 1, 2, 3, 1, 0, 2, 3, 4, 3, 2}));
  for (size_t r = 0; r < table.n_rows(); ++r) {
    double v = table.feature_value(2, r);
    // NaN rows are skipped because missing values take the cap, not a boundary lookup.
    if (!std::isnan(v)) EXPECT_EQ(view.binned_value(2, r), bin_for_value(bounds, v)) << "row " << r;
  }
}

struct RebinCase {
  std::vector<double> values;
  NumericBins bins;
};

class RebinValues : public ::testing::TestWithParam<RebinCase> {};

TEST_P(RebinValues, AgreesWithTheBoundaryRuleForEveryValue) {
  const RebinCase& c = GetParam();
  std::vector<NumericBinBoundary> bounds;
  // rebin_values returns one bin per input value and fills the boundary list through the pointer.
  // That list must equal what numeric_bin_boundaries computes from the same values.
  std::vector<uint16_t> bins = rebin_values(c.values, c.bins, &bounds);
  EXPECT_EQ(bounds, numeric_bin_boundaries(c.values, c.bins));
  ASSERT_EQ(bins.size(), c.values.size());
  for (size_t i = 0; i < c.values.size(); ++i) {
    // NaN maps to the cap, the missing bin. Every other value must land where bin_for_value puts
    // it on the returned boundaries.
    const uint16_t expected = std::isnan(c.values[i]) ? c.bins.cap() : bin_for_value(bounds, c.values[i]);
    EXPECT_EQ(bins[i], expected) << "value index " << i;
  }
}

// The inputs cover duplicates, signed zeros under a wide cap, automatic bins, two signed zeros on
// two bins, a single bin with mostly NaN, and an empty input that must return no bins.
INSTANTIATE_TEST_SUITE_P(
    Inputs, RebinValues,
    ::testing::Values(RebinCase{{5, 1, 3, 3, 2, kNaN, 8, 1}, NumericBins::fixed(3)},
                      RebinCase{{0.0, -0.0, 2, -1, 0.0}, NumericBins::fixed(128)},
                      RebinCase{{0.0, -0.0, 2, -1, 0.0, 7, 9, 11, 13}, NumericBins::automatic()},
                      RebinCase{{-0.0, 0.0}, NumericBins::fixed(2)},
                      RebinCase{{kNaN, kNaN, 4}, NumericBins::fixed(1)},
                      RebinCase{{}, NumericBins::fixed(4)}));

TEST(RebinnedView, BinaryColumnsAndTheirCanariesForwardUnchanged) {
  Table table = fixture_table();
  TrainingTableRef view = TrainingTableRef::rebinned(table, NumericBins::fixed(4));
  // Binary feature 1: real column 1, canaries 4 and 7.
  for (size_t c : {1u, 4u, 7u}) {
    // A null entry means the view holds no column of its own for c and reads the table's column.
    EXPECT_EQ(view.entry(c), nullptr) << "column " << c;
    EXPECT_TRUE(view.is_binary_binned_feature(c));
    EXPECT_EQ(column_bins(view, c), column_bins(table, c)) << "column " << c;
    for (size_t r = 0; r < table.n_rows(); ++r) {
      EXPECT_EQ(view.binned_boolean_value(c, r), table.binned_boolean_value(c, r));
    }
  }
  EXPECT_EQ(view.binned_value(1, 3), 2);  // the missing row keeps the boolean missing code
  // Binary features have no numeric boundaries, in the view as in the table.
  EXPECT_TRUE(view.feature_boundaries(1).empty());
}

TEST(RebinnedView, CanaryIsTheTablesPermutationOfTheRebinnedSource) {
  const size_t n = 11;
  Table table = fixture_table();
  TrainingTableRef view = TrainingTableRef::rebinned(table, NumericBins::fixed(4));
  // Canary columns come after the n_features real columns, so this loop visits only canaries.
  for (size_t c = table.n_features(); c < table.binned_feature_count(); ++c) {
    const BinnedColumnKind kind = table.binned_column_kind(c);
    ASSERT_TRUE(kind.canary);
    // Canaries of binary features are forwarded unchanged, as the previous test shows, so only
    // numeric sources are rechecked.
    if (table.is_binary_feature(kind.source)) continue;
    // The permutation depends only on the row count, the copy index and the source feature. The
    // table's canary and the view's canary therefore shuffle rows the same way.
    const std::vector<uint32_t> perm = canary_permutation(n, kind.copy, kind.source);
    for (size_t r = 0; r < n; ++r) {
      // The table's canary and the re-binned canary are the same shuffle of their sources.
      ASSERT_EQ(table.binned_value(c, r), table.binned_value(kind.source, perm[r]));
      ASSERT_EQ(view.binned_value(c, r), view.binned_value(kind.source, perm[r])) << "column " << c << " row " << r;
    }
    // And the table's own canary shuffle, applied to the re-binned source, gives the same column.
    BinnedFeatureColumn src;
    src.kind = BinnedFeatureColumn::Kind::U8;
    // With a cap of 4, every re-binned value fits in a byte column.
    for (uint16_t b : column_bins(view, kind.source)) src.u8.push_back(static_cast<uint8_t>(b));
    // The table's own shuffle routine, run on the re-binned source, must rebuild the view's canary
    // column exactly.
    BinnedFeatureColumn shuffled = shuffle_canary_column(src, kind.copy, kind.source);
    std::vector<uint16_t> expected(shuffled.u8.begin(), shuffled.u8.end());
    EXPECT_EQ(column_bins(view, c), expected) << "column " << c;
  }
}

TEST(RebinnedView, ResolveSwapsInByteColumnsAndKeepsTheRest) {
  Table table = fixture_table();
  TrainingTableRef view = TrainingTableRef::rebinned(table, NumericBins::fixed(4));
  // resolve yields the raw column pointers and codes that hot loops read. Comparing the two views
  // shows which columns the re-binned view replaced.
  const DataView base = table.resolve();
  const DataView dv = view.resolve();
  EXPECT_EQ(dv.cap, 4);
  ASSERT_EQ(dv.columns.size(), 9u);
  // The re-binned view's columns are read by row index directly, with no row indirection.
  EXPECT_EQ(dv.row_map, nullptr);
  for (size_t c = 0; c < dv.columns.size(); ++c) {
    // The six re-binned columns are the numeric features and their canaries. The three binary
    // columns are the ones kept.
    const bool rebinned = !table.is_binary_binned_feature(c);
    if (rebinned) {
      EXPECT_NE(dv.columns[c].u8, nullptr);
      EXPECT_EQ(dv.columns[c].u16, nullptr);
      EXPECT_EQ(dv.columns[c].missing_code, 4);
      EXPECT_FALSE(dv.columns[c].boolean);
    } else {
      // Binary columns are borrowed from the table, never copied.
      EXPECT_EQ(dv.columns[c].u8, base.columns[c].u8);
      EXPECT_EQ(dv.columns[c].missing_code, base.columns[c].missing_code);
    }
    for (size_t r = 0; r < table.n_rows(); ++r) ASSERT_EQ(dv.bin(c, r), view.binned_value(c, r));
  }
  // Targets are read from the same memory as the table's.
  EXPECT_EQ(dv.targets, base.targets);
}

TEST(RebinnedView, ParallelRebinningMatchesSequential) {
  // Three canaries give 12 binned columns, and a cap of 3 forces coarse bins that differ from the
  // table's.
  Table table = fixture_table(3);
  TrainingTableRef seq = TrainingTableRef::rebinned(table, NumericBins::fixed(3));
  std::vector<std::vector<uint16_t>> par_bins;
  Result<Unit, std::string> ran = run_with_parallelism(2, [&](const Parallel& par) {
    // Handing the pool to rebinned lets it build columns in parallel. Every column must still
    // match the sequential view bin for bin.
    TrainingTableRef p = TrainingTableRef::rebinned(table, NumericBins::fixed(3), par);
    for (size_t c = 0; c < p.binned_feature_count(); ++c) par_bins.push_back(column_bins(p, c));
  });
  ASSERT_TRUE(ran.ok());
  ASSERT_EQ(par_bins.size(), seq.binned_feature_count());
  for (size_t c = 0; c < par_bins.size(); ++c) EXPECT_EQ(par_bins[c], column_bins(seq, c)) << "column " << c;
}

TEST(RebinnedView, BorrowedViewForwardsEverything) {
  Table table = fixture_table();
  // A borrowed view does no re-binning: it keeps the table's cap of 128, its bins, its boundaries
  // and its column pointers.
  TrainingTableRef view = TrainingTableRef::borrowed(table);
  EXPECT_FALSE(view.is_rebinned());
  EXPECT_EQ(view.numeric_bin_cap(), 128u);
  for (size_t c = 0; c < table.binned_feature_count(); ++c) EXPECT_EQ(column_bins(view, c), column_bins(table, c));
  EXPECT_EQ(view.feature_boundaries(0), table.feature_boundaries(0));
  const DataView a = view.resolve();
  const DataView b = table.resolve();
  for (size_t c = 0; c < a.columns.size(); ++c) EXPECT_EQ(a.columns[c].u8, b.columns[c].u8);
}

TEST(RebinnedView, SparseTableOnlyChangesTheCap) {
  // For this sparse table the re-binned view reports the new cap but keeps no column of its own,
  // forwarding every bin.
  Table sparse = Table::from_sparse_columns({{0, 2}, {1}}, {0, 1, 0}, 3, 1, NumericBins::automatic());
  TrainingTableRef view = TrainingTableRef::rebinned(sparse, NumericBins::fixed(4));
  EXPECT_EQ(view.numeric_bin_cap(), 4u);
  for (size_t c = 0; c < sparse.binned_feature_count(); ++c) {
    EXPECT_EQ(view.entry(c), nullptr);
    EXPECT_EQ(column_bins(view, c), column_bins(sparse, c));
  }
}

// A view presenting chosen rows of a table, the way ensemble views do (repeats allowed).
class RowsOf final : public TableAccess {
 public:
  // RowsOf keeps a reference to the table, so the table must outlive it. rows holds table row
  // indices, and repeats are allowed.
  RowsOf(const Table& t, std::vector<uint32_t> rows) : t_(t), rows_(std::move(rows)) {}
  size_t n_rows() const override { return rows_.size(); }
  size_t n_features() const override { return t_.n_features(); }
  size_t canaries() const override { return t_.canaries(); }
  size_t numeric_bin_cap() const override { return t_.numeric_bin_cap(); }
  size_t binned_feature_count() const override { return t_.binned_feature_count(); }
  double feature_value(size_t f, size_t r) const override { return t_.feature_value(f, rows_[r]); }
  bool is_missing(size_t f, size_t r) const override { return t_.is_missing(f, rows_[r]); }
  bool is_binary_feature(size_t f) const override { return t_.is_binary_feature(f); }
  uint16_t binned_value(size_t f, size_t r) const override { return t_.binned_value(f, rows_[r]); }
  std::optional<bool> binned_boolean_value(size_t f, size_t r) const override {
    return t_.binned_boolean_value(f, rows_[r]);
  }
  BinnedColumnKind binned_column_kind(size_t f) const override { return t_.binned_column_kind(f); }
  bool is_binary_binned_feature(size_t f) const override { return t_.is_binary_binned_feature(f); }
  double target_value(size_t r) const override { return t_.target_value(rows_[r]); }
  std::vector<NumericBinBoundary> feature_boundaries(size_t f) const override { return t_.feature_boundaries(f); }
  // The table's DataView is reused with the presented row count, and row_map points into rows_.
  // That pointer stays valid only while this RowsOf lives.
  DataView resolve() const override {
    DataView v = t_.resolve();
    v.n_rows = rows_.size();
    v.row_map = rows_.data();
    return v;
  }

 private:
  const Table& t_;
  std::vector<uint32_t> rows_;
};

TEST(RebinnedView, RowMappedInnerViewResolvesToViewRows) {
  Table table = fixture_table();
  // Row 10 brings the NaN of feature 0, and rows 3 and 5 appear twice.
  RowsOf rows(table, {10, 3, 3, 0, 7, 5, 5, 1});
  TrainingTableRef view = TrainingTableRef::rebinned(rows, NumericBins::fixed(2));
  const DataView dv = view.resolve();
  // Re-binning copies the presented rows in view order, so the resolved view needs no row map.
  EXPECT_EQ(dv.row_map, nullptr);
  ASSERT_EQ(dv.n_rows, 8u);
  for (size_t r = 0; r < dv.n_rows; ++r) {
    for (size_t c = 0; c < view.binned_feature_count(); ++c) ASSERT_EQ(dv.bin(c, r), view.binned_value(c, r));
    EXPECT_EQ(dv.target(r), rows.target_value(r));
    for (size_t f = 0; f < view.n_features(); ++f) {
      // The values match when both are NaN or when they are equal, since NaN never compares equal
      // to itself.
      const double a = dv.raw_value(f, r), b = rows.feature_value(f, r);
      EXPECT_TRUE((std::isnan(a) && std::isnan(b)) || a == b);
    }
  }
  // Re-binning saw the presented rows only: distinct values 1, 2, 4, 6, 8 (and NaN) on two bins.
  EXPECT_EQ(view.feature_boundaries(0), (std::vector<NumericBinBoundary>{{0, 6.0}, {1, 8.0}}));
}

TEST(RebinnedTraining, ModelRecordsTheRebinnedPreprocessing) {
  Table table = fixture_table();
  TrainConfig c;
  c.task = Task::Classification;
  c.physical_cores = 1;
  // Asking for 4 fixed histogram bins makes train use a re-binned view, and the model records the
  // resulting preprocessing.
  c.histogram_bins = NumericBins::fixed(4);
  Result<Model, TrainError> r = train(table, c);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::vector<FeaturePreprocessing>& pre = r->preprocessing();
  ASSERT_EQ(pre.size(), 3u);
  // Feature 0 records the same four boundaries as the view test, with cap 4.
  EXPECT_EQ(pre[0], FeaturePreprocessing::numeric({{0, 3.0}, {1, 6.0}, {2, 9.0}, {3, 10.0}}, 4));
  EXPECT_TRUE(pre[1].is_binary());
  // Numeric feature 2 uses the cap, 4, as its missing bin.
  EXPECT_EQ(pre[2].missing_bin, 4);
  // Raw rows mapped through the recorded preprocessing land in the bins the tree trained on,
  // signed zeros included, so predictions agree with the re-binned training view.
  std::vector<std::vector<double>> rows(table.n_rows(), std::vector<double>(table.n_features()));
  for (size_t i = 0; i < table.n_rows(); ++i)
    for (size_t f = 0; f < table.n_features(); ++f) rows[i][f] = table.feature_value(f, i);
  // predict_rows bins raw values through the recorded preprocessing. It must give the same
  // predictions as reading the re-binned view directly.
  Result<std::vector<double>, PredictError> from_rows = r->predict_rows(RowBatch::from_rows(rows));
  ASSERT_TRUE(from_rows.ok());
  TrainingTableRef view = TrainingTableRef::rebinned(table, NumericBins::fixed(4));
  EXPECT_EQ(from_rows.value(), r->predict_table(view));
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// 400 rows of generated data: three numeric features (one with missing values), one binary.
Table generated_table(size_t canaries) {
  // The table has 400 rows and four columns: three numeric and one binary.
  std::vector<std::vector<double>> columns(4, std::vector<double>(400));
  std::vector<double> targets(400);
  uint64_t s = 0x1234567;
  // next steps a 64-bit linear congruential state. It keeps the top 24 bits and divides by 2^24,
  // giving a double in [0, 1).
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 40) / static_cast<double>(1ull << 24);
  };
  for (size_t r = 0; r < 400; ++r) {
    columns[0][r] = next();
    // Rows 0, 7, 14 and so on are missing in feature 1. Every other row holds a whole number from
    // 0 to 29.
    columns[1][r] = (r % 7 == 0) ? kNaN : std::floor(next() * 30.0);
    columns[2][r] = next() * next();
    columns[3][r] = next() < 0.5 ? 0.0 : 1.0;
    // A NaN in feature 1 makes the sum NaN, and the comparison is then false, so those rows get
    // label 0. For example, 0.8 + 0.02 * 5 * 2 = 1.0 gives label 1.
    targets[r] = (columns[0][r] + 0.02 * columns[1][r] * (columns[3][r] + 1.0) > 0.9) ? 1.0 : 0.0;
  }
  return Table::from_dense_columns(std::move(columns), std::move(targets), 400, canaries, NumericBins::automatic());
}

TEST(RebinnedTraining, SameModelForEveryThreadCount) {
  Table table = generated_table(2);
  for (Task task : {Task::Classification, Task::Regression}) {
    const TreeOptions options = [&] {
      TreeOptions o;
      // One strategy is needed per binned column, including the two canary copies.
      o.missing_value_strategies.assign(table.binned_feature_count(), MissingValueStrategy::Heuristic);
      return o;
    }();
    const Criterion criterion = task == Task::Classification ? Criterion::Gini : Criterion::Mean;
    std::vector<std::vector<double>> predictions;
    for (size_t threads : {1, 2}) {
      // run_training_job builds a real two-worker pool even on a one-core machine.
      Result<Model, TrainError> m = run_training_job(threads, [&](const Parallel& par) {
        // The view is built inside the job so it can re-bin on the job's pool. It lives only
        // inside the lambda, which is why prediction rebuilds one sequentially below.
        TrainingTableRef view = TrainingTableRef::rebinned(table, NumericBins::fixed(6), par);
        return train_single_model_with_feature_subset(view, task, TreeType::Cart, criterion, par, options);
      });
      ASSERT_TRUE(m.ok()) << m.error().message();
      TrainingTableRef view = TrainingTableRef::rebinned(table, NumericBins::fixed(6));
      predictions.push_back(m->predict_table(view));
    }
    // One and two threads must give identical predictions, not merely close ones.
    EXPECT_EQ(predictions[0], predictions[1]);
    // The tree did split: a constant prediction would make the comparison idle.
    EXPECT_NE(*std::min_element(predictions[0].begin(), predictions[0].end()),
              *std::max_element(predictions[0].begin(), predictions[0].end()));

    TrainConfig c;
    c.task = task;
    c.histogram_bins = NumericBins::fixed(6);
    c.physical_cores = 1;
    // The entry is given the same six fixed bins and must reproduce the hand-built job's
    // predictions, first on one core and then on all.
    Result<Model, TrainError> one = train(table, c);
    c.physical_cores = std::nullopt;  // every available core
    Result<Model, TrainError> all = train(table, c);
    ASSERT_TRUE(one.ok() && all.ok());
    TrainingTableRef view = TrainingTableRef::rebinned(table, NumericBins::fixed(6));
    EXPECT_EQ(one->predict_table(view), predictions[0]);
    EXPECT_EQ(all->predict_table(view), predictions[0]);
  }
}

}  // namespace
}  // namespace kestrune
