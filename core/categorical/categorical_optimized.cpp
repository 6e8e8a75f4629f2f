// The optimized categorical model's document and compiled artifact.
#include "categorical/categorical_ir.h"
#include "ir/ir_json.h"

namespace kestrune {

ModelPackageIr CategoricalOptimizedModel::to_ir() const {
  return categorical_document(source_, kCategoricalOptimizedNotes);
}

std::string CategoricalOptimizedModel::to_ir_json(bool pretty) const { return write_ir_json(to_ir(), pretty); }

Result<std::vector<uint8_t>, CompiledArtifactError> CategoricalOptimizedModel::serialize_compiled() const {
  return encode_compiled_document(to_ir(), inner_.model(), inner_.runtime(), inner_.used_feature_indices());
}

Result<CategoricalOptimizedModel, CompiledArtifactError> CategoricalOptimizedModel::deserialize_compiled(
    std::span<const uint8_t> bytes, std::optional<uint64_t> physical_cores) {
  auto payload = decode_compiled_payload(bytes);
  if (!payload) return Err(std::move(payload).error());
  auto model = categorical_model_from_ir(std::move(payload->document));
  if (!model) return Err(CompiledArtifactError::from_ir(std::move(model).error()));
  // The stored runtime is not used, but a file whose runtime does not fit its own document is
  // refused as the plain artifact reader refuses it.
  if (auto why = check_runtime_against_model(model->inner(), payload->runtime, payload->feature_projection))
    return Err(CompiledArtifactError::decode(std::move(*why)));
  auto optimized = model->optimize_inference(physical_cores, std::nullopt);
  if (!optimized) return Err(CompiledArtifactError::optimize(optimized.error().message()));
  return std::move(*optimized);
}

}  // namespace kestrune
