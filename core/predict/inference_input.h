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
  };
  Kind kind;
  uint64_t row = 0, expected = 0, actual = 0;  // RaggedRows; FeatureCountMismatch/ColumnLengthMismatch use expected/actual
  uint64_t feature_index = 0;                  // InvalidBinaryValue (row_index in `row`)
  double value = 0.0;
  std::string name;                            // feature name / dtype / polars message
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

class InferenceTable final : public TableAccess {
 public:
  static Result<InferenceTable, PredictError> from_columns(std::vector<std::vector<double>> columns,
                                                           const std::vector<FeaturePreprocessing>& preprocessing,
                                                           size_t n_rows);
  static Result<InferenceTable, PredictError> from_rows(const RowBatch& rows,
                                                        const std::vector<FeaturePreprocessing>& preprocessing);
  static Result<InferenceTable, PredictError> from_named_columns(std::map<std::string, std::vector<double>> columns,
                                                                 const std::vector<FeaturePreprocessing>& preprocessing);
  static Result<InferenceTable, PredictError> from_sparse_binary_columns(
      size_t n_rows, size_t n_features, std::vector<std::vector<uint32_t>> columns,
      const std::vector<FeaturePreprocessing>& preprocessing);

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

}  // namespace kestrune
