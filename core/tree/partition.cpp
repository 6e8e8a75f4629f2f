#include "tree/partition.h"

#include <algorithm>

namespace kestrune {

namespace {

template <typename Reader>
struct GoesLeft {
  Reader reader;
  uint16_t threshold;
  uint16_t missing_code;
  bool missing_left;
  bool operator()(uint32_t r) const {
    const uint16_t b = reader[r];
    return (b == missing_code) ? missing_left : (b <= threshold);
  }
};

// Branch-free swap partition: rows sent left are swapped to the write position. A
// data-dependent branch here mispredicts on roughly every other row of a balanced split.
template <typename Test>
size_t partition_with(const Test& goes_left, std::span<uint32_t> rows) {
  size_t i = 0;
  uint32_t* data = rows.data();
  const size_t n = rows.size();
  for (size_t k = 0; k < n; ++k) {
    uint32_t r = data[k];
    bool left = goes_left(r);
    uint32_t a = data[i];
    data[k] = left ? a : r;
    data[i] = left ? r : a;
    i += left ? 1 : 0;
  }
  return i;
}

// Both sides in their rows' order: left rows are written back in place (never ahead of the
// read position), right rows to `right`, then copied behind them.
template <typename Test>
size_t stable_partition_with(const Test& goes_left, std::span<uint32_t> rows, uint32_t* right) {
  uint32_t* data = rows.data();
  const size_t n = rows.size();
  size_t i = 0, j = 0;
  for (size_t k = 0; k < n; ++k) {
    if (k + histogram_detail::kPrefetchDistance < n)
      histogram_detail::prefetch_cell(goes_left.reader, data[k + histogram_detail::kPrefetchDistance]);
    const uint32_t r = data[k];
    const bool left = goes_left(r);
    data[i] = r;  // i <= k: never overwrites an unread row
    right[j] = r;
    i += left ? 1 : 0;
    j += left ? 0 : 1;
  }
  std::copy(right, right + j, data + i);
  return i;
}

}  // namespace

size_t partition_rows_for_binary_split(const DataView& view, size_t column, uint16_t threshold,
                                       MissingBranchDirection direction, std::span<uint32_t> rows,
                                       const PackedBins* packed) {
  const ColumnData& col = view.columns[column];
  // Boolean codes are 0 false / 1 true / 2 missing: "false goes left" is "code <= 0".
  const uint16_t t = col.boolean ? uint16_t{0} : threshold;
  const bool missing_left = direction == MissingBranchDirection::Left;
  if (packed && !packed->empty() && packed->slot[column] >= 0) {
    const GoesLeft<PackedReader> test{packed_reader(*packed, column), t, col.missing_code, missing_left};
    return partition_with(test, rows);
  }
  return with_column_reader(view, column, [&](auto reader) {
    const GoesLeft<decltype(reader)> test{reader, t, col.missing_code, missing_left};
    return partition_with(test, rows);
  });
}

size_t stable_partition_rows_for_binary_split(const DataView& view, size_t column, uint16_t threshold,
                                              MissingBranchDirection direction, std::span<uint32_t> rows,
                                              std::vector<uint32_t>& scratch) {
  const ColumnData& col = view.columns[column];
  const uint16_t t = col.boolean ? uint16_t{0} : threshold;
  const bool missing_left = direction == MissingBranchDirection::Left;
  scratch.resize(rows.size());
  return with_column_reader(view, column, [&](auto reader) {
    const GoesLeft<decltype(reader)> test{reader, t, col.missing_code, missing_left};
    return stable_partition_with(test, rows, scratch.data());
  });
}

}  // namespace kestrune
