// Split scoring of the classification tree: one scored axis-aligned candidate per column,
// read from the node's class-count histograms (never from rows).
//
// Glossary
//   K          number of classes; a record is K uint32 counts
//   L, R, M    class counts of the non-missing left side, non-missing right side, missing rows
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
  const HistogramLayout* layout = nullptr;  // K counts per record over the view's columns
  Parallel par;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Gini;
};

// Calls fn(ClassCountStats<Index>) for the context's class-index width.
template <typename Fn>
decltype(auto) with_class_stats(const ClassifierContext& ctx, Fn&& fn) {
  switch (ctx.class_width) {
    case 1: return fn(ClassCountStats<uint8_t>{static_cast<const uint8_t*>(ctx.class_of), ctx.classes});
    case 2: return fn(ClassCountStats<uint16_t>{static_cast<const uint16_t*>(ctx.class_of), ctx.classes});
    default: return fn(ClassCountStats<uint32_t>{static_cast<const uint32_t*>(ctx.class_of), ctx.classes});
  }
}

// What the column scorers read about one node.
struct ClassifierNode {
  std::span<const uint32_t> rows;
  uint64_t row_digest = 0;       // row_set_digest(rows), computed once per node
  const uint64_t* counts = nullptr;  // K class counts of the node's rows
  uint64_t n = 0;
};

using ClassHistogramView = FeatureHistogramView<uint32_t>;

// One column's best axis-aligned split under the tree type and the column's strategy.
std::optional<SplitChoice> score_binary_split_choice_from_hist(const ClassifierContext& ctx,
                                                                       const ClassHistogramView& hist, size_t column,
                                                                       const ClassifierNode& node, TreeType tree_type);

// A boolean column's split (threshold 0) from its false, true and missing counts.
std::optional<SplitChoice> score_binary_cart_split_choice_from_counts(const ClassifierContext& ctx,
                                                                              size_t column,
                                                                              const uint64_t* false_counts,
                                                                              const uint64_t* true_counts,
                                                                              const uint64_t* missing_counts);

}  // namespace kestrune

namespace kestrune {

// Scores every candidate column of a node on its histograms (one task per column when `par`
// has 2 or more threads) and returns the present choices in candidate order. Growth and
// hypothetical look-ahead nodes both score through here.
std::vector<SplitChoice> score_node_candidates(const ClassifierContext& ctx, const ClassifierNode& node,
                                                       const HistogramList<uint32_t>& hist,
                                                       std::span<const size_t> candidates, const Parallel& par);

}  // namespace kestrune
