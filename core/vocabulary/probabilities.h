// Class-count normalisation shared by the tree walks, the model API and the runtime lowering.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vocabulary/tree_types.h"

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

// The probability row of a tree node, `width` entries: its class counts normalised, or, when
// it holds no counts at all (an oblivious leaf that no training row reached, a document
// without class_counts), all mass on `predicted`, the class the node answers predict with.
// Either way the row sums to 1 and agrees with the class prediction. Counts beyond `width`
// are ignored and missing ones read as 0 (a count list always has one entry per class; the
// clamp keeps a damaged record from writing past the row).
inline void node_probabilities(std::span<const uint64_t> counts, uint32_t predicted, size_t width, double* out) {
  const size_t k = std::min(width, counts.size());
  normalized_probabilities_from_counts(counts.data(), k, out);
  std::fill(out + k, out + width, 0.0);
  if (predicted < width && std::all_of(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(k),
                                       [](uint64_t c) { return c == 0; }))
    out[predicted] = 1.0;
}

// The same row from a weighted node's class weights: each weight divided by their sum (in
// class order), all mass on `predicted` when they sum to 0.
inline void node_probabilities(std::span<const double> weights, uint32_t predicted, size_t width, double* out) {
  const size_t k = std::min(width, weights.size());
  double sum = 0.0;
  for (size_t i = 0; i < k; ++i) sum += weights[i];
  std::fill(out, out + width, 0.0);
  if (!(sum > 0.0)) {
    if (predicted < width) out[predicted] = 1.0;
    return;
  }
  for (size_t i = 0; i < k; ++i) out[i] = weights[i] / sum;
}

// The probability row of node i of a classification tree: from its class weights when the
// tree was trained with row weights, else from its class counts.
inline void node_probabilities(const TreeNodes& nodes, uint32_t i, size_t width, double* out) {
  if (nodes.weighted()) {
    node_probabilities(nodes.class_weights_of(i), nodes.class_index[i], width, out);
  } else {
    node_probabilities(nodes.counts_of(i), nodes.class_index[i], width, out);
  }
}

// The probability row of leaf i of an oblivious classification tree, likewise.
inline void leaf_probabilities(const ClassifierObliviousStructure& s, size_t i, size_t width, double* out) {
  const uint32_t predicted = i < s.leaf_classes.size() ? s.leaf_classes[i] : 0;
  if (!s.leaf_class_weights.empty()) {
    node_probabilities(s.leaf_class_weights[i], predicted, width, out);
  } else {
    node_probabilities(s.leaf_class_counts[i], predicted, width, out);
  }
}

}  // namespace kestrune
