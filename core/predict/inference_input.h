// Inference input: validates prediction input against a model's feature preprocessing and
// maps raw values onto the training-time bins.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"
#include "data/row_batch.h"
#include "data/table_access.h"

namespace kestrune {

struct PredictError {
  enum class Kind : uint8_t {
    ProbabilityPredictionRequiresClassification,
    RaggedRows,
    FeatureCountMismatch,
    ColumnLengthMismatch,
    MissingFeature,
    UnexpectedFeature,
    InvalidBinaryValue,
    NullValue,
    UnsupportedFeatureType,
    Polars,
    DuplicateFeature,
    // A missing value in a feature that an optimized model was told cannot be missing
    // (its missing_features list leaves it out): its splits carry no missing-value test.
    MissingValueNotCompiled,
  };
  Kind kind;
  uint64_t row = 0, expected = 0, actual = 0;  // RaggedRows; FeatureCountMismatch/ColumnLengthMismatch use expected/actual
  uint64_t feature_index = 0;                  // InvalidBinaryValue (row_index in `row`)
  double value = 0.0;
  std::string name;                            // feature name / dtype / polars message (MissingValueNotCompiled: name, row)
  std::string dtype;

  std::string message() const;
  static PredictError proba_requires_classification() {
    PredictError e{};
    e.kind = Kind::ProbabilityPredictionRequiresClassification;
    return e;
  }
};

// "f{i}"
std::string feature_name(size_t i);

// Named input matched against a model's feature names: result[i] is the position in `input`
// of the column named model_names[i]. Checked in this order: a name given twice
// (DuplicateFeature, the first repeat in input order), a model name absent from the input
// (MissingFeature, in model order), an input name the model does not know (UnexpectedFeature,
// in input order).
Result<std::vector<size_t>, PredictError> match_feature_names(const std::vector<std::string>& input,
                                                              const std::vector<std::string>& model_names);

class InferenceTable final : public TableAccess {
 public:
  friend struct ColumnMajorBinnedMatrix;
  static Result<InferenceTable, PredictError> from_columns(std::vector<std::vector<double>> columns,
                                                           const std::vector<FeaturePreprocessing>& preprocessing,
                                                           size_t n_rows);
  static Result<InferenceTable, PredictError> from_rows(const RowBatch& rows,
                                                        const std::vector<FeaturePreprocessing>& preprocessing);
  // Columns are named "f{i}", or, when `names` is given (a model trained on named columns),
  // names[i] for feature i.
  static Result<InferenceTable, PredictError> from_named_columns(std::map<std::string, std::vector<double>> columns,
                                                                 const std::vector<FeaturePreprocessing>& preprocessing,
                                                                 const std::vector<std::string>* names = nullptr);
  // The raw values of a training table's real features (canary columns are never read),
  // mapped through `preprocessing` exactly as from_rows maps rows. Feature i of the result is
  // feature order[i] of the table (feature i without `order`). A table whose feature count
  // differs from the preprocessing's fails with FeatureCountMismatch.
  static Result<InferenceTable, PredictError> from_table(const TableAccess& table,
                                                         const std::vector<FeaturePreprocessing>& preprocessing,
                                                         const std::vector<size_t>* order = nullptr);
  static Result<InferenceTable, PredictError> from_sparse_binary_columns(
      size_t n_rows, size_t n_features, std::vector<std::vector<uint32_t>> columns,
      const std::vector<FeaturePreprocessing>& preprocessing);

  // Projected forms: the input is validated against every model feature, but only the
  // features `used` (ascending, distinct, below the feature count) become columns, in that
  // order; column positions (and InvalidBinaryValue's feature_index) are positions in `used`.
  static Result<InferenceTable, PredictError> from_rows_projected(const RowBatch& rows,
                                                                  const std::vector<FeaturePreprocessing>& preprocessing,
                                                                  const std::vector<size_t>& used);
  static Result<InferenceTable, PredictError> from_named_columns_projected(
      std::map<std::string, std::vector<double>> columns, const std::vector<FeaturePreprocessing>& preprocessing,
      const std::vector<size_t>& used);
  static Result<InferenceTable, PredictError> from_sparse_binary_columns_projected(
      size_t n_rows, size_t n_features, std::vector<std::vector<uint32_t>> columns,
      const std::vector<FeaturePreprocessing>& preprocessing, const std::vector<size_t>& used);

  // TableAccess
  size_t n_rows() const override { return n_rows_; }
  size_t n_features() const override { return binary_.size(); }
  size_t canaries() const override { return 0; }
  size_t numeric_bin_cap() const override { return kMaxBinCount; }
  size_t binned_feature_count() const override { return binary_.size(); }
  double feature_value(size_t f, size_t r) const override;
  bool is_missing(size_t f, size_t r) const override;
  bool is_binary_feature(size_t f) const override { return binary_[f]; }
  uint16_t binned_value(size_t f, size_t r) const override;
  std::optional<bool> binned_boolean_value(size_t f, size_t r) const override;
  BinnedColumnKind binned_column_kind(size_t f) const override { return BinnedColumnKind::real(static_cast<uint32_t>(f)); }
  bool is_binary_binned_feature(size_t f) const override { return binary_[f]; }
  double target_value(size_t) const override { return 0.0; }
  std::vector<NumericBinBoundary> feature_boundaries(size_t f) const override { return {}; }
  DataView resolve() const override;

 private:
  size_t n_rows_ = 0;
  std::vector<bool> binary_;
  std::vector<std::vector<double>> values_;  // numeric columns: raw values (empty for binary)
  std::vector<std::vector<uint8_t>> codes_;  // binary columns: 0/1/2 (empty for numeric)
  std::vector<std::vector<uint16_t>> bins_;  // numeric columns: bins
  std::vector<uint16_t> missing_bins_;       // numeric: the preprocessing's missing bin; binary: 2
};

// One column of bins in the narrowest width: exactly one of u8 / u16 holds the values.
struct CompactBinnedColumn {
  enum class Kind : uint8_t { U8, U16 };
  Kind kind = Kind::U8;
  std::vector<uint8_t> u8;
  std::vector<uint16_t> u16;
  bool operator==(const CompactBinnedColumn&) const = default;
};

// U8 when every bin is at most 255 (the scan stops at the first larger bin), else U16.
CompactBinnedColumn compact_binned_column(const std::vector<uint16_t>& bins);

// Column-major copy of an inference table's bins: binary columns as U8 codes 0/1/2, numeric
// columns through compact_binned_column.
struct ColumnMajorBinnedMatrix {
  std::vector<CompactBinnedColumn> columns;
  size_t n_rows = 0;
  static ColumnMajorBinnedMatrix from_table(const InferenceTable& table);
};

// Feature k of the view is feature column_indices[k] of `inner`; borrows `inner`.
class ProjectedTableView final : public TableAccess {
 public:
  ProjectedTableView(const TableAccess& inner, std::vector<size_t> column_indices)
      : inner_(&inner), columns_(std::move(column_indices)) {}

  size_t n_rows() const override { return inner_->n_rows(); }
  size_t n_features() const override { return columns_.size(); }
  size_t canaries() const override { return 0; }
  size_t numeric_bin_cap() const override { return inner_->numeric_bin_cap(); }
  size_t binned_feature_count() const override { return columns_.size(); }
  double feature_value(size_t f, size_t r) const override { return inner_->feature_value(columns_[f], r); }
  bool is_missing(size_t f, size_t r) const override { return inner_->is_missing(columns_[f], r); }
  bool is_binary_feature(size_t f) const override { return inner_->is_binary_feature(columns_[f]); }
  uint16_t binned_value(size_t f, size_t r) const override { return inner_->binned_value(columns_[f], r); }
  std::optional<bool> binned_boolean_value(size_t f, size_t r) const override {
    return inner_->binned_boolean_value(columns_[f], r);
  }
  BinnedColumnKind binned_column_kind(size_t f) const override {
    return BinnedColumnKind::real(static_cast<uint32_t>(columns_[f]));
  }
  bool is_binary_binned_feature(size_t f) const override { return inner_->is_binary_binned_feature(columns_[f]); }
  double target_value(size_t r) const override { return inner_->target_value(r); }
  std::vector<NumericBinBoundary> feature_boundaries(size_t f) const override {
    return inner_->feature_boundaries(columns_[f]);
  }
  DataView resolve() const override;
  const std::vector<size_t>& column_indices() const { return columns_; }

 private:
  const TableAccess* inner_;
  std::vector<size_t> columns_;
};

}  // namespace kestrune
