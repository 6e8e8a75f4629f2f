// Histograms of a split node's two children: the smaller child's are built from its rows and
// the larger child's are the parent's minus them, computed in the parent's storage, so each
// split reads only the smaller side's rows. A child that will not split gets none.
//
// The steps are apart so a grower may take leases on its driving thread and fill them in
// parallel tasks (the pool is not thread-safe):
//   plan = ChildHistogramPlan::of(...)   which side is built, which sides need lists
//   plan.fill<Stats>(parent, small, build, par)   any thread; small and parent lists only
//   plan.hand_out(parent, small, left, right)     the driving thread: leases to the children
// split_child_histograms runs the three in a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/parallel.h"
#include "tree/histogram.h"

namespace kestrune {

struct ChildHistogramPlan {
  bool right_smaller = false;  // the right child is built (only when strictly smaller)
  bool left_grows = false;
  bool right_grows = false;

  static ChildHistogramPlan of(size_t n_left, size_t n_right, bool left_grows, bool right_grows) {
    return {n_right < n_left, left_grows, right_grows};
  }
  bool any() const { return left_grows || right_grows; }
  bool small_grows() const { return right_smaller ? right_grows : left_grows; }
  bool large_grows() const { return right_smaller ? left_grows : right_grows; }
  std::span<const uint32_t> small_rows(std::span<const uint32_t> left, std::span<const uint32_t> right) const {
    return right_smaller ? right : left;
  }

  // build(list) fills the smaller child's list from its rows; the parent's list then becomes
  // the larger child's, when that one grows.
  template <typename Stats, typename Build>
  void fill(HistogramList<typename Stats::Cell>& parent, HistogramList<typename Stats::Cell>& small, Build&& build,
            const Parallel& par) const {
    build(small);
    if (large_grows()) subtract_histograms<Stats>(parent, small, parent, par);
  }

  template <typename Lease>
  void hand_out(Lease& parent, Lease& small, Lease& left, Lease& right) const {
    Lease large;
    if (large_grows()) large = std::move(parent);
    parent.reset();
    if (!small_grows()) small.reset();
    left = std::move(right_smaller ? large : small);
    right = std::move(right_smaller ? small : large);
  }
};

// The children's lists of a split node whose `parent` lease holds its lists (given up here).
template <typename Stats, typename Lease, typename Build>
void split_child_histograms(const ChildHistogramPlan& plan, HistogramPool<typename Stats::Cell>& pool, Lease& parent,
                            Build&& build, const Parallel& par, Lease& left, Lease& right) {
  if (!plan.any()) {
    parent.reset();
    return;
  }
  Lease small = pool.acquire();
  plan.template fill<Stats>(*parent, *small, build, par);
  plan.hand_out(parent, small, left, right);
}

}  // namespace kestrune
