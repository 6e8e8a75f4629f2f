#include "data/table_access.h"

#include <cmath>

#include "common/float_order.h"

namespace kestrune {

// Comparison is by total order, so a value maps back to the bin it had when the list was
// built from it even when -0.0 and +0.0 sit in different bins (numerically they are equal).
uint16_t bin_for_value(std::span<const NumericBinBoundary> boundaries, double v) {
  if (boundaries.empty()) return 0;
  if (std::isnan(v)) return boundaries.back().bin;  // callers map NaN to the missing bin first
  const int64_t key = total_order_key(v);
  for (const NumericBinBoundary& b : boundaries) {
    if (!std::isnan(b.upper_bound) && total_order_key(b.upper_bound) >= key) return b.bin;
  }
  return boundaries.back().bin;
}

std::vector<FeaturePreprocessing> capture_feature_preprocessing(const TableAccess& view) {
  std::vector<FeaturePreprocessing> out;
  const size_t n = view.n_features();
  out.reserve(n);
  const uint16_t cap = static_cast<uint16_t>(view.numeric_bin_cap());
  for (size_t f = 0; f < n; ++f) {
    if (view.is_binary_feature(f)) out.push_back(FeaturePreprocessing::binary());
    else out.push_back(FeaturePreprocessing::numeric(view.feature_boundaries(f), cap));
  }
  return out;
}

}  // namespace kestrune
