// The classification learner's look-ahead: its hypothetical nodes (class counts and
// histograms from a node's rows, every candidate scored one after another) for the ranking
// of tree/lookahead.h, and the pick of a real node's split.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/parallel.h"
#include "tree/canary_selection.h"
#include "tree/learners/split_scoring.h"

namespace kestrune {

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
