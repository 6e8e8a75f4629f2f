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

double sse(const Bin& b) { return b.sum_sq - b.sum * b.sum / static_cast<double>(b.count); }

Bin plus(const Bin& a, const Bin& b) { return {a.count + b.count, a.sum + b.sum, a.sum_sq + b.sum_sq}; }
Bin minus(const Bin& a, const Bin& b) { return {a.count - b.count, a.sum - b.sum, a.sum_sq - b.sum_sq}; }

// The SSE statistics of the threshold sweep (tree/sweep.h), shared by the histogram path and
// the fast row path. `bins` are the occupied (non-missing) bins ascending, stats_of(b) their
// statistics. The first admissible threshold is kept until a strictly greater score.
template <typename StatsOf>
struct SseSweep {
  StatsOf stats_of;
  size_t msl;
  Bin parent, left, right;

  SseSweep(StatsOf stats, std::span<const uint16_t> bins, size_t min_leaf) : stats_of(stats), msl(min_leaf) {
    for (uint16_t b : bins) parent = plus(parent, stats_of(b));
  }
  void add_left(uint16_t b) { left = plus(left, stats_of(b)); }
  bool admissible() {
    right = minus(parent, left);
    return left.count >= msl && right.count >= msl;
  }
  double score() const { return sse_split_score(parent, left, right); }
  static bool beats(double s, std::optional<double> best) { return !best || total_greater(s, *best); }
};

std::optional<SplitChoice> as_choice(const std::optional<SweepBest>& best, size_t column) {
  if (!best) return std::nullopt;
  return SplitChoice{static_cast<uint32_t>(column), best->score, best->threshold, MissingBranchDirection::Node};
}

template <typename StatsOf>
std::optional<SplitChoice> sweep_cart(std::span<const uint16_t> bins, StatsOf stats_of, size_t column, size_t msl) {
  if (bins.size() < 2) return std::nullopt;
  SseSweep<StatsOf> sweep(stats_of, bins, msl);
  return as_choice(sweep_thresholds(sweep, bins), column);
}

// Randomized: one threshold drawn from the occupied bins; left = bins 0 ..= threshold.
template <typename StatsOf>
std::optional<SplitChoice> sweep_randomized(std::span<const uint16_t> bins, StatsOf stats_of, size_t column,
                                            const RegressionNodeData& node, size_t msl) {
  auto drawn = draw_regression_threshold(bins, column, node);
  if (!drawn) return std::nullopt;
  SseSweep<StatsOf> sweep(stats_of, bins, msl);
  return as_choice(score_threshold(sweep, bins, *drawn), column);
}

std::optional<SplitChoice> binary_sse(const Bin& false_side, const Bin& true_side, size_t column,
                                                size_t msl) {
  if (false_side.count < msl || true_side.count < msl) return std::nullopt;
  Bin parent = plus(false_side, true_side);
  return SplitChoice{static_cast<uint32_t>(column), sse_split_score(parent, false_side, true_side), 0,
                               MissingBranchDirection::Node};
}

// Per-bin statistics of the node's rows over bins 0 .. cap - 1 (flat arrays). Returns false
// when a row's bin is not below cap (a missing row: the fast paths do not place those).
struct FlatBins {
  std::vector<Bin> stats;
  std::vector<uint16_t> occupied;  // ascending
};

bool fill_flat_bins(const DataView& view, size_t column, const RegressionNodeData& node, FlatBins& out) {
  const size_t cap = view.cap;
  out.stats.assign(cap, Bin{});
  const uint32_t* rows = node.rows.data();
  const double* y = node.targets.data();
  const size_t n = node.rows.size();
  bool ok = with_column_reader(view, column, [&](auto reader) {
    Bin* stats = out.stats.data();
    for (size_t i = 0; i < n; ++i) {
      size_t b = reader[rows[i]];
      if (b >= cap) return false;
      Bin& s = stats[b];
      s.count += 1;
      s.sum += y[i];
      s.sum_sq += y[i] * y[i];
    }
    return true;
  });
  if (!ok) return false;
  out.occupied.clear();
  for (size_t b = 0; b < cap; ++b)
    if (out.stats[b].count != 0) out.occupied.push_back(static_cast<uint16_t>(b));
  return true;
}

}  // namespace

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
  if (n * columns < histogram_detail::kParallelWork) {
    for (size_t c = 0; c < columns; ++c) body(c);
  } else {
    par.for_each(columns, body);
  }
}

std::optional<uint16_t> draw_regression_threshold(std::span<const uint16_t> bins, size_t column,
                                                  const RegressionNodeData& node) {
  if (bins.empty()) return std::nullopt;
  const uint64_t digest = node.row_digest ? *node.row_digest : row_set_digest(node.rows);
  return choose_random_threshold_with_digest(bins, column, digest, kRegressionThresholdSalt);
}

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

std::optional<SplitChoice> score_split_from_hist(const RegressionSearch& search,
                                                           const FeatureHistogramView<Bin>& hist, size_t column,
                                                           const RegressionNodeData& node) {
  const size_t msl = search.options->min_samples_leaf;
  if (hist.missing()->count != 0) return score_split(search, column, node);
  if (hist.binary) return binary_sse(*hist.false_side(), *hist.true_side(), column, msl);
  auto stats_of = [&](uint16_t b) -> const Bin& { return *hist.record(b); };
  if (search.tree_type == TreeType::Randomized)
    return sweep_randomized(hist.observed, stats_of, column, node, msl);
  return sweep_cart(hist.observed, stats_of, column, msl);
}

std::optional<SplitChoice> score_numeric_split_mean_fast(const RegressionSearch& search, size_t column,
                                                                   const RegressionNodeData& node) {
  FlatBins flat;
  if (!fill_flat_bins(*search.view, column, node, flat)) return std::nullopt;
  return sweep_cart(flat.occupied, [&](uint16_t b) -> const Bin& { return flat.stats[b]; }, column,
                    search.options->min_samples_leaf);
}

std::optional<SplitChoice> score_randomized_split_mean_fast(const RegressionSearch& search, size_t column,
                                                                      const RegressionNodeData& node) {
  FlatBins flat;
  if (!fill_flat_bins(*search.view, column, node, flat)) return std::nullopt;
  return sweep_randomized(flat.occupied, [&](uint16_t b) -> const Bin& { return flat.stats[b]; }, column, node,
                          search.options->min_samples_leaf);
}

std::optional<SplitChoice> score_binary_split_mean_fast(const RegressionSearch& search, size_t column,
                                                                  const RegressionNodeData& node) {
  const DataView& view = *search.view;
  Bin sides[2];
  const uint32_t* rows = node.rows.data();
  const double* y = node.targets.data();
  const uint16_t missing_code = view.columns[column].missing_code;
  bool ok = with_column_reader(view, column, [&](auto reader) {
    for (size_t i = 0; i < node.rows.size(); ++i) {
      uint16_t code = reader[rows[i]];
      if (code == missing_code) return false;
      if (code > 1) unreachable("binary feature must expose boolean values");
      Bin& s = sides[code];
      s.count += 1;
      s.sum += y[i];
      s.sum_sq += y[i] * y[i];
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return binary_sse(sides[0], sides[1], column, search.options->min_samples_leaf);
}

std::optional<SplitChoice> score_split(const RegressionSearch& search, size_t column,
                                                 const RegressionNodeData& node) {
  ColumnSides sides(*search.view, column, node);
  // Binary columns have one threshold whatever the tree type, so they follow the strategy.
  if (search.tree_type == TreeType::Randomized && !sides.binary())
    return score_split_randomized_missing_assignment(search, column, node, sides);
  if (search.options->strategy_for(column) == MissingValueStrategy::Optimal)
    return score_split_optimal_missing_assignment(search, column, node, sides);
  return score_split_heuristic_missing_assignment(search, column, node, sides);
}

std::optional<SplitChoice> score_regression_column(const RegressionSearch& search, size_t column,
                                                             const RegressionNodeData& node,
                                                             const FeatureHistogramView<Bin>* hist) {
  if (search.criterion == Criterion::Median) return score_split(search, column, node);
  if (search.criterion != Criterion::Mean) unreachable("regression tree only supports mean or median");
  if (hist != nullptr) return score_split_from_hist(search, *hist, column, node);
  std::optional<SplitChoice> fast;
  if (search.view->columns[column].boolean)
    fast = score_binary_split_mean_fast(search, column, node);
  else if (search.tree_type == TreeType::Randomized)
    fast = score_randomized_split_mean_fast(search, column, node);
  else
    fast = score_numeric_split_mean_fast(search, column, node);
  if (fast) return fast;
  // Missing rows (or no admissible sweep threshold): the general path decides.
  return score_split(search, column, node);
}

}  // namespace kestrune
