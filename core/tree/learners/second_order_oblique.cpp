/*
 * Supplies the gradient-and-hessian rule that the shared oblique scoring code (oblique_scoring.h)
 * drives over two-feature pairs. GradientRule keeps row count, gradient sum and hessian sum per
 * side, scores a cut as the second-order gain of its two sides against their union, and derives a
 * pair's projection from covariances with the gradient. collect_oblique_split_choices runs
 * collect_oblique_pair once per pair, possibly in parallel, and joins the results in pair order;
 * add_oblique_choices passes that collector to append_oblique_choices.
 */
#include "tree/learners/second_order_oblique.h"

#include <optional>

#include "tree/learners/oblique_scoring.h"

namespace kestrune {

namespace {

// Row count n, gradient sum g and hessian sum h of a set of view rows.
struct GradStat {
  uint64_t n = 0;
  double g = 0.0;
  double h = 0.0;
};

class GradientRule {
 public:
  using Stat = GradStat;
  // The rule holds only references and spans, so the view, gradients, hessians and options must
  // outlive it.
  GradientRule(const DataView& view, std::span<const double> g, std::span<const double> h,
               const SecondOrderTreeOptions& o)
      : view_(view), g_(g), h_(h), o_(o) {}

  Stat make() const { return {}; }
  void add_row(Stat& s, uint32_t row) const {
    s.n += 1;
    s.g += g_[row];
    s.h += h_[row];
  }
  void add(Stat& d, const Stat& s) const {
    d.n += s.n;
    d.g += s.g;
    d.h += s.h;
  }
  void assign(Stat& d, const Stat& s) const { d = s; }
  // Fieldwise a minus b; n is unsigned, so b's count must not exceed a's.
  void diff(Stat& d, const Stat& a, const Stat& b) const { d = {a.n - b.n, a.g - b.g, a.h - b.h}; }
  uint64_t count(const Stat& s) const { return s.n; }
  std::optional<double> score(const Stat& l, const Stat& r, const ObliqueSides&) const {
    // The negated comparisons also reject NaN hessian sums; min_samples_leaf is not checked here
    // but passed to collect_oblique_pair separately.
    if (!(l.h >= o_.min_sum_hessian_in_leaf) || !(r.h >= o_.min_sum_hessian_in_leaf)) return std::nullopt;
    const double lambda = o_.l2_regularization;
    // Example with lambda 1: l = (g -2, h 1) and r = (g 2, h 1) give S(l) = 1, S(r) = 1 and S(l+r)
    // = 0, so the gain is 2.
    return second_order_score(l.g, l.h, lambda) + second_order_score(r.g, r.h, lambda) -
           second_order_score(l.g + r.g, l.h + r.h, lambda);
  }
  // Covariance of each input with the gradient over the observed rows (node order).
  std::optional<std::array<double, 2>> direction(const ObliquePairRows& in) const {
    // No observed rows gives no direction; otherwise two passes, first the means, then the
    // centered cross-products, left undivided by n, which scales both weights alike. Example: x0 =
    // [0, 1], x1 = [1, 1], g = [-1, 1] gives means 0.5, 1, 0 and weights (1, 0).
    const size_t n = in.observed.size();
    if (n == 0) return std::nullopt;
    double sx0 = 0.0, sx1 = 0.0, sg = 0.0;
    for (size_t i = 0; i < n; ++i) {
      sx0 += in.x0[i];
      sx1 += in.x1[i];
      sg += g_[in.observed[i]];
    }
    const double dn = static_cast<double>(n);
    const double mx0 = sx0 / dn, mx1 = sx1 / dn, mg = sg / dn;
    double c0 = 0.0, c1 = 0.0;
    for (size_t i = 0; i < n; ++i) {
      // Inputs are indexed by position i, gradients by the view row observed[i]; hessians play no
      // part in the direction.
      const double dg = g_[in.observed[i]] - mg;
      c0 += (in.x0[i] - mx0) * dg;
      c1 += (in.x1[i] - mx1) * dg;
    }
    return std::array<double, 2>{c0, c1};
  }

 private:
  const DataView& view_;
  std::span<const double> g_, h_;
  const SecondOrderTreeOptions& o_;
};

}  // namespace

std::vector<ObliqueSplitChoice> collect_oblique_split_choices(const DataView& view, std::span<const uint32_t> rows,
                                                              std::span<const double> gradients,
                                                              std::span<const double> hessians,
                                                              const SecondOrderTreeOptions& options,
                                                              std::span<const FeaturePair> pairs, const Parallel& par,
                                                              size_t keep, std::optional<double> floor) {
  // One result vector per pair lets parallel tasks write disjoint slots without locking, and
  // joining them below keeps pair order whatever the thread count.
  std::vector<std::vector<ObliqueSplitChoice>> per_pair(pairs.size());
  par.for_each(pairs.size(), [&](size_t i) {
    if (par.stop_requested()) return;  // pairs not yet scored are skipped (see oblique_scoring.cpp)
    GradientRule rule(view, gradients, hessians, options);
    // The 2 is the pair's minimum number of observed rows.
    collect_oblique_pair(view, rows, pairs[i], rule, options.tree.min_samples_leaf, 2, per_pair[i], keep, floor);
  });
  std::vector<ObliqueSplitChoice> out;
  for (auto& p : per_pair) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void add_oblique_choices(const DataView& view, std::span<const uint32_t> rows, std::span<const double> gradients,
                         std::span<const double> hessians, const SecondOrderTreeOptions& options,
                         std::span<const size_t> candidates, const Parallel& par, std::vector<SplitChoice>& choices) {
  // append_oblique_choices decides the pairs, keep and floor; the lambda supplies this node's
  // rows, gradients and hessians.
  append_oblique_choices(view, options.tree, candidates, choices, [&](auto pairs, size_t keep, auto floor) {
    return collect_oblique_split_choices(view, rows, gradients, hessians, options, pairs, par, keep, floor);
  });
}

}  // namespace kestrune
