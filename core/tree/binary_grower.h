// The one binary-tree grower. Every binary learner (class counts, regression sums, gradient
// and hessian sums) grows its trees here; the learner supplies its statistics and scoring, the
// grower supplies everything else:
//
//   node      statistics -> stop rule -> candidate columns -> histograms (built, or inherited)
//             -> scored choices -> builder ranking and canary filter (the learner's pick)
//             -> leaf, or split
//   split     partition of the node's rows -> children's starting statistics -> children's
//             histograms (smaller child built, larger = parent - smaller)
//   order     depth first (tree/depth_first.h: post-order node indices), a frontier at a
//             time (tree/frontier.h: breadth-first indices, a level's nodes in parallel), or
//             best first (tree/best_first.h: the leaf whose split gains most splits next,
//             until the tree has max_leaves leaves; indices in the order of the splits)
//
// One row-index buffer holds the whole tree's rows; a node owns the slice [begin, end) and
// partitions it in place, left rows first.
//
// Learner hooks (a class passed by reference; nothing here is virtual):
//   using Cell = ...; using HistStats = ...;   the histogram cell and its statistics policy
//   using NodeStats = ...;   what a node knows of its rows (class counts, targets and sums, ...)
//   using Hint = ...;        what a parent hands a child towards its NodeStats (may be empty)
//   static constexpr GrowthOrder kOrder;
//   bool uses_histograms() const;
//   NodeStats stats(rows, Hint&&) const;
//   bool splittable(const NodeStats&, size_t n, size_t depth) const;   the stop rule
//   bool child_may_split(size_t n, size_t depth, const Hint&) const;   whether a child could
//        split (and so read histograms); asked before the child's statistics exist
//   std::vector<size_t> candidates(rows, size_t depth, NodeStats&) const;
//   void build_node(rows, candidates, const NodeStats&, HistogramList<Cell>&);  a node's lists
//   void build_child(rows, HistogramList<Cell>&, Hint&);   the smaller child's lists (every
//        column); the hint may keep what the build read
//   std::vector<SplitChoice> choices(rows, depth, NodeStats&, const HistogramList<Cell>*,
//                                    candidates) const;
//   CanarySelection pick(rows, depth, std::span<const SplitChoice>) const;
//   bool accepts(double score) const;                 whether the picked split is made
//   double impurity(const NodeStats&) const;          recorded on a split
//   MissingBranchDirection recorded_missing(const SplitChoice&, const HistogramList<Cell>*) const;
//   auto payload(const NodeStats&) const;             a NodeValue or NodeClasses
//   size_t partition(const SplitChoice&, std::span<uint32_t> rows);   left rows first; the
//        frontier order calls it concurrently on disjoint slices
//   void child_hints(NodeStats&, const SplitChoice&, const HistogramList<Cell>*, rows, size_t g,
//                    Hint& left, Hint& right) const;  before the parent's lists become a
//        child's; the node keeps only what its record needs afterwards
//   bool keeps_child_histograms() const;              false: every node builds its own lists
//   bool keeps_right_histograms(size_t live_lists) const;   depth first: whether a pending
//        right child keeps its lists while its left subtree grows
//   bool keeps_waiting_histograms(size_t live_lists) const;   best first (only then asked):
//        whether a leaf waiting for its turn keeps its lists; one that does not has its
//        children build theirs from their rows
// In the frontier and best-first orders, stats, splittable, candidates, build_node, choices,
// pick and child_hints run on several threads at once (histogram leases are taken and given
// back only on the driving thread). Best-first growth is open to the learners of the frontier
// order whose lists cover every column (keeps_child_histograms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "tree/best_first.h"
#include "tree/canary_selection.h"
#include "tree/child_histograms.h"
#include "tree/depth_first.h"
#include "tree/frontier.h"
#include "tree/histogram.h"
#include "tree/split_choice.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

enum class GrowthOrder { DepthFirst, Frontier };

template <typename Learner>
class BinaryGrower {
 public:
  using Cell = typename Learner::Cell;
  using NodeStats = typename Learner::NodeStats;
  using Hint = typename Learner::Hint;
  using Lease = typename HistogramPool<Cell>::Lease;
  static constexpr GrowthOrder kOrder = Learner::kOrder;

  BinaryGrower(Learner& learner, size_t n_rows, const HistogramLayout& layout, const Parallel& par)
      : learner_(learner), par_(par), pool_(layout), n_rows_(n_rows) {}

  // Grows the tree over every row and returns its root's index (0 in the frontier order).
  uint32_t grow() {
    root_canary_blocked_ = false;
    Node root = root_node();
    if constexpr (kOrder == GrowthOrder::DepthFirst) {
      return grow_depth_first(*this, std::move(root));
    } else {
      nodes_.append_leaf(0, NodeValue{});  // the root's slot
      grow_frontier(*this, std::move(root), par_);
      return 0;
    }
  }

  // Grows the tree best first until it has max_leaves leaves (tree/best_first.h); the root is 0.
  uint32_t grow_best_first(size_t max_leaves) {
    static_assert(kOrder == GrowthOrder::Frontier,
                  "best-first growth evaluates nodes on several threads at once, as the frontier order does");
    root_canary_blocked_ = false;
    Node root = root_node();
    nodes_.append_leaf(0, NodeValue{});  // the root's slot
    kestrune::grow_best_first(*this, std::move(root), max_leaves, par_);
    return 0;
  }

  // Whether the canary filter stopped the root: only noise stood in its window.
  bool root_canary_blocked() const { return root_canary_blocked_; }
  // The same flag from evaluating the root alone, without growing the tree.
  bool evaluate_root_canary_blocked() {
    Node root = root_node();
    return evaluate(root).canary_blocked;
  }

  TreeNodes take_nodes() { return std::move(nodes_); }

  // A node of either walk: its inputs, and once it splits, its record and what its children
  // start from.
  struct Node {
    size_t begin = 0, end = 0, depth = 0;
    uint32_t index = 0;  // frontier and best-first orders: the node's reserved slot
    Lease hist;          // empty: build the node's lists from its rows when it needs them
    bool built = true;   // false: hist is a blank list to fill (the root; best first, the
                         // children of a leaf that gave its lists up while it waited)
    Hint hint;
    // Once it splits:
    NodeStats stats;
    SplitChoice choice;
    SplitTest test;
    size_t mid = 0;
    uint32_t left = 0, right = 0;
    Lease left_hist, right_hist;
    Hint left_hint, right_hint;

    size_t size() const { return end - begin; }
  };

  struct Evaluation {
    NodeStats stats;
    Lease hist;
    std::optional<SplitChoice> choice;  // the split the node makes
    bool canary_blocked = false;
  };

  // ---- depth-first walk hooks (tree/depth_first.h)

  using Frame = Node;

  std::optional<uint32_t> expand(Node& f) {
    Evaluation e = evaluate(f);
    if (!settle(f, e)) return nodes_.append_leaf(f.size(), learner_.payload(e.stats));
    partition_node(f);
    children(std::span<Node>(&f, 1));
    return std::nullopt;
  }
  size_t child_count(const Node&) const { return 2; }
  Node child(Node& p, size_t i) { return i == 0 ? left_child(p) : right_child(p); }
  uint32_t append_split(Node& f, std::span<const uint32_t> children) {
    return nodes_.append_split(f.test, children[0], children[1], f.size(), learner_.payload(f.stats));
  }

  // ---- frontier walk hooks (tree/frontier.h)

  using Active = Node;
  using Pending = Node;

  Evaluation evaluate(Node& a) {
    Evaluation e;
    const std::span<uint32_t> rows = rows_of(a);
    e.stats = learner_.stats(rows, std::move(a.hint));
    e.hist = std::move(a.hist);
    // After a stop request every pending node closes as a leaf (the tree is discarded).
    if (!learner_.splittable(e.stats, rows.size(), a.depth) || par_.stop_requested()) return e;
    const std::vector<size_t> candidates = learner_.candidates(rows, a.depth, e.stats);
    if (learner_.uses_histograms()) {
      bool blank = !a.built;
      if (!e.hist) {
        if constexpr (kOrder == GrowthOrder::Frontier) unreachable("a splittable frontier node holds its histograms");
        e.hist = pool_.acquire();
        blank = true;
      }
      if (blank) learner_.build_node(rows, candidates, e.stats, *e.hist);  // any thread
    }
    const HistogramList<Cell>* list = e.hist ? &*e.hist : nullptr;
    const std::vector<SplitChoice> choices = learner_.choices(rows, a.depth, e.stats, list, candidates);
    const CanarySelection picked = learner_.pick(rows, a.depth, std::span<const SplitChoice>(choices));
    e.canary_blocked = picked.canary_stop;
    if (picked.chosen && learner_.accepts(choices[*picked.chosen].score)) e.choice = choices[*picked.chosen];
    return e;
  }

  // Writes the node's record into its reserved slot: a leaf, or a split whose two children
  // are reserved now (the split's rows are still to be partitioned).
  std::optional<Node> close(Node& a, Evaluation& e) {
    if (!settle(a, e)) {
      nodes_.set_leaf(a.index, a.size(), learner_.payload(e.stats));
      return std::nullopt;
    }
    record_split(a);
    return std::move(a);
  }

  // A level's splits: disjoint slices in ascending order, halved between the threads.
  void partition(std::span<Node> splits) {
    if (par_.parallel() && splits.size() > 1) {
      const size_t half = splits.size() / 2;
      par_.invoke([&] { partition(splits.first(half)); }, [&] { partition(splits.subspan(half)); });
      return;
    }
    for (Node& p : splits) partition_node(p);
  }

  std::vector<Node> children_of(std::vector<Node>& pending) {
    children(std::span<Node>(pending));
    std::vector<Node> next;
    next.reserve(2 * pending.size());
    for (Node& p : pending) {
      next.push_back(left_child(p));
      next.back().index = p.left;
      next.push_back(right_child(p));
      next.back().index = p.right;
    }
    return next;
  }

  // ---- best-first walk hooks (tree/best_first.h)

  using Waiting = Node;

  // A node without a split becomes a leaf now; one with a split waits with its record ready
  // (the missing direction read from its lists while it still holds them).
  std::optional<Node> wait(Node& a, Evaluation& e) {
    if (!settle(a, e)) {
      nodes_.set_leaf(a.index, a.size(), learner_.payload(e.stats));
      return std::nullopt;
    }
    if (a.hist && !learner_.keeps_waiting_histograms(pool_.live())) a.hist.reset();
    return std::move(a);
  }

  // The larger gain first, then the lower index (created first). Gains that pass are never NaN.
  static bool splits_before(const Node& a, const Node& b) {
    return a.choice.score > b.choice.score || (a.choice.score == b.choice.score && a.index < b.index);
  }

  // One split: its record and children's slots, its rows partitioned, the children's lists
  // (the smaller built, the larger by subtraction; blank ones to fill from their rows when the
  // leaf gave its lists up).
  std::pair<Node, Node> split(Node& p) {
    record_split(p);
    partition_node(p);
    const bool kept = static_cast<bool>(p.hist);
    if (kept) {
      children(std::span<Node>(&p, 1));
    } else if (learner_.uses_histograms()) {
      const size_t nl = p.mid - p.begin, nr = p.end - p.mid;
      if (learner_.child_may_split(nl, p.depth + 1, p.left_hint)) p.left_hist = pool_.acquire();
      if (learner_.child_may_split(nr, p.depth + 1, p.right_hint)) p.right_hist = pool_.acquire();
    }
    std::pair<Node, Node> out{left_child(p), right_child(p)};
    out.first.index = p.left;
    out.second.index = p.right;
    out.first.built = out.second.built = kept;
    return out;
  }

  void close_leaf(Node& w) {
    nodes_.set_leaf(w.index, w.size(), learner_.payload(w.stats));
    w.hist.reset();
  }

 private:
  Node root_node() {
    rows_.resize(n_rows_);
    for (size_t r = 0; r < n_rows_; ++r) rows_[r] = static_cast<uint32_t>(r);
    Node root;
    root.end = n_rows_;
    if constexpr (kOrder == GrowthOrder::Frontier) {
      // Leases are taken on the driving thread; the root's is filled when it is evaluated.
      if (learner_.uses_histograms()) {
        root.hist = pool_.acquire();
        root.built = false;
      }
    }
    return root;
  }

  // A split's record in its slot, and its children's slots (filled when they are closed).
  void record_split(Node& a) {
    a.left = nodes_.append_leaf(0, NodeValue{});
    a.right = nodes_.append_leaf(0, NodeValue{});
    nodes_.set_split(a.index, a.test, a.left, a.right, a.size(), learner_.payload(a.stats));
  }

  std::span<uint32_t> rows_of(const Node& a) { return std::span<uint32_t>(rows_.data() + a.begin, a.size()); }

  // Whether the node splits; a split node takes its record from the evaluation, a leaf gives
  // its lists back.
  bool settle(Node& a, Evaluation& e) {
    if (!e.choice) {
      if (a.depth == 0 && e.canary_blocked) root_canary_blocked_ = true;
      e.hist.reset();
      return false;
    }
    const HistogramList<Cell>* list = e.hist ? &*e.hist : nullptr;
    SplitTest& test = a.test;
    const SplitChoice& c = *e.choice;
    if (c.oblique) {
      test.kind = NodeKind::ObliqueSplit;
      test.oblique = *c.oblique;
    } else {
      test.feature_index = c.feature_index;
      test.threshold_bin = c.threshold_bin;
      test.missing_direction = learner_.recorded_missing(c, list);
    }
    test.impurity = learner_.impurity(e.stats);
    test.gain = c.score;
    a.choice = c;
    a.stats = std::move(e.stats);
    a.hist = std::move(e.hist);
    return true;
  }

  void partition_node(Node& p) {
    const std::span<uint32_t> rows = rows_of(p);
    const size_t g = learner_.partition(p.choice, rows);
    p.mid = p.begin + g;
    learner_.child_hints(p.stats, p.choice, p.hist ? &*p.hist : nullptr, std::span<const uint32_t>(rows), g,
                         p.left_hint, p.right_hint);
  }

  // The children's lists of partitioned splits. Leases are taken and handed out here, on the
  // driving thread; the splits' lists are filled in parallel.
  void children(std::span<Node> splits) {
    const size_t k = splits.size();
    std::vector<ChildHistogramPlan> plans(k);
    std::vector<Lease> small(k);
    for (size_t i = 0; i < k; ++i) {
      Node& p = splits[i];
      if (!p.hist) continue;
      const size_t nl = p.mid - p.begin, nr = p.end - p.mid;
      plans[i] = ChildHistogramPlan::of(nl, nr, learner_.child_may_split(nl, p.depth + 1, p.left_hint),
                                        learner_.child_may_split(nr, p.depth + 1, p.right_hint));
      if (!learner_.keeps_child_histograms()) plans[i].left_grows = plans[i].right_grows = false;
      if (plans[i].any()) small[i] = pool_.acquire();
    }
    par_.for_each(k, [&](size_t i) {
      if (!small[i]) return;
      Node& p = splits[i];
      const std::span<const uint32_t> rows = plans[i].small_rows(
          std::span<const uint32_t>(rows_.data() + p.begin, p.mid - p.begin),
          std::span<const uint32_t>(rows_.data() + p.mid, p.end - p.mid));
      Hint& hint = plans[i].right_smaller ? p.right_hint : p.left_hint;
      plans[i].template fill<typename Learner::HistStats>(
          *p.hist, *small[i], [&](HistogramList<Cell>& list) { learner_.build_child(rows, list, hint); }, par_);
    });
    for (size_t i = 0; i < k; ++i) {
      Node& p = splits[i];
      plans[i].hand_out(p.hist, small[i], p.left_hist, p.right_hist);
      // Every pending right subtree keeps its lists; past the learner's budget the right child
      // rebuilds them from its rows instead.
      if (!learner_.keeps_right_histograms(pool_.live())) p.right_hist.reset();
    }
  }

  Node left_child(Node& p) { return child_of(p, p.begin, p.mid, p.left_hist, p.left_hint); }
  Node right_child(Node& p) { return child_of(p, p.mid, p.end, p.right_hist, p.right_hint); }

  static Node child_of(const Node& parent, size_t begin, size_t end, Lease& hist, Hint& hint) {
    Node child;
    child.begin = begin;
    child.end = end;
    child.depth = parent.depth + 1;
    child.hist = std::move(hist);
    child.hint = std::move(hint);
    return child;
  }

  Learner& learner_;
  const Parallel& par_;
  HistogramPool<Cell> pool_;
  size_t n_rows_;
  std::vector<uint32_t> rows_;
  TreeNodes nodes_;
  bool root_canary_blocked_ = false;
};

}  // namespace kestrune
