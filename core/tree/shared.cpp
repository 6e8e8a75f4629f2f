/*
 * Helpers shared by the tree learners: seeded feature sampling, a deterministic randomized
 * threshold pick, in-place row partitioning, and ranking of scored candidates under a canary
 * filter. Candidate columns come from candidate_feature_indices, which maps sampled source
 * features onto binned columns, canaries included. Scores for those columns are ranked by
 * order_by_score_desc, then read by select_best_non_canary or aggregate_beam_non_canary_score,
 * both only within the filter's window.
 */
#include "tree/shared.h"

#include <algorithm>
#include <numeric>

#include "common/float_order.h"
#include "common/hash.h"
#include "common/rng.h"

namespace kestrune {

// When k >= n every index comes back in order; otherwise the first k of a shuffle seeded by seed.
std::vector<size_t> sample_feature_subset(size_t n, size_t k, uint64_t seed) {
  std::vector<size_t> all(n);
  std::iota(all.begin(), all.end(), size_t{0});
  if (k >= n) return all;
  SeededRng rng(seed);
  rng.shuffle(std::span<size_t>(all));
  all.resize(k);
  return all;
}

std::vector<size_t> candidate_feature_indices(const DataView& view, std::optional<size_t> subset, uint64_t seed) {
  size_t n = view.n_features;
  std::vector<size_t> chosen;
  if (subset) {
    chosen = sample_feature_subset(n, *subset, seed);
  } else {
    chosen.resize(n);
    std::iota(chosen.begin(), chosen.end(), size_t{0});
  }
  // Without canaries, feature indices serve as column indices directly.
  if (view.canaries == 0) return chosen;
  std::vector<uint8_t> wanted(n, 0);
  for (size_t f : chosen) wanted[f] = 1;
  std::vector<size_t> out;
  out.reserve(chosen.size() * (1 + view.canaries));
  // With canaries, each binned column whose source feature was chosen is kept, in column order;
  // sources outside the feature range are dropped.
  for (size_t c = 0; c < view.binned_count; ++c) {
    uint32_t source = view.kinds[c].source;
    if (source < n && wanted[source]) out.push_back(c);
  }
  return out;
}

std::optional<uint16_t> choose_random_threshold(std::span<const uint16_t> bins, uint64_t seed,
                                                std::span<const uint32_t> rows, uint64_t salt) {
  // Empty bins return before the row digest is computed.
  if (bins.empty()) return std::nullopt;
  return choose_random_threshold_with_digest(bins, seed, row_set_digest(rows), salt);
}

std::optional<uint16_t> choose_random_threshold_with_digest(std::span<const uint16_t> bins, uint64_t seed,
                                                            uint64_t row_digest, uint64_t salt) {
  const uint64_t len = bins.size();
  if (len == 0) return std::nullopt;
  uint64_t xb = 0, tb = 0;
  for (uint64_t i = 0; i < len; ++i) {
    uint64_t h = fmix64((i << 16) | uint64_t{bins[i]});
    xb ^= h;
    tb += rotl64(h, static_cast<unsigned>(i & 63u));
  }
  // Bin values are hashed with their positions, by XOR and by a rotated sum, so the same bins over
  // the same rows, seed and salt always give the same draw.
  uint64_t bin_part = fmix64(xb ^ (len * kHashK2) ^ rotl64(tb, 13));
  uint64_t s = fmix64(row_digest ^ bin_part ^ seed ^ rotl64(len * kHashG, 17) ^ salt);
  SeededRng rng(s);
  return bins[static_cast<size_t>(rng.index64(len))];
}

namespace {

// Branch-free swap partition: rows sent left are swapped to the write position. A
// data-dependent branch here mispredicts on roughly every other row of a balanced split.
template <typename Reader>
size_t partition_with(Reader reader, uint16_t threshold, uint16_t missing_code, bool missing_left,
                      std::span<uint32_t> rows) {
  size_t i = 0;
  uint32_t* data = rows.data();
  const size_t n = rows.size();
  for (size_t k = 0; k < n; ++k) {
    uint32_t r = data[k];
    uint16_t b = reader[r];
    // A missing code follows missing_left whatever the threshold.
    bool left = (b == missing_code) ? missing_left : (b <= threshold);
    // Rows [5, 7] with only 7 going left: at k=1, data[1] becomes 5 and data[0] becomes 7, and i
    // ends at 1.
    uint32_t a = data[i];
    data[k] = left ? a : r;
    data[i] = left ? r : a;
    i += left ? 1 : 0;
  }
  // Left rows fill [0, i) and right rows the rest; order within a side is not kept.
  return i;
}

}  // namespace

size_t partition_rows_for_binary_split(const DataView& view, size_t column, uint16_t threshold,
                                       MissingBranchDirection direction, std::span<uint32_t> rows) {
  const ColumnData& col = view.columns[column];
  // Boolean codes are 0 false / 1 true / 2 missing: "false goes left" is "code <= 0".
  uint16_t t = col.boolean ? uint16_t{0} : threshold;
  bool missing_left = direction == MissingBranchDirection::Left;
  return with_column_reader(view, column, [&](auto reader) {
    return partition_with(reader, t, col.missing_code, missing_left, rows);
  });
}

// Stable sort, so equal scores keep their input order and the earlier candidate ranks first.
std::vector<size_t> order_by_score_desc(std::span<const double> scores) {
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return total_order_key(scores[a]) > total_order_key(scores[b]); });
  return order;
}

CanarySelection select_best_non_canary(const DataView& view, std::span<const double> scores,
                                       std::span<const size_t> columns, const CanaryFilter& filter) {
  CanarySelection out;
  if (scores.empty()) return out;
  std::vector<size_t> order = order_by_score_desc(scores);
  // If the window holds only canaries, or is empty, canary_stop is set and nothing is chosen.
  size_t w = filter.window(order.size());
  for (size_t k = 0; k < w; ++k) {
    size_t i = order[k];
    if (!view.is_canary(columns[i])) {
      out.chosen = i;
      return out;
    }
  }
  out.canary_stop = true;
  return out;
}

double aggregate_beam_non_canary_score(const DataView& view, std::span<const double> scores,
                                       std::span<const size_t> columns, const CanaryFilter& filter, size_t beam_width) {
  if (scores.empty()) return 0.0;
  std::vector<size_t> order = order_by_score_desc(scores);
  size_t w = filter.window(order.size());
  // Canaries are skipped without using up the beam. For example, scores 0.3, a canary at 0.5 and
  // -1 with beam 1 give 0.3.
  size_t limit = std::max<size_t>(beam_width, 1);
  size_t taken = 0;
  double best = 0.0;
  for (size_t k = 0; k < w && taken < limit; ++k) {
    size_t i = order[k];
    if (view.is_canary(columns[i])) continue;
    double s = scores[i];
    double v = s > 0.0 ? s : 0.0;  // NaN and non-positive scores count as 0
    if (v > best) best = v;
    ++taken;
  }
  return best;
}

}  // namespace kestrune
