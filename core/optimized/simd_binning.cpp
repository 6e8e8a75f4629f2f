/*
 * Builds per-column tables that turn raw row values into one-byte bins with AVX-512, then fills a
 * row-major cell block from a row batch. make_fast_binners refuses the whole column list (null) if
 * any numeric column has over 128 bounds, a NaN or descending bound, or a bin or missing bin above
 * 255, since every cell is a single byte.
 */
#include "optimized/simd_binning.h"

#include <immintrin.h>

#include <cmath>
#include <limits>

#include "optimized/simd_trees.h"  // supported()

namespace kestrune::simd {

std::shared_ptr<const std::vector<FastBinner>> make_fast_binners(const std::vector<FeaturePreprocessing>& columns) {
  if (!supported()) return nullptr;
  auto out = std::make_shared<std::vector<FastBinner>>(columns.size());
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (size_t k = 0; k < columns.size(); ++k) {
    const FeaturePreprocessing& p = columns[k];
    FastBinner& b = (*out)[k];
    if (p.is_binary()) {
      b.binary = true;
      b.missing = 2;
      continue;
    }
    const std::vector<NumericBinBoundary>& bounds = p.boundaries;
    if (bounds.size() > 128 || p.missing_bin > 255) return nullptr;
    for (size_t i = 0; i < bounds.size(); ++i) {
      if (std::isnan(bounds[i].upper_bound) || (i > 0 && bounds[i].upper_bound < bounds[i - 1].upper_bound))
        return nullptr;
      if (bounds[i].bin > 255) return nullptr;
    }
    // Padding with +inf keeps padded bounds from ever counting as below v. With bounds 1.0, 2.0,
    // 3.0 and bins 0, 1, 2: v = 2.0 has one bound below it and takes bins[1] = 1, while v = 5.0
    // has three and takes the padded bins[3] = 2.
    std::fill(std::begin(b.bounds), std::end(b.bounds), kInf);
    for (size_t i = 0; i < bounds.size(); ++i) {
      b.bounds[i] = bounds[i].upper_bound;
      b.bins[i] = bounds[i].bin;
    }
    // No boundaries: every value takes bin 0.
    const uint16_t last = bounds.empty() ? 0 : bounds.back().bin;
    for (size_t i = bounds.size(); i < 137; ++i) b.bins[i] = last;
    // Splitter j is bound 8j+7, the top of group j; with under eight real bounds every splitter is
    // +inf and finite values stay in group 0.
    for (size_t j = 0; j < 16; ++j) b.splitter[j] = b.bounds[8 * j + 7];
    b.missing = p.missing_bin;
  }
  return out;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi,popcnt"))) void bin_rows(const std::vector<FastBinner>& binners,
                                                                            const RowBatch& rows, const size_t* cols,
                                                                            size_t r0, size_t r1, uint8_t* cells) {
  const size_t n_cols = binners.size();
  const double* base = rows.data();
  const std::ptrdiff_t rs = rows.row_stride(), cs = rows.col_stride();
  for (size_t r = r0; r < r1; ++r) {
    const double* row = base + static_cast<std::ptrdiff_t>(r) * rs;
    uint8_t* out = cells + (r - r0) * n_cols;
    for (size_t k = 0; k < n_cols; ++k) {
      const FastBinner& b = binners[k];
      const double v = row[static_cast<std::ptrdiff_t>(cols[k]) * cs];
      if (b.binary) {
        // v != v holds only for NaN, which gets code 2; otherwise 0.0 and negatives give 0.
        out[k] = v != v ? 2 : (v > 0.0 ? 1 : 0);
        continue;
      }
      const __m512d x = _mm512_set1_pd(v);
      // Each group is eight doubles, so bounds + 8 * groups stays 64-byte aligned for the load
      // below. NaN fails every ordered compare and is replaced by the missing code.
      const unsigned groups = __builtin_popcount(_mm512_cmp_pd_mask(_mm512_load_pd(b.splitter), x, _CMP_LT_OQ)) +
                              __builtin_popcount(_mm512_cmp_pd_mask(_mm512_load_pd(b.splitter + 8), x, _CMP_LT_OQ));
      const unsigned within =
          __builtin_popcount(_mm512_cmp_pd_mask(_mm512_load_pd(b.bounds + 8 * groups), x, _CMP_LT_OQ));
      out[k] = static_cast<uint8_t>(v != v ? b.missing : b.bins[8 * groups + within]);
    }
  }
}

}  // namespace kestrune::simd
