/*
 * Builds RowBatch objects over caller-owned strided blocks or over owned storage shared between
 * copies, and reads values out of them. Equal-length rows use one stride formula. Ragged rows use
 * a prefix-sum offset table, which at, row_length, first_ragged_row and gather_column consult
 * whenever the batch is not uniform.
 */
#include "data/row_batch.h"

#include <limits>
#include <numeric>

namespace kestrune {

RowBatch RowBatch::borrowed(const double* data, size_t n_rows, size_t n_cols, std::ptrdiff_t row_stride,
                            std::ptrdiff_t col_stride) {
  RowBatch b;
  b.data_ = data;
  b.n_rows_ = n_rows;
  b.n_cols_ = n_cols;
  b.row_stride_ = row_stride;
  b.col_stride_ = col_stride;
  // No owned_ is set, so the batch's lifetime gives the data no protection.
  b.uniform_ = true;
  return b;
}

RowBatch RowBatch::owned(std::vector<double> values, std::vector<size_t> row_lengths) {
  RowBatch b;
  b.n_rows_ = row_lengths.size();
  // Row 0's length is the reference; when rows differ, n_cols_ means only that.
  b.n_cols_ = row_lengths.empty() ? 0 : row_lengths[0];
  bool equal = true;
  size_t total = 0;
  for (size_t len : row_lengths) {
    equal &= len == b.n_cols_;
    total += len;
  }
  // Lengths that promise more values than given read NaN rather than past the end.
  if (values.size() < total) values.resize(total, std::numeric_limits<double>::quiet_NaN());
  b.owned_ = std::make_shared<std::vector<double>>(std::move(values));
  b.data_ = b.owned_->data();
  if (equal) {
    b.uniform_ = true;
    b.row_stride_ = static_cast<std::ptrdiff_t>(b.n_cols_);
    b.col_stride_ = 1;
  } else {
    b.uniform_ = false;
    // offsets_[r] is where row r starts. Example: lengths {2, 3} give offsets {0, 2, 5}, so value
    // (1, 2) is data_[4].
    b.offsets_.resize(b.n_rows_ + 1);
    b.offsets_[0] = 0;
    for (size_t r = 0; r < b.n_rows_; ++r) b.offsets_[r + 1] = b.offsets_[r] + row_lengths[r];
  }
  return b;
}

RowBatch RowBatch::owned_rectangular(std::vector<double> values, size_t n_rows, size_t n_cols) {
  RowBatch b;
  // A short vector is padded with NaN, as in owned().
  if (values.size() < n_rows * n_cols) values.resize(n_rows * n_cols, std::numeric_limits<double>::quiet_NaN());
  b.owned_ = std::make_shared<std::vector<double>>(std::move(values));
  b.data_ = b.owned_->data();
  b.n_rows_ = n_rows;
  b.n_cols_ = n_cols;
  b.row_stride_ = static_cast<std::ptrdiff_t>(n_cols);
  b.col_stride_ = 1;
  b.uniform_ = true;
  return b;
}

RowBatch RowBatch::owned_column_major(std::vector<double> values, size_t n_rows, size_t n_cols) {
  // Padding and ownership come from owned_rectangular; only the strides swap, so (r, c) reads
  // values[c * n_rows + r].
  RowBatch b = owned_rectangular(std::move(values), n_rows, n_cols);
  b.row_stride_ = 1;
  b.col_stride_ = static_cast<std::ptrdiff_t>(n_rows);
  return b;
}

RowBatch RowBatch::from_rows(const std::vector<std::vector<double>>& rows) {
  size_t total = 0;
  for (const auto& row : rows) total += row.size();
  std::vector<double> values;
  values.reserve(total);
  std::vector<size_t> lengths;
  lengths.reserve(rows.size());
  for (const auto& row : rows) {
    values.insert(values.end(), row.begin(), row.end());
    lengths.push_back(row.size());
  }
  // owned() decides from the lengths whether the flattened rows form one uniform block.
  return owned(std::move(values), std::move(lengths));
}

size_t RowBatch::first_ragged_row() const {
  // Uniform batches cannot be ragged.
  if (uniform_) return n_rows_;
  // Only ragged batches get here, and their offsets_ has n_rows + 1 entries, so offsets_[1] exists
  // whenever there is a row.
  const size_t expected = n_rows_ == 0 ? 0 : offsets_[1] - offsets_[0];
  for (size_t r = 1; r < n_rows_; ++r)
    if (offsets_[r + 1] - offsets_[r] != expected) return r;
  return n_rows_;
}

void RowBatch::gather_column(size_t c, double* out) const {
  if (uniform_) {
    const double* p = data_ + static_cast<std::ptrdiff_t>(c) * col_stride_;
    for (size_t r = 0; r < n_rows_; ++r) out[r] = p[static_cast<std::ptrdiff_t>(r) * row_stride_];
    return;
  }
  // Ragged rows are read through their start offsets; c must be below every row's length.
  for (size_t r = 0; r < n_rows_; ++r) out[r] = data_[offsets_[r] + c];
}

}  // namespace kestrune
