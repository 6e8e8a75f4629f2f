/*
 * Maps objectives and links to and from their lower-case names through two constant tables
 * searched in order, and derives from an objective its link, whether it is classification, whether
 * gradient sizes rank rows, and a default for a task. Lookups by value fall back to a fixed name
 * when the value is not in a table, while lookups by name return nothing for any unknown text,
 * including a different letter case.
 */
#include "loss/objective.h"

#include <array>
#include <cstddef>
#include <utility>

namespace kestrune {

namespace {

constexpr std::array<std::pair<Objective, std::string_view>, 6> kObjectives{{
    {Objective::SquaredError, "squared_error"},
    {Objective::Logloss, "logloss"},
    {Objective::Softmax, "softmax"},
    {Objective::AbsoluteError, "absolute_error"},
    {Objective::Quantile, "quantile"},
    {Objective::Poisson, "poisson"},
}};

constexpr std::array<std::pair<Link, std::string_view>, 4> kLinks{{
    {Link::Identity, "identity"},
    {Link::Logistic, "logistic"},
    {Link::Exp, "exp"},
    {Link::Softmax, "softmax"},
}};

}  // namespace

std::string_view objective_name(Objective objective) {
  for (const auto& [o, name] : kObjectives)
    if (o == objective) return name;
  // A value missing from the table, such as one cast from an out-of-range byte, reads as
  // "squared_error" instead of failing.
  return "squared_error";
}

std::optional<Objective> objective_of(std::string_view name) {
  for (const auto& [o, n] : kObjectives)
    if (n == name) return o;
  return std::nullopt;
}

// This text is written out rather than built from kObjectives, so a new table entry must be added
// here as well.
std::string_view objective_names() { return "squared_error, logloss, softmax, absolute_error, quantile, poisson"; }

std::string_view link_name(Link link) {
  for (const auto& [l, name] : kLinks)
    if (l == link) return name;
  return "identity";
}

std::optional<Link> link_of(std::string_view name) {
  for (const auto& [l, n] : kLinks)
    if (n == name) return l;
  return std::nullopt;
}

Link link_of(Objective objective) {
  switch (objective) {
    case Objective::Logloss: return Link::Logistic;
    case Objective::Softmax: return Link::Softmax;
    case Objective::Poisson: return Link::Exp;
    case Objective::SquaredError:
    case Objective::AbsoluteError:
    case Objective::Quantile: return Link::Identity;
  }
  // Reached only for a value outside the enum, since every enumerator returns inside the switch.
  return Link::Identity;
}

bool is_classification_objective(Objective objective) {
  return objective == Objective::Logloss || objective == Objective::Softmax;
}

bool gradients_rank_rows(Objective objective) {
  return objective != Objective::AbsoluteError && objective != Objective::Quantile;
}

Objective default_objective(bool classification, size_t n_classes) {
  if (!classification) return Objective::SquaredError;
  // Only more than two classes choose softmax: 2, and also 0 or 1, choose logloss.
  return n_classes > 2 ? Objective::Softmax : Objective::Logloss;
}

}  // namespace kestrune
