// Bootstrap samples of forest members.
//
//   sample  n row indices drawn uniformly with replacement, in draw order (repeats allowed)
//   oob     "out of bag": the rows never drawn, ascending
//
// Every draw is a uniform index below n from 64-bit draws of the seeded generator
// (128-bit product, rejection zone (n << lzcnt(n)) - 1), so a member's rows depend only on
// its seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune {

struct BootstrapSample {
  std::vector<uint32_t> rows;  // n draws, in draw order
  std::vector<uint32_t> oob;   // never-drawn rows, ascending
};

struct BootstrapSampler {
  // Row counts are below 2^32 (views address rows with 32-bit indices).
  static BootstrapSample sample_with_oob(size_t n, uint64_t seed);
  // Only the out-of-bag rows (the same draws, without keeping the sample).
  static std::vector<uint32_t> out_of_bag(size_t n, uint64_t seed);
};

}  // namespace kestrune
