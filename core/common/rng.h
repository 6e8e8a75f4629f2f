// The seeded generator: a ChaCha stream with 12 rounds (RFC 8439 block function with
// 6 double rounds, 64-bit block counter from 0, zero nonce) keyed by eight PCG32 outputs.
//
//   key  = pcg32 outputs o0..o7 written little-endian (state_{k+1} = state_k * M + I, from the seed)
//   word = 32-bit words of successive blocks, 16 per block, in block order
//   u64  = two consecutive words, first one the low half
//
// Every random draw of the library (canaries, feature subsets, bootstrap samples,
// randomized thresholds, boosting samples, categorical shuffles) comes from here.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace kestrune {

// Runs the ChaCha block function with `double_rounds` double rounds on a 16-word state
// (RFC 8439 layout) and writes the 16 output words. Exposed for the RFC test vector.
void chacha_block(const std::array<uint32_t, 16>& input, int double_rounds,
                  std::array<uint32_t, 16>& output);

class SeededRng {
 public:
  explicit SeededRng(uint64_t seed);

  static std::array<uint8_t, 32> key_from_seed(uint64_t seed);

  uint32_t next_u32() {
    if (pos_ == kBufferWords) refill();
    return buffer_[pos_++];
  }
  uint64_t next_u64() {
    uint64_t lo = next_u32();
    uint64_t hi = next_u32();
    return lo | (hi << 32);
  }

  // Copies the next `count` words of the stream to out (the same words next_u32 would give).
  void fill_u32(uint32_t* out, size_t count) {
    while (count > 0) {
      if (pos_ == kBufferWords) refill();
      size_t take = static_cast<size_t>(kBufferWords - pos_);
      if (take > count) take = count;
      for (size_t k = 0; k < take; ++k) out[k] = buffer_[static_cast<size_t>(pos_) + k];
      pos_ += static_cast<int>(take);
      out += take;
      count -= take;
    }
  }

  // Uniform index below n (n < 2^32) from 32-bit words (Lemire's widening multiply
  // with the rejection zone (n << lzcnt(n)) - 1).
  uint32_t index32(uint32_t n) {
    if (n == 0) return 0;  // no index exists below 0; callers never ask (and a 32-bit shift would be undefined)
    const uint32_t zone = (n << std::countl_zero(n)) - 1u;
    for (;;) {
      const uint64_t m = static_cast<uint64_t>(next_u32()) * n;
      if (static_cast<uint32_t>(m) <= zone) return static_cast<uint32_t>(m >> 32);
    }
  }
  // Uniform index below n from 64-bit draws and 128-bit products.
  uint64_t index64(uint64_t n);
  // 32-bit draws below 2^32, 64-bit draws above.
  uint64_t index(uint64_t n) { return n <= 0xFFFFFFFFull ? index32(static_cast<uint32_t>(n)) : index64(n); }

  // For i from L down to 2: j = index(i); swap(i - 1, j).
  template <typename T>
  void shuffle(std::span<T> items) {
    for (size_t i = items.size(); i >= 2; --i) {
      size_t j = static_cast<size_t>(index(i));
      std::swap(items[i - 1], items[j]);
    }
  }

 private:
  // Several blocks are produced per refill so the block function runs on independent
  // lanes the compiler can vectorise; the word order is unchanged (block order).
  static constexpr int kBlocksPerRefill = 8;
  static constexpr int kBufferWords = 16 * kBlocksPerRefill;
  void refill();

  std::array<uint32_t, 16> state_{};  // constants, key, counter (words 12-13), nonce (14-15)
  std::array<uint32_t, kBufferWords> buffer_{};
  uint64_t counter_ = 0;  // block counter of the next block to produce
  int pos_ = kBufferWords;
};

}  // namespace kestrune
