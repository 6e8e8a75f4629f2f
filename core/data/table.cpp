/*
 * Builds the training Table from row batches or sparse row lists. It picks sparse storage when
 * every value is exactly +0.0 or +1.0 and dense binned storage otherwise, and appends canary
 * columns that are shuffled copies of each feature. with_options and
 * from_sparse_binary_columns_with_options validate their input, then call from_dense_columns or
 * from_sparse_columns; with_weights can later attach checked weights. column_layout fixes one
 * index scheme shared by the per-cell readers and by resolve, which turns either storage into a
 * DataView of raw pointers. A stop request seen through Parallel leaves a partial table that the
 * caller discards.
 */
#include "data/table.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include "common/format.h"
#include "data/binning.h"
#include "data/canary.h"

namespace kestrune {

namespace {

// Values are compared as raw bits, so only an exact positive zero or this pattern counts as
// binary; -0.0, NaN and any other encoding mark the column as non-binary.
constexpr uint64_t kPlusOne = 0x3FF0000000000000ull;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows per transposition chunk: about 1 MiB of input, so the chunk stays in cache while
// each of its columns is written out.
size_t transpose_chunk_rows(size_t n_features) {
  // Example: 100 features give 2^20 / 800 = 1310 rows. A single feature gives 131072, which is
  // clamped to 16384.
  size_t rows = (size_t{1} << 20) / (8 * std::max<size_t>(n_features, 1));
  return std::clamp<size_t>(rows, 64, 16384);
}

// Sorted, repeat-free and in range: what a sparse column must be.
bool is_clean_row_list(const SparseBinaryColumn& col, size_t n_rows) {
  // A strict order test rejects unsorted lists and repeated rows in the same pass.
  for (size_t i = 1; i < col.size(); ++i)
    if (col[i - 1] >= col[i]) return false;
  // The strict order makes back() the largest entry, so one comparison checks the range.
  return col.empty() || col.back() < n_rows;
}

void sort_unique(SparseBinaryColumn& col) {
  // std::unique removes only adjacent repeats, so the sort must come first.
  std::sort(col.begin(), col.end());
  col.erase(std::unique(col.begin(), col.end()), col.end());
}

// Binary search is valid only on the sorted, repeat-free form the builders produce.
bool contains(const SparseBinaryColumn& col, size_t r) { return std::binary_search(col.begin(), col.end(), r); }

// Non-null pointers for columns of zero rows, so exactly one of u8/u16 is always set.
const uint8_t kEmptyColumn[1] = {0};
const uint16_t kEmptyWideColumn[1] = {0};

// n_features * (1 + canaries). A count whose columns could never be allocated fails the way
// any impossible allocation does, rather than wrapping around to a small size.
size_t binned_column_count(size_t n_features, size_t canaries) {
  if (n_features == 0) return 0;
  // canaries < max / n_features means canaries + 1 <= max / n_features, so the product below
  // cannot wrap.
  if (canaries >= std::numeric_limits<size_t>::max() / n_features) throw std::bad_alloc();
  return n_features * (1 + canaries);
}

// Real 0 .. n_features-1, then canary copy c of feature f at n_features + c * n_features + f.
std::vector<BinnedColumnKind> column_layout(size_t n_features, size_t canaries) {
  const size_t total = binned_column_count(n_features, canaries);
  std::vector<BinnedColumnKind> kinds;
  kinds.reserve(total);
  for (size_t i = 0; i < total; ++i) {
    // Example: 3 features and 2 canaries give 9 columns; column 7 is feature 7 % 3 = 1, copy 7 / 3
    // - 1 = 1, which matches 3 + 1 * 3 + 1.
    const auto f = static_cast<uint32_t>(i % n_features);
    kinds.push_back(i < n_features ? BinnedColumnKind::real(f)
                                   : BinnedColumnKind::canary_of(f, static_cast<uint32_t>(i / n_features - 1)));
  }
  return kinds;
}

}  // namespace

std::string DenseTableError::message() const {
  switch (kind) {
    case Kind::MismatchedLengths:
      return "Mismatched lengths: X has " + format_count(a) + " rows while y has " + format_count(b) + " values.";
    case Kind::RaggedRow:
      return "Ragged row at index " + format_count(a) + ": expected " + format_count(b) + " columns, found " +
             format_count(c) + ".";
    case Kind::NonBinaryColumn:
      return "SparseTable requires binary features, but column " + format_count(a) + " contains non-binary values.";
    case Kind::InvalidBins:
      // value_text, when set, shows the bins value as the caller gave it; otherwise the number a
      // is shown.
      return "Invalid bins value " + (value_text.empty() ? format_count(a) : value_text) +
             ". Expected 'auto' or an integer between 1 and " + format_count(kMaxBinCount) + ".";
    case Kind::WeightCount:
      return "sample_weight has " + format_count(b) + " values, but X has " + format_count(a) + " rows.";
    case Kind::InvalidWeight:
      return "sample_weight must hold finite values of at least 0. Found " + format_float(weight) + " at row " +
             format_count(a) + ".";
    case Kind::NoPositiveWeight:
      return "sample_weight must hold at least one positive value; every weight is zero.";
  }
  unreachable("unknown DenseTableError kind");
}

Result<Table, DenseTableError> Table::with_weights(Table table, std::vector<double> weights) {
  // The table is checked before any weight is stored, so an error returns without changing any
  // table the caller keeps.
  if (weights.size() != table.n_rows_) return Err{DenseTableError::weight_count(table.n_rows_, weights.size())};
  bool positive = false;
  for (size_t r = 0; r < weights.size(); ++r) {
    const double w = weights[r];
    // The negated form also rejects NaN, which fails every comparison, along with infinities and
    // negatives.
    if (!(std::isfinite(w) && w >= 0.0)) return Err{DenseTableError::invalid_weight(r, w)};
    positive = positive || w > 0.0;
  }
  // The size check comes first, so an empty list passes only for a zero-row table.
  if (!positive && !weights.empty()) return Err{DenseTableError::no_positive_weight()};
  table.weights_ = std::move(weights);
  return table;
}

Result<Table, DenseTableError> Table::with_options(const RowBatch& rows, std::vector<double> targets, size_t canaries,
                                                   NumericBins bins, const Parallel& par) {
  const size_t n_rows = rows.n_rows();
  if (targets.size() != n_rows) return Err{DenseTableError::mismatched_lengths(n_rows, targets.size())};
  // Row 0's length sets the feature count; first_ragged_row then reports the first row that
  // disagrees with it.
  const size_t n_features = n_rows == 0 ? 0 : rows.row_length(0);
  const size_t ragged = rows.first_ragged_row();
  if (ragged < n_rows) return Err{DenseTableError::ragged_row(ragged, n_features, rows.row_length(ragged))};

  // Transpose into one owned column per feature, chunk by chunk of rows, noting per chunk
  // which columns hold anything other than exactly +0.0 / +1.0.
  std::vector<std::vector<double>> columns(n_features);
  // Every column is sized before the chunk tasks run, because several threads write into one
  // column by index.
  par.for_each(n_features, [&](size_t f) { columns[f].resize(n_rows); });
  const size_t chunk = transpose_chunk_rows(n_features);
  const size_t n_chunks = (n_rows + chunk - 1) / chunk;
  // One flag per chunk and feature, so tasks write separate bytes without locking; the flags are
  // combined only after every chunk finishes.
  std::vector<uint8_t> non_binary(n_chunks * n_features, 0);
  par.for_each(n_chunks, [&](size_t k) {
    const size_t r0 = k * chunk;
    const size_t r1 = std::min(n_rows, r0 + chunk);
    uint8_t* flags = non_binary.data() + k * n_features;
    for (size_t f = 0; f < n_features; ++f) {
      double* out = columns[f].data();
      bool other = false;
      // Rectangular batches are walked with raw strides. Ragged ones go through at(), which cannot
      // be ragged here because the length check already passed.
      if (rows.rectangular()) {
        const std::ptrdiff_t rs = rows.row_stride();
        const double* src = rows.data() + static_cast<std::ptrdiff_t>(f) * rows.col_stride();
        for (size_t r = r0; r < r1; ++r) {
          const double v = src[static_cast<std::ptrdiff_t>(r) * rs];
          out[r] = v;
          const uint64_t u = std::bit_cast<uint64_t>(v);
          // Both comparisons run on every value; any value other than the two accepted bit
          // patterns sets other.
          other |= (u != 0) & (u != kPlusOne);
        }
      } else {
        for (size_t r = r0; r < r1; ++r) {
          const double v = rows.at(r, f);
          out[r] = v;
          const uint64_t u = std::bit_cast<uint64_t>(v);
          other |= (u != 0) & (u != kPlusOne);
        }
      }
      flags[f] = other;
    }
  });
  // A table with no rows or no features has no flags at all and takes the sparse path.
  const bool sparse = std::none_of(non_binary.begin(), non_binary.end(), [](uint8_t b) { return b != 0; });

  if (sparse) {
    std::vector<SparseBinaryColumn> lists(n_features);
    par.for_each(n_features, [&](size_t f) {
      const std::vector<double>& col = columns[f];
      for (size_t r = 0; r < n_rows; ++r)
        if (std::bit_cast<uint64_t>(col[r]) == kPlusOne) lists[f].push_back(static_cast<uint32_t>(r));
      // Swapping with an empty vector frees this dense copy as soon as its row list is built,
      // instead of when columns goes out of scope.
      std::vector<double>().swap(columns[f]);
    });
    return from_sparse_columns(std::move(lists), std::move(targets), n_rows, canaries, bins, par);
  }
  return from_dense_columns(std::move(columns), std::move(targets), n_rows, canaries, bins, par);
}

Result<Table, DenseTableError> Table::from_sparse_binary_columns_with_options(
    size_t n_rows, size_t n_features, std::vector<std::vector<uint32_t>> columns, std::vector<double> targets,
    size_t canaries, NumericBins bins, const Parallel& par) {
  if (targets.size() != n_rows) return Err{DenseTableError::mismatched_lengths(n_rows, targets.size())};
  if (columns.size() != n_features)
    return Err{DenseTableError::ragged_row(columns.size(), n_features, columns.size())};
  // Input lists may be unsorted or repeat rows; sorting first lets the range check look only at
  // the last entry.
  par.for_each(columns.size(), [&](size_t f) { sort_unique(columns[f]); });
  for (size_t f = 0; f < columns.size(); ++f)
    if (!columns[f].empty() && columns[f].back() >= n_rows) return Err{DenseTableError::non_binary_column(f)};
  return from_sparse_columns(std::move(columns), std::move(targets), n_rows, canaries, bins, par);
}

Table Table::from_dense_columns(std::vector<std::vector<double>> columns, std::vector<double> targets, size_t n_rows,
                                size_t canaries, NumericBins bins, const Parallel& par) {
  Table t;
  const size_t nf = columns.size();
  t.bins_ = bins;
  t.n_rows_ = n_rows;
  t.n_features_ = nf;
  t.canaries_ = canaries;
  // Pads with 0 or trims, so targets_ always has n_rows entries.
  targets.resize(n_rows, 0.0);
  t.targets_ = std::move(targets);
  t.boundaries_.resize(nf);

  DenseTable dense;
  dense.feature_columns.resize(nf);
  dense.binned_columns.resize(binned_column_count(nf, canaries));
  // One task per worker pulls features from a shared counter, so each worker reuses one set of
  // binning buffers; every feature's output has its own slot, so the result does not depend
  // on which worker took which feature.
  const size_t workers = std::min(std::max<size_t>(par.threads(), 1), std::max<size_t>(nf, 1));
  std::atomic<size_t> next{0};
  // A stop request (a large table built for a caller who pressed Ctrl-C) skips the features not
  // yet binned and every canary; the caller discards the table.
  par.for_each(workers, [&](size_t) {
    binning::Scratch scratch;
    // fetch_add gives each feature index to exactly one worker; a worker stops once the counter
    // passes nf or a stop is requested.
    for (size_t f = next.fetch_add(1); f < nf && !par.stop_requested(); f = next.fetch_add(1)) {
      std::vector<double>& values = columns[f];
      // A short column is padded with NaN so binning always sees n_rows values.
      values.resize(n_rows, kNaN);
      FeatureColumn& fc = dense.feature_columns[f];
      BinnedFeatureColumn& bc = dense.binned_columns[f];
      // A binary-compatible column keeps u8 codes (2 marking a missing cell) for both its raw and
      // binned forms and drops its doubles. Any other column is binned, with its boundaries
      // written to t.boundaries_[f], a slot no other worker touches.
      if (binning::is_dense_binary_compatible(values)) {
        fc.kind = FeatureColumn::Kind::Binary;
        fc.codes.resize(n_rows);
        binning::boolean_codes(values, fc.codes.data());
        bc.kind = BinnedFeatureColumn::Kind::Boolean;
        bc.u8 = fc.codes;
        std::vector<double>().swap(values);
      } else {
        bc = binning::bin_numeric_column(values, bins, &t.boundaries_[f], &scratch);
        fc.kind = FeatureColumn::Kind::Numeric;
        fc.values = std::move(values);
      }
    }
  });
  // Canaries in groups of four columns whose generators run side by side.
  const size_t n_canary = dense.binned_columns.size() - nf;
  constexpr size_t kGroup = 4;
  par.for_each((n_canary + kGroup - 1) / kGroup, [&](size_t group) {
    if (par.stop_requested()) return;  // sources may be unbinned
    const size_t first = group * kGroup, last = std::min(n_canary, first + kGroup);
    uint8_t* items[kGroup];
    uint32_t copies[kGroup], features[kGroup];
    size_t bytes = 0;
    for (size_t i = first; i < last; ++i) {
      // i counts canary slots only, so i / nf is the copy and i % nf is the feature, matching
      // column_layout's position nf + i.
      const uint32_t c = static_cast<uint32_t>(i / nf), f = static_cast<uint32_t>(i % nf);
      const BinnedFeatureColumn& src = dense.binned_columns[f];
      BinnedFeatureColumn& out = dense.binned_columns[nf + i];
      // U16 columns are shuffled one at a time by shuffle_canary_column and stay out of the
      // grouped byte shuffle.
      if (src.kind == BinnedFeatureColumn::Kind::U16) {
        out = shuffle_canary_column(src, c, f);
        continue;
      }
      out.kind = src.kind;
      if (src.kind == BinnedFeatureColumn::Kind::Boolean) {
        // A missing row enters the copy as false: canaries of binary features have no missing rows.
        out.u8.resize(n_rows);
        for (size_t r = 0; r < n_rows; ++r) out.u8[r] = src.u8[r] == 1 ? 1 : 0;
      } else {
        // Other byte columns start as the source's bytes, missing code included, and are shuffled
        // in place below.
        out.u8 = src.u8;
      }
      items[bytes] = out.u8.data();
      copies[bytes] = c;
      features[bytes] = f;
      ++bytes;
    }
    // items holds only this group's byte columns, `bytes` of them, each with its copy and feature
    // index at the same position.
    canary::shuffle_bytes_many(items, bytes, n_rows, copies, features);
  });

  // column_layout assigns the same positions the loops above used: real features first, then copy
  // c of feature f at nf + c * nf + f.
  t.kinds_ = column_layout(nf, canaries);
  t.storage_ = std::move(dense);
  return t;
}

Table Table::from_sparse_columns(std::vector<SparseBinaryColumn> columns, std::vector<double> targets, size_t n_rows,
                                 size_t canaries, NumericBins bins, const Parallel& par) {
  Table t;
  const size_t nf = columns.size();
  t.bins_ = bins;
  t.n_rows_ = n_rows;
  t.n_features_ = nf;
  t.canaries_ = canaries;
  targets.resize(n_rows, 0.0);
  t.targets_ = std::move(targets);
  t.boundaries_.resize(nf);

  SparseTable sparse;
  par.for_each(nf, [&](size_t f) {
    SparseBinaryColumn& col = columns[f];
    // Lists that are already sorted and in range skip the sort. Others are sorted, stripped of
    // repeats and trimmed of rows at or past n_rows, so contains can binary-search them.
    if (!is_clean_row_list(col, n_rows)) {
      sort_unique(col);
      while (!col.empty() && col.back() >= n_rows) col.pop_back();
    }
  });
  sparse.binned_columns.resize(binned_column_count(nf, canaries));
  // The real binned columns are copies, because the canary tasks below still read columns[f].
  for (size_t f = 0; f < nf; ++f) sparse.binned_columns[f] = columns[f];
  par.for_each(sparse.binned_columns.size() - nf, [&](size_t i) {
    if (par.stop_requested()) return;  // the caller discards the table
    const size_t c = i / nf, f = i % nf;
    sparse.binned_columns[nf + i] =
        shuffle_sparse_binary_column(columns[f], n_rows, static_cast<uint32_t>(c), static_cast<uint32_t>(f));
  });
  // Moved only now, after every canary has been built from these lists.
  sparse.feature_columns = std::move(columns);

  t.kinds_ = column_layout(nf, canaries);
  t.storage_ = std::move(sparse);
  return t;
}

// Per-cell reads. An index out of range is a caller bug: stop rather than read wild memory.
#define KESTRUNE_CHECK_FEATURE(f) \
  if ((f) >= n_features_) unreachable("real feature index out of range")
#define KESTRUNE_CHECK_BINNED(f) \
  if ((f) >= kinds_.size()) unreachable("binned column index out of range")
#define KESTRUNE_CHECK_ROW(r) \
  if ((r) >= n_rows_) unreachable("row index out of range")

double Table::feature_value(size_t f, size_t r) const {
  KESTRUNE_CHECK_FEATURE(f);
  KESTRUNE_CHECK_ROW(r);
  // A sparse lookup is one binary search over the column's listed rows.
  if (const SparseTable* s = sparse()) return contains(s->feature_columns[f], r) ? 1.0 : 0.0;
  const FeatureColumn& col = dense()->feature_columns[f];
  if (col.kind == FeatureColumn::Kind::Numeric) return col.values[r];
  const uint8_t code = col.codes[r];
  // Binary codes are 0, 1, or 2 for a missing cell, which reads back as NaN.
  return code == 2 ? kNaN : static_cast<double>(code);
}

bool Table::is_missing(size_t f, size_t r) const {
  KESTRUNE_CHECK_FEATURE(f);
  KESTRUNE_CHECK_ROW(r);
  // Sparse storage cannot hold a missing cell.
  if (is_sparse()) return false;
  const FeatureColumn& col = dense()->feature_columns[f];
  if (col.kind == FeatureColumn::Kind::Numeric) return std::isnan(col.values[r]);
  return col.codes[r] == 2;
}

bool Table::is_binary_feature(size_t f) const {
  KESTRUNE_CHECK_FEATURE(f);
  if (is_sparse()) return true;
  return dense()->feature_columns[f].kind == FeatureColumn::Kind::Binary;
}

uint16_t Table::binned_value(size_t f, size_t r) const {
  KESTRUNE_CHECK_BINNED(f);
  KESTRUNE_CHECK_ROW(r);
  // In sparse storage the binned bin is 1 for a listed row and 0 for any other row.
  if (const SparseTable* s = sparse()) return contains(s->binned_columns[f], r) ? 1 : 0;
  return dense()->binned_columns[f].at(r);
}

std::optional<bool> Table::binned_boolean_value(size_t f, size_t r) const {
  KESTRUNE_CHECK_BINNED(f);
  KESTRUNE_CHECK_ROW(r);
  if (const SparseTable* s = sparse()) return contains(s->binned_columns[f], r);
  const BinnedFeatureColumn& col = dense()->binned_columns[f];
  // Neither a non-boolean binned column nor a missing cell has a true/false reading.
  if (col.kind != BinnedFeatureColumn::Kind::Boolean) return std::nullopt;
  const uint8_t code = col.u8[r];
  if (code == 2) return std::nullopt;
  return code == 1;
}

bool Table::is_binary_binned_feature(size_t f) const {
  KESTRUNE_CHECK_BINNED(f);
  if (is_sparse()) return true;
  return dense()->binned_columns[f].kind == BinnedFeatureColumn::Kind::Boolean;
}

#undef KESTRUNE_CHECK_FEATURE
#undef KESTRUNE_CHECK_BINNED
#undef KESTRUNE_CHECK_ROW

DataView Table::resolve() const {
  DataView v;
  v.n_rows = n_rows_;
  v.n_features = n_features_;
  v.canaries = canaries_;
  v.binned_count = kinds_.size();
  v.cap = bins_.cap();
  v.row_map = nullptr;
  // Empty targets or weights are passed as null pointers rather than as pointers to empty storage.
  v.targets = targets_.empty() ? nullptr : targets_.data();
  v.weights = weights_.empty() ? nullptr : weights_.data();
  v.kinds = kinds_;
  v.columns.resize(kinds_.size());
  v.raw.resize(n_features_);

  if (const DenseTable* d = dense()) {
    for (size_t c = 0; c < kinds_.size(); ++c) {
      const BinnedFeatureColumn& col = d->binned_columns[c];
      ColumnData& out = v.columns[c];
      switch (col.kind) {
        case BinnedFeatureColumn::Kind::U8:
          // Zero-row columns point at a static byte, so exactly one of u8 or u16 is set and never
          // null.
          out.u8 = col.u8.empty() ? kEmptyColumn : col.u8.data();
          // Missing cells in numeric binned columns carry code v.cap.
          out.missing_code = v.cap;
          break;
        case BinnedFeatureColumn::Kind::U16:
          out.u16 = col.u16.empty() ? kEmptyWideColumn : col.u16.data();
          out.missing_code = v.cap;
          break;
        case BinnedFeatureColumn::Kind::Boolean:
          out.u8 = col.u8.empty() ? kEmptyColumn : col.u8.data();
          out.boolean = true;
          // Boolean columns use 2 for missing, the same code the raw binary codes use.
          out.missing_code = 2;
          break;
      }
    }
    for (size_t f = 0; f < n_features_; ++f) {
      const FeatureColumn& col = d->feature_columns[f];
      if (col.kind == FeatureColumn::Kind::Numeric) v.raw[f].values = col.values.data();
      else v.raw[f].codes = col.codes.empty() ? kEmptyColumn : col.codes.data();
    }
    return v;
  }

  // Sparse: one 0/1 code column per binned column, owned by the view.
  const SparseTable* s = sparse();
  const size_t count = kinds_.size();
  // One buffer holds every column's codes back to back, column c at c * n_rows_. The extra byte
  // keeps it non-empty, so a zero-row table still gets valid pointers. Example: 2 columns of 3
  // rows need 7 bytes, with column 1 starting at byte 3.
  auto buffer = std::make_shared<std::vector<uint8_t>>(count * n_rows_ + 1, 0);
  for (size_t c = 0; c < count; ++c) {
    uint8_t* codes = buffer->data() + c * n_rows_;
    for (uint32_t r : s->binned_columns[c]) codes[r] = 1;
    v.columns[c].u8 = codes;
    v.columns[c].boolean = true;
    v.columns[c].missing_code = 2;
  }
  // The real features are the first n_features_ binned columns, so their raw codes reuse those
  // same bytes.
  for (size_t f = 0; f < n_features_; ++f) v.raw[f].codes = v.columns[f].u8;
  // keep_alive ties the buffer's lifetime to the view; the code pointers stored above stay valid
  // only while the view, or a copy of it, is held.
  v.keep_alive.push_back(std::move(buffer));
  return v;
}

}  // namespace kestrune
