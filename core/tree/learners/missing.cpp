#include "tree/learners/missing.h"

#include <cmath>

#include "common/float_order.h"
#include "common/result.h"
#include "tree/impurity.h"

namespace kestrune {

namespace {

// Score of sending (a + a_extra) left and (b + b_extra) right.
double split_score(const uint64_t* left, const uint64_t* left_extra, uint64_t nl, const uint64_t* right,
                   const uint64_t* right_extra, uint64_t nr, size_t k, double parent, Criterion criterion) {
  const double total = static_cast<double>(nl + nr);
  double il = classification_impurity_of_sum(left, left_extra, k, nl, criterion);
  double ir = classification_impurity_of_sum(right, right_extra, k, nr, criterion);
  return parent - (static_cast<double>(nl) / total * il + static_cast<double>(nr) / total * ir);
}

}  // namespace

std::optional<MissingAssignment> choose_missing_direction(ClassSide left, ClassSide right, ClassSide missing,
                                                          size_t k, double parent_impurity, Criterion criterion,
                                                          size_t min_samples_leaf) {
  const uint64_t msl = min_samples_leaf;
  if (missing.total == 0) {
    // Without missing rows a split that starves a side is still inadmissible.
    if (left.total < msl || right.total < msl) return std::nullopt;
    return MissingAssignment{split_score(left.counts, nullptr, left.total, right.counts, nullptr, right.total, k,
                                         parent_impurity, criterion),
                             MissingBranchDirection::Node};
  }
  const uint64_t left_with = left.total + missing.total;
  const uint64_t right_with = right.total + missing.total;
  const bool left_ok = left_with >= msl && right.total >= msl;
  const bool right_ok = left.total >= msl && right_with >= msl;
  if (!left_ok && !right_ok) return std::nullopt;
  std::optional<double> to_left, to_right;
  if (left_ok)
    to_left = split_score(left.counts, missing.counts, left_with, right.counts, nullptr, right.total, k,
                          parent_impurity, criterion);
  if (right_ok)
    to_right = split_score(left.counts, nullptr, left.total, right.counts, missing.counts, right_with, k,
                           parent_impurity, criterion);
  if (!to_right) return MissingAssignment{*to_left, MissingBranchDirection::Left};
  if (!to_left) return MissingAssignment{*to_right, MissingBranchDirection::Right};
  // Right wins ties under the total order.
  if (total_greater(*to_left, *to_right)) return MissingAssignment{*to_left, MissingBranchDirection::Left};
  return MissingAssignment{*to_right, MissingBranchDirection::Right};
}

}  // namespace kestrune
