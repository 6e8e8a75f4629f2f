// Batch tree walks: rows travel down the tree together, partitioned node by node.
#include "predict/tree_batch.h"

#include <algorithm>
#include <numeric>

#include "vocabulary/probabilities.h"
#include "vocabulary/walk_rules.h"

namespace kestrune {

namespace {

// Sends every view row down a standard structure and calls emit(node, row) once per row
// with the node where its walk ends.
template <typename Emit>
void route_rows(const TreeNodes& nodes, uint32_t root, const DataView& v, Emit&& emit) {
  const size_t n = v.n_rows;
  if (n == 0) return;

  // rows holds a permutation of view row indices. Each Task owns a contiguous range [begin, end)
  // of it, and children partition their parent's range in place, so all walks share one buffer of
  // n entries.
  std::vector<uint32_t> rows(n);
  std::iota(rows.begin(), rows.end(), 0u);
  // scratch holds the right-going rows of a binary or oblique split and the counting-sort output
  // of a multiway split. It is sized n, so any task's range fits.
  std::vector<uint32_t> scratch(n);
  std::vector<uint32_t> slots;  // multiway: target branch per row

  struct Task {
    uint32_t node;
    size_t begin, end;
  };
  // Depth-first work list, seeded with every row at the root. Popping order only changes the order
  // of work: each row writes its own output slot.
  std::vector<Task> stack{{root, 0, n}};

  // Moves the rows of [begin, end) that go left to the front, right ones after them;
  // rows that stop are emitted here. step(r) decides one row.
  auto split = [&](const Task& t, auto&& step) {
    uint32_t* const at = rows.data();
    uint32_t* const right = scratch.data();
    // nl is the write cursor for left rows inside the same range. It never passes the read cursor
    // k, so a row is moved only after it has been read, and left rows keep their relative order.
    size_t nl = t.begin, nr = 0;
    for (size_t k = t.begin; k < t.end; ++k) {
      const uint32_t r = at[k];
      const Step s = step(r);
      if (s == Step::Left) at[nl++] = r;
      else if (s == Step::Right) right[nr++] = r;
      else emit(t.node, r);
    }
    // Right rows go right after the left ones, which gives left [begin, nl) and right [nl, nl +
    // nr). Example: a range holding rows 3, 5, 8 with steps Left, Stop, Right emits 5 here and
    // ends as 3, 8; the left task gets one row, the right task one. Slots freed by stopped rows
    // stay stale and belong to no task.
    std::copy(right, right + nr, at + nl);
    stack.push_back({nodes.right_child[t.node], nl, nl + nr});
    // Left is pushed last, so it is popped first.
    stack.push_back({nodes.left_child[t.node], t.begin, nl});
  };

  while (!stack.empty()) {
    const Task t = stack.back();
    stack.pop_back();
    // Empty ranges are skipped before anything is read. A child that received no rows, or a later
    // duplicate multiway branch whose range has zero length, therefore costs nothing, and no
    // lookup table is built for it.
    if (t.begin == t.end) continue;
    // Only the binary and multiway cases use the column; leaves and oblique splits ignore it.
    const uint32_t column = nodes.feature_index[t.node];
    switch (nodes.kind[t.node]) {
      case NodeKind::Leaf:
        for (size_t k = t.begin; k < t.end; ++k) emit(t.node, rows[k]);
        break;
      case NodeKind::BinarySplit: {
        // The missing code is tested before the threshold, so a missing bin is never compared
        // against threshold_bin. The node's missing direction alone decides it, including whether
        // the row stops here.
        const uint16_t missing_code = v.columns[column].missing_code;
        const Step on_missing = step_for_missing(nodes.missing_direction[t.node]);
        const uint16_t threshold = nodes.threshold_bin[t.node];
        // The reader is specialised to the column's width and row map, so the per-row lambda is
        // instantiated once per reader type rather than branching on width for every row.
        with_column_reader(v, column, [&](auto reader) {
          split(t, [&](uint32_t r) {
            const uint16_t b = reader[r];
            if (b == missing_code) return on_missing;
            return b <= threshold ? Step::Left : Step::Right;
          });
        });
        break;
      }
      case NodeKind::ObliqueSplit: {
        const ObliqueSplitChoice& s = nodes.oblique_of(t.node);
        split(t, [&](uint32_t r) {
          double x0 = 0.0, x1 = 0.0;
          // oblique_mask gathers this row's inputs into x0 and x1; oblique_step turns them into
          // Left, Right or Stop for the shared partition above.
          const unsigned mask = oblique_mask(v, s, r, &x0, &x1);
          return oblique_step(s, mask, x0, x1);
        });
        break;
      }
      case NodeKind::MultiwaySplit: {
        const std::span<const BinBranch> branches = nodes.branches_of(t.node);
        const uint32_t missing_child = nodes.missing_child[t.node];
        const size_t nb = branches.size();
        constexpr uint32_t kStop = 0xFFFFFFFFu;
        // Branch position per bin, first match in branch order.
        uint16_t max_bin = 0;
        for (const BinBranch& br : branches) max_bin = std::max(max_bin, br.bin);
        std::vector<uint32_t> lut(static_cast<size_t>(max_bin) + 1, kStop);
        // Filling from the last branch to the first lets earlier branches overwrite later ones on
        // duplicate bins. Example: branch bins 2, 5, 2 give lut[2] = 0, so the third branch never
        // receives rows.
        for (size_t i = nb; i-- > 0;) lut[branches[i].bin] = static_cast<uint32_t>(i);
        // The missing child gets its own slot after the branches.
        const uint16_t missing_code = v.columns[column].missing_code;
        // Missing rows get slot nb when a missing child exists. Otherwise they stop at this node
        // and are emitted.
        const uint32_t missing_slot = missing_child != kNoNode ? static_cast<uint32_t>(nb) : kStop;
        const size_t m = t.end - t.begin;
        slots.resize(m);
        // Counting sort with a +1 offset: after the prefix sum, counts[i] is where slot i starts
        // and counts[i + 1] where it ends. The extra entry holds the missing slot nb. Example: nb
        // = 2 and slot sizes 3, 1, 2 give counts 0, 3, 1, 2, then 0, 3, 4, 6.
        std::vector<size_t> counts(nb + 2, 0);
        with_column_reader(v, column, [&](auto reader) {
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
        // Per-slot write cursors; scanning rows in order keeps each slot's rows in their original
        // order.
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
        // Placed rows are copied back to the front of the range, in slot order. Stopped rows were
        // already emitted, so the tail of the range is left stale.
        std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(placed),
                  rows.begin() + static_cast<std::ptrdiff_t>(t.begin));
        // Each child, branches first and then the missing child, gets its own sub-range of the
        // parent's.
        for (size_t i = 0; i < nb + (missing_child != kNoNode ? 1 : 0); ++i) {
          const uint32_t child = i < nb ? branches[i].child : missing_child;
          stack.push_back({child, t.begin + counts[i], t.begin + counts[i + 1]});
        }
        break;
      }
    }
  }
}

// Leaf index of every row of an oblivious tree.
std::vector<uint32_t> oblivious_leaves(const std::vector<ObliviousSplit>& levels, const DataView& v) {
  // Each level doubles the index and adds 1 when the bin is above the threshold, so the first
  // level is the most significant bit. Example with two levels: Left then Right gives leaf 1,
  // Right then Left gives leaf 2. Missing codes are compared like any other bin.
  std::vector<uint32_t> index(v.n_rows, 0);
  for (const ObliviousSplit& level : levels) {
    const uint16_t t = level.threshold_bin;
    with_column_reader(v, level.feature_index, [&](auto reader) {
      for (size_t r = 0; r < v.n_rows; ++r) index[r] = index[r] * 2 + (reader[r] > t ? 1u : 0u);
    });
  }
  return index;
}

size_t standard_required_columns(const TreeNodes& nodes) {
  size_t need = 0;
  // Tracks the largest tested feature + 1, so a tree that tests no feature needs 0 columns.
  nodes.for_each_tested_feature([&](uint32_t f) { need = std::max<size_t>(need, f + size_t{1}); });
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
  // A label is precomputed for every node, not only leaves, because multiway and stopping splits
  // emit rows at internal nodes.
  std::vector<double> label(s.nodes.size());
  for (size_t i = 0; i < s.nodes.size(); ++i) label[i] = tree.class_labels[s.nodes.class_index[i]];
  route_rows(s.nodes, s.root, view, [&](uint32_t node, uint32_t r) { out[r] = label[node]; });
  return out;
}

void predict_proba_view(const DecisionTreeClassifier& tree, const DataView& view, double* out) {
  const size_t width = tree.class_labels.size();
  const ClassifierStructure& s = tree.structure;
  if (s.oblivious) {
    const size_t leaves_n = s.levels.leaf_class_counts.size();
    // Each oblivious leaf's probability row is computed once and then copied per row, instead of
    // being recomputed for every row.
    std::vector<double> probs(leaves_n * width);
    for (size_t i = 0; i < leaves_n; ++i)
      leaf_probabilities(s.levels, i, width, &probs[i * width]);
    const std::vector<uint32_t> leaves = oblivious_leaves(s.levels.levels, view);
    for (size_t r = 0; r < view.n_rows; ++r)
      std::copy_n(probs.begin() + static_cast<std::ptrdiff_t>(leaves[r] * width), width, out + r * width);
    return;
  }
  // Probability rows for every node, since walks can end at split nodes as well as leaves.
  std::vector<double> probs(s.nodes.size() * width);
  for (size_t i = 0; i < s.nodes.size(); ++i)
    node_probabilities(s.nodes, static_cast<uint32_t>(i), width, &probs[i * width]);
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
  // Rows that stop at a split take that split node's own value.
  route_rows(s.nodes, s.root, view, [&](uint32_t node, uint32_t r) { out[r] = s.nodes.value[node]; });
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
