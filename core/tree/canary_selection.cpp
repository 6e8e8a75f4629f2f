/*
 * Ranks a node's candidate scores and walks them past canary columns. The single choice and the
 * beam's value both use the same stable descending order and stop at the filter's window.
 */
#include "tree/canary_selection.h"

#include <algorithm>
#include <numeric>

#include "common/float_order.h"

namespace kestrune {

std::vector<size_t> order_by_score_desc(std::span<const double> scores) {
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Stable, so equal scores keep candidate order and a tie goes to the earlier candidate;
  // total_order_key gives every double, NaN included, a consistent rank.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return total_order_key(scores[a]) > total_order_key(scores[b]); });
  return order;
}

CanarySelection select_best_non_canary(const DataView& view, std::span<const double> scores,
                                       std::span<const size_t> columns, const CanaryFilter& filter) {
  CanarySelection out;
  if (scores.empty()) return out;
  std::vector<size_t> order = order_by_score_desc(scores);
  size_t w = filter.window(order.size());
  for (size_t k = 0; k < w; ++k) {
    size_t i = order[k];
    if (!view.is_canary(columns[i])) {
      out.chosen = i;
      return out;
    }
  }
  // Every candidate inside the window was a canary, so nothing is chosen and the grower learns
  // why.
  out.canary_stop = true;
  return out;
}

double aggregate_beam_non_canary_score(const DataView& view, std::span<const double> scores,
                                       std::span<const size_t> columns, const CanaryFilter& filter, size_t beam_width) {
  if (scores.empty()) return 0.0;
  std::vector<size_t> order = order_by_score_desc(scores);
  size_t w = filter.window(order.size());
  size_t limit = std::max<size_t>(beam_width, 1);
  size_t taken = 0;
  double best = 0.0;
  // Canaries are skipped without using up the beam, so up to limit non-canary candidates are read,
  // e.g. window 4, beam 2, columns canary, real, canary, real gives the two real ones.
  for (size_t k = 0; k < w && taken < limit; ++k) {
    size_t i = order[k];
    if (view.is_canary(columns[i])) continue;
    double s = scores[i];
    // The clamp means a node whose looked-at scores are all negative is worth exactly 0.
    double v = s > 0.0 ? s : 0.0;  // NaN and non-positive scores count as 0
    if (v > best) best = v;
    ++taken;
  }
  return best;
}

}  // namespace kestrune
