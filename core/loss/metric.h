// Validation metrics: how well raw scores predict rows a model did not train on. Boosting
// records them on its validation sets after every round, and early stopping watches one.
//
// Glossary
//   F, y, w     as in loss.h: raw scores output-major (entry k * n + r), one target per row
//               (the class index for classification), per-row weights (empty: all 1)
//   prediction  the link of a row's raw scores: the value for regression (exp(F) for
//               poisson), the probability row for classification
//   value       a weighted mean over the rows of a per-row loss (AUC: a weighted share of
//               pairs), summed in row order on the calling thread, so it never depends on
//               the thread count
//
// The metrics, by name (aliases in brackets, as other libraries spell them):
//   l2 [mse]            mean of (y - prediction)^2
//   rmse                square root of l2
//   mae [l1]            mean of |y - prediction|
//   quantile            mean pinball loss at alpha (the objective's quantile; 0.5 for other
//                       objectives, half the mae)
//   poisson             mean Poisson deviance 2 (y log(y / mu) - (y - mu)), mu = prediction
//                       (at least 1e-15: a model with an identity link may predict 0 or less)
//   logloss             mean of -log p(true class), p clamped to [1e-15, 1 - 1e-15]; two
//   [binary_logloss]    classes
//   multi_logloss       the same, any number of classes
//   error               weighted share of rows whose predicted class (the one predict
//   [binary_error,      returns) is not their class
//    multi_error]
//   auc                 area under the ROC curve of the predicted probability, exactly: the
//                       weighted share of (positive, negative) pairs ranked right, a tie
//                       counting half. Two classes: of the second class's probability. More:
//                       the unweighted mean over classes of each class's one-vs-rest AUC (its
//                       own probability against every other class), over the classes that
//                       have rows of positive weight in the set
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "loss/objective.h"

namespace kestrune {

enum class Metric : uint8_t { L2, Rmse, Mae, Quantile, Poisson, Logloss, MultiLogloss, Error, Auc };

// The canonical name ("l2", "rmse", "mae", ...), as results are keyed by.
std::string_view metric_name(Metric metric);
// A canonical name or an alias; nothing for any other text.
std::optional<Metric> metric_of(std::string_view name);
// "l2, rmse, mae, quantile, poisson, logloss, multi_logloss, error, auc": for messages.
std::string_view metric_names();
// Whether larger values are better (auc); every other metric is a loss.
bool higher_is_better(Metric metric);
// The metric a model of this objective reports by default: the objective's own loss
// (l2, logloss, multi_logloss, mae, quantile, poisson).
Metric default_metric(Objective objective);

// Why the metric cannot score a model of this objective with `classes` classes (a
// classification metric for a regression objective, or the reverse; logloss with more than
// two classes); nothing when it can.
std::optional<std::string> metric_misfit(Metric metric, Objective objective, size_t classes);

// The metric of raw scores F of n rows (see the glossary); `outputs` scores per row,
// `objective` gives the link and the quantile. Classification targets are class indices
// below the class count. n must be positive and the weights' sum positive.
double evaluate_metric(Metric metric, const ObjectiveSpec& objective, size_t outputs, const double* F,
                       const double* y, std::span<const double> w, size_t n);

// The weighted AUC of scores against 0/1 labels (positive: label 1), ties counting half;
// nothing when either class has no weight.
std::optional<double> weighted_auc(std::span<const double> score, std::span<const uint8_t> positive,
                                   std::span<const double> w);

}  // namespace kestrune
