// Best-first growth of second-order trees (max_leaves): against a brute-force twin that, before
// every split, evaluates every leaf afresh by summing its rows and splits the best one; against
// the depth-wise tree when both grow every passing split; on one and two threads; and with
// waiting leaves that give their histograms up.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/float_order.h"
#include "common/parallel.h"
#include "data/table.h"
#include "tree/histogram.h"
#include "tree/learners/second_order.h"
#include "test_tree_nodes.h"
#include "test_tree_second_order_twin.h"

namespace kestrune {
namespace {

using namespace second_order_twin;

enum class Ends { AtMaxLeaves, NoSplitPasses };

// The twin's best-first growth. Every step evaluates every leaf of the tree from its rows (no
// memory of earlier evaluations), takes the passing split with the largest gain (ties: the
// lowest node index) and appends its two children, left then right.
struct BestFirstTwin {
  const Twin& t;
  std::vector<NodeSpec> nodes;
  bool root_blocked = false;
  Ends ends = Ends::NoSplitPasses;

  struct Leaf {
    std::vector<uint32_t> rows;
    size_t depth = 0;
    uint32_t at = 0;
  };

  std::optional<SplitChoice> passing(const Leaf& leaf) {
    const Sums s = t.sum(leaf.rows);
    const SecondOrderTreeOptions& o = t.o;
    if (!(s.h > 0.0) || leaf.depth >= o.tree.max_depth || leaf.rows.size() < o.tree.min_samples_split)
      return std::nullopt;
    const Twin::NodeChoice pick = t.choose(leaf.rows, leaf.depth, t.score(s), o.tree.max_features);
    if (leaf.at == 0) root_blocked = pick.canary_stop;
    if (!pick.split || !(pick.split->score > o.min_gain_to_split)) return std::nullopt;
    return pick.split;
  }

  uint32_t push(const std::vector<uint32_t>& rows) {
    const Sums s = t.sum(rows);
    NodeSpec n;
    n.value = t.weight(s);
    n.sample_count = s.n;
    nodes.push_back(n);
    return static_cast<uint32_t>(nodes.size() - 1);
  }

  void grow(const std::vector<uint32_t>& all, size_t max_leaves) {
    std::vector<Leaf> leaves{{all, 0, push(all)}};
    for (;;) {
      std::optional<size_t> best;
      std::optional<SplitChoice> best_split;
      for (size_t i = 0; i < leaves.size(); ++i) {
        const std::optional<SplitChoice> s = passing(leaves[i]);
        if (!s) continue;
        const bool first = !best || s->score > best_split->score ||
                           (s->score == best_split->score && leaves[i].at < leaves[*best].at);
        if (first) {
          best = i;
          best_split = s;
        }
      }
      if (!best) return;
      if (leaves.size() >= max_leaves) {
        ends = Ends::AtMaxLeaves;
        return;
      }
      const Leaf parent = leaves[*best];
      auto [left, right] = t.split_rows(*best_split, parent.rows);
      const uint32_t l = push(left), r = push(right);
      t.make_split(nodes[parent.at], *best_split, parent.rows, l, r);
      leaves[*best] = Leaf{std::move(left), parent.depth + 1, l};
      leaves.push_back(Leaf{std::move(right), parent.depth + 1, r});
    }
  }
};

size_t leaf_count(const std::vector<NodeSpec>& nodes) {
  return static_cast<size_t>(
      std::count_if(nodes.begin(), nodes.end(), [](const NodeSpec& n) { return n.kind == NodeKind::Leaf; }));
}

size_t depth_of(const std::vector<NodeSpec>& nodes, uint32_t at = 0) {
  if (nodes[at].kind == NodeKind::Leaf) return 0;
  return 1 + std::max(depth_of(nodes, nodes[at].left_child), depth_of(nodes, nodes[at].right_child));
}

// Node for node, by index: the same numbering, records and bits.
void expect_same_nodes(const std::vector<NodeSpec>& fast, const std::vector<NodeSpec>& twin) {
  ASSERT_EQ(fast.size(), twin.size());
  for (size_t i = 0; i < fast.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const NodeSpec& x = fast[i];
    const NodeSpec& y = twin[i];
    ASSERT_EQ(x.kind, y.kind);
    EXPECT_EQ(x.sample_count, y.sample_count);
    EXPECT_TRUE(bitwise_equal(x.value, y.value)) << x.value << " vs " << y.value;
    if (x.kind == NodeKind::Leaf) continue;
    EXPECT_EQ(x.feature_index, y.feature_index);
    EXPECT_EQ(x.threshold_bin, y.threshold_bin);
    EXPECT_EQ(x.missing_direction, y.missing_direction);
    EXPECT_EQ(x.left_child, y.left_child);
    EXPECT_EQ(x.right_child, y.right_child);
    EXPECT_TRUE(bitwise_equal(x.impurity, y.impurity)) << x.impurity << " vs " << y.impurity;
    EXPECT_TRUE(bitwise_equal(x.gain, y.gain)) << x.gain << " vs " << y.gain;
    // Children come after their parent (the document writer and batch walks rely on it).
    EXPECT_GT(x.left_child, i);
    EXPECT_EQ(x.right_child, x.left_child + 1);
  }
}

struct Grown {
  SecondOrderTree tree;
  std::vector<NodeSpec> nodes;
};

Grown grow_fast(const DataView& view, const std::vector<double>& g, const std::vector<double>& h, TreeType type,
                const SecondOrderTreeOptions& o, size_t threads, const PackedBins* packed = nullptr) {
  std::optional<SecondOrderTree> out;
  auto ran = run_with_parallelism(threads, [&](const Parallel& par) {
    out = grow_second_order_tree(view, g, h, type, par, o, {}, packed);
  });
  EXPECT_TRUE(ran.ok());
  std::vector<NodeSpec> nodes = node_specs(out->tree.structure.nodes);
  return {std::move(*out), std::move(nodes)};
}

// ---- against the twin (dyadic problems: exact sums in any order)

struct TwinCase {
  const char* name;
  TreeType type = TreeType::Cart;
  SecondOrderTreeOptions o;
  Shape shape;
  Ends ends = Ends::AtMaxLeaves;
  bool sampled_view = false;           // a boosting round's row-mapped view and its gathered packed bins
  std::optional<size_t> kept_lists;    // waiting leaves may hold this many lists (default: every one)
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

// 3,000 dyadic rows, a tenth of the numeric values missing, max_leaves 12 and max_depth 11
// (what boosting sets without a depth of its own), unless `edit` says otherwise.
TwinCase twin_case(const char* name, size_t max_leaves, auto&& edit) {
  TwinCase c;
  c.name = name;
  c.o.max_leaves = max_leaves;
  c.o.tree.max_depth = max_leaves - 1;
  c.o.tree.seed = 41;
  c.shape.missing = 0.1;
  edit(c, c.o.tree);
  return c;
}

class BestFirstTwinGrowth : public ::testing::TestWithParam<TwinCase> {};

TEST_P(BestFirstTwinGrowth, SameTreeNodeForNodeOnOneAndTwoThreads) {
  const TwinCase& c = GetParam();
  SecondOrderTreeOptions o = c.o;
  const Problem p = make_problem(c.shape);
  const DataView full = p.table.resolve();
  DataView view = full;
  std::vector<double> g = p.g, h = p.h;
  PackedBins gathered;
  SampledRows sampled;
  if (c.sampled_view) {
    sampled = sample_rows(p);
    view = sampled.view;
    g = sampled.g;
    h = sampled.h;
    gathered = std::move(sampled.packed);
  }
  if (c.kept_lists) {
    const HistogramLayout layout = HistogramLayout::for_view(view, 1);
    o.waiting_list_bytes = *c.kept_lists * layout.total_cells * sizeof(SecondOrderHistogramBin);
  }

  const Twin twin{view, g, h, o, c.type};
  BestFirstTwin naive{twin};
  naive.grow(iota_rows(view.n_rows), *o.max_leaves);
  // The fixture ends the way the case says: at max_leaves with splits left, or with none left.
  EXPECT_EQ(naive.ends, c.ends);
  if (c.ends == Ends::AtMaxLeaves) EXPECT_EQ(leaf_count(naive.nodes), *o.max_leaves);
  if (c.ends == Ends::NoSplitPasses) EXPECT_LT(leaf_count(naive.nodes), *o.max_leaves);
  EXPECT_LE(depth_of(naive.nodes), o.tree.max_depth);
  if (c.shape.noise) EXPECT_TRUE(naive.root_blocked);
  // The blocked root's re-check: the root's choice again with every feature as a candidate.
  bool noise_beats_all = naive.root_blocked;
  if (naive.root_blocked && o.tree.max_features) {
    const std::vector<uint32_t> all = iota_rows(view.n_rows);
    noise_beats_all = twin.choose(all, 0, twin.score(twin.sum(all)), std::nullopt).canary_stop;
  }

  for (size_t threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const Grown fast = grow_fast(view, g, h, c.type, o, threads, c.sampled_view ? &gathered : nullptr);
    EXPECT_EQ(fast.tree.root_canary_blocked, naive.root_blocked);
    EXPECT_EQ(fast.tree.noise_beats_every_feature, noise_beats_all);
    expect_same_nodes(fast.nodes, naive.nodes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BestFirstTwinGrowth,
    ::testing::Values(
        twin_case("one_leaf", 1, [](TwinCase&, TreeOptions& t) { t.max_depth = 5; }),
        twin_case("stump", 2, [](TwinCase&, TreeOptions& t) { t.max_depth = 5; }),
        twin_case("twelve_leaves", 12, [](TwinCase&, TreeOptions&) {}),
        twin_case("thirty_one_leaves_no_missing", 31, [](TwinCase& c, TreeOptions&) { c.shape.missing = 0.0; }),
        // 31 leaves allowed, but depth 2 holds at most 4.
        twin_case("max_depth_binds", 31,
                  [](TwinCase& c, TreeOptions& t) {
                    t.max_depth = 2;
                    c.ends = Ends::NoSplitPasses;
                  }),
        twin_case("min_gain_stops_early", 64,
                  [](TwinCase& c, TreeOptions&) {
                    c.o.min_gain_to_split = 40.0;
                    c.ends = Ends::NoSplitPasses;
                  }),
        twin_case("min_samples_and_hessian", 10,
                  [](TwinCase& c, TreeOptions& t) {
                    t.min_samples_leaf = 40;
                    t.min_samples_split = 150;
                    c.o.l2_regularization = 3.5;
                    c.o.min_sum_hessian_in_leaf = 6.0;
                  }),
        twin_case("canaries", 12, [](TwinCase& c, TreeOptions&) { c.shape.canaries = 2; }),
        twin_case("canary_fraction_feature_subset", 12,
                  [](TwinCase& c, TreeOptions& t) {
                    t.max_features = 2;
                    t.canary_filter = CanaryFilter::top_fraction(0.5);
                    c.shape.canaries = 1;
                  }),
        twin_case("noise_blocks_root", 8,
                  [](TwinCase& c, TreeOptions& t) {
                    t.max_features = 1;
                    c.shape.canaries = 2;
                    c.shape.noise = true;
                    c.ends = Ends::NoSplitPasses;
                  }),
        twin_case("randomized", 15, [](TwinCase& c, TreeOptions&) { c.type = TreeType::Randomized; }),
        twin_case("sampled_view", 12, [](TwinCase& c, TreeOptions&) { c.sampled_view = true; }),
        // Waiting leaves past the budget give their lists up; their children build from rows.
        twin_case("no_list_kept", 20, [](TwinCase& c, TreeOptions&) { c.kept_lists = 0; }),
        twin_case("three_lists_kept", 20, [](TwinCase& c, TreeOptions&) { c.kept_lists = 3; })),
    [](const auto& info) { return std::string(info.param.name); });

// Two leaves whose splits gain exactly the same: the one created first (the lower index) goes
// first. The rows of x0 = 1 mirror those of x0 = 0 with negated gradients, so the root splits
// on x0 (x1 gains nothing over both halves) and its children's x1 splits gain the same.
TEST(BestFirstGrowth, EqualGainsSplitTheLeafCreatedFirst) {
  std::vector<std::vector<double>> cols(2);
  std::vector<double> g, h;
  for (int x1 = 0; x1 < 8; ++x1) {
    for (int copy = 0; copy < 4; ++copy) {
      for (double x0 : {0.0, 1.0}) {
        const double v = 1.0 + (x1 < 3 ? 1.5 : -0.25) + 0.125 * copy;
        cols[0].push_back(x0);
        cols[1].push_back(x1);
        g.push_back(x0 == 0.0 ? v : -v);
        h.push_back(1.0);
      }
    }
  }
  const size_t n = g.size();
  const Table table =
      Table::from_dense_columns(std::move(cols), std::vector<double>(n, 0.0), n, 0, NumericBins::automatic());
  const DataView view = table.resolve();
  SecondOrderTreeOptions o;
  o.tree.max_depth = 5;
  for (size_t max_leaves : {3, 4}) {
    SCOPED_TRACE(std::to_string(max_leaves) + " leaves");
    o.max_leaves = max_leaves;
    const Twin twin{view, g, h, o, TreeType::Cart};
    BestFirstTwin naive{twin};
    naive.grow(iota_rows(n), max_leaves);
    const Grown fast = grow_fast(view, g, h, TreeType::Cart, o, 2);
    expect_same_nodes(fast.nodes, naive.nodes);
    const std::vector<NodeSpec>& t = fast.nodes;
    ASSERT_EQ(t.size(), 2 * max_leaves - 1);
    EXPECT_EQ(t[0].feature_index, 0u);
    EXPECT_EQ(t[1].kind, NodeKind::BinarySplit);
    EXPECT_EQ(t[1].left_child, 3u);
    EXPECT_EQ(t[2].kind, max_leaves == 3 ? NodeKind::Leaf : NodeKind::BinarySplit);
    if (max_leaves == 4) EXPECT_TRUE(bitwise_equal(t[1].gain, t[2].gain));
  }
}

// ---- arbitrary doubles

Problem arbitrary_problem(uint32_t seed) {
  return make_problem({.rows = 4000, .features = 7, .canaries = 1, .missing = 0.1, .dyadic = false, .seed = seed});
}

// Leaf-wise trees bounded by max_leaves alone, on one and two threads, with and without lists
// kept for the waiting leaves (sums that round in any order of additions must still agree).
TEST(BestFirstGrowth, ArbitraryDoublesGrowTheSameTreeOnOneAndTwoThreads) {
  const Problem p = arbitrary_problem(8);
  const DataView view = p.table.resolve();
  for (size_t kept_bytes : {size_t{256} << 20, size_t{0}}) {
    for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
      SCOPED_TRACE(std::to_string(kept_bytes) + (type == TreeType::Cart ? " cart" : " randomized"));
      SecondOrderTreeOptions o;
      o.max_leaves = 40;
      o.tree.max_depth = 39;
      o.waiting_list_bytes = kept_bytes;
      const Grown one = grow_fast(view, p.g, p.h, type, o, 1);
      const Grown two = grow_fast(view, p.g, p.h, type, o, 2);
      EXPECT_EQ(leaf_count(one.nodes), 40u);
      // Leaf-wise indeed: deeper than a balanced tree of 40 leaves.
      EXPECT_GT(depth_of(one.nodes), 6u);
      expect_same_nodes(two.nodes, one.nodes);
    }
  }
}

// When max_leaves does not bind, best first and depth-wise make the same splits: every node's
// rows sit in the same order and its histograms come from the same builds and subtractions,
// so the trees agree to the bit (numbered in another order), also on arbitrary doubles and with
// builders, oblique splits and canaries in the choice.
TEST(BestFirstGrowth, SameTreeAsDepthWiseWhenMaxLeavesDoesNotBind) {
  const Problem p = arbitrary_problem(12);
  const DataView view = p.table.resolve();
  struct Case {
    const char* name;
    TreeType type = TreeType::Cart;
    size_t max_depth = 4;
    std::optional<size_t> max_features;
    SplitStrategy split = SplitStrategy::AxisAligned;
    BuilderStrategy builder = BuilderStrategy::Greedy;
  };
  const Case cases[] = {
      {"cart depth 4"},
      {"cart depth 6", TreeType::Cart, 6},
      {"randomized feature subset", TreeType::Randomized, 5, 5},
      {"oblique", TreeType::Cart, 3, std::nullopt, SplitStrategy::Oblique},
      {"lookahead", TreeType::Cart, 4, std::nullopt, SplitStrategy::AxisAligned, BuilderStrategy::Lookahead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecondOrderTreeOptions o;
    o.tree.max_depth = c.max_depth;
    o.tree.max_features = c.max_features;
    o.tree.split_strategy = c.split;
    o.tree.builder = c.builder;
    o.tree.lookahead_depth = 2;
    o.tree.seed = 5;
    const Grown depth_wise = grow_fast(view, p.g, p.h, c.type, o, 2);
    o.max_leaves = size_t{1} << c.max_depth;
    const Grown best_first = grow_fast(view, p.g, p.h, c.type, o, 2);
    EXPECT_EQ(depth_of(depth_wise.nodes), c.max_depth);
    EXPECT_EQ(best_first.tree.root_canary_blocked, depth_wise.tree.root_canary_blocked);
    expect_same_tree(best_first.nodes, depth_wise.nodes);
  }
}

}  // namespace
}  // namespace kestrune
