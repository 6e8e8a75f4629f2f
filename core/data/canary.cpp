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

constexpr size_t kSwapBatch = 1024;

// One draw stream of a shuffle: the current bound n and its zone shift lz.
struct DrawState {
  uint32_t n;
  uint32_t lz;
  uint32_t floor_pow2;  // lz holds while n >= floor_pow2
  uint32_t k;           // indices drawn so far
};

// Word w is accepted for bound n when the low half of w * n is at most the zone
// (n << lzcnt(n)) - 1 (index is the high half); a rejected word is skipped with the bound
// unchanged. Branch-free, because rejections are frequent (up to half the words for
// bounds just above a power of two).
inline void draw_step(DrawState& s, uint32_t word, uint32_t* js) {
  const uint64_t prod = static_cast<uint64_t>(word) * s.n;
  const uint32_t accept = static_cast<uint32_t>(prod) <= (s.n << s.lz) - 1u;
  js[s.k] = static_cast<uint32_t>(prod >> 32);
  s.k += accept;
  s.n -= accept;
  if (s.n < s.floor_pow2) {  // crossed a power of two: the zone's shift grows by one
    ++s.lz;
    s.floor_pow2 >>= 1;
  }
}

// For K independent generators, the shuffle's indices for i = top, top-1, ...,
// top-count+1 (count <= top - 1, top < 2^32), exactly as successive index32(i) calls
// draw them. Each draw waits on the previous one's bound, so K streams are interleaved
// to keep the processor busy.
template <int K>
void draw_indices(SeededRng* const* rngs, uint32_t top, uint32_t count, uint32_t (*js)[kSwapBatch]) {
  constexpr size_t kWords = 256;
  uint32_t words[K][kWords];
  DrawState st[K];
  for (int s = 0; s < K; ++s) {
    st[s].n = top;
    st[s].lz = static_cast<uint32_t>(std::countl_zero(top));
    st[s].floor_pow2 = uint32_t{1} << (31 - st[s].lz);
    st[s].k = 0;
  }
  for (;;) {
    // At least one word per missing index; further rounds cover rejections.
    size_t want[K];
    size_t common = kWords;
    bool any = false;
    for (int s = 0; s < K; ++s) {
      want[s] = std::min<size_t>(kWords, count - st[s].k);
      rngs[s]->fill_u32(words[s], want[s]);
      common = std::min(common, want[s]);
      any |= want[s] > 0;
    }
    if (!any) return;
    for (size_t p = 0; p < common; ++p)
      for (int s = 0; s < K; ++s) draw_step(st[s], words[s][p], js[s]);
    for (int s = 0; s < K; ++s)
      for (size_t p = common; p < want[s]; ++p) draw_step(st[s], words[s][p], js[s]);
  }
}

// Shuffles K columns of n items in place, column s with the generator of seed seeds[s].
template <int K, typename T>
void shuffle_group(T* const* items, size_t n, const uint64_t* seeds) {
  std::vector<SeededRng> gens;
  gens.reserve(K);
  for (int s = 0; s < K; ++s) gens.emplace_back(seeds[s]);
  SeededRng* rngs[K];
  for (int s = 0; s < K; ++s) rngs[s] = &gens[s];
  size_t i = n;
  if (i > 0xFFFFFFFFull) {
    // Bounds of 2^32 and more draw 64-bit indices (as the generic shuffle does).
    for (int s = 0; s < K; ++s)
      for (size_t j = i; j > 0xFFFFFFFFull; --j) std::swap(items[s][j - 1], items[s][rngs[s]->index64(j)]);
    i = 0xFFFFFFFFull;
  }
  // Indices first, swaps after: the swaps of a batch have independent addresses the
  // processor can overlap.
  uint32_t js[K][kSwapBatch];
  while (i >= 2) {
    const size_t batch = std::min(kSwapBatch, i - 1);
    draw_indices<K>(rngs, static_cast<uint32_t>(i), static_cast<uint32_t>(batch), js);
    for (int s = 0; s < K; ++s) {
      T* col = items[s];
      for (size_t k = 0; k < batch; ++k) std::swap(col[i - 1 - k], col[js[s][k]]);
    }
    i -= batch;
  }
}

template <typename T>
void shuffle_items(T* items, size_t n, uint32_t copy, uint32_t source_feature) {
  const uint64_t seed = canary_seed(source_feature, copy, n);
  shuffle_group<1>(&items, n, &seed);
}

}  // namespace

void shuffle_bytes(uint8_t* items, size_t n, uint32_t copy, uint32_t source_feature) {
  shuffle_items(items, n, copy, source_feature);
}
void shuffle_words(uint16_t* items, size_t n, uint32_t copy, uint32_t source_feature) {
  shuffle_items(items, n, copy, source_feature);
}

void shuffle_bytes_many(uint8_t* const* items, size_t count, size_t n, const uint32_t* copies,
                        const uint32_t* source_features) {
  uint64_t seeds[4];
  size_t g = 0;
  for (; g + 4 <= count; g += 4) {
    for (int s = 0; s < 4; ++s) seeds[s] = canary_seed(source_features[g + s], copies[g + s], n);
    shuffle_group<4>(items + g, n, seeds);
  }
  for (; g + 2 <= count; g += 2) {
    for (int s = 0; s < 2; ++s) seeds[s] = canary_seed(source_features[g + s], copies[g + s], n);
    shuffle_group<2>(items + g, n, seeds);
  }
  for (; g < count; ++g) shuffle_bytes(items[g], n, copies[g], source_features[g]);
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
