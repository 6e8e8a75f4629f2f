/*
 * Chooses the columns a node may split on and the bin a random threshold cuts at. Everything is
 * derived from seeds, depth and a digest of the node's rows. A feature subset is sampled over
 * source features and then widened to every binned column whose source was picked.
 */
#include "tree/candidates.h"

#include <numeric>

#include "common/hash.h"
#include "common/rng.h"

namespace kestrune {

std::vector<size_t> sample_feature_subset(size_t n, size_t k, uint64_t seed) {
  std::vector<size_t> all(n);
  std::iota(all.begin(), all.end(), size_t{0});
  // k >= n keeps all features in index order; otherwise the first k of a seeded shuffle, so one
  // seed always gives one subset.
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
  // Without canaries, feature indices serve directly as column indices.
  if (view.canaries == 0) return chosen;
  std::vector<uint8_t> wanted(n, 0);
  for (size_t f : chosen) wanted[f] = 1;
  std::vector<size_t> out;
  out.reserve(chosen.size() * (1 + view.canaries));
  // Columns are gathered by source, so each picked feature brings all its binned columns, canaries
  // included, in column order.
  for (size_t c = 0; c < view.binned_count; ++c) {
    uint32_t source = view.kinds[c].source;
    if (source < n && wanted[source]) out.push_back(c);
  }
  return out;
}

std::optional<uint16_t> choose_random_threshold(std::span<const uint16_t> bins, uint64_t seed,
                                                std::span<const uint32_t> rows, uint64_t salt) {
  if (bins.empty()) return std::nullopt;
  return choose_random_threshold_with_digest(bins, seed, row_set_digest(rows), salt);
}

std::optional<uint16_t> choose_random_threshold_with_digest(std::span<const uint16_t> bins, uint64_t seed,
                                                            uint64_t row_digest, uint64_t salt) {
  const uint64_t len = bins.size();
  if (len == 0) return std::nullopt;
  uint64_t xb = 0, tb = 0;
  for (uint64_t i = 0; i < len; ++i) {
    // Shifting the position in beside the bin makes the hash depend on the bins' order, not just
    // on which bins appear.
    uint64_t h = fmix64((i << 16) | uint64_t{bins[i]});
    xb ^= h;
    tb += rotl64(h, static_cast<unsigned>(i & 63u));
  }
  uint64_t bin_part = fmix64(xb ^ (len * kHashK2) ^ rotl64(tb, 13));
  uint64_t s = fmix64(row_digest ^ bin_part ^ seed ^ rotl64(len * kHashG, 17) ^ salt);
  SeededRng rng(s);
  return bins[static_cast<size_t>(rng.index64(len))];
}

std::vector<size_t> node_candidates(const DataView& view, std::optional<size_t> subset, uint64_t seed, size_t depth,
                                    std::span<const uint32_t> rows, uint64_t salt) {
  // Only a subset draws a per-node seed; with every feature the seed is unused.
  return candidate_feature_indices(view, subset, subset ? node_seed(seed, depth, rows, salt) : 0);
}

}  // namespace kestrune
