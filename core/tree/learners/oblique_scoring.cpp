/*
 * Scores oblique splits, which test a direction over a pair of columns, for classification and
 * regression nodes. Each rule class provides a side statistic and the operations make, add_row,
 * add, assign, diff and count, plus a score for a left/right pair of sides and a direction for a
 * column pair. The public entry points pick a rule by weighting, criterion and class count, build
 * one rule per pair task and hand it to collect_oblique_pair. over_pairs runs those tasks and
 * concatenates their candidates in pair order. score_oblique_split_choices feeds the
 * classification collectors to append_oblique_choices.
 */
#include "tree/learners/oblique_scoring.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <optional>
#include <vector>

#include "tree/learners/missing.h"
#include "tree/impurity.h"

namespace kestrune {

namespace {

// Runs collect(pair, out) for every pair (in parallel with 2 or more threads) and concatenates
// the per-pair lists in pair order. A node with many columns scores thousands of pairs, each
// over all its rows, so a stop request skips the pairs not yet scored.
template <typename Collect>
std::vector<ObliqueSplitChoice> over_pairs(std::span<const FeaturePair> pairs, const Parallel& par,
                                           Collect&& collect) {
  // One slot per pair, so each task writes only its own vector and needs no lock. Concatenating
  // the slots by index makes the output the same whatever the thread count or scheduling.
  std::vector<std::vector<ObliqueSplitChoice>> slots(pairs.size());
  par.for_each(pairs.size(), [&](size_t i) {
    // A pair skipped after a stop request leaves its slot empty and adds no candidates.
    if (!par.stop_requested()) collect(pairs[i], slots[i]);
  });
  // The total is summed first so the output needs a single reservation.
  size_t total = 0;
  for (const auto& s : slots) total += s.size();
  std::vector<ObliqueSplitChoice> out;
  out.reserve(total);
  for (auto& s : slots) out.insert(out.end(), s.begin(), s.end());
  return out;
}

// ---------------------------------------------------------------- classification

// Side statistics: class counts and their total; K > 0 fixes the class count at compile time
// (counts held inline), K = 0 holds any count on the heap.
template <size_t K>
struct ClassStat {
  // Value-initialised to zeros, so make() needs no explicit fill when K is fixed.
  std::array<uint64_t, K> counts{};
  uint64_t n = 0;
};
template <>
struct ClassStat<0> {
  std::vector<uint64_t> counts;
  uint64_t n = 0;
};

// The relative slack used by may_exceed's Gini bound, applied both to the bar and to the
// right-hand side of the comparison.
constexpr double kBoundMargin = 1e-9;

template <typename Stats, Criterion C, size_t K>
class ClassificationRule {
 public:
  using Stat = ClassStat<K>;

  // k_ takes the compile-time K when it is nonzero and the runtime k otherwise. node_n_ is stored
  // as a double for the side-share ratios in score.
  ClassificationRule(Stats stats, size_t k, uint64_t node_n, double node_impurity)
      : stats_(stats), k_(K ? K : k), node_n_(static_cast<double>(node_n)), node_impurity_(node_impurity) {}

  Stat make() const {
    Stat s;
    // Only the heap form needs sizing. The inline array already holds k zeros.
    if constexpr (K == 0) s.counts.assign(k_, 0);
    return s;
  }
  void add_row(Stat& s, uint32_t row) const {
    s.counts[stats_.row_stat(row)] += 1;
    s.n += 1;
  }
  void add(Stat& dst, const Stat& src) const {
    for (size_t i = 0; i < classes(); ++i) dst.counts[i] += src.counts[i];
    dst.n += src.n;
  }
  void assign(Stat& dst, const Stat& src) const {
    std::copy(src.counts.begin(), src.counts.end(), dst.counts.begin());
    dst.n = src.n;
  }
  void diff(Stat& dst, const Stat& a, const Stat& b) const {
    // Counts are unsigned, so every count of b must not exceed the matching count of a, or the
    // difference wraps.
    for (size_t i = 0; i < classes(); ++i) dst.counts[i] = a.counts[i] - b.counts[i];
    dst.n = a.n - b.n;
  }
  uint64_t count(const Stat& s) const { return s.n; }

  // Gini: with A and B the sums of squared class counts of the sides and N = nl + nr, the
  // score is exactly I(node) - 1 + (A / nl + B / nr) / N, so it exceeds `bar` only when
  // A nr + B nl > (bar - I(node) + 1) N nl nr. Checked in doubles with a margin (1e-9 of a
  // score; rounding moves either form by about 1e-15) far above any rounding, so a candidate
  // refused here would never have exceeded the bar with its exact score either.
  bool may_exceed(const Stat& l, const Stat& r, double bar) const {
    // Entropy gets no bound, so every candidate goes on to be scored.
    if constexpr (C != Criterion::Gini) {
      return true;
    } else {
      // With an empty side the bound would divide by a zero row count, so the decision is left to
      // score.
      if (l.n == 0 || r.n == 0) return true;
      // Example: I(node)=0.5, bar=0.1, N=10 gives target≈6.0. Sides (4,1) and (1,4) have A=B=17
      // and nl=nr=5. Then A·nr+B·nl=170 exceeds target·nl·nr=150, so the candidate passes. Its
      // exact score is 0.5−1+(3.4+3.4)/10=0.18, which is indeed above 0.1.
      const double target = (bar - kBoundMargin - node_impurity_ + 1.0) * node_n_;
      // A non-positive target makes the inequality trivially true. A non-finite one (from an
      // infinite or NaN bar) cannot be compared, so both pass.
      if (!(target > 0.0) || !std::isfinite(target)) return true;
      double a = 0.0, b = 0.0;
      for (size_t i = 0; i < classes(); ++i) {
        const double cl = static_cast<double>(l.counts[i]), cr = static_cast<double>(r.counts[i]);
        a += cl * cl;
        b += cr * cr;
      }
      const double nl = static_cast<double>(l.n), nr = static_cast<double>(r.n);
      // Written as a negated "<" so that a NaN product counts as "may exceed". The (1 − margin)
      // factor lowers the threshold further, so the test only refuses clear losers.
      return !(a * nr + b * nl < target * nl * nr * (1.0 - kBoundMargin));
    }
  }

  std::optional<double> score(const Stat& l, const Stat& r, const ObliqueSides&) const {
    // Each side's impurity is weighted by its share of the node's rows, and the result is the
    // impurity decrease.
    const double il = classification_impurity_fixed<C, K>(l.counts.data(), classes(), l.n);
    const double ir = classification_impurity_fixed<C, K>(r.counts.data(), classes(), r.n);
    return node_impurity_ -
           (static_cast<double>(l.n) / node_n_ * il + static_cast<double>(r.n) / node_n_ * ir);
  }

  // Centroid difference of the two present classes farthest apart (first pair on ties).
  std::optional<std::array<double, 2>> direction(const ObliquePairRows& in) const {
    // Per-class sums of both coordinates and row counts over the observed rows only, giving class
    // centroids.
    std::vector<double> s0(k_, 0.0), s1(k_, 0.0);
    std::vector<uint64_t> n(k_, 0);
    for (size_t i = 0; i < in.observed.size(); ++i) {
      const size_t c = stats_.row_stat(in.observed[i]);
      s0[c] += in.x0[i];
      s1[c] += in.x1[i];
      n[c] += 1;
    }
    std::vector<size_t> present;
    for (size_t c = 0; c < k_; ++c)
      if (n[c] != 0) present.push_back(c);
    // With fewer than two classes present there is no centroid pair, so no direction.
    if (present.size() < 2) return std::nullopt;
    std::vector<double> m0(present.size()), m1(present.size());
    for (size_t i = 0; i < present.size(); ++i) {
      const double cnt = static_cast<double>(n[present[i]]);
      m0[i] = s0[present[i]] / cnt;
      m1[i] = s1[present[i]] / cnt;
    }
    std::optional<std::array<double, 2>> best;
    double best_len = 0.0;
    for (size_t i = 0; i < present.size(); ++i) {
      for (size_t j = i + 1; j < present.size(); ++j) {
        const double d0 = m0[i] - m0[j], d1 = m1[i] - m1[j];
        const double len = d0 * d0 + d1 * d1;
        // Strict ">" keeps the earliest pair on ties. Example: centroids (0,0), (1,0), (0,1) give
        // pair lengths 1, 1 and 2, so the result is (1,−1) from the last pair.
        if (!best || len > best_len) {
          best = std::array<double, 2>{d0, d1};
          best_len = len;
        }
      }
    }
    return best;
  }

 private:
  size_t classes() const {
    if constexpr (K != 0) {
      return K;
    } else {
      return k_;
    }
  }
  Stats stats_;
  size_t k_;
  double node_n_;
  double node_impurity_;
};

// Weighed training: a side's class weights, their sum and its rows (min_samples_leaf counts
// rows, min_weight_fraction_leaf weighs them). The direction is the centroid difference as
// above with each row counted by its weight.
struct WeighedClassStat {
  // Per-class weight sums, indexed by class.
  std::vector<double> weights;
  double w = 0.0;
  uint64_t n = 0;
};

template <typename Stats, Criterion C>
class WeighedClassificationRule {
 public:
  using Stat = WeighedClassStat;

  WeighedClassificationRule(Stats stats, size_t k, double node_w, double node_impurity, double min_leaf_weight)
      : stats_(stats), k_(k), node_w_(node_w), node_impurity_(node_impurity), min_leaf_weight_(min_leaf_weight) {}

  Stat make() const {
    Stat s;
    s.weights.assign(k_, 0.0);
    return s;
  }
  void add_row(Stat& s, uint32_t row) const {
    // row_stat yields both the row's class index and its weight. n still counts rows, for
    // min_samples_leaf.
    const WeighedClass c = stats_.row_stat(row);
    s.weights[c.class_index] += c.weight;
    s.w += c.weight;
    s.n += 1;
  }
  void add(Stat& dst, const Stat& src) const {
    for (size_t i = 0; i < k_; ++i) dst.weights[i] += src.weights[i];
    dst.w += src.w;
    dst.n += src.n;
  }
  void assign(Stat& dst, const Stat& src) const {
    std::copy(src.weights.begin(), src.weights.end(), dst.weights.begin());
    dst.w = src.w;
    dst.n = src.n;
  }
  void diff(Stat& dst, const Stat& a, const Stat& b) const {
    for (size_t i = 0; i < k_; ++i) dst.weights[i] = a.weights[i] - b.weights[i];
    dst.w = a.w - b.w;
    dst.n = a.n - b.n;
  }
  uint64_t count(const Stat& s) const { return s.n; }

  std::optional<double> score(const Stat& l, const Stat& r, const ObliqueSides&) const {
    // A side lighter than min_leaf_weight makes the candidate inadmissible rather than
    // low-scoring.
    if (l.w < min_leaf_weight_ || r.w < min_leaf_weight_) return std::nullopt;
    const double il = classification_impurity_fixed<C>(l.weights.data(), k_, l.w);
    const double ir = classification_impurity_fixed<C>(r.weights.data(), k_, r.w);
    // Side shares are weight fractions of the node weight, not row fractions.
    return node_impurity_ - (l.w / node_w_ * il + r.w / node_w_ * ir);
  }

  std::optional<std::array<double, 2>> direction(const ObliquePairRows& in) const {
    std::vector<double> s0(k_, 0.0), s1(k_, 0.0), w(k_, 0.0);
    for (size_t i = 0; i < in.observed.size(); ++i) {
      const WeighedClass c = stats_.row_stat(in.observed[i]);
      s0[c.class_index] += c.weight * in.x0[i];
      s1[c.class_index] += c.weight * in.x1[i];
      w[c.class_index] += c.weight;
    }
    std::vector<size_t> present;
    for (size_t c = 0; c < k_; ++c)
      if (w[c] > 0.0) present.push_back(c);
    if (present.size() < 2) return std::nullopt;
    std::optional<std::array<double, 2>> best;
    double best_len = 0.0;
    for (size_t i = 0; i < present.size(); ++i) {
      for (size_t j = i + 1; j < present.size(); ++j) {
        const size_t a = present[i], b = present[j];
        // Each weighted centroid coordinate is the class's weighted coordinate sum over its
        // weight.
        const double d0 = s0[a] / w[a] - s0[b] / w[b], d1 = s1[a] / w[a] - s1[b] / w[b];
        const double len = d0 * d0 + d1 * d1;
        if (!best || len > best_len) {
          best = std::array<double, 2>{d0, d1};
          best_len = len;
        }
      }
    }
    return best;
  }

 private:
  Stats stats_;
  size_t k_;
  double node_w_;
  double node_impurity_;
  double min_leaf_weight_;
};

// ---------------------------------------------------------------- regression

// Covariance of each input with the target over the observed rows (node order).
std::optional<std::array<double, 2>> covariance_direction(const DataView& view, const ObliquePairRows& in) {
  // No observed rows means no means to centre on, so no direction.
  const size_t n = in.observed.size();
  if (n == 0) return std::nullopt;
  double sx0 = 0.0, sx1 = 0.0, sy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    sx0 += in.x0[i];
    sx1 += in.x1[i];
    // First pass computes the means of both inputs and of the target.
    sy += view.target(in.observed[i]);
  }
  const double dn = static_cast<double>(n);
  const double mx0 = sx0 / dn, mx1 = sx1 / dn, my = sy / dn;
  double c0 = 0.0, c1 = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double dy = view.target(in.observed[i]) - my;
    c0 += (in.x0[i] - mx0) * dy;
    c1 += (in.x1[i] - mx1) * dy;
  }
  // The sums are left unnormalised, which scales both components by n and keeps the direction
  // unchanged.
  return std::array<double, 2>{c0, c1};
}

// Mean: side losses from running sums of the targets shifted by the node mean (the shift keeps
// q - s^2/n well conditioned whatever the targets' offset).
struct MeanStat {
  // n counts rows; s and q are the sum and sum of squares of the shifted targets.
  uint64_t n = 0;
  double s = 0.0;
  double q = 0.0;
};

class MeanRule {
 public:
  using Stat = MeanStat;
  MeanRule(const DataView& view, double shift, double parent_loss)
      : view_(view), shift_(shift), parent_loss_(parent_loss) {}

  Stat make() const { return {}; }
  void add_row(Stat& s, uint32_t row) const {
    // Subtracting the shift leaves q − s²/n unchanged. Example: targets 1000 and 1002 with shift
    // 1001 give y=−1,1, so s=0, q=2 and sse=2, with no large terms cancelling.
    const double y = view_.target(row) - shift_;
    s.n += 1;
    s.s += y;
    s.q += y * y;
  }
  void add(Stat& d, const Stat& s) const {
    d.n += s.n;
    d.s += s.s;
    d.q += s.q;
  }
  void assign(Stat& d, const Stat& s) const { d = s; }
  // Componentwise difference of the running sums. n is unsigned, so b's rows must not exceed a's.
  void diff(Stat& d, const Stat& a, const Stat& b) const { d = {a.n - b.n, a.s - b.s, a.q - b.q}; }
  uint64_t count(const Stat& s) const { return s.n; }
  std::optional<double> score(const Stat& l, const Stat& r, const ObliqueSides&) const {
    // The score is parent_loss minus the summed side SSEs. parent_loss must therefore be on the
    // same SSE scale.
    return parent_loss_ - (sse(l) + sse(r));
  }
  std::optional<std::array<double, 2>> direction(const ObliquePairRows& in) const {
    return covariance_direction(view_, in);
  }

 private:
  static double sse(const Stat& s) {
    if (s.n == 0) return 0.0;
    // Within-side sum of squared deviations from the side mean.
    const double v = s.q - s.s * s.s / static_cast<double>(s.n);
    return v > 0.0 ? v : 0.0;  // a sum of squares is never negative; rounding can say so
  }
  const DataView& view_;
  double shift_;
  double parent_loss_;
};

// Median: the side lists are rebuilt per candidate (sorted observed rows, then groups 1, 2, 3)
// and scored with regression_loss, as a median cannot be kept as a running statistic.
class MedianRule {
 public:
  struct Stat {
    // Only row counts are kept; score reads the actual rows through sides.
    uint64_t n = 0;
  };
  MedianRule(const DataView& view, double parent_loss) : view_(view), parent_loss_(parent_loss) {}

  Stat make() const { return {}; }
  void add_row(Stat& s, uint32_t) const { s.n += 1; }
  void add(Stat& d, const Stat& s) const { d.n += s.n; }
  void assign(Stat& d, const Stat& s) const { d = s; }
  void diff(Stat& d, const Stat& a, const Stat& b) const { d.n = a.n - b.n; }
  uint64_t count(const Stat& s) const { return s.n; }
  std::optional<double> score(const Stat&, const Stat&, const ObliqueSides& sides) const {
    // The buffers are reused across the candidates of one pair. They are mutable because score is
    // const.
    left_.clear();
    right_.clear();
    sides.for_each_left([&](uint32_t r) { left_.push_back(view_.target(r)); });
    sides.for_each_right([&](uint32_t r) { right_.push_back(view_.target(r)); });
    // regression_loss is applied to the target values of each side in the order the sides list
    // them.
    return parent_loss_ - (regression_loss(left_, Criterion::Median) + regression_loss(right_, Criterion::Median));
  }
  std::optional<std::array<double, 2>> direction(const ObliquePairRows& in) const {
    return covariance_direction(view_, in);
  }

 private:
  const DataView& view_;
  double parent_loss_;
  mutable std::vector<double> left_, right_;  // one rule per pair task: never shared
};

// ---- weighted rows (the view carries row weights): the same rules with every row counted
// by its weight; min_samples_leaf still counts rows.

// Weighted covariance of each input with the target over the observed rows (node order).
std::optional<std::array<double, 2>> weighted_covariance_direction(const DataView& view, const ObliquePairRows& in) {
  const size_t n = in.observed.size();
  if (n == 0) return std::nullopt;
  double sw = 0.0, sx0 = 0.0, sx1 = 0.0, sy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    // Row weights come from the view; the rows are the same observed rows as the unweighted form.
    const double w = view.weight(in.observed[i]);
    sw += w;
    sx0 += w * in.x0[i];
    sx1 += w * in.x1[i];
    sy += w * view.target(in.observed[i]);
  }
  // Weighted means of both inputs and of the target.
  const double mx0 = sx0 / sw, mx1 = sx1 / sw, my = sy / sw;
  double c0 = 0.0, c1 = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double w = view.weight(in.observed[i]);
    const double dy = view.target(in.observed[i]) - my;
    // Each row's centred product is scaled by its weight, giving weighted covariances up to the
    // factor 1/sw.
    c0 += w * ((in.x0[i] - mx0) * dy);
    c1 += w * ((in.x1[i] - mx1) * dy);
  }
  return std::array<double, 2>{c0, c1};
}

struct WeightedMeanStat {
  uint64_t n = 0;
  double w = 0.0;
  double s = 0.0;
  double q = 0.0;
};

class WeightedMeanRule {
 public:
  using Stat = WeightedMeanStat;
  WeightedMeanRule(const DataView& view, double shift, double parent_loss)
      : view_(view), shift_(shift), parent_loss_(parent_loss) {}

  Stat make() const { return {}; }
  void add_row(Stat& s, uint32_t row) const {
    const double y = view_.target(row) - shift_;
    const double w = view_.weight(row);
    // q accumulates w·y² as wy·y, reusing the product.
    const double wy = w * y;
    s.n += 1;
    s.w += w;
    s.s += wy;
    s.q += wy * y;
  }
  void add(Stat& d, const Stat& s) const {
    d.n += s.n;
    d.w += s.w;
    d.s += s.s;
    d.q += s.q;
  }
  void assign(Stat& d, const Stat& s) const { d = s; }
  void diff(Stat& d, const Stat& a, const Stat& b) const { d = {a.n - b.n, a.w - b.w, a.s - b.s, a.q - b.q}; }
  uint64_t count(const Stat& s) const { return s.n; }
  std::optional<double> score(const Stat& l, const Stat& r, const ObliqueSides&) const {
    return parent_loss_ - (sse(l) + sse(r));
  }
  std::optional<std::array<double, 2>> direction(const ObliquePairRows& in) const {
    return weighted_covariance_direction(view_, in);
  }

 private:
  static double sse(const Stat& s) {
    if (s.n == 0) return 0.0;
    // Weighted SSE is Σw·y² − (Σw·y)²/Σw, the weighted counterpart of MeanRule::sse.
    const double v = s.q - s.s * s.s / s.w;
    return v > 0.0 ? v : 0.0;
  }
  const DataView& view_;
  double shift_;
  double parent_loss_;
};

class WeightedMedianRule {
 public:
  struct Stat {
    uint64_t n = 0;
  };
  WeightedMedianRule(const DataView& view, double parent_loss) : view_(view), parent_loss_(parent_loss) {}

  Stat make() const { return {}; }
  void add_row(Stat& s, uint32_t) const { s.n += 1; }
  void add(Stat& d, const Stat& s) const { d.n += s.n; }
  void assign(Stat& d, const Stat& s) const { d = s; }
  void diff(Stat& d, const Stat& a, const Stat& b) const { d.n = a.n - b.n; }
  uint64_t count(const Stat& s) const { return s.n; }
  // The weighted median loss needs each side's targets and weights as parallel lists, so both are
  // rebuilt per candidate.
  std::optional<double> score(const Stat&, const Stat&, const ObliqueSides& sides) const {
    left_.clear();
    right_.clear();
    left_w_.clear();
    right_w_.clear();
    sides.for_each_left([&](uint32_t r) {
      left_.push_back(view_.target(r));
      left_w_.push_back(view_.weight(r));
    });
    sides.for_each_right([&](uint32_t r) {
      right_.push_back(view_.target(r));
      right_w_.push_back(view_.weight(r));
    });
    return parent_loss_ - (weighted_regression_loss(left_, left_w_, Criterion::Median) +
                           weighted_regression_loss(right_, right_w_, Criterion::Median));
  }
  std::optional<std::array<double, 2>> direction(const ObliquePairRows& in) const {
    return weighted_covariance_direction(view_, in);
  }

 private:
  const DataView& view_;
  double parent_loss_;
  mutable std::vector<double> left_, right_, left_w_, right_w_;  // one rule per pair task
};

}  // namespace

std::vector<ObliqueSplitChoice> collect_oblique_classification_candidates(const ClassifierContext& ctx,
                                                                          std::span<const uint32_t> rows,
                                                                          const uint64_t* node_counts,
                                                                          std::span<const FeaturePair> pairs,
                                                                          const Parallel& par, size_t keep,
                                                                          std::optional<double> floor) {
  // min_samples_leaf is passed together with twice its value to collect_oblique_pair.
  const size_t msl = ctx.options->min_samples_leaf;
  const uint64_t n = rows.size();
  // The null second tally makes this the impurity of node_counts alone, with n as their total.
  const double node_impurity = classification_impurity_of_sum(node_counts, nullptr, ctx.classes, n, ctx.criterion);
  // One rule type is instantiated per combination of class-stat reader, criterion and fixed class
  // count. Each pair task constructs its own rule.
  auto run_with = [&](auto stats, auto criterion, auto classes) {
    return over_pairs(pairs, par, [&](const FeaturePair& pair, std::vector<ObliqueSplitChoice>& out) {
      ClassificationRule<decltype(stats), decltype(criterion)::value, decltype(classes)::value> rule(
          stats, ctx.classes, n, node_impurity);
      collect_oblique_pair(*ctx.view, rows, pair, rule, msl, 2 * msl, out, keep, floor);
    });
  };
  // Two and three classes get counts held inline.
  auto run = [&](auto stats, auto criterion) {
    // Two or three classes use inline arrays; any other count uses the heap form with K=0.
    if (ctx.classes == 2) return run_with(stats, criterion, std::integral_constant<size_t, 2>{});
    if (ctx.classes == 3) return run_with(stats, criterion, std::integral_constant<size_t, 3>{});
    return run_with(stats, criterion, std::integral_constant<size_t, 0>{});
  };
  // The runtime criterion is turned into a compile-time constant so that the impurity and the Gini
  // bound specialise.
  return with_class_stats<CountTally>(ctx, [&](auto stats) {
    if (ctx.criterion == Criterion::Gini) return run(stats, std::integral_constant<Criterion, Criterion::Gini>{});
    if (ctx.criterion == Criterion::Entropy)
      return run(stats, std::integral_constant<Criterion, Criterion::Entropy>{});
    unreachable("classification impurity only supports gini or entropy");
  });
}

std::vector<ObliqueSplitChoice> collect_oblique_classification_candidates(const ClassifierContext& ctx,
                                                                          std::span<const uint32_t> rows,
                                                                          const double* node_weights,
                                                                          std::span<const FeaturePair> pairs,
                                                                          const Parallel& par, size_t keep,
                                                                          std::optional<double> floor) {
  const size_t msl = ctx.options->min_samples_leaf;
  double node_w = 0.0;
  // The node weight is the sum of its class weights; side shares in score are fractions of it.
  for (size_t i = 0; i < ctx.classes; ++i) node_w += node_weights[i];
  const double node_impurity = classification_impurity_of_sum(node_weights, static_cast<const double*>(nullptr),
                                                              ctx.classes, node_w, ctx.criterion);
  auto run = [&](auto stats, auto criterion) {
    return over_pairs(pairs, par, [&](const FeaturePair& pair, std::vector<ObliqueSplitChoice>& out) {
      WeighedClassificationRule<decltype(stats), decltype(criterion)::value> rule(stats, ctx.classes, node_w,
                                                                                  node_impurity, ctx.min_leaf_weight);
      collect_oblique_pair(*ctx.view, rows, pair, rule, msl, 2 * msl, out, keep, floor);
    });
  };
  return with_class_stats<WeightTally>(ctx, [&](auto stats) {
    if (ctx.criterion == Criterion::Gini) return run(stats, std::integral_constant<Criterion, Criterion::Gini>{});
    if (ctx.criterion == Criterion::Entropy)
      return run(stats, std::integral_constant<Criterion, Criterion::Entropy>{});
    unreachable("classification impurity only supports gini or entropy");
  });
}

std::vector<ObliqueSplitChoice> collect_oblique_regression_candidates(const DataView& view,
                                                                      std::span<const uint32_t> rows,
                                                                      std::span<const double> targets,
                                                                      double parent_loss, Criterion criterion,
                                                                      size_t min_samples_leaf,
                                                                      std::span<const FeaturePair> pairs,
                                                                      const Parallel& par, size_t keep,
                                                                      std::optional<double> floor) {
  // A non-null weight array in the view selects the weighted rules.
  if (view.weights != nullptr) {
    // `parent_loss` is the weighted loss; the mean shift is the weighted mean.
    if (criterion == Criterion::Median)
      return over_pairs(pairs, par, [&](const FeaturePair& pair, std::vector<ObliqueSplitChoice>& out) {
        WeightedMedianRule rule(view, parent_loss);
        collect_oblique_pair(view, rows, pair, rule, min_samples_leaf, 2 * min_samples_leaf, out, keep, floor);
      });
    if (criterion != Criterion::Mean) unreachable("regression loss only supports mean or median");
    double total = 0.0, sum = 0.0;
    for (size_t i = 0; i < rows.size(); ++i) {
      total += view.weight(rows[i]);
      sum += view.weight(rows[i]) * targets[i];
    }
    // targets[i] is read as the target of rows[i]. An empty node uses shift 0, which avoids 0/0.
    const double shift = rows.empty() ? 0.0 : sum / total;
    return over_pairs(pairs, par, [&](const FeaturePair& pair, std::vector<ObliqueSplitChoice>& out) {
      WeightedMeanRule rule(view, shift, parent_loss);
      collect_oblique_pair(view, rows, pair, rule, min_samples_leaf, 2 * min_samples_leaf, out, keep);
    });
  }
  if (criterion == Criterion::Median) {
    return over_pairs(pairs, par, [&](const FeaturePair& pair, std::vector<ObliqueSplitChoice>& out) {
      MedianRule rule(view, parent_loss);
      collect_oblique_pair(view, rows, pair, rule, min_samples_leaf, 2 * min_samples_leaf, out, keep, floor);
    });
  }
  if (criterion != Criterion::Mean) unreachable("regression loss only supports mean or median");
  // Unweighted shift is the plain mean of the node's targets.
  double shift = 0.0;
  for (double y : targets) shift += y;
  if (!targets.empty()) shift /= static_cast<double>(targets.size());
  return over_pairs(pairs, par, [&](const FeaturePair& pair, std::vector<ObliqueSplitChoice>& out) {
    MeanRule rule(view, shift, parent_loss);
    collect_oblique_pair(view, rows, pair, rule, min_samples_leaf, 2 * min_samples_leaf, out, keep);
  });
}

size_t oblique_candidate_limit(const TreeOptions& o) {
  // The Optimal builder, or any canary filter other than TopN, gives 0.
  if (o.builder == BuilderStrategy::Optimal || o.canary_filter.kind != CanaryFilter::Kind::TopN) return 0;
  // Lookahead and Beam look ahead only with a depth budget of 2 or more.
  const bool looks_ahead =
      (o.builder == BuilderStrategy::Lookahead || o.builder == BuilderStrategy::Beam) && o.lookahead_depth >= 2;
  // Example: top_n=3 with Lookahead, depth 2 and top_k=5 gives 5. Without look-ahead it gives
  // max(3,1,1)=3, and top_n=0 without look-ahead gives 1.
  return std::max<size_t>({o.canary_filter.top_n, looks_ahead ? o.lookahead_top_k : 1, 1});
}

template <typename V>
void score_oblique_split_choices(const ClassifierContext& ctx, std::span<const uint32_t> rows, const V* node_tallies,
                                 std::span<const size_t> candidates, const Parallel& par,
                                 std::vector<SplitChoice>& choices) {
  // A node with fewer than 2·min_samples_leaf rows cannot give two admissible sides, so no oblique
  // choices are appended.
  if (rows.size() < 2 * ctx.options->min_samples_leaf) return;
  // The callback collects candidates for the pairs, keep and floor that append_oblique_choices
  // supplies. V picks the count or weight overload.
  append_oblique_choices(*ctx.view, *ctx.options, candidates, choices, [&](auto pairs, size_t keep, auto floor) {
    return collect_oblique_classification_candidates(ctx, rows, node_tallies, pairs, par, keep, floor);
  });
}

// Explicit instantiations for integer class counts and for class weights, matching the two
// collector overloads.
template void score_oblique_split_choices(const ClassifierContext&, std::span<const uint32_t>, const uint64_t*,
                                          std::span<const size_t>, const Parallel&, std::vector<SplitChoice>&);
template void score_oblique_split_choices(const ClassifierContext&, std::span<const uint32_t>, const double*,
                                          std::span<const size_t>, const Parallel&, std::vector<SplitChoice>&);

}  // namespace kestrune
