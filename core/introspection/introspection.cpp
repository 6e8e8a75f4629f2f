/*
 * Answers questions about one tree of an IR document, and runs every one of them through the same
 * steps. pick_tree bounds-checks the tree index, and on_tree passes the chosen TreeDefinition to a
 * per-tree function. The Model overloads convert with model_to_ir and then call the document
 * overloads. Structure summaries walk node trees with collect_leaf_depths, and compute oblivious
 * trees from their depth. Prediction statistics come from tree_leaf_values and then
 * prediction_value_stats. Every failure is an IntrospectionError carrying the index asked for and
 * the count it was checked against.
 */
#include "introspection/introspection.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

#include "common/float_order.h"
#include "common/format.h"
#include "ir/model_ir.h"

namespace kestrune {

using namespace ir;

// index and count are formatted for every kind, but only the out-of-bounds kinds use them in their
// text; a kind outside the enum falls out of the switch into unreachable.
std::string IntrospectionError::message() const {
  const std::string i = format_count(index), n = format_count(count);
  switch (kind) {
    case Kind::TreeIndexOutOfBounds: return "Tree index " + i + " is out of bounds for model with " + n + " trees.";
    case Kind::NodeIndexOutOfBounds: return "Node index " + i + " is out of bounds for tree with " + n + " nodes.";
    case Kind::LevelIndexOutOfBounds: return "Level index " + i + " is out of bounds for tree with " + n + " levels.";
    case Kind::LeafIndexOutOfBounds: return "Leaf index " + i + " is out of bounds for tree with " + n + " leaves.";
    case Kind::NodeTreeRequired:
      return "This tree uses oblivious-level representation; inspect levels or leaves instead.";
    case Kind::ObliviousLevelsRequired: return "This tree uses node-tree representation; inspect nodes instead.";
  }
  unreachable("introspection error kind");
}

namespace {

using Error = IntrospectionError;
using Kind = IntrospectionError::Kind;

// Serves as the saturation ceiling for counts and depths, and as the starting minimum when the
// shortest leaf depth is sought.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Depths and counts come from the document; a hostile one must not wrap around.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// The returned pointer points into doc.model.trees, so it stays valid only as long as doc does;
// the error reports the tree count as its count.
Result<const TreeDefinition*, Error> pick_tree(const ModelPackageIr& doc, uint64_t tree_index) {
  const auto& trees = doc.model.trees;
  if (tree_index >= trees.size()) return Err(Error::out_of_bounds(Kind::TreeIndexOutOfBounds, tree_index, trees.size()));
  return &trees[tree_index];
}

// A classification leaf gives its class value rather than its class index; any other payload is
// read as a regression value.
double payload_value(const LeafPayload& p) {
  if (const auto* c = std::get_if<ClassIndexLeaf>(&p)) return c->class_value;
  return std::get<RegressionValueLeaf>(p).value;
}

// The message text of a value read back; the texts format_float makes always parse.
double read_back(const std::string& text) {
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed, so trailing characters count as failure and not as a shorter
  // number.
  if (ec != std::errc() || end != text.data() + text.size()) unreachable("histogram keys are numeric");
  return v;
}

// Applies one of the per-tree questions to tree `tree_index` of a document.
template <typename F>
auto on_tree(const ModelPackageIr& doc, uint64_t tree_index, F&& f) -> decltype(f(std::declval<const TreeDefinition&>())) {
  // The return type is whatever f returns, so the Err of a bad tree index converts into that same
  // Result type.
  auto tree = pick_tree(doc, tree_index);
  if (!tree.ok()) return Err(tree.error());
  return f(**tree);
}

}  // namespace

// ---- one tree ----

Result<std::vector<uint64_t>, Error> collect_leaf_depths(const NodeTreeDefinition& tree) {
  // Depths are read from each leaf's own record and are not counted during the walk, so they are
  // reported as the document states them.
  const auto& nodes = tree.nodes;
  std::vector<uint64_t> depths;
  std::vector<bool> visited(nodes.size(), false);
  // An explicit stack, so a degenerate chain of a million nodes cannot exhaust the call
  // stack. Children are pushed in reverse so they pop in walk order.
  std::vector<uint64_t> stack{tree.root_node_id};
  // Example: branch 0 with children 1 (left) and 2 (right) pushes 2 and then 1, so 1 pops first
  // and its leaves come before those of 2.
  while (!stack.empty()) {
    const uint64_t id = stack.back();
    stack.pop_back();
    // The root id is checked here as well, so an empty node list fails at once with index
    // root_node_id and count 0.
    if (id >= nodes.size()) return Err(Error::out_of_bounds(Kind::NodeIndexOutOfBounds, id, nodes.size()));
    if (visited[id]) continue;  // a cycle or a shared child: its leaves are counted once
    visited[id] = true;
    const NodeTreeNode& node = nodes[id];
    if (const auto* leaf = std::get_if<LeafNode>(&node)) {
      depths.push_back(leaf->depth);
    } else if (const auto* b = std::get_if<BinaryBranch>(&node)) {
      stack.push_back(b->children.right);
      stack.push_back(b->children.left);
    } else {
      const auto& m = std::get<MultiwayBranchNode>(node);
      // The unmatched leaf is recorded when its multiway node is visited, before any branch is
      // pushed, which puts it first among that node's leaves.
      depths.push_back(saturating_add(m.depth, 1));
      for (auto it = m.branches.rbegin(); it != m.branches.rend(); ++it) stack.push_back(it->child);
    }
  }
  return depths;
}

Result<TreeStructureSummary, Error> tree_structure(const TreeDefinition& tree) {
  TreeStructureSummary s;
  if (const auto* o = std::get_if<ObliviousLevelsDefinition>(&tree)) {
    const uint64_t d = o->depth;
    // A full oblivious tree of depth d has 2^d - 1 internal nodes, so d = 3 gives 7; a depth of 64
    // or more would overflow the shift and is saturated instead.
    const uint64_t internal = d >= 64 ? kU64Max : (uint64_t{1} << d) - 1;
    s.representation = kObliviousLevelsRepresentation;
    s.internal_node_count = internal;
    // The leaf count comes from the stored leaf list and is not derived from the depth.
    s.leaf_count = o->leaves.size();
    s.node_count = saturating_add(s.leaf_count, internal);
    // Every leaf of an oblivious tree sits at depth d, so all the path figures equal d.
    s.actual_depth = s.shortest_path = s.longest_path = d;
    s.average_path = static_cast<double>(d);
    return s;
  }
  const auto& n = std::get<NodeTreeDefinition>(tree);
  auto depths = collect_leaf_depths(n);
  if (!depths.ok()) return Err(depths.error());
  s.representation = kNodeTreeRepresentation;
  // Internal nodes are counted over the whole node list, reached or not, while leaf_count counts
  // only what the walk reached; a multiway node adds one to each count.
  for (const NodeTreeNode& node : n.nodes)
    if (!std::holds_alternative<LeafNode>(node)) ++s.internal_node_count;
  s.leaf_count = depths->size();
  s.node_count = saturating_add(s.internal_node_count, s.leaf_count);
  // When the walk finds no leaves, the depth and path fields keep their zero defaults; for depths
  // {1, 2, 2} the result is shortest 1, longest 2 and average 5/3.
  if (!depths->empty()) {
    uint64_t lo = kU64Max, hi = 0;
    double sum = 0.0;
    for (uint64_t d : *depths) {
      lo = std::min(lo, d);
      hi = std::max(hi, d);
      sum += static_cast<double>(d);
    }
    s.actual_depth = s.longest_path = hi;
    s.shortest_path = lo;
    s.average_path = sum / static_cast<double>(depths->size());
  }
  return s;
}

Result<NodeTreeNode, Error> tree_node(const TreeDefinition& tree, uint64_t node_index) {
  const auto* n = std::get_if<NodeTreeDefinition>(&tree);
  if (!n) return Err(Error::node_tree_required());
  if (node_index >= n->nodes.size())
    return Err(Error::out_of_bounds(Kind::NodeIndexOutOfBounds, node_index, n->nodes.size()));
  // Returns a copy of the node record and not a reference into the tree.
  return n->nodes[node_index];
}

Result<ObliviousLevel, Error> tree_level(const TreeDefinition& tree, uint64_t level_index) {
  const auto* o = std::get_if<ObliviousLevelsDefinition>(&tree);
  if (!o) return Err(Error::oblivious_levels_required());
  if (level_index >= o->levels.size())
    return Err(Error::out_of_bounds(Kind::LevelIndexOutOfBounds, level_index, o->levels.size()));
  return o->levels[level_index];
}

// Oblivious trees index their leaf list directly; node trees need a linear scan.
Result<IndexedLeaf, Error> tree_leaf(const TreeDefinition& tree, uint64_t leaf_index) {
  if (const auto* o = std::get_if<ObliviousLevelsDefinition>(&tree)) {
    if (leaf_index >= o->leaves.size())
      return Err(Error::out_of_bounds(Kind::LeafIndexOutOfBounds, leaf_index, o->leaves.size()));
    return o->leaves[leaf_index];
  }
  // A node tree's leaves are its leaf nodes in node-id order; leaf_index numbers them in
  // that order (unmatched multiway leaves are not among them).
  const auto& n = std::get<NodeTreeDefinition>(tree);
  uint64_t seen = 0;
  for (const NodeTreeNode& node : n.nodes) {
    const auto* leaf = std::get_if<LeafNode>(&node);
    if (!leaf) continue;
    if (seen == leaf_index) return IndexedLeaf{leaf_index, leaf->leaf, leaf->stats};
    ++seen;
  }
  // The reported count is the number of leaf nodes found, which is the bound leaf_index had to
  // stay below.
  return Err(Error::out_of_bounds(Kind::LeafIndexOutOfBounds, leaf_index, seen));
}

bool records_weights(const TreeDefinition& tree) {
  auto weighted = [](const NodeStats& s) { return s.weight.has_value() || s.class_weights.has_value(); };
  if (const auto* o = std::get_if<ObliviousLevelsDefinition>(&tree))
    return !o->leaves.empty() && weighted(o->leaves.front().stats);
  const auto& nodes = std::get<NodeTreeDefinition>(tree).nodes;
  // Only the first node or leaf is examined; a tree with no records reports false.
  return !nodes.empty() && std::visit([&](const auto& n) { return weighted(n.stats); }, nodes.front());
}

// True as soon as any tree records weights; a document with no trees gives false.
bool records_weights(const ModelPackageIr& doc) {
  for (const TreeDefinition& t : doc.model.trees)
    if (records_weights(t)) return true;
  return false;
}

std::vector<double> tree_leaf_values(const TreeDefinition& tree) {
  std::vector<double> values;
  if (const auto* o = std::get_if<ObliviousLevelsDefinition>(&tree)) {
    values.reserve(o->leaves.size());
    for (const IndexedLeaf& l : o->leaves) values.push_back(payload_value(l.leaf));
    return values;
  }
  for (const NodeTreeNode& node : std::get<NodeTreeDefinition>(tree).nodes) {
    if (const auto* leaf = std::get_if<LeafNode>(&node)) values.push_back(payload_value(leaf->leaf));
    else if (const auto* m = std::get_if<MultiwayBranchNode>(&node)) values.push_back(payload_value(m->unmatched_leaf));
  }
  return values;
}

// On empty input every field stays at zero and the histogram is empty.
PredictionValueStats prediction_value_stats(const std::vector<double>& values) {
  PredictionValueStats s;
  s.count = values.size();
  if (!values.empty()) {
    double lo = values[0], hi = values[0];
    double sum = -0.0;  // so that a list of negative zeros keeps its sign
    for (double v : values) {
      // min and max follow the total order of total_less and total_greater rather than operator<,
      // so -0.0 ranks below +0.0.
      if (total_less(v, lo)) lo = v;
      if (total_greater(v, hi)) hi = v;
      sum += v;
    }
    const double n = static_cast<double>(values.size());
    const double mean = sum / n;
    double squares = 0.0;
    // The mean is computed first and the squared deviations are summed in a second pass, then
    // divided by n (a population figure); {1, 3} gives mean 2, squares 2 and std_dev 1.
    for (double v : values) squares += (v - mean) * (v - mean);
    s.min = lo;
    s.max = hi;
    s.mean = mean;
    s.std_dev = std::sqrt(squares / n);
  }
  // std::string compares as unsigned bytes, which is the order the histogram is listed in.
  std::map<std::string, uint64_t> groups;
  // Values are grouped by their formatted text, so two values with the same text share one entry,
  // and each entry's prediction is that text parsed back.
  for (double v : values) ++groups[format_float(v)];
  s.histogram.reserve(groups.size());
  for (const auto& [text, count] : groups) s.histogram.push_back({read_back(text), count});
  s.unique_count = s.histogram.size();
  return s;
}

PredictionValueStats tree_prediction_stats(const TreeDefinition& tree) {
  return prediction_value_stats(tree_leaf_values(tree));
}

// ---- on a document ----

Result<TreeDefinition, Error> tree_definition(const ModelPackageIr& doc, uint64_t tree_index) {
  auto tree = pick_tree(doc, tree_index);
  if (!tree.ok()) return Err(tree.error());
  // Returns a copy of the whole tree definition.
  return **tree;
}

Result<TreeStructureSummary, Error> tree_structure(const ModelPackageIr& doc, uint64_t tree_index) {
  return on_tree(doc, tree_index, [](const TreeDefinition& t) { return tree_structure(t); });
}

Result<NodeTreeNode, Error> tree_node(const ModelPackageIr& doc, uint64_t tree_index, uint64_t node_index) {
  return on_tree(doc, tree_index, [&](const TreeDefinition& t) { return tree_node(t, node_index); });
}

Result<ObliviousLevel, Error> tree_level(const ModelPackageIr& doc, uint64_t tree_index, uint64_t level_index) {
  return on_tree(doc, tree_index, [&](const TreeDefinition& t) { return tree_level(t, level_index); });
}

Result<IndexedLeaf, Error> tree_leaf(const ModelPackageIr& doc, uint64_t tree_index, uint64_t leaf_index) {
  return on_tree(doc, tree_index, [&](const TreeDefinition& t) { return tree_leaf(t, leaf_index); });
}

Result<PredictionValueStats, Error> tree_prediction_stats(const ModelPackageIr& doc, uint64_t tree_index) {
  // The explicit return type is needed because the per-tree overload returns plain stats, which
  // on_tree's deduced type would otherwise keep.
  return on_tree(doc, tree_index,
                 [](const TreeDefinition& t) -> Result<PredictionValueStats, Error> { return tree_prediction_stats(t); });
}

// ---- on a model ----

Result<TreeDefinition, Error> tree_definition(const Model& model, uint64_t tree_index) {
  // Each Model overload converts the whole model on every call; the ModelPackageIr overloads avoid
  // repeating that work.
  return tree_definition(model_to_ir(model), tree_index);
}
Result<TreeStructureSummary, Error> tree_structure(const Model& model, uint64_t tree_index) {
  return tree_structure(model_to_ir(model), tree_index);
}
Result<NodeTreeNode, Error> tree_node(const Model& model, uint64_t tree_index, uint64_t node_index) {
  return tree_node(model_to_ir(model), tree_index, node_index);
}
Result<ObliviousLevel, Error> tree_level(const Model& model, uint64_t tree_index, uint64_t level_index) {
  return tree_level(model_to_ir(model), tree_index, level_index);
}
Result<IndexedLeaf, Error> tree_leaf(const Model& model, uint64_t tree_index, uint64_t leaf_index) {
  return tree_leaf(model_to_ir(model), tree_index, leaf_index);
}
Result<PredictionValueStats, Error> tree_prediction_stats(const Model& model, uint64_t tree_index) {
  return tree_prediction_stats(model_to_ir(model), tree_index);
}

}  // namespace kestrune
