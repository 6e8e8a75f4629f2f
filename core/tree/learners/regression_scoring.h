// Split scoring of the regression tree: one scored candidate per binned column.
//
// Glossary
//   node position  index i into the node's row slice; targets[i] is the target of rows[i]
//   SSE score      (q_P - s_P^2/n_P) - ((q_L - s_L^2/n_L) + (q_R - s_R^2/n_R)) over row count n,
//                  target sum s and sum of squares q of parent P and sides L, R (criterion Mean)
//   loss score     loss(P) - (loss(L) + loss(R)) with regression_loss (general row path)
//   msl            min_samples_leaf: both sides of an admissible split keep at least msl rows
//   W              template flag: the view carries row weights (tree/row_weighting.h). Then n
//                  above is the sides' weight, s = sum w y and q = sum (w y) y, and an admissible
//                  side also keeps LeafLimits::weight; the row count stays beside the weight
//                  for msl and sample counts. With W false nothing reads a weight.
//
// Three ways to score a column, cheapest first:
//   histogram path  Mean, per-bin statistics of the node (built or subtracted); a column whose
//                   node rows include a missing one falls back to the row paths
//   fast row paths  Mean without missing rows and without histograms: flat per-bin arrays
//   general path    score_split: Median always, Mean with missing rows; thresholds scored by
//                   regression_loss, missing rows placed by the column's strategy
// Tie rules differ on purpose: the SSE sweeps keep the LOWER threshold on equal scores, the
// general path keeps the HIGHER one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "common/parallel.h"
#include "data/table_access.h"
#include "tree/histogram.h"
#include "tree/row_weighting.h"
#include "tree/split_choice.h"
#include "vocabulary/config.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

// Seed salt of a node's candidate sample and of randomized threshold draws, for the
// regression tree and the second-order tree alike.
inline constexpr uint64_t kRegressionNodeSalt = 0xA11CE5E1ull;
inline constexpr uint64_t kRegressionThresholdSalt = 0xA11CE551ull;

// Bin statistics of the regression histograms.
struct RegressionHistogramBin {
  uint64_t count = 0;
  double sum = 0.0;
  double sum_sq = 0.0;
};

// Weighted trees: weight sums beside the row count (a bin is occupied when it holds a row,
// and min_samples_leaf counts rows). sum = sum of w y, sum_sq = sum of (w y) y.
struct WeightedRegressionBin {
  uint64_t count = 0;
  double weight = 0.0;
  double sum = 0.0;
  double sum_sq = 0.0;
};

// The weight of a record's rows: its row count unweighted.
inline double bin_weight(const RegressionHistogramBin& b) { return static_cast<double>(b.count); }
inline double bin_weight(const WeightedRegressionBin& b) { return b.weight; }

// What one weighted row adds to a record, computed once per row: w, w y and (w y) y. With
// w = 1 these are y and y * y bit for bit, so unit weights sum exactly as no weights do.
struct WeightedTarget {
  double w = 0.0, wy = 0.0, wyy = 0.0;
  static WeightedTarget of(double y, double w) {
    const double wy = w * y;
    return {w, wy, wy * y};
  }
};

// Histogram policy (see tree/histogram.h) over targets.
struct RegressionStats {
  using Cell = RegressionHistogramBin;
  using RowStat = double;
  const DataView* view = nullptr;

  size_t stride() const { return 1; }
  RowStat row_stat(uint32_t r) const { return view->target(r); }
  static void add(Cell* record, RowStat y) {
    record->count += 1;
    record->sum += y;
    record->sum_sq += y * y;
  }
  static void subtract(Cell* out, const Cell* parent, const Cell* child, size_t) {
    out->count = parent->count - child->count;
    out->sum = parent->sum - child->sum;
    out->sum_sq = parent->sum_sq - child->sum_sq;
  }
  static bool occupied(const Cell* record, size_t) { return record->count != 0; }
};

struct WeightedRegressionStats {
  using Cell = WeightedRegressionBin;
  using RowStat = WeightedTarget;
  const DataView* view = nullptr;

  size_t stride() const { return 1; }
  RowStat row_stat(uint32_t r) const { return WeightedTarget::of(view->target(r), view->weight(r)); }
  static void add(Cell* record, const RowStat& s) {
    record->count += 1;
    record->weight += s.w;
    record->sum += s.wy;
    record->sum_sq += s.wyy;
  }
  static void subtract(Cell* out, const Cell* parent, const Cell* child, size_t) {
    out->count = parent->count - child->count;
    out->weight = parent->weight - child->weight;
    out->sum = parent->sum - child->sum;
    out->sum_sq = parent->sum_sq - child->sum_sq;
  }
  static bool occupied(const Cell* record, size_t) { return record->count != 0; }
};

template <bool W>
using RegressionStatsOf = std::conditional_t<W, WeightedRegressionStats, RegressionStats>;
template <bool W>
using RegressionBin = typename RegressionStatsOf<W>::Cell;

using RegressionHistogramList = HistogramList<RegressionHistogramBin>;
using WeightedRegressionHistogramList = HistogramList<WeightedRegressionBin>;

// Targets of a node sorted in IEEE total order (criterion Median): sorted[k] is the k-th
// smallest, rank[i] the sorted position of node position i (equal values by position).
struct TargetOrder {
  std::vector<double> sorted;
  std::vector<uint32_t> rank;
  static TargetOrder of(std::span<const double> targets);
};

// What every scorer of one node reads. Shared read-only by the column tasks. W (whether the
// tree is weighted) is part of the type, so a scorer's instance follows from its node.
template <bool W>
struct RegressionNodeDataOf {
  std::span<const uint32_t> rows;
  std::span<const double> targets;  // gathered in row order
  std::span<const double> weights;  // W only: the rows' weights, gathered in row order
  double loss = 0.0;                // regression_loss (W: weighted_regression_loss) of all the node's rows
  const TargetOrder* order = nullptr;  // Median only
  std::optional<uint64_t> row_digest;  // row_set_digest(rows), when the caller computed it once
};
using RegressionNodeData = RegressionNodeDataOf<false>;
using WeightedRegressionNodeData = RegressionNodeDataOf<true>;

// choose_random_threshold (tree/candidates.h) with the regression salt and the column index as seed,
// reusing the node's row digest when present: a randomized node draws once per column, and
// hashing the rows each time would cost as much as scoring.
template <bool W>
std::optional<uint16_t> draw_regression_threshold(std::span<const uint16_t> bins, size_t column,
                                                  const RegressionNodeDataOf<W>& node);

struct RegressionSearch {
  const DataView* view = nullptr;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Mean;
  const TreeOptions* options = nullptr;
  // The children's bounds (min_weight_fraction_leaf folded in); unset: min_samples_leaf alone.
  std::optional<LeafLimits> limits;

  LeafLimits leaf_limits() const { return limits ? *limits : LeafLimits{options->min_samples_leaf, 0.0}; }
};

// Whether a side of a split may become a leaf: enough rows and, weighted, enough weight.
template <typename Bin>
bool keeps_leaf(const Bin& side, const LeafLimits& limits) {
  if constexpr (std::is_same_v<Bin, WeightedRegressionBin>) {
    return side.count >= limits.rows && side.weight >= limits.weight;
  } else {
    return side.count >= limits.rows;
  }
}

// Views at least this large (rows x binned columns) get a packed copy of their u8 columns
// for the histogram builds (tree/histogram.h): below it the copy costs more than it saves.
inline constexpr size_t kRegressionPackedMinCells = size_t{1} << 22;

// Builds the histograms of every binned column from the node's rows (row statistics
// gathered in row order); every bin sums its rows in row order. `packed` may be null or empty.
void build_regression_histograms(const DataView& view, const PackedBins* packed, std::span<const uint32_t> rows,
                                 std::span<const double> targets, RegressionHistogramList& list, const Parallel& par);
void build_regression_histograms(const DataView& view, const PackedBins* packed, std::span<const uint32_t> rows,
                                 std::span<const WeightedTarget> stats, WeightedRegressionHistogramList& list,
                                 const Parallel& par);

// SSE score of a split; the parent is left + right as given.
double sse_split_score(const RegressionHistogramBin& parent, const RegressionHistogramBin& left,
                       const RegressionHistogramBin& right);
double sse_split_score(const WeightedRegressionBin& parent, const WeightedRegressionBin& left,
                       const WeightedRegressionBin& right);

// Histogram path (criterion Mean). Falls back to the row paths when the column holds a
// missing row of the node.
template <bool W>
std::optional<SplitChoice> score_split_from_hist(const RegressionSearch& search,
                                                 const FeatureHistogramView<RegressionBin<W>>& hist, size_t column,
                                                 const RegressionNodeDataOf<W>& node);

// Fast row paths (criterion Mean, no missing row; nothing when a missing row turns up).
template <bool W>
std::optional<SplitChoice> score_numeric_split_mean_fast(const RegressionSearch& search, size_t column,
                                                         const RegressionNodeDataOf<W>& node);
template <bool W>
std::optional<SplitChoice> score_randomized_split_mean_fast(const RegressionSearch& search, size_t column,
                                                            const RegressionNodeDataOf<W>& node);
template <bool W>
std::optional<SplitChoice> score_binary_split_mean_fast(const RegressionSearch& search, size_t column,
                                                        const RegressionNodeDataOf<W>& node);

// General row path: loss scores over the distinct non-missing bins, missing rows placed by
// the column's MissingValueStrategy.
template <bool W>
std::optional<SplitChoice> score_split(const RegressionSearch& search, size_t column,
                                       const RegressionNodeDataOf<W>& node);

// The scorer growth and look-ahead call for one column: the histogram path when `hist` is
// given (Mean), the fast row paths otherwise (Mean), the general path for Median.
template <bool W>
std::optional<SplitChoice> score_regression_column(const RegressionSearch& search, size_t column,
                                                   const RegressionNodeDataOf<W>& node,
                                                   const FeatureHistogramView<RegressionBin<W>>* hist);

}  // namespace kestrune
