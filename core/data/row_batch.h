// RowBatch: rows of 64-bit floats as the callers hand them over. Either a borrowed
// rectangular block with element strides (a NumPy float64 matrix, read in place) or
// owned values with one length per row (ragged rows are allowed here; the table and
// inference constructors reject them with their own errors).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrune {

class RowBatch {
 public:
  RowBatch() = default;

  // Borrowed block: value (r, c) is data[r * row_stride + c * col_stride] (strides in elements).
  // The caller keeps the memory alive and unchanged while the batch is used.
  static RowBatch borrowed(const double* data, size_t n_rows, size_t n_cols, std::ptrdiff_t row_stride,
                           std::ptrdiff_t col_stride);
  // Owned row-major values; row r has row_lengths[r] values.
  static RowBatch owned(std::vector<double> values, std::vector<size_t> row_lengths);
  // Owned rectangular row-major block.
  static RowBatch owned_rectangular(std::vector<double> values, size_t n_rows, size_t n_cols);
  // Owned rectangular column-major block: value (r, c) is values[c * n_rows + r].
  static RowBatch owned_column_major(std::vector<double> values, size_t n_rows, size_t n_cols);
  static RowBatch from_rows(const std::vector<std::vector<double>>& rows);

  size_t n_rows() const { return n_rows_; }
  size_t row_length(size_t r) const { return uniform_ ? n_cols_ : offsets_[r + 1] - offsets_[r]; }
  // Index of the first row whose length differs from row 0's, or n_rows() when none does.
  size_t first_ragged_row() const;
  double at(size_t r, size_t c) const {
    return uniform_ ? data_[static_cast<std::ptrdiff_t>(r) * row_stride_ + static_cast<std::ptrdiff_t>(c) * col_stride_]
                    : data_[offsets_[r] + c];
  }
  // Copies column c of every row into out[0 .. n_rows). Every row must have more than c values.
  void gather_column(size_t c, double* out) const;
  // Pointer and strides when the batch is one rectangular block (always true after the ragged check
  // for owned batches of equal row lengths).
  bool rectangular() const { return uniform_; }
  const double* data() const { return data_; }
  std::ptrdiff_t row_stride() const { return row_stride_; }
  std::ptrdiff_t col_stride() const { return col_stride_; }
  size_t n_cols() const { return n_cols_; }

 private:
  const double* data_ = nullptr;
  size_t n_rows_ = 0;
  size_t n_cols_ = 0;
  std::ptrdiff_t row_stride_ = 0;
  std::ptrdiff_t col_stride_ = 1;
  bool uniform_ = true;
  std::vector<size_t> offsets_;               // ragged only: n_rows + 1 offsets
  std::shared_ptr<std::vector<double>> owned_;  // owned storage, shared by copies
};

// Calls block(first row, row count, rows of the block) over consecutive blocks of at most
// `size` rows: a rectangular batch is cut into borrowed views of its rows, a ragged one is
// one block.
template <typename Block>
void for_each_row_block(const RowBatch& rows, size_t size, Block&& block) {
  const size_t n = rows.n_rows();
  if (!rows.rectangular()) {
    if (n > 0) block(size_t{0}, n, rows);
    return;
  }
  for (size_t r0 = 0; r0 < n; r0 += size) {
    const size_t m = std::min(size, n - r0);
    block(r0, m, RowBatch::borrowed(rows.data() + static_cast<std::ptrdiff_t>(r0) * rows.row_stride(), m,
                                    rows.n_cols(), rows.row_stride(), rows.col_stride()));
  }
}

}  // namespace kestrune
