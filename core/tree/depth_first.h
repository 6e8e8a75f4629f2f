// Depth-first growth on an explicit stack, so a degenerate tree of any depth cannot overflow
// the thread's stack. Nodes complete in post-order: a split completes after all of its
// subtrees (in child order), so child indices point to earlier entries and the root
// completes last. Binary and multiway trees walk the same way.
//
// The learner supplies (a struct passed by reference; nothing here is virtual):
//   using Frame = ...;   a node's inputs and, once it splits, what its children start from
//   std::optional<uint32_t> expand(Frame&);
//        the index of the leaf the node becomes, or nothing once it has prepared a split
//   size_t child_count(const Frame&);   a split node's number of children
//   Frame child(Frame& parent, size_t i);
//        child i's inputs, asked for when children 0 .. i-1 have completed
//   uint32_t append_split(Frame& parent, std::span<const uint32_t> children);
//        the split's record, given its children's indices in child order
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kestrune {

// The root's index.
template <typename Learner>
uint32_t grow_depth_first(Learner& learner, typename Learner::Frame root) {
  using Frame = typename Learner::Frame;
  struct Pending {
    Frame frame;
    size_t next = 0;        // the child whose subtree grows now (or the count, once all completed)
    size_t first_done = 0;  // where this frame's completed children start in `done`
  };
  std::vector<Pending> stack;
  std::vector<uint32_t> done;  // completed children of the frames on the stack, in stack order
  stack.push_back(Pending{std::move(root)});
  std::optional<uint32_t> completed = learner.expand(stack.back().frame);
  for (;;) {
    if (completed) {
      // A subtree completed: hand its index to its parent.
      stack.pop_back();
      if (stack.empty()) return *completed;
      done.push_back(*completed);
      stack.back().next += 1;
    }
    Pending& p = stack.back();
    if (p.next < learner.child_count(p.frame)) {
      Frame child = learner.child(p.frame, p.next);
      const size_t first_done = done.size();
      stack.push_back(Pending{std::move(child), 0, first_done});
      completed = learner.expand(stack.back().frame);
      continue;
    }
    const std::span<const uint32_t> children(done.data() + p.first_done, done.size() - p.first_done);
    completed = learner.append_split(p.frame, children);
    done.resize(p.first_done);
  }
}

}  // namespace kestrune
