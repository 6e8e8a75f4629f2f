// Class-count normalisation shared by the tree walks, the model API and the runtime lowering.
// Header-only so that the tree learners (a lower layer) can use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune {

// Each count divided by the sum of all counts; all zeros when the sum is 0.
inline void normalized_probabilities_from_counts(const uint64_t* counts, size_t k, double* out) {
  uint64_t sum = 0;
  for (size_t i = 0; i < k; ++i) sum += counts[i];
  if (sum == 0) {
    for (size_t i = 0; i < k; ++i) out[i] = 0.0;
    return;
  }
  const double total = static_cast<double>(sum);
  for (size_t i = 0; i < k; ++i) out[i] = static_cast<double>(counts[i]) / total;
}

inline std::vector<double> normalized_probabilities_from_counts(const std::vector<uint64_t>& counts) {
  std::vector<double> out(counts.size());
  normalized_probabilities_from_counts(counts.data(), counts.size(), out.data());
  return out;
}

}  // namespace kestrune
