// Look-ahead ranking of a node's scored choices (builders Lookahead, Beam and Optimal), one
// implementation for every learner.
//
//   ranking score of a choice   own score + W * (sum of the best values of its hypothetical
//                               children), for the top_k choices by own score
//   value of a hypothetical     the best ranking score among its first B real (non-canary)
//   node                        choices inside the canary window, 0 when it cannot split
//
// The search never grows anything: a hypothetical node is a partitioned copy of its parent's
// rows, scored from those rows, ranked the same way and forgotten. Each ranking value is
// written to its own slot, so a real node may value its choices on several threads and the
// result does not depend on the thread count.
//
// Learner hooks (a struct passed by reference; nothing here is virtual):
//   using Choice = ...;  a scored candidate
//   using Node = ...;    what a hypothetical node is made of (its rows, e.g. a span)
//   double own_score(const Choice&) const;
//   size_t canary_column(const Choice&) const;       the column the canary filter looks at
//   bool continues(double own_score) const;           whether a choice is worth looking past
//   size_t max_depth() const;                         no node at this depth or deeper splits
//   bool stop_requested() const;                      the training call is being stopped
//   const DataView& view() const;
//   const CanaryFilter& canary_filter() const;
//   static constexpr bool kOptimalRanksEveryChoice;   under an unlimited depth budget, a
//                                                     hypothetical node looks past all its
//                                                     choices (else the real node's top_k)
//   void for_each_child(const Node&, const Choice&, Visit&& visit) [const];
//        partitions a copy of the node's rows by the choice and calls visit(child) for every
//        child, in the learner's child order
//   std::optional<std::vector<Choice>> hypothetical_choices(const Node&, size_t depth) [const];
//        the node's scored candidates, or nothing when it stops (too few rows, pure, ...)
// A learner whose hooks mutate shared scratch space must rank on a sequential Parallel.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/float_order.h"
#include "common/parallel.h"
#include "tree/builders.h"
#include "tree/canary_selection.h"
#include "tree/histogram.h"
#include "tree/split_choice.h"

namespace kestrune {

// This thread's histogram list for hypothetical nodes, rebuilt when the layout's shape
// changes. A hypothetical node needs its histograms only until its candidates are scored, and
// the search visits many small nodes: allocating and zeroing a list for each would cost more
// than filling it. Building a column clears its cells first, so stale columns are never read.
template <typename Cell>
HistogramList<Cell>& lookahead_histograms(const HistogramLayout& layout) {
  thread_local std::unique_ptr<HistogramList<Cell>> list;
  thread_local const HistogramLayout* owner = nullptr;
  thread_local size_t cells = 0, observed = 0, columns = 0;
  if (!list || owner != &layout || cells != layout.total_cells || observed != layout.total_observed ||
      columns != layout.columns()) {
    list = std::make_unique<HistogramList<Cell>>(layout);
    owner = &layout;
    cells = layout.total_cells;
    observed = layout.total_observed;
    columns = layout.columns();
  }
  list->clear_present();
  return *list;
}

// for_each_child of a binary learner over a row span: a copy of the rows is partitioned by
// the choice, and the left child is visited first.
template <typename Visit>
void visit_binary_children(const DataView& view, std::span<const uint32_t> rows, const SplitChoice& choice,
                           Visit&& visit) {
  std::vector<uint32_t> copy(rows.begin(), rows.end());
  const size_t g = partition_rows(view, choice, std::span<uint32_t>(copy));
  const std::span<const uint32_t> all(copy);
  visit(all.first(g));
  visit(all.subspan(g));
}

// The ranking limits as the public ranking functions take them, one by one.
inline BuilderParams lookahead_params(bool depth_limited, size_t depth_budget, double weight, size_t beam,
                                      size_t top_k) {
  return BuilderParams{
      .depth_limited = depth_limited, .depth_budget = depth_budget, .top_k = top_k, .weight = weight, .beam = beam};
}

// The hooks a learner answers from its tree options and parallel context. Binary learners look
// ahead over row spans, rank a choice by its score, partition copies of the rows by it and filter
// canaries by its feature_index; the others hide Node, own_score, for_each_child or
// canary_column with their own.
struct LookaheadTreeHooks {
  using Node = std::span<const uint32_t>;

  const DataView* data = nullptr;
  const TreeOptions* options = nullptr;
  const Parallel* par = nullptr;

  template <typename Choice>
  size_t canary_column(const Choice& c) const {
    return c.feature_index;
  }
  template <typename Choice>
  double own_score(const Choice& c) const {
    return c.score;
  }
  // A binary learner's children: the left and right rows of a partitioned copy.
  template <typename Choice, typename Visit>
  void for_each_child(Node rows, const Choice& c, Visit&& visit) const {
    visit_binary_children(*data, rows, c, visit);
  }
  size_t max_depth() const { return options->max_depth; }
  bool stop_requested() const { return par->stop_requested(); }
  const DataView& view() const { return *data; }
  const CanaryFilter& canary_filter() const { return options->canary_filter; }
};

template <typename Learner>
double lookahead_node_value(Learner& learner, const typename Learner::Node& node, size_t depth,
                            const BuilderParams& p);

// The ranking score of one choice.
template <typename Learner>
double lookahead_ranking_score(Learner& learner, const typename Learner::Node& node, size_t depth,
                               const typename Learner::Choice& choice, const BuilderParams& p) {
  const double s = learner.own_score(choice);
  if ((p.depth_limited && p.depth_budget < 2) || !learner.continues(s)) return s;
  if (depth + 1 >= learner.max_depth()) return s;
  // The search ends here; the value only matters to a tree that is discarded.
  if (learner.stop_requested()) return s;
  BuilderParams below = p;
  below.depth_budget = p.depth_budget > 0 ? p.depth_budget - 1 : 0;
  // A node value is never -0.0, so summing from 0.0 gives a binary learner's left + right.
  double children = 0.0;
  learner.for_each_child(node, choice, [&](const typename Learner::Node& child) {
    children += lookahead_node_value(learner, child, depth + 1, below);
  });
  return s + p.weight * children;
}

// Each choice's ranking score, in input order. Only the top_k choices by own score look
// ahead (on `par`'s threads); after a stop request the rest keep their own scores, since
// each would partition a copy of the node's rows.
template <typename Learner>
std::vector<double> lookahead_rank(Learner& learner, const typename Learner::Node& node, size_t depth,
                                   std::span<const typename Learner::Choice> choices, const BuilderParams& p,
                                   const Parallel& par = Parallel()) {
  std::vector<double> ranking(choices.size());
  for (size_t i = 0; i < choices.size(); ++i) ranking[i] = learner.own_score(choices[i]);
  // Greedy (and any depth-limited budget below 2) ranks by own score: nothing to look ahead.
  if (p.depth_limited && p.depth_budget < 2) return ranking;
  const std::vector<size_t> order = order_by_score_desc(ranking);
  const size_t looked = std::min(p.top_k, order.size());
  par.for_each(looked, [&](size_t j) {
    if (learner.stop_requested()) return;
    const size_t i = order[j];
    ranking[i] = lookahead_ranking_score(learner, node, depth, choices[i], p);
  });
  return ranking;
}

// The split a real node makes: its choices ranked by the builder, then the best one the canary
// filter lets through (chosen indexes `choices`).
template <typename Learner>
CanarySelection pick_split(Learner& learner, const typename Learner::Node& node, size_t depth,
                           std::span<const typename Learner::Choice> choices, const Parallel& par) {
  const BuilderParams bp = builder_params(*learner.options, choices.size());
  const std::vector<double> ranking = lookahead_rank(learner, node, depth, choices, bp, par);
  std::vector<size_t> columns(choices.size());
  for (size_t i = 0; i < columns.size(); ++i) columns[i] = learner.canary_column(choices[i]);
  return select_best_non_canary(learner.view(), ranking, columns, learner.canary_filter());
}

// The value of the best split a hypothetical node could make.
template <typename Learner>
double lookahead_node_value(Learner& learner, const typename Learner::Node& node, size_t depth,
                            const BuilderParams& p) {
  if ((p.depth_limited && p.depth_budget == 0) || depth >= learner.max_depth()) return 0.0;
  // The optimal builder can spend minutes below one node: a stop request ends the search at
  // the next hypothetical node (the value is discarded with the tree).
  if (learner.stop_requested()) return 0.0;
  std::optional<std::vector<typename Learner::Choice>> choices = learner.hypothetical_choices(node, depth);
  if (!choices || choices->empty()) return 0.0;
  BuilderParams here = p;
  if (Learner::kOptimalRanksEveryChoice && !p.depth_limited) here.top_k = choices->size();
  const std::vector<double> ranking =
      lookahead_rank(learner, node, depth, std::span<const typename Learner::Choice>(*choices), here);
  std::vector<size_t> columns(choices->size());
  for (size_t i = 0; i < columns.size(); ++i) columns[i] = learner.canary_column((*choices)[i]);
  return aggregate_beam_non_canary_score(learner.view(), ranking, columns, learner.canary_filter(), p.beam);
}

}  // namespace kestrune
