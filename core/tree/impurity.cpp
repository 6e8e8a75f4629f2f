/*
 * Computes node impurities and leaf values for the tree learners: the predicted class and Gini or
 * entropy of class counts or class weights, and the squared or absolute-deviation loss and the
 * plain or weighted median of regression targets. Every classification entry point forwards to one
 * template, impurity_of_sum, which adds an optional second tally per class before dividing by the
 * total, so the summed and single-list forms share their arithmetic. The weighted median sorts
 * positions by each value's order key and leaves the walk over them to weighted_median_walk.
 */
#include "tree/impurity.h"

#include <algorithm>
#include <cmath>

#include "common/float_order.h"
#include "common/result.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

namespace {

template <typename V>
uint32_t predicted_class_of(const V* tallies, size_t k) {
  // Starts at class 0 and moves only on a strictly larger tally, so ties keep the lowest index:
  // tallies {3, 5, 5} give 1, and k == 0 still gives 0.
  uint32_t best = 0;
  for (size_t i = 1; i < k; ++i)
    if (tallies[i] > tallies[best]) best = static_cast<uint32_t>(i);
  return best;
}

// A weight that subtraction left at or below 0 is an absent class (its log is undefined).
template <typename V>
double impurity_of_sum(const V* a, const V* b, size_t k, V n, Criterion criterion) {
  // An empty side never reaches here through an admissible split; keep it defined anyway.
  if (!(n > V{0})) return 0.0;
  // Each p is (a[i] + b[i]) / n, so n must be the sum of all tallies for the p to add to 1; a =
  // {2, 1}, b = {0, 1}, n = 4 give p = {0.5, 0.5} and Gini 1 - 0.5 = 0.5.
  const double total = static_cast<double>(n);
  switch (criterion) {
    case Criterion::Gini: {
      double sum = 0.0;
      for (size_t i = 0; i < k; ++i) {
        double p = static_cast<double>(a[i] + (b ? b[i] : V{0})) / total;
        sum += p * p;
      }
      return 1.0 - sum;
    }
    case Criterion::Entropy: {
      double sum = 0.0;
      for (size_t i = 0; i < k; ++i) {
        V c = a[i] + (b ? b[i] : V{0});
        if (!(c > V{0})) continue;
        double p = static_cast<double>(c) / total;
        sum += p * std::log2(p);
      }
      // With p = {0.5, 0.5} the sum is 0.5 * -1 + 0.5 * -1 = -1, so the entropy is 1 bit.
      return -sum;
    }
    default:
      unreachable("classification impurity only supports gini or entropy");
  }
}

}  // namespace

uint32_t predicted_class(const uint64_t* counts, size_t k) { return predicted_class_of(counts, k); }
uint32_t predicted_class(const double* weights, size_t k) { return predicted_class_of(weights, k); }

double classification_impurity_of_sum(const uint64_t* a, const uint64_t* b, size_t k, uint64_t n,
                                      Criterion criterion) {
  return impurity_of_sum(a, b, k, n, criterion);
}

double classification_impurity_of_sum(const double* a, const double* b, size_t k, double n, Criterion criterion) {
  return impurity_of_sum(a, b, k, n, criterion);
}

double classification_impurity(const uint64_t* counts, size_t k, uint64_t n, Criterion criterion) {
  // The null b selects the single-list path; the cast gives nullptr a pointer type, since a bare
  // nullptr could not match const V* during deduction.
  return impurity_of_sum(counts, static_cast<const uint64_t*>(nullptr), k, n, criterion);
}

double classification_impurity(const double* weights, size_t k, double n, Criterion criterion) {
  return impurity_of_sum(weights, static_cast<const double*>(nullptr), k, n, criterion);
}

// Takes the vector by value, so sorting it leaves the caller's data untouched.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end(), [](double a, double b) { return total_less(a, b); });
  size_t n = values.size();
  // {3, 1, 2} sorts to {1, 2, 3} and gives index 1, the value 2; {4, 1, 3, 2} sorts to {1, 2, 3,
  // 4} and gives (2 + 3) * 0.5 = 2.5.
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

double regression_loss(std::span<const double> targets, Criterion criterion) {
  if (targets.empty()) return 0.0;
  // The squared deviations are summed, not averaged: {1, 2, 3} has mean 2 and loss 1 + 0 + 1 = 2.
  if (criterion == Criterion::Mean) {
    double sum = 0.0;
    for (double y : targets) sum += y;
    double mean = sum / static_cast<double>(targets.size());
    double loss = 0.0;
    for (double y : targets) {
      double d = y - mean;
      loss += d * d;
    }
    return loss;
  }
  if (criterion == Criterion::Median) {
    // Copies the targets because median_of sorts its argument; {1, 2, 10} has median 2 and loss 1
    // + 0 + 8 = 9.
    double m = median_of(std::vector<double>(targets.begin(), targets.end()));
    double loss = 0.0;
    for (double y : targets) loss += std::abs(y - m);
    return loss;
  }
  unreachable("regression loss only supports mean or median");
}

double weighted_median(std::span<const double> values, std::span<const double> weights) {
  const size_t n = values.size();
  if (n == 0) return 0.0;
  double total = 0.0;
  // W is summed in the given order before any sorting; weights must be at least as long as values,
  // since each i < n reads weights[i].
  for (double w : weights) total += w;
  std::vector<std::pair<uint64_t, uint32_t>> keyed(n);
  // Pairs sort by key, then by position, so equal values keep their given order as the walk
  // requires.
  for (size_t i = 0; i < n; ++i) keyed[i] = {total_order_ukey(values[i]), static_cast<uint32_t>(i)};
  std::sort(keyed.begin(), keyed.end());
  // Position k of the walk is the k-th smallest value with its own weight: values {1, 2, 3, 4} of
  // weight 1 give W = 4 and half 2, the run reaches exactly 2 at value 2, so the result is (2 + 3)
  // * 0.5 = 2.5.
  return weighted_median_walk(n, total, [&](size_t k) {
    const uint32_t i = keyed[k].second;
    return std::pair<double, double>{values[i], weights[i]};
  });
}

double weighted_regression_loss(std::span<const double> targets, std::span<const double> weights,
                                Criterion criterion) {
  const size_t n = targets.size();
  if (n == 0) return 0.0;
  if (criterion == Criterion::Mean) {
    double total = 0.0, sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
      total += weights[i];
      sum += weights[i] * targets[i];
    }
    // Targets {1, 3} with weights {1, 3} give total 4, sum 10 and mean 2.5, then loss 1 * 2.25 + 3
    // * 0.25 = 3.
    const double mean = sum / total;
    double loss = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const double d = targets[i] - mean;
      loss += weights[i] * (d * d);
    }
    return loss;
  }
  if (criterion == Criterion::Median) {
    const double m = weighted_median(targets, weights);
    double loss = 0.0;
    // With every weight 1 each term is 1.0 times the term regression_loss adds, so the two agree.
    for (size_t i = 0; i < n; ++i) loss += weights[i] * std::abs(targets[i] - m);
    return loss;
  }
  unreachable("regression loss only supports mean or median");
}

}  // namespace kestrune
