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

// Distance of every node from the root (0 for nodes the root does not reach).
std::vector<uint64_t> node_depths(const TreeNodes& nodes, uint32_t root) {
  std::vector<uint64_t> depth(nodes.size(), 0);
  std::vector<uint8_t> seen(nodes.size(), 0);
  if (root >= nodes.size()) return depth;
  std::vector<uint32_t> stack{root};
  seen[root] = 1;
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    stack.pop_back();
    nodes.for_each_child(i, [&](uint32_t c) {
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

NodeStats counts_stats(uint64_t n, std::span<const uint64_t> counts) {
  NodeStats s;
  s.sample_count = n;
  s.class_counts.emplace(counts.begin(), counts.end());
  return s;
}

// The node list of a standard tree. payload(i, stats) fills node i's payload statistics
// (class counts or variance) and returns its prediction.
template <typename Payload>
NodeTreeDefinition node_tree(const TreeNodes& nodes, uint32_t root, const std::vector<FeaturePreprocessing>& pre,
                             Payload&& payload) {
  NodeTreeDefinition d;
  d.root_node_id = root;
  const std::vector<uint64_t> depth = node_depths(nodes, root);
  d.nodes.reserve(nodes.size());
  for (uint32_t k = 0; k < nodes.size(); ++k) {
    NodeStats stats;
    stats.sample_count = nodes.sample_count[k];
    LeafPayload prediction = payload(k, stats);
    if (nodes.kind[k] == NodeKind::Leaf) {
      d.nodes.push_back(LeafNode{k, depth[k], std::move(prediction), std::move(stats)});
      continue;
    }
    stats.impurity = nodes.impurity[k];
    stats.gain = nodes.gain[k];
    if (nodes.kind[k] == NodeKind::MultiwaySplit) {
      MultiwayBranchNode m;
      m.node_id = k;
      m.depth = depth[k];
      m.split.feature_index = nodes.feature_index[k];
      m.split.feature_name = name_of(nodes.feature_index[k]);
      for (const BinBranch& br : nodes.branches_of(k)) m.branches.push_back({br.bin, br.child});
      m.unmatched_leaf = std::move(prediction);
      m.stats = std::move(stats);
      if (nodes.missing_child[k] != kNoNode) m.missing_child = nodes.missing_child[k];
      d.nodes.push_back(std::move(m));
      continue;
    }
    BinaryBranch b;
    b.node_id = k;
    b.depth = depth[k];
    b.split = nodes.kind[k] == NodeKind::BinarySplit
                  ? axis_split(pre, nodes.feature_index[k], nodes.threshold_bin[k], nodes.missing_direction[k])
                  : oblique_split(nodes.oblique_of(k));
    b.children = {nodes.left_child[k], nodes.right_child[k]};
    b.stats = std::move(stats);
    b.prediction = std::move(prediction);
    d.nodes.push_back(std::move(b));
  }
  return d;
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
      if (i < s.levels.leaf_weights.size()) l.stats.weight = s.levels.leaf_weights[i];
      if (i < s.levels.leaf_class_weights.size()) l.stats.class_weights = s.levels.leaf_class_weights[i];
      o.leaves.push_back(std::move(l));
    }
    return o;
  }
  return node_tree(s.nodes, s.root, preprocessing, [&](uint32_t k, NodeStats& stats) -> LeafPayload {
    stats.class_counts.emplace(s.nodes.counts_of(k).begin(), s.nodes.counts_of(k).end());
    if (s.nodes.weighted()) {
      stats.weight = s.nodes.weight[k];
      stats.class_weights.emplace(s.nodes.class_weights_of(k).begin(), s.nodes.class_weights_of(k).end());
    }
    return class_payload(tree, s.nodes.class_index[k]);
  });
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
      if (i < s.levels.leaf_weights.size()) l.stats.weight = s.levels.leaf_weights[i];
      o.leaves.push_back(std::move(l));
    }
    return o;
  }
  return node_tree(s.nodes, s.root, preprocessing, [&](uint32_t k, NodeStats& stats) -> LeafPayload {
    stats.variance = s.nodes.variance_of(k);
    if (s.nodes.weighted()) stats.weight = s.nodes.weight[k];
    return RegressionValueLeaf{s.nodes.value[k]};
  });
}

namespace {

bool has_oblique_node(const TreeNodes& nodes) {
  return std::find(nodes.kind.begin(), nodes.kind.end(), NodeKind::ObliqueSplit) != nodes.kind.end();
}

}  // namespace

bool has_oblique_split(const DecisionTreeClassifier& tree) {
  return !tree.structure.oblivious && has_oblique_node(tree.structure.nodes);
}

bool has_oblique_split(const DecisionTreeRegressor& tree) {
  return !tree.structure.oblivious && has_oblique_node(tree.structure.nodes);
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

// ---- weighted statistics (trees trained with row weights)

// A model's nodes and leaves all record weights or none does: a tree's records are weighted
// throughout or not at all, and every member of an ensemble trains on the same rows. The
// first node read decides for the rest of the document.
std::optional<IrError> mixed_weights_error(bool weighted, const TreeImportContext& ctx, const std::string& where) {
  if (!ctx.weighted) ctx.weighted = weighted;
  if (*ctx.weighted == weighted) return std::nullopt;
  return IrError::tree_node(where + (weighted ? " records weights while other nodes of the model do not"
                                              : " records no weights while other nodes of the model do"));
}

// -0.0 passes: it is not below 0, and it reads back as it was written.
bool is_weight(double w) { return std::isfinite(w) && w >= 0.0; }

std::optional<IrError> weight_error(double w, const std::string& where) {
  if (is_weight(w)) return std::nullopt;
  return IrError::tree_node("weight of " + where + " must be finite and not negative, found " + format_float(w));
}

// The weight of regression node `where`, absent for an unweighted model.
Result<std::optional<double>, IrError> node_weight_of(const NodeStats& s, const TreeImportContext& ctx,
                                                      const std::string& where) {
  if (auto mixed = mixed_weights_error(s.weight.has_value(), ctx, where)) return Err(std::move(*mixed));
  if (s.weight)
    if (auto bad = weight_error(*s.weight, where)) return Err(std::move(*bad));
  return s.weight;
}

// The class weights of classification node `where` (empty for an unweighted model): K weights,
// each finite and not negative, whose sum is finite (probabilities divide by it), and the
// node's weight beside them. A node tree keeps only the class weights and takes the node's
// weight as their sum in class order, so there the document's weight must be that sum bit for
// bit (else a round trip would change it); an oblivious leaf keeps both as written.
Result<std::vector<double>, IrError> class_weights_of(NodeStats& s, const TreeImportContext& ctx,
                                                      const std::string& where, bool weight_is_sum) {
  const bool weighted = s.weight || s.class_weights;
  if (auto mixed = mixed_weights_error(weighted, ctx, where)) return Err(std::move(*mixed));
  if (!weighted) return std::vector<double>{};
  if (!s.class_weights) return node_error(where + " records a weight but no class_weights");
  if (!s.weight) return node_error(where + " records class_weights but no weight");
  if (auto bad = weight_error(*s.weight, where)) return Err(std::move(*bad));
  const size_t k = ctx.class_values.size();
  if (s.class_weights->size() != k)
    return node_error("class weights of " + where + " have " + to_string(s.class_weights->size()) +
                      " entries, expected " + to_string(k));
  double total = 0.0;
  for (size_t c = 0; c < k; ++c) {
    const double w = (*s.class_weights)[c];
    if (!is_weight(w))
      return node_error("class weight " + to_string(c) + " of " + where + " must be finite and not negative, found " +
                        format_float(w));
    total += w;
  }
  if (!std::isfinite(total))
    return node_error("class weights of " + where + " add up beyond the range of a 64-bit float");
  if (weight_is_sum && std::bit_cast<uint64_t>(total) != std::bit_cast<uint64_t>(*s.weight))
    return node_error("weight " + format_float(*s.weight) + " of " + where + " is not the sum of its class weights (" +
                      format_float(total) + ")");
  return std::move(*s.class_weights);
}

// The class a node of these class weights predicts: the heaviest, the lowest index on ties.
uint32_t heaviest_class(const std::vector<double>& weights) {
  uint32_t best = 0;
  for (uint32_t c = 1; c < weights.size(); ++c)
    if (weights[c] > weights[best]) best = c;
  return best;
}

// A weighted tree predicts probabilities from its class weights, so a node where walks end
// must name the class they predict (as leaf_class_error does with counts).
std::optional<IrError> weighted_class_error(uint32_t class_index, const std::vector<double>& weights,
                                            const std::string& where) {
  if (std::all_of(weights.begin(), weights.end(), [](double w) { return w == 0.0; })) return std::nullopt;
  const uint32_t predicted = heaviest_class(weights);
  if (predicted == class_index) return std::nullopt;
  return IrError::tree_node("class index " + to_string(class_index) + " of " + where +
                            " is not the class its class weights predict (" + to_string(predicted) + ")");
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

// The node form of a split's parts, with the statistics the document lists.
SplitTest split_test(const SplitParts& p, const NodeStats& stats) {
  SplitTest t;
  t.kind = p.oblique ? NodeKind::ObliqueSplit : NodeKind::BinarySplit;
  t.feature_index = p.oblique ? 0 : p.feature;
  t.threshold_bin = p.threshold;
  t.missing_direction = p.missing;
  t.impurity = stats.impurity.value_or(0.0);
  t.gain = stats.gain.value_or(0.0);
  if (p.oblique) {
    t.oblique = p.choice;
    t.oblique.score = t.gain;
  }
  return t;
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
Result<std::vector<uint32_t>, IrError> check_reachability(const TreeNodes& nodes, uint64_t root) {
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
    nodes.for_each_child(i, [&](uint32_t c) {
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

// The checked test of multiway node `id` of an n-node list; its branches are kept in `branches`.
Result<MultiwayTest, IrError> multiway_test(const MultiwayBranchNode& m, size_t n, size_t id,
                                            const TreeImportContext& ctx, const std::string& where,
                                            std::vector<BinBranch>& branches) {
  auto f = feature_of(m.split.feature_index, ctx, where);
  if (!f) return Err(std::move(f).error());
  branches.clear();
  for (size_t b = 0; b < m.branches.size(); ++b) {
    if (b > 0 && m.branches[b].bin <= m.branches[b - 1].bin)
      return node_error("multiway branches of " + where + " must have strictly ascending bins");
    // Rank bins are below 128; prediction may index a table by branch bin.
    if (m.branches[b].bin >= kMaxBinCount)
      return node_error("multiway branch bin " + to_string(m.branches[b].bin) + " of " + where + " is not below " +
                        to_string(kMaxBinCount));
    auto c = child_of(m.branches[b].child, n, id);
    if (!c) return Err(std::move(c).error());
    branches.push_back({m.branches[b].bin, *c});
  }
  MultiwayTest test;
  test.feature_index = *f;
  test.branches = branches;
  if (m.missing_child) {
    bool listed = false;
    for (const BinBranch& br : branches) listed = listed || br.child == *m.missing_child;
    if (!listed)
      return node_error("missing child " + to_string(*m.missing_child) + " of " + where +
                        " is not one of its branch children");
    test.missing_child = static_cast<uint32_t>(*m.missing_child);
  }
  test.impurity = m.stats.impurity.value_or(0.0);
  test.gain = m.stats.gain.value_or(0.0);
  return test;
}

// Reads a node-list document into nodes in node-id order, checking every node. The payload
// is the task's: task.leaf(LeafNode&, where), task.multiway(MultiwayBranchNode&, where) (when
// Task::kMultiway) and task.split(BinaryBranch&, where) check a node's payload and return it,
// and task.finish completes the payloads once the tree is known to be well formed.
template <typename Task>
Result<TreeNodes, IrError> read_node_tree(NodeTreeDefinition& d, const TreeImportContext& ctx, Task& task) {
  auto placed = place_nodes(d.nodes);
  if (!placed) return Err(std::move(placed).error());
  const size_t n = d.nodes.size();
  TreeNodes nodes;
  nodes.reserve(n);
  std::vector<BinBranch> branches;
  for (size_t id = 0; id < n; ++id) {
    NodeTreeNode& node = d.nodes[(*placed)[id]];
    const std::string where = "node " + to_string(id);
    if (auto* l = std::get_if<LeafNode>(&node)) {
      auto payload = task.leaf(*l, where);
      if (!payload) return Err(std::move(payload).error());
      nodes.append_leaf(l->stats.sample_count, task.view(*payload));
      continue;
    }
    if (auto* m = std::get_if<MultiwayBranchNode>(&node)) {
      if constexpr (Task::kMultiway) {
        auto payload = task.multiway(*m, where);
        if (!payload) return Err(std::move(payload).error());
        auto test = multiway_test(*m, n, id, ctx, where, branches);
        if (!test) return Err(std::move(test).error());
        nodes.append_multiway(*test, m->stats.sample_count, task.view(*payload));
        continue;
      } else {
        return node_error(Task::kNoMultiway);
      }
    }
    // A node's payload is checked before its split test, as for multiway nodes.
    auto& b = std::get<BinaryBranch>(node);
    auto payload = task.split(b, where);
    if (!payload) return Err(std::move(payload).error());
    auto parts = split_parts(b.split, ctx, where);
    if (!parts) return Err(std::move(parts).error());
    auto left = child_of(b.children.left, n, id);
    if (!left) return Err(std::move(left).error());
    auto right = child_of(b.children.right, n, id);
    if (!right) return Err(std::move(right).error());
    nodes.append_split(split_test(*parts, b.stats), *left, *right, b.stats.sample_count, task.view(*payload));
  }
  auto order = check_reachability(nodes, d.root_node_id);
  if (!order) return Err(std::move(order).error());
  task.finish(nodes, *order);
  return nodes;
}

// Classification payload: the class a node predicts and its class counts.
struct ClassPayloads {
  struct Owned {
    uint32_t class_index = 0;
    std::vector<uint64_t> counts;
    std::vector<double> weights;  // empty for an unweighted model
  };
  static constexpr bool kMultiway = true;
  const TreeImportContext& ctx;

  static NodeClasses view(const Owned& p) { return {p.class_index, p.counts, p.weights}; }

  // A node where walks end: its class must be the one its counts predict, or in a weighted
  // model its class weights.
  Result<Owned, IrError> terminal(const LeafPayload& leaf, NodeStats& stats, const std::string& where) {
    auto ci = class_index_of(leaf, ctx.class_values);
    if (!ci) return Err(std::move(ci).error());
    auto counts = class_counts_of(stats, ctx.class_values.size(), where, &ctx.filled_class_counts);
    if (!counts) return Err(std::move(counts).error());
    auto weights = class_weights_of(stats, ctx, where, true);
    if (!weights) return Err(std::move(weights).error());
    if (auto bad = weights->empty() ? leaf_class_error(*ci, *counts, where) : weighted_class_error(*ci, *weights, where))
      return Err(std::move(*bad));
    return Owned{*ci, std::move(*counts), std::move(*weights)};
  }
  Result<Owned, IrError> leaf(LeafNode& l, const std::string& where) { return terminal(l.leaf, l.stats, where); }
  Result<Owned, IrError> multiway(MultiwayBranchNode& m, const std::string& where) {
    return terminal(m.unmatched_leaf, m.stats, where);
  }
  Result<Owned, IrError> split(BinaryBranch& b, const std::string& where) {
    if (b.prediction) return terminal(*b.prediction, b.stats, where);
    auto counts = class_counts_of(b.stats, ctx.class_values.size(), where, &ctx.filled_class_counts);
    if (!counts) return Err(std::move(counts).error());
    auto weights = class_weights_of(b.stats, ctx, where, true);
    if (!weights) return Err(std::move(weights).error());
    const uint32_t ci = weights->empty() ? predicted_class(counts->data(), counts->size()) : heaviest_class(*weights);
    return Owned{ci, std::move(*counts), std::move(*weights)};
  }
  void finish(TreeNodes&, const std::vector<uint32_t>&) {}
};

// Regression payload: the node's value and variance.
struct ValuePayloads {
  static constexpr bool kMultiway = false;
  static constexpr const char* kNoMultiway = "regression trees do not support multiway branches";
  const TreeImportContext& ctx;
  std::vector<uint8_t> has_value;  // per node id: 0 for a split without its own value

  static const NodeValue& view(const NodeValue& p) { return p; }

  Result<NodeValue, IrError> leaf(const LeafNode& l, const std::string& where) {
    const auto* v = std::get_if<RegressionValueLeaf>(&l.leaf);
    if (!v) return payload_error("regression trees require regression_value leaves");
    auto weight = node_weight_of(l.stats, ctx, where);
    if (!weight) return Err(std::move(weight).error());
    has_value.push_back(1);
    return NodeValue{v->value, l.stats.variance, *weight};
  }
  Result<NodeValue, IrError> split(const BinaryBranch& b, const std::string& where) {
    const RegressionValueLeaf* v = nullptr;
    if (b.prediction) {
      v = std::get_if<RegressionValueLeaf>(&*b.prediction);
      if (!v) return payload_error("regression trees require regression_value leaves");
    }
    auto weight = node_weight_of(b.stats, ctx, where);
    if (!weight) return Err(std::move(weight).error());
    has_value.push_back(v ? 1 : 0);
    return NodeValue{v ? v->value : 0.0, b.stats.variance, *weight};
  }
  // Splits without their own value take the mean of their children weighted by their rows
  // (by the rows' weights in a weighted tree, as the learners average), children first
  // (reverse visit order).
  void finish(TreeNodes& nodes, const std::vector<uint32_t>& order) {
    std::vector<double>& value = nodes.value;
    const bool weighted = nodes.weighted();
    for (size_t i = order.size(); i-- > 0;) {
      const uint32_t k = order[i];
      if (has_value[k]) continue;
      const uint32_t l = nodes.left_child[k], r = nodes.right_child[k];
      const double nl = weighted ? nodes.weight[l] : static_cast<double>(nodes.sample_count[l]);
      const double nr = weighted ? nodes.weight[r] : static_cast<double>(nodes.sample_count[r]);
      const double total = nl + nr;
      value[k] = total > 0.0 ? (value[l] * nl + value[r] * nr) / total : 0.0;
      // Values near the largest double overflow in the weighted sum; the mean itself lies
      // between the two children.
      if (!std::isfinite(value[k]))
        value[k] = std::clamp(value[l] * (nl / total) + value[r] * (nr / total), std::min(value[l], value[r]),
                              std::max(value[l], value[r]));
    }
  }
};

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
      auto weights = class_weights_of(leaf.stats, ctx, where, false);
      if (!weights) return Err(std::move(weights).error());
      if (auto bad = weights->empty() ? leaf_class_error(*ci, *counts, where) : weighted_class_error(*ci, *weights, where))
        return Err(std::move(*bad));
      s.leaf_classes.push_back(*ci);
      s.leaf_sample_counts.push_back(leaf.stats.sample_count);
      s.leaf_class_counts.push_back(std::move(*counts));
      if (!weights->empty()) {
        s.leaf_weights.push_back(*leaf.stats.weight);
        s.leaf_class_weights.push_back(std::move(*weights));
      }
    }
    t.structure.oblivious = true;
  } else {
    NodeTreeDefinition& d = std::get<NodeTreeDefinition>(tree);
    ClassPayloads task{ctx};
    auto nodes = read_node_tree(d, ctx, task);
    if (!nodes) return Err(std::move(nodes).error());
    t.structure.nodes = std::move(*nodes);
    t.structure.root = static_cast<uint32_t>(d.root_node_id);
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
    for (size_t i = 0; i < o->leaves.size(); ++i) {
      const IndexedLeaf& leaf = o->leaves[i];
      const auto* v = std::get_if<RegressionValueLeaf>(&leaf.leaf);
      if (!v) return payload_error("regression oblivious leaves require regression_value");
      auto weight = node_weight_of(leaf.stats, ctx, "oblivious leaf " + to_string(i));
      if (!weight) return Err(std::move(weight).error());
      s.leaf_values.push_back(v->value);
      s.leaf_sample_counts.push_back(leaf.stats.sample_count);
      s.leaf_variances.push_back(leaf.stats.variance);
      if (*weight) s.leaf_weights.push_back(**weight);
    }
    structure.oblivious = true;
  } else {
    NodeTreeDefinition& d = std::get<NodeTreeDefinition>(tree);
    ValuePayloads task{ctx, {}};
    auto nodes = read_node_tree(d, ctx, task);
    if (!nodes) return Err(std::move(nodes).error());
    structure.nodes = std::move(*nodes);
    structure.root = static_cast<uint32_t>(d.root_node_id);
  }
  return DecisionTreeRegressor::from_ir_parts(
      ctx.tree_type, ctx.criterion, std::move(structure), ctx.options, ctx.n_features,
      ctx.members_share_preprocessing ? std::vector<FeaturePreprocessing>{} : ctx.preprocessing, ctx.canaries);
}

}  // namespace kestrune
