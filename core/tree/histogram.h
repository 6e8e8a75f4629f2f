// Feature histograms: per-column bin statistics of one node's rows, shared by every tree
// learner (class counts, regression sums, gradient/hessian sums).
//
// Glossary
//   Stats     the bin-statistics policy of a learner (see "Stats policy" below)
//   record    the statistics of one bin: `stride` consecutive Cells
//   column    one binned column; Binary columns have 3 records (false, true, missing),
//             Numeric columns cap + 1 records indexed by bin (record `cap` = missing bin)
//   observed  ascending list of the Numeric records that hold at least one row
//   list      HistogramList: the histograms of every binned column of one node
//
// Layout. A list is ONE flat Cell array for all columns:
//
//   cells: [ col 0 records | col 1 records | ... ]   column c starts at layout.offset[c]
//          record i of column c = cells[offset[c] + i * stride .. + stride)
//   observed: flat u16 array, column c's list at layout.observed_offset[c], length observed_count[c]
//   present[c]: 1 when column c holds data for this node (a list may cover a column subset)
//
// DataView stores boolean columns as codes 0 false / 1 true / 2 missing, so the record
// index is the cell value for both kinds and one kernel fills every column.
//
// Stats policy (a small struct; the classifier's is ClassCountStats below):
//   using Cell = ...;            scalar slot of a record (uint32_t counts, or a POD struct)
//   using RowStat = ...;         what one row contributes (class index, target, (g, h))
//   size_t stride() const;       Cells per record
//   RowStat row_stat(uint32_t view_row) const;
//   static void add(Cell* record, RowStat s);                          hot loop, no checks
//   static void subtract(Cell* out, const Cell* parent, const Cell* child, size_t stride);
//   static bool occupied(const Cell* record, size_t stride);
// A regression learner would use Cell = {uint64_t count; double sum; double sum_sq;},
// stride 1, RowStat = double, add = {++count; sum += y; sum_sq += y * y}.
//
// Row statistics are gathered once per node into a position-ordered buffer, so every
// column pass reads them sequentially; float sums follow the given row order.
//
// Entry points: build_histograms (a node's list from its rows, one task per column, or per
// group of packed columns when a PackedBins copy is passed), build_packed_histograms (the
// packed build from row statistics the caller already gathered), subtract_histograms
// (sibling = parent - child, in place allowed), HistogramPool (lists reused across nodes).
// Histogram contents never depend on the thread count or on the packed/column path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "common/result.h"
#include "data/table_access.h"

namespace kestrune {

// Column shapes of one training view; shared by all lists of that view.
struct HistogramLayout {
  size_t stride = 1;
  size_t cap = 0;
  std::vector<uint8_t> binary;             // per column
  std::vector<size_t> records;             // per column: 3 or cap + 1
  std::vector<size_t> offset;              // per column: first Cell
  std::vector<size_t> observed_offset;     // per column: first slot in the observed array
  size_t total_cells = 0;
  size_t total_observed = 0;

  static HistogramLayout for_view(const DataView& view, size_t stride) {
    HistogramLayout l;
    l.stride = stride;
    l.cap = view.cap;
    size_t n = view.binned_count;
    l.binary.resize(n);
    l.records.resize(n);
    l.offset.resize(n);
    l.observed_offset.resize(n);
    for (size_t c = 0; c < n; ++c) {
      bool b = view.columns[c].boolean;
      l.binary[c] = b ? 1 : 0;
      l.records[c] = b ? 3 : size_t(view.cap) + 1;
      l.offset[c] = l.total_cells;
      l.total_cells += l.records[c] * stride;
      l.observed_offset[c] = l.total_observed;
      l.total_observed += b ? 0 : l.records[c];
    }
    return l;
  }
  size_t columns() const { return records.size(); }
};

// Read-only view of one column's histogram.
template <typename Cell>
struct FeatureHistogramView {
  bool binary = false;
  const Cell* cells = nullptr;
  size_t stride = 1;
  size_t records = 0;
  std::span<const uint16_t> observed;  // Numeric only; includes the missing bin when occupied

  const Cell* record(size_t i) const { return cells + i * stride; }
  // Binary: record 2; Numeric: record cap.
  const Cell* missing() const { return record(records - 1); }
  const Cell* false_side() const { return record(0); }
  const Cell* true_side() const { return record(1); }
};

template <typename Cell>
class HistogramList {
 public:
  explicit HistogramList(const HistogramLayout& layout)
      : layout_(&layout),
        cells_(layout.total_cells),
        observed_(layout.total_observed),
        observed_count_(layout.columns(), 0),
        present_(layout.columns(), 0) {}

  const HistogramLayout& layout() const { return *layout_; }
  bool present(size_t c) const { return present_[c] != 0; }
  FeatureHistogramView<Cell> column(size_t c) const {
    const HistogramLayout& l = *layout_;
    FeatureHistogramView<Cell> v;
    v.binary = l.binary[c] != 0;
    v.cells = cells_.data() + l.offset[c];
    v.stride = l.stride;
    v.records = l.records[c];
    v.observed = std::span<const uint16_t>(observed_.data() + l.observed_offset[c], observed_count_[c]);
    return v;
  }
  Cell* column_cells(size_t c) { return cells_.data() + layout_->offset[c]; }
  void clear_present() { std::fill(present_.begin(), present_.end(), uint8_t{0}); }

  template <typename Stats>
  void recompute_observed(size_t c) {
    const HistogramLayout& l = *layout_;
    if (l.binary[c]) {
      observed_count_[c] = 0;
      return;
    }
    const Cell* cells = cells_.data() + l.offset[c];
    uint16_t* out = observed_.data() + l.observed_offset[c];
    // Branch-free: every bin is written and the cursor only advances past occupied ones
    // (occupancy of a small node's bins is close to random, so a branch mispredicts often).
    auto scan = [&](size_t stride) {
      size_t k = 0;
      for (size_t b = 0; b < l.records[c]; ++b) {
        out[k] = static_cast<uint16_t>(b);
        k += Stats::occupied(cells + b * stride, stride) ? 1 : 0;
      }
      return k;
    };
    observed_count_[c] = l.stride == 2 ? scan(2) : l.stride == 1 ? scan(1) : scan(l.stride);
  }
  void set_present(size_t c, bool p) { present_[c] = p ? 1 : 0; }

 private:
  const HistogramLayout* layout_;
  std::vector<Cell> cells_;
  std::vector<uint16_t> observed_;
  std::vector<size_t> observed_count_;
  std::vector<uint8_t> present_;
};

// Recycles lists so a tree's growth allocates only as many as its recursion keeps alive.
// Not thread-safe: acquire and release from the thread that drives the growth.
template <typename Cell>
class HistogramPool {
 public:
  explicit HistogramPool(const HistogramLayout& layout) : layout_(&layout) {}

  class Lease {
   public:
    Lease() = default;
    Lease(HistogramPool* pool, std::unique_ptr<HistogramList<Cell>> list) : pool_(pool), list_(std::move(list)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), list_(std::move(o.list_)) { o.pool_ = nullptr; }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        reset();
        pool_ = o.pool_;
        list_ = std::move(o.list_);
        o.pool_ = nullptr;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }

    explicit operator bool() const { return list_ != nullptr; }
    HistogramList<Cell>& operator*() const { return *list_; }
    HistogramList<Cell>* operator->() const { return list_.get(); }
    void reset() {
      if (pool_ && list_) {
        pool_->free_.push_back(std::move(list_));
        --pool_->live_;
      }
      list_.reset();
      pool_ = nullptr;
    }

   private:
    HistogramPool* pool_ = nullptr;
    std::unique_ptr<HistogramList<Cell>> list_;
  };

  // A list with no column present (contents are stale until built or subtracted).
  Lease acquire() {
    std::unique_ptr<HistogramList<Cell>> list;
    if (!free_.empty()) {
      list = std::move(free_.back());
      free_.pop_back();
    } else {
      list = std::make_unique<HistogramList<Cell>>(*layout_);
    }
    list->clear_present();
    ++live_;
    return Lease(this, std::move(list));
  }
  const HistogramLayout& layout() const { return *layout_; }
  // Lists currently leased out.
  size_t live() const { return live_; }

 private:
  const HistogramLayout* layout_;
  std::vector<std::unique_ptr<HistogramList<Cell>>> free_;
  size_t live_ = 0;
};

// Class counts per bin: the classification learner's record (K uint32 counts).
template <typename Index>
struct ClassCountStats {
  using Cell = uint32_t;
  using RowStat = Index;
  const Index* class_of = nullptr;  // class index per view row
  size_t classes = 1;

  size_t stride() const { return classes; }
  RowStat row_stat(uint32_t r) const { return class_of[r]; }
  static void add(Cell* record, RowStat s) { record[s] += 1; }
  static void subtract(Cell* out, const Cell* parent, const Cell* child, size_t stride) {
    for (size_t i = 0; i < stride; ++i) out[i] = parent[i] - child[i];
  }
  static bool occupied(const Cell* record, size_t stride) {
    for (size_t i = 0; i < stride; ++i)
      if (record[i] != 0) return true;
    return false;
  }
};

namespace histogram_detail {

// Below this many row-column visits a node's columns are built on the calling thread:
// task overhead would exceed the work (the result is the same either way).
inline constexpr size_t kParallelWork = 1u << 15;

template <typename T>
inline void prefetch_cell(const DirectReader<T>& reader, uint32_t r) {
  __builtin_prefetch(reader.data + r);
}
template <typename T>
inline void prefetch_cell(const MappedReader<T>& reader, uint32_t r) {
  __builtin_prefetch(reader.data + reader.map[r]);
}

// Rows this far ahead are prefetched: a deep node's rows are scattered over the table, and
// without it every cell is a cache miss waited on (16 ns per cell measured at 1/256 of a
// million rows; about 2 ns with it).
inline constexpr size_t kPrefetchDistance = 32;

// kStride > 0 fixes the record width at compile time (binary classification: 2 counts),
// turning the per-cell multiply into an address calculation.
template <typename Stats, size_t kStride, typename Reader>
inline void accumulate_with(typename Stats::Cell* hist, size_t stride_rt, Reader reader, const uint32_t* rows,
                            const typename Stats::RowStat* stats, size_t n) {
  const size_t stride = kStride ? kStride : stride_rt;
  size_t i = 0;
  if (n > kPrefetchDistance) {
    for (; i + kPrefetchDistance < n; ++i) {
      prefetch_cell(reader, rows[i + kPrefetchDistance]);
      Stats::add(hist + size_t(reader[rows[i]]) * stride, stats[i]);
    }
  }
  for (; i < n; ++i) Stats::add(hist + size_t(reader[rows[i]]) * stride, stats[i]);
}

template <typename Stats, typename Reader>
inline void accumulate(typename Stats::Cell* hist, size_t stride, Reader reader, const uint32_t* rows,
                       const typename Stats::RowStat* stats, size_t n) {
  switch (stride) {
    case 1: return accumulate_with<Stats, 1>(hist, stride, reader, rows, stats, n);
    case 2: return accumulate_with<Stats, 2>(hist, stride, reader, rows, stats, n);
    default: return accumulate_with<Stats, 0>(hist, stride, reader, rows, stats, n);
  }
}

}  // namespace histogram_detail

// Gathers each row's statistics in row order (done once per node; every column reuses it).
// A large node's rows are gathered in blocks on `par`'s threads (each block writes its own
// slots): at a root this copy is otherwise the one serial step before the columns' tasks.
template <typename Stats>
void gather_row_stats(const Stats& stats, std::span<const uint32_t> rows, std::vector<typename Stats::RowStat>& out,
                      const Parallel& par = Parallel()) {
  constexpr size_t kBlock = size_t{1} << 15;
  out.resize(rows.size());
  auto block = [&](size_t b) {
    for (size_t i = b * kBlock, e = std::min(rows.size(), (b + 1) * kBlock); i < e; ++i) out[i] = stats.row_stat(rows[i]);
  };
  const size_t blocks = (rows.size() + kBlock - 1) / kBlock;
  if (blocks < 2) {
    for (size_t b = 0; b < blocks; ++b) block(b);
  } else {
    par.for_each(blocks, block);
  }
}

// Builds column c of `list` from rows whose statistics were gathered into `row_stats`.
template <typename Stats>
void build_column_histogram(const DataView& view, size_t c, std::span<const uint32_t> rows,
                            std::span<const typename Stats::RowStat> row_stats, HistogramList<typename Stats::Cell>& list) {
  using Cell = typename Stats::Cell;
  const HistogramLayout& l = list.layout();
  Cell* cells = list.column_cells(c);
  std::fill(cells, cells + l.records[c] * l.stride, Cell{});
  with_column_reader(view, c, [&](auto reader) {
    histogram_detail::accumulate<Stats>(cells, l.stride, reader, rows.data(), row_stats.data(), rows.size());
  });
  list.template recompute_observed<Stats>(c);
  list.set_present(c, true);
}

// Builds the histograms of `columns` from the node's rows, one task per column when
// `par` has 2 or more threads. `scratch` holds the gathered row statistics (reused).
template <typename Stats>
void build_histograms(const DataView& view, const Stats& stats, std::span<const uint32_t> rows,
                      std::span<const size_t> columns, HistogramList<typename Stats::Cell>& list,
                      std::vector<typename Stats::RowStat>& scratch, const Parallel& par) {
  gather_row_stats(stats, rows, scratch, par);
  std::span<const typename Stats::RowStat> gathered(scratch);
  auto body = [&](size_t i) { build_column_histogram<Stats>(view, columns[i], rows, gathered, list); };
  if (rows.size() * columns.size() < histogram_detail::kParallelWork) {
    for (size_t i = 0; i < columns.size(); ++i) body(i);
  } else {
    par.for_each(columns.size(), body);
  }
}

// Row-major copy of the view's u8 columns: line r holds the bins of view row r for every
// packed column, the row map already applied. A node deep in a tree holds rows scattered
// over the whole table; reading them column by column costs one cache miss per row and
// column (5 to 15 ns per cell measured on a million rows), reading a line costs one miss
// per row for all its columns (1 to 2 ns per cell, 1 ns at the root as well). Either path
// adds a column's rows in the same order, so results do not depend on the path.
struct PackedBins {
  size_t width = 0;              // bytes per line: a power of two up to 64, else a multiple of 64
  std::vector<int32_t> slot;     // per binned column: its byte in a line, or -1 when not packed

  bool empty() const { return width == 0; }
  const uint8_t* lines() const { return storage_.get(); }

  // Packs every u8 column unless the copy would exceed `max_bytes` or cannot be allocated
  // (then stays empty and every node reads columns).
  static PackedBins for_view(const DataView& view, const Parallel& par, size_t max_bytes = size_t{1} << 30);
  // The lines of `rows` (view rows of the view `full` was packed from), in list order: a
  // sampled view's copy at one line read per row instead of one cell read per column.
  static PackedBins gather(const PackedBins& full, std::span<const uint32_t> rows, const Parallel& par);

 private:
  struct Free {
    void operator()(uint8_t* q) const;
  };
  void allocate(size_t bytes);
  std::unique_ptr<uint8_t, Free> storage_;
};

// Reads one packed column: reader[r] is the bin of view row r.
struct PackedReader {
  const uint8_t* lines;
  size_t width;
  uint8_t operator[](size_t r) const { return lines[r * width]; }
};
inline PackedReader packed_reader(const PackedBins& p, size_t column) {
  return PackedReader{p.lines() + p.slot[column], p.width};
}

namespace histogram_detail {

inline void prefetch_cell(const PackedReader& reader, uint32_t r) { __builtin_prefetch(reader.lines + r * reader.width); }

// Columns per line-reading task: enough to amortise the line, few enough to spread work.
inline constexpr size_t kPackedGroup = 64;

template <typename Stats, size_t kStride>
void accumulate_packed_with(const PackedBins& packed, std::span<const int32_t> slots,
                            std::span<typename Stats::Cell* const> hists, size_t stride_rt, const uint32_t* rows,
                            const typename Stats::RowStat* stats, size_t n) {
  using Cell = typename Stats::Cell;
  constexpr size_t kMax = 64;
  const size_t stride = kStride ? kStride : stride_rt;
  Cell* h[kMax];
  uint32_t sl[kMax];
  const size_t g = std::min(slots.size(), kMax);
  for (size_t j = 0; j < g; ++j) {
    h[j] = hists[j];
    sl[j] = static_cast<uint32_t>(slots[j]);
  }
  const uint8_t* base = packed.lines();
  const size_t w = packed.width;
  // Two rows a step: each column's slot and histogram are loaded once for both, and the two
  // updates are independent unless both rows share the bin (then they apply in row order).
  size_t i = 0;
  for (; i + 1 < n; i += 2) {
    if (i + kPrefetchDistance + 1 < n) {
      __builtin_prefetch(base + size_t(rows[i + kPrefetchDistance]) * w);
      __builtin_prefetch(base + size_t(rows[i + kPrefetchDistance + 1]) * w);
    }
    const uint8_t* line0 = base + size_t(rows[i]) * w;
    const uint8_t* line1 = base + size_t(rows[i + 1]) * w;
    const typename Stats::RowStat s0 = stats[i], s1 = stats[i + 1];
    for (size_t j = 0; j < g; ++j) {
      Stats::add(h[j] + size_t(line0[sl[j]]) * stride, s0);
      Stats::add(h[j] + size_t(line1[sl[j]]) * stride, s1);
    }
  }
  for (; i < n; ++i) {
    const uint8_t* line = base + size_t(rows[i]) * w;
    const typename Stats::RowStat s = stats[i];
    for (size_t j = 0; j < g; ++j) Stats::add(h[j] + size_t(line[sl[j]]) * stride, s);
  }
}

// Reads every column of a task from each line in one pass (one cache miss per row for all
// of them). Slots and histogram pointers are copied into locals so the compiler knows the
// count stores cannot change them.
template <typename Stats>
void accumulate_packed(const PackedBins& packed, std::span<const int32_t> slots,
                       std::span<typename Stats::Cell* const> hists, size_t stride, const uint32_t* rows,
                       const typename Stats::RowStat* stats, size_t n) {
  switch (stride) {
    case 1: return accumulate_packed_with<Stats, 1>(packed, slots, hists, stride, rows, stats, n);
    case 2: return accumulate_packed_with<Stats, 2>(packed, slots, hists, stride, rows, stats, n);
    default: return accumulate_packed_with<Stats, 0>(packed, slots, hists, stride, rows, stats, n);
  }
}

}  // namespace histogram_detail

// Builds the histograms of `columns` from a packed copy (not empty) and the row statistics
// already gathered in row order (gathered[i] belongs to rows[i]).
template <typename Stats>
void build_packed_histograms(const DataView& view, std::span<const uint32_t> rows,
                             std::span<const typename Stats::RowStat> gathered, std::span<const size_t> columns,
                             HistogramList<typename Stats::Cell>& list, const Parallel& par, const PackedBins& packed) {
  using Cell = typename Stats::Cell;
  const HistogramLayout& l = list.layout();
  // Packed columns go in groups that each read the lines once; the others one task each.
  std::vector<size_t> direct;
  std::vector<int32_t> slots;
  std::vector<Cell*> hists;
  std::vector<size_t> packed_cols;
  for (size_t c : columns) {
    if (packed.slot[c] < 0) {
      direct.push_back(c);
      continue;
    }
    slots.push_back(packed.slot[c]);
    packed_cols.push_back(c);
    hists.push_back(list.column_cells(c));
  }
  // One group per thread (each reads its share of every line), at most 64 columns a group.
  const size_t g = slots.size();
  size_t groups = std::max((g + histogram_detail::kPackedGroup - 1) / histogram_detail::kPackedGroup,
                           std::min(par.threads(), (g + 7) / 8));
  const size_t per_group = groups ? (g + groups - 1) / groups : 0;
  if (per_group) groups = (g + per_group - 1) / per_group;
  auto body = [&](size_t t) {
    if (t < groups) {
      size_t j0 = t * per_group;
      size_t j1 = std::min(g, j0 + per_group);
      for (size_t j = j0; j < j1; ++j) std::fill(hists[j], hists[j] + l.records[packed_cols[j]] * l.stride, Cell{});
      histogram_detail::accumulate_packed<Stats>(packed, std::span<const int32_t>(slots).subspan(j0, j1 - j0),
                                                 std::span<Cell* const>(hists).subspan(j0, j1 - j0), l.stride,
                                                 rows.data(), gathered.data(), rows.size());
      for (size_t j = j0; j < j1; ++j) {
        list.template recompute_observed<Stats>(packed_cols[j]);
        list.set_present(packed_cols[j], true);
      }
    } else {
      build_column_histogram<Stats>(view, direct[t - groups], rows, gathered, list);
    }
  };
  const size_t tasks = groups + direct.size();
  if (rows.size() * columns.size() < histogram_detail::kParallelWork) {
    for (size_t t = 0; t < tasks; ++t) body(t);
  } else {
    par.for_each(tasks, body);
  }
}

// As build_histograms, reading the packed lines for the packed columns.
template <typename Stats>
void build_histograms(const DataView& view, const Stats& stats, std::span<const uint32_t> rows,
                      std::span<const size_t> columns, HistogramList<typename Stats::Cell>& list,
                      std::vector<typename Stats::RowStat>& scratch, const Parallel& par, const PackedBins* packed) {
  if (!packed || packed->empty()) {
    build_histograms(view, stats, rows, columns, list, scratch, par);
    return;
  }
  gather_row_stats(stats, rows, scratch, par);
  build_packed_histograms<Stats>(view, rows, std::span<const typename Stats::RowStat>(scratch), columns, list, par,
                                 *packed);
}

// Every binned column, 0 .. binned_count - 1.
inline std::vector<size_t> all_columns(const DataView& view) {
  std::vector<size_t> cols(view.binned_count);
  for (size_t c = 0; c < cols.size(); ++c) cols[c] = c;
  return cols;
}

// sibling = parent - child for every column present in both; parent and out may be the
// same list (the parent's storage then becomes the sibling's). Observed bins recomputed.
template <typename Stats>
void subtract_histograms(const HistogramList<typename Stats::Cell>& parent, const HistogramList<typename Stats::Cell>& child,
                         HistogramList<typename Stats::Cell>& out, const Parallel& par) {
  using Cell = typename Stats::Cell;
  const HistogramLayout& l = parent.layout();
  if (&l != &child.layout() || &l != &out.layout()) kestrune::unreachable("histograms of different shapes");
  size_t n = l.columns();
  auto body = [&](size_t c) {
    bool p = parent.present(c) && child.present(c);
    if (p) {
      const Cell* a = parent.column(c).cells;
      const Cell* b = child.column(c).cells;
      Cell* o = out.column_cells(c);
      size_t records = l.records[c];
      for (size_t i = 0; i < records; ++i) Stats::subtract(o + i * l.stride, a + i * l.stride, b + i * l.stride, l.stride);
      out.template recompute_observed<Stats>(c);
    }
    out.set_present(c, p);
  };
  if (n * l.cap * l.stride < histogram_detail::kParallelWork) {
    for (size_t c = 0; c < n; ++c) body(c);
  } else {
    par.for_each(n, body);
  }
}

// One column's histogram with its own storage (tests, look-ahead of a single column).
template <typename Cell>
struct FeatureHistogram {
  bool binary = false;
  size_t stride = 1;
  std::vector<Cell> cells;          // records * stride
  std::vector<uint16_t> observed;   // Numeric only
  FeatureHistogramView<Cell> view() const {
    return {binary, cells.data(), stride, stride ? cells.size() / stride : 0,
            std::span<const uint16_t>(observed)};
  }
};

template <typename Stats>
FeatureHistogram<typename Stats::Cell> build_feature_histogram_for_feature(const DataView& view, size_t c,
                                                                          std::span<const uint32_t> rows,
                                                                          const Stats& stats) {
  using Cell = typename Stats::Cell;
  FeatureHistogram<Cell> h;
  h.binary = view.columns[c].boolean;
  h.stride = stats.stride();
  size_t records = h.binary ? 3 : size_t(view.cap) + 1;
  h.cells.assign(records * h.stride, Cell{});
  std::vector<typename Stats::RowStat> gathered;
  gather_row_stats(stats, rows, gathered);
  with_column_reader(view, c, [&](auto reader) {
    histogram_detail::accumulate<Stats>(h.cells.data(), h.stride, reader, rows.data(), gathered.data(), rows.size());
  });
  if (!h.binary)
    for (size_t b = 0; b < records; ++b)
      if (Stats::occupied(h.cells.data() + b * h.stride, h.stride)) h.observed.push_back(static_cast<uint16_t>(b));
  return h;
}

}  // namespace kestrune
