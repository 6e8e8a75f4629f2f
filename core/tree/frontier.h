// Breadth-first growth, a whole frontier (the nodes of one depth) at a time: every node of the
// frontier is evaluated, in parallel over nodes; the nodes are closed in frontier order, each
// as a leaf or a split; every split of the level is partitioned in one pass; and the splits'
// children, left before right, form the next frontier. Numbering nodes as they are closed or
// created gives breadth-first indices.
//
// The learner supplies (a struct passed by reference; nothing here is virtual):
//   using Active = ...;      a frontier node's inputs
//   using Evaluation = ...;  what evaluating it found (its best split, its statistics)
//   using Pending = ...;     a split waiting for its rows to be partitioned
//   Evaluation evaluate(Active&);                              any thread
//   std::optional<Pending> close(const Active&, Evaluation&);  the driving thread
//   void partition(std::span<Pending>);                        every split of a level
//   std::vector<Active> children_of(std::vector<Pending>&);    the next frontier
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/parallel.h"

namespace kestrune {

template <typename Learner>
void grow_frontier(Learner& learner, typename Learner::Active root, const Parallel& par) {
  using Evaluation = typename Learner::Evaluation;
  using Pending = typename Learner::Pending;
  std::vector<typename Learner::Active> frontier;
  frontier.push_back(std::move(root));
  while (!frontier.empty()) {
    std::vector<Evaluation> evals(frontier.size());
    par.for_each(frontier.size(), [&](size_t i) { evals[i] = learner.evaluate(frontier[i]); });
    std::vector<Pending> pending;
    for (size_t i = 0; i < frontier.size(); ++i)
      if (std::optional<Pending> p = learner.close(frontier[i], evals[i])) pending.push_back(std::move(*p));
    frontier.clear();
    if (pending.empty()) return;
    learner.partition(std::span<Pending>(pending));
    frontier = learner.children_of(pending);
  }
}

}  // namespace kestrune
