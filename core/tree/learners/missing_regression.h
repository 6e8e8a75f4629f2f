// Missing-value placement for regression splits on the general row path.
//
// Glossary
//   L, R, M    the node's rows split by one threshold: not missing with bin <= t (binary:
//              false), not missing with bin > t (binary: true), missing in the column
//   P          parent loss handed to the direction choice (strategy dependent)
//   direction  Left scores (L u M, R), Right scores (L, R u M); M empty gives Node.
//              Right wins equal scores; an inadmissible direction is never stored
//   slot       position of a row's bin in the ascending list of the column's distinct
//              non-missing bins (binary columns: 0 false, 1 true)
//
// Every loss is regression_loss of a side's targets in node row order, so the sums here are
// bit-identical to materialising each side and calling regression_loss on it. The batched
// evaluation (ColumnSides::side_losses) gets there without materialising: one pass over the
// rows feeds one accumulator per (threshold, side), each still summing in row order.
//
// Weighted rows (W): a side's loss is weighted_regression_loss, its centre the weighted mean
// or weighted median, and its weight (summed per slot) decides the mean's denominator and,
// with min_weight_fraction_leaf, whether it may become a leaf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/learners/regression_scoring.h"

namespace kestrune {

// Losses of the four sides of one threshold: L, R, L u M, R u M.
struct SideLosses {
  double l = 0.0, r = 0.0, lm = 0.0, rm = 0.0;
};

// One column's view of a node: slot per row, distinct bins, counts and, weighted (W), the
// weight of each slot and of the missing rows beside the counts.
template <bool W>
class ColumnSidesOf {
 public:
  static constexpr uint16_t kMissingSlot = 0xFFFF;

  ColumnSidesOf(const DataView& view, size_t column, const RegressionNodeDataOf<W>& node);

  bool binary() const { return binary_; }
  // Distinct non-missing bins, ascending (binary columns: {0}; slots 0 false and 1 true).
  std::span<const uint16_t> bins() const { return bins_; }
  size_t slots() const { return slot_count_.size(); }
  size_t missing() const { return missing_; }
  size_t present() const { return present_; }
  // Non-missing rows whose slot is <= j.
  size_t left_count(size_t j) const { return cumulative_[j]; }
  // W only: the weights of the same sets (slot weights summed in slot order).
  double missing_weight() const { return missing_weight_; }
  double present_weight() const { return present_weight_; }
  double left_weight(size_t j) const { return cumulative_weight_[j]; }

  // Losses for thresholds j in `js` (ascending slots). with_missing false: only l and r, over
  // the non-missing rows; true: all four sides.
  void side_losses(const RegressionNodeDataOf<W>& node, Criterion criterion, std::span<const uint32_t> js,
                   bool with_missing, std::vector<SideLosses>& out) const;
  // regression_loss (W: weighted_regression_loss) of the non-missing rows.
  double present_loss(const RegressionNodeDataOf<W>& node, Criterion criterion) const;

 private:
  bool binary_ = false;
  std::vector<uint16_t> slot_;        // per node position
  std::vector<uint16_t> bins_;
  std::vector<size_t> slot_count_;
  std::vector<size_t> cumulative_;
  size_t missing_ = 0;
  size_t present_ = 0;
  std::vector<double> cumulative_weight_;  // W only
  double missing_weight_ = 0.0, present_weight_ = 0.0;
};
using ColumnSides = ColumnSidesOf<false>;

// Direction choice for one threshold from its counts and side losses (P = parent loss).
std::optional<SplitChoice> choose_missing_direction(size_t n_left, size_t n_right, size_t n_missing,
                                                    const SideLosses& losses, double parent_loss,
                                                    size_t min_samples_leaf, uint32_t feature, uint16_t threshold);
// The same choice for weighted rows: a side is admissible when it keeps limits.rows rows and
// limits.weight weight.
struct WeightedSideSizes {
  size_t n_left = 0, n_right = 0, n_missing = 0;
  double w_left = 0.0, w_right = 0.0, w_missing = 0.0;
};
std::optional<SplitChoice> choose_missing_direction(const WeightedSideSizes& sizes, const SideLosses& losses,
                                                    double parent_loss, const LeafLimits& limits, uint32_t feature,
                                                    uint16_t threshold);

// The direction choice for one threshold, computed literally: the sides are materialised in
// row order and scored with regression_loss. `targets` is indexed by node position.
std::optional<SplitChoice> evaluate_regression_missing_assignment(
    const DataView& view, std::span<const double> targets, size_t feature, std::span<const uint32_t> rows,
    double parent_loss, Criterion criterion, size_t min_samples_leaf, uint16_t threshold);

// Strategy drivers of the general row path (score_split dispatches to them).
template <bool W>
std::optional<SplitChoice> score_split_heuristic_missing_assignment(const RegressionSearch& search, size_t column,
                                                                    const RegressionNodeDataOf<W>& node,
                                                                    const ColumnSidesOf<W>& sides);
template <bool W>
std::optional<SplitChoice> score_split_optimal_missing_assignment(const RegressionSearch& search, size_t column,
                                                                  const RegressionNodeDataOf<W>& node,
                                                                  const ColumnSidesOf<W>& sides);
// Randomized tree: one drawn threshold, parent loss over all rows, whatever the strategy.
template <bool W>
std::optional<SplitChoice> score_split_randomized_missing_assignment(const RegressionSearch& search, size_t column,
                                                                     const RegressionNodeDataOf<W>& node,
                                                                     const ColumnSidesOf<W>& sides);

}  // namespace kestrune
