// Categorical models: an ordinary Model trained on encoded rows, with the fitted encoding that
// turns raw columns of text, numbers and missing cells into those rows.
//
// Encodings: dummy (one-hot) and target encoding by the data library's table encoder, and the
// Fisher encoding (each category replaced by the rank of its smoothed target mean). Target and
// Fisher smoothing of each column is raised when the column explains little more than a
// shuffled copy of itself.
//
// This header is the interface the Python binding builds on; its pieces live in this folder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
#include "training/config.h"
#include "training/train_error.h"

namespace kestrune {

enum class CategoricalStrategy : uint8_t { Dummy, Target, Fisher };

struct CategoricalConfig {
  std::optional<std::vector<uint64_t>> features;  // raw column indices; absent: detect
  double target_smoothing = 20.0;
  CategoricalStrategy strategy = CategoricalStrategy::Target;
};

struct FisherFeatureSpec {
  uint64_t column = 0;
  std::map<std::string, double, std::less<>> ranks;  // category -> 0.0, 1.0, ...
};

struct FisherEncoder {
  uint64_t raw_column_count = 0;
  std::vector<std::string> column_names;
  std::vector<uint64_t> passthrough;  // ascending
  std::vector<FisherFeatureSpec> specs;  // ascending column
};

using CoreEncoder = std::variant<TableCategoricalEncoder, FisherEncoder>;

// The error of categorical training and prediction: the carried error's own text.
struct CategoricalError {
  std::variant<TableCategoricalError, DenseTableError, TrainError, PredictError> error;
  std::string message() const;
};

class CategoricalOptimizedModel;

class CategoricalModel {
 public:
  static Result<CategoricalModel, CategoricalError> train(const CategoricalColumns& rows, std::vector<double> targets,
                                                         std::optional<std::vector<std::string>> column_names,
                                                         size_t canaries, NumericBins bins, const TrainConfig& config,
                                                         const CategoricalConfig& categorical);

  Result<std::vector<double>, CategoricalError> predict_rows(const CategoricalColumns& rows) const;
  Result<ProbabilityRows, CategoricalError> predict_proba_rows(const CategoricalColumns& rows) const;

  Result<CategoricalOptimizedModel, OptimizeError> optimize_inference(
      std::optional<uint64_t> physical_cores, const std::optional<std::vector<uint64_t>>& missing_columns) const;

  ModelPackageIr to_ir() const;
  std::string to_ir_json(bool pretty) const;
  static Result<CategoricalModel, IrError> deserialize(std::string_view text);

  const Model& inner() const;
  const CoreEncoder& encoder() const;
  const std::vector<ir::InputFeature>& raw_features() const;
  const CategoricalConfig& config() const;
};

class CategoricalOptimizedModel {
 public:
  Result<std::vector<double>, CategoricalError> predict_rows(const CategoricalColumns& rows) const;
  Result<ProbabilityRows, CategoricalError> predict_proba_rows(const CategoricalColumns& rows) const;

  ModelPackageIr to_ir() const;
  std::string to_ir_json(bool pretty) const;
  Result<std::vector<uint8_t>, CompiledArtifactError> serialize_compiled() const;
  static Result<CategoricalOptimizedModel, CompiledArtifactError> deserialize_compiled(
      std::span<const uint8_t> bytes, std::optional<uint64_t> physical_cores);

  const OptimizedModel& inner() const;
  const CategoricalModel& source() const;
};

// The IR pieces, also used by the tests.
ir::CategoricalTransformSection categorical_transform_section(const CoreEncoder& encoder,
                                                              const CategoricalConfig& config,
                                                              const std::vector<ir::InputFeature>& raw_features);
Result<CategoricalModel, IrError> categorical_model_from_ir(ModelPackageIr document);

std::map<uint64_t, double> canary_informed_target_smoothing(const CategoricalColumns& rows,
                                                            const std::vector<double>& targets,
                                                            const std::vector<uint64_t>& features,
                                                            double base_smoothing);

}  // namespace kestrune
