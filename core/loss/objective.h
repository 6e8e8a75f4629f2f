// Objectives and links: the names a boosted model is trained and predicted by.
//
// Glossary
//   objective  the loss boosting minimises ("squared_error", "logloss", ...); it fixes the
//              link and the number of raw outputs per round
//   raw score  the model's additive output before the link: base score plus the weighted
//              tree outputs (one per class for softmax)
//   link       the map from raw scores to predictions: identity, logistic (one probability
//              of the second class), exp (a Poisson mean), softmax (one probability per class)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrune {

enum class Objective : uint8_t { SquaredError, Logloss, Softmax, AbsoluteError, Quantile, Poisson };
enum class Link : uint8_t { Identity, Logistic, Exp, Softmax };

// The objective with its parameter: `alpha`, the quantile of "quantile", in (0, 1).
struct ObjectiveSpec {
  Objective objective = Objective::SquaredError;
  double alpha = 0.5;  // meaningful for Quantile only
  bool operator==(const ObjectiveSpec&) const = default;
};

inline constexpr double kDefaultQuantileAlpha = 0.5;

// Lower-case names ("squared_error", "logloss", "softmax", "absolute_error", "quantile",
// "poisson"), as callers and documents spell them.
std::string_view objective_name(Objective objective);
std::optional<Objective> objective_of(std::string_view name);
// "squared_error, logloss, softmax, absolute_error, quantile, poisson": for messages.
std::string_view objective_names();

// "identity", "logistic", "exp", "softmax".
std::string_view link_name(Link link);
std::optional<Link> link_of(std::string_view name);

Link link_of(Objective objective);
// Whether the objective fits class indices (logloss, softmax) rather than numeric targets.
bool is_classification_objective(Objective objective);
// Whether the size of a row's gradient tells how badly the row is fitted, so that one-side
// sampling may keep the largest and draw from the rest. The quantile losses' gradients are
// the same size for every row (1 - alpha or alpha; absolute error: 1), so their ranking is
// the row order: their rounds take every row unless the caller asks otherwise.
bool gradients_rank_rows(Objective objective);
// The objective a task trains by default: squared_error for regression, logloss for two
// classes, softmax for more.
Objective default_objective(bool classification, size_t n_classes);

}  // namespace kestrune
