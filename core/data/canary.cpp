#include "data/canary.h"

#include <numeric>
#include <span>
#include <utility>

#include "common/hash.h"
#include "common/rng.h"
#include "data/table.h"

namespace kestrune {
namespace canary {
namespace {

template <typename T>
void shuffle_items(T* items, size_t n, uint32_t copy, uint32_t source_feature) {
  SeededRng rng(canary_seed(source_feature, copy, n));
  size_t i = n;
  // Bounds of 2^32 and more draw 64-bit indices (the generic shuffle covers them).
  for (; i > 0xFFFFFFFFull; --i) std::swap(items[i - 1], items[rng.index64(i)]);
  for (; i >= 2; --i) std::swap(items[i - 1], items[rng.index32(static_cast<uint32_t>(i))]);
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
