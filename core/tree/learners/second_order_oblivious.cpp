/*
 * Implements the learner that ObliviousGrower (tree/oblivious.h) calls for second-order oblivious
 * trees. Leaves carry a row range and gradient and hessian sums; a candidate column is scored by
 * building one histogram per active leaf slot and summing each threshold's gain over those slots,
 * and a threshold survives only if every leaf admits it. The constructor packs the per-row (g, h)
 * pairs read by every histogram pass. Two entry points build the same learner and grower: one
 * grows the whole tree and turns leaves into Newton weights, the other only asks whether level 0
 * was blocked by the canary filter.
 */
#include "tree/learners/second_order_oblivious.h"

#include <vector>

#include "common/float_order.h"

namespace kestrune {

ObliviousSecondOrderLearner::ObliviousSecondOrderLearner(const DataView& view, std::span<const double> gradients,
                                                         std::span<const double> hessians,
                                                         const SecondOrderTreeOptions& options)
    : view_(view), g_(gradients), h_(hessians), o_(options), row_stats_(gradients.size()) {
  // hessians must be at least as long as gradients, since only the gradient length sizes
  // row_stats_.
  for (size_t r = 0; r < row_stats_.size(); ++r) row_stats_[r] = {gradients[r], hessians[r]};
}

// Sums in the order the rows are given, so the same row order gives the same bits; begin and end
// are left at 0 here.
ObliviousSecondOrderLeaf ObliviousSecondOrderLearner::leaf_of(std::span<const uint32_t> rows) const {
  Leaf leaf;
  for (uint32_t r : rows) {
    leaf.g += g_[r];
    leaf.h += h_[r];
  }
  return leaf;
}

// Sum of node scores S over the level's leaves. Example with lambda 1: leaves (G 2, H 1) and (G
// -2, H 3) score 1 and 0.5, total 1.5.
double ObliviousSecondOrderLearner::level_impurity(std::span<const Leaf> leaves) const {
  double total = 0.0;
  for (const Leaf& l : leaves) total += second_order_score(l.g, l.h, o_.l2_regularization);
  return total;
}

std::optional<ObliviousSplitCandidate> ObliviousSecondOrderLearner::score_oblivious_split(
    const ObliviousLevelRows& level, std::span<const Leaf> leaves, const Prepared&, size_t column) const {
  // A leaf too small to keep min_samples_leaf rows on both sides (an empty one included) makes
  // every threshold inadmissible.
  if (level.active.size() != leaves.size()) return std::nullopt;
  const uint64_t msl = o_.tree.min_samples_leaf;
  const double min_h = o_.min_sum_hessian_in_leaf;
  const double lambda = o_.l2_regularization;
  const bool binary = view_.columns[column].boolean;
  // A boolean column has a single threshold (bin 0); otherwise threshold t puts bins 0..t on the
  // left, for view_.cap thresholds.
  const size_t thresholds = binary ? 1 : size_t(view_.cap);
  // totals[t] accumulates gain over all active leaves; admissible[t] is cleared as soon as one
  // leaf rejects t and never set again.
  std::vector<double> totals(thresholds, 0.0);
  std::vector<uint8_t> admissible(thresholds, 1);
  std::vector<uint8_t> occupied;
  SecondOrderStats stats{g_.data(), h_.data()};
  for_each_slot_histogram(level, column, stats, row_stats_.data(), occupied,
                          [&](size_t slot, const SecondOrderHistogramBin* rec) {
                            // n is the leaf's row count from its range, so the right side's count
                            // is n minus the running left count.
                            const Leaf& leaf = leaves[level.active[slot]];
                            const uint64_t n = leaf.end - leaf.begin;
                            const double parent = second_order_score(leaf.g, leaf.h, lambda);
                            SecondOrderHistogramBin left;
                            // Cumulative walk: after step t, left holds bins 0..t and the right
                            // side is the leaf minus left. Example: leaf n 10, G 4, H 10 and bin 0
                            // with (3, 1, 3) give left (3, 1, 3) and right (7, 3, 7).
                            for (size_t t = 0; t < thresholds; ++t) {
                              left.count += rec[t].count;
                              left.grad += rec[t].grad;
                              left.hess += rec[t].hess;
                              const uint64_t nr = n - left.count;
                              const double gr = leaf.g - left.grad, hr = leaf.h - left.hess;
                              // Written negated so NaN hessian sums also fail; one failing leaf
                              // makes t unusable for the whole level.
                              if (!(left.count >= msl && nr >= msl && left.hess >= min_h && hr >= min_h)) {
                                admissible[t] = 0;
                                continue;
                              }
                              // The leaf's gain S(left) + S(right) - S(leaf) is added, so
                              // totals[t] is the level-wide gain of threshold t.
                              totals[t] += second_order_score(left.grad, left.hess, lambda) +
                                           second_order_score(gr, hr, lambda) - parent;
                            }
                          });
  std::optional<ObliviousSplitCandidate> best;
  for (size_t t = 0; t < thresholds; ++t) {
    // Gains must exceed min_gain_to_split strictly.
    if (!admissible[t] || !(totals[t] > o_.min_gain_to_split)) continue;
    // Thresholds are visited ascending, and a later one replaces the best whenever
    // total_greater_equal holds against it.
    if (!best || total_greater_equal(totals[t], best->score))
      best = ObliviousSplitCandidate{static_cast<uint32_t>(column), totals[t], static_cast<uint16_t>(t)};
  }
  return best;
}

std::pair<RegressionObliviousStructure, bool> train_oblivious_second_order_structure(
    const DataView& view, std::span<const double> gradients, std::span<const double> hessians, const Parallel& par,
    const SecondOrderTreeOptions& options) {
  ObliviousSecondOrderLearner learner(view, gradients, hessians, options);
  ObliviousGrower<ObliviousSecondOrderLearner> grower(view, learner, options.tree, par,
                                                      oblivious_level_limit(options.tree.max_depth, 3));
  auto grown = grower.grow();
  RegressionObliviousStructure out;
  out.levels = std::move(grown.levels);
  // Each leaf value is the Newton weight: with lambda 1, G -4 and H 3 give w = 4 / 4 = 1. Sample
  // counts come from the leaf's row range and second-order leaves record no variance.
  for (const ObliviousSecondOrderLeaf& leaf : grown.leaves) {
    out.leaf_values.push_back(second_order_weight(leaf.g, leaf.h, options.l2_regularization));
    out.leaf_sample_counts.push_back(leaf.end - leaf.begin);
    out.leaf_variances.push_back(std::nullopt);
  }
  // The flag is the grower's report that the canary filter blocked level 0.
  return {std::move(out), grown.root_canary_blocked};
}

bool oblivious_second_order_first_level_blocked(const DataView& view, std::span<const double> gradients,
                                                std::span<const double> hessians, const Parallel& par,
                                                const SecondOrderTreeOptions& options) {
  // Built exactly as in training so the answer matches what training would report for level 0.
  ObliviousSecondOrderLearner learner(view, gradients, hessians, options);
  ObliviousGrower<ObliviousSecondOrderLearner> grower(view, learner, options.tree, par,
                                                      oblivious_level_limit(options.tree.max_depth, 3));
  return grower.first_level_canary_blocked();
}

}  // namespace kestrune
