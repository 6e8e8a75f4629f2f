// Node impurities and leaf values, shared by every learner and by the split scorers:
// classification impurity (gini, entropy) of class counts, and the regression loss (sum of
// squares about the mean, absolute deviations about the median) and median of targets.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vocabulary/config.h"

namespace kestrune {

// Classification statistics come as counts (uint64_t) or, in weighed training, as class
// weights (double; tree/class_tally.h). Every function below exists for both with the same
// arithmetic: on integer-valued weights the two give the same bits.

// The class a node of these counts predicts: the largest count, lowest index on ties (all
// zeros: 0).
uint32_t predicted_class(const uint64_t* counts, size_t k);
uint32_t predicted_class(const double* weights, size_t k);

// Impurity of class counts with total n: Gini 1 - sum p^2; Entropy -sum p log2 p.
double classification_impurity(const uint64_t* counts, size_t k, uint64_t n, Criterion criterion);
double classification_impurity(const double* weights, size_t k, double n, Criterion criterion);

// Impurity of the class counts a + b (b may be null) with total n, computed exactly as
// classification_impurity computes it on the summed list.
double classification_impurity_of_sum(const uint64_t* a, const uint64_t* b, size_t k, uint64_t n,
                                      Criterion criterion);
double classification_impurity_of_sum(const double* a, const double* b, size_t k, double n, Criterion criterion);

// The same impurity with the criterion (and, when K > 0, the class count) fixed at compile
// time, for scans that score many thresholds without a call or a switch per threshold. The
// arithmetic is that of classification_impurity_of_sum, so results are bit-identical. A class
// weight that subtraction left at or below 0 counts as absent.
template <Criterion C, size_t K = 0, typename V>
inline double classification_impurity_fixed(const V* c, size_t k_rt, V n) {
  static_assert(C == Criterion::Gini || C == Criterion::Entropy);
  const size_t k = K ? K : k_rt;
  if (!(n > V{0})) return 0.0;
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
      if (!(c[i] > V{0})) continue;
      const double p = static_cast<double>(c[i]) / total;
      sum += p * std::log2(p);
    }
    return -sum;
  }
}

// Sum of squared deviations from the mean (Mean) or of absolute deviations from the median (Median).
double regression_loss(std::span<const double> targets, Criterion criterion);
// Median: middle element, or (a + b) * 0.5 of the two middle ones; empty: 0.0.
double median_of(std::vector<double> values);

}  // namespace kestrune
