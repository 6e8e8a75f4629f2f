/*
 * Holds the non-template pieces of oblique split search: listing the feature pairs a node tries,
 * gathering a pair's rows into observed rows and missing groups, projecting and sorting observed
 * rows stably by the IEEE total order, routing and partitioning rows at a chosen split, and
 * trimming candidate lists by score. A pair's scan runs gather_oblique_pair_rows, then
 * sort_oblique_projections, which goes through sort_projected and, from 64 rows up,
 * radix_sort_positions. Per-thread buffers come from oblique_scratch, so repeated pairs reuse
 * their allocations.
 */
#include "tree/oblique.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

#include "common/result.h"

namespace kestrune {

// The result is 0 to 3; gather_oblique_pair_rows builds the same mask from bins and files rows
// under groups[mask - 1], and oblique_goes_left switches on it.
unsigned missing_mask_for_pair(const DataView& view, const FeaturePair& pair, size_t row) {
  unsigned mask = 0;
  if (view.binned_missing(pair[0], row)) mask |= 1u;
  if (view.binned_missing(pair[1], row)) mask |= 2u;
  return mask;
}

namespace {

// Below this many rows a comparison sort beats the radix passes' fixed cost.
constexpr size_t kRadixMinRows = 64;
constexpr unsigned kRadixBits = 11;
constexpr size_t kRadixBuckets = size_t{1} << kRadixBits;
// A 32-bit key in 11-bit digits needs (32 + 10) / 11 = 3 passes over 2048 buckets each.
constexpr unsigned kRadixPasses = (32 + kRadixBits - 1) / kRadixBits;
// Runs of equal coarse keys up to this long are put in order by insertion.
constexpr size_t kInsertionRun = 16;

// Order key of a double's float rounding. Rounding to float never reverses the total order of
// two doubles (it can only make neighbours equal), so sorting by this key and then ordering
// each run of equal keys by the full key gives the total order.
inline uint32_t coarse_order_key(double v) {
  // Negative floats have all bits flipped, so a larger magnitude orders lower; non-negative ones
  // get the sign bit set, so they sort above every negative: -1.0f gives 0x407FFFFF and +1.0f
  // gives 0xBF800000, and -0.0 orders just below +0.0.
  const uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(v));
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// Stable sort of the projections' positions 0 .. n-1 by the IEEE total order, into s.order
// (positions) and s.keys (their total_order_ukey, ascending):
//   1. LSD radix sort of (coarse key << 32 | position) on the coarse key, 11 bits per pass
//      (stable, so equal coarse keys keep their positions ascending); every digit count comes
//      from one read, and a pass whose digit is the same for every row is skipped;
//   2. the full keys in that order; a run of equal coarse keys whose full keys are not already
//      ascending (distinct doubles that round to one float) is sorted stably by the full key.
void radix_sort_positions(std::span<const double> projections, ObliqueSortScratch& s) {
  const size_t n = projections.size();
  std::vector<uint64_t>& packed = s.packed;
  std::vector<uint64_t>& packed_tmp = s.packed_tmp;
  packed.resize(n);
  packed_tmp.resize(n);
  // Counts and positions are 32-bit, so n must fit in uint32_t; the table takes 3 * 2048 * 4 bytes
  // of stack.
  std::array<std::array<uint32_t, kRadixBuckets>, kRadixPasses> count{};
  for (size_t i = 0; i < n; ++i) {
    const uint32_t k = coarse_order_key(projections[i]);
    packed[i] = (static_cast<uint64_t>(k) << 32) | i;
    // One read of each key fills the histograms of all three digits.
    for (unsigned d = 0; d < kRadixPasses; ++d) count[d][(k >> (d * kRadixBits)) & (kRadixBuckets - 1)] += 1;
  }
  for (unsigned d = 0; d < kRadixPasses; ++d) {
    // The coarse key sits in the upper 32 bits, above the position.
    const unsigned shift = 32 + d * kRadixBits;
    std::array<uint32_t, kRadixBuckets>& c = count[d];
    // If the first row's bucket holds all n rows, every row has this digit and the pass would move
    // nothing; reading packed[0] relies on n >= 64 here.
    if (c[(packed[0] >> shift) & (kRadixBuckets - 1)] == n) continue;
    // Exclusive prefix sum: each bucket's count becomes its first output slot.
    uint32_t sum = 0;
    for (uint32_t& v : c) {
      const uint32_t here = v;
      v = sum;
      sum += here;
    }
    const uint64_t* in = packed.data();
    uint64_t* out = packed_tmp.data();
    // Scattering in input order keeps equal digits in their previous order, which is what makes
    // the LSD passes stable.
    for (size_t i = 0; i < n; ++i) out[c[(in[i] >> shift) & (kRadixBuckets - 1)]++] = in[i];
    // After the swap, packed always holds the latest pass's order.
    packed.swap(packed_tmp);
  }

  s.keys.resize(n);
  s.order.resize(n);
  uint64_t* keys = s.keys.data();
  uint32_t* order = s.order.data();
  for (size_t q = 0; q < n; ++q) {
    // The low 32 bits hold the original position.
    const uint32_t i = static_cast<uint32_t>(packed[q]);
    order[q] = i;
    keys[q] = total_order_ukey(projections[i]);
  }
  auto coarse = [&](size_t q) { return static_cast<uint32_t>(packed[q] >> 32); };
  for (size_t q = 0; q + 1 < n;) {
    // Only a descent inside one run of equal coarse keys needs repair; across runs the coarse
    // order already agrees with the full order.
    if (keys[q] <= keys[q + 1] || coarse(q) != coarse(q + 1)) {
      ++q;
      continue;
    }
    // The run is widened both ways to all rows sharing this coarse key, and the whole run is
    // re-sorted.
    size_t lo = q, hi = q + 2;
    while (lo > 0 && coarse(lo - 1) == coarse(q)) --lo;
    while (hi < n && coarse(hi) == coarse(q)) ++hi;
    // Insertion moves an element only past strictly greater keys, so equal full keys keep their
    // ascending positions.
    if (hi - lo <= kInsertionRun) {
      for (size_t a = lo + 1; a < hi; ++a) {
        const uint64_t k = keys[a];
        const uint32_t i = order[a];
        size_t b = a;
        for (; b > lo && keys[b - 1] > k; --b) {
          keys[b] = keys[b - 1];
          order[b] = order[b - 1];
        }
        keys[b] = k;
        order[b] = i;
      }
    } else {
      std::vector<std::pair<uint64_t, uint32_t>>& run = s.run;
      run.clear();
      for (size_t a = lo; a < hi; ++a) run.emplace_back(keys[a], order[a]);
      // Inside a run positions were ascending, so the stable sort again breaks ties by position.
      std::stable_sort(run.begin(), run.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      for (size_t a = lo; a < hi; ++a) {
        keys[a] = run[a - lo].first;
        order[a] = run[a - lo].second;
      }
    }
    // The run is now ordered; scanning resumes after it.
    q = hi;
  }
}

// Sorts (rows[i], projections[i]) stably by the IEEE total order of the projections into
// `out`; false when a projection is not finite.
bool sort_projected(std::span<const uint32_t> rows, std::span<const double> projections, ObliqueSortScratch& s,
                    std::vector<ProjectedRow>& out) {
  const size_t n = projections.size();
  out.resize(n);
  // Every projection is checked before sorting, so both sort paths see only finite values.
  for (double p : projections)
    if (!std::isfinite(p)) return false;
  // Below kRadixMinRows the rows are sorted directly with the same total-order key.
  if (n < kRadixMinRows) {
    for (size_t i = 0; i < n; ++i) out[i] = {rows[i], projections[i]};
    std::stable_sort(out.begin(), out.end(), [](const ProjectedRow& a, const ProjectedRow& b) {
      return total_order_key(a.projection) < total_order_key(b.projection);
    });
    return true;
  }
  radix_sort_positions(projections, s);
  // Sorted positions are mapped back to row ids.
  for (size_t q = 0; q < n; ++q) {
    const uint32_t i = s.order[q];
    out[q] = {rows[i], projections[i]};
  }
  return true;
}

}  // namespace

ObliqueScratch& oblique_scratch() {
  // One ObliqueScratch per thread; each pair task uses it only between its start and its end.
  thread_local ObliqueScratch scratch;
  return scratch;
}

std::optional<std::vector<ProjectedRow>> projected_rows_for_pair(const DataView& view,
                                                                 std::span<const uint32_t> rows,
                                                                 const FeaturePair& pair,
                                                                 const std::array<double, 2>& weights) {
  // Uses its own buffers rather than oblique_scratch(), so a call leaves the thread's scan buffers
  // untouched.
  ObliqueSortScratch scratch;
  std::vector<double>& projections = scratch.projections;
  projections.reserve(rows.size());
  for (uint32_t r : rows) {
    // A single row missing in either feature makes the whole result empty.
    if (missing_mask_for_pair(view, pair, r) != 0) return std::nullopt;
    double x0 = oblique_feature_input(view, pair[0], r);
    double x1 = oblique_feature_input(view, pair[1], r);
    projections.push_back(oblique_projection(weights, x0, x1));
  }
  std::vector<ProjectedRow> out;
  if (!sort_projected(rows, projections, scratch, out)) return std::nullopt;
  return out;
}

std::vector<FeaturePair> matched_canary_feature_pairs(const DataView& view, std::span<const size_t> real_features) {
  std::vector<FeaturePair> out;
  if (view.canaries == 0) return out;
  // (source feature, copy) -> canary column
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> canary_of;
  // Maps (source feature, copy number) to the canary column; emplace keeps the first column on a
  // duplicate key.
  for (size_t c = 0; c < view.binned_count; ++c) {
    const BinnedColumnKind& k = view.kinds[c];
    if (k.canary) canary_of.emplace(std::make_pair(k.source, k.copy), static_cast<uint32_t>(c));
  }
  for (size_t i = 0; i < real_features.size(); ++i) {
    for (size_t j = i + 1; j < real_features.size(); ++j) {
      const uint32_t a = view.kinds[real_features[i]].source, b = view.kinds[real_features[j]].source;
      // Pairs come out in (i, j) order, then by copy, and only copies that both features have
      // yield a pair.
      for (uint32_t copy = 0; copy < view.canaries; ++copy) {
        auto ca = canary_of.find({a, copy});
        auto cb = canary_of.find({b, copy});
        if (ca != canary_of.end() && cb != canary_of.end()) out.push_back({ca->second, cb->second});
      }
    }
  }
  return out;
}

std::vector<FeaturePair> oblique_feature_pairs(const DataView& view, std::span<const size_t> candidates) {
  std::vector<size_t> real;
  for (size_t c : candidates)
    if (c < view.n_features) real.push_back(c);
  std::vector<FeaturePair> out;
  if (real.size() < 2) return out;
  for (size_t i = 0; i < real.size(); ++i)
    for (size_t j = i + 1; j < real.size(); ++j)
      out.push_back({static_cast<uint32_t>(real[i]), static_cast<uint32_t>(real[j])});
  std::vector<FeaturePair> canaries = matched_canary_feature_pairs(view, real);
  out.insert(out.end(), canaries.begin(), canaries.end());
  return out;
}

bool oblique_goes_left(const DataView& view, const ObliqueSplitChoice& split, size_t row) {
  using D = MissingBranchDirection;
  const FeaturePair pair{split.features[0], split.features[1]};
  switch (missing_mask_for_pair(view, pair, row)) {
    case 0: {
      double x0 = oblique_feature_input(view, pair[0], row);
      double x1 = oblique_feature_input(view, pair[1], row);
      // A projection equal to the threshold goes left.
      return split.threshold >= oblique_projection(split.weights, x0, x1);
    }
    // Only the first feature is missing, so its direction decides; Node sends the row right.
    case 1: return split.missing[0] == D::Left;
    case 2: return split.missing[1] == D::Left;
    default:
      // Both missing: a Node direction on either feature sends the row right; otherwise the
      // feature with the larger absolute weight decides, the first on ties, as the scan's group-3
      // bit assumes.
      if (split.missing[0] == D::Node || split.missing[1] == D::Node) return false;
      return (std::fabs(split.weights[0]) >= std::fabs(split.weights[1]) ? split.missing[0] : split.missing[1]) ==
             D::Left;
  }
}

size_t partition_rows_for_oblique_split(const DataView& view, const ObliqueSplitChoice& split,
                                        std::span<uint32_t> rows) {
  if (split.features[0] >= view.binned_count || split.features[1] >= view.binned_count)
    unreachable("oblique split on a column the view does not have");
  std::vector<uint32_t> right;
  right.reserve(rows.size() / 2);
  // g counts the left rows written so far; right rows wait in `right` and are appended after the
  // left rows.
  size_t g = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    uint32_t r = rows[k];
    if (oblique_goes_left(view, split, r)) {
      rows[g++] = r;  // g <= k: never overwrites an unread row
    } else {
      right.push_back(r);
    }
  }
  std::copy(right.begin(), right.end(), rows.begin() + static_cast<std::ptrdiff_t>(g));
  return g;
}

void keep_best_oblique_candidates(std::vector<ObliqueSplitChoice>& out, size_t base, size_t keep) {
  const size_t n = out.size() - base;
  if (n <= keep) return;
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Higher total-order score wins and the earlier candidate wins ties, so the selection is
  // deterministic.
  auto better = [&](size_t a, size_t b) {
    const int64_t ka = total_order_key(out[base + a].score), kb = total_order_key(out[base + b].score);
    return ka != kb ? ka > kb : a < b;
  };
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), better);
  order.resize(keep);
  // Sorted distinct indices satisfy order[i] >= i, so the forward copy never overwrites a
  // candidate before it is read. Example: scores [1, 3, 3, 0, 2] with keep 2 select indices 1 and
  // 2, moved to slots 0 and 1.
  std::sort(order.begin(), order.end());  // back to emitted order
  for (size_t i = 0; i < keep; ++i) out[base + i] = out[base + order[i]];  // order[i] >= i
  out.resize(base + keep);
}

std::optional<double> oblique_score_floor(std::span<const double> preceding, size_t keep) {
  if (keep == 0 || preceding.size() < keep) return std::nullopt;
  std::vector<int64_t> keys(preceding.size());
  for (size_t i = 0; i < preceding.size(); ++i) keys[i] = total_order_key(preceding[i]);
  // Finds the keep-th largest key: preceding [0.5, 0.9, 0.7] with keep 2 gives 0.7's key.
  std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(keep - 1), keys.end(), std::greater<>());
  const int64_t k = keys[keep - 1];
  // Returns the original double whose key matched, not a value rebuilt from the key.
  for (double s : preceding)
    if (total_order_key(s) == k) return s;
  return std::nullopt;  // not reached
}

std::optional<std::array<double, 2>> normalized_oblique_weights(double d0, double d1) {
  // For d = (3, 4) the length is 5 and the weights are (0.6, 0.8); huge components overflow the
  // length to infinity and are refused.
  const double length = std::sqrt(d0 * d0 + d1 * d1);
  if (!std::isfinite(length) || length <= kObliqueMinDirectionLength) return std::nullopt;
  return std::array<double, 2>{d0 / length, d1 / length};
}

void gather_oblique_pair_rows(const DataView& view, std::span<const uint32_t> rows, const FeaturePair& pair,
                              ObliquePairRows& out) {
  out.pair = pair;
  out.observed.clear();
  out.x0.clear();
  out.x1.clear();
  // Every buffer is cleared so a reused ObliquePairRows holds nothing from an earlier pair.
  for (auto& g : out.groups) g.clear();
  out.observed.reserve(rows.size());
  out.x0.reserve(rows.size());
  out.x1.reserve(rows.size());
  const ColumnData& c0 = view.columns[pair[0]];
  const ColumnData& c1 = view.columns[pair[1]];
  for (uint32_t r : rows) {
    const size_t s = view.storage_row(r);
    // A non-null u8 column means 8-bit bins, otherwise 16-bit.
    const uint16_t b0 = c0.u8 ? c0.u8[s] : c0.u16[s];
    const uint16_t b1 = c1.u8 ? c1.u8[s] : c1.u16[s];
    const unsigned mask = (b0 == c0.missing_code ? 1u : 0u) | (b1 == c1.missing_code ? 2u : 0u);
    if (mask != 0) {
      out.groups[mask - 1].push_back(r);
      continue;
    }
    out.observed.push_back(r);
    // Real features contribute raw values and canary columns their bin numbers, as
    // oblique_feature_input does.
    out.x0.push_back(pair[0] < view.n_features ? view.raw_value(pair[0], r) : static_cast<double>(b0));
    out.x1.push_back(pair[1] < view.n_features ? view.raw_value(pair[1], r) : static_cast<double>(b1));
  }
}

bool sort_oblique_projections(const ObliquePairRows& in, const std::array<double, 2>& w,
                              std::vector<ProjectedRow>& sorted, ObliqueSortScratch& scratch) {
  const size_t n = in.observed.size();
  std::vector<double>& projections = scratch.projections;
  projections.resize(n);
  // Projections follow observed-row order, and x0[i] and x1[i] belong to observed[i];
  // sort_projected carries those row ids into `sorted`.
  for (size_t i = 0; i < n; ++i) projections[i] = oblique_projection(w, in.x0[i], in.x1[i]);
  return sort_projected(in.observed, projections, scratch, sorted);
}

}  // namespace kestrune
