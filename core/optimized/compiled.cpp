/*
 * Connects OptimizedModel to the artifact codec. Serializing hands the model, its runtime and its
 * used feature indices to the encoder. Deserializing decodes the parts, builds an identity
 * projection when none was stored, and rebuilds the model through from_parts(), turning that
 * step's failure into an optimize error.
 */
#include "optimized/compiled.h"

#include <numeric>
#include <utility>

namespace kestrune {

Result<std::vector<uint8_t>, CompiledArtifactError> serialize_compiled(const OptimizedModel& model) {
  return encode_compiled_artifact(model.model(), model.runtime(), model.used_feature_indices());
}

Result<OptimizedModel, CompiledArtifactError> deserialize_compiled(std::span<const uint8_t> bytes,
                                                                   std::optional<uint64_t> physical_cores) {
  auto decoded = decode_compiled_artifact(bytes);
  if (!decoded.ok()) return Err{decoded.error()};
  DecodedArtifact parts = std::move(decoded).value();
  std::vector<size_t> projection;
  if (parts.feature_projection) {
    projection = std::move(*parts.feature_projection);
  } else {
    // The identity projection has one entry per preprocessed feature: three features give {0, 1,
    // 2}.
    projection.resize(parts.model.preprocessing().size());
    std::iota(projection.begin(), projection.end(), size_t{0});
  }
  auto built = OptimizedModel::from_parts(std::move(parts.model), std::move(projection), std::move(parts.runtime),
                                          physical_cores);
  // Only the message of the build error is kept.
  if (!built.ok()) return Err{CompiledArtifactError::optimize(built.error().message())};
  return std::move(built).value();
}

}  // namespace kestrune
