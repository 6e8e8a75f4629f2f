// Packing of the runtime records into the node lists the prediction loops walk.
#include "optimized/packed.h"

#include <algorithm>
#include <type_traits>

#include "loss/link.h"
#include "predict/forest.h"  // argmax_total_order

namespace kestrune::packed {

namespace {

// Packer::fail throws this, and pack catches it. Any structural fault found while packing becomes
// PackResult's error text instead of an exception.
struct Failure {
  std::string text;
};

// Combines the lambdas into one visitor for std::visit, so each record or node alternative gets
// its own handler.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// One Packer serves a whole pack call. It converts records tree by tree and gathers strict and raw
// columns across all of them. `classification_` decides whether leaves must be regression values
// or probability rows.
class Packer {
 public:
  Packer(size_t n_columns, bool classification) : n_columns_(n_columns), classification_(classification) {}

  // Regression payloads.
  uint32_t payload(double v, Tree& t) {
    if (classification_) fail("a regression value in a classification tree");
    // The returned index is the value's position in `values`, and it becomes the leaf's payload.
    t.values.push_back(v);
    return static_cast<uint32_t>(t.values.size() - 1);
  }
  // Classification payloads.
  uint32_t payload(const ProbabilityRow& row, Tree& t) {
    if (!classification_) fail("a probability row in a regression tree");
    if (row.size() != t.width) fail("a probability row of " + std::to_string(row.size()) + " entries for " +
                                    std::to_string(t.width) + " class labels");
    // Row i occupies probs[i * width, (i + 1) * width), and argmax[i] holds its winning class. The
    // returned payload is i.
    t.probs.insert(t.probs.end(), row.begin(), row.end());
    t.argmax.push_back(static_cast<uint32_t>(argmax_total_order(row.data(), row.size())));
    return static_cast<uint32_t>(t.argmax.size() - 1);
  }

  uint32_t column(uint64_t f) {
    // Feature indices in the records are positions in the used list, so each must be below the
    // used-column count.
    if (f >= n_columns_) fail("feature index " + std::to_string(f) + " beyond the " + std::to_string(n_columns_) +
                              " used features");
    return static_cast<uint32_t>(f);
  }

  template <class Payload>
  Tree binary(const std::vector<BinaryLayoutNode<Payload>>& slots, size_t width) {
    using In = BinaryLayoutNode<Payload>;
    // Slots are in layout order. A branch falls through to the next slot and jumps to a later one.
    // Stop leaves for missing payloads are appended after the last slot.
    Tree t;
    t.width = width;
    const uint64_t n = slots.size();
    if (n == 0) fail("a tree without nodes");
    t.nodes.resize(n);
    std::vector<std::pair<uint32_t, uint32_t>> stops;  // (stop leaf index, payload)
    auto forward = [&](uint64_t from, uint64_t to) -> uint32_t {
      // A jump must land strictly later and inside the slot list, so a binary layout cannot loop.
      // Slot 3 jumping to 3, or any jump to n, fails.
      if (to <= from || to >= n) fail("jump index " + std::to_string(to) + " of slot " + std::to_string(from) +
                                      " is not a later slot");
      return static_cast<uint32_t>(to);
    };
    auto stop_leaf = [&](uint32_t p) {
      // Stop leaves are numbered from n in the order they are made, and the appending loop below
      // keeps that numbering.
      const uint32_t at = static_cast<uint32_t>(n + stops.size());
      stops.emplace_back(at, p);
      return at;
    };
    for (uint64_t s = 0; s < n; ++s) {
      Node& out = t.nodes[s];
      std::visit(
          Overloaded{
              [&](const typename In::Leaf& l) {
                out.kind = NodeKind::Leaf;
                out.a = payload(l.value, t);
              },
              [&](const typename In::Branch& b) {
                // Taking s + 1 as the fall-through means a branch in the last slot is refused.
                const uint32_t next = forward(s, s + 1), jump = forward(s, b.jump_index);
                out.kind = NodeKind::Branch;
                out.a = column(b.feature_index);
                out.threshold = b.threshold_bin;
                // child[1] is always the greater-than-threshold side, whichever way the layout
                // jumps.
                out.child[0] = b.jump_if_greater ? next : jump;
                out.child[1] = b.jump_if_greater ? jump : next;
                if (b.missing_bin) {
                  out.missing_bin = *b.missing_bin;
                  // The missing target is, in order of preference: a stop leaf for an explicit
                  // payload, then an explicit later slot, then the side the missing bin itself
                  // falls on. For example, missing bin 0 with threshold 5 follows child[0].
                  if (b.missing) out.child[2] = stop_leaf(payload(*b.missing, t));
                  else if (b.missing_jump_index) out.child[2] = forward(s, *b.missing_jump_index);
                  else out.child[2] = out.child[*b.missing_bin > b.threshold_bin ? 1 : 0];
                } else {
                  // With no missing bin, 0xFFFF stands in as the missing bin and the missing child
                  // follows where 0xFFFF would fall. The column is recorded as strict so that a
                  // missing cell is reported as an error.
                  out.missing_bin = 0xFFFF;
                  out.child[2] = out.child[0xFFFF > b.threshold_bin ? 1 : 0];
                  strict_.push_back(out.a);
                }
              },
              [&](const typename In::ObliqueBranch& b) {
                const uint32_t next = forward(s, s + 1), jump = forward(s, b.jump_index);
                ObliqueSplit o;
                for (int i = 0; i < 2; ++i) {
                  o.choice.features[i] = column(b.feature_indices[i]);
                  o.choice.weights[i] = b.weights[i];
                  o.choice.missing[i] = b.missing_directions[i];
                  // Oblique splits read raw values, so both of their columns are marked as needing
                  // raw values.
                  raw_.push_back(o.choice.features[i]);
                }
                o.choice.threshold = b.threshold;
                o.left = b.jump_if_greater ? next : jump;
                o.right = b.jump_if_greater ? jump : next;
                // The missing payload of an oblique split always becomes a stop leaf.
                o.stop = stop_leaf(payload(b.missing, t));
                out.kind = NodeKind::Oblique;
                // For oblique nodes, `a` indexes `obliques` rather than a column.
                out.a = static_cast<uint32_t>(t.obliques.size());
                t.obliques.push_back(o);
              },
          },
          slots[s].node);
    }
    for (const auto& stop : stops) {
      Node leaf;
      leaf.a = stop.second;
      t.nodes.push_back(leaf);
    }
    t.root = 0;
    // Measures the depth and builds the fixed-step form where it applies.
    build_flat(t);
    return t;
  }

  Tree standard(const runtime::StandardClassifier& c) {
    // Node lists carry explicit child indices, and the root may be any node. Indices are
    // bounds-checked here and cycles are refused after the whole list is built.
    Tree t;
    t.width = c.class_labels.size();
    const uint64_t n = c.nodes.size();
    if (c.root >= n) fail("root " + std::to_string(c.root) + " beyond the " + std::to_string(n) + " nodes");
    t.root = static_cast<uint32_t>(c.root);
    t.nodes.resize(n);
    std::vector<uint32_t> extra_payloads;
    auto node_index = [&](uint64_t i) -> uint32_t {
      if (i >= n) fail("child index " + std::to_string(i) + " beyond the " + std::to_string(n) + " nodes");
      return static_cast<uint32_t>(i);
    };
    auto stop_leaf = [&](uint32_t p) {
      extra_payloads.push_back(p);
      return static_cast<uint32_t>(n + extra_payloads.size() - 1);
    };
    for (uint64_t s = 0; s < n; ++s) {
      Node& out = t.nodes[s];
      std::visit(
          Overloaded{
              [&](const OptimizedClassifierNode::Leaf& l) {
                out.kind = NodeKind::Leaf;
                out.a = payload(l.value, t);
              },
              [&](const OptimizedClassifierNode::Binary& b) {
                out.kind = NodeKind::Branch;
                out.a = column(b.feature_index);
                out.threshold = b.threshold_bin;
                out.child[0] = node_index(b.children[0]);
                out.child[1] = node_index(b.children[1]);
                if (b.missing_bin) {
                  out.missing_bin = *b.missing_bin;
                  if (b.missing_probabilities) out.child[2] = stop_leaf(payload(*b.missing_probabilities, t));
                  else if (b.missing_child) out.child[2] = node_index(*b.missing_child);
                  else out.child[2] = out.child[*b.missing_bin > b.threshold_bin ? 1 : 0];
                } else {
                  out.missing_bin = 0xFFFF;
                  out.child[2] = out.child[0xFFFF > b.threshold_bin ? 1 : 0];
                  strict_.push_back(out.a);
                }
              },
              [&](const OptimizedClassifierNode::Multiway& m) {
                // The lookup needs one entry per bin from 0 to max_bin_index, so max bin 3 needs 4
                // entries. The max bin must also fit in 16 bits.
                if (m.child_lookup.size() != m.max_bin_index + 1 || m.max_bin_index > 0xFFFF)
                  fail("a multiway lookup of " + std::to_string(m.child_lookup.size()) + " entries for max bin " +
                       std::to_string(m.max_bin_index));
                MultiwaySplit w;
                w.lookup.reserve(m.child_lookup.size());
                // An absent branch stays kNone, and the walk then takes the fallback stop leaf.
                for (uint64_t c : m.child_lookup) w.lookup.push_back(c == kNoBranch ? kNone : node_index(c));
                w.fallback = stop_leaf(payload(m.fallback_probabilities, t));
                if (m.missing_bin) {
                  w.missing_bin = *m.missing_bin;
                  // A missing bin with no missing child shares the fallback leaf.
                  w.missing = m.missing_child ? node_index(*m.missing_child) : w.fallback;
                } else {
                  // With no missing bin, the column is recorded as strict so that a missing cell
                  // is reported as an error.
                  strict_.push_back(column(m.feature_index));
                }
                out.kind = NodeKind::Multiway;
                out.a = column(m.feature_index);
                // For multiway nodes, child[0] indexes `multiways` rather than a node.
                out.child[0] = static_cast<uint32_t>(t.multiways.size());
                t.multiways.push_back(std::move(w));
              },
          },
          c.nodes[s].node);
    }
    for (uint32_t p : extra_payloads) {
      Node leaf;
      leaf.a = p;
      t.nodes.push_back(leaf);
    }
    // Runs after the stop leaves are appended, so their indices are in range when the walk reaches
    // them.
    check_acyclic(t);
    return t;
  }

  template <class LeafValues>
  Tree oblivious(const std::vector<uint64_t>& features, const std::vector<uint16_t>& thresholds,
                 const LeafValues& leaves, size_t width) {
    Tree t;
    t.width = width;
    t.oblivious = true;
    if (features.size() != thresholds.size()) fail("oblivious levels with " + std::to_string(features.size()) +
                                                   " features and " + std::to_string(thresholds.size()) + " thresholds");
    // At most 40 levels, which keeps 1 << levels within 64 bits.
    if (features.size() > 40) fail("an oblivious tree of " + std::to_string(features.size()) + " levels");
    for (size_t l = 0; l < features.size(); ++l) {
      t.level_columns.push_back(column(features[l]));
      t.level_thresholds.push_back(thresholds[l]);
    }
    // Each level doubles the leaves, so 3 levels need 8 leaf values. Values beyond that count are
    // ignored.
    const uint64_t need = uint64_t{1} << features.size();
    if (leaves.size() < need) fail(std::to_string(leaves.size()) + " leaf values for " + std::to_string(need) + " leaves");
    // Leaves are added in order, so leaf i's payload index is i.
    for (uint64_t i = 0; i < need; ++i) payload(leaves[i], t);
    t.depth = static_cast<uint32_t>(features.size());
    return t;
  }

  // Any single-tree record.
  Tree tree(const OptimizedRuntime& r) {
    return std::visit(
        Overloaded{
            [&](const runtime::BinaryClassifier& c) { return binary(c.nodes, c.class_labels.size()); },
            [&](const runtime::StandardClassifier& c) { return standard(c); },
            [&](const runtime::ObliviousClassifier& c) {
              return oblivious(c.feature_indices, c.threshold_bins, c.leaf_values, c.class_labels.size());
            },
            [&](const runtime::BinaryRegressor& c) { return binary(c.nodes, 0); },
            [&](const runtime::ObliviousRegressor& c) {
              return oblivious(c.feature_indices, c.threshold_bins, c.leaf_values, 0);
            },
            [&](const auto&) -> Tree {
              fail("an ensemble nested in an ensemble");
              return Tree{};
            },
        },
        r.layout);
  }

  [[noreturn]] void fail(std::string text) { throw Failure{std::move(text)}; }

  std::vector<uint32_t> strict_;  // columns tested without a missing test
  std::vector<uint32_t> raw_;     // columns read as raw values

 private:
  // Node lists of a node-list classifier keep trained indices: refuse a cycle, and measure
  // the depth, with an explicit walk from the root.
  void check_acyclic(Tree& t) {
    // An iterative depth-first walk with three states: reaching a node that is still on the path
    // is a cycle. Nodes already finished are skipped, so shared subtrees are walked once. Nodes
    // unreachable from the root are not checked.
    const size_t n = t.nodes.size();
    std::vector<uint8_t> state(n, 0);  // 0 new, 1 on the path, 2 done
    std::vector<uint32_t> depth(n, 0);
    struct Frame {
      uint32_t node;
      uint32_t next;  // successor position to look at
    };
    std::vector<Frame> stack{{t.root, 0}};
    state[t.root] = 1;
    while (!stack.empty()) {
      Frame& f = stack.back();
      const std::vector<uint32_t> succ = successors(t, f.node);
      if (f.next < succ.size()) {
        const uint32_t c = succ[f.next++];
        if (state[c] == 1) fail("a cycle through node " + std::to_string(c));
        if (state[c] == 0) {
          state[c] = 1;
          stack.push_back({c, 0});
        }
        continue;
      }
      // Post-order depth: a leaf is 0, and any other node is one more than its deepest successor.
      uint32_t d = 0;
      for (uint32_t c : succ) d = std::max(d, depth[c] + 1);
      depth[f.node] = d;
      state[f.node] = 2;
      stack.pop_back();
    }
    t.depth = depth[t.root];
  }

  static std::vector<uint32_t> successors(const Tree& t, uint32_t i) {
    const Node& n = t.nodes[i];
    switch (n.kind) {
      case NodeKind::Leaf: return {};
      case NodeKind::Branch: return {n.child[0], n.child[1], n.child[2]};
      case NodeKind::Oblique: {
        const ObliqueSplit& o = t.obliques[n.a];
        return {o.left, o.right, o.stop};
      }
      case NodeKind::Multiway: {
        // A multiway node's successors are its real lookup targets, its fallback, and its missing
        // child when it has one.
        const MultiwaySplit& m = t.multiways[n.child[0]];
        std::vector<uint32_t> out;
        for (uint32_t c : m.lookup)
          if (c != kNone) out.push_back(c);
        out.push_back(m.fallback);
        if (m.missing != kNone) out.push_back(m.missing);
        return out;
      }
    }
    return {};
  }

  // Binary layouts only move forward: the depth is a backward pass over the slots. Trees
  // made of axis-aligned branches also get the fixed-step form.
  void build_flat(Tree& t) {
    const size_t n = t.nodes.size();
    std::vector<uint32_t> depth(n, 0);
    // The fixed-step form stores columns as 16 bits, so it is built only when every column index
    // fits.
    bool axis_only = n_columns_ <= 0xFFFF;
    // Every child, jump or stop leaf lies later than its node, so one backward pass sees each
    // child's depth before its parent. Leaves stay at depth 0.
    for (size_t i = n; i-- > 0;) {
      const Node& node = t.nodes[i];
      if (node.kind == NodeKind::Branch) {
        depth[i] = 1 + std::max({depth[node.child[0]], depth[node.child[1]], depth[node.child[2]]});
      } else if (node.kind == NodeKind::Oblique) {
        const ObliqueSplit& o = t.obliques[node.a];
        depth[i] = 1 + std::max({depth[o.left], depth[o.right], depth[o.stop]});
        axis_only = false;
      }
    }
    t.depth = depth[t.root];
    if (!axis_only) return;
    t.flat.resize(n);
    t.flat_payload.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const Node& node = t.nodes[i];
      FlatNode& f = t.flat[i];
      if (node.kind == NodeKind::Leaf) {
        // A leaf in the fixed-step form points to itself on every side, so a walk of fixed length
        // stays put once it reaches a leaf.
        f.child[0] = f.child[1] = f.child[2] = static_cast<uint32_t>(i);
        f.threshold = 0xFFFF;
        t.flat_payload[i] = node.a;
        continue;
      }
      f.column = static_cast<uint16_t>(node.a);
      f.threshold = node.threshold;
      f.missing_bin = node.missing_bin;
      std::copy(node.child, node.child + 3, f.child);
      t.flat_payload[i] = 0;
    }
  }

  size_t n_columns_;
  bool classification_;
};

bool is_classifier_record(const OptimizedRuntime& r) {
  return std::holds_alternative<runtime::BinaryClassifier>(r.layout) ||
         std::holds_alternative<runtime::StandardClassifier>(r.layout) ||
         std::holds_alternative<runtime::ObliviousClassifier>(r.layout);
}

bool is_regressor_record(const OptimizedRuntime& r) {
  return std::holds_alternative<runtime::BinaryRegressor>(r.layout) ||
         std::holds_alternative<runtime::ObliviousRegressor>(r.layout);
}

}  // namespace

PackResult pack(const OptimizedRuntime& runtime, const std::vector<FeaturePreprocessing>& preprocessing) {
  PackResult result;
  PackedRuntime out;
  // One column per used feature, in used-list order.
  const size_t n_columns = preprocessing.size();
  const bool boosted_classifier = std::holds_alternative<runtime::BoostedBinaryClassifier>(runtime.layout) ||
                                  std::holds_alternative<runtime::BoostedMulticlassClassifier>(runtime.layout);
  const bool classification = is_classifier_record(runtime) ||
                              std::holds_alternative<runtime::ForestClassifier>(runtime.layout) || boosted_classifier;
  out.classification = classification;
  // Boosted members are regression trees whatever the task.
  const bool boosted = boosted_classifier || std::holds_alternative<runtime::BoostedRegressor>(runtime.layout);
  Packer p(n_columns, classification && !boosted);
  try {
    auto members = [&](const std::vector<OptimizedRuntime>& trees, bool want_classifiers) {
      for (const OptimizedRuntime& m : trees) {
        if (want_classifiers ? !is_classifier_record(m) : !is_regressor_record(m))
          p.fail(want_classifiers ? "a regression tree among classification members"
                                  : "a classification tree among regression members");
        out.trees.push_back(p.tree(m));
      }
    };
    std::visit(
        Overloaded{
            [&](const runtime::ForestClassifier& f) {
              out.combine = Combine::Forest;
              out.labels = f.class_labels;
              members(f.trees, true);
            },
            [&](const runtime::ForestRegressor& f) {
              out.combine = Combine::Forest;
              members(f.trees, false);
            },
            [&](const runtime::BoostedBinaryClassifier& b) {
              out.combine = Combine::Boosted;
              out.labels = b.class_labels;
              out.weights = b.tree_weights;
              out.base_scores = {b.base_score};
              out.link = Link::Logistic;
              // A boosted binary classifier has one base score under the logistic link, and
              // exactly two class labels.
              if (b.class_labels.size() != 2)
                p.fail("a boosted classifier with " + std::to_string(b.class_labels.size()) + " class labels");
              members(b.trees, false);
            },
            [&](const runtime::BoostedMulticlassClassifier& b) {
              out.combine = Combine::Boosted;
              out.labels = b.class_labels;
              out.weights = b.tree_weights;
              out.base_scores = b.base_scores;
              out.outputs = b.base_scores.size();
              out.link = Link::Softmax;
              if (b.class_labels.size() != b.base_scores.size() || b.base_scores.empty())
                p.fail("a boosted multiclass classifier with " + std::to_string(b.class_labels.size()) +
                       " class labels and " + std::to_string(b.base_scores.size()) + " base scores");
              // Members are grouped per class, so the tree count must divide evenly: 30 trees for
              // 3 classes pass, 31 fail.
              if (b.trees.size() % out.outputs != 0)
                p.fail("a boosted multiclass classifier of " + std::to_string(b.trees.size()) + " trees for " +
                       std::to_string(out.outputs) + " classes");
              members(b.trees, false);
            },
            [&](const runtime::BoostedRegressor& b) {
              out.combine = Combine::Boosted;
              out.weights = b.tree_weights;
              out.base_scores = {b.base_score};
              out.link = b.link;
              // A boosted regressor may not use a link that produces class probabilities.
              if (is_classification_link(b.link))
                p.fail("a boosted regressor with the " + std::string(link_name(b.link)) + " link");
              members(b.trees, false);
            },
            [&](const auto& c) {
              out.combine = Combine::Single;
              // A single record copies its class labels when its type has them.
              if constexpr (requires { c.class_labels; }) out.labels = c.class_labels;
              out.trees.push_back(p.tree(runtime));
            },
        },
        runtime.layout);
    if (classification) {
      // Boosted classifiers take their width from the link and output count, and others from the
      // label count. The empty-label check still throws inside the try, so it also becomes an
      // error.
      out.width = boosted ? link_width(out.link, out.outputs) : out.labels.size();
      if (out.labels.empty()) p.fail("a classifier without class labels");
    }
  } catch (const Failure& f) {
    result.error = f.text;
    return result;
  }
  if (out.combine == Combine::Boosted) {
    // Pre-scales each boosted tree's leaf values by its weight. Trees beyond the weight list get
    // no scaled values.
    for (size_t i = 0; i < out.trees.size() && i < out.weights.size(); ++i)
      for (double v : out.trees[i].values) out.trees[i].weighted.push_back(out.weights[i] * v);
  }
  out.strict.assign(n_columns, 0);
  out.raw_needed.assign(n_columns, 0);
  for (uint32_t c : p.strict_) out.strict[c] = 1;
  for (uint32_t c : p.raw_) out.raw_needed[c] = 1;
  out.needs_raw = !p.raw_.empty();
  out.missing_code.resize(n_columns);
  out.binary.resize(n_columns);
  for (size_t k = 0; k < n_columns; ++k) {
    const FeaturePreprocessing& pre = preprocessing[k];
    out.binary[k] = pre.is_binary() ? 1 : 0;
    // A binary feature uses cell 2 for missing, and any other feature uses its preprocessing's
    // missing bin. max_cell is the largest code over missing bins and boundary bins: a missing bin
    // of 300 gives max_cell 300, so predictions use 16-bit cells.
    out.missing_code[k] = pre.is_binary() ? 2 : pre.missing_bin;
    uint16_t top = out.missing_code[k];
    for (const NumericBinBoundary& b : pre.boundaries) top = std::max(top, b.bin);
    if (!pre.is_binary() && pre.boundaries.empty()) top = std::max<uint16_t>(top, 0);
    out.max_cell = std::max(out.max_cell, top);
  }
  result.runtime = std::move(out);
  return result;
}

}  // namespace kestrune::packed
