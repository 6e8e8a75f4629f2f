// Best-first (leaf-wise) growth: the tree grows one split at a time, and the leaf whose split
// gains most goes next. A leaf is evaluated once, when it is created (the learner's whole
// choice: stop rule, candidate columns, scores, builder ranking and canary filter). A leaf
// whose split passes waits; the waiting leaf with the largest gain splits (ties: the lowest
// node index, i.e. the one created first), its two children are evaluated, at the same time,
// and join the waiting leaves; and so on until the tree has `max_leaves` leaves or no leaf
// waits. Waiting leaves that never get their turn stay leaves.
//
//   step   waiting (gain, index)           splits   appended
//   0      root (9, 0)                     0        1, 2
//   1      (4, 1) (6, 2)                   2        3, 4
//   2      (4, 1) (1, 3) (4, 4)            1        5, 6       (a tie: the lower index)
//   ...
//
// Numbering: the root is 0, and a split's children are appended when it splits, left before
// right, so children come after their parent; indices follow the order of the splits, not
// depth. A split's gain is its own: it never looks at what its children would gain, and a leaf
// at a stop rule (max_depth, min_samples_split, ...) never waits.
//
// Memory: every leaf waits at most once and the tree never has more than `max_leaves` leaves,
// so at most that many wait at once (a binary heap of them; a split costs O(log L)).
//
// The learner supplies (a struct passed by reference; nothing here is virtual):
//   using Active = ...;       a node to evaluate
//   using Evaluation = ...;   what evaluating it found
//   using Waiting = ...;      a leaf whose split passed, with what splitting it needs
//   Evaluation evaluate(Active&);                           any thread
//   std::optional<Waiting> wait(Active&, Evaluation&);      the driving thread: a leaf without
//        a split is closed here
//   static bool splits_before(const Waiting&, const Waiting&);   a strict order of turns
//   std::pair<Active, Active> split(Waiting&);              the driving thread: the split's
//        record, its rows partitioned, its children's inputs
//   void close_leaf(Waiting&);                              a waiting leaf that will not split
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "common/parallel.h"

namespace kestrune {

template <typename Learner>
void grow_best_first(Learner& learner, typename Learner::Active root, size_t max_leaves, const Parallel& par) {
  using Active = typename Learner::Active;
  using Evaluation = typename Learner::Evaluation;
  using Waiting = typename Learner::Waiting;
  // A max-heap: the front is the leaf whose turn comes first.
  std::vector<Waiting> waiting;
  const auto later = [](const Waiting& a, const Waiting& b) { return Learner::splits_before(b, a); };
  const auto admit = [&](Active& a, Evaluation& e) {
    if (std::optional<Waiting> w = learner.wait(a, e)) {
      waiting.push_back(std::move(*w));
      std::push_heap(waiting.begin(), waiting.end(), later);
    }
  };
  {
    Evaluation e = learner.evaluate(root);
    admit(root, e);
  }
  // After a stop request the tree is discarded: no more splits.
  for (size_t leaves = 1; leaves < max_leaves && !waiting.empty() && !par.stop_requested(); ++leaves) {
    std::pop_heap(waiting.begin(), waiting.end(), later);
    Waiting next = std::move(waiting.back());
    waiting.pop_back();
    std::pair<Active, Active> children = learner.split(next);
    Evaluation left, right;
    par.invoke([&] { left = learner.evaluate(children.first); }, [&] { right = learner.evaluate(children.second); });
    admit(children.first, left);
    admit(children.second, right);
  }
  for (Waiting& w : waiting) learner.close_leaf(w);
}

}  // namespace kestrune
