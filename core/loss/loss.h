// The loss of gradient boosting, as one object: boosting asks it for everything that depends
// on the objective and never branches on the task itself.
//
// Glossary
//   outputs     raw scores per row and trees per round: the class count for softmax, else 1
//   F, g, h     raw scores, gradients and hessians, class-major: entry k * n + r belongs to
//               class k of row r (with one output, simply entry r)
//   y           one target per row: the value for regression objectives, the class index
//               (0, 1, ...) for logloss and softmax
//   w           per-row weights; an empty span means every weight is 1 (and the arithmetic
//               is then exactly that of the unweighted loss)
//   renewal     for absolute_error and quantile, a tree is grown on the gradients (signs),
//               then each node's value is replaced by the weighted quantile of the residuals
//               y - F of the rows that reach it: the value that minimises the loss there
//
// Calls work on ranges of rows, so the virtual dispatch happens once per range, never per
// cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loss/link.h"
#include "loss/metric.h"
#include "loss/objective.h"

namespace kestrune {

// A target the objective cannot fit. Poisson is the only objective with a target domain of
// its own (boosting checks finiteness and class counts before the loss sees the targets).
struct LossError {
  enum class Kind : uint8_t { NegativePoissonTarget, ZeroPoissonSum };
  Kind kind = Kind::NegativePoissonTarget;
  double value = 0.0;
  uint64_t row = 0;
  std::string message() const;
};

// Poisson hessians are exp(F + this): a leaf whose rows all predict far above their targets
// (F large and y = 0) then takes a bounded step rather than the full Newton step.
inline constexpr double kPoissonMaxDeltaStep = 0.7;

class Loss {
 public:
  virtual ~Loss() = default;

  const ObjectiveSpec& spec() const { return spec_; }
  Objective objective() const { return spec_.objective; }
  Link link() const { return link_of(spec_.objective); }
  size_t outputs() const { return outputs_; }
  // The metric validation reports by default: the objective's own loss (loss/metric.h).
  std::string_view default_metric() const { return metric_name(kestrune::default_metric(objective())); }

  // A target outside the objective's domain (in row order), or nothing.
  virtual std::optional<LossError> check_targets(std::span<const double> y) const { return std::nullopt; }
  // The raw scores before any tree (`outputs` of them): the constant that minimises the loss.
  virtual std::vector<double> initial_scores(std::span<const double> y, std::span<const double> w) const = 0;
  // g and h of rows [begin, end) of n rows at raw scores F (see the glossary for layouts).
  virtual void gradients(const double* F, const double* y, std::span<const double> w, size_t n, size_t begin,
                         size_t end, double* g, double* h) const = 0;
  // Whether node values are renewed from residuals after a tree is grown.
  virtual bool renews_leaves() const { return false; }
  // The renewed value of a node from its rows' (residual, weight) pairs; reorders them.
  // Nothing for an empty node or a node whose rows all weigh 0.
  virtual std::optional<double> renewed_value(std::vector<std::pair<double, double>>& residuals) const {
    return std::nullopt;
  }
  // The weighted mean of the default metric at raw scores F.
  double evaluate(const double* F, const double* y, std::span<const double> w, size_t n) const {
    return evaluate_metric(kestrune::default_metric(objective()), spec_, outputs_, F, y, w, n);
  }

 protected:
  Loss(ObjectiveSpec spec, size_t outputs) : spec_(spec), outputs_(outputs) {}

 private:
  ObjectiveSpec spec_;
  size_t outputs_;
};

// The loss of an objective; `n_classes` is the class count for classification objectives
// (softmax has one output per class) and ignored otherwise.
std::unique_ptr<Loss> make_loss(ObjectiveSpec spec, size_t n_classes);

// The weighted `alpha`-quantile of (value, weight) pairs: the smallest value whose cumulative
// weight (ascending values, total order) reaches alpha times the total weight, the mean of it
// and the next value when the cumulative weight lands exactly there (the median of an even
// count of unit weights is the mean of the middle two). Pairs of weight 0 are ignored;
// nothing when no weight is positive. Reorders the pairs.
std::optional<double> weighted_quantile(std::vector<std::pair<double, double>>& pairs, double alpha);

}  // namespace kestrune
