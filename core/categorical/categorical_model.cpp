// Prediction through the inner model, and lowering for optimized inference.
#include "categorical/categorical_model.h"

namespace kestrune {

// Gives the names that strategy_of in categorical_section_check.cpp reads back. Every enumerator
// returns from the switch, so the trailing call is reached only for a value outside the three.
const char* strategy_name(CategoricalStrategy strategy) {
  switch (strategy) {
    case CategoricalStrategy::Dummy: return "dummy";
    case CategoricalStrategy::Target: return "target";
    case CategoricalStrategy::Fisher: return "fisher";
  }
  unreachable("categorical strategy");
}

// std::visit calls message() on whichever of the four error types the variant holds.
std::string CategoricalError::message() const {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

CategoricalModel::CategoricalModel(Model inner, CoreEncoder encoder, std::vector<ir::InputFeature> raw_features,
                                   CategoricalConfig config)
    : inner_(std::move(inner)),
      encoder_(std::move(encoder)),
      raw_features_(std::move(raw_features)),
      config_(std::move(config)) {}

namespace {

// The optimized runtime names a feature "f{position}" of the encoded row; the caller knows
// only the raw columns.
PredictError with_raw_feature_name(PredictError e, const CoreEncoder& encoder) {
  // Only MissingValueNotCompiled errors are renamed; every other kind is returned untouched.
  if (e.kind != PredictError::Kind::MissingValueNotCompiled) return e;
  // The layout has one entry per encoded position, and that entry is handed to raw_column_name as
  // the raw column, so several positions can map to one raw name.
  const std::vector<uint64_t> layout = encoded_layout(encoder);
  for (size_t pos = 0; pos < layout.size(); ++pos) {
    // The first position whose generated name matches wins; if none matches, the error keeps the
    // name the runtime gave it.
    if (e.name != feature_name(pos)) continue;
    e.name = raw_column_name(encoder_column_names(encoder), layout[pos]);
    break;
  }
  return e;
}

}  // namespace

template <typename Out, typename Predict>
Result<Out, CategoricalError> CategoricalModel::predict_encoded(const CategoricalColumns& rows,
                                                               const Predict& predict) const {
  auto encoded = encode_columns(encoder_, rows);
  // An encoding failure returns before any prediction runs.
  if (!encoded) return Err(CategoricalError{std::move(encoded).error()});
  Result<Out, PredictError> out = predict(std::move(*encoded).into_batch());
  if (!out) return Err(CategoricalError{with_raw_feature_name(std::move(out).error(), encoder_)});
  return std::move(*out);
}

Result<std::vector<double>, CategoricalError> CategoricalModel::predict_rows(const CategoricalColumns& rows) const {
  return predict_encoded<std::vector<double>>(rows, [&](const RowBatch& b) { return inner_.predict_rows(b); });
}

Result<ProbabilityRows, CategoricalError> CategoricalModel::predict_proba_rows(const CategoricalColumns& rows) const {
  return predict_encoded<ProbabilityRows>(rows, [&](const RowBatch& b) { return inner_.predict_proba_rows(b); });
}

Result<CategoricalOptimizedModel, OptimizeError> CategoricalModel::optimize_inference(
    std::optional<uint64_t> physical_cores, const std::optional<std::vector<uint64_t>>& missing_columns) const {
  std::optional<std::vector<size_t>> positions;
  // Raw column indices become encoded positions here, because the inner optimized model is created
  // with encoded positions; an absent list stays absent.
  if (missing_columns) positions = encoded_missing_positions(encoder_, *missing_columns);
  auto inner = OptimizedModel::create(inner_, physical_cores, positions);
  if (!inner) return Err(std::move(inner).error());
  // The constructor takes the source by value, so the optimized model holds its own copy of this
  // model and its encoder.
  return CategoricalOptimizedModel(std::move(*inner), *this);
}

Result<std::vector<double>, CategoricalError> CategoricalOptimizedModel::predict_rows(
    const CategoricalColumns& rows) const {
  // Encoding and error renaming come from the source model; only the prediction itself goes to the
  // compiled inner model.
  return source_.predict_encoded<std::vector<double>>(rows, [&](const RowBatch& b) { return inner_.predict_rows(b); });
}

Result<ProbabilityRows, CategoricalError> CategoricalOptimizedModel::predict_proba_rows(
    const CategoricalColumns& rows) const {
  return source_.predict_encoded<ProbabilityRows>(rows,
                                                  [&](const RowBatch& b) { return inner_.predict_proba_rows(b); });
}

}  // namespace kestrune
