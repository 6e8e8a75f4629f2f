#include "tree/oblique.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "common/result.h"

namespace kestrune {

unsigned missing_mask_for_pair(const DataView& view, const FeaturePair& pair, size_t row) {
  unsigned mask = 0;
  if (view.binned_missing(pair[0], row)) mask |= 1u;
  if (view.binned_missing(pair[1], row)) mask |= 2u;
  return mask;
}

namespace {

// Below this many rows a comparison sort beats the radix passes' fixed cost.
constexpr size_t kRadixMinRows = 4096;

// LSD radix sort on the total-order key, 16 bits per pass: stable by construction, so it orders
// exactly as the stable comparison sort does. Passes whose digit is the same for every row
// (typically the high bits of nearby projections) are skipped.
void radix_sort_projected(std::vector<ProjectedRow>& rows) {
  const size_t n = rows.size();
  std::vector<uint64_t> keys(n), keys_tmp(n);
  for (size_t i = 0; i < n; ++i) keys[i] = total_order_ukey(rows[i].projection);
  std::vector<ProjectedRow> tmp(n);
  std::vector<size_t> count(size_t{1} << 16);
  for (unsigned shift = 0; shift < 64; shift += 16) {
    std::fill(count.begin(), count.end(), 0);
    for (uint64_t k : keys) count[(k >> shift) & 0xFFFFu] += 1;
    if (count[(keys[0] >> shift) & 0xFFFFu] == n) continue;
    size_t sum = 0;
    for (size_t& c : count) {
      const size_t here = c;
      c = sum;
      sum += here;
    }
    for (size_t i = 0; i < n; ++i) {
      const size_t at = count[(keys[i] >> shift) & 0xFFFFu]++;
      tmp[at] = rows[i];
      keys_tmp[at] = keys[i];
    }
    rows.swap(tmp);
    keys.swap(keys_tmp);
  }
}

// Stable ascending sort under the IEEE total order; nothing when a projection is not finite.
std::optional<std::vector<ProjectedRow>> sort_projected(std::vector<ProjectedRow> rows) {
  for (const ProjectedRow& p : rows)
    if (!std::isfinite(p.projection)) return std::nullopt;
  if (rows.size() >= kRadixMinRows) {
    radix_sort_projected(rows);
    return rows;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ProjectedRow& a, const ProjectedRow& b) {
    return total_order_key(a.projection) < total_order_key(b.projection);
  });
  return rows;
}

}  // namespace

std::optional<std::vector<ProjectedRow>> projected_rows_for_pair(const DataView& view,
                                                                 std::span<const uint32_t> rows,
                                                                 const FeaturePair& pair,
                                                                 const std::array<double, 2>& weights) {
  std::vector<ProjectedRow> out;
  out.reserve(rows.size());
  for (uint32_t r : rows) {
    if (missing_mask_for_pair(view, pair, r) != 0) return std::nullopt;
    double x0 = oblique_feature_input(view, pair[0], r);
    double x1 = oblique_feature_input(view, pair[1], r);
    out.push_back({r, oblique_projection(weights, x0, x1)});
  }
  return sort_projected(std::move(out));
}

std::vector<FeaturePair> matched_canary_feature_pairs(const DataView& view, std::span<const size_t> real_features) {
  std::vector<FeaturePair> out;
  if (view.canaries == 0) return out;
  // (source feature, copy) -> canary column
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> canary_of;
  for (size_t c = 0; c < view.binned_count; ++c) {
    const BinnedColumnKind& k = view.kinds[c];
    if (k.canary) canary_of.emplace(std::make_pair(k.source, k.copy), static_cast<uint32_t>(c));
  }
  for (size_t i = 0; i < real_features.size(); ++i) {
    for (size_t j = i + 1; j < real_features.size(); ++j) {
      const uint32_t a = view.kinds[real_features[i]].source, b = view.kinds[real_features[j]].source;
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
      return split.threshold >= oblique_projection(split.weights, x0, x1);
    }
    case 1: return split.missing[0] == D::Left;
    case 2: return split.missing[1] == D::Left;
    default:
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
  auto better = [&](size_t a, size_t b) {
    const int64_t ka = total_order_key(out[base + a].score), kb = total_order_key(out[base + b].score);
    return ka != kb ? ka > kb : a < b;
  };
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), better);
  order.resize(keep);
  std::sort(order.begin(), order.end());  // back to emitted order
  for (size_t i = 0; i < keep; ++i) out[base + i] = out[base + order[i]];  // order[i] >= i
  out.resize(base + keep);
}

std::optional<std::array<double, 2>> normalized_oblique_weights(double d0, double d1) {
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
  for (auto& g : out.groups) g.clear();
  out.observed.reserve(rows.size());
  out.x0.reserve(rows.size());
  out.x1.reserve(rows.size());
  const ColumnData& c0 = view.columns[pair[0]];
  const ColumnData& c1 = view.columns[pair[1]];
  for (uint32_t r : rows) {
    const size_t s = view.storage_row(r);
    const uint16_t b0 = c0.u8 ? c0.u8[s] : c0.u16[s];
    const uint16_t b1 = c1.u8 ? c1.u8[s] : c1.u16[s];
    const unsigned mask = (b0 == c0.missing_code ? 1u : 0u) | (b1 == c1.missing_code ? 2u : 0u);
    if (mask != 0) {
      out.groups[mask - 1].push_back(r);
      continue;
    }
    out.observed.push_back(r);
    out.x0.push_back(pair[0] < view.n_features ? view.raw_value(pair[0], r) : static_cast<double>(b0));
    out.x1.push_back(pair[1] < view.n_features ? view.raw_value(pair[1], r) : static_cast<double>(b1));
  }
}

std::optional<std::vector<ProjectedRow>> sort_oblique_projections(const ObliquePairRows& in,
                                                                  const std::array<double, 2>& w) {
  std::vector<ProjectedRow> out(in.observed.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = {in.observed[i], oblique_projection(w, in.x0[i], in.x1[i])};
  return sort_projected(std::move(out));
}

}  // namespace kestrune
