/*
 * Grows oblivious trees one level at a time, where a level is one split shared by every leaf. The
 * helpers here set a per-level seed and cap how many levels a tree may have.
 * ObliviousLevelRows::make sorts the leaves into active slots and a spill slot before a level is
 * scored, and best_oblivious_threshold reduces one column's per-bin totals to a single candidate.
 * split_oblivious_ranges_in_place then applies the winner by stably reordering each leaf range and
 * doubling the range list.
 */
#include "tree/oblivious.h"

#include "common/hash.h"

namespace kestrune {

namespace {

// Per-column (slot, bin) table budget: above it a level is scored leaf range by leaf range.
constexpr size_t kTableBudgetBytes = size_t{8} << 20;
// Leaf statistics cells of the deepest tree (2^levels leaves times the cells of one leaf).
constexpr size_t kMaxLeafCells = size_t{1} << 24;
// Binds whenever cells_per_leaf is at most 8: with 8, 2^24 / 8 = 2^21 would allow 20 levels
// anyway, and with 1 the cell budget alone would allow 23.
constexpr size_t kMaxLevels = 20;

}  // namespace

uint64_t oblivious_level_seed(uint64_t seed, size_t level) {
  return node_seed(seed, level, std::span<const uint32_t>(), kObliviousLevelSalt);
}

// A cells_per_leaf of 0 counts as 1. For example, 100 cells per leaf gives 2^24 / 100 = 167772.
// Then 2^17 fits but 2^18 does not, so 17 levels are allowed, or max_depth if that is smaller.
size_t oblivious_level_limit(size_t max_depth, size_t cells_per_leaf) {
  const size_t per_leaf = cells_per_leaf < 1 ? 1 : cells_per_leaf;
  size_t levels = 0;
  while (levels < kMaxLevels && (size_t{1} << (levels + 1)) <= kMaxLeafCells / per_leaf) ++levels;
  return max_depth < levels ? max_depth : levels;
}

ObliviousLevelRows ObliviousLevelRows::make(const DataView& view, std::span<const uint32_t> rows,
                                            std::vector<ObliviousLeafRange> leaves, size_t min_samples_leaf,
                                            size_t record_bytes) {
  ObliviousLevelRows out;
  out.view = &view;
  out.rows = rows;
  out.min_samples_leaf = min_samples_leaf;
  out.leaves = std::move(leaves);
  // A min_samples_leaf of 0 counts as 1. The test size / 2 >= msl is the same as size >= 2 * msl,
  // so with msl 2 a 4-row leaf is active and a 3-row leaf is not.
  const size_t msl = min_samples_leaf < 1 ? 1 : min_samples_leaf;
  for (size_t i = 0; i < out.leaves.size(); ++i)
    if (out.leaves[i].size() / 2 >= msl) out.active.push_back(static_cast<uint32_t>(i));
  // Each slot holds cap + 1 records, the extra one being the missing bin. With cap 255 and 24-byte
  // records, that is 6144 bytes per slot, so 8 MiB / 6144 = 1365 slots, and at most 1364 active
  // leaves take the table path.
  const size_t per_slot = (size_t(view.cap) + 1) * record_bytes;
  out.table = out.slots() <= kTableBudgetBytes / per_slot;
  if (out.table) {
    const uint32_t spill = static_cast<uint32_t>(out.active.size());
    // Every row starts in the spill slot, numbered active.size(), and only rows of active leaves
    // are moved out of it.
    out.slot_of.assign(view.n_rows, spill);
    for (size_t s = 0; s < out.active.size(); ++s) {
      const ObliviousLeafRange range = out.leaves[out.active[s]];
      for (size_t p = range.begin; p < range.end; ++p) out.slot_of[rows[p]] = static_cast<uint32_t>(s);
    }
  }
  return out;
}

std::vector<ObliviousLeafRange> split_oblivious_ranges_in_place(const DataView& view, size_t column,
                                                                uint16_t threshold, std::span<uint32_t> rows,
                                                                std::span<const ObliviousLeafRange> leaves) {
  const ColumnData& col = view.columns[column];
  // Boolean codes are 0 false / 1 true / 2 missing: bit 1 is "code > 0"; the missing bin of a
  // numeric column is the cap, above every threshold.
  const uint16_t t = col.boolean ? uint16_t{0} : threshold;
  std::vector<ObliviousLeafRange> out(leaves.size() * 2);
  std::vector<uint32_t> high;
  // Inside each leaf, bit-0 rows are compacted forward in place while bit-1 rows are buffered and
  // appended after them, so both halves keep their ascending row order.
  with_column_reader(view, column, [&](auto reader) {
    for (size_t i = 0; i < leaves.size(); ++i) {
      const ObliviousLeafRange range = leaves[i];
      high.clear();
      size_t w = range.begin;
      for (size_t p = range.begin; p < range.end; ++p) {
        const uint32_t r = rows[p];
        if (reader[r] > t) {
          high.push_back(r);
        } else {
          rows[w++] = r;  // w <= p: never overwrites an unread row
        }
      }
      std::copy(high.begin(), high.end(), rows.begin() + w);
      // A side with no rows becomes an empty range with begin == end, and it still occupies its
      // slot 2i or 2i + 1.
      out[2 * i] = {range.begin, static_cast<uint32_t>(w)};
      out[2 * i + 1] = {static_cast<uint32_t>(w), range.end};
    }
  });
  return out;
}

std::optional<ObliviousSplitCandidate> best_oblivious_threshold(size_t column, std::span<const double> totals,
                                                                std::span<const uint8_t> occupied) {
  std::optional<ObliviousSplitCandidate> best;
  // The last occupied entry is the missing record, so it is never a threshold. An empty occupied
  // list yields no thresholds, and totals can only shorten the scan.
  const size_t thresholds = std::min(totals.size(), occupied.size() ? occupied.size() - 1 : 0);
  for (size_t t = 0; t < thresholds; ++t) {
    // Unoccupied bins are skipped, and so are totals that are not strictly positive, which
    // includes NaN.
    if (!occupied[t] || !(totals[t] > 0.0)) continue;
    // For totals {0, 3, 3}, bin 0 is skipped, bin 1 is taken, and bin 2 replaces it on the equal
    // total, giving threshold_bin 2.
    if (!best || total_greater_equal(totals[t], best->score))
      best = ObliviousSplitCandidate{static_cast<uint32_t>(column), totals[t], static_cast<uint16_t>(t)};
  }
  return best;
}

}  // namespace kestrune
