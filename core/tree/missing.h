// Where a classification split sends the rows that are missing in its feature.
//
// Given the class counts of the non-missing left side L, the non-missing right side R and
// the missing rows M of one threshold:
//   M empty      -> the split (L, R) with direction Node
//   M not empty  -> Left = (L+M, R) and Right = (L, R+M); each must keep min_samples_leaf
//                   rows on both sides; the higher score wins, Right on a tie
//   score        =  I(L+R+M) - (nl/(nl+nr) * I(left) + nr/(nl+nr) * I(right))
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "vocabulary/config.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

// Impurity of the class counts a + b (b may be null) with total n, computed exactly as
// classification_impurity computes it on the summed list.
double classification_impurity_of_sum(const uint64_t* a, const uint64_t* b, size_t k, uint64_t n,
                                      Criterion criterion);

// The same impurity with the criterion (and, when K > 0, the class count) fixed at compile
// time, for scans that score many thresholds without a call or a switch per threshold. The
// arithmetic is that of classification_impurity_of_sum, so results are bit-identical.
template <Criterion C, size_t K = 0>
inline double classification_impurity_fixed(const uint64_t* c, size_t k_rt, uint64_t n) {
  static_assert(C == Criterion::Gini || C == Criterion::Entropy);
  const size_t k = K ? K : k_rt;
  if (n == 0) return 0.0;
  const double total = static_cast<double>(n);
  double sum = 0.0;
  if constexpr (C == Criterion::Gini) {
    for (size_t i = 0; i < k; ++i) {
      const double p = static_cast<double>(c[i]) / total;
      sum += p * p;
    }
    return 1.0 - sum;
  } else {
    for (size_t i = 0; i < k; ++i) {
      if (c[i] == 0) continue;
      const double p = static_cast<double>(c[i]) / total;
      sum += p * std::log2(p);
    }
    return -sum;
  }
}

struct MissingAssignment {
  double score = 0.0;
  MissingBranchDirection direction = MissingBranchDirection::Node;
};

// Class counts of one side of a candidate split, with their total.
struct ClassSide {
  const uint64_t* counts = nullptr;
  uint64_t total = 0;
};

// The direction choice for one threshold; nothing when neither direction is admissible.
// `parent_impurity` is I(L + R + M), shared by every threshold of a node.
std::optional<MissingAssignment> choose_missing_direction(ClassSide left, ClassSide right, ClassSide missing,
                                                          size_t k, double parent_impurity, Criterion criterion,
                                                          size_t min_samples_leaf);

}  // namespace kestrune
