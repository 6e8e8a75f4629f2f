#include "data/table_access.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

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

DataView with_absent_columns(DataView view, size_t need) {
  if (need <= view.binned_count) return view;
  constexpr uint16_t kAbsent = 0xFFFF;
  size_t storage_rows = view.n_rows;
  if (view.row_map) {
    storage_rows = 0;
    for (size_t r = 0; r < view.n_rows; ++r) storage_rows = std::max<size_t>(storage_rows, view.row_map[r] + size_t{1});
  }
  auto absent = std::make_shared<std::vector<uint16_t>>(std::max<size_t>(storage_rows, 1), kAbsent);
  ColumnData col;
  col.u16 = absent->data();
  col.missing_code = kAbsent;
  view.keep_alive.push_back(absent);
  for (size_t c = view.binned_count; c < need; ++c) {
    view.columns.push_back(col);
    view.kinds.push_back(BinnedColumnKind::real(static_cast<uint32_t>(c)));
  }
  view.binned_count = need;
  return view;
}

}  // namespace kestrune
