// Builder strategies of the classification tree: how a node's scored candidates are ranked
// before the canary filter picks one.
//
//   Greedy     ranking score = own score
//   Lookahead  own score + W * (best ranking scores of the two hypothetical children),
//              for the K best candidates, D levels deep
//   Beam       as Lookahead; a hypothetical node looks at up to B real candidates
//   Optimal    every candidate, to max_depth, W = 1
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/parallel.h"
#include "tree/canary_selection.h"
#include "tree/split_scoring.h"
#include "vocabulary/config.h"

namespace kestrune {

struct BuilderParams {
  bool depth_limited = true;  // L
  size_t depth_budget = 1;    // D
  size_t top_k = 1;           // K
  double weight = 1.0;        // W
  size_t beam = 1;            // B
};

// The builder's parameters at a node with `choices_at_node` scored candidates.
BuilderParams builder_params(const TreeOptions& options, size_t choices_at_node);

// Each choice (input order) with its ranking score. The looked-ahead choices are valued
// independently, on `par`'s threads when the caller is a node being grown (hypothetical nodes
// pass a sequential context); every value is written to its own slot, so the result does not
// depend on the thread count.
std::vector<RankedSplitChoice> rank_standard_split_choices_with_limits(
    const ClassifierContext& ctx, std::span<const uint32_t> rows, size_t depth,
    std::span<const SplitChoice> choices, bool depth_limited, size_t depth_budget, double weight, size_t beam,
    size_t top_k, const Parallel& par = Parallel());

// The split a real node makes: its choices ranked by the builder, then the best one the canary
// filter lets through.
CanarySelection pick_classifier_split(const ClassifierContext& ctx, std::span<const uint32_t> rows, size_t depth,
                                      std::span<const SplitChoice> choices, const Parallel& par);

}  // namespace kestrune
