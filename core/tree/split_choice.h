// The scored binary split candidate every binary learner produces, ranks and grows from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/parallel.h"
#include "data/table_access.h"
#include "tree/histogram.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

// Axis-aligned: rows whose bin is <= threshold_bin go left (boolean columns: threshold 0, false
// left); missing rows go by missing_direction. Oblique: `oblique` holds the projection, and
// feature_index is its first feature, which is the column the canary filter tests.
// score is the learner's gain (the projection's score for an oblique candidate).
struct SplitChoice {
  uint32_t feature_index = 0;
  double score = 0.0;
  uint16_t threshold_bin = 0;
  MissingBranchDirection missing_direction = MissingBranchDirection::Node;
  std::optional<ObliqueSplitChoice> oblique = std::nullopt;
};

// An oblique candidate as a choice among the axis-aligned ones.
inline SplitChoice oblique_split_choice(const ObliqueSplitChoice& o) {
  SplitChoice c;
  c.feature_index = o.features[0];
  c.score = o.score;
  c.oblique = o;
  return c;
}

// The choices of a node's candidate columns: score_column(c) is column c's best choice or
// nothing. Columns are scored on `par`'s threads, each into its own slot, and the present
// choices come out in candidate order.
template <typename ScoreColumn>
std::vector<SplitChoice> score_candidates(std::span<const size_t> candidates, ScoreColumn&& score_column,
                                          const Parallel& par) {
  std::vector<std::optional<SplitChoice>> slots(candidates.size());
  par.for_each(candidates.size(), [&](size_t i) { slots[i] = score_column(candidates[i]); });
  std::vector<SplitChoice> out;
  out.reserve(candidates.size());
  for (const std::optional<SplitChoice>& s : slots)
    if (s) out.push_back(*s);
  return out;
}

// Moves the rows the choice sends left to the front of `rows` (swap partition) and returns
// their count; an axis-aligned choice reads `packed` when given (tree/partition.h).
size_t partition_rows(const DataView& view, const SplitChoice& choice, std::span<uint32_t> rows,
                      const PackedBins* packed = nullptr);

}  // namespace kestrune
