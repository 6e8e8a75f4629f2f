#include "common/rng.h"

namespace kestrune {

namespace {

constexpr uint32_t kSigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};  // "expand 32-byte k"

inline uint32_t rotl32(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl32(d, 16);
  c += d; b ^= c; b = rotl32(b, 12);
  a += b; d ^= a; d = rotl32(d, 8);
  c += d; b ^= c; b = rotl32(b, 7);
}

// The quarter round applied to L independent blocks at once: x[word][lane]. Written as
// plain lane loops so the compiler turns every statement into one vector operation.
template <int L>
inline void quarter_round_lanes(uint32_t (&x)[16][L], int a, int b, int c, int d) {
  for (int l = 0; l < L; ++l) { x[a][l] += x[b][l]; x[d][l] = rotl32(x[d][l] ^ x[a][l], 16); }
  for (int l = 0; l < L; ++l) { x[c][l] += x[d][l]; x[b][l] = rotl32(x[b][l] ^ x[c][l], 12); }
  for (int l = 0; l < L; ++l) { x[a][l] += x[b][l]; x[d][l] = rotl32(x[d][l] ^ x[a][l], 8); }
  for (int l = 0; l < L; ++l) { x[c][l] += x[d][l]; x[b][l] = rotl32(x[b][l] ^ x[c][l], 7); }
}

uint32_t pcg32_next(uint64_t& state) {
  state = state * 6364136223846793005ull + 11634580027462260723ull;
  const uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
  const int rot = static_cast<int>(state >> 59);
  return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}

}  // namespace

void chacha_block(const std::array<uint32_t, 16>& input, int double_rounds, std::array<uint32_t, 16>& output) {
  std::array<uint32_t, 16> x = input;
  for (int i = 0; i < double_rounds; ++i) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) output[i] = x[i] + input[i];
}

std::array<uint8_t, 32> SeededRng::key_from_seed(uint64_t seed) {
  std::array<uint8_t, 32> key{};
  uint64_t state = seed;
  for (int k = 0; k < 8; ++k) {
    const uint32_t w = pcg32_next(state);
    for (int b = 0; b < 4; ++b) key[4 * k + b] = static_cast<uint8_t>(w >> (8 * b));
  }
  return key;
}

SeededRng::SeededRng(uint64_t seed) {
  const std::array<uint8_t, 32> key = key_from_seed(seed);
  for (int i = 0; i < 4; ++i) state_[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) {
    state_[4 + i] = static_cast<uint32_t>(key[4 * i]) | (static_cast<uint32_t>(key[4 * i + 1]) << 8) |
                    (static_cast<uint32_t>(key[4 * i + 2]) << 16) | (static_cast<uint32_t>(key[4 * i + 3]) << 24);
  }
  // words 12-13: block counter (set per block), 14-15: zero nonce
}

void SeededRng::refill() {
  constexpr int L = kBlocksPerRefill;
  uint32_t in[16][L];
  uint32_t x[16][L];
  for (int w = 0; w < 16; ++w)
    for (int l = 0; l < L; ++l) in[w][l] = state_[w];
  for (int l = 0; l < L; ++l) {
    const uint64_t ctr = counter_ + static_cast<uint64_t>(l);
    in[12][l] = static_cast<uint32_t>(ctr);
    in[13][l] = static_cast<uint32_t>(ctr >> 32);
  }
  for (int w = 0; w < 16; ++w)
    for (int l = 0; l < L; ++l) x[w][l] = in[w][l];
  for (int r = 0; r < 6; ++r) {  // 12 rounds
    quarter_round_lanes<L>(x, 0, 4, 8, 12);
    quarter_round_lanes<L>(x, 1, 5, 9, 13);
    quarter_round_lanes<L>(x, 2, 6, 10, 14);
    quarter_round_lanes<L>(x, 3, 7, 11, 15);
    quarter_round_lanes<L>(x, 0, 5, 10, 15);
    quarter_round_lanes<L>(x, 1, 6, 11, 12);
    quarter_round_lanes<L>(x, 2, 7, 8, 13);
    quarter_round_lanes<L>(x, 3, 4, 9, 14);
  }
  for (int l = 0; l < L; ++l)
    for (int w = 0; w < 16; ++w) buffer_[16 * l + w] = x[w][l] + in[w][l];
  counter_ += L;
  pos_ = 0;
}

uint64_t SeededRng::index64(uint64_t n) {
  if (n == 0) return 0;
  const uint64_t zone = (n << std::countl_zero(n)) - 1u;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
    if (static_cast<uint64_t>(m) <= zone) return static_cast<uint64_t>(m >> 64);
  }
}

}  // namespace kestrune
