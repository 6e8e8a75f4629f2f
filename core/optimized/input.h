// Input conversion for the optimized runtime: rows of raw values, or any table's bins, turned
// into the cells of the used columns, one chunk of rows at a time (the prediction loop
// converts a chunk and walks it while it is in cache).
//
//   cells   row-major: row r of a chunk at cells + r * n_cols; u8 when every cell the model's
//           preprocessing can produce fits a byte, else u16
//   raw     row-major doubles beside the cells, only for columns that oblique splits read
//           (numeric: the value; binary: its code 0 or 1); other entries are left unset
//
// Cells equal the bins Model's inference table holds for the same input, so the runtime's
// walks decide exactly as the trained trees do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "data/row_batch.h"
#include "data/table_access.h"
#include "optimized/packed.h"
#include "optimized/simd_binning.h"

namespace kestrune {

// Bins raw values of one feature exactly as the inference table does (first boundary whose
// upper bound is >= the value, a binary search when the bounds are ascending).
class ColumnBinner {
 public:
  explicit ColumnBinner(const FeaturePreprocessing& p);
  uint16_t operator()(double v) const {
    if (v != v) return missing_;
    if (binary_) return v > 0.0 ? 1 : 0;
    if (sorted_) {
      const double* base = bounds_.data();
      size_t len = bounds_.size();
      while (len > 1) {
        const size_t half = len / 2;
        base = base[half] < v ? base + half : base;
        len -= half;
      }
      return bins_[static_cast<size_t>(base - bounds_.data()) + (*base < v ? 1 : 0)];
    }
    return scan(v);
  }

 private:
  uint16_t scan(double v) const;
  bool binary_ = false;
  bool sorted_ = false;
  uint16_t missing_ = 0;
  std::vector<double> bounds_;
  std::vector<uint16_t> bins_;  // one per bound, then the bin above every bound
};

// Where a chunk's cells come from.
struct RowSource {
  const RowBatch* rows = nullptr;
  // Batch column of used column k (already mapped through any name matching).
  std::vector<size_t> columns;
};
struct ViewSource {
  const DataView* view = nullptr;
  std::vector<size_t> columns;  // view column of used column k
};

struct InputPlan {
  std::vector<ColumnBinner> binners;  // per used column (rows only)
  std::shared_ptr<const std::vector<simd::FastBinner>> fast;  // the same, vectorised (byte cells), or null
  const packed::PackedRuntime* runtime = nullptr;
};

// Fills rows [r0, r1) of the source into cells (and raw values where the runtime needs them).
template <typename T>
void fill_cells(const InputPlan& plan, const RowSource& src, size_t r0, size_t r1, T* cells, double* raw);
template <typename T>
void fill_cells(const InputPlan& plan, const ViewSource& src, size_t r0, size_t r1, T* cells, double* raw);

}  // namespace kestrune
