/*
 * Produces the seeded random stream. PCG steps stretch a 64-bit seed into a 256-bit key, which
 * together with the ChaCha constants forms the state. refill computes eight 12-round ChaCha blocks
 * at once, one per vector lane, and advances the block counter. index64 draws unbiased integers
 * below n from that stream.
 */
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

// Eight independent blocks side by side, one vector lane each (GCC/Clang vector
// extensions: lowered to whatever vector width the target has).
typedef uint32_t Lanes __attribute__((vector_size(32)));

// These macros do the same work as quarter_round but on whole vectors; shifting a vector by a
// scalar shifts every lane.
#define KESTRUNE_ROTL_LANES(x, s) (((x) << (s)) | ((x) >> (32 - (s))))
#define KESTRUNE_QUARTER_ROUND_LANES(a, b, c, d)            \
  do {                                                      \
    a += b; d ^= a; d = KESTRUNE_ROTL_LANES(d, 16);         \
    c += d; b ^= c; b = KESTRUNE_ROTL_LANES(b, 12);         \
    a += b; d ^= a; d = KESTRUNE_ROTL_LANES(d, 8);          \
    c += d; b ^= c; b = KESTRUNE_ROTL_LANES(b, 7);          \
  } while (0)

uint32_t pcg32_next(uint64_t& state) {
  state = state * 6364136223846793005ull + 11634580027462260723ull;
  // Output permutation: a xorshift of the high bits, rotated by the top five state bits. The & 31
  // keeps the left shift below 32 when rot is 0.
  const uint32_t xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
  const int rot = static_cast<int>(state >> 59);
  return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}

}  // namespace

// Applies double_rounds column-and-diagonal round pairs to a copy, then adds the input back word
// by word.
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
    // Bytes are stored low byte first, so the constructor's reassembly gives back each PCG output
    // as state word 4 + k.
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

namespace {

// Eight consecutive blocks from block `counter` on, in block order. The multiversioned
// function is file-local and defined before any call: clang refuses to turn a member
// function that the header's inline code already called into a multiversioned one.
__attribute__((target_clones("avx2", "default"))) void chacha_eight_blocks(const std::array<uint32_t, 16>& state,
                                                                           uint64_t counter, uint32_t* out) {
  Lanes in[16];
  for (int w = 0; w < 16; ++w) {
    const uint32_t v = state[w];
    in[w] = Lanes{v, v, v, v, v, v, v, v};
  }
  // Only the counter words differ between lanes. Counter 16 gives blocks 16 through 23, and a low
  // word that passes 2^32 carries into word 13.
  for (uint32_t l = 0; l < 8; ++l) {
    const uint64_t ctr = counter + l;
    in[12][l] = static_cast<uint32_t>(ctr);
    in[13][l] = static_cast<uint32_t>(ctr >> 32);
  }
  Lanes x[16];
  for (int w = 0; w < 16; ++w) x[w] = in[w];
  for (int r = 0; r < 6; ++r) {  // 12 rounds
    KESTRUNE_QUARTER_ROUND_LANES(x[0], x[4], x[8], x[12]);
    KESTRUNE_QUARTER_ROUND_LANES(x[1], x[5], x[9], x[13]);
    KESTRUNE_QUARTER_ROUND_LANES(x[2], x[6], x[10], x[14]);
    KESTRUNE_QUARTER_ROUND_LANES(x[3], x[7], x[11], x[15]);
    KESTRUNE_QUARTER_ROUND_LANES(x[0], x[5], x[10], x[15]);
    KESTRUNE_QUARTER_ROUND_LANES(x[1], x[6], x[11], x[12]);
    KESTRUNE_QUARTER_ROUND_LANES(x[2], x[7], x[8], x[13]);
    KESTRUNE_QUARTER_ROUND_LANES(x[3], x[4], x[9], x[14]);
  }
  for (int w = 0; w < 16; ++w) x[w] += in[w];
  // Transposes lanes back into blocks: block l takes out[16l] through out[16l + 15].
  for (int l = 0; l < 8; ++l)
    for (int w = 0; w < 16; ++w) out[16 * l + w] = x[w][l];
}

}  // namespace

void SeededRng::refill() {
  static_assert(kBlocksPerRefill == 8, "one vector lane per block");
  chacha_eight_blocks(state_, counter_, buffer_.data());
  // The next refill continues after these eight blocks, so no block is reused.
  counter_ += 8;
  pos_ = 0;
}

uint64_t SeededRng::index64(uint64_t n) {
  // n = 0 returns 0 without drawing.
  if (n == 0) return 0;
  // zone is n shifted up until its top bit is set, minus one; for example, n = 3 gives 0xBFFF...F.
  // The high half of the 128-bit product lies in [0, n). A draw whose low half exceeds zone is
  // rejected and drawn again, which removes the bias.
  const uint64_t zone = (n << std::countl_zero(n)) - 1u;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
    if (static_cast<uint64_t>(m) <= zone) return static_cast<uint64_t>(m >> 64);
  }
}

}  // namespace kestrune
