// Second-order learner against a naive twin: every threshold's (G, H) summed straight from the
// node's rows (no histogram, no prefix sums, no parent-minus-child), Newton scores written out
// again, and a recursive grower on top of them. The twin borrows only what picks rows and
// candidates (node_seed, candidate_feature_indices, the randomized draw, select_best_non_canary),
// so a disagreement points at the statistics, the sweep or the frontier bookkeeping.
//
// Exact or tolerant. The fast code adds a node's rows bin by bin, then prefix-sums the bins and
// takes the right side as total minus left; the twin adds the rows of each side directly. Those
// orders differ, so on arbitrary doubles the sums round differently and only a tolerance holds.
// The growth cases use gradients and hessians that are multiples of 1/16 and small: every sum of
// them is exact in any order, both sides see the same (G, H) and the same score arithmetic, and
// the trees must then agree bit for bit (gains, scores, weights).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/float_order.h"
#include "common/hash.h"
#include "common/parallel.h"
#include "data/table.h"
#include "tree/canary_selection.h"
#include "tree/candidates.h"
#include "tree/histogram.h"
#include "tree/learners/regression_scoring.h"
#include "tree/learners/second_order.h"
#include "test_tree_nodes.h"

namespace kestrune {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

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
    std::vector<uint32_t> left, right;
    bool missing = false;
    for (uint32_t r : rows) {
      (goes_left(ch.feature_index, r, ch.threshold_bin) ? left : right).push_back(r);
      missing = missing || view.binned_missing(ch.feature_index, r);
    }
    const uint32_t l = grow(left, depth + 1);
    const uint32_t r = grow(right, depth + 1);
    NodeSpec& n = nodes[at];
    n.kind = NodeKind::BinarySplit;
    n.feature_index = ch.feature_index;
    n.threshold_bin = ch.threshold_bin;
    n.missing_direction = missing ? MissingBranchDirection::Right : MissingBranchDirection::Node;
    n.left_child = l;
    n.right_child = r;
    n.impurity = score(s);
    n.gain = ch.score;
    return at;
  }
  uint32_t push(const NodeSpec& n) {
    nodes.push_back(n);
    return static_cast<uint32_t>(nodes.size() - 1);
  }
};

std::vector<uint32_t> iota_rows(size_t n) {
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

Problem make_problem(const Shape& s) {
  std::mt19937 gen(s.seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::vector<double>> cols(s.features, std::vector<double>(s.rows));
  std::vector<double> g(s.rows), h(s.rows);
  for (size_t r = 0; r < s.rows; ++r) {
    for (size_t f = 0; f < s.features; ++f) {
      const bool boolean = f % 4 == 3;
      double v = boolean ? static_cast<double>(gen() % 2) : static_cast<double>(gen() % 40) / 3.0;
      if (u(gen) < (boolean ? s.boolean_missing : s.missing)) v = kNaN;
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

// ---- the sweep of one column

SecondOrderTreeOptions options_with(size_t min_samples_leaf, double l2, double min_hessian) {
  SecondOrderTreeOptions o;
  o.tree.min_samples_leaf = min_samples_leaf;
  o.l2_regularization = l2;
  o.min_sum_hessian_in_leaf = min_hessian;
  return o;
}

struct SweepTally {
  size_t splits = 0, none = 0, ties = 0;
};

// The fast sweep of column c over `rows` against the twin's. `exact`: the problem is dyadic,
// so choices and gains must be identical.
void expect_column_matches(const DataView& view, const Problem& p, const SecondOrderTreeOptions& o, TreeType type,
                           const std::vector<uint32_t>& rows, size_t c, bool exact, SweepTally& tally) {
  SCOPED_TRACE("column " + std::to_string(c) + (type == TreeType::Cart ? " cart" : " randomized"));
  const Twin twin{view, p.g, p.h, o, type};
  const Sums s = twin.sum(rows);
  const double node_score = twin.score(s);
  if (exact) EXPECT_TRUE(bitwise_equal(node_score, second_order_score(s.g, s.h, o.l2_regularization)));
  SecondOrderColumnContext ctx;
  ctx.view = &view;
  ctx.tree_type = type;
  ctx.options = &o;
  ctx.node_score = node_score;
  ctx.row_digest = row_set_digest(rows);
  const auto hist = build_feature_histogram_for_feature(view, c, rows, SecondOrderStats{p.g.data(), p.h.data()});
  const std::optional<SplitChoice> fast = score_feature_from_hist(ctx, c, hist.view());
  const std::optional<SplitChoice> naive = twin.best(c, rows, node_score);
  EXPECT_EQ(fast.has_value(), naive.has_value());
  if (!fast || !naive) {
    ++tally.none;
    return;
  }
  ++tally.splits;
  EXPECT_EQ(fast->feature_index, c);
  if (exact) {
    EXPECT_EQ(fast->threshold_bin, naive->threshold_bin);
    EXPECT_TRUE(bitwise_equal(fast->score, naive->score)) << fast->score << " vs " << naive->score;
    return;
  }
  // Sums that round differently move a gain by a few ulps of the side scores:
  // gain = S(l) + S(r) - S(node), and S(l) + S(r) = gain + S(node). (Measured: 3e-15 of
  // that scale.)
  const double tol = 1e-12 * (std::fabs(naive->score) + 2.0 * node_score + 1.0);
  EXPECT_NEAR(fast->score, naive->score, tol);
  if (fast->threshold_bin == naive->threshold_bin) return;
  // A near tie may fall either way, but only between thresholds the twin ranks equal too.
  ++tally.ties;
  double at_fast = -1.0;
  for (auto [t, gain] : twin.gains(c, rows, node_score))
    if (t == fast->threshold_bin) at_fast = gain;
  EXPECT_NEAR(at_fast, naive->score, tol);
}

// Every column of two nodes (all rows in order; a shuffled third of them), Cart and Randomized,
// under settings that make thresholds inadmissible by count and by hessian.
SweepTally sweep_against_twin(const Problem& p, bool exact) {
  const SecondOrderTreeOptions settings[] = {options_with(1, 1.0, 0.001), options_with(7, 0.0, 0.0),
                                             options_with(1, 3.5, 40.0)};
  const DataView view = p.table.resolve();
  std::vector<uint32_t> some = iota_rows(view.n_rows);
  std::shuffle(some.begin(), some.end(), std::mt19937(5));
  some.resize(some.size() / 3);
  SweepTally tally;
  for (const std::vector<uint32_t>& rows : {iota_rows(view.n_rows), some})
    for (const SecondOrderTreeOptions& o : settings)
      for (TreeType type : {TreeType::Cart, TreeType::Randomized})
        for (size_t c = 0; c < view.binned_count; ++c) expect_column_matches(view, p, o, type, rows, c, exact, tally);
  return tally;
}

TEST(SecondOrderTwinSweep, EveryColumnMatchesTheHistogramSweep) {
  for (bool dyadic : {true, false}) {
    SCOPED_TRACE(dyadic ? "dyadic" : "arbitrary doubles");
    const SweepTally tally = sweep_against_twin(
        make_problem({.rows = 2000, .features = 8, .canaries = 1, .missing = 0.1, .dyadic = dyadic, .seed = 3}), dyadic);
    // Both outcomes occur, and ties are rare enough that the comparison says something.
    EXPECT_GT(tally.splits, 50u);
    EXPECT_GT(tally.none, 5u);
    EXPECT_LT(tally.ties, 5u);
  }
}

// Each column's best threshold with min_samples_leaf and min_sum_hessian_in_leaf set to exactly
// its smaller side (still admissible: the bounds are inclusive) and just above it (the next
// best wins): the edges random settings hardly ever hit.
TEST(SecondOrderTwinSweep, ThresholdsOnTheEdgeOfAdmissibility) {
  const Problem p = make_problem({.rows = 600, .features = 8, .missing = 0.1, .seed = 6});
  const DataView view = p.table.resolve();
  const std::vector<uint32_t> rows = iota_rows(view.n_rows);
  const SecondOrderTreeOptions plain;
  SweepTally tally;
  for (size_t c = 0; c < view.binned_count; ++c) {
    const Twin twin{view, p.g, p.h, plain, TreeType::Cart};
    const std::optional<SplitChoice> best = twin.best(c, rows, twin.score(twin.sum(rows)));
    ASSERT_TRUE(best.has_value());
    const auto [l, r] = twin.sides(c, rows, best->threshold_bin);
    const uint64_t n = std::min(l.n, r.n);
    const double h = std::min(l.h, r.h);
    for (const SecondOrderTreeOptions& o : {options_with(n, 1.0, 0.0), options_with(n + 1, 1.0, 0.0),
                                            options_with(1, 1.0, h), options_with(1, 1.0, std::nextafter(h, 1e300))})
      expect_column_matches(view, p, o, TreeType::Cart, rows, c, true, tally);
  }
  EXPECT_GT(tally.splits, 3 * view.binned_count);
}

// Boolean columns with missing rows: the partition sends those rows right with the true rows,
// and the gain and the side checks must count them there too (they once counted on neither side).
TEST(SecondOrderTwinSweep, BooleanColumnsCountMissingRowsOnTheRight) {
  sweep_against_twin(make_problem({.rows = 2000, .features = 8, .boolean_missing = 0.15, .seed = 4}), true);
}

// ---- whole trees

// Walks both trees from their roots (the fast one numbers breadth-first, the twin depth-first).
void expect_same_tree(const std::vector<NodeSpec>& fast, const std::vector<NodeSpec>& twin) {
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

struct GrowCase {
  const char* name;
  TreeType type = TreeType::Cart;
  SecondOrderTreeOptions o;
  Shape shape;
  bool sampled_view = false;  // a boosting round's row-mapped view with its gathered packed bins
};

void PrintTo(const GrowCase& c, std::ostream* os) { *os << c.name; }

// Depth 6 and 3,000 dyadic rows, a tenth of the numeric values missing, unless `edit` says otherwise.
GrowCase grow_case(const char* name, auto&& edit) {
  GrowCase c;
  c.name = name;
  c.o.tree.max_depth = 6;
  c.o.tree.seed = 41;
  c.shape.missing = 0.1;
  edit(c, c.o.tree);
  return c;
}

class SecondOrderTwinGrowth : public ::testing::TestWithParam<GrowCase> {};

TEST_P(SecondOrderTwinGrowth, SameTreeOnOneAndTwoThreads) {
  const GrowCase& c = GetParam();
  const SecondOrderTreeOptions& o = c.o;
  const Problem p = make_problem(c.shape);
  const DataView full = p.table.resolve();
  DataView view = full;
  std::vector<uint32_t> storage;
  std::vector<double> g = p.g, h = p.h;
  PackedBins gathered;
  if (c.sampled_view) {
    std::mt19937 gen(29);
    for (uint32_t r = 0; r < full.n_rows; ++r)
      if (gen() % 3 != 0) storage.push_back(r);
    view.row_map = storage.data();
    view.n_rows = storage.size();
    g.clear();
    h.clear();
    for (uint32_t r : storage) {
      g.push_back(p.g[r]);
      h.push_back(p.h[r]);
    }
    gathered = PackedBins::gather(PackedBins::for_view(full, Parallel()), storage, Parallel());
    ASSERT_FALSE(gathered.empty());
  }

  Twin twin{view, g, h, o, c.type};
  const std::vector<uint32_t> all = iota_rows(view.n_rows);
  twin.grow(all, 0);
  // The fixtures grow real trees, or (noise) stop at a root where a canary wins.
  if (c.shape.noise) {
    EXPECT_TRUE(twin.root_blocked);
  } else {
    EXPECT_GE(twin.nodes.size(), std::min<size_t>(15, (size_t{2} << o.tree.max_depth) - 1));
  }
  // The blocked root's re-check: the root's choice again with every feature as a candidate.
  bool noise_beats_all = twin.root_blocked;
  if (twin.root_blocked && o.tree.max_features) {
    const Sums s = twin.sum(all);
    noise_beats_all = twin.choose(all, 0, twin.score(s), std::nullopt).canary_stop;
  }

  for (size_t threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::optional<SecondOrderTree> fast;
    auto ran = run_with_parallelism(threads, [&](const Parallel& par) {
      fast = grow_second_order_tree(view, g, h, c.type, par, o, {}, c.sampled_view ? &gathered : nullptr);
    });
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(fast->root_canary_blocked, twin.root_blocked);
    EXPECT_EQ(fast->noise_beats_every_feature, noise_beats_all);
    expect_same_tree(node_specs(fast->tree.structure.nodes), twin.nodes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondOrderTwinGrowth,
    ::testing::Values(
        grow_case("stump", [](GrowCase&, TreeOptions& t) { t.max_depth = 1; }),
        grow_case("depth2_no_packed_copy", [](GrowCase&, TreeOptions& t) { t.max_depth = 2; }),
        grow_case("depth5", [](GrowCase&, TreeOptions& t) { t.max_depth = 5; }),
        grow_case("depth9_msl5_no_l2_no_min_hessian",
                  [](GrowCase& c, TreeOptions& t) {
                    t.max_depth = 9;
                    t.min_samples_leaf = 5;
                    c.o.l2_regularization = 0.0;
                    c.o.min_sum_hessian_in_leaf = 0.0;
                  }),
        grow_case("l2_min_hessian_min_gain",
                  [](GrowCase& c, TreeOptions&) {
                    c.o.l2_regularization = 3.5;
                    c.o.min_sum_hessian_in_leaf = 6.0;
                    c.o.min_gain_to_split = 0.75;
                  }),
        grow_case("min_samples_split_no_missing",
                  [](GrowCase& c, TreeOptions& t) {
                    t.max_depth = 8;
                    t.min_samples_split = 60;
                    c.shape.missing = 0.0;
                  }),
        grow_case("canaries_top1", [](GrowCase& c, TreeOptions& t) { t.max_depth = 8; c.shape.canaries = 2; }),
        grow_case("canaries_top_fraction_subset",
                  [](GrowCase& c, TreeOptions& t) {
                    t.max_features = 2;
                    t.canary_filter = CanaryFilter::top_fraction(0.5);
                    c.shape.canaries = 1;
                  }),
        grow_case("feature_subset", [](GrowCase&, TreeOptions& t) { t.max_depth = 7; t.max_features = 3; }),
        grow_case("noise_blocks_root",
                  [](GrowCase& c, TreeOptions& t) {
                    t.max_features = 1;
                    c.shape.canaries = 2;
                    c.shape.noise = true;
                  }),
        grow_case("randomized", [](GrowCase& c, TreeOptions& t) { t.max_depth = 7; c.type = TreeType::Randomized; }),
        grow_case("randomized_canaries_subset",
                  [](GrowCase& c, TreeOptions& t) {
                    t.max_features = 3;
                    t.canary_filter = CanaryFilter::top(3);
                    c.type = TreeType::Randomized;
                    c.shape.canaries = 1;
                  }),
        grow_case("sampled_view", [](GrowCase& c, TreeOptions&) { c.sampled_view = true; }),
        grow_case("sampled_view_randomized_subset",
                  [](GrowCase& c, TreeOptions& t) {
                    t.max_features = 4;
                    c.type = TreeType::Randomized;
                    c.sampled_view = true;
                  })),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune
