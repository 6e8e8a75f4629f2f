// The training table: built once from the caller's data, read-only afterwards.
//
//   binned columns = [ real 0 .. n_features-1 | canary copy 0 of each feature | copy 1 | ... ]
//
// Numeric features become rank bins (U8 whenever every bin fits, else U16; missing rows
// take the cap), binary features (only 0.0, 1.0 and NaN) become Boolean columns, and every
// feature gets `canaries` shuffled copies, the permutation depending only on
// (feature, copy, row count). A table whose every value is exactly +0.0 or +1.0 is sparse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/parallel.h"
#include "common/result.h"
#include "data/row_batch.h"
#include "data/table_access.h"

namespace kestrune {

struct NumericBins {
  enum class Kind : uint8_t { Auto, Fixed };
  Kind kind = Kind::Auto;
  uint16_t count = 0;  // Fixed: 1 .. 128

  static NumericBins automatic() { return {Kind::Auto, 0}; }
  static NumericBins fixed(uint16_t count) { return {Kind::Fixed, count}; }
  bool is_auto() const { return kind == Kind::Auto; }
  uint16_t cap() const { return is_auto() ? kMaxBinCount : count; }
  bool operator==(const NumericBins&) const = default;
};

struct DenseTableError {
  enum class Kind : uint8_t { MismatchedLengths, RaggedRow, NonBinaryColumn, InvalidBins, WeightCount, InvalidWeight,
                              NoPositiveWeight };
  Kind kind;
  uint64_t a = 0;  // rows | index | column | value
  uint64_t b = 0;  // values | expected
  uint64_t c = 0;  // found
  std::string value_text;  // InvalidBins: the value as the caller gave it

  static DenseTableError mismatched_lengths(uint64_t rows, uint64_t values) { return {Kind::MismatchedLengths, rows, values, 0, {}}; }
  static DenseTableError ragged_row(uint64_t index, uint64_t expected, uint64_t found) { return {Kind::RaggedRow, index, expected, found, {}}; }
  static DenseTableError non_binary_column(uint64_t column) { return {Kind::NonBinaryColumn, column, 0, 0, {}}; }
  static DenseTableError invalid_bins(std::string value) { return {Kind::InvalidBins, 0, 0, 0, std::move(value)}; }
  // sample_weight: a length other than the row count; a NaN, infinite or negative weight (its
  // row in `a`, its value in `weight`); no positive weight at all.
  static DenseTableError weight_count(uint64_t rows, uint64_t weights) { return {Kind::WeightCount, rows, weights, 0, {}}; }
  static DenseTableError invalid_weight(uint64_t row, double w) {
    DenseTableError e{Kind::InvalidWeight, row, 0, 0, {}};
    e.weight = w;
    return e;
  }
  static DenseTableError no_positive_weight() { return {Kind::NoPositiveWeight, 0, 0, 0, {}}; }
  double weight = 0.0;  // InvalidWeight
  std::string message() const;
};

// Raw values of one real feature of a dense table.
struct FeatureColumn {
  enum class Kind : uint8_t { Numeric, Binary };
  Kind kind = Kind::Numeric;
  std::vector<double> values;  // Numeric: one value per row, NaN missing
  std::vector<uint8_t> codes;  // Binary: 0 false, 1 true, 2 missing
};

// Bins of one binned column of a dense table.
struct BinnedFeatureColumn {
  enum class Kind : uint8_t { U8, U16, Boolean };
  Kind kind = Kind::U8;
  std::vector<uint8_t> u8;    // U8 bins, or Boolean codes 0/1/2
  std::vector<uint16_t> u16;  // U16 bins
  uint16_t at(size_t r) const { return kind == Kind::U16 ? u16[r] : u8[r]; }
};

// Row indices holding 1, ascending, no repeats.
using SparseBinaryColumn = std::vector<uint32_t>;

struct DenseTable {
  std::vector<FeatureColumn> feature_columns;
  std::vector<BinnedFeatureColumn> binned_columns;
};

struct SparseTable {
  std::vector<SparseBinaryColumn> feature_columns;
  std::vector<SparseBinaryColumn> binned_columns;
};

class Table final : public TableAccess {
 public:
  // Dense entry (lists of rows, matrices, frames). Sparse when every value is exactly +0.0 or +1.0.
  // Work is split over columns on `par` (the result does not depend on it).
  static Result<Table, DenseTableError> with_options(const RowBatch& rows, std::vector<double> targets, size_t canaries,
                                                     NumericBins bins, const Parallel& par = Parallel());
  // Sparse binary entry: one list of row indices per column.
  static Result<Table, DenseTableError> from_sparse_binary_columns_with_options(
      size_t n_rows, size_t n_features, std::vector<std::vector<uint32_t>> columns, std::vector<double> targets,
      size_t canaries, NumericBins bins, const Parallel& par = Parallel());

  bool is_sparse() const { return std::holds_alternative<SparseTable>(storage_); }
  const DenseTable* dense() const { return std::get_if<DenseTable>(&storage_); }
  const SparseTable* sparse() const { return std::get_if<SparseTable>(&storage_); }
  NumericBins bins() const { return bins_; }
  const std::vector<double>& targets() const { return targets_; }
  // Per-row weights (sample_weight), or empty: every row weighs 1.
  const std::vector<double>& weights() const { return weights_; }
  bool has_weights() const { return !weights_.empty(); }
  // The same table with per-row weights: one finite weight of at least 0 per row, not all 0
  // (the first bad row is named). Binning does not read weights: bins are placed by the
  // values' ranks, and a weighted row is still one value.
  static Result<Table, DenseTableError> with_weights(Table table, std::vector<double> weights);
  const std::vector<BinnedColumnKind>& binned_column_kinds() const { return kinds_; }
  // Boundary list of each real feature (empty for binary and sparse features).
  const std::vector<std::vector<NumericBinBoundary>>& boundaries() const { return boundaries_; }

  // TableAccess
  size_t n_rows() const override { return n_rows_; }
  size_t n_features() const override { return n_features_; }
  size_t canaries() const override { return canaries_; }
  size_t numeric_bin_cap() const override { return bins_.cap(); }
  size_t binned_feature_count() const override { return kinds_.size(); }
  double feature_value(size_t f, size_t r) const override;
  bool is_missing(size_t f, size_t r) const override;
  bool is_binary_feature(size_t f) const override;
  uint16_t binned_value(size_t f, size_t r) const override;
  std::optional<bool> binned_boolean_value(size_t f, size_t r) const override;
  BinnedColumnKind binned_column_kind(size_t f) const override { return kinds_[f]; }
  bool is_binary_binned_feature(size_t f) const override;
  double target_value(size_t r) const override { return targets_[r]; }
  double weight_value(size_t r) const override { return weights_.empty() ? 1.0 : weights_[r]; }
  bool has_row_weights() const override { return !weights_.empty(); }
  std::vector<NumericBinBoundary> feature_boundaries(size_t f) const override { return boundaries_[f]; }
  DataView resolve() const override;

  // Builders used by the entries above (exposed for tests).
  static Table from_dense_columns(std::vector<std::vector<double>> columns, std::vector<double> targets, size_t n_rows,
                                  size_t canaries, NumericBins bins, const Parallel& par = Parallel());
  static Table from_sparse_columns(std::vector<SparseBinaryColumn> columns, std::vector<double> targets, size_t n_rows,
                                   size_t canaries, NumericBins bins, const Parallel& par = Parallel());

 private:
  std::variant<DenseTable, SparseTable> storage_;
  NumericBins bins_;
  size_t n_rows_ = 0;
  size_t n_features_ = 0;
  size_t canaries_ = 0;
  std::vector<double> targets_;
  std::vector<double> weights_;  // empty: unweighted
  std::vector<BinnedColumnKind> kinds_;
  std::vector<std::vector<NumericBinBoundary>> boundaries_;
};

// Binning primitives (exposed for tests and for re-binning).
std::vector<NumericBinBoundary> numeric_bin_boundaries(std::span<const double> values, NumericBins bins);
// Bins every value (NaN to the cap) with the same sort, runs and formulas as numeric_bin_boundaries,
// filling `boundaries` on the way.
std::vector<uint16_t> assign_numeric_bins(std::span<const double> values, NumericBins bins,
                                          std::vector<NumericBinBoundary>* boundaries);
FeatureColumn build_feature_column(std::span<const double> values);
BinnedFeatureColumn build_binned_feature_column(std::span<const double> values, NumericBins bins,
                                                std::vector<NumericBinBoundary>* boundaries = nullptr);
BinnedFeatureColumn shuffle_canary_column(const BinnedFeatureColumn& column, uint32_t copy, uint32_t source_feature);
SparseBinaryColumn shuffle_sparse_binary_column(const SparseBinaryColumn& column, size_t n_rows, uint32_t copy,
                                                uint32_t source_feature);
// The permutation every canary of (feature, copy) on n_rows rows receives: the shuffle of 0..n-1.
std::vector<uint32_t> canary_permutation(size_t n_rows, uint32_t copy, uint32_t source_feature);

}  // namespace kestrune
