/*
 * Turns the tree options' builder strategy into the lookahead parameters used to rank a node's
 * candidates; fields a strategy leaves alone keep the lookahead options or the struct's defaults.
 */
#include "tree/builders.h"

namespace kestrune {

BuilderParams builder_params(const TreeOptions& o, size_t choices_at_node) {
  BuilderParams p;
  p.top_k = o.lookahead_top_k;
  p.weight = o.lookahead_weight;
  switch (o.builder) {
    case BuilderStrategy::Greedy:
      p.depth_budget = 1;
      break;
    case BuilderStrategy::Lookahead:
      p.depth_budget = o.lookahead_depth;
      break;
    case BuilderStrategy::Beam:
      p.depth_budget = o.lookahead_depth;
      p.beam = o.beam_width;
      break;
    // Optimal ignores the lookahead options: no depth limit, max_depth levels, every candidate at
    // this node, full weight.
    case BuilderStrategy::Optimal:
      p.depth_limited = false;
      p.depth_budget = o.max_depth;
      p.top_k = choices_at_node;
      p.weight = 1.0;
      break;
  }
  return p;
}

}  // namespace kestrune
