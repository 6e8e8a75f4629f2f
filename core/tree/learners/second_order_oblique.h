// Oblique (two-feature) candidates of the second-order tree: each pair's weights are the
// covariances of its inputs with the gradient over the pair's observed rows; a candidate scores
// S(left) + S(right) - S(left and right together) and needs min_samples_leaf rows and
// min_sum_hessian_in_leaf hessian on each side. Pairs need at least 2 observed rows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/parallel.h"
#include "data/table_access.h"
#include "tree/oblique.h"
#include "tree/learners/second_order.h"

namespace kestrune {

// Every candidate of every pair (or each pair's best `keep` above `floor`, see
// oblique_candidate_limit), in pair order (one task per pair with 2 or more threads).
std::vector<ObliqueSplitChoice> collect_oblique_split_choices(const DataView& view, std::span<const uint32_t> rows,
                                                              std::span<const double> gradients,
                                                              std::span<const double> hessians,
                                                              const SecondOrderTreeOptions& options,
                                                              std::span<const FeaturePair> pairs, const Parallel& par,
                                                              size_t keep = 0, std::optional<double> floor = std::nullopt);

// The node's standard choices followed by the oblique choices of its real pairs, then of its
// canary pairs (pairs from the node's candidate columns); each pair keeps only what the node's
// selection can reach.
void add_oblique_choices(const DataView& view, std::span<const uint32_t> rows, std::span<const double> gradients,
                         std::span<const double> hessians, const SecondOrderTreeOptions& options,
                         std::span<const size_t> candidates, const Parallel& par, std::vector<SplitChoice>& choices);

}  // namespace kestrune
