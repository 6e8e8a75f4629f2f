// Where a classification split sends the rows that are missing in its feature.
//
// Given the class tallies (counts, or class weights in weighed training) of the non-missing
// left side L, the non-missing right side R and the missing rows M of one threshold:
//   M empty      -> the split (L, R) with direction Node
//   M not empty  -> Left = (L+M, R) and Right = (L, R+M); each must keep min_samples_leaf
//                   rows (and the least leaf weight) on both sides; the higher score wins,
//                   Right on a tie
//   score        =  I(L+R+M) - (nl/(nl+nr) * I(left) + nr/(nl+nr) * I(right))
//                   (nl, nr: the sides' totals, weights when weighed)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tree/class_tally.h"
#include "vocabulary/config.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

struct MissingAssignment {
  double score = 0.0;
  MissingBranchDirection direction = MissingBranchDirection::Node;
};

// Class tallies of one side of a candidate split, with their total and the side's rows.
template <typename V>
struct ClassSideOf;
// Counted: the total is the row count.
template <>
struct ClassSideOf<uint64_t> {
  const uint64_t* counts = nullptr;
  uint64_t total = 0;
  uint64_t rows() const { return total; }
};
template <>
struct ClassSideOf<double> {
  const double* counts = nullptr;  // class weights
  double total = 0.0;
  uint64_t n = 0;
  uint64_t rows() const { return n; }
};
using ClassSide = ClassSideOf<uint64_t>;

// The direction choice for one threshold; nothing when neither direction is admissible.
// `parent_impurity` is I(L + R + M), shared by every threshold of a node.
std::optional<MissingAssignment> choose_missing_direction(ClassSide left, ClassSide right, ClassSide missing,
                                                          size_t k, double parent_impurity, Criterion criterion,
                                                          size_t min_samples_leaf);
template <typename Tally>
std::optional<MissingAssignment> choose_missing_direction(ClassSideOf<typename Tally::Value> left,
                                                          ClassSideOf<typename Tally::Value> right,
                                                          ClassSideOf<typename Tally::Value> missing, size_t k,
                                                          double parent_impurity, Criterion criterion,
                                                          const LeafLimits& limits);

}  // namespace kestrune
