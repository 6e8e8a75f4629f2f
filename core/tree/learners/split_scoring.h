// Split scoring of the classification tree: one scored axis-aligned candidate per column,
// read from the node's class histograms (never from rows).
//
// Glossary
//   K          number of classes; a record is K uint32 counts, or in weighed training the rows
//              and K class weights (tree/class_tally.h)
//   L, R, M    class tallies of the non-missing left side, non-missing right side, missing rows
//              (counts; class weights in weighed training, where the sides' totals weigh the
//              impurities and the rows still decide min_samples_leaf)
//   I(.)       impurity under the tree's criterion (Gini or Entropy)
//   msl        min_samples_leaf
//   Heuristic  thresholds scored on non-missing rows only; the missing direction chosen after
//   Optimal    every threshold scored with its best missing direction
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/parallel.h"
#include "data/table_access.h"
#include "tree/class_tally.h"
#include "tree/histogram.h"
#include "tree/split_choice.h"
#include "vocabulary/config.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

// Salt of the node seed (candidate sampling, look-ahead) and of randomized threshold draws.
inline constexpr uint64_t kClassifierNodeSalt = 0xC1A55EEDull;
inline constexpr uint64_t kClassifierThresholdSalt = 0xC1A551F1ull;

struct RankedSplitChoice {
  SplitChoice choice;
  double ranking_score = 0.0;
};

// Everything one classification training shares: read-only during growth.
struct ClassifierContext {
  const DataView* view = nullptr;
  const void* class_of = nullptr;  // class index per view row, class_width bytes each
  uint8_t class_width = 1;         // 1, 2 or 4
  size_t classes = 1;
  const TreeOptions* options = nullptr;
  const HistogramLayout* layout = nullptr;  // one record per bin over the view's columns
  Parallel par;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Gini;
  // Weighed training (the view carries row weights): each view row's weight; null otherwise.
  const double* weight_of = nullptr;
  // Weighed training: the least weight each child of a split keeps (min_weight_fraction_leaf
  // of the training rows' weight). Counted training folds that bound into the options'
  // min_samples_leaf instead (a child of n rows weighs n).
  double min_leaf_weight = 0.0;

  bool weighted() const { return weight_of != nullptr; }
  LeafLimits leaf_limits() const { return LeafLimits{options->min_samples_leaf, min_leaf_weight}; }
};

// Calls fn(stats) with the context's histogram statistics policy for the tally: ClassCountStats
// or ClassWeightStats, of the context's class-index width.
template <typename Tally, typename Fn>
decltype(auto) with_class_stats(const ClassifierContext& ctx, Fn&& fn) {
  auto of_width = [&](auto index) -> decltype(auto) {
    using Index = decltype(index);
    const Index* class_of = static_cast<const Index*>(ctx.class_of);
    if constexpr (Tally::kWeighted) {
      return fn(ClassWeightStats<Index>{class_of, ctx.weight_of, ctx.classes});
    } else {
      return fn(ClassCountStats<Index>{class_of, ctx.classes});
    }
  };
  switch (ctx.class_width) {
    case 1: return of_width(uint8_t{});
    case 2: return of_width(uint16_t{});
    default: return of_width(uint32_t{});
  }
}

// What the column scorers read about one node: its class tallies (counts, or class weights)
// and their total. Its rows are `rows`.
template <typename V>
struct ClassifierNodeOf {
  std::span<const uint32_t> rows;
  uint64_t row_digest = 0;  // row_set_digest(rows), computed once per node
  const V* counts = nullptr;  // K class tallies of the node's rows
  V n = 0;                    // their sum
};
using ClassifierNode = ClassifierNodeOf<uint64_t>;

template <typename Tally>
using ClassHistogramViewOf = FeatureHistogramView<typename Tally::Cell>;
using ClassHistogramView = ClassHistogramViewOf<CountTally>;

// One column's best axis-aligned split under the tree type and the column's strategy.
template <typename Tally>
std::optional<SplitChoice> score_binary_split_choice_from_hist(const ClassifierContext& ctx,
                                                               const ClassHistogramViewOf<Tally>& hist, size_t column,
                                                               const ClassifierNodeOf<typename Tally::Value>& node,
                                                               TreeType tree_type);
inline std::optional<SplitChoice> score_binary_split_choice_from_hist(const ClassifierContext& ctx,
                                                                      const ClassHistogramView& hist, size_t column,
                                                                      const ClassifierNode& node, TreeType tree_type) {
  return score_binary_split_choice_from_hist<CountTally>(ctx, hist, column, node, tree_type);
}

}  // namespace kestrune

namespace kestrune {

// Scores every candidate column of a node on its histograms (one task per column when `par`
// has 2 or more threads) and returns the present choices in candidate order. Growth and
// hypothetical look-ahead nodes both score through here.
template <typename Tally>
std::vector<SplitChoice> score_node_candidates(const ClassifierContext& ctx,
                                               const ClassifierNodeOf<typename Tally::Value>& node,
                                               const HistogramList<typename Tally::Cell>& hist,
                                               std::span<const size_t> candidates, const Parallel& par);
inline std::vector<SplitChoice> score_node_candidates(const ClassifierContext& ctx, const ClassifierNode& node,
                                                      const HistogramList<uint32_t>& hist,
                                                      std::span<const size_t> candidates, const Parallel& par) {
  return score_node_candidates<CountTally>(ctx, node, hist, candidates, par);
}

}  // namespace kestrune
