/*
 * Grows oblivious regression trees, where every leaf of a level splits on the same column and
 * threshold, and scores each candidate by the loss it removes: squared error around the mean, or
 * absolute error around the median. A leaf's loss from leaf_of is the baseline that both scorers
 * subtract their two parts' losses from, so those computations must stay in step. score_median
 * reads the per-leaf target order that prepare builds, indexed by active slot, so both must be
 * given the same level. Two learners carry the same logic: a plain unweighted class, and a
 * template whose weighted instance works from per-row precomputed statistics and also tracks leaf
 * weights. train_oblivious_regression_structure picks one of them by whether the view has weights
 * and flattens the grown leaves into parallel vectors.
 */
#include "tree/learners/oblivious_regression.h"

#include <algorithm>
#include <cmath>

#include "common/float_order.h"
#include "tree/learners/regression_scoring.h"
#include "tree/impurity.h"

namespace kestrune {

namespace {

// Squared error of n values from their sum s and sum of squares q, computed as q - s²/n. Example:
// targets 1, 2, 3 give 14 - 36/3 = 2, which is the squared deviations 1 + 0 + 1. An empty side
// costs nothing, and this check also keeps the division away from zero.
double sse(uint64_t n, double s, double q) { return n == 0 ? 0.0 : q - s * s / static_cast<double>(n); }
// Weighted: `n` rows of weight w (a side without rows weighs nothing).
double sse(uint64_t n, double w, double s, double q) { return n == 0 ? 0.0 : q - s * s / w; }

// The middle of targets already in ascending order: the median, weighted by `w` when given.
double middle_of(const std::vector<double>& v, const std::vector<double>* w) {
  // Both callers fill v in ascending target order, so no sort is needed here. Unweighted example:
  // 1, 2, 5, 9 gives (2 + 5) / 2 = 3.5, and an odd count gives its single middle value.
  const size_t m = v.size();
  if (w == nullptr) return m % 2 == 1 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) * 0.5;
  // For the weighted case, the walk gets the total weight and the k-th value paired with its own
  // weight, in the same ascending order.
  double total = 0.0;
  for (double x : *w) total += x;
  return weighted_median_walk(m, total, [&](size_t k) { return std::pair<double, double>{v[k], (*w)[k]}; });
}


}  // namespace

ObliviousRegressionLearner::ObliviousRegressionLearner(const DataView& view, std::span<const double> targets,
                                                       Criterion criterion, const TreeOptions& options)
    : view_(view), targets_(targets), criterion_(criterion), options_(options) {
  // Only Mean and Median are scored by this learner, so any other criterion ends construction
  // through unreachable.
  if (criterion != Criterion::Mean && criterion != Criterion::Median)
    unreachable("regression tree only supports mean or median");
}

ObliviousRegressionLeaf ObliviousRegressionLearner::leaf_of(std::span<const uint32_t> rows) const {
  Leaf leaf;
  const size_t n = rows.size();
  // An empty row set returns a default Leaf without reading any target.
  if (n == 0) return leaf;
  std::vector<double> y(n);
  for (size_t i = 0; i < n; ++i) {
    y[i] = targets_[rows[i]];
    leaf.sum += y[i];
    leaf.sum_sq += y[i] * y[i];
  }
  const double mean = leaf.sum / static_cast<double>(n);
  // Population variance is the mean of squares minus the squared mean: targets 1 and 3 give 5 - 4
  // = 1.
  leaf.variance = leaf.sum_sq / static_cast<double>(n) - mean * mean;
  // The loss chosen here is the baseline the split scorers subtract from. Mean uses the same sse
  // form that score_mean applies to each part, and Median uses regression_loss over y in row
  // order.
  if (criterion_ == Criterion::Mean) {
    leaf.value = mean;
    leaf.loss = sse(n, leaf.sum, leaf.sum_sq);
  } else {
    leaf.value = median_of(y);
    leaf.loss = regression_loss(y, Criterion::Median);
  }
  return leaf;
}

ObliviousRegressionLeaf ObliviousRegressionLearner::root_leaf(std::span<const uint32_t> rows) const {
  return leaf_of(rows);
}

ObliviousRegressionLeaf ObliviousRegressionLearner::child_leaf(std::span<const uint32_t> rows,
                                                               const Leaf& parent) const {
  Leaf leaf = leaf_of(rows);
  // An oblivious level splits every leaf, even one whose side gets no rows. Such an empty child
  // keeps the parent's prediction instead of the default value.
  if (rows.empty()) leaf.value = parent.value;
  return leaf;
}

double ObliviousRegressionLearner::level_impurity(std::span<const Leaf> leaves) const {
  double total = 0.0;
  // The total loss over the level's leaves, in the same units as the gains the scorers return.
  for (const Leaf& l : leaves) total += l.loss;
  return total;
}

ObliviousRegressionLearner::Prepared ObliviousRegressionLearner::prepare(const ObliviousLevelRows& level,
                                                                         std::span<const Leaf>) const {
  Prepared p;
  // Only the median scorer needs a target order. The mean scorer works from histograms, so it gets
  // an empty Prepared.
  if (criterion_ != Criterion::Median) return p;
  // There is one order per active slot, indexed like level.active. Each order holds positions into
  // level.rows, not view row ids.
  p.by_target.resize(level.active.size());
  for (size_t s = 0; s < level.active.size(); ++s) {
    const ObliviousLeafRange range = level.leaves[level.active[s]];
    std::vector<uint32_t>& order = p.by_target[s];
    order.resize(range.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(range.begin + i);
    // The stable sort keeps equal targets in their row-array order, so the split lists that
    // score_median builds from this order are repeatable.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return total_less(targets_[level.rows[a]], targets_[level.rows[b]]);
    });
  }
  return p;
}

std::optional<ObliviousSplitCandidate> ObliviousRegressionLearner::score_oblivious_split(
    const ObliviousLevelRows& level, std::span<const Leaf> leaves, const Prepared& prepared, size_t column) const {
  // Dispatches on the criterion. The constructor has already rejected anything other than Mean and
  // Median.
  if (criterion_ == Criterion::Mean) return score_mean(level, leaves, column);
  return score_median(level, leaves, prepared, column);
}

std::optional<ObliviousSplitCandidate> ObliviousRegressionLearner::score_mean(const ObliviousLevelRows& level,
                                                                              std::span<const Leaf> leaves,
                                                                              size_t column) const {
  const size_t msl = options_.min_samples_leaf;
  const bool binary = view_.columns[column].boolean;
  // A boolean column has one threshold; otherwise there is one per bin up to view_.cap. At
  // threshold t, the rows in bins up to t form the bit-0 part.
  const size_t thresholds = binary ? 1 : size_t(view_.cap);
  std::vector<double> totals(thresholds, 0.0);
  std::vector<uint8_t> occupied;
  bool contributed = false;
  RegressionStats stats{&view_};
  for_each_slot_histogram(level, column, stats, targets_.data(), occupied,
                          [&](size_t slot, const RegressionHistogramBin* h) {
                            const Leaf& leaf = leaves[level.active[slot]];
                            const uint64_t n = leaf.end - leaf.begin;
                            // These are running bit-0 totals. After bin t they cover every row of
                            // the leaf with bin at most t, and the bit-1 side is the leaf total
                            // minus them.
                            uint64_t nl = 0;
                            double sl = 0.0, ql = 0.0;
                            bool have = false;
                            double gain = 0.0;
                            for (size_t t = 0; t < thresholds; ++t) {
                              const RegressionHistogramBin& rec = h[t];
                              // An empty bin leaves the partition unchanged, so its threshold
                              // reuses the gain and eligibility of the last non-empty bin below
                              // it.
                              if (rec.count != 0) {
                                nl += rec.count;
                                sl += rec.sum;
                                ql += rec.sum_sq;
                                const uint64_t nr = n - nl;
                                if (nr < msl) break;  // only shrinks from here on
                                // The bit-0 side only grows with t, so once it reaches
                                // min_samples_leaf it stays eligible until the break.
                                have = nl >= msl;
                                // Example: a leaf holds targets 1, 1 in bin 0 and 3, 3 in bin 1,
                                // so n = 4, sum 8, sum_sq 20 and loss 20 - 64/4 = 4. At t = 0 both
                                // sides have zero error, so the gain is 4.
                                if (have)
                                  gain = leaf.loss -
                                         (sse(nl, sl, ql) + sse(nr, leaf.sum - sl, leaf.sum_sq - ql));
                              }
                              if (have) {
                                // totals[t] sums gains only over leaves where threshold t keeps
                                // both parts at min_samples_leaf or more. Other leaves add nothing
                                // for that threshold.
                                totals[t] += gain;
                                contributed = true;
                              }
                            }
                          });
  if (binary) {
    // A boolean column is kept only if some leaf could split and the summed gain is positive. The
    // negated comparison also rejects a NaN total.
    if (!contributed || !(totals[0] > 0.0)) return std::nullopt;
    return ObliviousSplitCandidate{static_cast<uint32_t>(column), totals[0], 0};
  }
  // best_oblivious_threshold chooses among the thresholds, using the occupancy that the histogram
  // pass recorded.
  return best_oblivious_threshold(column, totals, occupied);
}

std::optional<ObliviousSplitCandidate> ObliviousRegressionLearner::score_median(const ObliviousLevelRows& level,
                                                                                std::span<const Leaf> leaves,
                                                                                const Prepared& prepared,
                                                                                size_t column) const {
  const size_t msl = options_.min_samples_leaf;
  const ColumnData& col = view_.columns[column];
  const bool binary = col.boolean;
  const size_t thresholds = binary ? 1 : size_t(view_.cap);
  // Bin of every position of the row-index array, and the non-missing bins any leaf holds.
  const size_t n = level.rows.size();
  std::vector<uint16_t> bin_at(n);
  std::vector<uint8_t> occupied(size_t(thresholds) + 1, 0);
  with_column_reader(view_, column, [&](auto reader) {
    for (size_t p = 0; p < n; ++p) bin_at[p] = reader[level.rows[p]];
  });
  // Bins at or past `thresholds` are left unmarked here. Below, such a row is never ≤ t, so it
  // always lands in the bit-1 part.
  for (size_t p = 0; p < n; ++p)
    if (bin_at[p] < thresholds) occupied[bin_at[p]] = 1;
  // A boolean column's single threshold is scored even when no row sits in bin 0.
  if (binary) occupied[0] = 1;
  std::vector<double> totals(thresholds, 0.0);
  bool contributed = false;
  std::vector<double> low_values, high_values;
  // Every occupied threshold rescans every active leaf, so the cost grows with thresholds times
  // rows. Unoccupied thresholds keep a zero total.
  for (size_t t = 0; t < thresholds; ++t) {
    if (!occupied[t]) continue;
    double total = 0.0;
    for (size_t s = 0; s < level.active.size(); ++s) {
      const ObliviousLeafRange range = level.leaves[level.active[s]];
      size_t n0 = 0;
      for (size_t p = range.begin; p < range.end; ++p) n0 += bin_at[p] <= t ? 1 : 0;
      const size_t n1 = range.size() - n0;
      // A leaf that either part would leave under min_samples_leaf contributes nothing for this
      // threshold.
      if (n0 < msl || n1 < msl) continue;
      // Medians from the target order, losses summed in row order (as regression_loss does).
      low_values.clear();
      high_values.clear();
      // Walking the target-sorted order keeps both lists ascending, so their medians can be read
      // off directly without sorting.
      for (uint32_t p : prepared.by_target[s]) (bin_at[p] <= t ? low_values : high_values).push_back(targets_[level.rows[p]]);
      // This is the same unweighted middle as middle_of; for example, 2, 4, 7 gives 4.
      auto middle = [](const std::vector<double>& v) {
        const size_t m = v.size();
        return m % 2 == 1 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) * 0.5;
      };
      const double m0 = middle(low_values), m1 = middle(high_values);
      double l0 = 0.0, l1 = 0.0;
      for (size_t p = range.begin; p < range.end; ++p) {
        const double y = targets_[level.rows[p]];
        if (bin_at[p] <= t)
          l0 += std::abs(y - m0);
        else
          l1 += std::abs(y - m1);
      }
      // The gain is the leaf's current loss minus the two parts' absolute errors. Example: targets
      // 1, 2, 10, 11 split into {1, 2} and {10, 11} have medians 1.5 and 10.5 and leave 1 + 1 = 2.
      // Against a leaf loss of 18 (deviations from 6), that gain is 16.
      total += leaves[level.active[s]].loss - (l0 + l1);
      contributed = true;
    }
    // The total is assigned rather than accumulated, because each threshold's total is built fresh
    // from all active leaves.
    totals[t] = total;
  }
  if (binary) {
    if (!contributed || !(totals[0] > 0.0)) return std::nullopt;
    return ObliviousSplitCandidate{static_cast<uint32_t>(column), totals[0], 0};
  }
  return best_oblivious_threshold(column, totals, occupied);
}

RegressionObliviousStructure train_oblivious_regression_structure(const DataView& view, Criterion criterion,
                                                                  const Parallel& par, const TreeOptions& options) {
  std::vector<double> targets(view.n_rows);
  // Targets, and weights below, are copied out of the view so the learners can index them by view
  // row.
  for (size_t r = 0; r < view.n_rows; ++r) targets[r] = view.target(r);
  RegressionObliviousStructure out;
  // A weighted view uses the weighted template instance, whose leaves also carry their summed
  // weight.
  if (view.weights != nullptr) {
    std::vector<double> weights(view.n_rows);
    for (size_t r = 0; r < view.n_rows; ++r) weights[r] = view.weight(r);
    using Learner = ObliviousRegressionLearnerOf<true>;
    Learner learner(view, targets, criterion, options, weights);
    // Both branches cap the number of levels in the same way, from max_depth through
    // oblivious_level_limit.
    ObliviousGrower<Learner> grower(view, learner, options, par, oblivious_level_limit(options.max_depth, 8));
    auto grown = grower.grow();
    out.levels = std::move(grown.levels);
    // The vectors are filled in step, so index i describes grown leaf i. Its sample count is the
    // length of its row range.
    for (const WeightedObliviousRegressionLeaf& leaf : grown.leaves) {
      out.leaf_values.push_back(leaf.value);
      out.leaf_sample_counts.push_back(leaf.end - leaf.begin);
      out.leaf_variances.push_back(leaf.variance);
      out.leaf_weights.push_back(leaf.weight);
    }
    return out;
  }
  // An unweighted view uses the plain learner, which fills the same vectors except leaf_weights.
  ObliviousRegressionLearner learner(view, targets, criterion, options);
  ObliviousGrower<ObliviousRegressionLearner> grower(view, learner, options, par,
                                                    oblivious_level_limit(options.max_depth, 8));
  auto grown = grower.grow();
  out.levels = std::move(grown.levels);
  for (const ObliviousRegressionLeaf& leaf : grown.leaves) {
    out.leaf_values.push_back(leaf.value);
    out.leaf_sample_counts.push_back(leaf.end - leaf.begin);
    out.leaf_variances.push_back(leaf.variance);
  }
  return out;
}

template <bool W>
ObliviousRegressionLearnerOf<W>::ObliviousRegressionLearnerOf(const DataView& view, std::span<const double> targets,
                                                              Criterion criterion, const TreeOptions& options,
                                                              std::span<const double> weights)
    : view_(view), targets_(targets), criterion_(criterion), options_(options), weights_(weights) {
  if (criterion != Criterion::Mean && criterion != Criterion::Median)
    unreachable("regression tree only supports mean or median");
  // The weighted instance builds one WeightedTarget per view row from its target and weight.
  // leaf_of and the histogram pass then read those instead of recombining both spans.
  if constexpr (W) {
    row_stats_.resize(targets.size());
    for (size_t r = 0; r < targets.size(); ++r) row_stats_[r] = WeightedTarget::of(targets[r], weights[r]);
  }
}

template <bool W>
typename ObliviousRegressionLearnerOf<W>::Leaf ObliviousRegressionLearnerOf<W>::leaf_of(std::span<const uint32_t> rows) const {
  Leaf leaf;
  const size_t n = rows.size();
  if (n == 0) return leaf;
  if constexpr (W) {
    std::vector<double> y(n), w(n);
    // Sums come from the precomputed per-row entries. y and w keep the raw values, which only the
    // median path uses.
    for (size_t i = 0; i < n; ++i) {
      y[i] = targets_[rows[i]];
      w[i] = weights_[rows[i]];
      const WeightedTarget& t = row_stats_[rows[i]];
      leaf.weight += t.w;
      leaf.sum += t.wy;
      leaf.sum_sq += t.wyy;
    }
    // Mean and variance divide by total weight instead of row count. Example: total weight 4, sum
    // 12 and sum_sq 48 give mean 3 and variance 12 - 9 = 3.
    const double mean = leaf.sum / leaf.weight;
    leaf.variance = leaf.sum_sq / leaf.weight - mean * mean;
    if (criterion_ == Criterion::Mean) {
      leaf.value = mean;
      // This is the weighted form sum_sq - sum²/weight, the same one score_mean applies to each
      // part, so the gains compare like with like.
      leaf.loss = sse(n, leaf.weight, leaf.sum, leaf.sum_sq);
    } else {
      leaf.value = weighted_median(y, w);
      leaf.loss = weighted_regression_loss(y, w, Criterion::Median);
    }
    return leaf;
  }
  // The unweighted instance follows the same steps as the plain learner's leaf_of.
  std::vector<double> y(n);
  for (size_t i = 0; i < n; ++i) {
    y[i] = targets_[rows[i]];
    leaf.sum += y[i];
    leaf.sum_sq += y[i] * y[i];
  }
  const double mean = leaf.sum / static_cast<double>(n);
  leaf.variance = leaf.sum_sq / static_cast<double>(n) - mean * mean;
  if (criterion_ == Criterion::Mean) {
    leaf.value = mean;
    leaf.loss = sse(n, leaf.sum, leaf.sum_sq);
  } else {
    leaf.value = median_of(y);
    leaf.loss = regression_loss(y, Criterion::Median);
  }
  return leaf;
}

template <bool W>
typename ObliviousRegressionLearnerOf<W>::Leaf ObliviousRegressionLearnerOf<W>::root_leaf(std::span<const uint32_t> rows) const {
  return leaf_of(rows);
}

template <bool W>
typename ObliviousRegressionLearnerOf<W>::Leaf ObliviousRegressionLearnerOf<W>::child_leaf(std::span<const uint32_t> rows,
                                                               const Leaf& parent) const {
  Leaf leaf = leaf_of(rows);
  // As in the plain learner, an empty child inherits its parent's value.
  if (rows.empty()) leaf.value = parent.value;
  return leaf;
}

template <bool W>
double ObliviousRegressionLearnerOf<W>::level_impurity(std::span<const Leaf> leaves) const {
  double total = 0.0;
  for (const Leaf& l : leaves) total += l.loss;
  return total;
}

template <bool W>
typename ObliviousRegressionLearnerOf<W>::Prepared ObliviousRegressionLearnerOf<W>::prepare(
    const ObliviousLevelRows& level, std::span<const Leaf>) const {
  Prepared p;
  // This builds the same target order as the plain prepare. Weights are looked up later by
  // position, so they need no separate order.
  if (criterion_ != Criterion::Median) return p;
  p.by_target.resize(level.active.size());
  for (size_t s = 0; s < level.active.size(); ++s) {
    const ObliviousLeafRange range = level.leaves[level.active[s]];
    std::vector<uint32_t>& order = p.by_target[s];
    order.resize(range.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(range.begin + i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return total_less(targets_[level.rows[a]], targets_[level.rows[b]]);
    });
  }
  return p;
}

template <bool W>
std::optional<ObliviousSplitCandidate> ObliviousRegressionLearnerOf<W>::score_oblivious_split(
    const ObliviousLevelRows& level, std::span<const Leaf> leaves, const Prepared& prepared, size_t column) const {
  if (criterion_ == Criterion::Mean) return score_mean(level, leaves, column);
  return score_median(level, leaves, prepared, column);
}

template <bool W>
std::optional<ObliviousSplitCandidate> ObliviousRegressionLearnerOf<W>::score_mean(const ObliviousLevelRows& level,
                                                                                   std::span<const Leaf> leaves,
                                                                                   size_t column) const {
  using Bin = RegressionBin<W>;
  const size_t msl = options_.min_samples_leaf;
  const bool binary = view_.columns[column].boolean;
  const size_t thresholds = binary ? 1 : size_t(view_.cap);
  std::vector<double> totals(thresholds, 0.0);
  std::vector<uint8_t> occupied;
  bool contributed = false;
  RegressionStatsOf<W> stats{&view_};
  // The per-row input for the histogram pass is chosen at compile time: precomputed weighted
  // entries for W, raw targets otherwise.
  const auto* row_stats = [&] {
    if constexpr (W)
      return row_stats_.data();
    else
      return targets_.data();
  }();
  for_each_slot_histogram(level, column, stats, row_stats, occupied,
                          [&](size_t slot, const Bin* h) {
                            const Leaf& leaf = leaves[level.active[slot]];
                            const uint64_t n = leaf.end - leaf.begin;
                            uint64_t nl = 0;
                            // wl tracks the bit-0 weight, so the bit-1 weight is leaf.weight - wl.
                            // Row counts, not weights, still decide min_samples_leaf.
                            double wl = 0.0, sl = 0.0, ql = 0.0;
                            bool have = false;
                            double gain = 0.0;
                            for (size_t t = 0; t < thresholds; ++t) {
                              const Bin& rec = h[t];
                              if (rec.count != 0) {
                                nl += rec.count;
                                sl += rec.sum;
                                ql += rec.sum_sq;
                                const uint64_t nr = n - nl;
                                if (nr < msl) break;  // only shrinks from here on
                                have = nl >= msl;
                                if constexpr (W) {
                                  // The weighted sse divides each part's sums by that part's
                                  // weight, so a part can only be scored once it has rows.
                                  wl += rec.weight;
                                  if (have)
                                    gain = leaf.loss - (sse(nl, wl, sl, ql) +
                                                        sse(nr, leaf.weight - wl, leaf.sum - sl, leaf.sum_sq - ql));
                                } else {
                                  if (have)
                                    gain = leaf.loss -
                                           (sse(nl, sl, ql) + sse(nr, leaf.sum - sl, leaf.sum_sq - ql));
                                }
                              }
                              if (have) {
                                totals[t] += gain;
                                contributed = true;
                              }
                            }
                          });
  if (binary) {
    if (!contributed || !(totals[0] > 0.0)) return std::nullopt;
    return ObliviousSplitCandidate{static_cast<uint32_t>(column), totals[0], 0};
  }
  return best_oblivious_threshold(column, totals, occupied);
}

template <bool W>
std::optional<ObliviousSplitCandidate> ObliviousRegressionLearnerOf<W>::score_median(const ObliviousLevelRows& level,
                                                                                     std::span<const Leaf> leaves,
                                                                                     const Prepared& prepared,
                                                                                     size_t column) const {
  const size_t msl = options_.min_samples_leaf;
  const ColumnData& col = view_.columns[column];
  const bool binary = col.boolean;
  const size_t thresholds = binary ? 1 : size_t(view_.cap);
  // Bin of every position of the row-index array, and the non-missing bins any leaf holds.
  const size_t n = level.rows.size();
  std::vector<uint16_t> bin_at(n);
  std::vector<uint8_t> occupied(size_t(thresholds) + 1, 0);
  with_column_reader(view_, column, [&](auto reader) {
    for (size_t p = 0; p < n; ++p) bin_at[p] = reader[level.rows[p]];
  });
  for (size_t p = 0; p < n; ++p)
    if (bin_at[p] < thresholds) occupied[bin_at[p]] = 1;
  if (binary) occupied[0] = 1;
  std::vector<double> totals(thresholds, 0.0);
  bool contributed = false;
  std::vector<double> low_values, high_values, low_weights, high_weights;
  for (size_t t = 0; t < thresholds; ++t) {
    if (!occupied[t]) continue;
    double total = 0.0;
    for (size_t s = 0; s < level.active.size(); ++s) {
      const ObliviousLeafRange range = level.leaves[level.active[s]];
      size_t n0 = 0;
      for (size_t p = range.begin; p < range.end; ++p) n0 += bin_at[p] <= t ? 1 : 0;
      const size_t n1 = range.size() - n0;
      if (n0 < msl || n1 < msl) continue;
      // Medians from the target order, losses summed in row order (as regression_loss does).
      low_values.clear();
      high_values.clear();
      low_weights.clear();
      high_weights.clear();
      for (uint32_t p : prepared.by_target[s]) {
        const bool low = bin_at[p] <= t;
        (low ? low_values : high_values).push_back(targets_[level.rows[p]]);
        // Weights are pushed in the same order as the values, so middle_of pairs each value with
        // its own weight.
        if constexpr (W) (low ? low_weights : high_weights).push_back(weights_[level.rows[p]]);
      }
      // The unweighted instance passes nullptr, which gives the plain middle; the weighted
      // instance walks the weights instead.
      const double m0 = middle_of(low_values, W ? &low_weights : nullptr);
      const double m1 = middle_of(high_values, W ? &high_weights : nullptr);
      double l0 = 0.0, l1 = 0.0;
      for (size_t p = range.begin; p < range.end; ++p) {
        const double y = targets_[level.rows[p]];
        if constexpr (W) {
          // Each row's absolute deviation from its part's median counts by its weight, and the sum
          // runs in row order as in the unweighted branch.
          const double w = weights_[level.rows[p]];
          if (bin_at[p] <= t)
            l0 += w * std::abs(y - m0);
          else
            l1 += w * std::abs(y - m1);
        } else {
          if (bin_at[p] <= t)
            l0 += std::abs(y - m0);
          else
            l1 += std::abs(y - m1);
        }
      }
      total += leaves[level.active[s]].loss - (l0 + l1);
      contributed = true;
    }
    // As in the plain scorer, every threshold's total is rebuilt from scratch.
    totals[t] = total;
  }
  if (binary) {
    if (!contributed || !(totals[0] > 0.0)) return std::nullopt;
    return ObliviousSplitCandidate{static_cast<uint32_t>(column), totals[0], 0};
  }
  return best_oblivious_threshold(column, totals, occupied);
}

// Instantiates the weighted variant, which train_oblivious_regression_structure uses for views
// with weights.
template class ObliviousRegressionLearnerOf<true>;

}  // namespace kestrune
