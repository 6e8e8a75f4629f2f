// Chunk conversion of rows and table views into runtime cells.
#include "optimized/input.h"

#include <cmath>
#include <type_traits>
#include <limits>

namespace kestrune {

ColumnBinner::ColumnBinner(const FeaturePreprocessing& p) {
  binary_ = p.is_binary();
  // A binary feature gets missing code 2; any other feature uses the missing bin stored in its
  // preprocessing.
  missing_ = binary_ ? 2 : p.missing_bin;
  if (binary_) return;
  const std::vector<NumericBinBoundary>& b = p.boundaries;
  if (b.empty()) {  // every value takes bin 0: one bound above everything but NaN
    sorted_ = true;
    bounds_ = {std::numeric_limits<double>::infinity()};
    bins_ = {0, 0};
    return;
  }
  // sorted_ is true only when no bound is NaN and the bounds never decrease; scan() itself does
  // not depend on it.
  sorted_ = !std::isnan(b[0].upper_bound);
  for (size_t i = 1; i < b.size() && sorted_; ++i)
    sorted_ = !std::isnan(b[i].upper_bound) && b[i - 1].upper_bound <= b[i].upper_bound;
  for (const NumericBinBoundary& nb : b) {
    bounds_.push_back(nb.upper_bound);
    bins_.push_back(nb.bin);
  }
  // bins_ holds one more entry than bounds_: the last one is for values above every bound.
  bins_.push_back(b.back().bin);  // above every bound
}

uint16_t ColumnBinner::scan(double v) const {
  // Returns the bin of the first bound at or above v. With bounds {1, 5} and bins {0, 1, 1}, v = 3
  // gives 1 and v = 7 falls through to bins_.back(). A NaN v also falls through, since every
  // comparison with it is false.
  for (size_t i = 0; i < bounds_.size(); ++i)
    if (bounds_[i] >= v) return bins_[i];  // false for a NaN bound
  return bins_.back();
}

template <typename T>
void fill_cells(const InputPlan& plan, const RowSource& src, size_t r0, size_t r1, T* cells, double* raw) {
  const packed::PackedRuntime& rt = *plan.runtime;
  const size_t n_cols = src.columns.size();
  const RowBatch& rows = *src.rows;
  const size_t* col = src.columns.data();
  const ColumnBinner* binners = plan.binners.data();
  const bool with_raw = rt.needs_raw;
  if constexpr (std::is_same_v<T, uint8_t>) {
    // The SIMD path is taken only for 8-bit cells from a rectangular batch when no raw values are
    // needed.
    if (plan.fast && rows.rectangular() && !with_raw) return simd::bin_rows(*plan.fast, rows, col, r0, r1, cells);
  }
  if (rows.rectangular()) {
    const double* base = rows.data();
    // Strides are counted in doubles and are signed, so they may be negative.
    const std::ptrdiff_t rs = rows.row_stride(), cs = rows.col_stride();
    for (size_t r = r0; r < r1; ++r) {
      const double* row = base + static_cast<std::ptrdiff_t>(r) * rs;
      T* out = cells + (r - r0) * n_cols;
      for (size_t k = 0; k < n_cols; ++k)
        out[k] = static_cast<T>(binners[k](row[static_cast<std::ptrdiff_t>(col[k]) * cs]));
      if (!with_raw) continue;
      double* raw_out = raw + (r - r0) * n_cols;
      for (size_t k = 0; k < n_cols; ++k) {
        if (!rt.raw_needed[k]) continue;
        const double v = row[static_cast<std::ptrdiff_t>(col[k]) * cs];
        // A binary feature's raw value is 1 when positive and 0 otherwise, NaN included.
        raw_out[k] = rt.binary[k] ? (v > 0.0 ? 1.0 : 0.0) : v;
      }
    }
    return;
  }
  // A batch that is not rectangular is read cell by cell through at().
  for (size_t r = r0; r < r1; ++r) {
    T* out = cells + (r - r0) * n_cols;
    for (size_t k = 0; k < n_cols; ++k) out[k] = static_cast<T>(binners[k](rows.at(r, col[k])));
    if (!with_raw) continue;
    double* raw_out = raw + (r - r0) * n_cols;
    for (size_t k = 0; k < n_cols; ++k) {
      if (!rt.raw_needed[k]) continue;
      const double v = rows.at(r, col[k]);
      raw_out[k] = rt.binary[k] ? (v > 0.0 ? 1.0 : 0.0) : v;
    }
  }
}

template <typename T>
void fill_cells(const InputPlan& plan, const ViewSource& src, size_t r0, size_t r1, T* cells, double* raw) {
  const packed::PackedRuntime& rt = *plan.runtime;
  const DataView& v = *src.view;
  const size_t n_cols = src.columns.size();
  for (size_t k = 0; k < n_cols; ++k) {
    const size_t j = src.columns[k];
    const T missing = static_cast<T>(rt.missing_code[k]);
    if (j >= v.binned_count) {
      // A column the table does not have reads as missing in every row, as Model reads it.
      for (size_t r = r0; r < r1; ++r) cells[(r - r0) * n_cols + k] = missing;
      continue;
    }
    const uint16_t view_missing = v.columns[j].missing_code;
    with_column_reader(v, j, [&](auto reader) {
      for (size_t r = r0; r < r1; ++r) {
        const uint16_t b = reader[r];
        // The view's own missing code is mapped to the runtime's missing code for this column.
        cells[(r - r0) * n_cols + k] = b == view_missing ? missing : static_cast<T>(b);
      }
    });
    if (!rt.needs_raw || !rt.raw_needed[k]) continue;
    for (size_t r = r0; r < r1; ++r)
      raw[(r - r0) * n_cols + k] = j < v.n_features ? v.raw_value(j, r) : static_cast<double>(v.bin(j, r));
  }
}

// Instantiates both cell widths for both sources, so no other file needs the template bodies.
template void fill_cells<uint8_t>(const InputPlan&, const RowSource&, size_t, size_t, uint8_t*, double*);
template void fill_cells<uint16_t>(const InputPlan&, const RowSource&, size_t, size_t, uint16_t*, double*);
template void fill_cells<uint8_t>(const InputPlan&, const ViewSource&, size_t, size_t, uint8_t*, double*);
template void fill_cells<uint16_t>(const InputPlan&, const ViewSource&, size_t, size_t, uint16_t*, double*);

}  // namespace kestrune
