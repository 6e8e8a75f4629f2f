/*
 * Decides where a classification split sends the rows whose feature is missing, given class
 * tallies for the non-missing left side, the non-missing right side and the missing rows. One
 * template serves both counted and weighted tallies, and a counted overload builds its leaf limits
 * from min_samples_leaf alone. Each admissible direction is scored by split_score as the parent
 * impurity minus the size-weighted impurities of the two sides, and the higher score is chosen.
 */
#include "tree/learners/missing.h"

#include <cmath>

#include "common/float_order.h"
#include "common/result.h"
#include "tree/impurity.h"

namespace kestrune {

namespace {

// Score of sending (a + a_extra) left and (b + b_extra) right.
template <typename V>
double split_score(const V* left, const V* left_extra, V nl, const V* right, const V* right_extra, V nr, size_t k,
                   double parent, Criterion criterion) {
  // nl and nr already include the missing total when the missing rows joined that side, so the
  // side weights are fractions of all the node's rows.
  const double total = static_cast<double>(nl + nr);
  // The impurity is taken over the summed tallies of counts plus extra, where a null extra adds
  // nothing.
  double il = classification_impurity_of_sum(left, left_extra, k, nl, criterion);
  double ir = classification_impurity_of_sum(right, right_extra, k, nr, criterion);
  return parent - (static_cast<double>(nl) / total * il + static_cast<double>(nr) / total * ir);
}

}  // namespace

template <typename Tally>
std::optional<MissingAssignment> choose_missing_direction(ClassSideOf<typename Tally::Value> left,
                                                          ClassSideOf<typename Tally::Value> right,
                                                          ClassSideOf<typename Tally::Value> missing, size_t k,
                                                          double parent_impurity, Criterion criterion,
                                                          const LeafLimits& limits) {
  using V = typename Tally::Value;
  // A typed null that is passed as the extra tally of a side that receives no missing rows.
  const V* none = nullptr;
  if (missing.rows() == 0) {
    // Without missing rows a split that starves a side is still inadmissible.
    if (!limits.admits<Tally>(left.rows(), left.total) || !limits.admits<Tally>(right.rows(), right.total))
      return std::nullopt;
    return MissingAssignment{split_score(left.counts, none, left.total, right.counts, none, right.total, k,
                                         parent_impurity, criterion),
                             MissingBranchDirection::Node};
  }
  // These are the side totals once the missing rows join. With counts, left 3, right 4 and missing
  // 2, left_with is 5 and right_with is 6.
  const V left_with = left.total + missing.total;
  const V right_with = right.total + missing.total;
  // Each direction needs both resulting sides to pass the limits, checked on rows and on total.
  const bool left_ok = limits.admits<Tally>(left.rows() + missing.rows(), left_with) &&
                       limits.admits<Tally>(right.rows(), right.total);
  const bool right_ok = limits.admits<Tally>(left.rows(), left.total) &&
                        limits.admits<Tally>(right.rows() + missing.rows(), right_with);
  if (!left_ok && !right_ok) return std::nullopt;
  std::optional<double> to_left, to_right;
  if (left_ok)
    to_left = split_score(left.counts, missing.counts, left_with, right.counts, none, right.total, k,
                          parent_impurity, criterion);
  if (right_ok)
    to_right = split_score(left.counts, none, left.total, right.counts, missing.counts, right_with, k,
                           parent_impurity, criterion);
  // At least one score is set here, because the check above rejected the case where neither
  // direction is admissible.
  if (!to_right) return MissingAssignment{*to_left, MissingBranchDirection::Left};
  if (!to_left) return MissingAssignment{*to_right, MissingBranchDirection::Right};
  // Right wins ties under the total order.
  if (total_greater(*to_left, *to_right)) return MissingAssignment{*to_left, MissingBranchDirection::Left};
  return MissingAssignment{*to_right, MissingBranchDirection::Right};
}

// Explicit instantiations for counted and weighted tallies, so the template body can stay in this
// file.
template std::optional<MissingAssignment> choose_missing_direction<CountTally>(ClassSide, ClassSide, ClassSide,
                                                                               size_t, double, Criterion,
                                                                               const LeafLimits&);
template std::optional<MissingAssignment> choose_missing_direction<WeightTally>(ClassSideOf<double>,
                                                                                ClassSideOf<double>,
                                                                                ClassSideOf<double>, size_t, double,
                                                                                Criterion, const LeafLimits&);

std::optional<MissingAssignment> choose_missing_direction(ClassSide left, ClassSide right, ClassSide missing,
                                                          size_t k, double parent_impurity, Criterion criterion,
                                                          size_t min_samples_leaf) {
  // The weight limit is 0.0, so only the row count is checked. With min_samples_leaf 5, left 3,
  // missing 2 and right 5, only Left is admissible.
  return choose_missing_direction<CountTally>(left, right, missing, k, parent_impurity, criterion,
                                              LeafLimits{min_samples_leaf, 0.0});
}

}  // namespace kestrune
