/*
 * Scores raw model outputs against targets for validation. It also maps metric names to Metric
 * values and back, and rejects a metric that does not suit the objective. Each metric except AUC
 * is a weighted mean of per-row losses. Regression metrics apply the objective's link to each
 * score. Classification metrics go through Probabilities, which reuses the prediction link
 * functions, so error and logloss score exactly what predict and predict_proba return. AUC sorts
 * rows by score and accumulates the pair credit of each run of tied scores.
 */
#include "loss/metric.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "common/float_order.h"
#include "common/format.h"
#include "loss/link.h"

namespace kestrune {

namespace {

// metric_name and metric_of both search this table. metric_names spells out the same names by hand
// and must be kept in step with it.
constexpr std::array<std::pair<Metric, std::string_view>, 9> kMetrics{{
    {Metric::L2, "l2"},
    {Metric::Rmse, "rmse"},
    {Metric::Mae, "mae"},
    {Metric::Quantile, "quantile"},
    {Metric::Poisson, "poisson"},
    {Metric::Logloss, "logloss"},
    {Metric::MultiLogloss, "multi_logloss"},
    {Metric::Error, "error"},
    {Metric::Auc, "auc"},
}};

// Other libraries' names for the same metrics.
constexpr std::array<std::pair<std::string_view, Metric>, 5> kAliases{{
    {"mse", Metric::L2},
    {"l1", Metric::Mae},
    {"binary_logloss", Metric::Logloss},
    {"binary_error", Metric::Error},
    {"multi_error", Metric::Error},
}};

// Poisson means below this are scored as this (log(0) is no score).
constexpr double kMinPoissonMean = 1e-15;
// The clamp caps a row's logloss at -log(1e-15), about 34.5, when a probability reaches 0 or 1.
constexpr double kMinProbability = 1e-15;

// metric_misfit pairs exactly these metrics with classification objectives.
bool classification_metric(Metric m) {
  return m == Metric::Logloss || m == Metric::MultiLogloss || m == Metric::Error || m == Metric::Auc;
}

// The weighted mean of per-row losses, in row order.
template <typename PerRow>
double weighted_mean(size_t n, std::span<const double> w, PerRow per_row) {
  // A total weight of 0, which includes n = 0, yields 0 instead of dividing by zero.
  double total = 0.0, weight = 0.0;
  for (size_t r = 0; r < n; ++r) {
    const double wr = w.empty() ? 1.0 : w[r];
    total += wr * per_row(r);
    weight += wr;
  }
  return weight > 0.0 ? total / weight : 0.0;
}

// Row r's probability row (classes entries) from output-major scores.
class Probabilities {
 public:
  // raw_ and p_ are reused for every row. The pointer that row returns is overwritten by the next
  // call.
  Probabilities(Link link, size_t outputs, const double* F, size_t n)
      : link_(link), outputs_(outputs), F_(F), n_(n), raw_(outputs), p_(link_width(link, outputs)) {}
  size_t classes() const { return p_.size(); }
  const double* row(size_t r) {
    for (size_t c = 0; c < outputs_; ++c) raw_[c] = F_[c * n_ + r];
    link_probabilities_row(link_, raw_.data(), outputs_, p_.data());
    return p_.data();
  }
  size_t predicted_class(size_t r) {
    for (size_t c = 0; c < outputs_; ++c) raw_[c] = F_[c * n_ + r];
    return link_class_row(link_, raw_.data(), outputs_);
  }

 private:
  Link link_;
  size_t outputs_;
  const double* F_;
  size_t n_;
  std::vector<double> raw_, p_;
};

double class_logloss(Link link, size_t outputs, const double* F, const double* y, std::span<const double> w,
                     size_t n) {
  Probabilities prob(link, outputs, F, n);
  return weighted_mean(n, w, [&](size_t r) {
    // The target must be a class index below link_width. For logistic this is 0 or 1 into [1 - p,
    // p].
    const double p = prob.row(r)[static_cast<size_t>(y[r])];
    return -std::log(std::clamp(p, kMinProbability, 1.0 - kMinProbability));
  });
}

double class_error(Link link, size_t outputs, const double* F, const double* y, std::span<const double> w, size_t n) {
  Probabilities prob(link, outputs, F, n);
  // Uses link_class_row, so ties go to the lowest class index, as in predict.
  return weighted_mean(n, w, [&](size_t r) { return prob.predicted_class(r) == static_cast<size_t>(y[r]) ? 0.0 : 1.0; });
}

// Two classes: the AUC of the second class's probability. More: the mean of the one-vs-rest
// AUCs of the classes with weight in the rows.
double class_auc(Link link, size_t outputs, const double* F, const double* y, std::span<const double> w, size_t n) {
  Probabilities prob(link, outputs, F, n);
  const size_t k = prob.classes();
  std::vector<double> p(k * n);  // class-major, as the AUCs read them
  for (size_t r = 0; r < n; ++r) {
    const double* row = prob.row(r);
    for (size_t c = 0; c < k; ++c) p[c * n + r] = row[c];
  }
  std::vector<uint8_t> positive(n);
  auto auc_of = [&](size_t c) {
    // Marks as positive the rows whose class is c.
    for (size_t r = 0; r < n; ++r) positive[r] = static_cast<size_t>(y[r]) == c;
    return weighted_auc(std::span<const double>(p.data() + c * n, n), positive, w);
  };
  // If all weight falls on one side, the AUC is undefined and NaN is returned.
  if (k == 2) return auc_of(1).value_or(std::nan(""));
  double sum = 0.0;
  size_t counted = 0;
  // Classes whose rows are all positive or all negative are skipped. Example: with three classes
  // and one absent, the result is the mean of the other two AUCs.
  for (size_t c = 0; c < k; ++c) {
    if (const std::optional<double> a = auc_of(c)) {
      sum += *a;
      ++counted;
    }
  }
  return counted > 0 ? sum / static_cast<double>(counted) : std::nan("");
}

}  // namespace

std::string_view metric_name(Metric metric) {
  for (const auto& [m, name] : kMetrics)
    if (m == metric) return name;
  return "l2";
}

// Canonical names are searched before aliases. Both binary_error and multi_error map to Error.
std::optional<Metric> metric_of(std::string_view name) {
  for (const auto& [m, n] : kMetrics)
    if (n == name) return m;
  for (const auto& [n, m] : kAliases)
    if (n == name) return m;
  return std::nullopt;
}

std::string_view metric_names() { return "l2, rmse, mae, quantile, poisson, logloss, multi_logloss, error, auc"; }

// Only AUC improves upward. Every other metric is a loss.
bool higher_is_better(Metric metric) { return metric == Metric::Auc; }

Metric default_metric(Objective objective) {
  switch (objective) {
    case Objective::SquaredError: return Metric::L2;
    case Objective::Logloss: return Metric::Logloss;
    case Objective::Softmax: return Metric::MultiLogloss;
    case Objective::AbsoluteError: return Metric::Mae;
    case Objective::Quantile: return Metric::Quantile;
    case Objective::Poisson: return Metric::Poisson;
  }
  return Metric::L2;
}

// Checks run in order and the first mismatch is returned. The logloss check runs only once the
// objective is known to be a classification.
std::optional<std::string> metric_misfit(Metric metric, Objective objective, size_t classes) {
  const std::string name(metric_name(metric));
  const std::string objective_text(objective_name(objective));
  const bool classification = is_classification_objective(objective);
  if (classification_metric(metric) && !classification)
    return "eval_metric '" + name + "' scores classifiers, but objective '" + objective_text +
           "' is a regression. Regression takes l2, rmse, mae, quantile and poisson.";
  if (!classification_metric(metric) && classification)
    return "eval_metric '" + name + "' scores regressions, but objective '" + objective_text +
           "' is a classification. Classification takes logloss, multi_logloss, error and auc.";
  if (metric == Metric::Logloss && classes != 2)
    return "eval_metric 'logloss' needs exactly 2 classes, but y has " + format_count(classes) +
           "; use 'multi_logloss'.";
  return std::nullopt;
}

double evaluate_metric(Metric metric, const ObjectiveSpec& objective, size_t outputs, const double* F,
                       const double* y, std::span<const double> w, size_t n) {
  const Link link = link_of(objective.objective);
  // For objectives other than quantile, the quantile metric uses 0.5, which makes it half the
  // absolute error.
  const double alpha = objective.objective == Objective::Quantile ? objective.alpha : 0.5;
  switch (metric) {
    case Metric::L2:
    case Metric::Rmse: {
      const double l2 = weighted_mean(n, w, [&](size_t r) {
        const double d = y[r] - link_value(link, F[r]);
        return d * d;
      });
      return metric == Metric::Rmse ? std::sqrt(l2) : l2;
    }
    case Metric::Mae: return weighted_mean(n, w, [&](size_t r) { return std::fabs(y[r] - link_value(link, F[r])); });
    case Metric::Quantile:
      return weighted_mean(n, w, [&](size_t r) {
        const double d = y[r] - link_value(link, F[r]);
        // Example with alpha 0.9: a residual of 2 scores 1.8, a residual of -2 scores 0.2.
        return d >= 0.0 ? alpha * d : (alpha - 1.0) * d;
      });
    case Metric::Poisson: {
      // exp link: log(mu) is the raw score itself, not the log of its rounded exp.
      const double log_min = std::log(kMinPoissonMean);
      return weighted_mean(n, w, [&](size_t r) {
        // Without the exp link, the score is the mean itself, floored at 1e-15 before taking the
        // log.
        const double log_mu = link == Link::Exp ? std::max(F[r], log_min) : std::log(std::max(F[r], kMinPoissonMean));
        const double mu = link == Link::Exp ? std::exp(log_mu) : std::max(F[r], kMinPoissonMean);
        // A target of 0 contributes no y log y term. Example: y = 0 and mu = 1 give 2 * (0 - (0 -
        // 1)) = 2.
        const double term = y[r] > 0.0 ? y[r] * (std::log(y[r]) - log_mu) : 0.0;
        return 2.0 * (term - (y[r] - mu));
      });
    }
    case Metric::Logloss:
    case Metric::MultiLogloss: return class_logloss(link, outputs, F, y, w, n);
    case Metric::Error: return class_error(link, outputs, F, y, w, n);
    case Metric::Auc: return class_auc(link, outputs, F, y, w, n);
  }
  // Reached only for a metric outside the enum.
  return std::nan("");
}

std::optional<double> weighted_auc(std::span<const double> score, std::span<const uint8_t> positive,
                                   std::span<const double> w) {
  const size_t n = score.size();
  // Ascending score (IEEE total order, so even a NaN has its place), ties by row: one order
  // whatever sorted it, so the sums below are always taken in the same order.
  std::vector<std::pair<int64_t, uint32_t>> order(n);
  // The row index breaks ties between equal keys, so the sorted order, and therefore the summation
  // order, depends only on the data.
  for (size_t r = 0; r < n; ++r) order[r] = {total_order_key(score[r]), static_cast<uint32_t>(r)};
  std::sort(order.begin(), order.end());
  // Each run of equal scores: its positives beat every negative below the run and tie with
  // the run's own negatives.
  double pairs = 0.0, negative_below = 0.0, positive_total = 0.0;
  for (size_t i = 0; i < n;) {
    size_t j = i;
    double pos = 0.0, neg = 0.0;
    // Gathers the weight of positives and negatives over the run of rows with this exact key.
    for (; j < n && order[j].first == order[i].first; ++j) {
      const uint32_t r = order[j].second;
      (positive[r] ? pos : neg) += w.empty() ? 1.0 : w[r];
    }
    // Example with unit weights: a negative at 0.1, a positive and a negative at 0.5, and a
    // positive at 0.9. The pair credit is 1 * (1 + 0.5) + 1 * 2 = 3.5, so the AUC is 3.5 / (2 * 2)
    // = 0.875.
    pairs += pos * (negative_below + 0.5 * neg);
    negative_below += neg;
    positive_total += pos;
    i = j;
  }
  // Returns nothing when either the positives or the negatives have no positive weight.
  if (!(positive_total > 0.0 && negative_below > 0.0)) return std::nullopt;
  return pairs / (positive_total * negative_below);
}

}  // namespace kestrune
