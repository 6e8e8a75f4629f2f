// Routing rules of one split node, shared by every tree walk (per-row walks on bins,
// batch walks on tables and the raw-value walk of Model::predict_rows), so that all of
// them route a row the same way.
//
// Glossary
//   Step      where a row goes from a split: left child, right child, or Stop (the row
//             takes the split node's own prediction)
//   mask      missing pattern of an oblique pair: bit 0 = first feature missing,
//             bit 1 = second feature missing
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/table_access.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

enum class Step : uint8_t { Left = 0, Right = 1, Stop = 2 };

// A row missing in an axis-aligned split's feature.
inline Step step_for_missing(MissingBranchDirection d) {
  switch (d) {
    case MissingBranchDirection::Left: return Step::Left;
    case MissingBranchDirection::Right: return Step::Right;
    case MissingBranchDirection::Node: return Step::Stop;
  }
  return Step::Stop;
}

// Oblique split, value prediction. x0/x1 are only read for the features that are present.
inline Step oblique_step(const ObliqueSplitChoice& s, unsigned mask, double x0, double x1) {
  switch (mask) {
    case 0: {
      // Products summed in order, first feature first (the training projection does the same).
      double projection = s.weights[0] * x0;
      projection += s.weights[1] * x1;
      return projection <= s.threshold ? Step::Left : Step::Right;
    }
    case 1: return step_for_missing(s.missing[0]);
    case 2: return step_for_missing(s.missing[1]);
    default:
      if (s.missing[0] == MissingBranchDirection::Node || s.missing[1] == MissingBranchDirection::Node)
        return Step::Stop;
      return step_for_missing(std::fabs(s.weights[0]) >= std::fabs(s.weights[1]) ? s.missing[0] : s.missing[1]);
  }
}

// Oblique split, probability prediction: any missing feature stops at the node.
// Axis-aligned split on binned column c of a view: missing (the column's missing code)
// follows the stored direction, otherwise bin <= threshold goes left. Boolean columns hold
// codes 0/1 and split at threshold 0, so false goes left and true right.
inline Step binary_split_step(const DataView& v, uint32_t c, uint16_t threshold, MissingBranchDirection d,
                              size_t r) {
  const uint16_t b = v.bin(c, r);
  if (b == v.columns[c].missing_code) return step_for_missing(d);
  return b <= threshold ? Step::Left : Step::Right;
}

// Input of an oblique projection: a real feature gives its raw value, a canary column its bin.
inline double oblique_input(const DataView& v, uint32_t c, size_t r) {
  return c < v.n_features ? v.raw_value(c, r) : static_cast<double>(v.bin(c, r));
}

// Missing mask of row r for an oblique pair; x0/x1 receive the present features' inputs.
inline unsigned oblique_mask(const DataView& v, const ObliqueSplitChoice& s, size_t r, double* x0, double* x1) {
  unsigned mask = 0;
  if (v.binned_missing(s.features[0], r)) mask |= 1u; else *x0 = oblique_input(v, s.features[0], r);
  if (v.binned_missing(s.features[1], r)) mask |= 2u; else *x1 = oblique_input(v, s.features[1], r);
  return mask;
}

// Index of the node where row r's walk of a standard tree ends: a leaf, or a split that stops
// the row (its rule says Stop; a multiway split without a branch for the row's bin, or without
// a missing branch for a missing row).
inline uint32_t terminal_node(const TreeNodes& nodes, uint32_t root, const DataView& v, size_t r) {
  uint32_t i = root;
  for (;;) {
    Step step = Step::Stop;
    switch (nodes.kind[i]) {
      case NodeKind::Leaf:
        return i;
      case NodeKind::BinarySplit:
        step = binary_split_step(v, nodes.feature_index[i], nodes.threshold_bin[i], nodes.missing_direction[i], r);
        break;
      case NodeKind::MultiwaySplit: {
        const uint32_t c = nodes.feature_index[i];
        const uint16_t b = v.bin(c, r);
        uint32_t next = kNoNode;
        if (b == v.columns[c].missing_code) {
          next = nodes.missing_child[i];
        } else {
          for (const BinBranch& br : nodes.branches_of(i))
            if (br.bin == b) {
              next = br.child;
              break;
            }
        }
        if (next == kNoNode) return i;
        i = next;
        continue;
      }
      case NodeKind::ObliqueSplit: {
        const ObliqueSplitChoice& s = nodes.oblique_of(i);
        double x0 = 0.0, x1 = 0.0;
        const unsigned mask = oblique_mask(v, s, r, &x0, &x1);
        step = oblique_step(s, mask, x0, x1);
        break;
      }
    }
    if (step == Step::Stop) return i;
    i = step == Step::Left ? nodes.left_child[i] : nodes.right_child[i];
  }
}

// Leaf index of an oblivious tree: one bit per level, 1 when the bin is above the level's
// threshold. The missing code sorts above every threshold, so missing rows take bit 1.
inline size_t oblivious_leaf_index(const std::vector<ObliviousSplit>& levels, const DataView& v, size_t r) {
  size_t index = 0;
  for (const ObliviousSplit& level : levels)
    index = index * 2 + (v.bin(level.feature_index, r) > level.threshold_bin ? 1u : 0u);
  return index;
}

}  // namespace kestrune
