// Node impurities and leaf values, shared by every learner and by the split scorers:
// classification impurity (gini, entropy) of class counts, and the regression loss (sum of
// squares about the mean, absolute deviations about the median) and median of targets.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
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

// ---- weighted targets (sample_weight; every weight > 0)
//
// Weighted median of values y_i with weights w_i. W is the sum of the weights in the order
// given; the values are visited ascending (IEEE total order, equal values in the order given)
// while a running sum c adds their weights. The median is the first value a at which c >= W/2;
// when c == W/2 exactly there, it is (a + b) * 0.5 with b the next value visited (a set of
// weight exactly cut in two halves, as an even count is cut). This is scikit-learn's weighted
// median, and with every weight 1 it is median_of bit for bit. Integer weights k equal k
// copies of the value whenever the sums are exact.
double weighted_median(std::span<const double> values, std::span<const double> weights);

// The walk of weighted_median over values already in visiting order, written once for every
// caller: entry(k) gives {value, weight} of position k, weight 0 for a position that is not in
// the set (a set within a larger sorted list); `total` is the set's W. Empty set: 0.0.
template <typename Entry>
double weighted_median_walk(size_t n, double total, Entry&& entry) {
  const double half = total * 0.5;
  double run = 0.0;
  double last = 0.0;
  for (size_t k = 0; k < n; ++k) {
    const auto [value, weight] = entry(k);
    if (!(weight > 0.0)) continue;
    run += weight;
    last = value;
    if (!(run >= half)) continue;
    if (run == half)
      for (size_t j = k + 1; j < n; ++j) {
        const auto [next, next_weight] = entry(j);
        if (next_weight > 0.0) return (value + next) * 0.5;
      }
    return value;
  }
  return last;  // W rounded above the walk's own sum: the largest value
}

// Weighted losses (sums in the order given): Mean, sum w (y - m)^2 about the weighted mean
// m = (sum w y) / (sum w); Median, sum w |y - m| about weighted_median. Empty: 0.
double weighted_regression_loss(std::span<const double> targets, std::span<const double> weights,
                                Criterion criterion);

}  // namespace kestrune
