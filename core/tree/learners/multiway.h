// Multiway splits of Id3 and C45 classification trees: one branch per bin of one column
// that occurs among a node's rows; rows missing in the column join the best-scoring branch.
//
// Glossary
//   branch bins   ascending non-missing bins of the column seen at the node, one per branch
//                 (binary columns: 0 = false, 1 = true)
//   missing bin   the branch that takes the node's missing rows (present only when there are any)
//   I(.)          classification impurity under the tree's criterion (Entropy by default)
//   gain          I(node) - sum_b (n_b / n) * I(branch b)            (Id3 score)
//   gain ratio    gain / S,  S = -sum_b (n_b / n) * log2(n_b / n)   (C45 score)
//   L D W B K     builder parameters: depth-limited flag, depth budget, weight, beam, top-k
//
// Counting. A node's columns are counted either through the shared histogram module (large
// nodes: one dense record per bin) or by a sparse pass that only touches the bins the rows
// show (small nodes, where zeroing cap + 1 records per column would cost more than the rows).
// Both give the same integer counts, so the choice never changes a tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tree/learners/split_scoring.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

struct MultiwaySplitChoice {
  std::vector<uint16_t> branch_bins;  // ascending, one per branch
  uint32_t feature_index = 0;
  double score = 0.0;                 // gain (Id3) or gain ratio (C45)
  std::optional<uint16_t> missing_branch_bin;  // one of branch_bins when the node has missing rows
};

struct RankedMultiwaySplitChoice {
  MultiwaySplitChoice choice;
  double ranking_score = 0.0;
};

// Rows [start, end) of a partitioned row list belong to the branch of `bin`.
struct MultiwayBranchRange {
  uint16_t bin = 0;
  size_t start = 0;
  size_t end = 0;
};

// One column's multiway candidate over `rows` (one pass over the rows). Reads the context's
// view, class indices, class count, criterion and options->min_samples_leaf only.
std::optional<MultiwaySplitChoice> score_multiway_split_choice(const ClassifierContext& ctx, size_t column,
                                                               std::span<const uint32_t> rows, bool gain_ratio);

// Stable counting sort of `rows` by branch; one range per branch in branch order.
// Missing rows go to `missing_branch_bin`. Every bin of the rows must have a branch.
std::vector<MultiwayBranchRange> partition_rows_for_multiway_split(const DataView& view, size_t column,
                                                                   std::span<const uint16_t> branch_bins,
                                                                   std::optional<uint16_t> missing_branch_bin,
                                                                   std::span<uint32_t> rows);

// Each choice (input order) with its ranking score: the top_k best by own score are looked
// ahead, the others keep their own score.
std::vector<RankedMultiwaySplitChoice> rank_multiway_split_choices_with_limits(
    const ClassifierContext& ctx, std::span<const uint32_t> rows, size_t depth, TreeType tree_type,
    std::span<const MultiwaySplitChoice> choices, bool depth_limited, double weight, size_t depth_budget,
    size_t beam, size_t top_k);

// Own score plus weight times the sum over branches of the best split each hypothetical
// child could make next.
double multiway_split_recursive_ranking_score(const ClassifierContext& ctx, std::span<const uint32_t> rows,
                                              size_t depth, TreeType tree_type, const MultiwaySplitChoice& choice,
                                              bool depth_limited, size_t depth_budget, double weight, size_t beam,
                                              size_t top_k);

// Grows the subtree over `rows` (reordered in place) at `depth`, appending its nodes in
// completion order (children branch by branch, then the parent); returns the subtree root.
// The context's tree type must be Id3 or C45.
uint32_t build_multiway_node_in_place(const ClassifierContext& ctx, TreeNodes& nodes,
                                      std::span<uint32_t> rows, size_t depth);

}  // namespace kestrune
