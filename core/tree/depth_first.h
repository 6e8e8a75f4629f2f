// Depth-first growth on an explicit stack, so a degenerate tree of any depth cannot overflow
// the thread's stack. Nodes complete in post-order: a split completes after both of its
// subtrees (left before right), so child indices point to earlier entries and the root
// completes last.
//
// The learner supplies (a struct passed by reference; nothing here is virtual):
//   using Frame = ...;   a node's inputs and, once it splits, what its children start from
//   std::optional<uint32_t> expand(Frame&);
//        the index of the leaf the node becomes, or nothing once it has prepared a split
//   Frame left_child(Frame& parent);  Frame right_child(Frame& parent);
//        a split node's children's inputs (the right one is asked for when the left subtree
//        has completed)
//   uint32_t append_split(Frame& parent, uint32_t left, uint32_t right);
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kestrune {

// The root's index.
template <typename Learner>
uint32_t grow_depth_first(Learner& learner, typename Learner::Frame root) {
  using Frame = typename Learner::Frame;
  struct Pending {
    Frame frame;
    bool right_pending = false;  // the left subtree completed as `left`
    uint32_t left = 0;
  };
  std::vector<Pending> stack;
  stack.push_back(Pending{std::move(root)});
  for (;;) {
    const std::optional<uint32_t> leaf = learner.expand(stack.back().frame);
    if (!leaf) {
      Frame left = learner.left_child(stack.back().frame);
      stack.push_back(Pending{std::move(left)});
      continue;
    }
    // A subtree completed: hand its index up until some parent still waits for its right subtree.
    uint32_t index = *leaf;
    stack.pop_back();
    for (;;) {
      if (stack.empty()) return index;
      Pending& p = stack.back();
      if (!p.right_pending) {
        p.left = index;
        p.right_pending = true;
        Frame right = learner.right_child(p.frame);
        stack.push_back(Pending{std::move(right)});
        break;
      }
      index = learner.append_split(p.frame, p.left, index);
      stack.pop_back();
    }
  }
}

}  // namespace kestrune
