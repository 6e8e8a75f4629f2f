// Shared split-search machinery of every tree learner: candidate columns, node seeds,
// randomized thresholds, the in-place binary partition and the canary-aware selection.
// Histograms (construction and subtraction) live in tree/histogram.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/table_access.h"
#include "vocabulary/config.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

// First k of a seeded shuffle of 0..n-1 when k < n, else 0..n-1 in order.
std::vector<size_t> sample_feature_subset(size_t n, size_t k, uint64_t seed);

// Binned columns to search at a node: the (sampled) real features and, when the view has
// canaries, every canary copy of them, in ascending column order.
std::vector<size_t> candidate_feature_indices(const DataView& view, std::optional<size_t> subset, uint64_t seed);

// One of `bins` drawn with 64-bit draws from a seed mixed from the bins, rows and salt.
std::optional<uint16_t> choose_random_threshold(std::span<const uint16_t> bins, uint64_t seed,
                                                std::span<const uint32_t> rows, uint64_t salt);
// The same draw with row_set_digest(rows) supplied, so a node hashes its rows once for all columns.
std::optional<uint16_t> choose_random_threshold_with_digest(std::span<const uint16_t> bins, uint64_t seed,
                                                            uint64_t row_digest, uint64_t salt);

// Moves the rows that go left to the front (swap partition; left rows keep their relative order)
// and returns their count. Numeric: bin != cap && bin <= t, or missing and d == Left.
// Binary: false, or missing and d == Left.
size_t partition_rows_for_binary_split(const DataView& view, size_t column, uint16_t threshold,
                                       MissingBranchDirection direction, std::span<uint32_t> rows);

// Canary-aware choice among scored candidates. `column_of(i)` and `score_of(i)` describe candidate i.
struct CanarySelection {
  std::optional<size_t> chosen;  // index into the candidate list
  bool canary_stop = false;      // only canaries stood in the filter's window
};
// Sorts candidate positions by score descending (IEEE total order, stable) and walks the filter's window.
CanarySelection select_best_non_canary(const DataView& view, std::span<const double> scores,
                                       std::span<const size_t> columns, const CanaryFilter& filter);
double aggregate_beam_non_canary_score(const DataView& view, std::span<const double> scores,
                                       std::span<const size_t> columns, const CanaryFilter& filter, size_t beam_width);

// Stable descending order of scores under the IEEE total order.
std::vector<size_t> order_by_score_desc(std::span<const double> scores);

}  // namespace kestrune
