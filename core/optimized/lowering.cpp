// Lowering: trained trees -> pre-order binary layouts, node-list classifiers, oblivious
// level lists; ensembles member by member in trained order.
#include "optimized/lowering.h"

#include <algorithm>
#include <type_traits>

#include "loss/link.h"
#include "vocabulary/probabilities.h"

namespace kestrune {

namespace {

// What every lowering step needs besides the node itself.
struct LowerContext {
  // This maps a trained feature index to its used column, or to kUnusedFeature.
  const std::vector<uint64_t>* map;
  const std::vector<FeaturePreprocessing>* preprocessing;
  const std::vector<bool>* missing_set;  // null: every feature is handled

  // When a set is given, features past its end count as not handled.
  bool handles(uint32_t f) const { return !missing_set || (f < missing_set->size() && (*missing_set)[f]); }
  uint64_t column(uint32_t f) const {
    // Every feature a split tests must map to a used column; anything else is treated as
    // impossible.
    if (f >= map->size() || (*map)[f] == kUnusedFeature) unreachable("a tested feature is in the used list");
    return (*map)[f];
  }
  // The bin a missing value of feature f takes, when its splits test for missing values.
  std::optional<uint16_t> missing_bin(uint32_t f) const {
    if (!handles(f) || f >= preprocessing->size()) return std::nullopt;
    const FeaturePreprocessing& p = (*preprocessing)[f];
    // Binary features use bin 2, one past their codes 0 and 1. Other features use their
    // preprocessing's missing bin. Unhandled features, or features without preprocessing, have
    // none.
    return p.is_binary() ? uint16_t{2} : p.missing_bin;
  }
};

ProbabilityRow node_row(const TreeNodes& nodes, uint32_t i, size_t width) {
  ProbabilityRow row(width);
  node_probabilities(nodes, i, width, row.data());
  return row;
}

// Payload of a node where a walk ends: its value, or its probability row.
struct RegressionPayload {
  const TreeNodes& nodes;
  double operator()(uint32_t i) const { return nodes.value[i]; }
};
struct ClassifierPayload {
  const TreeNodes& nodes;
  size_t width;
  ProbabilityRow operator()(uint32_t i) const { return node_row(nodes, i, width); }
};

// Pre-order binary layout of a standard tree:
//
//   slot s      the split
//   s + 1 ..    the busier child's subtree (the left one on equal counts)
//   jump_index  the other child's subtree
//
// Built with an explicit stack (documents may hold deep chains). A child's slot is known only
// when it is placed, so the parent's jump and missing jump are patched then.
template <typename Payload, typename PayloadFn>
std::vector<BinaryLayoutNode<Payload>> binary_layout(const TreeNodes& nodes, uint32_t root,
                                                     const LowerContext& ctx, PayloadFn payload) {
  using Out = BinaryLayoutNode<Payload>;
  std::vector<Out> out;
  if (root >= nodes.size()) unreachable("tree root within its nodes");
  struct Pending {
    uint32_t node;
    uint64_t parent;  // kNoBranch for the root
    bool is_jump;     // the parent's jump target (else its next slot)
    bool is_missing;  // the parent's missing jump
  };
  std::vector<Pending> stack{{root, kNoBranch, false, false}};
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    if (p.node >= nodes.size()) unreachable("child index within the tree's nodes");
    const uint64_t slot = out.size();
    // This patches the parent now that this child's slot is known. Oblique parents have no missing
    // jump, so only their jump target is patched.
    if (p.parent != kNoBranch) {
      auto patch = [&](auto& b) {
        if (p.is_jump) b.jump_index = slot;
        if (p.is_missing) b.missing_jump_index = slot;
      };
      if (auto* b = std::get_if<typename Out::Branch>(&out[p.parent].node)) patch(*b);
      else if (auto* o = std::get_if<typename Out::ObliqueBranch>(&out[p.parent].node); o && p.is_jump)
        o->jump_index = slot;
    }
    const uint32_t i = p.node;
    const NodeKind kind = nodes.kind[i];
    if (kind == NodeKind::Leaf) {
      out.push_back(Out{typename Out::Leaf{payload(i)}});
      continue;
    }
    const uint32_t left = nodes.left_child[i], right = nodes.right_child[i];
    if (left >= nodes.size() || right >= nodes.size()) unreachable("child index within the tree's nodes");
    // The right child goes first only with strictly more samples, so ties keep left first. When
    // left == right there is a single child.
    const bool right_first = left != right && nodes.sample_count[right] > nodes.sample_count[left];
    const uint32_t first = right_first ? right : left;
    const uint32_t second = right_first ? left : right;
    // Rows with "bin > threshold" go right: they jump exactly when the jump target is R.
    const bool jump_if_greater = left == right ? true : !right_first;
    const uint32_t feature = nodes.feature_index[i];
    const MissingBranchDirection missing = nodes.missing_direction[i];
    if (kind == NodeKind::ObliqueSplit) {
      const ObliqueSplitChoice& s = nodes.oblique_of(i);
      typename Out::ObliqueBranch o;
      for (int k = 0; k < 2; ++k) {
        o.feature_indices[k] = ctx.column(s.features[k]);
        o.weights[k] = s.weights[k];
        o.missing_directions[k] = s.missing[k];
      }
      o.threshold = s.threshold;
      o.jump_if_greater = jump_if_greater;
      // The first child is pushed last and popped next, so it always lands at slot + 1. Only the
      // second child's jump needs patching.
      o.jump_index = slot + 1;  // patched when the jump target is placed
      o.missing = payload(i);
      out.push_back(Out{std::move(o)});
    } else {
      typename Out::Branch b;
      b.feature_index = ctx.column(feature);
      b.threshold_bin = nodes.threshold_bin[i];
      b.jump_if_greater = jump_if_greater;
      b.jump_index = slot + 1;
      b.missing_bin = ctx.missing_bin(feature);
      // Only handled features whose direction is Node end at this node on a missing value, using
      // the node's own payload.
      if (ctx.handles(feature) && missing == MissingBranchDirection::Node) b.missing = payload(i);
      out.push_back(Out{std::move(b)});
    }
    // Missing jumps are recorded only for handled axis-aligned splits with a Left or Right
    // direction.
    const bool handled = kind != NodeKind::ObliqueSplit && ctx.handles(feature);
    const bool missing_left = handled && missing == MissingBranchDirection::Left;
    const bool missing_right = handled && missing == MissingBranchDirection::Right;
    if (left == right) {
      // A lone child is both the next slot and the jump target, and it takes the missing jump for
      // either direction.
      stack.push_back({left, slot, true, missing_left || missing_right});
      continue;
    }
    // The second child is placed after the whole first subtree: push it first.
    stack.push_back({second, slot, true, second == left ? missing_left : missing_right});
    stack.push_back({first, slot, false, first == left ? missing_left : missing_right});
  }
  return out;
}

template <typename Levels>
void lower_levels(const Levels& levels, const LowerContext& ctx, std::vector<uint64_t>& features,
                  std::vector<uint16_t>& thresholds) {
  // Levels are appended in trained order, which matches the highest-bit-first index of the walks.
  for (const ObliviousSplit& l : levels) {
    features.push_back(ctx.column(l.feature_index));
    thresholds.push_back(l.threshold_bin);
  }
}

// A single multiway node sends the whole tree to the node-list form.
bool has_multiway(const ClassifierStructure& s) {
  return std::find(s.nodes.kind.begin(), s.nodes.kind.end(), NodeKind::MultiwaySplit) != s.nodes.kind.end();
}

// The node-list form keeps the trained node indices and root. Each node's probability row becomes
// the leaf payload, the missing result of a Node-direction binary split, or a multiway fallback.
OptimizedRuntime lower_node_list_classifier(const DecisionTreeClassifier& tree, const LowerContext& ctx) {
  const ClassifierStructure& s = tree.structure;
  const size_t width = tree.class_labels.size();
  runtime::StandardClassifier out;
  out.root = s.root;
  out.class_labels = tree.class_labels;
  out.nodes.reserve(s.nodes.size());
  const TreeNodes& nodes = s.nodes;
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    ProbabilityRow row = node_row(nodes, i, width);
    const uint32_t feature = nodes.feature_index[i];
    switch (nodes.kind[i]) {
      case NodeKind::Leaf:
        out.nodes.push_back({OptimizedClassifierNode::Leaf{std::move(row)}});
        break;
      case NodeKind::BinarySplit: {
        OptimizedClassifierNode::Binary b;
        b.feature_index = ctx.column(feature);
        b.threshold_bin = nodes.threshold_bin[i];
        b.children = {nodes.left_child[i], nodes.right_child[i]};
        b.missing_bin = ctx.missing_bin(feature);
        if (ctx.handles(feature)) {
          const MissingBranchDirection d = nodes.missing_direction[i];
          if (d == MissingBranchDirection::Left) b.missing_child = nodes.left_child[i];
          else if (d == MissingBranchDirection::Right) b.missing_child = nodes.right_child[i];
          else b.missing_probabilities = std::move(row);
        }
        out.nodes.push_back({std::move(b)});
        break;
      }
      case NodeKind::MultiwaySplit: {
        OptimizedClassifierNode::Multiway m;
        m.feature_index = ctx.column(feature);
        const std::span<const BinBranch> branches = nodes.branches_of(i);
        uint16_t max_bin = 0;
        for (const BinBranch& br : branches) max_bin = std::max(max_bin, br.bin);
        m.max_bin_index = max_bin;
        // This sizes the table to max_bin + 1. Bins no branch lists stay kNoBranch.
        m.child_lookup.assign(static_cast<size_t>(max_bin) + 1, kNoBranch);
        // The first branch listing a bin wins, as the trained walk finds it.
        for (size_t b = branches.size(); b-- > 0;) m.child_lookup[branches[b].bin] = branches[b].child;
        m.missing_bin = ctx.missing_bin(feature);
        // The missing child is kept only for handled features that have one.
        if (ctx.handles(feature) && nodes.missing_child[i] != kNoNode) m.missing_child = nodes.missing_child[i];
        m.fallback_probabilities = std::move(row);
        out.nodes.push_back({std::move(m)});
        break;
      }
      case NodeKind::ObliqueSplit:
        unreachable("node-list classifiers hold no oblique nodes");
    }
  }
  return OptimizedRuntime{std::move(out)};
}

OptimizedRuntime lower_tree(const DecisionTreeClassifier& tree, const LowerContext& ctx) {
  const ClassifierStructure& s = tree.structure;
  const size_t width = tree.class_labels.size();
  if (s.oblivious) {
    runtime::ObliviousClassifier out;
    lower_levels(s.levels.levels, ctx, out.feature_indices, out.threshold_bins);
    // There is one probability row per counted leaf, in leaf index order.
    const size_t leaves = s.levels.leaf_class_counts.size();
    for (size_t i = 0; i < leaves; ++i) {
      ProbabilityRow row(width);
      leaf_probabilities(s.levels, i, width, row.data());
      out.leaf_values.push_back(std::move(row));
    }
    out.class_labels = tree.class_labels;
    return OptimizedRuntime{std::move(out)};
  }
  // Trees without multiway nodes use the pre-order binary layout.
  if (has_multiway(s)) return lower_node_list_classifier(tree, ctx);
  runtime::BinaryClassifier out;
  out.nodes = binary_layout<ProbabilityRow>(s.nodes, s.root, ctx, ClassifierPayload{s.nodes, width});
  out.class_labels = tree.class_labels;
  return OptimizedRuntime{std::move(out)};
}

OptimizedRuntime lower_tree(const DecisionTreeRegressor& tree, const LowerContext& ctx) {
  const RegressionTreeStructure& s = tree.structure;
  if (s.oblivious) {
    runtime::ObliviousRegressor out;
    lower_levels(s.levels.levels, ctx, out.feature_indices, out.threshold_bins);
    out.leaf_values = s.levels.leaf_values;
    return OptimizedRuntime{std::move(out)};
  }
  runtime::BinaryRegressor out;
  out.nodes = binary_layout<double>(s.nodes, s.root, ctx, RegressionPayload{s.nodes});
  return OptimizedRuntime{std::move(out)};
}

OptimizedRuntime lower_forest(const RandomForest& forest, const LowerContext& ctx) {
  std::vector<OptimizedRuntime> trees;
  trees.reserve(forest.trees.size());
  for (const Model& member : forest.trees) {
    // Each member is lowered independently in trained order. Any member that is not a single tree
    // counts as impossible.
    trees.push_back(std::visit(
        [&](const auto& m) -> OptimizedRuntime {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, DecisionTreeClassifier> || std::is_same_v<T, DecisionTreeRegressor>)
            return lower_tree(m, ctx);
          else
            unreachable("forest members are single trees");
        },
        member.variant()));
  }
  if (forest.task == Task::Classification) {
    std::optional<std::vector<double>> labels = forest.class_labels();
    // Forest classification needs class labels; a classification forest without them is treated as
    // impossible.
    if (!labels) unreachable("classification forest stores class labels");
    return OptimizedRuntime{runtime::ForestClassifier{std::move(trees), std::move(*labels)}};
  }
  return OptimizedRuntime{runtime::ForestRegressor{std::move(trees)}};
}

OptimizedRuntime lower_boosting(const GradientBoostedTrees& model, const LowerContext& ctx) {
  std::vector<OptimizedRuntime> trees;
  trees.reserve(model.trees.size());
  for (const DecisionTreeRegressor& t : model.trees) trees.push_back(lower_tree(t, ctx));
  // The link decides the layout: one logistic score, one score per class, or a regression
  // score that keeps its link (identity is stored as it always was).
  const Link link = model.link();
  if (is_classification_link(link)) {
    // The classification width from the link must equal the number of stored labels.
    const size_t width = link_width(link, model.outputs());
    if (!model.class_labels || model.class_labels->size() != width)
      unreachable("classification boosting stores class labels");
    // Softmax keeps every base score; the binary form keeps only the first.
    if (link == Link::Softmax)
      return OptimizedRuntime{runtime::BoostedMulticlassClassifier{std::move(trees), model.tree_weights,
                                                                   model.base_scores, *model.class_labels}};
    return OptimizedRuntime{
        runtime::BoostedBinaryClassifier{std::move(trees), model.tree_weights, model.base_scores.front(), *model.class_labels}};
  }
  // Regression keeps its link, so identity and non-identity links both pass through.
  return OptimizedRuntime{
      runtime::BoostedRegressor{std::move(trees), model.tree_weights, model.base_scores.front(), link}};
}

}  // namespace

// Entry used[k] maps to k, and later duplicates overwrite earlier ones. For example, n = 5 with
// used {3, 1} gives [U, 1, U, 0, U].
std::vector<uint64_t> build_feature_index_map(size_t n, const std::vector<size_t>& used) {
  std::vector<uint64_t> map(n, kUnusedFeature);
  for (size_t k = 0; k < used.size(); ++k) {
    if (used[k] >= n) unreachable("used feature index below the feature count");
    map[used[k]] = k;
  }
  return map;
}

OptimizedRuntime lower_model(const Model& model, const std::vector<uint64_t>& feature_map,
                             const std::optional<std::vector<size_t>>& missing_features) {
  // Indices at or past the map's size are ignored. Without a list, a null set means every feature
  // is handled.
  std::vector<bool> set;
  if (missing_features) {
    set.assign(feature_map.size(), false);
    for (size_t f : *missing_features)
      if (f < set.size()) set[f] = true;
  }
  // ctx points at `set`, which lives only for this call. The lowered runtime keeps no reference to
  // ctx.
  const LowerContext ctx{&feature_map, &model.preprocessing(), missing_features ? &set : nullptr};
  return std::visit(
      [&](const auto& m) -> OptimizedRuntime {
        using T = std::decay_t<decltype(m)>;
        // Forests and boosting lower their members; every other variant is a single tree.
        if constexpr (std::is_same_v<T, RandomForest>) return lower_forest(m, ctx);
        else if constexpr (std::is_same_v<T, GradientBoostedTrees>) return lower_boosting(m, ctx);
        else return lower_tree(m, ctx);
      },
      model.variant());
}

}  // namespace kestrune
