// Class statistics of the classification learners, counted or weighed.
//
// Glossary
//   tally     what a class has at a node or on one side of a split: its row count (training
//             without row weights) or the sum of its rows' weights (training with them); a
//             node's or side's total is the sum of its class tallies
//   rows      a side's row count whatever the tally: min_samples_leaf and min_samples_split
//             always count rows, the least leaf weight (min_weight_fraction_leaf) weighs them
//   record    one histogram bin (tree/histogram.h) of the learner:
//               counted   K uint32 cells      [n_0, ..., n_K-1]
//               weighed   1 + K double cells  [rows, w_0, ..., w_K-1]
//             the rows lead a weighed record so that a row adds to it knowing only its class
//             (the record's width never enters the hot loop), and its occupancy reads one
//             exact cell (weights subtracted from a parent's bin leave rounding residue; the
//             row count, an integer in a double, never does)
//
// The tally is a compile-time type. Every classification learner is written once over it and
// instantiated twice; with_class_tally is the one place that turns "the training view carries
// weights" into that type, and with_class_stats the one that adds the class-index width. The
// counted instantiation is the code the learners ran before weights existed: integer cells and
// integer sums, no weight read in any loop, so unweighted trees keep their bits and speed.
//
// With integer weights the weighed sums are exact, so a row of weight k scores exactly as k
// copies of the row would (given the same bins and no canaries).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tree/row_weighting.h"

namespace kestrune {

struct CountTally {
  using Value = uint64_t;  // a class's count at a node or side
  using Cell = uint32_t;   // histogram cell
  static constexpr bool kWeighted = false;
  static constexpr size_t kLead = 0;  // cells ahead of the class cells in a record
  static constexpr size_t stride(size_t k) { return k; }
};

struct WeightTally {
  using Value = double;  // a class's weight at a node or side
  using Cell = double;   // histogram cell (the leading row count included: exact below 2^53)
  static constexpr bool kWeighted = true;
  static constexpr size_t kLead = 1;
  static constexpr size_t stride(size_t k) { return k + 1; }
};

// fn(CountTally{}) or fn(WeightTally{}).
template <typename Fn>
decltype(auto) with_class_tally(bool weighted, Fn&& fn) {
  if (weighted) return fn(WeightTally{});
  return fn(CountTally{});
}

// The class tallies of a record.
template <typename Tally>
inline const typename Tally::Cell* record_classes(const typename Tally::Cell* record) {
  return record + Tally::kLead;
}

// The rows of a record (counted: the sum of its counts).
template <typename Tally>
inline uint64_t record_rows(const typename Tally::Cell* record, size_t k) {
  if constexpr (Tally::kWeighted) {
    return static_cast<uint64_t>(record[0]);
  } else {
    uint64_t s = 0;
    for (size_t i = 0; i < k; ++i) s += record[i];
    return s;
  }
}

// A weighed row's contribution to a record.
struct WeighedClass {
  double weight = 0.0;
  uint32_t class_index = 0;
};

// The histogram statistics policy (tree/histogram.h) of weighed training: per bin the rows,
// then each class's weight. Its counted twin is ClassCountStats.
template <typename Index>
struct ClassWeightStats {
  using Cell = double;
  using RowStat = WeighedClass;
  const Index* class_of = nullptr;   // class index per view row
  const double* weight_of = nullptr;  // weight per view row
  size_t classes = 1;

  size_t stride() const { return classes + 1; }
  RowStat row_stat(uint32_t r) const { return {weight_of[r], class_of[r]}; }
  static void add(Cell* record, RowStat s) {
    record[0] += 1.0;
    record[1 + s.class_index] += s.weight;
  }
  static void subtract(Cell* out, const Cell* parent, const Cell* child, size_t stride) {
    for (size_t i = 0; i < stride; ++i) out[i] = parent[i] - child[i];
  }
  static bool occupied(const Cell* record, size_t) { return record[0] != 0.0; }
};

}  // namespace kestrune
