// Row weights (sample_weight) as a compile-time choice of a learner.
//
// A view either carries per-row weights (DataView::weights) or every row weighs 1. A learner
// that honours weights is written once, generic over a bool W, and instantiated twice: the
// unweighted instance reads no weight and keeps row counts where the weighted one keeps
// weight sums, so a tree trained without weights is the same tree, at the same speed, as
// before weights existed. with_row_weighting is the one place where the runtime fact becomes
// the template parameter; it is called once per tree, never per row or per cell.
//
// The leaf bounds of a split follow scikit-learn: every child keeps at least min_samples_leaf
// rows and, with min_weight_fraction_leaf, at least that share of the total weight of the
// rows the tree trains on (a forest member: its bootstrap sample, rows counted with their
// draws).
#pragma once

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "data/table_access.h"
#include "vocabulary/config.h"

namespace kestrune {

// Calls fn(std::bool_constant<W>{}) with W = whether the view carries row weights.
template <typename Fn>
decltype(auto) with_row_weighting(const DataView& view, Fn&& fn) {
  if (view.weights != nullptr) return fn(std::true_type{});
  return fn(std::false_type{});
}

// The least a child of an admissible split keeps. A weighted learner checks both bounds; an
// unweighted one only `rows`, into which the weight bound is folded (a row weighs 1, so
// "weight >= f x n" is "rows >= ceil(f x n)"), and its hot sweeps gain no comparison.
struct LeafLimits {
  size_t rows = 1;
  double weight = 0.0;  // weighted views only; 0 for unweighted ones

  // Whether a side of `side_rows` rows and total `side_total` (its weight in weighted
  // training, its row count otherwise) may be a child.
  template <typename Tally>
  bool admits(uint64_t side_rows, typename Tally::Value side_total) const {
    if constexpr (Tally::kWeighted) {
      return side_rows >= rows && side_total >= weight;
    } else {
      return side_rows >= rows;
    }
  }

  // min_samples_leaf and min_weight_fraction_leaf (a fraction that is not positive, or NaN,
  // bounds nothing) of the view's rows. The total weight is summed in view row order.
  static LeafLimits of(const DataView& view, const TreeOptions& options) {
    LeafLimits l;
    l.rows = options.min_samples_leaf;
    const double fraction = options.min_weight_fraction_leaf;
    if (!(fraction > 0.0)) return l;
    if (view.weights == nullptr) {
      const double bound = fraction * static_cast<double>(view.n_rows);
      // Above the row count no child can reach it (and the cast below stays defined).
      const size_t rows = bound > static_cast<double>(view.n_rows) ? view.n_rows + 1
                                                                     : static_cast<size_t>(std::ceil(bound));
      if (rows > l.rows) l.rows = rows;
      return l;
    }
    double total = 0.0;
    for (size_t r = 0; r < view.n_rows; ++r) total += view.weight(r);
    l.weight = fraction * total;
    return l;
  }
};

}  // namespace kestrune
