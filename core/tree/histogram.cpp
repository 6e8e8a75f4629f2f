#include "tree/histogram.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace kestrune {

PackedBins PackedBins::for_view(const DataView& view, const Parallel& par, size_t max_bytes) {
  PackedBins p;
  p.slot.assign(view.binned_count, -1);
  size_t w = 0;
  for (size_t c = 0; c < view.binned_count; ++c)
    if (view.columns[c].u8) p.slot[c] = static_cast<int32_t>(w++);
  if (w == 0 || view.n_rows == 0 || view.n_rows > max_bytes / w) {
    p.slot.assign(view.binned_count, -1);
    return p;
  }
  // Lines never straddle cache lines, so one prefetch brings a whole row.
  size_t width = 1;
  while (width < w && width < 64) width *= 2;
  if (w > 64) width = (w + 63) / 64 * 64;
  if (view.n_rows > max_bytes / width) {
    p.slot.assign(view.binned_count, -1);
    return p;
  }
  p.allocate(view.n_rows * width);
  if (!p.storage_) {  // no memory for the copy: every node reads columns
    p.slot.assign(view.binned_count, -1);
    return p;
  }
  p.width = width;
  w = width;
  // Blocks of rows per task; each task writes only its own lines.
  const size_t block = 1u << 14;
  const size_t blocks = (view.n_rows + block - 1) / block;
  par.for_each(blocks, [&](size_t bi) {
    size_t b0 = bi * block, b1 = std::min(view.n_rows, b0 + block);
    // Tiles of 64 lines stay in L1 while every column fills its byte of them.
    for (size_t r0 = b0; r0 < b1; r0 += 64) {
      size_t r1 = std::min(b1, r0 + 64);
      for (size_t c = 0; c < view.binned_count; ++c) {
        if (p.slot[c] < 0) continue;
        uint8_t* out = p.storage_.get() + p.slot[c];
        with_column_reader(view, c, [&](auto reader) {
          for (size_t r = r0; r < r1; ++r) out[r * w] = static_cast<uint8_t>(reader[r]);
        });
      }
    }
  });
  return p;
}

PackedBins PackedBins::gather(const PackedBins& full, std::span<const uint32_t> rows, const Parallel& par) {
  PackedBins p;
  p.slot.assign(full.slot.size(), -1);
  if (full.empty() || rows.empty()) return p;
  const size_t w = full.width;
  p.allocate(rows.size() * w);
  if (!p.storage_) return p;
  p.slot = full.slot;
  p.width = w;
  const uint8_t* src = full.lines();
  uint8_t* dst = p.storage_.get();
  const size_t block = 1u << 14;
  const size_t blocks = (rows.size() + block - 1) / block;
  par.for_each(blocks, [&](size_t bi) {
    const size_t i1 = std::min(rows.size(), (bi + 1) * block);
    for (size_t i = bi * block; i < i1; ++i) {
      if (i + 16 < i1) __builtin_prefetch(src + size_t(rows[i + 16]) * w);
      std::memcpy(dst + i * w, src + size_t(rows[i]) * w, w);
    }
  });
  return p;
}

void PackedBins::Free::operator()(uint8_t* q) const { std::free(q); }

// Huge-page aligned: a deep node touches lines all over the copy, and with 4 KiB pages
// nearly every row would also miss the TLB.
void PackedBins::allocate(size_t bytes) {
  constexpr size_t kAlign = size_t{2} << 20;
  size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
  storage_.reset(static_cast<uint8_t*>(std::aligned_alloc(kAlign, rounded)));
  if (!storage_) return;
#ifdef MADV_HUGEPAGE
  madvise(storage_.get(), rounded, MADV_HUGEPAGE);
#endif
}

}  // namespace kestrune
