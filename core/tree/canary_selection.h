// The canary-aware choice among a node's scored candidates: the best candidate inside the
// filter's window that is not a canary, and the value a beam gives a hypothetical node.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "data/table_access.h"
#include "vocabulary/config.h"

namespace kestrune {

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
