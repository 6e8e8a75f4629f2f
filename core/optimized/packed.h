// PackedRuntime: what the prediction loops walk, prepared once from the OptimizedRuntime
// records (which stay the stored form).
//
// Glossary
//   column     a position in the used-feature list (the runtime's feature index)
//   cell       the bin of one row at one column, as the input conversion produced it
//   missing    a cell equal to the column's missing code (2 for a binary feature, the
//              preprocessing's missing bin for a numeric one): a NaN input
//   payload    what a walk ends with: an entry of a tree's value table (regression) or of its
//              probability table (classification)
//   stop leaf  an extra leaf appended after a tree's slots; a split whose missing rows stop
//              there (direction Node) sends them to it, so every branch is a three-way step
//
// Every tree is a node list walked from `root`:
//
//   Leaf      a = payload
//   Branch    a = column; child[0] when cell <= threshold, child[1] when greater, child[2]
//             when cell == missing_bin. A branch without a missing test gets missing_bin =
//             0xFFFF and child[2] = the side 0xFFFF compares to, so the test is harmless.
//   Oblique   a = entry of `obliques`; rows read raw values (see ObliqueSplit)
//   Multiway  a = column; child[0] = entry of `multiways`
//
// Binary layouts keep their pre-order slots (children after parents); node-list classifiers
// keep their trained indices. Packing checks every index, so walks stay in bounds and end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/table_access.h"
#include "loss/objective.h"
#include "optimized/runtime.h"

namespace kestrune::packed {

inline constexpr uint32_t kNone = 0xFFFFFFFFu;

enum class NodeKind : uint8_t { Leaf, Branch, Oblique, Multiway };

struct Node {
  uint32_t a = 0;
  uint16_t threshold = 0;
  uint16_t missing_bin = 0xFFFF;
  uint32_t child[3] = {0, 0, 0};
  NodeKind kind = NodeKind::Leaf;
};

// Raw-value split over two columns, decided by the trained rule (walk_rules.h) on the
// choice below, whose `features` are columns; `stop` is the stop leaf.
struct ObliqueSplit {
  ObliqueSplitChoice choice;
  uint32_t left = 0, right = 0, stop = 0;
};

struct MultiwaySplit {
  std::vector<uint32_t> lookup;  // per bin: node, or kNone for the fallback
  uint32_t fallback = 0;         // leaf answering with the node's own probabilities
  uint32_t missing = kNone;      // node for a missing cell; kNone: no missing test
  uint16_t missing_bin = 0;
};

// The axis-aligned form of a binary tree walked a fixed number of steps: leaves point to
// themselves, so `depth` steps of child[side] land every row on its leaf (see kernels.h).
struct FlatNode {
  uint16_t column = 0;
  uint16_t threshold = 0;
  uint16_t missing_bin = 0xFFFF;
  uint16_t unused = 0;
  uint32_t child[3] = {0, 0, 0};
};

struct Tree {
  bool oblivious = false;
  // Node trees.
  uint32_t root = 0;
  std::vector<Node> nodes;
  std::vector<ObliqueSplit> obliques;
  std::vector<MultiwaySplit> multiways;
  // Oblivious trees: one column and threshold per level, the first level the top bit.
  std::vector<uint32_t> level_columns;
  std::vector<uint16_t> level_thresholds;
  // Payloads (regression: values; classification: probs, `width` per payload, and the
  // position of each row's largest entry).
  std::vector<double> values;
  std::vector<double> weighted;  // boosting: tree weight * value, the product Model adds
  std::vector<double> probs;
  std::vector<uint32_t> argmax;
  size_t width = 0;
  // Fast forms.
  std::vector<FlatNode> flat;        // empty when the tree has oblique or multiway nodes
  std::vector<uint32_t> flat_payload;  // flat node -> payload
  uint32_t depth = 0;                  // steps from the root to the deepest leaf
};

enum class Combine : uint8_t { Single, Forest, Boosted };

// Boosted runtimes sum `outputs` raw scores per row (tree i adds to output i % outputs) and
// turn them into results through `link` (loss/link.h); the other combines ignore both.
struct PackedRuntime {
  Combine combine = Combine::Single;
  bool classification = false;
  std::vector<Tree> trees;
  std::vector<double> weights;      // Boosted: one per tree in `trees` (the shorter list wins)
  std::vector<double> base_scores;  // Boosted: one per output
  size_t outputs = 1;
  Link link = Link::Identity;
  std::vector<double> labels;
  size_t width = 0;  // probability row width: the class count (2 for logistic boosting)
  // Per column: its missing code, whether its raw values feed an oblique split, and whether
  // some split tests it without a missing test (a missing cell there is refused).
  std::vector<uint16_t> missing_code;
  std::vector<uint8_t> binary;
  std::vector<uint8_t> raw_needed;
  std::vector<uint8_t> strict;
  bool needs_raw = false;
  uint16_t max_cell = 0;  // the largest cell the input conversion can produce
};

// `preprocessing` is the projected list (one entry per used column). An error text when the
// records are not walkable (indices out of range or backward, short tables).
struct PackResult {
  std::optional<PackedRuntime> runtime;
  std::string error;
};
PackResult pack(const OptimizedRuntime& runtime, const std::vector<FeaturePreprocessing>& preprocessing);

}  // namespace kestrune::packed
