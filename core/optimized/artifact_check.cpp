// Whether a runtime read from an artifact can serve the model of its IR document: the walkers
// of the runtime index lists without bounds checks, so every index they can follow is checked
// here once, and every walk must end.
//
//   projection  each entry a feature of the model, strictly ascending; its length (the
//               model's feature count when absent) bounds every runtime feature
//   layout      the one the document's model lowers to: a single tree of its task, or a
//               forest or boosting runtime with one member per tree, members single trees
//               of the right task (boosting members are regression trees)
//   classes     every class label list equal, bit for bit, to the document's; logistic
//               boosting has 2
//   boosting    the layout follows the document's link: logistic BoostedBinaryClassifier,
//               softmax BoostedMulticlassClassifier (one finite base score per class, a
//               whole number of rounds of one tree per class), identity or exp
//               BoostedRegressor with that link
//   binary pre-order nodes   at least one; a branch never in the last slot (its next slot
//               is its busier child); jump_index and missing_jump_index point forward, inside
//               the list, so each step moves forward and every walk ends
//   node-list nodes   root and every child inside the list, multiway child_lookup holding
//               max_bin_index + 1 entries (bins are 16-bit), no cycle reachable from the root
//   oblivious   one threshold per level, 2^levels leaves
//   rows        every probability row one value per class label
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "optimized/artifact.h"
#include "optimized/artifact_codec.h"

namespace kestrune {

namespace {

using std::to_string;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

enum class Role {
  SingleClassifier,
  SingleRegressor,
  ForestClassifier,
  ForestRegressor,
  BoostedClassifier,
  BoostedMulticlass,
  BoostedRegressor
};

bool fits(Role role, const OptimizedRuntime& rt) {
  const auto& l = rt.layout;
  switch (role) {
    case Role::SingleClassifier:
      return std::holds_alternative<runtime::BinaryClassifier>(l) || std::holds_alternative<runtime::StandardClassifier>(l) ||
             std::holds_alternative<runtime::ObliviousClassifier>(l);
    case Role::SingleRegressor:
      return std::holds_alternative<runtime::BinaryRegressor>(l) || std::holds_alternative<runtime::ObliviousRegressor>(l);
    case Role::ForestClassifier: return std::holds_alternative<runtime::ForestClassifier>(l);
    case Role::ForestRegressor: return std::holds_alternative<runtime::ForestRegressor>(l);
    case Role::BoostedClassifier: return std::holds_alternative<runtime::BoostedBinaryClassifier>(l);
    case Role::BoostedMulticlass: return std::holds_alternative<runtime::BoostedMulticlassClassifier>(l);
    case Role::BoostedRegressor: return std::holds_alternative<runtime::BoostedRegressor>(l);
  }
  return false;
}

class RuntimeCheck {
 public:
  RuntimeCheck(size_t width, std::vector<double> classes, size_t trees, Link link)
      : width_(width), classes_(std::move(classes)), trees_(trees), link_(link) {}

  // Checks `rt` in the given role; `where` prefixes messages ("runtime", "runtime.trees[3]").
  bool check(const OptimizedRuntime& rt, Role role, const std::string& where) {
    where_ = where;
    if (!fits(role, rt)) return fail(std::string("a ") + artifact::layout_name(rt) + " layout does not fit " + role_text(role));
    return std::visit([&](const auto& layout) { return this->layout(layout); }, rt.layout);
  }

  std::string error;

 private:
  size_t width_;                  // projected features
  std::vector<double> classes_;   // the document's class labels (empty for regression)
  size_t trees_;                  // the document's tree count
  Link link_;                     // the document's link (boosting)
  std::string where_;

  std::string role_text(Role role) const {
    switch (role) {
      case Role::SingleClassifier: return "a single classification tree";
      case Role::SingleRegressor: return "a single regression tree";
      case Role::ForestClassifier: return "a classification forest";
      case Role::ForestRegressor: return "a regression forest";
      case Role::BoostedClassifier: return "a boosted classifier";
      case Role::BoostedMulticlass: return "a boosted multiclass classifier";
      case Role::BoostedRegressor: return "a boosted regressor";
    }
    return "";
  }

  bool fail(const std::string& what) {
    error = where_ + ": " + what;
    return false;
  }

  bool feature(uint64_t f, const std::string& at) {
    if (f < width_) return true;
    return fail(at + " reads feature " + to_string(f) + " of a projection of " + to_string(width_));
  }
  bool labels(const std::vector<double>& l) {
    if (classes_.empty()) return fail("a classifier without class labels");
    if (same_bits(l, classes_)) return true;
    return fail("class_labels (" + to_string(l.size()) + ") differ from the document's class labels (" +
                to_string(classes_.size()) + ")");
  }
  bool payload(double, const std::string&) { return true; }
  bool payload(const ProbabilityRow& row, const std::string& at) {
    if (row.size() == classes_.size()) return true;
    return fail(at + " holds a probability row of " + to_string(row.size()) + " values for " +
                to_string(classes_.size()) + " class labels");
  }
  // A forward step from `slot` to `to` inside a list of n slots.
  bool forward(uint64_t slot, uint64_t to, size_t n, const char* name) {
    if (to > slot && to < n) return true;
    return fail("nodes[" + to_string(slot) + "]: " + name + " " + to_string(to) + " does not point forward inside " +
                to_string(n) + " nodes");
  }

  template <typename Payload>
  bool binary_nodes(const std::vector<BinaryLayoutNode<Payload>>& nodes) {
    using Node = BinaryLayoutNode<Payload>;
    const size_t n = nodes.size();
    if (n == 0) return fail("nodes is empty");
    for (size_t s = 0; s < n; ++s) {
      const std::string at = "nodes[" + to_string(s) + "]";
      if (const auto* leaf = std::get_if<typename Node::Leaf>(&nodes[s].node)) {
        if (!payload(leaf->value, at)) return false;
        continue;
      }
      if (s + 1 == n) return fail(at + ": a branch in the last slot");
      if (const auto* b = std::get_if<typename Node::Branch>(&nodes[s].node)) {
        if (!feature(b->feature_index, at) || !forward(s, b->jump_index, n, "jump_index")) return false;
        if (b->missing_jump_index && !forward(s, *b->missing_jump_index, n, "missing_jump_index")) return false;
        if (b->missing && !payload(*b->missing, at)) return false;
      } else {
        const auto& o = std::get<typename Node::ObliqueBranch>(nodes[s].node);
        if (!feature(o.feature_indices[0], at) || !feature(o.feature_indices[1], at)) return false;
        if (!forward(s, o.jump_index, n, "jump_index") || !payload(o.missing, at)) return false;
      }
    }
    return true;
  }

  bool layout(const runtime::BinaryClassifier& r) { return labels(r.class_labels) && binary_nodes(r.nodes); }
  bool layout(const runtime::BinaryRegressor& r) { return binary_nodes(r.nodes); }

  bool layout(const runtime::StandardClassifier& r) {
    if (!labels(r.class_labels)) return false;
    const size_t n = r.nodes.size();
    if (r.root >= n) return fail("root " + to_string(r.root) + " is not one of " + to_string(n) + " nodes");
    auto child = [&](size_t s, uint64_t c, const char* name) {
      if (c < n) return true;
      return fail("nodes[" + to_string(s) + "]: " + name + " " + to_string(c) + " is not one of " + to_string(n) +
                  " nodes");
    };
    for (size_t s = 0; s < n; ++s) {
      const std::string at = "nodes[" + to_string(s) + "]";
      const auto& node = r.nodes[s].node;
      if (const auto* leaf = std::get_if<OptimizedClassifierNode::Leaf>(&node)) {
        if (!payload(leaf->value, at)) return false;
      } else if (const auto* b = std::get_if<OptimizedClassifierNode::Binary>(&node)) {
        if (!feature(b->feature_index, at) || !child(s, b->children[0], "child") || !child(s, b->children[1], "child"))
          return false;
        if (b->missing_child && !child(s, *b->missing_child, "missing_child")) return false;
        if (b->missing_probabilities && !payload(*b->missing_probabilities, at)) return false;
      } else {
        const auto& m = std::get<OptimizedClassifierNode::Multiway>(node);
        if (!feature(m.feature_index, at)) return false;
        if (m.max_bin_index > 0xFFFF) return fail(at + ": max_bin_index " + to_string(m.max_bin_index) + " beyond the 16-bit bins");
        if (m.child_lookup.size() != m.max_bin_index + 1)
          return fail(at + ": child_lookup holds " + to_string(m.child_lookup.size()) + " entries for max_bin_index " +
                      to_string(m.max_bin_index));
        for (uint64_t c : m.child_lookup)
          if (c != kNoBranch && !child(s, c, "child_lookup entry")) return false;
        if (m.missing_child && !child(s, *m.missing_child, "missing_child")) return false;
        if (!payload(m.fallback_probabilities, at)) return false;
      }
    }
    return acyclic(r);
  }

  // Depth-first from the root with an explicit stack: a node met again while it is still on
  // the stack closes a cycle. Shared children are visited once.
  bool acyclic(const runtime::StandardClassifier& r) {
    enum : uint8_t { kNew, kOpen, kDone };
    std::vector<uint8_t> state(r.nodes.size(), kNew);
    // Out-edge k of node s, or kNoBranch when it has no such edge.
    auto edge_count = [&](size_t s) -> size_t {
      const auto& node = r.nodes[s].node;
      if (std::holds_alternative<OptimizedClassifierNode::Binary>(node)) return 3;
      if (const auto* m = std::get_if<OptimizedClassifierNode::Multiway>(&node)) return m->child_lookup.size() + 1;
      return 0;
    };
    auto edge = [&](size_t s, size_t k) -> uint64_t {
      const auto& node = r.nodes[s].node;
      if (const auto* b = std::get_if<OptimizedClassifierNode::Binary>(&node))
        return k < 2 ? b->children[k] : b->missing_child.value_or(kNoBranch);
      const auto& m = std::get<OptimizedClassifierNode::Multiway>(node);
      return k < m.child_lookup.size() ? m.child_lookup[k] : m.missing_child.value_or(kNoBranch);
    };
    std::vector<std::pair<size_t, size_t>> stack{{r.root, 0}};  // node, next edge
    state[r.root] = kOpen;
    while (!stack.empty()) {
      auto& [s, k] = stack.back();
      if (k == edge_count(s)) {
        state[s] = kDone;
        stack.pop_back();
        continue;
      }
      const uint64_t c = edge(s, k++);
      if (c == kNoBranch || state[c] == kDone) continue;
      if (state[c] == kOpen) return fail("nodes[" + to_string(s) + "] leads back to nodes[" + to_string(c) + "], a cycle");
      state[c] = kOpen;
      stack.push_back({c, 0});
    }
    return true;
  }

  template <typename Leaves>
  bool oblivious(const std::vector<uint64_t>& features, const std::vector<uint16_t>& thresholds, const Leaves& leaves) {
    const size_t levels = features.size();
    if (thresholds.size() != levels)
      return fail(to_string(levels) + " feature_indices but " + to_string(thresholds.size()) + " threshold_bins");
    for (size_t l = 0; l < levels; ++l)
      if (!feature(features[l], "level " + to_string(l))) return false;
    if (levels >= 64 || leaves.size() != (uint64_t{1} << levels))
      return fail("leaf_values holds " + to_string(leaves.size()) + " leaves for " + to_string(levels) +
                  " levels (2^levels are needed)");
    for (size_t i = 0; i < leaves.size(); ++i)
      if (!payload(leaves[i], "leaf_values[" + to_string(i) + "]")) return false;
    return true;
  }
  bool layout(const runtime::ObliviousClassifier& r) {
    return labels(r.class_labels) && oblivious(r.feature_indices, r.threshold_bins, r.leaf_values);
  }
  bool layout(const runtime::ObliviousRegressor& r) { return oblivious(r.feature_indices, r.threshold_bins, r.leaf_values); }

  bool members(const std::vector<OptimizedRuntime>& trees, Role role) {
    if (trees.size() != trees_)
      return fail("trees holds " + to_string(trees.size()) + " members for the document's " + to_string(trees_) + " trees");
    const std::string base = where_;
    for (size_t i = 0; i < trees.size(); ++i)
      if (!check(trees[i], role, base + ".trees[" + to_string(i) + "]")) return false;
    return true;
  }
  bool weights(const std::vector<double>& w, size_t trees) {
    if (w.size() == trees) return true;
    return fail("tree_weights holds " + to_string(w.size()) + " weights for " + to_string(trees) + " trees");
  }

  bool layout(const runtime::ForestClassifier& r) {
    return labels(r.class_labels) && members(r.trees, Role::SingleClassifier);
  }
  bool layout(const runtime::ForestRegressor& r) { return members(r.trees, Role::SingleRegressor); }
  bool layout(const runtime::BoostedBinaryClassifier& r) {
    if (r.class_labels.size() != 2)
      return fail("a boosted classifier needs 2 class labels, found " + to_string(r.class_labels.size()));
    return labels(r.class_labels) && weights(r.tree_weights, r.trees.size()) && members(r.trees, Role::SingleRegressor);
  }
  bool layout(const runtime::BoostedRegressor& r) {
    if (r.link != link_)
      return fail("link '" + std::string(link_name(r.link)) + "' is not the document's link '" +
                  std::string(link_name(link_)) + "'");
    return weights(r.tree_weights, r.trees.size()) && members(r.trees, Role::SingleRegressor);
  }
  bool layout(const runtime::BoostedMulticlassClassifier& r) {
    if (!labels(r.class_labels)) return false;
    const size_t k = r.class_labels.size();
    if (r.base_scores.size() != k)
      return fail("base_scores holds " + to_string(r.base_scores.size()) + " scores for " + to_string(k) +
                  " class labels");
    for (size_t i = 0; i < k; ++i)
      if (!std::isfinite(r.base_scores[i])) return fail("base_scores[" + to_string(i) + "] is not finite");
    if (r.trees.size() % k != 0)
      return fail("trees holds " + to_string(r.trees.size()) + " members, not a whole number of rounds of " +
                  to_string(k) + " classes");
    return weights(r.tree_weights, r.trees.size()) && members(r.trees, Role::SingleRegressor);
  }
};

}  // namespace

std::optional<std::string> check_runtime_against_model(const Model& model, const OptimizedRuntime& runtime,
                                                       const std::optional<std::vector<size_t>>& projection) {
  const size_t features = model.preprocessing().size();
  size_t width = features;
  if (projection) {
    const std::vector<size_t>& p = *projection;
    for (size_t i = 0; i < p.size(); ++i) {
      const std::string at = "feature_projection[" + to_string(i) + "]";
      if (p[i] >= features) return at + " is " + to_string(p[i]) + ", but the model has " + to_string(features) + " features";
      if (i > 0 && p[i] <= p[i - 1]) return at + " is " + to_string(p[i]) + ", not above the entry before it";
    }
    width = p.size();
  }
  const bool classification = model.task() == Task::Classification;
  const std::string algorithm = model.algorithm();
  const auto* boosting = std::get_if<GradientBoostedTrees>(&model.variant());
  const Link link = boosting ? boosting->link() : Link::Identity;
  Role role = classification ? Role::SingleClassifier : Role::SingleRegressor;
  if (algorithm == "rf") role = classification ? Role::ForestClassifier : Role::ForestRegressor;
  else if (algorithm == "gbm")
    role = !classification ? Role::BoostedRegressor
           : link == Link::Softmax ? Role::BoostedMulticlass
                                   : Role::BoostedClassifier;
  RuntimeCheck check(width, model.class_labels().value_or(std::vector<double>{}), model.tree_count(), link);
  if (!check.check(runtime, role, "runtime")) return check.error;
  return std::nullopt;
}

}  // namespace kestrune
