// The depth-first walk on its own, with toy learners: post-order indices, children handed over
// in child order, any number of children, and no recursion however deep the tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tree/depth_first.h"

namespace kestrune {
namespace {

// Grows a tree described by `arity`: a node at depth d has arity[d] children (0: a leaf).
// Every completed node is recorded as text, "leaf" or "split(child indices...)".
struct ShapeLearner {
  struct Frame {
    size_t depth = 0;
  };
  std::vector<size_t> arity;
  std::vector<std::string> log;
  std::vector<size_t> expanded_depths;

  std::optional<uint32_t> expand(Frame& f) {
    expanded_depths.push_back(f.depth);
    if (f.depth >= arity.size() || arity[f.depth] == 0) return append("leaf");
    return std::nullopt;
  }
  size_t child_count(const Frame& f) const { return arity[f.depth]; }
  Frame child(Frame& f, size_t) const { return Frame{f.depth + 1}; }
  uint32_t append_split(Frame&, std::span<const uint32_t> children) {
    std::string s = "split(";
    for (size_t i = 0; i < children.size(); ++i) s += (i ? "," : "") + std::to_string(children[i]);
    return append(s + ")");
  }
  uint32_t append(const std::string& s) {
    log.push_back(s);
    return static_cast<uint32_t>(log.size() - 1);
  }
};

TEST(DepthFirstWalk, NodesCompleteInPostOrderWithChildrenInOrder) {
  struct Case {
    std::vector<size_t> arity;
    std::vector<std::string> log;
    uint32_t root;
  };
  const Case cases[] = {
      {{}, {"leaf"}, 0},
      {{2}, {"leaf", "leaf", "split(0,1)"}, 2},
      {{3}, {"leaf", "leaf", "leaf", "split(0,1,2)"}, 3},
      {{2, 2}, {"leaf", "leaf", "split(0,1)", "leaf", "leaf", "split(3,4)", "split(2,5)"}, 6},
      {{1, 3}, {"leaf", "leaf", "leaf", "split(0,1,2)", "split(3)"}, 4},
  };
  for (const Case& c : cases) {
    ShapeLearner learner;
    learner.arity = c.arity;
    const uint32_t root = grow_depth_first(learner, ShapeLearner::Frame{});
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(learner.log, c.log);
  }
}

TEST(DepthFirstWalk, AskedForChildrenOnlyWhenTheirTurnComes) {
  // Each child's inputs are asked for after its elder siblings' subtrees completed: the
  // expansions run depth first, never a whole level ahead.
  ShapeLearner learner;
  learner.arity = {2, 2};
  grow_depth_first(learner, ShapeLearner::Frame{});
  EXPECT_EQ(learner.expanded_depths, (std::vector<size_t>{0, 1, 2, 2, 1, 2, 2}));
}

TEST(DepthFirstWalk, ADeepChainNeedsNoRecursion) {
  // A chain a million levels deep: each split has one child, so the walk's own stack holds
  // every level at once and the thread's stack holds none.
  ShapeLearner learner;
  learner.arity.assign(1'000'000, 1);
  const uint32_t root = grow_depth_first(learner, ShapeLearner::Frame{});
  EXPECT_EQ(root, 1'000'000u);
  EXPECT_EQ(learner.log.front(), "leaf");
  EXPECT_EQ(learner.log.back(), "split(999999)");
}

}  // namespace
}  // namespace kestrune
