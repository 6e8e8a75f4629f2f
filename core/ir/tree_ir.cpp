// Single trees to and from IR tree definitions (see tree_ir.h for the rules).
#include "ir/tree_ir.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/format.h"

namespace kestrune {

namespace {

using namespace ir;
using std::to_string;

// ---------------------------------------------------------------- export

std::string name_of(uint64_t f) { return "f" + to_string(f); }

const char* direction_text(MissingBranchDirection d) {
  switch (d) {
    case MissingBranchDirection::Left: return "left";
    case MissingBranchDirection::Right: return "right";
    case MissingBranchDirection::Node: return "node";
  }
  return "node";
}

bool is_binary_feature(const std::vector<FeaturePreprocessing>& pre, uint32_t f) {
  return f < pre.size() && pre[f].is_binary();
}

// Upper bound of the first boundary of feature f whose bin is t, when there is one.
std::optional<double> upper_bound_of_bin(const std::vector<FeaturePreprocessing>& pre, uint32_t f, uint16_t t) {
  if (f >= pre.size() || pre[f].is_binary()) return std::nullopt;
  for (const NumericBinBoundary& b : pre[f].boundaries)
    if (b.bin == t) return b.upper_bound;
  return std::nullopt;
}

BinarySplit axis_split(const std::vector<FeaturePreprocessing>& pre, uint32_t f, uint16_t t,
                       MissingBranchDirection d) {
  if (is_binary_feature(pre, f)) {
    BooleanTest b;
    b.feature_index = f;
    b.feature_name = name_of(f);
    b.missing_direction = direction_text(d);
    return b;
  }
  NumericBinThreshold n;
  n.feature_index = f;
  n.feature_name = name_of(f);
  n.threshold_bin = t;
  n.threshold_upper_bound = upper_bound_of_bin(pre, f, t);
  n.missing_direction = direction_text(d);
  return n;
}

BinarySplit oblique_split(const ObliqueSplitChoice& c) {
  ObliqueLinearCombination o;
  for (size_t k = 0; k < 2; ++k) {
    o.feature_indices.push_back(c.features[k]);
    o.feature_names.push_back(name_of(c.features[k]));
    o.weights.push_back(c.weights[k]);
    o.missing_directions.push_back(direction_text(c.missing[k]));
  }
  o.threshold = c.threshold;
  return o;
}

ObliviousLevel level_record(const std::vector<FeaturePreprocessing>& pre, const kestrune::ObliviousSplit& s,
                            size_t position) {
  ObliviousLevel l;
  l.level = position;
  if (is_binary_feature(pre, s.feature_index)) {
    ObliviousBooleanTest b;
    b.feature_index = s.feature_index;
    b.feature_name = name_of(s.feature_index);
    l.split = std::move(b);
  } else {
    ObliviousNumericThreshold n;
    n.feature_index = s.feature_index;
    n.feature_name = name_of(s.feature_index);
    n.threshold_bin = s.threshold_bin;
    n.threshold_upper_bound = upper_bound_of_bin(pre, s.feature_index, s.threshold_bin);
    l.split = std::move(n);
  }
  l.stats.sample_count = s.sample_count;
  l.stats.impurity = s.impurity;
  l.stats.gain = s.gain;
  return l;
}

// Children of a node, for the depth walk and the import reachability check.
template <typename NodeT, typename F>
void for_each_child(const NodeT& n, F&& f) {
  if (n.kind == NodeT::Kind::Leaf) return;
  if constexpr (std::is_same_v<NodeT, TreeNode>) {
    if (n.kind == TreeNode::Kind::MultiwaySplit) {
      for (const auto& br : n.branches) f(br.second);
      return;
    }
  }
  f(n.left_child);
  f(n.right_child);
}

// Distance of every node from the root (0 for nodes the root does not reach).
template <typename NodeT>
std::vector<uint64_t> node_depths(const std::vector<NodeT>& nodes, uint32_t root) {
  std::vector<uint64_t> depth(nodes.size(), 0);
  std::vector<uint8_t> seen(nodes.size(), 0);
  if (root >= nodes.size()) return depth;
  std::vector<uint32_t> stack{root};
  seen[root] = 1;
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    stack.pop_back();
    for_each_child(nodes[i], [&](uint32_t c) {
      if (c >= nodes.size() || seen[c]) return;
      seen[c] = 1;
      depth[c] = depth[i] + 1;
      stack.push_back(c);
    });
  }
  return depth;
}

ClassIndexLeaf class_payload(const DecisionTreeClassifier& t, uint32_t ci) {
  if (ci >= t.class_labels.size()) unreachable("leaf class index outside the class list");
  return {ci, t.class_labels[ci]};
}

NodeStats counts_stats(uint64_t n, const std::vector<uint64_t>& counts) {
  NodeStats s;
  s.sample_count = n;
  s.class_counts = counts;
  return s;
}

}  // namespace

TreeDefinition to_ir_tree(const DecisionTreeClassifier& tree, const std::vector<FeaturePreprocessing>& preprocessing) {
  const ClassifierStructure& s = tree.structure;
  if (s.oblivious) {
    ObliviousLevelsDefinition o;
    o.depth = s.levels.levels.size();
    for (size_t i = 0; i < s.levels.levels.size(); ++i)
      o.levels.push_back(level_record(preprocessing, s.levels.levels[i], i));
    o.leaves.reserve(s.levels.leaf_classes.size());
    for (size_t i = 0; i < s.levels.leaf_classes.size(); ++i) {
      IndexedLeaf l;
      l.leaf_index = i;
      l.leaf = class_payload(tree, s.levels.leaf_classes[i]);
      l.stats = counts_stats(i < s.levels.leaf_sample_counts.size() ? s.levels.leaf_sample_counts[i] : 0,
                             i < s.levels.leaf_class_counts.size() ? s.levels.leaf_class_counts[i]
                                                                   : std::vector<uint64_t>{});
      o.leaves.push_back(std::move(l));
    }
    return o;
  }
  NodeTreeDefinition d;
  d.root_node_id = s.root;
  const std::vector<uint64_t> depth = node_depths(s.nodes, s.root);
  d.nodes.reserve(s.nodes.size());
  for (size_t k = 0; k < s.nodes.size(); ++k) {
    const TreeNode& n = s.nodes[k];
    switch (n.kind) {
      case TreeNode::Kind::Leaf: {
        LeafNode l;
        l.node_id = k;
        l.depth = depth[k];
        l.leaf = class_payload(tree, n.class_index);
        l.stats = counts_stats(n.sample_count, n.class_counts);
        d.nodes.push_back(std::move(l));
        break;
      }
      case TreeNode::Kind::BinarySplit:
      case TreeNode::Kind::ObliqueSplit: {
        BinaryBranch b;
        b.node_id = k;
        b.depth = depth[k];
        b.split = n.kind == TreeNode::Kind::BinarySplit
                      ? axis_split(preprocessing, n.feature_index, n.threshold_bin, n.missing_direction)
                      : oblique_split(n.oblique);
        b.children = {n.left_child, n.right_child};
        b.stats = counts_stats(n.sample_count, n.class_counts);
        b.stats.impurity = n.impurity;
        b.stats.gain = n.gain;
        b.prediction = class_payload(tree, n.class_index);
        d.nodes.push_back(std::move(b));
        break;
      }
      case TreeNode::Kind::MultiwaySplit: {
        MultiwayBranchNode m;
        m.node_id = k;
        m.depth = depth[k];
        m.split.feature_index = n.feature_index;
        m.split.feature_name = name_of(n.feature_index);
        for (const auto& br : n.branches) m.branches.push_back({br.first, br.second});
        m.unmatched_leaf = class_payload(tree, n.class_index);
        m.stats = counts_stats(n.sample_count, n.class_counts);
        m.stats.impurity = n.impurity;
        m.stats.gain = n.gain;
        if (n.missing_child) m.missing_child = *n.missing_child;
        d.nodes.push_back(std::move(m));
        break;
      }
    }
  }
  return d;
}

TreeDefinition to_ir_tree(const DecisionTreeRegressor& tree, const std::vector<FeaturePreprocessing>& preprocessing) {
  const RegressionTreeStructure& s = tree.structure;
  if (s.oblivious) {
    ObliviousLevelsDefinition o;
    o.depth = s.levels.levels.size();
    for (size_t i = 0; i < s.levels.levels.size(); ++i)
      o.levels.push_back(level_record(preprocessing, s.levels.levels[i], i));
    o.leaves.reserve(s.levels.leaf_values.size());
    for (size_t i = 0; i < s.levels.leaf_values.size(); ++i) {
      IndexedLeaf l;
      l.leaf_index = i;
      l.leaf = RegressionValueLeaf{s.levels.leaf_values[i]};
      l.stats.sample_count = i < s.levels.leaf_sample_counts.size() ? s.levels.leaf_sample_counts[i] : 0;
      if (i < s.levels.leaf_variances.size()) l.stats.variance = s.levels.leaf_variances[i];
      o.leaves.push_back(std::move(l));
    }
    return o;
  }
  NodeTreeDefinition d;
  d.root_node_id = s.root;
  const std::vector<uint64_t> depth = node_depths(s.nodes, s.root);
  d.nodes.reserve(s.nodes.size());
  for (size_t k = 0; k < s.nodes.size(); ++k) {
    const RegressionNode& n = s.nodes[k];
    NodeStats stats;
    stats.sample_count = n.sample_count;
    stats.variance = n.variance;
    if (n.kind == RegressionNode::Kind::Leaf) {
      LeafNode l;
      l.node_id = k;
      l.depth = depth[k];
      l.leaf = RegressionValueLeaf{n.value};
      l.stats = std::move(stats);
      d.nodes.push_back(std::move(l));
      continue;
    }
    BinaryBranch b;
    b.node_id = k;
    b.depth = depth[k];
    b.split = n.kind == RegressionNode::Kind::BinarySplit
                  ? axis_split(preprocessing, n.feature_index, n.threshold_bin, n.missing_direction)
                  : oblique_split(n.oblique);
    b.children = {n.left_child, n.right_child};
    stats.impurity = n.impurity;
    stats.gain = n.gain;
    b.stats = std::move(stats);
    b.prediction = RegressionValueLeaf{n.value};
    d.nodes.push_back(std::move(b));
  }
  return d;
}

bool has_oblique_split(const DecisionTreeClassifier& tree) {
  if (tree.structure.oblivious) return false;
  for (const TreeNode& n : tree.structure.nodes)
    if (n.kind == TreeNode::Kind::ObliqueSplit) return true;
  return false;
}

bool has_oblique_split(const DecisionTreeRegressor& tree) {
  if (tree.structure.oblivious) return false;
  for (const RegressionNode& n : tree.structure.nodes)
    if (n.kind == RegressionNode::Kind::ObliqueSplit) return true;
  return false;
}

// ---------------------------------------------------------------- import

namespace {

Err<IrError> node_error(std::string detail) { return Err(IrError::tree_node(std::move(detail))); }
Err<IrError> payload_error(std::string detail) { return Err(IrError::leaf_payload(std::move(detail))); }

bool representation_suits(const TreeDefinition& t, TreeType type) {
  return std::holds_alternative<ObliviousLevelsDefinition>(t) == (type == TreeType::Oblivious);
}

Err<IrError> representation_error(const TreeDefinition& t) {
  return Err(IrError::with_text(IrError::Kind::UnsupportedRepresentation,
                                std::holds_alternative<ObliviousLevelsDefinition>(t) ? ObliviousLevelsDefinition::kTag
                                                                                     : NodeTreeDefinition::kTag));
}

// Class index of a classification payload, checked against the class list.
Result<uint32_t, IrError> class_index_of(const LeafPayload& p, const std::vector<double>& classes) {
  const auto* c = std::get_if<ClassIndexLeaf>(&p);
  if (!c) return payload_error("expected class_index leaf");
  if (c->class_index >= classes.size()) return payload_error("class index " + to_string(c->class_index) + " out of bounds");
  const double entry = classes[c->class_index];
  if (std::bit_cast<uint64_t>(c->class_value) != std::bit_cast<uint64_t>(entry))
    return payload_error("class value " + format_float(c->class_value) + " does not match class order entry " +
                         format_float(entry));
  return static_cast<uint32_t>(c->class_index);
}

// Zero counts stand in for absent class_counts. They cost memory the document does not pay
// for, so one document may fill at most this many.
constexpr size_t kMaxFilledClassCounts = size_t{1} << 24;

Result<std::vector<uint64_t>, IrError> class_counts_of(NodeStats& s, size_t k, const std::string& where,
                                                       size_t* filled) {
  if (!s.class_counts) {
    *filled += k;
    if (*filled > kMaxFilledClassCounts)
      return node_error("class counts are missing on too many nodes of a " + to_string(k) + "-class model (at " +
                        where + ")");
    return std::vector<uint64_t>(k, 0);
  }
  if (s.class_counts->size() != k)
    return node_error("class counts of " + where + " have " + to_string(s.class_counts->size()) +
                      " entries, expected " + to_string(k));
  // Probabilities divide by the sum; a sum that wraps around would give rows far above 1.
  uint64_t sum = 0;
  for (uint64_t c : *s.class_counts)
    if (__builtin_add_overflow(sum, c, &sum))
      return node_error("class counts of " + where + " add up to more than " +
                        to_string(std::numeric_limits<uint64_t>::max()));
  return std::move(*s.class_counts);
}

// A node where a walk ends (a leaf, or a split that stops a row) answers predict with its
// class and predict_proba with its counts normalised (or, with no counts, all mass on its
// class); the two agree only when the class is the one its counts predict: the largest
// count, the lowest index on a tie, as the learners choose it.
std::optional<IrError> leaf_class_error(uint32_t class_index, const std::vector<uint64_t>& counts,
                                        const std::string& where) {
  if (std::all_of(counts.begin(), counts.end(), [](uint64_t c) { return c == 0; })) return std::nullopt;
  const uint32_t predicted = predicted_class(counts.data(), counts.size());
  if (predicted == class_index) return std::nullopt;
  return IrError::tree_node("class index " + to_string(class_index) + " of " + where +
                            " is not the class its counts predict (" + to_string(predicted) + ")");
}

Result<uint32_t, IrError> feature_of(uint64_t f, const TreeImportContext& ctx, const std::string& where) {
  if (f >= ctx.n_features)
    return node_error("feature index " + to_string(f) + " of " + where + " is out of bounds for " +
                      to_string(ctx.n_features) + " features");
  return static_cast<uint32_t>(f);
}

// A bin threshold on a binary feature only means "false goes left" at bin 0; any other
// threshold would not survive a round trip (binary splits are written as boolean tests).
std::optional<IrError> binary_threshold_error(uint32_t f, uint16_t threshold, const TreeImportContext& ctx,
                                              const std::string& where) {
  // f passed feature_of, and the list has one entry per feature for every tree, ensemble
  // members included (a check that found no entry would let the document through).
  if (f >= ctx.preprocessing.size()) unreachable("import checks see the preprocessing of every feature");
  if (threshold == 0 || !ctx.preprocessing[f].is_binary()) return std::nullopt;
  return IrError::tree_node("numeric threshold " + to_string(threshold) + " of " + where + " tests binary feature " +
                            to_string(f));
}

Result<MissingBranchDirection, IrError> direction_of(const std::optional<std::string>& text, const std::string& where) {
  if (!text || *text == "right") return MissingBranchDirection::Right;
  if (*text == "left") return MissingBranchDirection::Left;
  if (*text == "node") return MissingBranchDirection::Node;
  return node_error("unknown missing direction '" + *text + "' of " + where);
}

// The common part of a binary or oblique split node, written into any node record.
struct SplitParts {
  bool oblique = false;
  uint32_t feature = 0;
  uint16_t threshold = 0;
  MissingBranchDirection missing = MissingBranchDirection::Right;
  ObliqueSplitChoice choice;
};

Result<SplitParts, IrError> split_parts(const BinarySplit& split, const TreeImportContext& ctx, const std::string& where) {
  SplitParts p;
  if (const auto* n = std::get_if<NumericBinThreshold>(&split)) {
    auto f = feature_of(n->feature_index, ctx, where);
    if (!f) return Err(std::move(f).error());
    if (auto bad = binary_threshold_error(*f, n->threshold_bin, ctx, where)) return Err(std::move(*bad));
    auto d = direction_of(n->missing_direction, where);
    if (!d) return Err(std::move(d).error());
    p.feature = *f;
    p.threshold = n->threshold_bin;
    p.missing = *d;
    return p;
  }
  if (const auto* b = std::get_if<BooleanTest>(&split)) {
    auto f = feature_of(b->feature_index, ctx, where);
    if (!f) return Err(std::move(f).error());
    auto d = direction_of(b->missing_direction, where);
    if (!d) return Err(std::move(d).error());
    p.feature = *f;
    p.threshold = 0;
    p.missing = *d;
    return p;
  }
  const auto& o = std::get<ObliqueLinearCombination>(split);
  if (o.feature_indices.size() != 2 || o.weights.size() != 2 || o.missing_directions.size() != 2)
    return node_error("oblique split of " + where + " must list exactly 2 features, weights and missing directions");
  p.oblique = true;
  for (size_t k = 0; k < 2; ++k) {
    auto f = feature_of(o.feature_indices[k], ctx, where);
    if (!f) return Err(std::move(f).error());
    auto d = direction_of(o.missing_directions[k], where);
    if (!d) return Err(std::move(d).error());
    p.choice.features[k] = *f;
    p.choice.weights[k] = o.weights[k];
    p.choice.missing[k] = *d;
  }
  p.choice.threshold = o.threshold;
  return p;
}

template <typename NodeT>
void apply_split(NodeT& out, const SplitParts& p) {
  out.kind = p.oblique ? NodeT::Kind::ObliqueSplit : NodeT::Kind::BinarySplit;
  out.feature_index = p.oblique ? 0 : p.feature;
  out.threshold_bin = p.threshold;
  out.missing_direction = p.missing;
  if (p.oblique) out.oblique = p.choice;
}

// Node-list placement by node_id: position of node id k in the document's list.
Result<std::vector<size_t>, IrError> place_nodes(const std::vector<NodeTreeNode>& nodes) {
  const size_t n = nodes.size();
  if (n >= kNoNode) return node_error("a tree may hold at most " + to_string(kNoNode - 1) + " nodes");
  constexpr size_t kEmpty = static_cast<size_t>(-1);
  std::vector<size_t> at(n, kEmpty);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id = std::visit([](const auto& node) { return node.node_id; }, nodes[i]);
    if (id >= n) return node_error("node index " + to_string(id) + " is out of bounds");
    if (at[id] != kEmpty) return node_error("duplicate node index " + to_string(id));
    at[id] = i;
  }
  return at;
}

Result<uint32_t, IrError> child_of(uint64_t c, size_t n, uint64_t id) {
  if (c >= n) return node_error("child index " + to_string(c) + " of node " + to_string(id) + " is out of bounds");
  return static_cast<uint32_t>(c);
}

// Walks the tree from the root; every node may be reached once. Returns the visit order
// (parents before children).
template <typename NodeT>
Result<std::vector<uint32_t>, IrError> check_reachability(const std::vector<NodeT>& nodes, uint64_t root) {
  if (root >= nodes.size()) return node_error("root node index " + to_string(root) + " is out of bounds");
  std::vector<uint8_t> seen(nodes.size(), 0);
  std::vector<uint32_t> order;
  std::vector<uint32_t> stack{static_cast<uint32_t>(root)};
  seen[root] = 1;
  uint32_t repeated = kNoNode;
  while (!stack.empty() && repeated == kNoNode) {
    const uint32_t i = stack.back();
    stack.pop_back();
    order.push_back(i);
    for_each_child(nodes[i], [&](uint32_t c) {
      if (repeated != kNoNode) return;
      if (seen[c]) {
        repeated = c;
        return;
      }
      seen[c] = 1;
      stack.push_back(c);
    });
  }
  if (repeated != kNoNode) return node_error("node " + to_string(repeated) + " is reachable by more than one path");
  return order;
}

Result<std::vector<kestrune::ObliviousSplit>, IrError> levels_of(std::vector<ObliviousLevel>& levels, uint64_t depth,
                                                                 size_t leaf_count, const TreeImportContext& ctx) {
  if (depth > kMaxObliviousDepth)
    return node_error("oblivious depth " + to_string(depth) + " is above the limit of " + to_string(kMaxObliviousDepth));
  if (levels.size() != depth)
    return node_error("oblivious tree declares depth " + to_string(depth) + " but lists " + to_string(levels.size()) +
                      " levels");
  const size_t need = size_t{1} << depth;
  if (leaf_count != need)
    return node_error("oblivious tree of depth " + to_string(depth) + " needs " + to_string(need) + " leaves, found " +
                      to_string(leaf_count));
  std::vector<kestrune::ObliviousSplit> out(levels.size());
  for (size_t i = 0; i < levels.size(); ++i) {
    const std::string where = "oblivious level " + to_string(i);
    uint64_t feature = 0;
    uint16_t threshold = 0;
    if (const auto* b = std::get_if<ObliviousBooleanTest>(&levels[i].split)) {
      feature = b->feature_index;
    } else {
      const auto& n = std::get<ObliviousNumericThreshold>(levels[i].split);
      feature = n.feature_index;
      threshold = n.threshold_bin;
    }
    auto f = feature_of(feature, ctx, where);
    if (!f) return Err(std::move(f).error());
    if (auto bad = binary_threshold_error(*f, threshold, ctx, where)) return Err(std::move(*bad));
    out[i].feature_index = *f;
    out[i].threshold_bin = threshold;
    out[i].sample_count = levels[i].stats.sample_count;
    out[i].impurity = levels[i].stats.impurity.value_or(0.0);
    out[i].gain = levels[i].stats.gain.value_or(0.0);
  }
  return out;
}

Result<ClassifierStructure, IrError> classifier_node_tree(NodeTreeDefinition& d, const TreeImportContext& ctx) {
  auto placed = place_nodes(d.nodes);
  if (!placed) return Err(std::move(placed).error());
  const size_t n = d.nodes.size();
  const size_t k = ctx.class_values.size();
  ClassifierStructure s;
  s.nodes.resize(n);
  size_t& filled = ctx.filled_class_counts;
  for (size_t id = 0; id < n; ++id) {
    NodeTreeNode& node = d.nodes[(*placed)[id]];
    TreeNode& out = s.nodes[id];
    const std::string where = "node " + to_string(id);
    if (auto* l = std::get_if<LeafNode>(&node)) {
      auto ci = class_index_of(l->leaf, ctx.class_values);
      if (!ci) return Err(std::move(ci).error());
      auto counts = class_counts_of(l->stats, k, where, &filled);
      if (!counts) return Err(std::move(counts).error());
      if (auto bad = leaf_class_error(*ci, *counts, where)) return Err(std::move(*bad));
      out.kind = TreeNode::Kind::Leaf;
      out.class_index = *ci;
      out.sample_count = l->stats.sample_count;
      out.class_counts = std::move(*counts);
      continue;
    }
    if (auto* m = std::get_if<MultiwayBranchNode>(&node)) {
      auto ci = class_index_of(m->unmatched_leaf, ctx.class_values);
      if (!ci) return Err(std::move(ci).error());
      auto f = feature_of(m->split.feature_index, ctx, where);
      if (!f) return Err(std::move(f).error());
      auto counts = class_counts_of(m->stats, k, where, &filled);
      if (!counts) return Err(std::move(counts).error());
      if (auto bad = leaf_class_error(*ci, *counts, where)) return Err(std::move(*bad));
      out.kind = TreeNode::Kind::MultiwaySplit;
      out.feature_index = *f;
      out.class_index = *ci;
      out.branches.reserve(m->branches.size());
      for (size_t b = 0; b < m->branches.size(); ++b) {
        if (b > 0 && m->branches[b].bin <= m->branches[b - 1].bin)
          return node_error("multiway branches of " + where + " must have strictly ascending bins");
        // Rank bins are below 128; prediction may index a table by branch bin.
        if (m->branches[b].bin >= kMaxBinCount)
          return node_error("multiway branch bin " + to_string(m->branches[b].bin) + " of " + where +
                            " is not below " + to_string(kMaxBinCount));
        auto c = child_of(m->branches[b].child, n, id);
        if (!c) return Err(std::move(c).error());
        out.branches.emplace_back(m->branches[b].bin, *c);
      }
      if (m->missing_child) {
        bool listed = false;
        for (const auto& br : out.branches) listed = listed || br.second == *m->missing_child;
        if (!listed)
          return node_error("missing child " + to_string(*m->missing_child) + " of " + where +
                            " is not one of its branch children");
        out.missing_child = static_cast<uint32_t>(*m->missing_child);
      }
      out.sample_count = m->stats.sample_count;
      out.impurity = m->stats.impurity.value_or(0.0);
      out.gain = m->stats.gain.value_or(0.0);
      out.class_counts = std::move(*counts);
      continue;
    }
    auto& b = std::get<BinaryBranch>(node);
    auto parts = split_parts(b.split, ctx, where);
    if (!parts) return Err(std::move(parts).error());
    auto left = child_of(b.children.left, n, id);
    if (!left) return Err(std::move(left).error());
    auto right = child_of(b.children.right, n, id);
    if (!right) return Err(std::move(right).error());
    auto counts = class_counts_of(b.stats, k, where, &filled);
    if (!counts) return Err(std::move(counts).error());
    apply_split(out, *parts);
    out.left_child = *left;
    out.right_child = *right;
    out.sample_count = b.stats.sample_count;
    out.impurity = b.stats.impurity.value_or(0.0);
    out.gain = b.stats.gain.value_or(0.0);
    out.oblique.score = out.gain;
    out.class_counts = std::move(*counts);
    if (b.prediction) {
      auto ci = class_index_of(*b.prediction, ctx.class_values);
      if (!ci) return Err(std::move(ci).error());
      if (auto bad = leaf_class_error(*ci, out.class_counts, where)) return Err(std::move(*bad));
      out.class_index = *ci;
    } else {
      out.class_index = predicted_class(out.class_counts.data(), out.class_counts.size());
    }
  }
  auto order = check_reachability(s.nodes, d.root_node_id);
  if (!order) return Err(std::move(order).error());
  s.root = static_cast<uint32_t>(d.root_node_id);
  return s;
}

Result<RegressionTreeStructure, IrError> regressor_node_tree(NodeTreeDefinition& d, const TreeImportContext& ctx) {
  auto placed = place_nodes(d.nodes);
  if (!placed) return Err(std::move(placed).error());
  const size_t n = d.nodes.size();
  RegressionTreeStructure s;
  s.nodes.resize(n);
  std::vector<uint8_t> has_value(n, 1);
  for (size_t id = 0; id < n; ++id) {
    NodeTreeNode& node = d.nodes[(*placed)[id]];
    RegressionNode& out = s.nodes[id];
    const std::string where = "node " + to_string(id);
    if (const auto* l = std::get_if<LeafNode>(&node)) {
      const auto* v = std::get_if<RegressionValueLeaf>(&l->leaf);
      if (!v) return payload_error("regression trees require regression_value leaves");
      out.kind = RegressionNode::Kind::Leaf;
      out.value = v->value;
      out.sample_count = l->stats.sample_count;
      out.variance = l->stats.variance;
      continue;
    }
    if (std::holds_alternative<MultiwayBranchNode>(node))
      return node_error("regression trees do not support multiway branches");
    const auto& b = std::get<BinaryBranch>(node);
    if (b.prediction && !std::holds_alternative<RegressionValueLeaf>(*b.prediction))
      return payload_error("regression trees require regression_value leaves");
    auto parts = split_parts(b.split, ctx, where);
    if (!parts) return Err(std::move(parts).error());
    auto left = child_of(b.children.left, n, id);
    if (!left) return Err(std::move(left).error());
    auto right = child_of(b.children.right, n, id);
    if (!right) return Err(std::move(right).error());
    apply_split(out, *parts);
    out.left_child = *left;
    out.right_child = *right;
    out.sample_count = b.stats.sample_count;
    out.variance = b.stats.variance;
    out.impurity = b.stats.impurity.value_or(0.0);
    out.gain = b.stats.gain.value_or(0.0);
    out.oblique.score = out.gain;
    if (b.prediction) out.value = std::get<RegressionValueLeaf>(*b.prediction).value;
    else has_value[id] = 0;
  }
  auto order = check_reachability(s.nodes, d.root_node_id);
  if (!order) return Err(std::move(order).error());
  // Splits without their own value take the sample-weighted mean of their children,
  // children first (reverse visit order).
  for (size_t i = order->size(); i-- > 0;) {
    RegressionNode& node = s.nodes[(*order)[i]];
    if (has_value[(*order)[i]]) continue;
    const RegressionNode& l = s.nodes[node.left_child];
    const RegressionNode& r = s.nodes[node.right_child];
    const double nl = static_cast<double>(l.sample_count);
    const double nr = static_cast<double>(r.sample_count);
    const double total = nl + nr;
    node.value = total > 0.0 ? (l.value * nl + r.value * nr) / total : 0.0;
    // Values near the largest double overflow in the weighted sum; the mean itself lies
    // between the two children.
    if (!std::isfinite(node.value))
      node.value = std::clamp(l.value * (nl / total) + r.value * (nr / total), std::min(l.value, r.value),
                              std::max(l.value, r.value));
  }
  s.root = static_cast<uint32_t>(d.root_node_id);
  return s;
}

}  // namespace

Result<DecisionTreeClassifier, IrError> classifier_from_ir_tree(TreeDefinition tree, const TreeImportContext& ctx) {
  if (!representation_suits(tree, ctx.tree_type)) return representation_error(tree);
  DecisionTreeClassifier t;
  if (auto* o = std::get_if<ObliviousLevelsDefinition>(&tree)) {
    auto levels = levels_of(o->levels, o->depth, o->leaves.size(), ctx);
    if (!levels) return Err(std::move(levels).error());
    ClassifierObliviousStructure& s = t.structure.levels;
    s.levels = std::move(*levels);
    const size_t k = ctx.class_values.size();
    size_t& filled = ctx.filled_class_counts;
    for (size_t i = 0; i < o->leaves.size(); ++i) {
      IndexedLeaf& leaf = o->leaves[i];
      auto ci = class_index_of(leaf.leaf, ctx.class_values);
      if (!ci) return Err(std::move(ci).error());
      const std::string where = "oblivious leaf " + to_string(i);
      auto counts = class_counts_of(leaf.stats, k, where, &filled);
      if (!counts) return Err(std::move(counts).error());
      if (auto bad = leaf_class_error(*ci, *counts, where)) return Err(std::move(*bad));
      s.leaf_classes.push_back(*ci);
      s.leaf_sample_counts.push_back(leaf.stats.sample_count);
      s.leaf_class_counts.push_back(std::move(*counts));
    }
    t.structure.oblivious = true;
  } else {
    auto s = classifier_node_tree(std::get<NodeTreeDefinition>(tree), ctx);
    if (!s) return Err(std::move(s).error());
    t.structure = std::move(*s);
  }
  t.options = ctx.options;
  t.class_labels = ctx.class_values;
  if (!ctx.members_share_preprocessing) t.preprocessing = ctx.preprocessing;
  t.n_features = ctx.n_features;
  t.canaries = ctx.canaries;
  t.tree_type = ctx.tree_type;
  t.criterion = ctx.criterion;
  return t;
}

Result<DecisionTreeRegressor, IrError> regressor_from_ir_tree(TreeDefinition tree, const TreeImportContext& ctx) {
  if (!representation_suits(tree, ctx.tree_type)) return representation_error(tree);
  RegressionTreeStructure structure;
  if (auto* o = std::get_if<ObliviousLevelsDefinition>(&tree)) {
    auto levels = levels_of(o->levels, o->depth, o->leaves.size(), ctx);
    if (!levels) return Err(std::move(levels).error());
    RegressionObliviousStructure& s = structure.levels;
    s.levels = std::move(*levels);
    for (const IndexedLeaf& leaf : o->leaves) {
      const auto* v = std::get_if<RegressionValueLeaf>(&leaf.leaf);
      if (!v) return payload_error("regression oblivious leaves require regression_value");
      s.leaf_values.push_back(v->value);
      s.leaf_sample_counts.push_back(leaf.stats.sample_count);
      s.leaf_variances.push_back(leaf.stats.variance);
    }
    structure.oblivious = true;
  } else {
    auto s = regressor_node_tree(std::get<NodeTreeDefinition>(tree), ctx);
    if (!s) return Err(std::move(s).error());
    structure = std::move(*s);
  }
  return DecisionTreeRegressor::from_ir_parts(
      ctx.tree_type, ctx.criterion, std::move(structure), ctx.options, ctx.n_features,
      ctx.members_share_preprocessing ? std::vector<FeaturePreprocessing>{} : ctx.preprocessing, ctx.canaries);
}

}  // namespace kestrune
