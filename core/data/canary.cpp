#include "data/canary.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <span>
#include <utility>

#include "common/hash.h"
#include "common/rng.h"
#include "data/table.h"

namespace kestrune {
namespace canary {
namespace {

// The shuffle's indices for i = top, top-1, ..., top-count+1 (count <= top - 1, top < 2^32),
// exactly as successive index32(i) calls draw them: word w is accepted for bound n when
// the low half of w * n is at most the zone (n << lzcnt(n)) - 1, and a rejected word is
// skipped with the bound unchanged. Words come in bulk and the loop is branch-free, so
// the frequent rejections (up to half the words for some bounds) cost no mispredictions.
void draw_indices(SeededRng& rng, uint32_t top, size_t count, uint32_t* js) {
  constexpr size_t kWords = 256;
  uint32_t words[kWords];
  uint32_t n = top;
  int lz = std::countl_zero(n);
  uint32_t floor_pow2 = uint32_t{1} << (31 - lz);  // the zone's shift holds while n >= this
  size_t k = 0;
  while (k < count) {
    // At least one word per missing index; extra rounds cover rejections.
    const size_t want = std::min(kWords, count - k);
    rng.fill_u32(words, want);
    for (size_t p = 0; p < want; ++p) {
      const uint64_t prod = static_cast<uint64_t>(words[p]) * n;
      const uint32_t accept = static_cast<uint32_t>(prod) <= (n << lz) - 1u;
      js[k] = static_cast<uint32_t>(prod >> 32);
      k += accept;
      n -= accept;
      if (n < floor_pow2) {  // crossed a power of two: the zone's shift grows by one
        ++lz;
        floor_pow2 >>= 1;
      }
    }
  }
}

template <typename T>
void shuffle_items(T* items, size_t n, uint32_t copy, uint32_t source_feature) {
  SeededRng rng(canary_seed(source_feature, copy, n));
  size_t i = n;
  // Bounds of 2^32 and more draw 64-bit indices (the generic shuffle covers them).
  for (; i > 0xFFFFFFFFull; --i) std::swap(items[i - 1], items[rng.index64(i)]);
  // Indices first, swaps after: the swaps of a batch have independent addresses the
  // processor can overlap.
  constexpr size_t kBatch = 1024;
  uint32_t js[kBatch];
  while (i >= 2) {
    const size_t batch = std::min(kBatch, i - 1);
    draw_indices(rng, static_cast<uint32_t>(i), batch, js);
    for (size_t k = 0; k < batch; ++k) std::swap(items[i - 1 - k], items[js[k]]);
    i -= batch;
  }
}

}  // namespace

void shuffle_bytes(uint8_t* items, size_t n, uint32_t copy, uint32_t source_feature) {
  shuffle_items(items, n, copy, source_feature);
}
void shuffle_words(uint16_t* items, size_t n, uint32_t copy, uint32_t source_feature) {
  shuffle_items(items, n, copy, source_feature);
}

}  // namespace canary

std::vector<uint32_t> canary_permutation(size_t n_rows, uint32_t copy, uint32_t source_feature) {
  std::vector<uint32_t> perm(n_rows);
  std::iota(perm.begin(), perm.end(), 0u);
  canary::shuffle_items(perm.data(), n_rows, copy, source_feature);
  return perm;
}

BinnedFeatureColumn shuffle_canary_column(const BinnedFeatureColumn& column, uint32_t copy, uint32_t source_feature) {
  BinnedFeatureColumn out;
  out.kind = column.kind;
  switch (column.kind) {
    case BinnedFeatureColumn::Kind::U8:
      out.u8 = column.u8;
      canary::shuffle_bytes(out.u8.data(), out.u8.size(), copy, source_feature);
      break;
    case BinnedFeatureColumn::Kind::U16:
      out.u16 = column.u16;
      canary::shuffle_words(out.u16.data(), out.u16.size(), copy, source_feature);
      break;
    case BinnedFeatureColumn::Kind::Boolean:
      // Validity is dropped: a missing row enters the copy as false, so canaries of binary
      // features have no missing rows.
      out.u8.resize(column.u8.size());
      for (size_t r = 0; r < column.u8.size(); ++r) out.u8[r] = column.u8[r] == 1 ? 1 : 0;
      canary::shuffle_bytes(out.u8.data(), out.u8.size(), copy, source_feature);
      break;
  }
  return out;
}

SparseBinaryColumn shuffle_sparse_binary_column(const SparseBinaryColumn& column, size_t n_rows, uint32_t copy,
                                                uint32_t source_feature) {
  std::vector<uint8_t> bytes(n_rows, 0);
  for (uint32_t r : column)
    if (r < n_rows) bytes[r] = 1;
  canary::shuffle_bytes(bytes.data(), n_rows, copy, source_feature);
  SparseBinaryColumn out;
  out.reserve(column.size());
  for (size_t r = 0; r < n_rows; ++r)
    if (bytes[r]) out.push_back(static_cast<uint32_t>(r));
  return out;
}

}  // namespace kestrune
