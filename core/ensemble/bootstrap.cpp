/*
 * Draws a seeded bootstrap sample and finds its out-of-bag rows by marking every drawn row.
 * out_of_bag repeats the same draws without keeping them, so for one seed both calls give the same
 * out-of-bag list.
 */
#include "ensemble/bootstrap.h"

#include "common/rng.h"

namespace kestrune {

namespace {

// Draws n indices into `rows` (when given) and marks each drawn row in `in_bag`.
void draw(size_t n, uint64_t seed, std::vector<uint32_t>* rows, std::vector<uint8_t>& in_bag) {
  SeededRng rng(seed);
  // Reset to n zeros so no earlier marks remain. With n zero nothing is drawn and both vectors
  // stay empty.
  in_bag.assign(n, 0);
  if (rows) rows->resize(n);
  for (size_t k = 0; k < n; ++k) {
    // Repeats only re-mark a row. For example, draws 2, 0, 2 with n = 3 leave in_bag {1, 0, 1}, so
    // the out-of-bag list is {1}.
    const uint32_t r = static_cast<uint32_t>(rng.index64(n));
    in_bag[r] = 1;
    if (rows) (*rows)[k] = r;
  }
}

std::vector<uint32_t> collect_oob(const std::vector<uint8_t>& in_bag) {
  // Counted first so the output is reserved once. The scan in row order keeps it ascending.
  size_t count = 0;
  for (uint8_t b : in_bag) count += b == 0;
  std::vector<uint32_t> out;
  out.reserve(count);
  for (size_t r = 0; r < in_bag.size(); ++r)
    if (!in_bag[r]) out.push_back(static_cast<uint32_t>(r));
  return out;
}

}  // namespace

BootstrapSample BootstrapSampler::sample_with_oob(size_t n, uint64_t seed) {
  BootstrapSample s;
  std::vector<uint8_t> in_bag;
  draw(n, seed, &s.rows, in_bag);
  s.oob = collect_oob(in_bag);
  return s;
}

std::vector<uint32_t> BootstrapSampler::out_of_bag(size_t n, uint64_t seed) {
  std::vector<uint8_t> in_bag;
  draw(n, seed, nullptr, in_bag);
  return collect_oob(in_bag);
}

}  // namespace kestrune
