// Gradient boosting: the bin walk of the members, raw scores and metadata. Training lives in
// ensemble/boosting_train.cpp.
#include "predict/boosting.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/float_order.h"
#include "common/format.h"

namespace kestrune {

std::string canary_stop_reason(size_t round) {
  return "round " + format_count(round + 1) +
         ": the canary filter blocked the root with every real feature as a candidate (noise beats every real "
         "feature)";
}

std::string callback_stop_reason(size_t round) {
  return "round " + format_count(round + 1) + ": the callback returned False";
}

std::string validation_stop_reason(size_t round, std::string_view metric, std::string_view set, size_t patience,
                                   size_t best) {
  return "round " + format_count(round + 1) + ": the validation metric '" + std::string(metric) + "' on '" +
         std::string(set) + "' did not improve for " + format_count(patience) + " rounds; the model keeps its first " +
         format_count(best + 1) + ", the best";
}

namespace {

// Bins are 16-bit, so no row's bin equals this.
constexpr uint32_t kNoStop = 0x10000;

// A member flattened for the bin walk. A leaf points to itself. A split sends bin b to
// child[b > threshold], except that a row whose bin equals `stop` ends there and takes the
// split's weight: `stop` is the column's missing code for direction Node and kNoStop for
// Right, whose missing rows need no test of their own (walkable() only admits a Right split
// whose missing code is above its threshold, so b > threshold already sends them right).
struct WalkNode {
  uint32_t column = 0;
  uint32_t stop = kNoStop;
  uint16_t threshold = 0;
  uint32_t child[2] = {0, 0};
  double value = 0.0;
  bool leaf = true;
};

// The threshold the walk compares a column's bins with (boolean columns: 0 = false goes left).
uint16_t walk_threshold(const TreeNodes& nodes, uint32_t i, const ColumnData& col) {
  return col.boolean ? 0 : nodes.threshold_bin[i];
}

std::vector<WalkNode> walk_nodes(const DecisionTreeRegressor& tree, const DataView& view) {
  const auto& nodes = tree.structure.nodes;
  // The lockstep walk reads a bin at a leaf too: the root's column is one it can read.
  const uint32_t root = tree.structure.root;
  const uint32_t readable = nodes.kind[root] == NodeKind::BinarySplit ? nodes.feature_index[root] : 0;
  std::vector<WalkNode> out(nodes.size());
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    WalkNode& w = out[i];
    w.value = nodes.value[i];
    if (nodes.kind[i] != NodeKind::BinarySplit) {  // a leaf (walkable() admits nothing else)
      w.column = readable;
      w.child[0] = w.child[1] = i;
      continue;
    }
    w.leaf = false;
    w.column = nodes.feature_index[i];
    const ColumnData& col = view.columns[w.column];
    w.threshold = walk_threshold(nodes, i, col);
    w.stop = nodes.missing_direction[i] == MissingBranchDirection::Node ? col.missing_code : kNoStop;
    w.child[0] = nodes.left_child[i];
    w.child[1] = nodes.right_child[i];
  }
  return out;
}

// Levels below the root of the deepest leaf (children come after their parent).
size_t walk_depth(const std::vector<WalkNode>& nodes) {
  std::vector<uint32_t> depth(nodes.size(), 0);
  uint32_t deepest = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].leaf) continue;
    for (uint32_t c : nodes[i].child) {
      depth[c] = depth[i] + 1;
      deepest = std::max(deepest, depth[c]);
    }
  }
  return deepest;
}

// Adds weight * (the value each row reaches) to out[r] for r in [begin, end). Rows walk in
// blocks, one level at a time for the whole block, for exactly the tree's depth: a row that
// has reached a leaf or stopped at a split stays there (leaves point to themselves), so the
// block's walks are independent chains the processor overlaps instead of one row's chain of
// dependent loads at a time.
template <typename BinOf>
void walk_in_lockstep(const std::vector<WalkNode>& nodes, double weight, double* out, size_t begin, size_t end,
                      BinOf bin_of) {
  constexpr size_t kBlock = 16;
  const WalkNode* w = nodes.data();
  const size_t depth = walk_depth(nodes);
  uint32_t at[kBlock];
  for (size_t r0 = begin; r0 < end; r0 += kBlock) {
    const size_t m = std::min(kBlock, end - r0);
    for (size_t q = 0; q < m; ++q) at[q] = 0;
    for (size_t d = 0; d < depth; ++d) {
      for (size_t q = 0; q < m; ++q) {
        const WalkNode& x = w[at[q]];
        const uint32_t b = bin_of(x.column, r0 + q);
        const uint32_t next = x.child[b > x.threshold ? 1 : 0];
        at[q] = b == x.stop ? at[q] : next;
      }
    }
    for (size_t q = 0; q < m; ++q) out[r0 + q] += weight * w[at[q]].value;
  }
}

// Whether every split is an axis-aligned one on a column the view has, with missing direction
// Node, or Right above its threshold (the shapes boosting grows); other trees take the general
// row walk.
bool walkable(const DecisionTreeRegressor& tree, const DataView& view) {
  if (tree.structure.oblivious) return false;
  const auto& nodes = tree.structure.nodes;
  if (tree.structure.root != 0 || nodes.empty()) return false;
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (nodes.kind[i] == NodeKind::Leaf) continue;
    if (nodes.kind[i] != NodeKind::BinarySplit || nodes.feature_index[i] >= view.binned_count) return false;
    const ColumnData& col = view.columns[nodes.feature_index[i]];
    const MissingBranchDirection d = nodes.missing_direction[i];
    const bool node = d == MissingBranchDirection::Node;
    const bool right = d == MissingBranchDirection::Right && walk_threshold(nodes, i, col) < col.missing_code;
    if (!node && !right) return false;
    // Children after their parent: the walk always ends.
    const uint32_t l = nodes.left_child[i], r = nodes.right_child[i];
    if (l <= i || r <= i || l >= nodes.size() || r >= nodes.size()) return false;
  }
  return true;
}

}  // namespace

void add_tree_outputs(const DecisionTreeRegressor& tree, const DataView& view, double weight, double* out,
                      size_t begin, size_t end, const RowMajorBins* rows) {
  const size_t n = std::min(end, view.n_rows);
  if (!walkable(tree, view)) {
    for (size_t r = begin; r < n; ++r) out[r] += weight * tree.predict_row(view, r);
    return;
  }
  const std::vector<WalkNode> nodes = walk_nodes(tree, view);
  bool all_in_rows = rows != nullptr && rows->lines != nullptr;
  for (const WalkNode& x : nodes)
    if (all_in_rows && !x.leaf && (x.column >= rows->slot.size() || rows->slot[x.column] < 0)) all_in_rows = false;
  if (all_in_rows) {
    // Each walk node's column resolved to its byte in a line once, so the walk reads one line
    // per row (a block of rows is a few consecutive lines) instead of scattered column cells.
    // A leaf's read is never used; the line's first byte is always there to read.
    std::vector<WalkNode> at_slot = nodes;
    for (WalkNode& x : at_slot) x.column = x.leaf ? 0 : static_cast<uint32_t>(rows->slot[x.column]);
    const uint8_t* lines = rows->lines;
    const size_t width = rows->width;
    walk_in_lockstep(at_slot, weight, out, begin, n,
                     [lines, width](uint32_t s, size_t r) -> uint32_t { return lines[r * width + s]; });
    return;
  }
  bool all_u8_direct = view.row_map == nullptr;
  for (const WalkNode& x : nodes)
    if (!x.leaf && !view.columns[x.column].u8) all_u8_direct = false;
  if (all_u8_direct) {
    std::vector<const uint8_t*> cols(view.binned_count, nullptr);
    for (size_t c = 0; c < view.binned_count; ++c) cols[c] = view.columns[c].u8;
    const uint8_t* const* col = cols.data();
    walk_in_lockstep(nodes, weight, out, begin, n, [col](uint32_t c, size_t r) -> uint32_t { return col[c][r]; });
    return;
  }
  walk_in_lockstep(nodes, weight, out, begin, n, [&view](uint32_t c, size_t r) -> uint32_t { return view.bin(c, r); });
}

size_t required_column_count(const GradientBoostedTrees& model) {
  size_t need = 0;
  for (const DecisionTreeRegressor& t : model.trees) {
    if (t.structure.oblivious) {
      for (const ObliviousSplit& l : t.structure.levels.levels) need = std::max<size_t>(need, l.feature_index + size_t{1});
      continue;
    }
    t.structure.nodes.for_each_tested_feature([&](uint32_t f) { need = std::max<size_t>(need, f + size_t{1}); });
  }
  return need;
}

std::vector<double> GradientBoostedTrees::raw_scores_view(const DataView& view) const {
  const size_t n = view.n_rows, k = outputs();
  // Each output's scores are summed in a column of their own (tree i adds to output i % k),
  // in tree order, then interleaved row by row.
  std::vector<double> by_output(n * k);
  for (size_t c = 0; c < k; ++c) std::fill_n(by_output.begin() + c * n, n, base_scores[c]);
  const size_t m = std::min(trees.size(), tree_weights.size());
  for (size_t i = 0; i < m; ++i)
    add_tree_outputs(trees[i], view, tree_weights[i], by_output.data() + (i % k) * n, 0, n);
  if (k == 1) return by_output;
  std::vector<double> out(n * k);
  for (size_t r = 0; r < n; ++r)
    for (size_t c = 0; c < k; ++c) out[r * k + c] = by_output[c * n + r];
  return out;
}

std::vector<double> GradientBoostedTrees::raw_scores(const TableAccess& table) const {
  return raw_scores_view(table.resolve());
}

TrainingMetadata GradientBoostedTrees::training_metadata() const {
  if (tree_type != TreeType::Cart && tree_type != TreeType::Randomized && tree_type != TreeType::Oblivious)
    unreachable("boosting only supports cart/randomized/oblivious");
  TrainingMetadata m;
  m.algorithm = "gbm";
  m.task = std::string(lower_name(task));
  m.tree_type = std::string(lower_name(tree_type));
  m.criterion = "second_order";
  m.canaries = canaries;
  m.compute_oob = false;
  if (!trees.empty()) {
    m.max_depth = trees.front().options.max_depth;
    m.min_samples_split = trees.front().options.min_samples_split;
    m.min_samples_leaf = trees.front().options.min_samples_leaf;
  }
  m.n_trees = trees.size();
  m.max_features = max_features;
  m.seed = seed;
  m.class_labels = class_labels;
  m.learning_rate = learning_rate;
  m.bootstrap = bootstrap;
  m.top_gradient_fraction = top_gradient_fraction;
  m.other_gradient_fraction = other_gradient_fraction;
  m.rounds_run = rounds_run;
  m.stop_reason = stop_reason;
  // Members beyond the original record, present only where they say something: a document
  // of a model trained as before stays as it was.
  const bool original_objective =
      objective.objective == (task == Task::Classification ? Objective::Logloss : Objective::SquaredError);
  if (!original_objective) m.objective = std::string(objective_name(objective.objective));
  if (objective.objective == Objective::Quantile) m.alpha = objective.alpha;
  if (l2_regularization != kDefaultL2Regularization) m.l2_regularization = l2_regularization;
  if (min_child_weight != kDefaultMinChildWeight) m.min_child_weight = min_child_weight;
  if (min_gain_to_split != kDefaultMinGainToSplit) m.min_gain_to_split = min_gain_to_split;
  m.max_leaves = max_leaves;
  return m;
}

}  // namespace kestrune
