// Split scoring of the regression tree: one scored candidate per binned column.
//
// Glossary
//   node position  index i into the node's row slice; targets[i] is the target of rows[i]
//   SSE score      (q_P - s_P^2/n_P) - ((q_L - s_L^2/n_L) + (q_R - s_R^2/n_R)) over row count n,
//                  target sum s and sum of squares q of parent P and sides L, R (criterion Mean)
//   loss score     loss(P) - (loss(L) + loss(R)) with regression_loss (general row path)
//   msl            min_samples_leaf: both sides of an admissible split keep at least msl rows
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
#include <vector>

#include "common/parallel.h"
#include "data/table_access.h"
#include "tree/histogram.h"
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

using RegressionHistogramList = HistogramList<RegressionHistogramBin>;

// Targets of a node sorted in IEEE total order (criterion Median): sorted[k] is the k-th
// smallest, rank[i] the sorted position of node position i (equal values by position).
struct TargetOrder {
  std::vector<double> sorted;
  std::vector<uint32_t> rank;
  static TargetOrder of(std::span<const double> targets);
};

// What every scorer of one node reads. Shared read-only by the column tasks.
struct RegressionNodeData {
  std::span<const uint32_t> rows;
  std::span<const double> targets;  // gathered in row order
  double loss = 0.0;                // regression_loss of all the node's rows
  const TargetOrder* order = nullptr;  // Median only
  std::optional<uint64_t> row_digest;  // row_set_digest(rows), when the caller computed it once
};

// choose_random_threshold (tree/candidates.h) with the regression salt and the column index as seed,
// reusing the node's row digest when present: a randomized node draws once per column, and
// hashing the rows each time would cost as much as scoring.
std::optional<uint16_t> draw_regression_threshold(std::span<const uint16_t> bins, size_t column,
                                                  const RegressionNodeData& node);

struct RegressionSearch {
  const DataView* view = nullptr;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Mean;
  const TreeOptions* options = nullptr;
};

// Views at least this large (rows x binned columns) get a packed copy of their u8 columns
// for the histogram builds (tree/histogram.h): below it the copy costs more than it saves.
inline constexpr size_t kRegressionPackedMinCells = size_t{1} << 22;

// Builds the histograms of every binned column from the node's rows (targets gathered in row
// order); every bin sums its rows in row order. `packed` may be null or empty.
void build_regression_histograms(const DataView& view, const PackedBins* packed, std::span<const uint32_t> rows,
                                 std::span<const double> targets, RegressionHistogramList& list, const Parallel& par);

// SSE score of a split; the parent is left + right as given.
double sse_split_score(const RegressionHistogramBin& parent, const RegressionHistogramBin& left,
                       const RegressionHistogramBin& right);

// Histogram path (criterion Mean). Falls back to the row paths when the column holds a
// missing row of the node.
std::optional<SplitChoice> score_split_from_hist(const RegressionSearch& search,
                                                           const FeatureHistogramView<RegressionHistogramBin>& hist,
                                                           size_t column, const RegressionNodeData& node);

// Fast row paths (criterion Mean, no missing row; nothing when a missing row turns up).
std::optional<SplitChoice> score_numeric_split_mean_fast(const RegressionSearch& search, size_t column,
                                                                   const RegressionNodeData& node);
std::optional<SplitChoice> score_randomized_split_mean_fast(const RegressionSearch& search, size_t column,
                                                                      const RegressionNodeData& node);
std::optional<SplitChoice> score_binary_split_mean_fast(const RegressionSearch& search, size_t column,
                                                                  const RegressionNodeData& node);

// General row path: loss scores over the distinct non-missing bins, missing rows placed by
// the column's MissingValueStrategy.
std::optional<SplitChoice> score_split(const RegressionSearch& search, size_t column,
                                                 const RegressionNodeData& node);

// The scorer growth and look-ahead call for one column: the histogram path when `hist` is
// given (Mean), the fast row paths otherwise (Mean), the general path for Median.
std::optional<SplitChoice> score_regression_column(const RegressionSearch& search, size_t column,
                                                             const RegressionNodeData& node,
                                                             const FeatureHistogramView<RegressionHistogramBin>* hist);

}  // namespace kestrune
