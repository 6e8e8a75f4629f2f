// The naive twin of the second-order learner: every threshold's (G, H) summed straight from the
// node's rows (no histogram, no prefix sums, no parent-minus-child), Newton scores written out
// again, and a recursive grower on top of them. The twin borrows only what picks rows and
// candidates (node_seed, candidate_feature_indices, the randomized draw, select_best_non_canary),
// so a disagreement points at the statistics, the sweep or the grower's bookkeeping.
//
// Exact or tolerant. The fast code adds a node's rows bin by bin, then prefix-sums the bins and
// takes the right side as total minus left; the twin adds the rows of each side directly. Those
// orders differ, so on arbitrary doubles the sums round differently and only a tolerance holds.
// Problems made `dyadic` have gradients and hessians that are multiples of 1/16 and small: every
// sum of them is exact in any order, both sides see the same (G, H) and the same score
// arithmetic, and the trees must then agree bit for bit (gains, scores, weights).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/float_order.h"
#include "common/hash.h"
#include "data/table.h"
#include "tree/canary_selection.h"
#include "tree/candidates.h"
#include "tree/learners/regression_scoring.h"
#include "tree/learners/second_order.h"
#include "test_tree_nodes.h"

namespace kestrune::second_order_twin {

struct Sums {
  uint64_t n = 0;
  double g = 0.0;
  double h = 0.0;
};

// The naive learner. Gradients and hessians are indexed by view row.
struct Twin {
  const DataView& view;
  const std::vector<double>& g;
  const std::vector<double>& h;
  const SecondOrderTreeOptions& o;
  TreeType type = TreeType::Cart;

  // G^2 / (2 (H + lambda)), written apart from second_order_score; it rounds as that
  // function's G (G / 2) / (H + lambda) does, since halving and doubling are exact.
  double score(const Sums& s) const {
    const double d = s.h + o.l2_regularization;
    return d > 0.0 ? s.g * s.g / (2.0 * d) : 0.0;
  }
  double weight(const Sums& s) const {
    const double d = s.h + o.l2_regularization;
    return d > 0.0 ? -s.g / d : 0.0;
  }
  bool admissible(const Sums& l, const Sums& r) const {
    const uint64_t msl = o.tree.min_samples_leaf;
    return l.n >= msl && r.n >= msl && l.h >= o.min_sum_hessian_in_leaf && r.h >= o.min_sum_hessian_in_leaf;
  }
  void add(Sums& s, uint32_t r) const {
    s.n += 1;
    s.g += g[r];
    s.h += h[r];
  }
  Sums sum(const std::vector<uint32_t>& rows) const {
    Sums s;
    for (uint32_t r : rows) add(s, r);
    return s;
  }
  // Whether row r goes left at threshold t. A numeric missing row holds the cap, above every
  // bin, so it goes left only at the threshold "missing" itself (never admissible: nothing is
  // left on the right); a boolean split sends false left, true and missing right.
  bool goes_left(size_t c, uint32_t r, uint16_t t) const {
    const uint16_t b = view.bin(c, r);
    return view.columns[c].boolean ? b == 0 : b <= t;
  }
  std::pair<Sums, Sums> sides(size_t c, const std::vector<uint32_t>& rows, uint16_t t) const {
    Sums l, r;
    for (uint32_t row : rows) add(goes_left(c, row, t) ? l : r, row);
    return {l, r};
  }
  // The bins the node's rows occupy, ascending (the missing bin, the cap, last).
  std::vector<uint16_t> occupied(size_t c, const std::vector<uint32_t>& rows) const {
    std::vector<uint16_t> bins;
    for (uint32_t r : rows) bins.push_back(view.bin(c, r));
    std::sort(bins.begin(), bins.end());
    bins.erase(std::unique(bins.begin(), bins.end()), bins.end());
    return bins;
  }
  // The thresholds the sweep may try: every occupied bin (Cart), the one drawn (Randomized),
  // "false" for a boolean column.
  std::vector<uint16_t> thresholds(size_t c, const std::vector<uint32_t>& rows) const {
    if (view.columns[c].boolean) return {0};
    std::vector<uint16_t> bins = occupied(c, rows);
    if (type != TreeType::Randomized) return bins;
    std::optional<uint16_t> drawn = choose_random_threshold_with_digest(bins, c, row_set_digest(rows),
                                                                         kRegressionThresholdSalt);
    return drawn ? std::vector<uint16_t>{*drawn} : std::vector<uint16_t>{};
  }
  // Every admissible threshold of column c with its gain, ascending.
  std::vector<std::pair<uint16_t, double>> gains(size_t c, const std::vector<uint32_t>& rows, double node_score) const {
    std::vector<std::pair<uint16_t, double>> out;
    for (uint16_t t : thresholds(c, rows)) {
      auto [l, r] = sides(c, rows, t);
      if (admissible(l, r)) out.push_back({t, score(l) + score(r) - node_score});
    }
    return out;
  }
  // The best threshold: the highest gain, the lowest threshold among equals.
  std::optional<SplitChoice> best(size_t c, const std::vector<uint32_t>& rows, double node_score) const {
    std::optional<SplitChoice> b;
    for (auto [t, gain] : gains(c, rows, node_score))
      if (!b || gain > b->score) b = SplitChoice{static_cast<uint32_t>(c), gain, t, MissingBranchDirection::Right};
    return b;
  }

  struct NodeChoice {
    std::optional<SplitChoice> split;
    bool canary_stop = false;
  };
  NodeChoice choose(const std::vector<uint32_t>& rows, size_t depth, double node_score,
                    std::optional<size_t> max_features) const {
    const uint64_t seed = max_features ? node_seed(o.tree.seed, depth, rows, kRegressionNodeSalt) : 0;
    std::vector<SplitChoice> choices;
    for (size_t c : candidate_feature_indices(view, max_features, seed))
      if (auto b = best(c, rows, node_score)) choices.push_back(*b);
    std::vector<double> ranking;
    std::vector<size_t> cols;
    for (const auto& ch : choices) {
      ranking.push_back(ch.score);
      cols.push_back(ch.feature_index);
    }
    const CanarySelection picked = select_best_non_canary(view, ranking, cols, o.tree.canary_filter);
    NodeChoice out;
    out.canary_stop = picked.canary_stop;
    if (picked.chosen) out.split = choices[*picked.chosen];
    return out;
  }

  // ---- the recursive grower (children numbered depth-first; compared by walking both trees)
  std::vector<NodeSpec> nodes;
  bool root_blocked = false;

  uint32_t grow(const std::vector<uint32_t>& rows, size_t depth) {
    const Sums s = sum(rows);
    NodeSpec node;
    node.value = weight(s);
    node.sample_count = s.n;
    const uint32_t at = push(node);
    if (!(s.h > 0.0) || depth >= o.tree.max_depth || rows.size() < o.tree.min_samples_split) return at;
    const NodeChoice pick = choose(rows, depth, score(s), o.tree.max_features);
    if (depth == 0) root_blocked = pick.canary_stop;
    if (!pick.split || !(pick.split->score > o.min_gain_to_split)) return at;
    const SplitChoice& ch = *pick.split;
    const auto [left, right] = split_rows(ch, rows);
    const uint32_t l = grow(left, depth + 1);
    const uint32_t r = grow(right, depth + 1);
    make_split(nodes[at], ch, rows, l, r);
    return at;
  }

  // The rows of a split's two sides, in the node's order.
  std::pair<std::vector<uint32_t>, std::vector<uint32_t>> split_rows(const SplitChoice& ch,
                                                                     const std::vector<uint32_t>& rows) const {
    std::vector<uint32_t> left, right;
    for (uint32_t r : rows) (goes_left(ch.feature_index, r, ch.threshold_bin) ? left : right).push_back(r);
    return {left, right};
  }
  // Turns a leaf's record into the split's.
  void make_split(NodeSpec& n, const SplitChoice& ch, const std::vector<uint32_t>& rows, uint32_t l,
                  uint32_t r) const {
    bool missing = false;
    for (uint32_t row : rows) missing = missing || view.binned_missing(ch.feature_index, row);
    n.kind = NodeKind::BinarySplit;
    n.feature_index = ch.feature_index;
    n.threshold_bin = ch.threshold_bin;
    n.missing_direction = missing ? MissingBranchDirection::Right : MissingBranchDirection::Node;
    n.left_child = l;
    n.right_child = r;
    n.impurity = score(sum(rows));
    n.gain = ch.score;
  }
  uint32_t push(const NodeSpec& n) {
    nodes.push_back(n);
    return static_cast<uint32_t>(nodes.size() - 1);
  }
};

inline std::vector<uint32_t> iota_rows(size_t n) {
  std::vector<uint32_t> rows(n);
  for (size_t i = 0; i < n; ++i) rows[i] = static_cast<uint32_t>(i);
  return rows;
}

// Columns of few distinct values (every fourth one boolean), some numeric values missing, and
// gradients that follow three of the columns (or nothing, `noise`). `dyadic`: gradients and
// hessians on a 1/16 grid (hessians from 0, so sides without hessian occur); otherwise
// arbitrary doubles.
struct Shape {
  size_t rows = 3000;
  size_t features = 7;
  size_t canaries = 0;
  double missing = 0.0;          // numeric columns
  double boolean_missing = 0.0;  // boolean columns
  bool dyadic = true;
  bool noise = false;
  uint32_t seed = 17;
};

struct Problem {
  Table table;
  std::vector<double> g, h;
};

inline Problem make_problem(const Shape& s) {
  std::mt19937 gen(s.seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::vector<double>> cols(s.features, std::vector<double>(s.rows));
  std::vector<double> g(s.rows), h(s.rows);
  for (size_t r = 0; r < s.rows; ++r) {
    for (size_t f = 0; f < s.features; ++f) {
      const bool boolean = f % 4 == 3;
      double v = boolean ? static_cast<double>(gen() % 2) : static_cast<double>(gen() % 40) / 3.0;
      if (u(gen) < (boolean ? s.boolean_missing : s.missing)) v = std::numeric_limits<double>::quiet_NaN();
      cols[f][r] = v;
    }
    const double x0 = std::isnan(cols[0][r]) ? 20.0 : cols[0][r];
    const double x1 = std::isnan(cols[1][r]) ? -1.0 : cols[1][r];
    double signal = (x0 > 6.0 ? 3.0 : -2.0) + (x1 > 9.0 ? 2.0 : 0.0) - 0.25 * x1;
    if (s.features > 3) signal += cols[3][r] == 1.0 ? 1.5 : std::isnan(cols[3][r]) ? -2.5 : 0.0;
    if (s.noise) signal = 0.0;
    if (s.dyadic) {
      g[r] = std::round(16.0 * signal + static_cast<double>(gen() % 33) - 16.0) / 16.0;
      h[r] = static_cast<double>(gen() % 17) / 16.0;
    } else {
      g[r] = signal + 2.0 * u(gen) - 1.0;
      h[r] = 0.5 + u(gen);
    }
  }
  return {Table::from_dense_columns(std::move(cols), std::vector<double>(s.rows, 0.0), s.rows, s.canaries,
                                    NumericBins::automatic()),
          std::move(g), std::move(h)};
}

// Walks both trees from their roots (the fast one numbers breadth-first or in split order, the
// twin depth-first).
inline void expect_same_tree(const std::vector<NodeSpec>& fast, const std::vector<NodeSpec>& twin) {
  ASSERT_EQ(fast.size(), twin.size());
  std::vector<std::pair<uint32_t, uint32_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [a, b] = stack.back();
    stack.pop_back();
    const NodeSpec& x = fast[a];
    const NodeSpec& y = twin[b];
    SCOPED_TRACE("fast node " + std::to_string(a));
    ASSERT_EQ(x.kind, y.kind);
    EXPECT_EQ(x.sample_count, y.sample_count);
    EXPECT_TRUE(bitwise_equal(x.value, y.value)) << x.value << " vs " << y.value;
    EXPECT_FALSE(x.variance.has_value());
    if (x.kind == NodeKind::Leaf) continue;
    ASSERT_EQ(x.feature_index, y.feature_index);
    ASSERT_EQ(x.threshold_bin, y.threshold_bin);
    EXPECT_EQ(x.missing_direction, y.missing_direction);
    EXPECT_TRUE(bitwise_equal(x.impurity, y.impurity)) << x.impurity << " vs " << y.impurity;
    EXPECT_TRUE(bitwise_equal(x.gain, y.gain)) << x.gain << " vs " << y.gain;
    stack.push_back({x.right_child, y.right_child});
    stack.push_back({x.left_child, y.left_child});
  }
}

// A boosting round's view of a problem: two rows in three of its table (a fixed draw), with
// those rows' derivatives and their lines gathered from the table's packed copy. Moving the
// record keeps the row map valid (it points into `storage`'s buffer).
struct SampledRows {
  DataView view;
  std::vector<uint32_t> storage;
  std::vector<double> g, h;
  PackedBins packed;
};

inline SampledRows sample_rows(const Problem& p) {
  SampledRows s;
  const DataView full = p.table.resolve();
  std::mt19937 gen(29);
  for (uint32_t r = 0; r < full.n_rows; ++r)
    if (gen() % 3 != 0) s.storage.push_back(r);
  for (uint32_t r : s.storage) {
    s.g.push_back(p.g[r]);
    s.h.push_back(p.h[r]);
  }
  s.view = full;
  s.view.row_map = s.storage.data();
  s.view.n_rows = s.storage.size();
  s.packed = PackedBins::gather(PackedBins::for_view(full, Parallel()), s.storage, Parallel());
  return s;
}

}  // namespace kestrune::second_order_twin
