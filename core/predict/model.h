// Model: the trained model, one of the learners' records, and the prediction API over it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "data/row_batch.h"
#include "data/table.h"
#include "data/table_access.h"
#include "predict/boosting.h"
#include "predict/forest.h"
#include "predict/inference_input.h"
#include "tree/classifier_model.h"
#include "tree/regressor_model.h"
#include "vocabulary/training_metadata.h"

namespace kestrune {

class RawPredictor;
class ForestRawPredictor;
class BoostedRawPredictor;

using NamedColumns = std::map<std::string, std::vector<double>>;

// A probability row per input row, flattened: row r is values[r * width .. (r + 1) * width).
struct ProbabilityRows {
  size_t n_rows = 0;
  size_t width = 0;
  std::vector<double> values;
};

class Model {
 public:
  using Variant = std::variant<DecisionTreeClassifier, DecisionTreeRegressor, RandomForest, GradientBoostedTrees>;

  explicit Model(Variant v);
  const Variant& variant() const { return variant_; }
  // Moves the record out (the model is left without its lowered forms).
  Variant take_variant() && {
    fast_ = std::monostate{};
    return std::move(variant_);
  }

  // Prediction (results in input row order).
  std::vector<double> predict_table(const TableAccess& table) const;
  Result<std::vector<double>, PredictError> predict_rows(const RowBatch& rows) const;
  Result<std::vector<double>, PredictError> predict_named_columns(NamedColumns columns) const;
  Result<std::vector<double>, PredictError> predict_sparse_binary_columns(size_t n_rows, size_t n_features,
                                                                           std::vector<std::vector<uint32_t>> columns) const;
  Result<ProbabilityRows, PredictError> predict_proba_table(const TableAccess& table) const;
  Result<ProbabilityRows, PredictError> predict_proba_rows(const RowBatch& rows) const;
  Result<ProbabilityRows, PredictError> predict_proba_named_columns(NamedColumns columns) const;
  Result<ProbabilityRows, PredictError> predict_proba_sparse_binary_columns(
      size_t n_rows, size_t n_features, std::vector<std::vector<uint32_t>> columns) const;

  // Rows whose columns carry names (a data frame): with feature names, the columns are matched
  // to them by name in any order (match_feature_names); without, they are read by position.
  Result<std::vector<double>, PredictError> predict_named_rows(const RowBatch& rows,
                                                               const std::vector<std::string>& column_names) const;
  Result<ProbabilityRows, PredictError> predict_proba_named_rows(const RowBatch& rows,
                                                                 const std::vector<std::string>& column_names) const;
  // A caller's training table. Its real feature count must be the model's (canary columns
  // are never features); a table named like the model is matched by name. A table binned
  // exactly as the model's training view (the training table itself) is read through its
  // bins; any other is mapped from its raw values through the model's preprocessing, as
  // predict_rows maps rows: its own bins mean nothing to this model.
  Result<std::vector<double>, PredictError> predict_input_table(const Table& table,
                                                                const std::vector<std::string>* column_names) const;
  Result<ProbabilityRows, PredictError> predict_proba_input_table(const Table& table,
                                                                  const std::vector<std::string>* column_names) const;

  // The caller's column names of the training input, one per feature, distinct; absent for
  // a model trained on arrays or read from a document without them. Named input is matched
  // against them instead of "f0", "f1", ...
  const std::optional<std::vector<std::string>>& feature_names() const { return feature_names_; }
  // The count must be the model's feature count and the names distinct (callers check).
  void set_feature_names(std::vector<std::string> names);

  // The text labels of a model trained on string targets, one per class in class-index order
  // (the class values are then 0.0, 1.0, ...: label k names the prediction k). Absent for
  // numeric targets. The core predicts class values; the Python layer turns them into labels.
  const std::optional<std::vector<std::string>>& class_names() const { return class_names_; }
  // Callers check: one distinct, well-formed UTF-8 label per class.
  void set_class_names(std::vector<std::string> names) { class_names_ = std::move(names); }

  // Questions about the model.
  const std::vector<FeaturePreprocessing>& preprocessing() const;
  std::optional<std::vector<double>> class_labels() const;
  std::vector<size_t> used_feature_indices() const;
  size_t used_feature_count() const { return used_feature_indices().size(); }
  size_t tree_count() const;
  TrainingMetadata training_metadata() const;
  std::string algorithm() const;  // "dt", "rf", "gbm"
  Task task() const;
  std::string criterion() const;  // stored criterion's lower-case name
  TreeType tree_type() const;
  // Boosting's objective (with its quantile); absent for single trees and forests.
  std::optional<ObjectiveSpec> objective() const;

 private:
  Variant variant_;
  std::optional<std::vector<std::string>> feature_names_;
  std::optional<std::vector<std::string>> class_names_;
  // Lowered raw-value predictor, built at construction: a RawPredictor for a single tree, a
  // ForestRawPredictor for a forest, a BoostedRawPredictor for boosting; monostate when the
  // model cannot be lowered exactly (rows then go through an inference table). Shared, so
  // that copies of a model share one lowered form.
  using FastPredictor = std::variant<std::monostate, std::shared_ptr<const RawPredictor>,
                                     std::shared_ptr<const ForestRawPredictor>, std::shared_ptr<const BoostedRawPredictor>>;
  FastPredictor fast_;
};

}  // namespace kestrune
