// Batch tree walks: rows travel down the tree together, partitioned node by node.
#include "predict/tree_batch.h"

#include <algorithm>
#include <numeric>

#include "vocabulary/probabilities.h"
#include "vocabulary/walk_rules.h"

namespace kestrune {

namespace {

// A split or leaf as the batch router sees it, whatever the tree kind.
struct Route {
  enum class Kind : uint8_t { Leaf, Axis, Multiway, Oblique };
  Kind kind = Kind::Leaf;
  uint32_t column = 0;
  uint16_t threshold = 0;
  MissingBranchDirection missing = MissingBranchDirection::Node;
  uint32_t left = kNoNode;
  uint32_t right = kNoNode;
  const TreeNode* multiway = nullptr;           // branches and missing child
  const ObliqueSplitChoice* oblique = nullptr;
};

Route route_of(const TreeNode& n) {
  Route r;
  switch (n.kind) {
    case TreeNode::Kind::Leaf: break;
    case TreeNode::Kind::BinarySplit:
      r.kind = Route::Kind::Axis;
      break;
    case TreeNode::Kind::MultiwaySplit:
      r.kind = Route::Kind::Multiway;
      r.multiway = &n;
      break;
    case TreeNode::Kind::ObliqueSplit:
      r.kind = Route::Kind::Oblique;
      r.oblique = &n.oblique;
      break;
  }
  r.column = n.feature_index;
  r.threshold = n.threshold_bin;
  r.missing = n.missing_direction;
  r.left = n.left_child;
  r.right = n.right_child;
  return r;
}

Route route_of(const RegressionNode& n) {
  Route r;
  switch (n.kind) {
    case RegressionNode::Kind::Leaf: break;
    case RegressionNode::Kind::BinarySplit:
      r.kind = Route::Kind::Axis;
      break;
    case RegressionNode::Kind::ObliqueSplit:
      r.kind = Route::Kind::Oblique;
      r.oblique = &n.oblique;
      break;
  }
  r.column = n.feature_index;
  r.threshold = n.threshold_bin;
  r.missing = n.missing_direction;
  r.left = n.left_child;
  r.right = n.right_child;
  return r;
}

// Sends every view row down a standard structure and calls emit(node, row) once per row
// with the node where its walk ends.
template <typename Node, typename Emit>
void route_rows(const std::vector<Node>& nodes, uint32_t root, const DataView& v, Emit&& emit) {
  const size_t n = v.n_rows;
  if (n == 0) return;
  std::vector<Route> routes(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) routes[i] = route_of(nodes[i]);

  std::vector<uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  std::vector<uint32_t> scratch(n);
  std::vector<uint32_t> slots;  // multiway: target branch per row

  struct Task {
    uint32_t node;
    size_t begin, end;
  };
  std::vector<Task> stack{{root, 0, n}};

  // Moves the rows of [begin, end) that go left to the front, right ones after them;
  // rows that stop are emitted here. step(r) decides one row.
  auto split = [&](const Task& t, const Route& rt, auto&& step) {
    size_t nl = t.begin, nr = 0;
    for (size_t k = t.begin; k < t.end; ++k) {
      const uint32_t r = rows[k];
      const Step s = step(r);
      if (s == Step::Left) rows[nl++] = r;
      else if (s == Step::Right) scratch[nr++] = r;
      else emit(t.node, r);
    }
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(nr), rows.begin() + static_cast<std::ptrdiff_t>(nl));
    stack.push_back({rt.right, nl, nl + nr});
    stack.push_back({rt.left, t.begin, nl});
  };

  while (!stack.empty()) {
    const Task t = stack.back();
    stack.pop_back();
    if (t.begin == t.end) continue;
    const Route& rt = routes[t.node];
    switch (rt.kind) {
      case Route::Kind::Leaf:
        for (size_t k = t.begin; k < t.end; ++k) emit(t.node, rows[k]);
        break;
      case Route::Kind::Axis: {
        const uint16_t missing_code = v.columns[rt.column].missing_code;
        const Step on_missing = step_for_missing(rt.missing);
        const uint16_t threshold = rt.threshold;
        with_column_reader(v, rt.column, [&](auto reader) {
          split(t, rt, [&](uint32_t r) {
            const uint16_t b = reader[r];
            if (b == missing_code) return on_missing;
            return b <= threshold ? Step::Left : Step::Right;
          });
        });
        break;
      }
      case Route::Kind::Oblique: {
        const ObliqueSplitChoice& s = *rt.oblique;
        split(t, rt, [&](uint32_t r) {
          double x0 = 0.0, x1 = 0.0;
          const unsigned mask = oblique_mask(v, s, r, &x0, &x1);
          return oblique_step(s, mask, x0, x1);
        });
        break;
      }
      case Route::Kind::Multiway: {
        const TreeNode& node = *rt.multiway;
        const size_t nb = node.branches.size();
        constexpr uint32_t kStop = 0xFFFFFFFFu;
        // Branch position per bin, first match in branch order.
        uint16_t max_bin = 0;
        for (const auto& br : node.branches) max_bin = std::max(max_bin, br.first);
        std::vector<uint32_t> lut(static_cast<size_t>(max_bin) + 1, kStop);
        for (size_t i = nb; i-- > 0;) lut[node.branches[i].first] = static_cast<uint32_t>(i);
        // The missing child gets its own slot after the branches.
        const uint16_t missing_code = v.columns[rt.column].missing_code;
        const uint32_t missing_slot = node.missing_child ? static_cast<uint32_t>(nb) : kStop;
        const size_t m = t.end - t.begin;
        slots.resize(m);
        std::vector<size_t> counts(nb + 2, 0);
        with_column_reader(v, rt.column, [&](auto reader) {
          for (size_t k = 0; k < m; ++k) {
            const uint16_t b = reader[rows[t.begin + k]];
            uint32_t s;
            if (b == missing_code) s = missing_slot;
            else s = b <= max_bin ? lut[b] : kStop;
            slots[k] = s;
            if (s != kStop) ++counts[s + 1];
          }
        });
        for (size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
        std::vector<size_t> starts(counts.begin(), counts.end() - 1);
        size_t placed = 0;
        for (size_t k = 0; k < m; ++k) {
          const uint32_t r = rows[t.begin + k];
          if (slots[k] == kStop) {
            emit(t.node, r);
          } else {
            scratch[starts[slots[k]]++] = r;
            ++placed;
          }
        }
        std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(placed),
                  rows.begin() + static_cast<std::ptrdiff_t>(t.begin));
        for (size_t i = 0; i < nb + (node.missing_child ? 1 : 0); ++i) {
          const uint32_t child = i < nb ? node.branches[i].second : *node.missing_child;
          stack.push_back({child, t.begin + counts[i], t.begin + counts[i + 1]});
        }
        break;
      }
    }
  }
}

// Leaf index of every row of an oblivious tree.
std::vector<uint32_t> oblivious_leaves(const std::vector<ObliviousSplit>& levels, const DataView& v) {
  std::vector<uint32_t> index(v.n_rows, 0);
  for (const ObliviousSplit& level : levels) {
    const uint16_t t = level.threshold_bin;
    with_column_reader(v, level.feature_index, [&](auto reader) {
      for (size_t r = 0; r < v.n_rows; ++r) index[r] = index[r] * 2 + (reader[r] > t ? 1u : 0u);
    });
  }
  return index;
}

template <typename Node>
size_t standard_required_columns(const std::vector<Node>& nodes) {
  size_t need = 0;
  for (const Node& n : nodes) {
    if (n.kind == Node::Kind::Leaf) continue;
    if (n.kind == Node::Kind::ObliqueSplit) {
      need = std::max<size_t>(need, std::max(n.oblique.features[0], n.oblique.features[1]) + size_t{1});
    } else {
      need = std::max<size_t>(need, n.feature_index + size_t{1});
    }
  }
  return need;
}

size_t oblivious_required_columns(const std::vector<ObliviousSplit>& levels) {
  size_t need = 0;
  for (const ObliviousSplit& l : levels) need = std::max<size_t>(need, l.feature_index + size_t{1});
  return need;
}

}  // namespace

std::vector<double> predict_view(const DecisionTreeClassifier& tree, const DataView& view) {
  std::vector<double> out(view.n_rows);
  const ClassifierStructure& s = tree.structure;
  if (s.oblivious) {
    const std::vector<uint32_t> leaves = oblivious_leaves(s.levels.levels, view);
    for (size_t r = 0; r < view.n_rows; ++r) out[r] = tree.class_labels[s.levels.leaf_classes[leaves[r]]];
    return out;
  }
  std::vector<double> label(s.nodes.size());
  for (size_t i = 0; i < s.nodes.size(); ++i) label[i] = tree.class_labels[s.nodes[i].class_index];
  route_rows(s.nodes, s.root, view, [&](uint32_t node, uint32_t r) { out[r] = label[node]; });
  return out;
}

void predict_proba_view(const DecisionTreeClassifier& tree, const DataView& view, double* out) {
  const size_t width = tree.class_labels.size();
  const ClassifierStructure& s = tree.structure;
  if (s.oblivious) {
    const size_t leaves_n = s.levels.leaf_class_counts.size();
    std::vector<double> probs(leaves_n * width);
    for (size_t i = 0; i < leaves_n; ++i)
      node_probabilities(s.levels.leaf_class_counts[i], s.levels.leaf_classes[i], width, &probs[i * width]);
    const std::vector<uint32_t> leaves = oblivious_leaves(s.levels.levels, view);
    for (size_t r = 0; r < view.n_rows; ++r)
      std::copy_n(probs.begin() + static_cast<std::ptrdiff_t>(leaves[r] * width), width, out + r * width);
    return;
  }
  std::vector<double> probs(s.nodes.size() * width);
  for (size_t i = 0; i < s.nodes.size(); ++i)
    node_probabilities(s.nodes[i].class_counts, s.nodes[i].class_index, width, &probs[i * width]);
  route_rows(s.nodes, s.root, view, [&](uint32_t node, uint32_t r) {
    std::copy_n(probs.begin() + static_cast<std::ptrdiff_t>(node * width), width, out + static_cast<size_t>(r) * width);
  });
}

std::vector<double> predict_view(const DecisionTreeRegressor& tree, const DataView& view) {
  std::vector<double> out(view.n_rows);
  const RegressionTreeStructure& s = tree.structure;
  if (s.oblivious) {
    const std::vector<uint32_t> leaves = oblivious_leaves(s.levels.levels, view);
    for (size_t r = 0; r < view.n_rows; ++r) out[r] = s.levels.leaf_values[leaves[r]];
    return out;
  }
  route_rows(s.nodes, s.root, view, [&](uint32_t node, uint32_t r) { out[r] = s.nodes[node].value; });
  return out;
}

size_t required_column_count(const DecisionTreeClassifier& tree) {
  return tree.structure.oblivious ? oblivious_required_columns(tree.structure.levels.levels)
                                  : standard_required_columns(tree.structure.nodes);
}

size_t required_column_count(const DecisionTreeRegressor& tree) {
  return tree.structure.oblivious ? oblivious_required_columns(tree.structure.levels.levels)
                                  : standard_required_columns(tree.structure.nodes);
}

}  // namespace kestrune
