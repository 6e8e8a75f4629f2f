/*
 * Scores regression splits by how much they reduce the sum of squared errors, using per-bin
 * statistics of count, sum and sum of squares. build_regression_histograms fills those statistics
 * per column, either from a packed copy or by gathering each column in ascending row order.
 * score_regression_column picks the path for a column. The median criterion always goes through
 * score_split and its missing-value assignment routines. The mean criterion uses a histogram when
 * one is given, and otherwise a fast row path that gives up on missing rows and falls back to
 * score_split. SseSweep adapts the statistics to the threshold sweep of tree/sweep.h.
 */
#include "tree/regression_scoring.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "common/float_order.h"
#include "common/hash.h"
#include "tree/candidates.h"
#include "tree/missing_regression.h"
#include "tree/sweep.h"

namespace kestrune {

namespace {

using Bin = RegressionHistogramBin;

// Sum of squared deviations from the mean. For the values 1 and 3: count 2, sum 4, sum_sq 10,
// giving 10 - 16 / 2 = 2.
double sse(const Bin& b) { return b.sum_sq - b.sum * b.sum / static_cast<double>(b.count); }

Bin plus(const Bin& a, const Bin& b) { return {a.count + b.count, a.sum + b.sum, a.sum_sq + b.sum_sq}; }
// Used to derive the right side as parent minus left, so only the left side is ever accumulated.
Bin minus(const Bin& a, const Bin& b) { return {a.count - b.count, a.sum - b.sum, a.sum_sq - b.sum_sq}; }

// The SSE statistics of the threshold sweep (tree/sweep.h), shared by the histogram path and
// the fast row path. `bins` are the occupied (non-missing) bins ascending, stats_of(b) their
// statistics. The first admissible threshold is kept until a strictly greater score.
template <typename StatsOf>
struct SseSweep {
  StatsOf stats_of;
  size_t msl;
  // parent is fixed at construction, left grows bin by bin, and right is refreshed only inside
  // admissible().
  Bin parent, left, right;

  // The parent sums only the listed bins, so rows in the missing bin are never part of it.
  SseSweep(StatsOf stats, std::span<const uint16_t> bins, size_t min_leaf) : stats_of(stats), msl(min_leaf) {
    for (uint16_t b : bins) parent = plus(parent, stats_of(b));
  }
  void add_left(uint16_t b) { left = plus(left, stats_of(b)); }
  // score() reads right, which only this method recomputes, so admissible() must run after each
  // add_left and before score.
  bool admissible() {
    right = minus(parent, left);
    // With msl 2, a 5-row node admits only splits leaving 2 or 3 rows on each side.
    return left.count >= msl && right.count >= msl;
  }
  double score() const { return sse_split_score(parent, left, right); }
  // Strictly greater, so on equal scores the lowest threshold found first is kept.
  static bool beats(double s, std::optional<double> best) { return !best || total_greater(s, *best); }
};

std::optional<SplitChoice> as_choice(const std::optional<SweepBest>& best, size_t column) {
  if (!best) return std::nullopt;
  return SplitChoice{static_cast<uint32_t>(column), best->score, best->threshold, MissingBranchDirection::Node};
}

template <typename StatsOf>
std::optional<SplitChoice> sweep_cart(std::span<const uint16_t> bins, StatsOf stats_of, size_t column, size_t msl) {
  // A single occupied bin has no threshold that separates rows.
  if (bins.size() < 2) return std::nullopt;
  SseSweep<StatsOf> sweep(stats_of, bins, msl);
  return as_choice(sweep_thresholds(sweep, bins), column);
}

// Randomized: one threshold drawn from the occupied bins; left = bins 0 ..= threshold.
template <typename StatsOf>
std::optional<SplitChoice> sweep_randomized(std::span<const uint16_t> bins, StatsOf stats_of, size_t column,
                                            const RegressionNodeData& node, size_t msl) {
  // The drawn threshold is the only one scored. No occupied bins means no draw and no choice.
  auto drawn = draw_regression_threshold(bins, column, node);
  if (!drawn) return std::nullopt;
  SseSweep<StatsOf> sweep(stats_of, bins, msl);
  return as_choice(score_threshold(sweep, bins, *drawn), column);
}

std::optional<SplitChoice> binary_sse(const Bin& false_side, const Bin& true_side, size_t column,
                                                size_t msl) {
  // A boolean split has only threshold 0, false on the left, and it is rejected outright if either
  // side has fewer than msl rows.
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

// For example, a node whose rows fall in bins 2, 2 and 5 gets statistics in those two cells and
// occupied = {2, 5}.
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
      // Returning at the first missing row leaves stats partly filled, but the caller discards it
      // on false.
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

// A node's rows sorted by row index, with each one's position in the node. Reading a column in
// this order walks memory forwards (prefetch-friendly) instead of jumping around the table.
struct RowOrder {
  // Set whenever rows never descend, so the node's own order is already the read order and rows
  // and pos stay empty.
  bool identity_order = true;  // rows already ascending: positions are 0 .. n-1
  std::vector<uint32_t> rows;  // ascending
  std::vector<uint32_t> pos;   // node position of rows[k]
};

RowOrder sort_rows(std::span<const uint32_t> rows) {
  RowOrder out;
  const size_t n = rows.size();
  uint32_t max_row = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && rows[i] < rows[i - 1]) out.identity_order = false;
    max_row = std::max(max_row, rows[i]);
  }
  if (out.identity_order) return out;
  // LSD radix sort of (row << 32 | position) on the row bits, 11 bits per pass.
  std::vector<uint64_t> a(n), b(n);
  // The node position rides in the low 32 bits. Only the row bits are sorted, and each pass is
  // stable.
  for (size_t i = 0; i < n; ++i) a[i] = (uint64_t{rows[i]} << 32) | i;
  // For max_row 1,000,000, bit_width is 20, so two passes run, at shifts 0 and 11.
  const int bits = std::bit_width(max_row);
  for (int shift = 0; shift < bits; shift += 11) {
    size_t count[2049] = {};
    // Counts are stored one slot up so that the prefix sum that follows turns count[d] into the
    // first output index of digit d.
    for (uint64_t v : a) ++count[((v >> 32 >> shift) & 2047) + 1];
    for (size_t d = 0; d < 2048; ++d) count[d + 1] += count[d];
    for (uint64_t v : a) b[count[(v >> 32 >> shift) & 2047]++] = v;
    // After each pass, a holds the rows sorted on the digits processed so far, whatever the number
    // of passes.
    a.swap(b);
  }
  out.rows.resize(n);
  out.pos.resize(n);
  for (size_t k = 0; k < n; ++k) {
    out.rows[k] = static_cast<uint32_t>(a[k] >> 32);
    out.pos[k] = static_cast<uint32_t>(a[k]);
  }
  return out;
}

// One row's contribution, squared once per node instead of once per column.
struct TargetAndSquare {
  double y;
  double y2;
};

// Adds each row's precomputed y and y² to the cell of its bin, in node order.
template <typename T>
inline void accumulate_bins(Bin* hist, const T* bins, const TargetAndSquare* ts, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    Bin& b = hist[bins[i]];
    b.count += 1;
    b.sum += ts[i].y;
    b.sum_sq += ts[i].y2;
  }
}

// Prefetch distance of the column gather: deep nodes touch one cache line per row, so many
// loads must be in flight to hide the latency.
constexpr size_t kPrefetchAhead = 48;

// A direct reader prefetches the row's own cell.
template <typename T>
inline void prefetch_row(const DirectReader<T>& reader, uint32_t r) {
  __builtin_prefetch(reader.data + r, 0, 1);
}
// A mapped reader prefetches the cell the row maps to, the location its read will touch.
template <typename T>
inline void prefetch_row(const MappedReader<T>& reader, uint32_t r) {
  __builtin_prefetch(reader.data + reader.map[r], 0, 1);
}

// Column c's bins in node row order: read in ascending row order, written to their positions.
template <typename Reader, typename T>
void gather_bins(Reader reader, std::span<const uint32_t> rows, const RowOrder& order, std::vector<T>& out) {
  const size_t n = rows.size();
  out.resize(n);
  T* dst = out.data();
  // Rows are already ascending, so a plain forward read needs no scatter.
  if (order.identity_order) {
    for (size_t i = 0; i < n; ++i) dst[i] = static_cast<T>(reader[rows[i]]);
    return;
  }
  const uint32_t* sr = order.rows.data();
  const uint32_t* sp = order.pos.data();
  size_t k = 0;
  // Keeps kPrefetchAhead loads in flight, and the tail loop finishes the last rows without
  // prefetching past the end.
  for (; k + kPrefetchAhead < n; ++k) {
    prefetch_row(reader, sr[k + kPrefetchAhead]);
    // Values are scattered back to their node positions so that bins[i] lines up with targets[i].
    dst[sp[k]] = static_cast<T>(reader[sr[k]]);
  }
  for (; k < n; ++k) dst[sp[k]] = static_cast<T>(reader[sr[k]]);
}

// Below this much work (rows × columns), the columns are built serially. For example, 1000 rows ×
// 30 columns = 30000 stays on one thread.
constexpr size_t kSerialWork = 1u << 15;

}  // namespace

// Each column's cells are cleared and filled independently, then its observed-bin list is
// recomputed and it is marked present. The packed path handles every column itself.
void build_regression_histograms(const DataView& view, const PackedBins* packed, std::span<const uint32_t> rows,
                                 std::span<const double> targets, RegressionHistogramList& list, const Parallel& par) {
  const HistogramLayout& layout = list.layout();
  const size_t columns = layout.columns();
  const size_t n = rows.size();
  if (packed && !packed->empty()) {
    build_packed_histograms<RegressionStats>(view, rows, targets, all_columns(view), list, par, *packed);
    return;
  }
  std::vector<TargetAndSquare> ts(n);
  // Squaring once here serves every column instead of once per column.
  for (size_t i = 0; i < n; ++i) ts[i] = {targets[i], targets[i] * targets[i]};
  const RowOrder order = sort_rows(rows);
  auto body = [&](size_t c) {
    Bin* cells = list.column_cells(c);
    std::fill(cells, cells + layout.records[c], Bin{});
    with_column_reader(view, c, [&](auto reader) {
      using T = decltype(reader[0]);
      // Per thread and per reader element type, this buffer is reused across columns and calls to
      // avoid reallocating.
      thread_local std::vector<T> bins;
      gather_bins(reader, rows, order, bins);
      accumulate_bins(cells, bins.data(), ts.data(), n);
    });
    list.recompute_observed<RegressionStats>(c);
    list.set_present(c, true);
  };
  if (n * columns < kSerialWork) {
    for (size_t c = 0; c < columns; ++c) body(c);
  } else {
    par.for_each(columns, body);
  }
}

std::optional<uint16_t> draw_regression_threshold(std::span<const uint16_t> bins, size_t column,
                                                  const RegressionNodeData& node) {
  if (bins.empty()) return std::nullopt;
  // A cached digest is used when the node has one. The same row set and column therefore draw the
  // same threshold.
  const uint64_t digest = node.row_digest ? *node.row_digest : row_set_digest(node.rows);
  return choose_random_threshold_with_digest(bins, column, digest, kRegressionThresholdSalt);
}

// Ranks targets by their total-order key, breaking ties by index. For {2.0, -1.0, 2.0}, sorted is
// {-1, 2, 2} and rank is {1, 0, 2}.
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

// Example: parent {1, 3, 5} has count 3, sum 9 and sum_sq 35, so its SSE is 35 - 27 = 8. The left
// side {1, 3} has SSE 2 and the right side {5} has 0, giving a score of 8 - 2 = 6.
double sse_split_score(const Bin& parent, const Bin& left, const Bin& right) {
  // Written exactly as (q_P - s_P^2/n_P) - ((q_L - s_L^2/n_L) + (q_R - s_R^2/n_R)).
  return sse(parent) - (sse(left) + sse(right));
}

std::optional<SplitChoice> score_split_from_hist(const RegressionSearch& search,
                                                           const FeatureHistogramView<Bin>& hist, size_t column,
                                                           const RegressionNodeData& node) {
  const size_t msl = search.options->min_samples_leaf;
  // Any missing row in the histogram sends the column to the general path, which decides where
  // missing rows go.
  if (hist.missing()->count != 0) return score_split(search, column, node);
  if (hist.binary) return binary_sse(*hist.false_side(), *hist.true_side(), column, msl);
  // Only the histogram's observed bins are swept, so an empty bin never becomes a threshold.
  auto stats_of = [&](uint16_t b) -> const Bin& { return *hist.record(b); };
  if (search.tree_type == TreeType::Randomized)
    return sweep_randomized(hist.observed, stats_of, column, node, msl);
  return sweep_cart(hist.observed, stats_of, column, msl);
}

std::optional<SplitChoice> score_numeric_split_mean_fast(const RegressionSearch& search, size_t column,
                                                                   const RegressionNodeData& node) {
  FlatBins flat;
  // A missing row yields no choice here. score_regression_column then falls back to score_split.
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
      // A missing row aborts the fast path. Any other code above 1 breaks the boolean encoding.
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
  // Binary columns skip the randomized route because they have only one threshold, and they go by
  // the column's missing-value strategy instead.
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
  // The median is not built from sums, so it always takes the general path.
  if (search.criterion == Criterion::Median) return score_split(search, column, node);
  if (search.criterion != Criterion::Mean) unreachable("regression tree only supports mean or median");
  if (hist != nullptr) return score_split_from_hist(search, *hist, column, node);
  std::optional<SplitChoice> fast;
  // The fast paths are tried in the order boolean, randomized, then CART sweep.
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
