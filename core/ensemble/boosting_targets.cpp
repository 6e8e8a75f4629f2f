// Gradient boosting training: its error messages and the classification targets.
#include <algorithm>
#include <bit>
#include <vector>

#include "common/float_order.h"
#include "common/format.h"
#include "ensemble/boosting_train.h"

namespace kestrune {

// Each case reads only the fields its own kind fills: value and row, count, objective, setting,
// the tree or loss error, or text.
std::string BoostingError::message() const {
  switch (kind) {
    case Kind::SecondOrderTree:
      return tree.message();
    case Kind::NonFiniteTarget:
      return "Boosting targets must be finite values. Found " + format_float(value) + " at row " + format_count(row) +
             ".";
    case Kind::UnsupportedClassCount:
      return "Gradient boosting needs at least 2 classes. Found " + format_count(count) + " classes.";
    case Kind::InvalidLearningRate:
      return "learning_rate must be finite and greater than 0. Found " + format_float(value) + ".";
    case Kind::InvalidTopGradientFraction:
      return "top_gradient_fraction must be in the interval (0, 1]. Found " + format_float(value) + ".";
    case Kind::InvalidOtherGradientFraction:
      return "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
             "other_gradient_fraction must be at most 1. Found " +
             format_float(value) + ".";
    case Kind::OtherGradientFractionTooSmall:
      // The value itself, a subnormal, would print as hundreds of digits.
      return "other_gradient_fraction is too small: the drawn rows' weight, (1 - top_gradient_fraction) / "
             "other_gradient_fraction, is beyond the range of a 64-bit float.";
    // The task is named as the opposite of the objective's own, since this error stands for an
    // objective whose task differs from the configured one.
    case Kind::ObjectiveForOtherTask: {
      const bool classification = is_classification_objective(objective);
      return "objective '" + std::string(objective_name(objective)) + "' is for " +
             (classification ? "classification" : "regression") + ", but the task is " +
             (classification ? "regression" : "classification") + ". Classification takes logloss and softmax; "
             "regression takes squared_error, absolute_error, quantile and poisson.";
    }
    case Kind::LoglossClassCount:
      return "objective 'logloss' needs exactly 2 classes, but y has " + format_count(count) +
             "; use objective='softmax'.";
    case Kind::InvalidAlpha:
      return "alpha must be in the interval (0, 1). Found " + format_float(value) + ".";
    case Kind::AlphaWithoutQuantile:
      return "alpha applies to objective 'quantile' only.";
    case Kind::InvalidSetting:
      return std::string(setting) + " must be finite and at least 0. Found " + format_float(value) + ".";
    case Kind::InvalidMaxLeaves:
      return "max_leaves must be at least 2. Found " + format_count(count) + ".";
    case Kind::MaxLeavesWithOblivious:
      return "max_leaves applies to tree types 'cart' and 'randomized' only; oblivious trees grow a whole level at "
             "a time: bound them with max_depth.";
    case Kind::Target:
      return loss.message();
    case Kind::Validation:
      return text;
  }
  // Reached only when kind holds a value outside the listed enumerators.
  return tree.message();
}

// Maps every target to its class index in ascending total order of its key. For example, targets
// 2.0, -1.0, 2.0 give labels [-1.0, 2.0] and y = [1, 0, 1].
Result<ClassTargets, BoostingError> classification_targets(const TableAccess& table) {
  const DataView view = table.resolve();
  const size_t n = view.n_rows;
  // Distinct targets in total order (the order keys are one-to-one with bit patterns).
  std::vector<int64_t> keys(n);
  // Because keys follow bit patterns, -0.0 and +0.0 become two different classes, and NaNs with
  // different bits do as well.
  for (size_t r = 0; r < n; ++r) keys[r] = total_order_key(view.target(r));
  std::vector<int64_t> distinct = keys;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // An empty table, or one where every target is the same, fails here, with count 0 or 1.
  if (distinct.size() < 2) {
    BoostingError e;
    e.kind = BoostingError::Kind::UnsupportedClassCount;
    e.count = distinct.size();
    return Err{e};
  }
  ClassTargets out;
  out.labels.resize(distinct.size());
  // A label is written once per row of its class; every such row has the same key and so the same
  // bit pattern, so any of those writes gives the same label.
  for (size_t r = 0; r < n; ++r) {
    const size_t k = static_cast<size_t>(std::lower_bound(distinct.begin(), distinct.end(), keys[r]) - distinct.begin());
    out.labels[k] = view.target(r);
  }
  out.y.resize(n);
  // The class index is found again by binary search on the sorted distinct keys and stored as a
  // double, so y[r] indexes labels.
  for (size_t r = 0; r < n; ++r)
    out.y[r] = static_cast<double>(std::lower_bound(distinct.begin(), distinct.end(), keys[r]) - distinct.begin());
  return out;
}

}  // namespace kestrune
