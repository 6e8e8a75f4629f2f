// Lowering of a trained model into OptimizedRuntime records (the stored form).
//
//   used list     ascending model feature indices that some split tests
//                 (Model::used_feature_indices); runtime features are positions in it
//   feature map   model feature index -> position in the used list (kUnusedFeature if none)
//   handled       a split on model feature f gets a missing-value test when no missing-feature
//                 set was given, or when f is in it
//
// Ensemble members keep their trained order, so every per-row sum is formed in the order the
// source model forms it (predictions stay bit-identical to Model's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "optimized/runtime.h"
#include "predict/model.h"

namespace kestrune {

inline constexpr uint64_t kUnusedFeature = std::numeric_limits<uint64_t>::max();

// n entries of kUnusedFeature, then map[used[k]] = k (every used index is below n).
std::vector<uint64_t> build_feature_index_map(size_t n, const std::vector<size_t>& used);

// `missing_features`: model feature indices that may be missing at prediction; absent means
// every feature may be. Indices beyond the model's features are ignored.
OptimizedRuntime lower_model(const Model& model, const std::vector<uint64_t>& feature_map,
                             const std::optional<std::vector<size_t>>& missing_features);

}  // namespace kestrune
