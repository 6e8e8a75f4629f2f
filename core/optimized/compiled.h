// An OptimizedModel as a compiled artifact: written from its model, runtime and projection,
// and read back without lowering the model again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "optimized/artifact.h"
#include "optimized/optimized_model.h"

namespace kestrune {

Result<std::vector<uint8_t>, CompiledArtifactError> serialize_compiled(const OptimizedModel& model);

// The stored runtime as it is; a missing projection means every model feature in order. The
// thread count is settled after the payload was read (a request of 0 fails then).
Result<OptimizedModel, CompiledArtifactError> deserialize_compiled(std::span<const uint8_t> bytes,
                                                                   std::optional<uint64_t> physical_cores);

}  // namespace kestrune
