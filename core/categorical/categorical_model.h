// Categorical models: an ordinary Model trained on encoded rows, with the fitted encoding that
// turns raw columns of text, numbers and missing cells into those rows.
//
// Encodings: dummy (one-hot) and target encoding by the data library's table encoder, and the
// Fisher encoding (each category replaced by the rank of its smoothed target mean,
// fisher_encoder.h). Target and Fisher smoothing of each column is raised when the column
// explains little more than a shuffled copy of itself.
//
// Training rows are encoded with their own targets, so at small smoothing a category seen a
// few times carries its rows' targets into their features; the canary-raised smoothing is the
// answer to that, not out-of-fold encoding.
//
// The pieces live in this folder: core_encoder (the encoder variant and its layout),
// fisher_encoder, target_smoothing, categorical_train, categorical_model (prediction,
// optimization), categorical_ir (document export and import) with categorical_section_check
// (what import checks in the section), categorical_optimized (the optimized model's document
// and compiled artifact).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "categorical/core_encoder.h"
#include "categorical/fisher_encoder.h"
#include "common/result.h"
#include "data/categorical_encoder.h"
#include "data/categorical_input.h"
#include "data/table.h"
#include "ir/ir_document.h"
#include "ir/ir_error.h"
#include "optimized/artifact.h"
#include "optimized/optimized_model.h"
#include "predict/inference_input.h"
#include "predict/model.h"
#include "training/training.h"
#include "vocabulary/config.h"
#include "vocabulary/train_error.h"

namespace kestrune {

enum class CategoricalStrategy : uint8_t { Dummy, Target, Fisher };

struct CategoricalConfig {
  std::optional<std::vector<uint64_t>> features;  // raw column indices; absent: detect
  double target_smoothing = 20.0;                 // finite and not negative, for every strategy
  CategoricalStrategy strategy = CategoricalStrategy::Target;
  bool operator==(const CategoricalConfig&) const = default;
};

// "dummy", "target", "fisher" (the document's names).
const char* strategy_name(CategoricalStrategy strategy);

// The error of categorical training and prediction: the carried error's own text.
struct CategoricalError {
  std::variant<TableCategoricalError, DenseTableError, TrainError, PredictError> error;
  std::string message() const;
};

class CategoricalOptimizedModel;

class CategoricalModel {
 public:
  // The parts as they are (training and the document reader check them).
  CategoricalModel(Model inner, CoreEncoder encoder, std::vector<ir::InputFeature> raw_features,
                   CategoricalConfig config);

  // `column_names` absent: "f0", "f1", ... `control` reaches the inner model's training.
  static Result<CategoricalModel, CategoricalError> train(const CategoricalColumns& rows, std::vector<double> targets,
                                                         std::optional<std::vector<std::string>> column_names,
                                                         size_t canaries, NumericBins bins, const TrainConfig& config,
                                                         const CategoricalConfig& categorical,
                                                         const TrainControl& control = TrainControl{},
                                                         std::optional<std::vector<double>> weights = std::nullopt);

  Result<std::vector<double>, CategoricalError> predict_rows(const CategoricalColumns& rows) const;
  Result<ProbabilityRows, CategoricalError> predict_proba_rows(const CategoricalColumns& rows) const;

  // `missing_columns` are raw column indices (indices beyond the raw columns match nothing).
  Result<CategoricalOptimizedModel, OptimizeError> optimize_inference(
      std::optional<uint64_t> physical_cores, const std::optional<std::vector<uint64_t>>& missing_columns) const;

  ModelPackageIr to_ir() const;
  std::string to_ir_json(bool pretty) const;
  static Result<CategoricalModel, IrError> deserialize(std::string_view text);

  const Model& inner() const { return inner_; }
  const CoreEncoder& encoder() const { return encoder_; }
  const std::vector<ir::InputFeature>& raw_features() const { return raw_features_; }
  const CategoricalConfig& config() const { return config_; }

  // The text labels of a classifier trained on string targets (Model::set_class_names); they
  // travel in the document.
  void set_class_names(std::vector<std::string> names) { inner_.set_class_names(std::move(names)); }

 private:
  // Encodes the rows and hands the encoded batch to `predict` (the inner model's or the
  // optimized model's prediction); a prediction error naming an encoded position is renamed
  // after its raw column.
  template <typename Out, typename Predict>
  Result<Out, CategoricalError> predict_encoded(const CategoricalColumns& rows, const Predict& predict) const;
  friend class CategoricalOptimizedModel;

  Model inner_;
  CoreEncoder encoder_;
  std::vector<ir::InputFeature> raw_features_;
  CategoricalConfig config_;
};

class CategoricalOptimizedModel {
 public:
  Result<std::vector<double>, CategoricalError> predict_rows(const CategoricalColumns& rows) const;
  Result<ProbabilityRows, CategoricalError> predict_proba_rows(const CategoricalColumns& rows) const;

  ModelPackageIr to_ir() const;
  std::string to_ir_json(bool pretty) const;
  // The artifact container whose semantic IR is this model's categorical document and whose
  // runtime and projection are the inner optimized model's.
  Result<std::vector<uint8_t>, CompiledArtifactError> serialize_compiled() const;
  // Checks the container, rebuilds the model from its document and lowers it again (the
  // stored runtime is checked against the document, not used).
  static Result<CategoricalOptimizedModel, CompiledArtifactError> deserialize_compiled(
      std::span<const uint8_t> bytes, std::optional<uint64_t> physical_cores);

  const OptimizedModel& inner() const { return inner_; }
  const CategoricalModel& source() const { return source_; }

 private:
  friend class CategoricalModel;
  CategoricalOptimizedModel(OptimizedModel inner, CategoricalModel source)
      : inner_(std::move(inner)), source_(std::move(source)) {}

  OptimizedModel inner_;
  CategoricalModel source_;
};

// The IR pieces, also used by the tests.
ir::CategoricalTransformSection categorical_transform_section(const CoreEncoder& encoder,
                                                              const CategoricalConfig& config,
                                                              const std::vector<ir::InputFeature>& raw_features);
Result<CategoricalModel, IrError> categorical_model_from_ir(ModelPackageIr document);

// Smoothing per categorical column: base + max(base, 1) * r, with r the ratio of a shuffled
// copy's signal to the column's own (0 when negative, 4 when above 4 or when the column has
// no signal).
std::map<uint64_t, double> canary_informed_target_smoothing(const CategoricalColumns& rows,
                                                            const std::vector<double>& targets,
                                                            const std::vector<uint64_t>& features,
                                                            double base_smoothing);

}  // namespace kestrune
