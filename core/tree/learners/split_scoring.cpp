/*
 * Scores binary classification splits of one column from its class histogram for Cart and
 * Randomized trees, in count (CountTally) and weighted (WeightTally) forms. score_node_candidates
 * scores each candidate column, possibly in parallel, through score_binary_split_choice_from_hist,
 * which sends boolean columns to score_boolean and numeric ones to score_numeric_cart or
 * score_numeric_randomized. Thresholds come from sweep_thresholds or score_threshold
 * (tree/sweep.h) driving one of two statistics classes: PresentSweep looks at the non-missing rows
 * only, MissingAssignmentSweep places the missing rows at each threshold through
 * choose_missing_direction. Each result carries feature, threshold bin, gain and missing
 * direction.
 */
#include "tree/learners/split_scoring.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "tree/candidates.h"
#include "tree/impurity.h"
#include "tree/learners/missing.h"
#include "tree/sweep.h"

namespace kestrune {

namespace {

// Plain sum of k tallies; V is uint64_t for counts and double for weights.
template <typename V>
V sum_of(const V* c, size_t k) {
  V s = 0;
  for (size_t i = 0; i < k; ++i) s += c[i];
  return s;
}

// Copies the k class cells of a record; record_classes skips a weighted record's leading row-count
// cell.
template <typename Tally>
void load_record(typename Tally::Value* out, const typename Tally::Cell* record, size_t k) {
  const typename Tally::Cell* classes = record_classes<Tally>(record);
  for (size_t i = 0; i < k; ++i) out[i] = classes[i];
}

// Like load_record but accumulating, so repeated calls sum several bins into out.
template <typename Tally>
void add_record(typename Tally::Value* out, const typename Tally::Cell* record, size_t k) {
  const typename Tally::Cell* classes = record_classes<Tally>(record);
  for (size_t i = 0; i < k; ++i) out[i] += classes[i];
}

// out = a - b - c (c may be null)
template <typename V>
void difference(V* out, const V* a, const V* b, const V* c, size_t k) {
  // Example: node [5, 5] minus left [3, 1] minus missing [1, 0] gives right [1, 4].
  for (size_t i = 0; i < k; ++i) out[i] = a[i] - b[i] - (c ? c[i] : V{0});
}

// A side of class tallies as the missing-value rule reads it.
template <typename V>
ClassSideOf<V> side_of(const V* tallies, V total, uint64_t rows) {
  // Counted tallies already are the row count, so rows is passed only for weights, whose total is
  // not a row count.
  if constexpr (std::is_same_v<V, uint64_t>) {
    return ClassSideOf<V>{tallies, total};
  } else {
    return ClassSideOf<V>{tallies, total, rows};
  }
}

// Copies the gain and missing direction chosen by the missing-value rule into a split choice for
// the column and threshold bin.
SplitChoice make_choice(size_t column, uint16_t threshold, const MissingAssignment& a) {
  SplitChoice c;
  c.feature_index = static_cast<uint32_t>(column);
  c.score = a.score;
  c.threshold_bin = threshold;
  c.missing_direction = a.direction;
  return c;
}

// Weighted child impurity gain of (left, right) against `parent`, both sides non-empty.
template <typename V>
double gain_of(double parent, const V* left, V nl, const V* right, V nr, size_t k, Criterion criterion) {
  // Neither side may be empty, since total would be 0. Example: parent gini 0.5, left [2, 0],
  // right [0, 2] give child impurities 0 and a gain of 0.5.
  const double total = static_cast<double>(nl + nr);
  double il = classification_impurity_of_sum(left, static_cast<const V*>(nullptr), k, nl, criterion);
  double ir = classification_impurity_of_sum(right, static_cast<const V*>(nullptr), k, nr, criterion);
  return parent - (static_cast<double>(nl) / total * il + static_cast<double>(nr) / total * ir);
}

// Observed non-missing bins: the observed list without the missing bin (always last).
template <typename Cell>
std::span<const uint16_t> candidate_bins(const FeatureHistogramView<Cell>& hist) {
  // The missing bin is index records - 1 and is dropped only if it is occupied. Example: records
  // 257 and observed [0, 3, 256] give [0, 3].
  std::span<const uint16_t> obs = hist.observed;
  if (!obs.empty() && obs.back() == hist.records - 1) obs = obs.first(obs.size() - 1);
  return obs;
}

// The class statistics of the threshold sweep (tree/sweep.h) over the non-missing rows:
// `present` holds their K tallies; the first of equal scores wins. `left` is K tallies of
// scratch, zero on entry. K = 0: the class count is only known at run time. Weighed, the
// sweep also follows the left side's rows (the record's leading cell) for min_samples_leaf.
template <typename Tally, Criterion C, size_t K>
class PresentSweep {
  using V = typename Tally::Value;
  using Cell = typename Tally::Cell;

 public:
  // K of 0 takes the class count k_rt at run time and sizes right_heap_; otherwise the fixed
  // right_local_ array holds the right side.
  PresentSweep(const ClassHistogramViewOf<Tally>& hist, const V* present, V n_present, uint64_t rows_present,
               double present_impurity, size_t k_rt, const LeafLimits& limits, V* left)
      : hist_(hist),
        present_(present),
        n_present_(n_present),
        rows_present_(rows_present),
        present_impurity_(present_impurity),
        k_(K ? K : k_rt),
        limits_(limits),
        total_(static_cast<double>(n_present)),
        left_(left),
        right_heap_(K ? 0 : k_rt) {}

  // left_ keeps accumulating, so after each call it holds every bin added so far; n_left_ totals
  // the same tallies.
  void add_left(uint16_t t) {
    const Cell* record = hist_.record(t);
    const Cell* classes = record_classes<Tally>(record);
    for (size_t i = 0; i < k_; ++i) {
      left_[i] += classes[i];
      n_left_ += classes[i];
    }
    // A weighted record's leading cell counts its rows, which min_samples_leaf is checked against.
    if constexpr (Tally::kWeighted) rows_left_ += static_cast<uint64_t>(record[0]);
  }
  // Sets n_right_, which score reads, so admissible must run before score for the same threshold.
  bool admissible() {
    n_right_ = n_present_ - n_left_;
    if constexpr (Tally::kWeighted) {
      return limits_.admits<Tally>(rows_left_, n_left_) && limits_.admits<Tally>(rows_present_ - rows_left_, n_right_);
    } else {
      // Counted tallies are row counts, so they compare directly with the row limit.
      return n_left_ >= limits_.rows && n_right_ >= limits_.rows;
    }
  }
  // The gain of the non-missing rows against present_impurity, with right built as present minus
  // left.
  double score() {
    V* right = K ? right_local_ : right_heap_.data();
    for (size_t i = 0; i < k_; ++i) right[i] = present_[i] - left_[i];
    const double il = classification_impurity_fixed<C, K>(left_, k_, n_left_);
    const double ir = classification_impurity_fixed<C, K>(right, k_, n_right_);
    return present_impurity_ -
           (static_cast<double>(n_left_) / total_ * il + static_cast<double>(n_right_) / total_ * ir);
  }
  static bool beats(double s, std::optional<double> best) {
    // Strictly greater, so the first of equal scores stays best, and a NaN or -inf score is never
    // taken.
    return s > (best ? *best : -std::numeric_limits<double>::infinity());
  }

 private:
  const ClassHistogramViewOf<Tally>& hist_;
  const V* present_;
  V n_present_;
  uint64_t rows_present_;
  double present_impurity_;
  size_t k_;
  LeafLimits limits_;
  double total_;
  V* left_;
  V n_left_ = 0, n_right_ = 0;
  uint64_t rows_left_ = 0;
  // With K of 0 this one-cell array goes unused and right_heap_ is read instead.
  V right_local_[K ? K : 1];
  std::vector<V> right_heap_;
};

// The non-missing side of a node a heuristic sweep scores on.
template <typename V>
struct PresentRows {
  const V* tallies;
  V total;
  uint64_t rows;
  double impurity;
};

// Only the threshold is kept; the direction of the missing rows is chosen afterwards.
template <typename Tally, Criterion C, size_t K>
std::optional<uint16_t> scan_present_thresholds(const ClassHistogramViewOf<Tally>& hist,
                                                std::span<const uint16_t> cands,
                                                const PresentRows<typename Tally::Value>& present, size_t k_rt,
                                                const LeafLimits& limits, typename Tally::Value* left) {
  PresentSweep<Tally, C, K> sweep(hist, present.tallies, present.total, present.rows, present.impurity, k_rt, limits,
                                  left);
  const std::optional<SweepBest> best = sweep_thresholds(sweep, cands);
  if (!best) return std::nullopt;
  return best->threshold;
}

template <typename Tally, Criterion C>
std::optional<uint16_t> scan_present_thresholds_for(const ClassHistogramViewOf<Tally>& hist,
                                                    std::span<const uint16_t> cands,
                                                    const PresentRows<typename Tally::Value>& present, size_t k,
                                                    const LeafLimits& limits, typename Tally::Value* left) {
  // Two and three classes get a compile-time class count; any other count is read at run time.
  switch (k) {
    case 2: return scan_present_thresholds<Tally, C, 2>(hist, cands, present, k, limits, left);
    case 3: return scan_present_thresholds<Tally, C, 3>(hist, cands, present, k, limits, left);
    default: return scan_present_thresholds<Tally, C, 0>(hist, cands, present, k, limits, left);
  }
}

template <typename Tally>
std::optional<uint16_t> best_present_threshold(const ClassHistogramViewOf<Tally>& hist,
                                               std::span<const uint16_t> cands,
                                               const PresentRows<typename Tally::Value>& present, size_t k,
                                               const LeafLimits& limits, Criterion criterion,
                                               typename Tally::Value* left) {
  if (criterion == Criterion::Entropy)
    return scan_present_thresholds_for<Tally, Criterion::Entropy>(hist, cands, present, k, limits, left);
  // Only gini and entropy are accepted; any other criterion stops here.
  if (criterion != Criterion::Gini) unreachable("classification impurity only supports gini or entropy");
  return scan_present_thresholds_for<Tally, Criterion::Gini>(hist, cands, present, k, limits, left);
}

// The class statistics of the threshold sweep (tree/sweep.h) with the missing rows assigned
// at every threshold (strategy Optimal, and a randomized tree's one threshold): a threshold
// scores with its better missing direction (tree/learners/missing.h), and the direction of the
// best threshold is kept. `left` and `right` are K tallies of scratch, `left` zero on entry.
template <typename Tally>
class MissingAssignmentSweep {
  using V = typename Tally::Value;

 public:
  MissingAssignmentSweep(const ClassHistogramViewOf<Tally>& hist, const ClassifierNodeOf<V>& node, const V* missing,
                         V n_missing, uint64_t rows_missing, double node_impurity, size_t k,
                         const LeafLimits& limits, Criterion criterion, V* left, V* right)
      : hist_(hist),
        node_(node),
        missing_(missing),
        n_missing_(n_missing),
        rows_missing_(rows_missing),
        node_impurity_(node_impurity),
        k_(k),
        limits_(limits),
        criterion_(criterion),
        left_(left),
        right_(right) {}

  void add_left(uint16_t t) {
    add_record<Tally>(left_, hist_.record(t), k_);
    if constexpr (Tally::kWeighted) rows_left_ += static_cast<uint64_t>(hist_.record(t)[0]);
  }
  // Recomputes the left total, derives the right side as node minus left minus missing, then lets
  // choose_missing_direction place the missing rows; no admissible direction makes the threshold
  // inadmissible. Example: node [5, 5], missing [1, 0], left [3, 1] give right [1, 4] with 5 rows.
  bool admissible() {
    const V n_left = sum_of(left_, k_);
    difference(right_, node_.counts, left_, missing_, k_);
    const V n_right = node_.n - n_left - n_missing_;
    const uint64_t rows_left = Tally::kWeighted ? rows_left_ : static_cast<uint64_t>(n_left);
    // Weighted, the right side's rows are the node's rows minus the left and missing rows.
    const uint64_t rows_right = Tally::kWeighted ? node_.rows.size() - rows_left - rows_missing_
                                                 : static_cast<uint64_t>(n_right);
    current_ = choose_missing_direction<Tally>(side_of(left_, n_left, rows_left), side_of(right_, n_right, rows_right),
                                               side_of(missing_, n_missing_, rows_missing_), k_, node_impurity_,
                                               criterion_, limits_);
    return current_.has_value();
  }
  // Valid only after admissible returned true for this threshold.
  double score() const { return current_->score; }
  static bool beats(double s, std::optional<double> best) {
    return s > (best ? *best : -std::numeric_limits<double>::infinity());
  }
  // current_ is overwritten by every admissible call; direction_ keeps the direction of the
  // threshold passed to taken, which choice then reports.
  void taken() { direction_ = current_->direction; }

  // The choice of a threshold the sweep returned.
  SplitChoice choice(size_t column, const SweepBest& best) const {
    return make_choice(column, best.threshold, MissingAssignment{best.score, direction_});
  }

 private:
  const ClassHistogramViewOf<Tally>& hist_;
  const ClassifierNodeOf<V>& node_;
  const V* missing_;
  V n_missing_;
  uint64_t rows_missing_;
  double node_impurity_;
  size_t k_;
  LeafLimits limits_;
  Criterion criterion_;
  V* left_;
  V* right_;
  uint64_t rows_left_ = 0;
  std::optional<MissingAssignment> current_;
  // Node until a threshold is taken.
  MissingBranchDirection direction_ = MissingBranchDirection::Node;
};

template <typename Tally>
std::optional<SplitChoice> score_numeric_cart(const ClassifierContext& ctx, const ClassHistogramViewOf<Tally>& hist,
                                              size_t column, const ClassifierNodeOf<typename Tally::Value>& node) {
  using V = typename Tally::Value;
  std::span<const uint16_t> cands = candidate_bins(hist);
  // Fewer than two occupied non-missing bins leave no threshold with present rows on both sides.
  if (cands.size() < 2) return std::nullopt;
  const size_t k = ctx.classes;
  const LeafLimits limits = ctx.leaf_limits();
  const Criterion crit = ctx.criterion;
  // Four tally lists; on the stack for up to 16 classes (this runs once per column and node).
  V local[64];
  std::vector<V> heap;
  V* left = local;
  // All four lists are contiguous (left, right, missing, present) and start at zero, as the sweeps
  // require for left.
  if (4 * k <= 64) {
    std::fill(local, local + 4 * k, V{0});
  } else {
    heap.assign(4 * k, V{0});
    left = heap.data();
  }
  V* right = left + k;
  V* missing = right + k;
  V* present = missing + k;
  load_record<Tally>(missing, hist.missing(), k);
  const V n_missing = sum_of(missing, k);
  const uint64_t rows_missing = record_rows<Tally>(hist.missing(), k);
  const double node_impurity = classification_impurity_of_sum(node.counts, static_cast<const V*>(nullptr), k, node.n,
                                                               crit);

  // Optimal places the missing rows at every threshold, so the chosen threshold may differ from
  // the one the present rows alone prefer.
  if (ctx.options->strategy_for(column) == MissingValueStrategy::Optimal) {
    MissingAssignmentSweep<Tally> sweep(hist, node, missing, n_missing, rows_missing, node_impurity, k, limits, crit,
                                        left, right);
    const std::optional<SweepBest> best = sweep_thresholds(sweep, cands);
    if (!best) return std::nullopt;
    return sweep.choice(column, *best);
  }

  // Heuristic: the threshold from the non-missing rows alone, then the direction once.
  difference(present, node.counts, missing, static_cast<const V*>(nullptr), k);
  // The present side is the node minus its missing rows, in tallies and in rows.
  const V n_present = node.n - n_missing;
  const uint64_t rows_present = node.rows.size() - rows_missing;
  const double present_impurity = classification_impurity_of_sum(present, static_cast<const V*>(nullptr), k,
                                                                  n_present, crit);
  // left is scratch for the sweep here.
  std::optional<uint16_t> best_t = best_present_threshold<Tally>(
      hist, cands, PresentRows<V>{present, n_present, rows_present, present_impurity}, k, limits, crit, left);
  if (!best_t) return std::nullopt;
  // The sweep leaves left holding every bin it walked, so it is cleared and rebuilt up to and
  // including best_t. Example: candidates [0, 2, 5] with best_t 2 add bins 0 and 2.
  std::fill(left, left + k, V{0});
  uint64_t rows_left = 0;
  for (uint16_t t : cands) {
    if (t > *best_t) break;
    add_record<Tally>(left, hist.record(t), k);
    if constexpr (Tally::kWeighted) rows_left += record_rows<Tally>(hist.record(t), k);
  }
  V n_left = sum_of(left, k);
  // Counted, the left row count equals its tally total.
  if constexpr (!Tally::kWeighted) rows_left = n_left;
  difference(right, present, left, static_cast<const V*>(nullptr), k);
  auto a = choose_missing_direction<Tally>(side_of(left, n_left, rows_left),
                                           side_of(right, n_present - n_left, rows_present - rows_left),
                                           side_of(missing, n_missing, rows_missing), k, node_impurity, crit, limits);
  // The direction is chosen once, for best_t only; if no direction is admissible the column gives
  // no split, even though the present-only threshold passed.
  if (!a) return std::nullopt;
  return make_choice(column, *best_t, *a);
}

template <typename Tally>
std::optional<SplitChoice> score_numeric_randomized(const ClassifierContext& ctx,
                                                    const ClassHistogramViewOf<Tally>& hist, size_t column,
                                                    const ClassifierNodeOf<typename Tally::Value>& node) {
  using V = typename Tally::Value;
  std::span<const uint16_t> cands = candidate_bins(hist);
  // A single threshold is picked from the candidates using the column, the node's row digest and
  // kClassifierThresholdSalt; no candidate means no split.
  auto t = choose_random_threshold_with_digest(cands, column, node.row_digest, kClassifierThresholdSalt);
  if (!t) return std::nullopt;
  const size_t k = ctx.classes;
  // Three zeroed lists, since left must start at zero for the sweep.
  std::vector<V> buf(3 * k, V{0});
  V* left = buf.data();
  V* right = left + k;
  V* missing = right + k;
  load_record<Tally>(missing, hist.missing(), k);
  const double node_impurity = classification_impurity_of_sum(node.counts, static_cast<const V*>(nullptr), k, node.n,
                                                               ctx.criterion);
  MissingAssignmentSweep<Tally> sweep(hist, node, missing, sum_of(missing, k), record_rows<Tally>(hist.missing(), k),
                                      node_impurity, k, ctx.leaf_limits(), ctx.criterion, left, right);
  // Scores only threshold *t, with the missing rows placed by the sweep.
  const std::optional<SweepBest> best = score_threshold(sweep, cands, *t);
  if (!best) return std::nullopt;
  return sweep.choice(column, *best);
}

// A boolean column's split (threshold 0) from its false, true and missing records.
template <typename Tally>
std::optional<SplitChoice> score_boolean(const ClassifierContext& ctx, const ClassHistogramViewOf<Tally>& hist,
                                         size_t column) {
  using V = typename Tally::Value;
  const size_t k = ctx.classes;
  const LeafLimits limits = ctx.leaf_limits();
  const Criterion crit = ctx.criterion;
  std::vector<V> buf(3 * k);
  V* const f = buf.data();
  V* const t = f + k;
  V* const m = t + k;
  load_record<Tally>(f, hist.false_side(), k);
  load_record<Tally>(t, hist.true_side(), k);
  load_record<Tally>(m, hist.missing(), k);
  const V nf = sum_of(f, k), nt = sum_of(t, k), nm = sum_of(m, k);
  const uint64_t rf = record_rows<Tally>(hist.false_side(), k), rt = record_rows<Tally>(hist.true_side(), k),
                 rm = record_rows<Tally>(hist.missing(), k);
  std::vector<V> all(k);
  for (size_t i = 0; i < k; ++i) all[i] = f[i] + t[i] + m[i];
  // Heuristic first requires the false and true sides to split admissibly without the missing rows
  // and with a finite gain; that gain is discarded and the final score comes from
  // choose_missing_direction below.
  if (ctx.options->strategy_for(column) == MissingValueStrategy::Heuristic) {
    if (!limits.admits<Tally>(rf, nf) || !limits.admits<Tally>(rt, nt)) return std::nullopt;
    double present = classification_impurity_of_sum(f, t, k, nf + nt, crit);
    double g = gain_of(present, f, nf, t, nt, k, crit);
    if (!std::isfinite(g)) return std::nullopt;
  }
  // Impurity over all of the node's rows, missing included.
  double node_impurity = classification_impurity_of_sum(all.data(), static_cast<const V*>(nullptr), k, nf + nt + nm,
                                                        crit);
  auto a = choose_missing_direction<Tally>(side_of<V>(f, nf, rf), side_of<V>(t, nt, rt), side_of<V>(m, nm, rm), k,
                                           node_impurity, crit, limits);
  if (!a) return std::nullopt;
  // False rows form the left side and true rows the right, at threshold bin 0.
  return make_choice(column, 0, *a);
}

}  // namespace

template <typename Tally>
std::optional<SplitChoice> score_binary_split_choice_from_hist(const ClassifierContext& ctx,
                                                               const ClassHistogramViewOf<Tally>& hist, size_t column,
                                                               const ClassifierNodeOf<typename Tally::Value>& node,
                                                               TreeType tree_type) {
  // Any other tree type gets no split from this scorer.
  if (tree_type != TreeType::Cart && tree_type != TreeType::Randomized) return std::nullopt;
  if (hist.binary) return score_boolean<Tally>(ctx, hist, column);
  if (tree_type == TreeType::Cart) return score_numeric_cart<Tally>(ctx, hist, column, node);
  return score_numeric_randomized<Tally>(ctx, hist, column, node);
}

template <typename Tally>
std::vector<SplitChoice> score_node_candidates(const ClassifierContext& ctx,
                                               const ClassifierNodeOf<typename Tally::Value>& node,
                                               const HistogramList<typename Tally::Cell>& hist,
                                               std::span<const size_t> candidates, const Parallel& par) {
  auto score_column = [&](size_t c) {
    // Every candidate column is expected to have a histogram; a missing one stops here.
    if (!hist.present(c)) unreachable("candidate column without a histogram");
    return score_binary_split_choice_from_hist<Tally>(ctx, hist.column(c), c, node, ctx.tree_type);
  };
  // score_candidates applies score_column to each candidate, in parallel through par.
  return score_candidates(candidates, score_column, par);
}

// Explicit instantiations: count tallies read uint32_t cells into uint64_t values, weight tallies
// read and sum doubles.
template std::optional<SplitChoice> score_binary_split_choice_from_hist<CountTally>(
    const ClassifierContext&, const ClassHistogramViewOf<CountTally>&, size_t, const ClassifierNodeOf<uint64_t>&,
    TreeType);
template std::optional<SplitChoice> score_binary_split_choice_from_hist<WeightTally>(
    const ClassifierContext&, const ClassHistogramViewOf<WeightTally>&, size_t, const ClassifierNodeOf<double>&,
    TreeType);
template std::vector<SplitChoice> score_node_candidates<CountTally>(const ClassifierContext&,
                                                                    const ClassifierNodeOf<uint64_t>&,
                                                                    const HistogramList<uint32_t>&,
                                                                    std::span<const size_t>, const Parallel&);
template std::vector<SplitChoice> score_node_candidates<WeightTally>(const ClassifierContext&,
                                                                     const ClassifierNodeOf<double>&,
                                                                     const HistogramList<double>&,
                                                                     std::span<const size_t>, const Parallel&);

}  // namespace kestrune
