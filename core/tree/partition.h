// The in-place binary partition of a node's rows by an axis-aligned split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/table_access.h"
#include "tree/histogram.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

// Moves the rows that go left to the front (swap partition; left rows keep their relative order)
// and returns their count. Numeric: bin != cap && bin <= t, or missing and d == Left.
// Binary: false, or missing and d == Left.
// The bins are read from `packed` (a row-major copy of the view's bins) when it holds the
// column: at a root, whose rows are in line order, one line read per row beats a mapped
// column's two scattered reads. The rows end up in the same places either way.
size_t partition_rows_for_binary_split(const DataView& view, size_t column, uint16_t threshold,
                                       MissingBranchDirection direction, std::span<uint32_t> rows,
                                       const PackedBins* packed = nullptr);

// The same left and right sets, each keeping its rows' relative order (ascending rows stay
// ascending, so later column gathers walk memory forwards); `scratch` holds the right side
// meanwhile. Reads the column, not a packed copy: a 64-byte line per row costs more bandwidth
// than the scattered column reads save (0.08 s against 0.055 s on a million rows).
size_t stable_partition_rows_for_binary_split(const DataView& view, size_t column, uint16_t threshold,
                                              MissingBranchDirection direction, std::span<uint32_t> rows,
                                              std::vector<uint32_t>& scratch);

}  // namespace kestrune
