/*
 * Hashes a set of row indices into a 64-bit digest and derives node seeds from it.
 */
#include "common/hash.h"

namespace kestrune {

uint64_t row_set_digest(std::span<const uint32_t> rows) {
  uint64_t x = 0, s = 0, t = 0;
  for (uint32_t r : rows) {
    const uint64_t m = fmix64(static_cast<uint64_t>(r) + kHashG);
    x ^= m;
    s += m;
    t += rotl64(m, r & 63u);
  }
  const uint64_t n = rows.size();
  // Mixing in n separates sets of different size. An empty span gives fmix64(0), which is 0.
  return fmix64(rotl64(s, 7) ^ rotl64(t, 19) ^ x ^ (n * kHashK1));
}

uint64_t node_seed(uint64_t seed, uint64_t depth, std::span<const uint32_t> rows, uint64_t salt) {
  return node_seed_of_digest(seed, depth, row_set_digest(rows), salt);
}

}  // namespace kestrune
