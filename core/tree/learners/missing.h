// Where a classification split sends the rows that are missing in its feature.
//
// Given the class counts of the non-missing left side L, the non-missing right side R and
// the missing rows M of one threshold:
//   M empty      -> the split (L, R) with direction Node
//   M not empty  -> Left = (L+M, R) and Right = (L, R+M); each must keep min_samples_leaf
//                   rows on both sides; the higher score wins, Right on a tie
//   score        =  I(L+R+M) - (nl/(nl+nr) * I(left) + nr/(nl+nr) * I(right))
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vocabulary/config.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

struct MissingAssignment {
  double score = 0.0;
  MissingBranchDirection direction = MissingBranchDirection::Node;
};

// Class counts of one side of a candidate split, with their total.
struct ClassSide {
  const uint64_t* counts = nullptr;
  uint64_t total = 0;
};

// The direction choice for one threshold; nothing when neither direction is admissible.
// `parent_impurity` is I(L + R + M), shared by every threshold of a node.
std::optional<MissingAssignment> choose_missing_direction(ClassSide left, ClassSide right, ClassSide missing,
                                                          size_t k, double parent_impurity, Criterion criterion,
                                                          size_t min_samples_leaf);

}  // namespace kestrune
