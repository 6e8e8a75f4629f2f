#include "tree/learners/split_scoring.h"

#include <cmath>
#include <limits>
#include <vector>

#include "tree/candidates.h"
#include "tree/impurity.h"
#include "tree/learners/missing.h"
#include "tree/sweep.h"

namespace kestrune {

namespace {

uint64_t sum_of(const uint64_t* c, size_t k) {
  uint64_t s = 0;
  for (size_t i = 0; i < k; ++i) s += c[i];
  return s;
}

void load_record(uint64_t* out, const uint32_t* record, size_t k) {
  for (size_t i = 0; i < k; ++i) out[i] = record[i];
}

void add_record(uint64_t* out, const uint32_t* record, size_t k) {
  for (size_t i = 0; i < k; ++i) out[i] += record[i];
}

// out = a - b - c (c may be null)
void difference(uint64_t* out, const uint64_t* a, const uint64_t* b, const uint64_t* c, size_t k) {
  for (size_t i = 0; i < k; ++i) out[i] = a[i] - b[i] - (c ? c[i] : 0);
}

SplitChoice make_choice(size_t column, uint16_t threshold, const MissingAssignment& a) {
  SplitChoice c;
  c.feature_index = static_cast<uint32_t>(column);
  c.score = a.score;
  c.threshold_bin = threshold;
  c.missing_direction = a.direction;
  return c;
}

// Weighted child impurity gain of (left, right) against `parent`, both sides non-empty.
double gain_of(double parent, const uint64_t* left, uint64_t nl, const uint64_t* right, uint64_t nr, size_t k,
               Criterion criterion) {
  const double total = static_cast<double>(nl + nr);
  double il = classification_impurity_of_sum(left, nullptr, k, nl, criterion);
  double ir = classification_impurity_of_sum(right, nullptr, k, nr, criterion);
  return parent - (static_cast<double>(nl) / total * il + static_cast<double>(nr) / total * ir);
}

// Observed non-missing bins: the observed list without the missing bin (always last).
std::span<const uint16_t> candidate_bins(const ClassHistogramView& hist) {
  std::span<const uint16_t> obs = hist.observed;
  if (!obs.empty() && obs.back() == hist.records - 1) obs = obs.first(obs.size() - 1);
  return obs;
}

// The class-count statistics of the threshold sweep (tree/sweep.h) over the non-missing rows:
// `present` holds their K counts; the first of equal scores wins. `left` is K counts of
// scratch, zero on entry. K = 0: the class count is only known at run time.
template <Criterion C, size_t K>
class PresentSweep {
 public:
  PresentSweep(const ClassHistogramView& hist, const uint64_t* present, uint64_t n_present, double present_impurity,
               size_t k_rt, uint64_t msl, uint64_t* left)
      : hist_(hist),
        present_(present),
        n_present_(n_present),
        present_impurity_(present_impurity),
        k_(K ? K : k_rt),
        msl_(msl),
        total_(static_cast<double>(n_present)),
        left_(left),
        right_heap_(K ? 0 : k_rt) {}

  void add_left(uint16_t t) {
    const uint32_t* record = hist_.record(t);
    for (size_t i = 0; i < k_; ++i) {
      left_[i] += record[i];
      n_left_ += record[i];
    }
  }
  bool admissible() {
    n_right_ = n_present_ - n_left_;
    return n_left_ >= msl_ && n_right_ >= msl_;
  }
  double score() {
    uint64_t* right = K ? right_local_ : right_heap_.data();
    for (size_t i = 0; i < k_; ++i) right[i] = present_[i] - left_[i];
    const double il = classification_impurity_fixed<C, K>(left_, k_, n_left_);
    const double ir = classification_impurity_fixed<C, K>(right, k_, n_right_);
    return present_impurity_ -
           (static_cast<double>(n_left_) / total_ * il + static_cast<double>(n_right_) / total_ * ir);
  }
  static bool beats(double s, std::optional<double> best) {
    return s > (best ? *best : -std::numeric_limits<double>::infinity());
  }

 private:
  const ClassHistogramView& hist_;
  const uint64_t* present_;
  uint64_t n_present_;
  double present_impurity_;
  size_t k_;
  uint64_t msl_;
  double total_;
  uint64_t* left_;
  uint64_t n_left_ = 0, n_right_ = 0;
  uint64_t right_local_[K ? K : 1];
  std::vector<uint64_t> right_heap_;
};

template <Criterion C, size_t K>
std::optional<uint16_t> scan_present_thresholds(const ClassHistogramView& hist, std::span<const uint16_t> cands,
                                                const uint64_t* present, uint64_t n_present, double present_impurity,
                                                size_t k_rt, uint64_t msl, uint64_t* left) {
  PresentSweep<C, K> sweep(hist, present, n_present, present_impurity, k_rt, msl, left);
  const std::optional<SweepBest> best = sweep_thresholds(sweep, cands);
  if (!best) return std::nullopt;
  return best->threshold;
}

template <Criterion C>
std::optional<uint16_t> scan_present_thresholds_for(const ClassHistogramView& hist, std::span<const uint16_t> cands,
                                                    const uint64_t* present, uint64_t n_present,
                                                    double present_impurity, size_t k, uint64_t msl, uint64_t* left) {
  switch (k) {
    case 2: return scan_present_thresholds<C, 2>(hist, cands, present, n_present, present_impurity, k, msl, left);
    case 3: return scan_present_thresholds<C, 3>(hist, cands, present, n_present, present_impurity, k, msl, left);
    default: return scan_present_thresholds<C, 0>(hist, cands, present, n_present, present_impurity, k, msl, left);
  }
}

std::optional<uint16_t> best_present_threshold(const ClassHistogramView& hist, std::span<const uint16_t> cands,
                                               const uint64_t* present, uint64_t n_present, double present_impurity,
                                               size_t k, uint64_t msl, Criterion criterion, uint64_t* left) {
  if (criterion == Criterion::Entropy)
    return scan_present_thresholds_for<Criterion::Entropy>(hist, cands, present, n_present, present_impurity, k, msl,
                                                           left);
  if (criterion != Criterion::Gini) unreachable("classification impurity only supports gini or entropy");
  return scan_present_thresholds_for<Criterion::Gini>(hist, cands, present, n_present, present_impurity, k, msl,
                                                      left);
}

// The class-count statistics of the threshold sweep (tree/sweep.h) with the missing rows
// assigned at every threshold (strategy Optimal, and a randomized tree's one threshold): a
// threshold scores with its better missing direction (tree/learners/missing.h), and the
// direction of the best threshold is kept. `left` and `right` are K counts of scratch, `left`
// zero on entry.
class MissingAssignmentSweep {
 public:
  MissingAssignmentSweep(const ClassHistogramView& hist, const ClassifierNode& node, const uint64_t* missing,
                         uint64_t n_missing, double node_impurity, size_t k, uint64_t msl, Criterion criterion,
                         uint64_t* left, uint64_t* right)
      : hist_(hist),
        node_(node),
        missing_(missing),
        n_missing_(n_missing),
        node_impurity_(node_impurity),
        k_(k),
        msl_(msl),
        criterion_(criterion),
        left_(left),
        right_(right) {}

  void add_left(uint16_t t) { add_record(left_, hist_.record(t), k_); }
  bool admissible() {
    const uint64_t n_left = sum_of(left_, k_);
    difference(right_, node_.counts, left_, missing_, k_);
    const uint64_t n_right = node_.n - n_left - n_missing_;
    current_ = choose_missing_direction({left_, n_left}, {right_, n_right}, {missing_, n_missing_}, k_,
                                        node_impurity_, criterion_, msl_);
    return current_.has_value();
  }
  double score() const { return current_->score; }
  static bool beats(double s, std::optional<double> best) {
    return s > (best ? *best : -std::numeric_limits<double>::infinity());
  }
  void taken() { direction_ = current_->direction; }

  // The choice of a threshold the sweep returned.
  SplitChoice choice(size_t column, const SweepBest& best) const {
    return make_choice(column, best.threshold, MissingAssignment{best.score, direction_});
  }

 private:
  const ClassHistogramView& hist_;
  const ClassifierNode& node_;
  const uint64_t* missing_;
  uint64_t n_missing_;
  double node_impurity_;
  size_t k_;
  uint64_t msl_;
  Criterion criterion_;
  uint64_t* left_;
  uint64_t* right_;
  std::optional<MissingAssignment> current_;
  MissingBranchDirection direction_ = MissingBranchDirection::Node;
};

std::optional<SplitChoice> score_numeric_cart(const ClassifierContext& ctx, const ClassHistogramView& hist,
                                                      size_t column, const ClassifierNode& node) {
  std::span<const uint16_t> cands = candidate_bins(hist);
  if (cands.size() < 2) return std::nullopt;
  const size_t k = ctx.classes;
  const size_t msl = ctx.options->min_samples_leaf;
  const Criterion crit = ctx.criterion;
  // Four count lists; on the stack for up to 16 classes (this runs once per column and node).
  uint64_t local[64];
  std::vector<uint64_t> heap;
  uint64_t* left = local;
  if (4 * k <= 64) {
    std::fill(local, local + 4 * k, 0);
  } else {
    heap.assign(4 * k, 0);
    left = heap.data();
  }
  uint64_t* right = left + k;
  uint64_t* missing = right + k;
  uint64_t* present = missing + k;
  load_record(missing, hist.missing(), k);
  const uint64_t n_missing = sum_of(missing, k);
  const double node_impurity = classification_impurity_of_sum(node.counts, nullptr, k, node.n, crit);

  if (ctx.options->strategy_for(column) == MissingValueStrategy::Optimal) {
    MissingAssignmentSweep sweep(hist, node, missing, n_missing, node_impurity, k, msl, crit, left, right);
    const std::optional<SweepBest> best = sweep_thresholds(sweep, cands);
    if (!best) return std::nullopt;
    return sweep.choice(column, *best);
  }

  // Heuristic: the threshold from the non-missing rows alone, then the direction once.
  difference(present, node.counts, missing, nullptr, k);
  const uint64_t n_present = node.n - n_missing;
  const double present_impurity = classification_impurity_of_sum(present, nullptr, k, n_present, crit);
  std::optional<uint16_t> best_t = best_present_threshold(hist, cands, present, n_present, present_impurity, k, msl,
                                                          crit, left);
  if (!best_t) return std::nullopt;
  std::fill(left, left + k, 0);
  for (uint16_t t : cands) {
    if (t > *best_t) break;
    add_record(left, hist.record(t), k);
  }
  uint64_t n_left = sum_of(left, k);
  difference(right, present, left, nullptr, k);
  auto a = choose_missing_direction({left, n_left}, {right, n_present - n_left}, {missing, n_missing}, k,
                                    node_impurity, crit, msl);
  if (!a) return std::nullopt;
  return make_choice(column, *best_t, *a);
}

std::optional<SplitChoice> score_numeric_randomized(const ClassifierContext& ctx,
                                                            const ClassHistogramView& hist, size_t column,
                                                            const ClassifierNode& node) {
  std::span<const uint16_t> cands = candidate_bins(hist);
  auto t = choose_random_threshold_with_digest(cands, column, node.row_digest, kClassifierThresholdSalt);
  if (!t) return std::nullopt;
  const size_t k = ctx.classes;
  std::vector<uint64_t> buf(3 * k, 0);
  uint64_t* left = buf.data();
  uint64_t* right = left + k;
  uint64_t* missing = right + k;
  load_record(missing, hist.missing(), k);
  const double node_impurity = classification_impurity_of_sum(node.counts, nullptr, k, node.n, ctx.criterion);
  MissingAssignmentSweep sweep(hist, node, missing, sum_of(missing, k), node_impurity, k,
                               ctx.options->min_samples_leaf, ctx.criterion, left, right);
  const std::optional<SweepBest> best = score_threshold(sweep, cands, *t);
  if (!best) return std::nullopt;
  return sweep.choice(column, *best);
}

}  // namespace

std::optional<SplitChoice> score_binary_cart_split_choice_from_counts(const ClassifierContext& ctx,
                                                                              size_t column,
                                                                              const uint64_t* false_counts,
                                                                              const uint64_t* true_counts,
                                                                              const uint64_t* missing_counts) {
  const size_t k = ctx.classes;
  const uint64_t msl = ctx.options->min_samples_leaf;
  const Criterion crit = ctx.criterion;
  const uint64_t nf = sum_of(false_counts, k), nt = sum_of(true_counts, k), nm = sum_of(missing_counts, k);
  std::vector<uint64_t> all(k);
  for (size_t i = 0; i < k; ++i) all[i] = false_counts[i] + true_counts[i] + missing_counts[i];
  if (ctx.options->strategy_for(column) == MissingValueStrategy::Heuristic) {
    if (nf < msl || nt < msl) return std::nullopt;
    double present = classification_impurity_of_sum(false_counts, true_counts, k, nf + nt, crit);
    double g = gain_of(present, false_counts, nf, true_counts, nt, k, crit);
    if (!std::isfinite(g)) return std::nullopt;
  }
  double node_impurity = classification_impurity_of_sum(all.data(), nullptr, k, nf + nt + nm, crit);
  auto a = choose_missing_direction({false_counts, nf}, {true_counts, nt}, {missing_counts, nm}, k, node_impurity,
                                    crit, msl);
  if (!a) return std::nullopt;
  return make_choice(column, 0, *a);
}

std::optional<SplitChoice> score_binary_split_choice_from_hist(const ClassifierContext& ctx,
                                                                       const ClassHistogramView& hist, size_t column,
                                                                       const ClassifierNode& node, TreeType tree_type) {
  if (tree_type != TreeType::Cart && tree_type != TreeType::Randomized) return std::nullopt;
  if (hist.binary) {
    const size_t k = ctx.classes;
    std::vector<uint64_t> buf(3 * k);
    load_record(buf.data(), hist.false_side(), k);
    load_record(buf.data() + k, hist.true_side(), k);
    load_record(buf.data() + 2 * k, hist.missing(), k);
    return score_binary_cart_split_choice_from_counts(ctx, column, buf.data(), buf.data() + k, buf.data() + 2 * k);
  }
  if (tree_type == TreeType::Cart) return score_numeric_cart(ctx, hist, column, node);
  return score_numeric_randomized(ctx, hist, column, node);
}

}  // namespace kestrune

namespace kestrune {

std::vector<SplitChoice> score_node_candidates(const ClassifierContext& ctx, const ClassifierNode& node,
                                                       const HistogramList<uint32_t>& hist,
                                                       std::span<const size_t> candidates, const Parallel& par) {
  auto score_column = [&](size_t c) {
    if (!hist.present(c)) unreachable("candidate column without a histogram");
    return score_binary_split_choice_from_hist(ctx, hist.column(c), c, node, ctx.tree_type);
  };
  return score_candidates(candidates, score_column, par);
}

}  // namespace kestrune
