#include "training/rebinned_view.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestrune {

namespace {

// Moves bins into the narrowest storage the cap allows.
TrainingTableRef::Entry make_entry(std::vector<uint16_t> bins, uint16_t cap) {
  TrainingTableRef::Entry e;
  e.wide = cap > 0xFF;
  if (!e.wide) {
    e.u8.resize(bins.size());
    for (size_t r = 0; r < bins.size(); ++r) e.u8[r] = static_cast<uint8_t>(bins[r]);
  } else {
    e.u16 = std::move(bins);
  }
  return e;
}

template <typename T>
std::vector<T> permuted(const std::vector<T>& source, const std::vector<uint32_t>& perm) {
  std::vector<T> out(perm.size());
  for (size_t r = 0; r < perm.size(); ++r) out[r] = source[perm[r]];
  return out;
}

// Copies the rows a row-mapped view presents into storage of its own, so that storage row
// equals view row and the per-view-row entries can be swapped in.
void materialize_rows(DataView& v) {
  const size_t n = v.n_rows;
  for (ColumnData& col : v.columns) {
    if (col.u8) {
      auto buf = std::make_shared<std::vector<uint8_t>>(n);
      for (size_t r = 0; r < n; ++r) (*buf)[r] = col.u8[v.row_map[r]];
      col.u8 = buf->data();
      v.keep_alive.push_back(std::move(buf));
    } else if (col.u16) {
      auto buf = std::make_shared<std::vector<uint16_t>>(n);
      for (size_t r = 0; r < n; ++r) (*buf)[r] = col.u16[v.row_map[r]];
      col.u16 = buf->data();
      v.keep_alive.push_back(std::move(buf));
    }
  }
  for (RawColumnData& col : v.raw) {
    if (col.values) {
      auto buf = std::make_shared<std::vector<double>>(n);
      for (size_t r = 0; r < n; ++r) (*buf)[r] = col.values[v.row_map[r]];
      col.values = buf->data();
      v.keep_alive.push_back(std::move(buf));
    } else if (col.codes) {
      auto buf = std::make_shared<std::vector<uint8_t>>(n);
      for (size_t r = 0; r < n; ++r) (*buf)[r] = col.codes[v.row_map[r]];
      col.codes = buf->data();
      v.keep_alive.push_back(std::move(buf));
    }
  }
  for (const double** per_row : {&v.targets, &v.weights}) {
    if (!*per_row) continue;
    auto buf = std::make_shared<std::vector<double>>(n);
    for (size_t r = 0; r < n; ++r) (*buf)[r] = (*per_row)[v.row_map[r]];
    *per_row = buf->data();
    v.keep_alive.push_back(std::move(buf));
  }
  v.row_map = nullptr;
}

}  // namespace

std::vector<uint16_t> rebin_values(std::span<const double> values, NumericBins bins,
                                   std::vector<NumericBinBoundary>* boundaries) {
  std::vector<NumericBinBoundary> local;
  std::vector<NumericBinBoundary>& bounds = boundaries ? *boundaries : local;
  bounds.clear();
  // One sort yields rank bins and the boundary list together. Boundaries compare by the IEEE
  // total order (bin_for_value), under which a value's rank bin is exactly the first boundary
  // at or above it, so no per-value search is needed.
  std::vector<uint16_t> out = assign_numeric_bins(values, bins, &bounds);
  return out;
}

TrainingTableRef TrainingTableRef::borrowed(const TableAccess& table) { return TrainingTableRef(table); }

TrainingTableRef TrainingTableRef::rebinned(const TableAccess& table, NumericBins bins, const Parallel& par) {
  TrainingTableRef view(table);
  view.bins_ = bins;
  const size_t n_rows = table.n_rows();
  const size_t n_features = table.n_features();
  const size_t columns = table.binned_feature_count();
  const uint16_t cap = bins.cap();
  view.entries_.resize(columns);
  view.boundaries_.resize(n_features);

  std::vector<uint8_t> numeric(n_features, 0);
  bool any_numeric = false;
  for (size_t f = 0; f < n_features; ++f) {
    numeric[f] = table.is_binary_feature(f) ? 0 : 1;
    any_numeric |= numeric[f] != 0;
  }
  if (!any_numeric) return view;  // only the cap changes (every sparse table lands here)

  // Raw values are read in place when the table stores them contiguously by row.
  const DataView source = table.resolve();
  const bool direct = source.row_map == nullptr && source.raw.size() == n_features;

  // A stop request skips the features not yet re-binned; train() then refuses the view.
  par.for_each(n_features, [&](size_t f) {
    if (!numeric[f] || par.stop_requested()) return;
    std::vector<double> gathered;
    std::span<const double> values;
    if (direct && source.raw[f].values) {
      values = std::span<const double>(source.raw[f].values, n_rows);
    } else {
      gathered.resize(n_rows);
      for (size_t r = 0; r < n_rows; ++r) gathered[r] = table.feature_value(f, r);
      values = gathered;
    }
    std::vector<uint16_t> b = rebin_values(values, bins, &view.boundaries_[f]);
    view.entries_[f] = std::make_shared<const Entry>(make_entry(std::move(b), cap));
  });

  // Canaries of re-binned features: the same permutation the table applied to the source.
  const size_t canary_columns = columns > n_features ? columns - n_features : 0;
  par.for_each(canary_columns, [&](size_t k) {
    const size_t c = n_features + k;
    const BinnedColumnKind kind = table.binned_column_kind(c);
    if (!kind.canary || kind.source >= n_features || !view.entries_[kind.source]) return;
    const Entry& src = *view.entries_[kind.source];
    const std::vector<uint32_t> perm = canary_permutation(n_rows, kind.copy, kind.source);
    Entry e;
    e.wide = src.wide;
    if (!src.wide) e.u8 = permuted(src.u8, perm);
    else e.u16 = permuted(src.u16, perm);
    view.entries_[c] = std::make_shared<const Entry>(std::move(e));
  });
  return view;
}

std::vector<NumericBinBoundary> TrainingTableRef::feature_boundaries(size_t f) const {
  if (bins_ && f < boundaries_.size() && entries_[f]) return boundaries_[f];
  return table_->feature_boundaries(f);
}

DataView TrainingTableRef::resolve() const {
  DataView v = table_->resolve();
  if (!bins_) return v;
  v.cap = bins_->cap();
  if (v.row_map) materialize_rows(v);
  const size_t n = std::min(v.columns.size(), entries_.size());
  for (size_t c = 0; c < n; ++c) {
    const std::shared_ptr<const Entry>& e = entries_[c];
    if (!e) continue;
    ColumnData col;
    // An empty table still gets a non-null column so that exactly one width is set.
    static const uint8_t no_rows8 = 0;
    static const uint16_t no_rows16 = 0;
    if (!e->wide) col.u8 = e->u8.empty() ? &no_rows8 : e->u8.data();
    else col.u16 = e->u16.empty() ? &no_rows16 : e->u16.data();
    col.boolean = false;
    col.missing_code = bins_->cap();
    v.columns[c] = col;
    v.keep_alive.push_back(e);
  }
  return v;
}

}  // namespace kestrune
