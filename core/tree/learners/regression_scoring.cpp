/*
 * Scores one binned column for a regression split and builds the regression histograms. For
 * criterion Mean it works from sums: the histogram path reads per-bin records, and the fast row
 * paths fill flat per-bin arrays from the node's rows. Both feed SseSweep, which totals the
 * occupied bins into the parent, grows the left side bin by bin and derives the right side as
 * parent minus left. Median, a column with missing rows, and a Mean fast path that yields nothing
 * all go to score_split. score_regression_column chooses among these paths, and the macro at the
 * end instantiates every template for W false and true.
 */
#include "tree/learners/regression_scoring.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "common/float_order.h"
#include "common/hash.h"
#include "tree/candidates.h"
#include "tree/learners/missing_regression.h"
#include "tree/sweep.h"

namespace kestrune {

namespace {

using Bin = RegressionHistogramBin;
using WBin = WeightedRegressionBin;

// Sum of squared deviations from the mean as q - s^2/n: for targets 1 and 3, q = 10 and s = 4, so
// 10 - 16/2 = 2.
double sse(const Bin& b) { return b.sum_sq - b.sum * b.sum / static_cast<double>(b.count); }
// The weighted form divides by the weight sum instead of the row count, matching s = sum w y and q
// = sum (w y) y.
double sse(const WBin& b) { return b.sum_sq - b.sum * b.sum / b.weight; }

Bin plus(const Bin& a, const Bin& b) { return {a.count + b.count, a.sum + b.sum, a.sum_sq + b.sum_sq}; }
// Componentwise difference; b must hold a subset of a's rows, or the unsigned count wraps.
Bin minus(const Bin& a, const Bin& b) { return {a.count - b.count, a.sum - b.sum, a.sum_sq - b.sum_sq}; }
WBin plus(const WBin& a, const WBin& b) {
  return {a.count + b.count, a.weight + b.weight, a.sum + b.sum, a.sum_sq + b.sum_sq};
}
WBin minus(const WBin& a, const WBin& b) {
  return {a.count - b.count, a.weight - b.weight, a.sum - b.sum, a.sum_sq - b.sum_sq};
}

// One row into a record: y, y * y unweighted; the weighted row's precomputed statistics.
inline void add_row(Bin& s, double y) {
  s.count += 1;
  s.sum += y;
  s.sum_sq += y * y;
}
// Adds the row's precomputed w, w y and (w y) y, so no products are formed per bin.
inline void add_row(WBin& s, const WeightedTarget& t) {
  s.count += 1;
  s.weight += t.w;
  s.sum += t.wy;
  s.sum_sq += t.wyy;
}

// The SSE statistics of the threshold sweep (tree/sweep.h), shared by the histogram path and
// the fast row path. `bins` are the occupied (non-missing) bins ascending, stats_of(b) their
// statistics. The first admissible threshold is kept until a strictly greater score.
template <typename B, typename StatsOf>
struct SseSweep {
  // Maps an occupied bin index to its statistics record, either a histogram record or a flat array
  // slot.
  StatsOf stats_of;
  LeafLimits limits;
  B parent, left, right;

  // The parent is summed over the same ascending bins that add_left walks, so left reaches the
  // parent's totals at the last bin.
  SseSweep(StatsOf stats, std::span<const uint16_t> bins, LeafLimits leaf) : stats_of(stats), limits(leaf) {
    for (uint16_t b : bins) parent = plus(parent, stats_of(b));
  }
  void add_left(uint16_t b) { left = plus(left, stats_of(b)); }
  bool admissible() {
    // The right side is derived instead of accumulated, so each threshold costs one addition and
    // one subtraction of records.
    right = minus(parent, left);
    return keeps_leaf(left, limits) && keeps_leaf(right, limits);
  }
  double score() const { return sse_split_score(parent, left, right); }
  // An empty best accepts any score. Because total_greater is strict, an equal later score never
  // replaces the first one.
  static bool beats(double s, std::optional<double> best) { return !best || total_greater(s, *best); }
};

// Every caller has already seen no missing row for this column, so the missing direction is left
// at Node.
std::optional<SplitChoice> as_choice(const std::optional<SweepBest>& best, size_t column) {
  if (!best) return std::nullopt;
  return SplitChoice{static_cast<uint32_t>(column), best->score, best->threshold, MissingBranchDirection::Node};
}

template <typename B, typename StatsOf>
std::optional<SplitChoice> sweep_cart(std::span<const uint16_t> bins, StatsOf stats_of, size_t column,
                                      LeafLimits limits) {
  // With fewer than two occupied bins, no threshold puts rows on both sides.
  if (bins.size() < 2) return std::nullopt;
  SseSweep<B, StatsOf> sweep(stats_of, bins, limits);
  return as_choice(sweep_thresholds(sweep, bins), column);
}

// Randomized: one threshold drawn from the occupied bins; left = bins 0 ..= threshold.
template <typename B, bool W, typename StatsOf>
std::optional<SplitChoice> sweep_randomized(std::span<const uint16_t> bins, StatsOf stats_of, size_t column,
                                            const RegressionNodeDataOf<W>& node, LeafLimits limits) {
  // No draw when bins is empty; otherwise one drawn bin is the only threshold tried.
  auto drawn = draw_regression_threshold<W>(bins, column, node);
  if (!drawn) return std::nullopt;
  SseSweep<B, StatsOf> sweep(stats_of, bins, limits);
  // The same SseSweep scores just the drawn threshold, so the admissibility and score rules match
  // the CART sweep.
  return as_choice(score_threshold(sweep, bins, *drawn), column);
}

template <typename B>
std::optional<SplitChoice> binary_sse(const B& false_side, const B& true_side, size_t column, LeafLimits limits) {
  // A binary column has the single threshold 0: code 0 is the false side and code 1 the true side.
  // Both must satisfy the leaf limits.
  if (!keeps_leaf(false_side, limits) || !keeps_leaf(true_side, limits)) return std::nullopt;
  B parent = plus(false_side, true_side);
  return SplitChoice{static_cast<uint32_t>(column), sse_split_score(parent, false_side, true_side), 0,
                     MissingBranchDirection::Node};
}

// What row i of a node adds to a record: its target, or (weighted) its weighted statistics.
template <bool W>
struct NodeRowStats {
  const double* y;
  const double* w;
  // w stays null unweighted and is read only under W, so unweighted nodes need no weights span.
  explicit NodeRowStats(const RegressionNodeDataOf<W>& node) : y(node.targets.data()), w(nullptr) {
    if constexpr (W) w = node.weights.data();
  }
  // Returns a WeightedTarget or a plain double, matching the add_row overload of RegressionBin<W>.
  auto operator()(size_t i) const {
    if constexpr (W)
      return WeightedTarget::of(y[i], w[i]);
    else
      return y[i];
  }
};

// Per-bin statistics of the node's rows over bins 0 .. cap - 1 (flat arrays). Returns false
// when a row's bin is not below cap (a missing row: the fast paths do not place those).
template <bool W>
struct FlatBins {
  std::vector<RegressionBin<W>> stats;
  std::vector<uint16_t> occupied;  // ascending
};

template <bool W>
bool fill_flat_bins(const DataView& view, size_t column, const RegressionNodeDataOf<W>& node, FlatBins<W>& out) {
  using B = RegressionBin<W>;
  // Codes 0 .. cap - 1 are real bins; any code at or above cap is treated as missing.
  const size_t cap = view.cap;
  // assign resets every slot, so a FlatBins object can be refilled.
  out.stats.assign(cap, B{});
  const uint32_t* rows = node.rows.data();
  const NodeRowStats<W> row_stat(node);
  const size_t n = node.rows.size();
  bool ok = with_column_reader(view, column, [&](auto reader) {
    B* stats = out.stats.data();
    for (size_t i = 0; i < n; ++i) {
      size_t b = reader[rows[i]];
      // Stops at the first missing row. The partly filled stats are discarded, because the caller
      // gives up on false.
      if (b >= cap) return false;
      add_row(stats[b], row_stat(i));
    }
    return true;
  });
  if (!ok) return false;
  out.occupied.clear();
  // Scanning upward keeps occupied ascending, as the sweeps require.
  for (size_t b = 0; b < cap; ++b)
    if (out.stats[b].count != 0) out.occupied.push_back(static_cast<uint16_t>(b));
  return true;
}

}  // namespace

// When a packed copy exists, one packed build fills every column. Otherwise each column is built
// on its own.
void build_regression_histograms(const DataView& view, const PackedBins* packed, std::span<const uint32_t> rows,
                                 std::span<const double> targets, RegressionHistogramList& list, const Parallel& par) {
  const HistogramLayout& layout = list.layout();
  const size_t columns = layout.columns();
  const size_t n = rows.size();
  if (packed && !packed->empty()) {
    build_packed_histograms<RegressionStats>(view, rows, targets, all_columns(view), list, par, *packed);
    return;
  }
  auto body = [&](size_t c) { build_column_histogram<RegressionStats>(view, c, rows, targets, list); };
  // When rows times columns is below kParallelWork, the columns are built on the calling thread;
  // larger builds go through par.for_each, one task per column.
  if (n * columns < histogram_detail::kParallelWork) {
    for (size_t c = 0; c < columns; ++c) body(c);
  } else {
    par.for_each(columns, body);
  }
}

void build_regression_histograms(const DataView& view, const PackedBins* packed, std::span<const uint32_t> rows,
                                 std::span<const WeightedTarget> stats, WeightedRegressionHistogramList& list,
                                 const Parallel& par) {
  const size_t columns = list.layout().columns();
  if (packed && !packed->empty()) {
    build_packed_histograms<WeightedRegressionStats>(view, rows, stats, all_columns(view), list, par, *packed);
    return;
  }
  auto body = [&](size_t c) { build_column_histogram<WeightedRegressionStats>(view, c, rows, stats, list); };
  if (rows.size() * columns < histogram_detail::kParallelWork) {
    for (size_t c = 0; c < columns; ++c) body(c);
  } else {
    par.for_each(columns, body);
  }
}

template <bool W>
std::optional<uint16_t> draw_regression_threshold(std::span<const uint16_t> bins, size_t column,
                                                  const RegressionNodeDataOf<W>& node) {
  if (bins.empty()) return std::nullopt;
  // Reuses the digest the node computed once; otherwise it hashes the row set here, which costs a
  // pass over the rows.
  const uint64_t digest = node.row_digest ? *node.row_digest : row_set_digest(node.rows);
  return choose_random_threshold_with_digest(bins, column, digest, kRegressionThresholdSalt);
}

// Sorts (total-order key, position) pairs, so equal targets fall back to position. Example:
// targets {2, -1, 2} sort to positions 1, 0, 2, which gives sorted {-1, 2, 2} and rank {1, 0, 2}.
TargetOrder TargetOrder::of(std::span<const double> targets) {
  const size_t n = targets.size();
  std::vector<std::pair<uint64_t, uint32_t>> keyed(n);
  for (size_t i = 0; i < n; ++i) keyed[i] = {total_order_ukey(targets[i]), static_cast<uint32_t>(i)};
  std::sort(keyed.begin(), keyed.end());
  TargetOrder order;
  order.sorted.resize(n);
  order.rank.resize(n);
  for (size_t k = 0; k < n; ++k) {
    order.sorted[k] = targets[keyed[k].second];
    order.rank[keyed[k].second] = static_cast<uint32_t>(k);
  }
  return order;
}

double sse_split_score(const Bin& parent, const Bin& left, const Bin& right) {
  // Written exactly as (q_P - s_P^2/n_P) - ((q_L - s_L^2/n_L) + (q_R - s_R^2/n_R)).
  return sse(parent) - (sse(left) + sse(right));
}
// The same difference as the unweighted form, with the weight sum in place of the row count in
// each sse.
double sse_split_score(const WBin& parent, const WBin& left, const WBin& right) {
  return sse(parent) - (sse(left) + sse(right));
}

template <bool W>
std::optional<SplitChoice> score_split_from_hist(const RegressionSearch& search,
                                                 const FeatureHistogramView<RegressionBin<W>>& hist, size_t column,
                                                 const RegressionNodeDataOf<W>& node) {
  using B = RegressionBin<W>;
  const LeafLimits limits = search.leaf_limits();
  // A histogram record cannot say which side missing rows should join, so the general path places
  // them by strategy.
  if (hist.missing()->count != 0) return score_split<W>(search, column, node);
  // A binary histogram exposes its false and true records directly; no sweep is needed.
  if (hist.binary) return binary_sse(*hist.false_side(), *hist.true_side(), column, limits);
  auto stats_of = [&](uint16_t b) -> const B& { return *hist.record(b); };
  if (search.tree_type == TreeType::Randomized)
    return sweep_randomized<B, W>(hist.observed, stats_of, column, node, limits);
  return sweep_cart<B>(hist.observed, stats_of, column, limits);
}

template <bool W>
std::optional<SplitChoice> score_numeric_split_mean_fast(const RegressionSearch& search, size_t column,
                                                         const RegressionNodeDataOf<W>& node) {
  using B = RegressionBin<W>;
  FlatBins<W> flat;
  // A missing row makes this return nothing; score_regression_column then retries on the general
  // path.
  if (!fill_flat_bins<W>(*search.view, column, node, flat)) return std::nullopt;
  return sweep_cart<B>(flat.occupied, [&](uint16_t b) -> const B& { return flat.stats[b]; }, column,
                       search.leaf_limits());
}

template <bool W>
std::optional<SplitChoice> score_randomized_split_mean_fast(const RegressionSearch& search, size_t column,
                                                            const RegressionNodeDataOf<W>& node) {
  using B = RegressionBin<W>;
  FlatBins<W> flat;
  if (!fill_flat_bins<W>(*search.view, column, node, flat)) return std::nullopt;
  return sweep_randomized<B, W>(flat.occupied, [&](uint16_t b) -> const B& { return flat.stats[b]; }, column, node,
                                search.leaf_limits());
}

template <bool W>
std::optional<SplitChoice> score_binary_split_mean_fast(const RegressionSearch& search, size_t column,
                                                        const RegressionNodeDataOf<W>& node) {
  using B = RegressionBin<W>;
  const DataView& view = *search.view;
  B sides[2];
  const uint32_t* rows = node.rows.data();
  const NodeRowStats<W> row_stat(node);
  // A missing code ends the scan with false. Any other code must be 0 or 1, because it indexes
  // sides directly.
  const uint16_t missing_code = view.columns[column].missing_code;
  bool ok = with_column_reader(view, column, [&](auto reader) {
    for (size_t i = 0; i < node.rows.size(); ++i) {
      uint16_t code = reader[rows[i]];
      if (code == missing_code) return false;
      if (code > 1) unreachable("binary feature must expose boolean values");
      add_row(sides[code], row_stat(i));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return binary_sse(sides[0], sides[1], column, search.leaf_limits());
}

template <bool W>
std::optional<SplitChoice> score_split(const RegressionSearch& search, size_t column,
                                       const RegressionNodeDataOf<W>& node) {
  // Each column's sides are gathered once and passed to whichever missing-value assignment is
  // chosen below.
  ColumnSidesOf<W> sides(*search.view, column, node);
  // Binary columns have one threshold whatever the tree type, so they follow the strategy.
  if (search.tree_type == TreeType::Randomized && !sides.binary())
    return score_split_randomized_missing_assignment<W>(search, column, node, sides);
  if (search.options->strategy_for(column) == MissingValueStrategy::Optimal)
    return score_split_optimal_missing_assignment<W>(search, column, node, sides);
  return score_split_heuristic_missing_assignment<W>(search, column, node, sides);
}

template <bool W>
std::optional<SplitChoice> score_regression_column(const RegressionSearch& search, size_t column,
                                                   const RegressionNodeDataOf<W>& node,
                                                   const FeatureHistogramView<RegressionBin<W>>* hist) {
  // Median needs row order statistics, which sums cannot supply, so it always takes the general
  // path.
  if (search.criterion == Criterion::Median) return score_split<W>(search, column, node);
  if (search.criterion != Criterion::Mean) unreachable("regression tree only supports mean or median");
  // A supplied histogram takes priority over the row paths, whatever the column type.
  if (hist != nullptr) return score_split_from_hist<W>(search, *hist, column, node);
  std::optional<SplitChoice> fast;
  if (search.view->columns[column].boolean)
    fast = score_binary_split_mean_fast<W>(search, column, node);
  else if (search.tree_type == TreeType::Randomized)
    fast = score_randomized_split_mean_fast<W>(search, column, node);
  else
    fast = score_numeric_split_mean_fast<W>(search, column, node);
  if (fast) return fast;
  // Missing rows (or no admissible sweep threshold): the general path decides.
  return score_split<W>(search, column, node);
}

// Emits every template above for one value of W, so the header's declarations link for weighted
// and unweighted trees alike.
#define KESTRUNE_REGRESSION_SCORING(W)                                                                          \
  template std::optional<uint16_t> draw_regression_threshold<W>(std::span<const uint16_t>, size_t,              \
                                                                const RegressionNodeDataOf<W>&);                 \
  template std::optional<SplitChoice> score_split_from_hist<W>(                                                 \
      const RegressionSearch&, const FeatureHistogramView<RegressionBin<W>>&, size_t, const RegressionNodeDataOf<W>&); \
  template std::optional<SplitChoice> score_numeric_split_mean_fast<W>(const RegressionSearch&, size_t,         \
                                                                       const RegressionNodeDataOf<W>&);          \
  template std::optional<SplitChoice> score_randomized_split_mean_fast<W>(const RegressionSearch&, size_t,      \
                                                                          const RegressionNodeDataOf<W>&);       \
  template std::optional<SplitChoice> score_binary_split_mean_fast<W>(const RegressionSearch&, size_t,          \
                                                                      const RegressionNodeDataOf<W>&);           \
  template std::optional<SplitChoice> score_split<W>(const RegressionSearch&, size_t,                           \
                                                     const RegressionNodeDataOf<W>&);                            \
  template std::optional<SplitChoice> score_regression_column<W>(                                               \
      const RegressionSearch&, size_t, const RegressionNodeDataOf<W>&, const FeatureHistogramView<RegressionBin<W>>*);
KESTRUNE_REGRESSION_SCORING(false)
KESTRUNE_REGRESSION_SCORING(true)
#undef KESTRUNE_REGRESSION_SCORING

}  // namespace kestrune
