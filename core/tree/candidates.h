// Which columns and thresholds a node searches: the seeded feature sample, the candidate
// columns with their canary copies, and the seeded draw of a randomized threshold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/table_access.h"

namespace kestrune {

// First k of a seeded shuffle of 0..n-1 when k < n, else 0..n-1 in order.
std::vector<size_t> sample_feature_subset(size_t n, size_t k, uint64_t seed);

// Binned columns to search at a node: the (sampled) real features and, when the view has
// canaries, every canary copy of them, in ascending column order.
std::vector<size_t> candidate_feature_indices(const DataView& view, std::optional<size_t> subset, uint64_t seed);

// A node's candidate columns, the feature sample seeded by node_seed(seed, depth, rows, salt).
// Without a sample the seed is never read, so the rows are not hashed.
std::vector<size_t> node_candidates(const DataView& view, std::optional<size_t> subset, uint64_t seed, size_t depth,
                                    std::span<const uint32_t> rows, uint64_t salt);

// One of `bins` drawn with 64-bit draws from a seed mixed from the bins, rows and salt.
std::optional<uint16_t> choose_random_threshold(std::span<const uint16_t> bins, uint64_t seed,
                                                std::span<const uint32_t> rows, uint64_t salt);
// The same draw with row_set_digest(rows) supplied, so a node hashes its rows once for all columns.
std::optional<uint16_t> choose_random_threshold_with_digest(std::span<const uint16_t> bins, uint64_t seed,
                                                            uint64_t row_digest, uint64_t salt);

}  // namespace kestrune
