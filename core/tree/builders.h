// Builder strategies: how a node's scored candidates are ranked before the canary filter
// picks one (the ranking itself is tree/lookahead.h).
//
//   Greedy     ranking score = own score
//   Lookahead  own score + W * (best ranking scores of the two hypothetical children),
//              for the K best candidates, D levels deep
//   Beam       as Lookahead; a hypothetical node looks at up to B real candidates
//   Optimal    every candidate, to max_depth, W = 1
#pragma once

#include <cstddef>
#include <cstdint>

#include "vocabulary/config.h"

namespace kestrune {

struct BuilderParams {
  bool depth_limited = true;  // L
  size_t depth_budget = 1;    // D
  size_t top_k = 1;           // K
  double weight = 1.0;        // W
  size_t beam = 1;            // B
};

// The builder's parameters at a node with `choices_at_node` scored candidates.
BuilderParams builder_params(const TreeOptions& options, size_t choices_at_node);

}  // namespace kestrune
