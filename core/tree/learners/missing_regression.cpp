#include "tree/learners/missing_regression.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "common/float_order.h"
#include "tree/impurity.h"

namespace kestrune {

namespace {

// Order statistics over the node's sorted targets. Two sets of sorted positions are tracked:
// the left rows (growing as the threshold rises) and the missing rows; every side is one of
//   L = left, LM = left | missing, R = all \ (left | missing), RM = all \ left.
// Positions are bits in 64-position blocks with a member count per 64 blocks ("superblock").
// A column inserts every row but asks only a few medians per threshold, so inserts are O(1)
// (one bit, one count) and a query scans superblock counts, then one superblock's blocks.
class SortedSides {
 public:
  enum Side { L, LM, R, RM };

  explicit SortedSides(size_t n)
      : n_(n), blocks_((n + 63) / 64), supers_((blocks_ + 63) / 64), left_bits_(blocks_, 0),
        missing_bits_(blocks_, 0), left_count_(supers_, 0), missing_count_(supers_, 0) {}
  void add_left(uint32_t pos) { add(left_bits_, left_count_, pos); }
  void add_missing(uint32_t pos) { add(missing_bits_, missing_count_, pos); }

  // 0-based sorted position of the k-th (1-based) member of a side; k is at most its size.
  size_t kth(size_t k, Side side) const {
    size_t rest = k;
    size_t sb = 0;
    for (; sb + 1 < supers_; ++sb) {
      size_t v = combine(side, 4096, left_count_[sb], missing_count_[sb]);
      if (v >= rest) break;
      rest -= v;
    }
    for (size_t b = sb * 64; b < blocks_; ++b) {
      uint64_t w = members(side, b);
      size_t c = static_cast<size_t>(std::popcount(w));
      if (c >= rest) return b * 64 + select_bit(w, rest);
      rest -= c;
    }
    unreachable("order statistic beyond the side's size");
  }

  // Median of a side with `count` members (count >= 1), as median_of computes it.
  double median(const std::vector<double>& sorted, size_t count, Side side) const {
    if (count % 2 == 1) return sorted[kth((count + 1) / 2, side)];
    double a = sorted[kth(count / 2, side)];
    double b = sorted[kth(count / 2 + 1, side)];
    return (a + b) * 0.5;
  }

 private:
  static size_t combine(Side side, size_t all, size_t left, size_t missing) {
    switch (side) {
      case L: return left;
      case LM: return left + missing;
      case R: return all - left - missing;
      case RM: return all - left;
    }
    return 0;
  }
  uint64_t members(Side side, size_t block) const {
    uint64_t valid = ~uint64_t{0};
    if (block + 1 == blocks_ && n_ % 64 != 0) valid = (uint64_t{1} << (n_ % 64)) - 1;
    uint64_t l = left_bits_[block], m = missing_bits_[block];
    switch (side) {
      case L: return l;
      case LM: return l | m;
      case R: return valid & ~(l | m);
      case RM: return valid & ~l;
    }
    return 0;
  }
  // Position of the r-th (1-based) set bit.
  static size_t select_bit(uint64_t word, size_t r) {
    size_t base = 0;
    for (unsigned width : {32u, 16u, 8u}) {
      uint64_t low = word & ((uint64_t{1} << width) - 1);
      size_t c = static_cast<size_t>(std::popcount(low));
      if (c < r) {
        r -= c;
        word >>= width;
        base += width;
      } else {
        word = low;
      }
    }
    for (size_t i = 1; i < r; ++i) word &= word - 1;
    return base + static_cast<size_t>(std::countr_zero(word));
  }
  static void add(std::vector<uint64_t>& bits, std::vector<uint32_t>& counts, uint32_t pos) {
    bits[pos / 64] |= uint64_t{1} << (pos % 64);
    counts[pos / 4096] += 1;
  }

  size_t n_;
  size_t blocks_;
  size_t supers_;
  std::vector<uint64_t> left_bits_, missing_bits_;
  std::vector<uint32_t> left_count_, missing_count_;
};

// Accumulators of one pass: one per (threshold position, side). Each is a row-order fold
// starting at +0.0, so a row that is not a member can be skipped without changing a bit.
struct SideAccumulators {
  std::vector<double> l, r, lm, rm;
  void reset(size_t p) {
    l.assign(p, 0.0);
    r.assign(p, 0.0);
    lm.assign(p, 0.0);
    rm.assign(p, 0.0);
  }
};

// One pass over the node's rows. term(y, w, centre) is what a member row adds to a side whose
// centre (mean or median) is `centre`; `centres` holds one centre per accumulator.
template <bool WithMissing, bool W, typename Term>
[[gnu::always_inline]] inline void accumulate_sides(std::span<const double> targets, const double* weights,
                                                    std::span<const uint16_t> slot,
                                                    std::span<const uint32_t> split, const SideAccumulators& centres,
                                                    SideAccumulators& acc, Term term) {
  const size_t p_count = acc.l.size();
  double* __restrict al = acc.l.data();
  double* __restrict ar = acc.r.data();
  double* __restrict alm = acc.lm.data();
  double* __restrict arm = acc.rm.data();
  const double* __restrict cl = centres.l.data();
  const double* __restrict cr = centres.r.data();
  const double* __restrict clm = centres.lm.data();
  const double* __restrict crm = centres.rm.data();
  for (size_t i = 0; i < targets.size(); ++i) {
    const double y = targets[i];
    double w = 1.0;
    if constexpr (W) w = weights[i];
    const uint16_t s = slot[i];
    if (s == ColumnSides::kMissingSlot) {
      if constexpr (WithMissing) {
        for (size_t p = 0; p < p_count; ++p) {
          alm[p] += term(y, w, clm[p]);
          arm[p] += term(y, w, crm[p]);
        }
      }
      continue;
    }
    const size_t k = split[s];  // thresholds before k put this row on the right
    for (size_t p = 0; p < k; ++p) {
      ar[p] += term(y, w, cr[p]);
      if constexpr (WithMissing) arm[p] += term(y, w, crm[p]);
    }
    for (size_t p = k; p < p_count; ++p) {
      al[p] += term(y, w, cl[p]);
      if constexpr (WithMissing) alm[p] += term(y, w, clm[p]);
    }
  }
}

// The accumulator loops are element-wise over thresholds (no reassociation), so wider vectors
// give bit-identical sums; the AVX2 copy is taken when the processor has it.
template <bool W, typename Term>
void run_pass_baseline(bool with_missing, std::span<const double> targets, const double* weights,
                       std::span<const uint16_t> slot, std::span<const uint32_t> split,
                       const SideAccumulators& centres, SideAccumulators& acc, Term term) {
  if (with_missing)
    accumulate_sides<true, W>(targets, weights, slot, split, centres, acc, term);
  else
    accumulate_sides<false, W>(targets, weights, slot, split, centres, acc, term);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <bool W, typename Term>
[[gnu::target("avx2")]] void run_pass_avx2(bool with_missing, std::span<const double> targets, const double* weights,
                                           std::span<const uint16_t> slot, std::span<const uint32_t> split,
                                           const SideAccumulators& centres, SideAccumulators& acc, Term term) {
  if (with_missing)
    accumulate_sides<true, W>(targets, weights, slot, split, centres, acc, term);
  else
    accumulate_sides<false, W>(targets, weights, slot, split, centres, acc, term);
}
#endif

// `weights` is read only by the weighted instance (W); the unweighted terms ignore w.
template <bool W, typename Term>
void run_pass(bool with_missing, std::span<const double> targets, const double* weights,
              std::span<const uint16_t> slot, std::span<const uint32_t> split, const SideAccumulators& centres,
              SideAccumulators& acc, Term term) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    run_pass_avx2<W>(with_missing, targets, weights, slot, split, centres, acc, term);
    return;
  }
#endif
  run_pass_baseline<W>(with_missing, targets, weights, slot, split, centres, acc, term);
}

struct PlainSum {
  double operator()(double y, double, double) const { return y; }
};
struct SquaredDeviation {
  double operator()(double y, double, double centre) const {
    double d = y - centre;
    return d * d;
  }
};
struct AbsoluteDeviation {
  double operator()(double y, double, double centre) const { return std::abs(y - centre); }
};
struct WeightedSum {
  double operator()(double y, double w, double) const { return w * y; }
};
struct WeightedSquaredDeviation {
  double operator()(double y, double w, double centre) const {
    double d = y - centre;
    return w * (d * d);
  }
};
struct WeightedAbsoluteDeviation {
  double operator()(double y, double w, double centre) const { return w * std::abs(y - centre); }
};

// Prefix sums of weights over sorted positions (a Fenwick tree): add at a position, sum of
// positions [0, k).
class WeightPrefix {
 public:
  explicit WeightPrefix(size_t n) : t_(n + 1, 0.0) {}
  void add(size_t pos, double w) {
    for (size_t i = pos + 1; i < t_.size(); i += i & (~i + 1)) t_[i] += w;
  }
  double before(size_t k) const {
    double s = 0.0;
    for (size_t i = k; i > 0; i -= i & (~i + 1)) s += t_[i];
    return s;
  }

 private:
  std::vector<double> t_;
};

// Weighted medians of the four sides of the thresholds, from the node's sorted targets: the
// weighted_median rule (the first sorted value at which the side's running weight reaches
// half its weight; exactly half: the mean with the side's next value). The left rows join as
// the threshold rises (as SortedSides does for counts); a side's running weight at a sorted
// position is read from prefix sums of the whole node, the left rows and the missing rows, so
// a median costs O(log^2 n) rather than a pass over the rows. Each weight is > 0.
class WeightedSortedSides {
 public:
  enum Side { L, LM, R, RM };

  WeightedSortedSides(const std::vector<double>& sorted, std::vector<double> weight, std::vector<uint8_t> missing)
      : sorted_(sorted), weight_(std::move(weight)), missing_(std::move(missing)), left_(sorted.size(), 0),
        all_(sorted.size()), left_sum_(sorted.size()), missing_sum_(sorted.size()) {
    for (size_t k = 0; k < sorted.size(); ++k) {
      all_.add(k, weight_[k]);
      if (missing_[k]) missing_sum_.add(k, weight_[k]);
    }
  }
  void add_left(uint32_t pos) {
    left_[pos] = 1;
    left_sum_.add(pos, weight_[pos]);
  }

  // Median of a side of weight `total` (at least one row).
  double median(Side side, double total) const {
    const size_t n = sorted_.size();
    const double half = total * 0.5;
    // Smallest k with running weight through position k >= half.
    size_t lo = 0, hi = n - 1;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (running(side, mid + 1) >= half)
        hi = mid;
      else
        lo = mid + 1;
    }
    // The member the walk stops at: k itself when it belongs to the side, else the last
    // member before it (the running weight only grows at members).
    size_t k = lo;
    while (k > 0 && !member(side, k)) --k;
    if (!member(side, k)) {
      k = lo;
      while (k + 1 < n && !member(side, k)) ++k;
    }
    if (running(side, k + 1) == half)
      for (size_t j = k + 1; j < n; ++j)
        if (member(side, j)) return (sorted_[k] + sorted_[j]) * 0.5;
    return sorted_[k];
  }

 private:
  bool member(Side side, size_t k) const {
    const bool m = missing_[k], l = left_[k];
    switch (side) {
      case L: return l;
      case LM: return l || m;
      case R: return !l && !m;
      case RM: return !l;
    }
    return false;
  }
  double running(Side side, size_t k) const {
    switch (side) {
      case L: return left_sum_.before(k);
      case LM: return left_sum_.before(k) + missing_sum_.before(k);
      case R: return all_.before(k) - left_sum_.before(k) - missing_sum_.before(k);
      case RM: return all_.before(k) - left_sum_.before(k);
    }
    return 0.0;
  }

  const std::vector<double>& sorted_;
  std::vector<double> weight_;
  std::vector<uint8_t> missing_;
  std::vector<uint8_t> left_;
  WeightPrefix all_, left_sum_, missing_sum_;
};

}  // namespace

template <bool W>
ColumnSidesOf<W>::ColumnSidesOf(const DataView& view, size_t column, const RegressionNodeDataOf<W>& node) {
  const ColumnData& col = view.columns[column];
  const size_t n = node.rows.size();
  const uint32_t* rows = node.rows.data();
  binary_ = col.boolean;
  slot_.resize(n);
  const uint16_t missing_code = col.missing_code;
  uint16_t max_bin = 0;
  with_column_reader(view, column, [&](auto reader) {
    for (size_t i = 0; i < n; ++i) {
      uint16_t b = reader[rows[i]];
      slot_[i] = b;
      if (b != missing_code && b > max_bin) max_bin = b;
    }
  });
  if (binary_) {
    bins_ = {0};
    slot_count_.assign(2, 0);
    for (size_t i = 0; i < n; ++i) {
      uint16_t b = slot_[i];
      if (b == missing_code) {
        slot_[i] = kMissingSlot;
        ++missing_;
      } else if (b <= 1) {
        ++slot_count_[b];
      } else {
        unreachable("observed binary feature must expose boolean values");
      }
    }
  } else {
    std::vector<uint16_t> slot_of(size_t(max_bin) + 1, 0);
    std::vector<uint8_t> seen(size_t(max_bin) + 1, 0);
    for (size_t i = 0; i < n; ++i)
      if (slot_[i] != missing_code) seen[slot_[i]] = 1;
    for (size_t b = 0; b <= max_bin; ++b)
      if (seen[b]) {
        slot_of[b] = static_cast<uint16_t>(bins_.size());
        bins_.push_back(static_cast<uint16_t>(b));
      }
    slot_count_.assign(bins_.size(), 0);
    for (size_t i = 0; i < n; ++i) {
      uint16_t b = slot_[i];
      if (b == missing_code) {
        slot_[i] = kMissingSlot;
        ++missing_;
      } else {
        slot_[i] = slot_of[b];
        ++slot_count_[slot_[i]];
      }
    }
  }
  present_ = n - missing_;
  cumulative_.resize(slot_count_.size());
  size_t run = 0;
  for (size_t s = 0; s < slot_count_.size(); ++s) cumulative_[s] = run += slot_count_[s];
  if constexpr (W) {
    // Weights per slot (binary columns: false, true), each summed in row order.
    std::vector<double> slot_weight(slot_count_.size(), 0.0);
    for (size_t i = 0; i < n; ++i) {
      if (slot_[i] == kMissingSlot)
        missing_weight_ += node.weights[i];
      else
        slot_weight[slot_[i]] += node.weights[i];
    }
    cumulative_weight_.resize(slot_weight.size());
    double w = 0.0;
    for (size_t s = 0; s < slot_weight.size(); ++s) cumulative_weight_[s] = w += slot_weight[s];
    present_weight_ = w;
  }
}

template <bool W>
double ColumnSidesOf<W>::present_loss(const RegressionNodeDataOf<W>& node, Criterion criterion) const {
  if (missing_ == 0) return node.loss;
  std::vector<double> kept, kept_weights;
  kept.reserve(present_);
  for (size_t i = 0; i < slot_.size(); ++i)
    if (slot_[i] != kMissingSlot) {
      kept.push_back(node.targets[i]);
      if constexpr (W) kept_weights.push_back(node.weights[i]);
    }
  if constexpr (W) return weighted_regression_loss(kept, kept_weights, criterion);
  return regression_loss(kept, criterion);
}

template <bool W>
void ColumnSidesOf<W>::side_losses(const RegressionNodeDataOf<W>& node, Criterion criterion,
                                   std::span<const uint32_t> js, bool with_missing,
                                   std::vector<SideLosses>& out) const {
  const size_t p_count = js.size();
  out.assign(p_count, SideLosses{});
  if (p_count == 0) return;
  with_missing = with_missing && missing_ > 0;
  // split[s]: how many of the thresholds lie below slot s (those put slot s on the right).
  std::vector<uint32_t> split(slot_count_.size());
  for (size_t s = 0, p = 0; s < split.size(); ++s) {
    while (p < p_count && js[p] < s) ++p;
    split[s] = static_cast<uint32_t>(p);
  }
  auto counts = [&](size_t p) {
    size_t nl = cumulative_[js[p]];
    return std::array<size_t, 4>{nl, present_ - nl, nl + missing_, present_ - nl + missing_};
  };
  SideAccumulators centres, acc;
  centres.reset(p_count);
  acc.reset(p_count);
  const double* weights = nullptr;
  if constexpr (W) weights = node.weights.data();

  if constexpr (W) {
    // Side weights: L, R, L u M, R u M.
    auto side_weights = [&](size_t p) {
      const double wl = cumulative_weight_[js[p]];
      const double wr = present_weight_ - wl;
      return std::array<double, 4>{wl, wr, wl + missing_weight_, wr + missing_weight_};
    };
    if (criterion == Criterion::Mean) {
      run_pass<W>(with_missing, node.targets, weights, slot_, split, centres, acc, WeightedSum{});
      for (size_t p = 0; p < p_count; ++p) {
        auto c = counts(p);
        auto w = side_weights(p);
        centres.l[p] = c[0] ? acc.l[p] / w[0] : 0.0;
        centres.r[p] = c[1] ? acc.r[p] / w[1] : 0.0;
        centres.lm[p] = c[2] ? acc.lm[p] / w[2] : 0.0;
        centres.rm[p] = c[3] ? acc.rm[p] / w[3] : 0.0;
      }
      acc.reset(p_count);
      run_pass<W>(with_missing, node.targets, weights, slot_, split, centres, acc, WeightedSquaredDeviation{});
    } else if (criterion == Criterion::Median) {
      if (node.order == nullptr) unreachable("median scoring needs the node's sorted targets");
      const TargetOrder& order = *node.order;
      const size_t n = slot_.size();
      std::vector<double> sorted_weight(n);
      std::vector<uint8_t> sorted_missing(n, 0);
      for (size_t i = 0; i < n; ++i) {
        sorted_weight[order.rank[i]] = node.weights[i];
        sorted_missing[order.rank[i]] = slot_[i] == kMissingSlot;
      }
      WeightedSortedSides sides(order.sorted, std::move(sorted_weight), std::move(sorted_missing));
      // Row positions grouped by slot (counting sort), so slot j's rows join the left side at once.
      std::vector<uint32_t> start(slot_count_.size() + 1, 0);
      for (size_t s = 0; s < slot_count_.size(); ++s) start[s + 1] = start[s] + static_cast<uint32_t>(slot_count_[s]);
      std::vector<uint32_t> by_slot(present_);
      {
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        for (size_t i = 0; i < n; ++i)
          if (slot_[i] != kMissingSlot) by_slot[fill[slot_[i]]++] = static_cast<uint32_t>(i);
      }
      size_t next_slot = 0;
      for (size_t p = 0; p < p_count; ++p) {
        for (; next_slot <= js[p]; ++next_slot)
          for (uint32_t k = start[next_slot]; k < start[next_slot + 1]; ++k) sides.add_left(order.rank[by_slot[k]]);
        auto c = counts(p);
        auto w = side_weights(p);
        using S = WeightedSortedSides;
        if (c[0]) centres.l[p] = sides.median(S::L, w[0]);
        if (c[1]) centres.r[p] = sides.median(S::R, w[1]);
        if (with_missing) {
          if (c[2]) centres.lm[p] = sides.median(S::LM, w[2]);
          if (c[3]) centres.rm[p] = sides.median(S::RM, w[3]);
        }
      }
      run_pass<W>(with_missing, node.targets, weights, slot_, split, centres, acc, WeightedAbsoluteDeviation{});
    } else {
      unreachable("regression split scoring only supports mean or median");
    }
  } else if (criterion == Criterion::Mean) {
    run_pass<W>(with_missing, node.targets, weights, slot_, split, centres, acc, PlainSum{});
    for (size_t p = 0; p < p_count; ++p) {
      auto c = counts(p);
      // An empty side never receives a row, so its centre is never read.
      centres.l[p] = c[0] ? acc.l[p] / static_cast<double>(c[0]) : 0.0;
      centres.r[p] = c[1] ? acc.r[p] / static_cast<double>(c[1]) : 0.0;
      centres.lm[p] = c[2] ? acc.lm[p] / static_cast<double>(c[2]) : 0.0;
      centres.rm[p] = c[3] ? acc.rm[p] / static_cast<double>(c[3]) : 0.0;
    }
    acc.reset(p_count);
    run_pass<W>(with_missing, node.targets, weights, slot_, split, centres, acc, SquaredDeviation{});
  } else if (criterion == Criterion::Median) {
    if (node.order == nullptr) unreachable("median scoring needs the node's sorted targets");
    const TargetOrder& order = *node.order;
    const size_t n = slot_.size();
    SortedSides tree(n);
    // Row positions grouped by slot (counting sort), so slot j's rows join the left side at once.
    std::vector<uint32_t> start(slot_count_.size() + 1, 0);
    for (size_t s = 0; s < slot_count_.size(); ++s) start[s + 1] = start[s] + static_cast<uint32_t>(slot_count_[s]);
    std::vector<uint32_t> by_slot(present_);
    {
      std::vector<uint32_t> fill(start.begin(), start.end() - 1);
      for (size_t i = 0; i < n; ++i) {
        if (slot_[i] == kMissingSlot)
          tree.add_missing(order.rank[i]);
        else
          by_slot[fill[slot_[i]]++] = static_cast<uint32_t>(i);
      }
    }
    size_t next_slot = 0;
    for (size_t p = 0; p < p_count; ++p) {
      for (; next_slot <= js[p]; ++next_slot)
        for (uint32_t k = start[next_slot]; k < start[next_slot + 1]; ++k) tree.add_left(order.rank[by_slot[k]]);
      auto c = counts(p);
      const auto& s = order.sorted;
      if (c[0]) centres.l[p] = tree.median(s, c[0], SortedSides::L);
      if (c[1]) centres.r[p] = tree.median(s, c[1], SortedSides::R);
      if (with_missing) {
        if (c[2]) centres.lm[p] = tree.median(s, c[2], SortedSides::LM);
        if (c[3]) centres.rm[p] = tree.median(s, c[3], SortedSides::RM);
      }
    }
    run_pass<W>(with_missing, node.targets, weights, slot_, split, centres, acc, AbsoluteDeviation{});
  } else {
    unreachable("regression split scoring only supports mean or median");
  }
  for (size_t p = 0; p < p_count; ++p) out[p] = SideLosses{acc.l[p], acc.r[p], acc.lm[p], acc.rm[p]};
}

std::optional<SplitChoice> choose_missing_direction(size_t n_left, size_t n_right, size_t n_missing,
                                                              const SideLosses& losses, double parent_loss,
                                                              size_t min_samples_leaf, uint32_t feature,
                                                              uint16_t threshold) {
  const size_t msl = min_samples_leaf;
  auto make = [&](double score, MissingBranchDirection d) {
    return SplitChoice{feature, score, threshold, d};
  };
  if (n_missing == 0) {
    if (n_left < msl || n_right < msl) return std::nullopt;
    return make(parent_loss - (losses.l + losses.r), MissingBranchDirection::Node);
  }
  const bool left_ok = n_left + n_missing >= msl && n_right >= msl;
  const bool right_ok = n_left >= msl && n_right + n_missing >= msl;
  if (left_ok) {
    double left_score = parent_loss - (losses.lm + losses.r);
    if (!right_ok) return make(left_score, MissingBranchDirection::Left);
    double right_score = parent_loss - (losses.l + losses.rm);
    if (total_greater(left_score, right_score)) return make(left_score, MissingBranchDirection::Left);
    return make(right_score, MissingBranchDirection::Right);
  }
  if (right_ok) return make(parent_loss - (losses.l + losses.rm), MissingBranchDirection::Right);
  return std::nullopt;
}

std::optional<SplitChoice> choose_missing_direction(const WeightedSideSizes& z, const SideLosses& losses,
                                                    double parent_loss, const LeafLimits& limits, uint32_t feature,
                                                    uint16_t threshold) {
  auto keeps = [&](size_t n, double w) { return n >= limits.rows && w >= limits.weight; };
  auto make = [&](double score, MissingBranchDirection d) { return SplitChoice{feature, score, threshold, d}; };
  if (z.n_missing == 0) {
    if (!keeps(z.n_left, z.w_left) || !keeps(z.n_right, z.w_right)) return std::nullopt;
    return make(parent_loss - (losses.l + losses.r), MissingBranchDirection::Node);
  }
  const bool left_ok = keeps(z.n_left + z.n_missing, z.w_left + z.w_missing) && keeps(z.n_right, z.w_right);
  const bool right_ok = keeps(z.n_left, z.w_left) && keeps(z.n_right + z.n_missing, z.w_right + z.w_missing);
  if (left_ok) {
    double left_score = parent_loss - (losses.lm + losses.r);
    if (!right_ok) return make(left_score, MissingBranchDirection::Left);
    double right_score = parent_loss - (losses.l + losses.rm);
    if (total_greater(left_score, right_score)) return make(left_score, MissingBranchDirection::Left);
    return make(right_score, MissingBranchDirection::Right);
  }
  if (right_ok) return make(parent_loss - (losses.l + losses.rm), MissingBranchDirection::Right);
  return std::nullopt;
}

std::optional<SplitChoice> evaluate_regression_missing_assignment(
    const DataView& view, std::span<const double> targets, size_t feature, std::span<const uint32_t> rows,
    double parent_loss, Criterion criterion, size_t min_samples_leaf, uint16_t threshold) {
  const ColumnData& col = view.columns[feature];
  std::vector<double> l, r, m, lm, rm;
  with_column_reader(view, feature, [&](auto reader) {
    for (size_t i = 0; i < rows.size(); ++i) {
      uint16_t b = reader[rows[i]];
      double y = targets[i];
      if (b == col.missing_code) {
        m.push_back(y);
        lm.push_back(y);
        rm.push_back(y);
      } else if (col.boolean ? b == 0 : b <= threshold) {
        l.push_back(y);
        lm.push_back(y);
      } else {
        r.push_back(y);
        rm.push_back(y);
      }
    }
  });
  SideLosses losses{regression_loss(l, criterion), regression_loss(r, criterion), regression_loss(lm, criterion),
                    regression_loss(rm, criterion)};
  uint16_t t = col.boolean ? uint16_t{0} : threshold;
  return choose_missing_direction(l.size(), r.size(), m.size(), losses, parent_loss, min_samples_leaf,
                                  static_cast<uint32_t>(feature), t);
}

namespace {

template <bool W>
uint16_t threshold_of(const ColumnSidesOf<W>& sides, size_t j) { return sides.binary() ? uint16_t{0} : sides.bins()[j]; }

// The direction choice of threshold slot j from its sizes and losses.
template <bool W>
std::optional<SplitChoice> choose_for(const RegressionSearch& search, size_t column, const ColumnSidesOf<W>& sides,
                                      size_t j, const SideLosses& losses, double parent_loss) {
  const size_t nl = sides.left_count(j);
  const LeafLimits limits = search.leaf_limits();
  if constexpr (W) {
    const double wl = sides.left_weight(j);
    const WeightedSideSizes z{nl, sides.present() - nl, sides.missing(), wl, sides.present_weight() - wl,
                              sides.missing_weight()};
    return choose_missing_direction(z, losses, parent_loss, limits, static_cast<uint32_t>(column),
                                    threshold_of(sides, j));
  } else {
    return choose_missing_direction(nl, sides.present() - nl, sides.missing(), losses, parent_loss, limits.rows,
                                    static_cast<uint32_t>(column), threshold_of(sides, j));
  }
}

// Whether both sides of threshold slot j over the non-missing rows may become leaves.
template <bool W>
bool present_sides_keep(const ColumnSidesOf<W>& sides, size_t j, const LeafLimits& limits) {
  const size_t nl = sides.left_count(j), nr = sides.present() - nl;
  if (nl < limits.rows || nr < limits.rows) return false;
  if constexpr (W) {
    const double wl = sides.left_weight(j);
    return wl >= limits.weight && sides.present_weight() - wl >= limits.weight;
  }
  return true;
}

// Whether threshold slot j has an admissible direction for the missing rows.
template <bool W>
bool some_direction_keeps(const ColumnSidesOf<W>& sides, size_t j, const LeafLimits& limits) {
  const size_t nm = sides.missing();
  const size_t nl = sides.left_count(j), nr = sides.present() - nl;
  double wl = 0.0, wr = 0.0, wm = 0.0;
  if constexpr (W) {
    wl = sides.left_weight(j);
    wr = sides.present_weight() - wl;
    wm = sides.missing_weight();
  }
  auto keeps = [&](size_t n, double w) { return n >= limits.rows && (!W || w >= limits.weight); };
  const bool left_ok = keeps(nl + nm, wl + wm) && keeps(nr, wr);
  const bool right_ok = keeps(nl, wl) && keeps(nr + nm, wr + wm);
  return left_ok || right_ok;
}

template <bool W>
std::optional<SplitChoice> direction_for(const RegressionSearch& search, size_t column,
                                         const RegressionNodeDataOf<W>& node, const ColumnSidesOf<W>& sides, size_t j,
                                         double parent_loss) {
  std::vector<SideLosses> losses;
  uint32_t js[1] = {static_cast<uint32_t>(j)};
  sides.side_losses(node, search.criterion, js, true, losses);
  return choose_for<W>(search, column, sides, j, losses[0], parent_loss);
}

}  // namespace

template <bool W>
std::optional<SplitChoice> score_split_heuristic_missing_assignment(const RegressionSearch& search, size_t column,
                                                                    const RegressionNodeDataOf<W>& node,
                                                                    const ColumnSidesOf<W>& sides) {
  const LeafLimits limits = search.leaf_limits();
  if (sides.present() == 0) return std::nullopt;
  // Binary columns have a single threshold (slot 0); numeric ones every distinct bin.
  const size_t thresholds = sides.binary() ? 1 : sides.slots();
  std::vector<uint32_t> admissible;
  for (size_t j = 0; j < thresholds; ++j)
    if (present_sides_keep(sides, j, limits)) admissible.push_back(static_cast<uint32_t>(j));
  if (admissible.empty()) return std::nullopt;
  const double parent = sides.present_loss(node, search.criterion);
  size_t best = 0;
  if (!sides.binary()) {
    std::vector<SideLosses> losses;
    sides.side_losses(node, search.criterion, admissible, false, losses);
    double best_score = 0.0;
    for (size_t p = 0; p < admissible.size(); ++p) {
      double score = parent - (losses[p].l + losses[p].r);
      // A later (higher) threshold replaces the best on an equal score.
      if (p == 0 || total_greater_equal(score, best_score)) {
        best = p;
        best_score = score;
      }
    }
  }
  // The threshold is chosen on the non-missing rows alone, but the chosen split is scored
  // against the loss of all the node's rows, like every other candidate of the node. Scoring
  // it against the non-missing rows only would charge the column with the spread of its
  // missing rows (they join a side, but not the parent): every column with missing values
  // would lose to columns without, and a node whose sampled columns all have missing values
  // could find no split at all.
  return direction_for<W>(search, column, node, sides, admissible[best], node.loss);
}

template <bool W>
std::optional<SplitChoice> score_split_optimal_missing_assignment(const RegressionSearch& search, size_t column,
                                                                  const RegressionNodeDataOf<W>& node,
                                                                  const ColumnSidesOf<W>& sides) {
  const LeafLimits limits = search.leaf_limits();
  const size_t thresholds = sides.binary() ? 1 : sides.slots();
  std::vector<uint32_t> candidates;
  for (size_t j = 0; j < thresholds; ++j)
    if (some_direction_keeps(sides, j, limits)) candidates.push_back(static_cast<uint32_t>(j));
  if (candidates.empty()) return std::nullopt;
  std::vector<SideLosses> losses;
  sides.side_losses(node, search.criterion, candidates, true, losses);
  std::optional<SplitChoice> best;
  for (size_t p = 0; p < candidates.size(); ++p) {
    auto choice = choose_for<W>(search, column, sides, candidates[p], losses[p], node.loss);
    if (choice && (!best || total_greater_equal(choice->score, best->score))) best = choice;
  }
  return best;
}

template <bool W>
std::optional<SplitChoice> score_split_randomized_missing_assignment(const RegressionSearch& search, size_t column,
                                                                     const RegressionNodeDataOf<W>& node,
                                                                     const ColumnSidesOf<W>& sides) {
  auto drawn = draw_regression_threshold<W>(sides.bins(), column, node);
  if (!drawn) return std::nullopt;
  auto bins = sides.bins();
  size_t j = static_cast<size_t>(std::lower_bound(bins.begin(), bins.end(), *drawn) - bins.begin());
  return direction_for<W>(search, column, node, sides, j, node.loss);
}

#define KESTRUNE_MISSING_REGRESSION(W)                                                                          \
  template class ColumnSidesOf<W>;                                                                              \
  template std::optional<SplitChoice> score_split_heuristic_missing_assignment<W>(                             \
      const RegressionSearch&, size_t, const RegressionNodeDataOf<W>&, const ColumnSidesOf<W>&);                \
  template std::optional<SplitChoice> score_split_optimal_missing_assignment<W>(                               \
      const RegressionSearch&, size_t, const RegressionNodeDataOf<W>&, const ColumnSidesOf<W>&);                \
  template std::optional<SplitChoice> score_split_randomized_missing_assignment<W>(                            \
      const RegressionSearch&, size_t, const RegressionNodeDataOf<W>&, const ColumnSidesOf<W>&);
KESTRUNE_MISSING_REGRESSION(false)
KESTRUNE_MISSING_REGRESSION(true)
#undef KESTRUNE_MISSING_REGRESSION

}  // namespace kestrune
