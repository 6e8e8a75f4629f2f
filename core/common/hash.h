// Hash and seed-mixing primitives (unsigned 64-bit, wrapping).
//
//   fmix(z):  z ^= z>>30; z *= K1; z ^= z>>27; z *= K2; z ^= z>>31
//   mix(r)  = fmix(r + G)
//   digest(rows) = fmix(rotl(S,7) ^ rotl(T,19) ^ X ^ n*K1),  X = xor mix, S = sum mix,
//                  T = sum rotl(mix(r), r mod 64)   -- independent of row order
#pragma once

#include <cstdint>
#include <span>

namespace kestrune {

inline constexpr uint64_t kHashK1 = 0xBF58476D1CE4E5B9ull;
inline constexpr uint64_t kHashK2 = 0x94D049BB133111EBull;
inline constexpr uint64_t kHashG = 0x9E3779B97F4A7C15ull;

inline constexpr uint64_t rotl64(uint64_t x, unsigned s) {
  s &= 63u;
  return s == 0 ? x : (x << s) | (x >> (64u - s));
}

inline constexpr uint64_t fmix64(uint64_t z) {
  z ^= z >> 30;
  z *= kHashK1;
  z ^= z >> 27;
  z *= kHashK2;
  z ^= z >> 31;
  return z;
}

uint64_t row_set_digest(std::span<const uint32_t> rows);

// fmix(digest(rows) ^ seed ^ rotl(depth * G, 17) ^ salt)
uint64_t node_seed(uint64_t seed, uint64_t depth, std::span<const uint32_t> rows, uint64_t salt);
// The same seed from row_set_digest(rows), for a node that hashes its rows once for several uses.
inline uint64_t node_seed_of_digest(uint64_t seed, uint64_t depth, uint64_t row_digest, uint64_t salt) {
  return fmix64(row_digest ^ seed ^ rotl64(depth * kHashG, 17) ^ salt);
}

// Seed of ensemble member or boosting round i: base ^ rotl(i * G, 17).
inline constexpr uint64_t member_seed(uint64_t base, uint64_t i) { return base ^ rotl64(i * kHashG, 17); }

// Seed of the canary shuffle of (source feature f, copy c) on a table of n_rows rows.
inline constexpr uint64_t canary_seed(uint64_t f, uint64_t c, uint64_t n_rows) {
  return f ^ (c << 32) ^ (n_rows << 16) ^ 0xA11CE5EEDull;
}

}  // namespace kestrune
