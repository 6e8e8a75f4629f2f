// Regression tree growth through a real Table: leaf conditions, node records, completion
// order, target errors, and thread-count independence.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "common/float_order.h"
#include "common/hash.h"
#include "common/parallel.h"
#include "data/table.h"
#include "tree/impurity.h"
#include "tree/candidates.h"
#include "tree/learners/regressor.h"
#include "test_tree_nodes.h"

namespace kestrune {
namespace {

// The row count comes from the target length, so every column passed in must hold y.size() values;
// canaries stays 0 unless a test asks for canary columns.
Table make_table(std::vector<std::vector<double>> columns, std::vector<double> y, size_t canaries = 0) {
  size_t n = y.size();
  return Table::from_dense_columns(std::move(columns), std::move(y), n, canaries, NumericBins::automatic());
}

// The learner's result is built inside the callback, so it is parked in an optional and moved out
// afterwards. A failure of run_with_parallelism itself is reported as a test failure, apart from
// any TargetError in the result. Only the thread count differs between calls with the same table
// and options.
Result<DecisionTreeRegressor, TargetError> train(const Table& t, const TreeOptions& o, Criterion crit = Criterion::Mean,
                                                 TreeType type = TreeType::Cart, size_t threads = 1) {
  std::optional<Result<DecisionTreeRegressor, TargetError>> out;
  auto done = run_with_parallelism(threads, [&](const Parallel& par) { out.emplace(train_regressor(t, type, crit, par, o)); });
  EXPECT_TRUE(done.ok());
  return std::move(*out);
}

// The root index is stored separately from the node arrays; in these tests it is always checked to
// be the last node, since nodes are stored in completion order.
NodeSpec root_of(const DecisionTreeRegressor& m) { return node_at(m.structure.nodes, m.structure.root); }

// Runs `body` on a thread whose stack holds `bytes`.
void on_small_stack(size_t bytes, std::function<void()> body) {
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // needs. body is passed by address, and that address stays valid because pthread_join waits for
  // the thread before body goes out of scope. A failed ASSERT returns from this helper early,
  // before the thread is created.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Targets doubling with x: every split peels off the top bin, so the tree is a chain as deep
// as the column has bins (127). Growth keeps its pending nodes off the thread's stack, so even a
// small stack holds it.
TEST(RegressorTraining, ChainTreeGrowsOnASmallStack) {
  // y = 2^(i/2) doubles every second row; the last row gives 2^499, whose square 2^998 is still
  // below the double limit, so sums of squares stay finite.
  std::vector<double> x, y;
  for (int i = 0; i < 1000; ++i) {
    x.push_back(i);
    y.push_back(std::ldexp(1.0, i / 2));  // squares stay finite
  }
  Table t = make_table({x}, y);
  TreeOptions o;
  // A depth limit this large means only the column's bins, not max_depth, end the chain.
  o.max_depth = 100000;
  std::optional<Result<DecisionTreeRegressor, TargetError>> out;
  // A default Parallel() is passed directly, so training runs on the small-stack thread itself
  // rather than through run_with_parallelism.
  on_small_stack(64 * 1024, [&] { out.emplace(train_regressor(t, TreeType::Cart, Criterion::Mean, Parallel(), o)); });
  ASSERT_TRUE(out && out->ok());
  const TreeNodes& nodes = (*out)->structure.nodes;
  size_t deepest = 0;
  std::vector<size_t> depth(nodes.size(), 0);
  // Every child index is below its parent's, so walking from the last index down sets a parent's
  // depth before its children are reached; the root starts at depth 0.
  for (size_t i = nodes.size(); i-- > 0;) {  // completion order: children before their parent
    deepest = std::max(deepest, depth[i]);
    if (nodes.kind[i] == NodeKind::BinarySplit) {
      ASSERT_LT(nodes.left_child[i], i);
      ASSERT_LT(nodes.right_child[i], i);
      depth[nodes.left_child[i]] = depth[nodes.right_child[i]] = depth[i] + 1;
    }
  }
  EXPECT_EQ((*out)->structure.root, nodes.size() - 1);
  // A depth above 100 shows the tree really is a long chain and not a balanced tree.
  EXPECT_GT(deepest, 100u);
}

TEST(RegressorTraining, AllTargetsEqualGiveOneLeafWithZeroVariance) {
  // With identical targets no split can lower the loss, so for both criteria the root stays a leaf
  // with zero variance.
  Table t = make_table({{1, 2, 3, 4, 5}}, {3.5, 3.5, 3.5, 3.5, 3.5});
  for (Criterion crit : {Criterion::Mean, Criterion::Median}) {
    auto m = train(t, TreeOptions{}, crit);
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->structure.nodes.size(), 1u);
    const NodeSpec& leaf = root_of(*m);
    EXPECT_EQ(leaf.kind, NodeKind::Leaf);
    EXPECT_EQ(leaf.value, 3.5);
    EXPECT_EQ(leaf.variance, std::optional<double>(0.0));
    EXPECT_EQ(leaf.sample_count, 5u);
  }
}

TEST(RegressorTraining, LeafConditionsStopGrowth) {
  // x = 0..7, y = x^2: any split would help.
  std::vector<double> x, y;
  // Eight rows with targets 0, 1, 4, ..., 49; without limits the tree would keep splitting.
  for (int i = 0; i < 8; ++i) x.push_back(i), y.push_back(i * i);
  Table t = make_table({x}, y);
  struct Case {
    const char* name;
    std::function<void(TreeOptions&)> set;
    size_t nodes;
  };
  // Expected counts: max_depth 1 gives root plus two leaves. min_samples_leaf 5 blocks every split
  // of 8 rows, since one side always has 4 or fewer. min_samples_split 9 exceeds the 8 rows.
  // min_samples_leaf 4 allows only the 4/4 split, and neither child of 4 rows can be split again.
  const Case cases[] = {
      {"max_depth 1: one split, two leaves", [](TreeOptions& o) { o.max_depth = 1; }, 3},
      {"min_samples_leaf above half the rows", [](TreeOptions& o) { o.min_samples_leaf = 5; }, 1},
      {"min_samples_split above the row count", [](TreeOptions& o) { o.min_samples_split = 9; }, 1},
      {"min_samples_leaf 4: exactly one split", [](TreeOptions& o) { o.min_samples_leaf = 4; }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeOptions o;
    c.set(o);
    for (Criterion crit : {Criterion::Mean, Criterion::Median}) {
      auto m = train(t, o, crit);
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(m->structure.nodes.size(), c.nodes);
      EXPECT_EQ(m->structure.root, c.nodes - 1);
      // Every node stored before the root is a leaf, so each case holds at most one split.
      for (size_t i = 0; i + 1 < m->structure.nodes.size(); ++i)
        EXPECT_EQ(m->structure.nodes.kind[i], NodeKind::Leaf);
    }
  }
}

TEST(RegressorTraining, MedianNodeValueOfEvenCount) {
  Table t = make_table({{1, 2, 3, 4}}, {1, 2, 10, 20});
  TreeOptions o;
  // min_samples_split 5 is above the 4 rows, so the root stays a leaf and its value can be checked
  // directly.
  o.min_samples_split = 5;
  auto m = train(t, o, Criterion::Median);
  ASSERT_TRUE(m.ok());
  // The median of an even count averages the middle two values: (2 + 10) / 2 = 6.
  EXPECT_EQ(root_of(*m).value, 6.0);
  // Variance is taken around the mean even under the median criterion: sum of squares 1 + 4 + 100
  // + 400 = 505, so 505/4 - 8.25^2.
  EXPECT_EQ(root_of(*m).variance, std::optional<double>(505.0 / 4.0 - 8.25 * 8.25));
  auto mean = train(t, o, Criterion::Mean);
  EXPECT_EQ(root_of(*mean).value, 8.25);
}

TEST(RegressorTraining, ScoreOfExactlyZeroDoesNotSplit) {
  // Either side of the only threshold holds {0, 10}: parent 100 - (50 + 50) = 0.
  for (auto column : {std::vector<double>{0, 1, 0, 1}, std::vector<double>{5, 7, 5, 7}}) {
    Table t = make_table({column}, {0, 0, 10, 10});
    for (Criterion crit : {Criterion::Mean, Criterion::Median}) {
      auto m = train(t, TreeOptions{}, crit);
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(m->structure.nodes.size(), 1u);
    }
  }
}

TEST(RegressorTraining, BinarySplitRecordsFalseLeftThresholdZero) {
  // false rows 1, 3; true rows 10, 12.
  Table t = make_table({{1, 0, 1, 0}}, {10, 1, 12, 3});
  ASSERT_TRUE(t.is_binary_binned_feature(0));
  TreeOptions o;
  o.max_depth = 1;
  auto m = train(t, o);
  ASSERT_TRUE(m.ok());
  const auto& nodes = m->structure.nodes;
  ASSERT_EQ(nodes.size(), 3u);
  // With three nodes in completion order, the root is at index 2 and its children are at 0 and 1.
  const NodeSpec& root = node_at(nodes, 2);
  EXPECT_EQ(root.kind, NodeKind::BinarySplit);
  // False rows (x = 0) go left at threshold bin 0. Because no value is missing, the missing
  // direction stays Node.
  EXPECT_EQ(root.threshold_bin, 0);
  EXPECT_EQ(root.missing_direction, MissingBranchDirection::Node);
  EXPECT_EQ(root.value, 6.5);
  EXPECT_EQ(root.variance, std::optional<double>(254.0 / 4.0 - 6.5 * 6.5));
  // Impurity is total squared error, not a mean: 254 - 4 * 6.5^2 = 85. The children {1, 3} and
  // {10, 12} each have error 2, so gain = 85 - 4 = 81.
  EXPECT_EQ(root.impurity, 85.0);
  EXPECT_EQ(root.gain, 81.0);
  EXPECT_EQ(root.sample_count, 4u);
  EXPECT_EQ(root.left_child, 0u);
  EXPECT_EQ(root.right_child, 1u);
  EXPECT_EQ(nodes.value[0], 2.0);
  EXPECT_EQ(nodes.value[1], 11.0);
}

TEST(RegressorTraining, TargetErrors) {
  // An empty table is reported through the empty flag rather than through a row.
  Table empty = make_table({{}}, {});
  auto e = train(empty, TreeOptions{});
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().empty);
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    // Rows 2 and 3 both hold non-finite targets, and the error must name row 2, the earlier one.
    // bitwise_equal is needed because NaN never compares equal to itself.
    Table t = make_table({{1, 2, 3, 4}}, {1, 2, bad, std::numeric_limits<double>::quiet_NaN()});
    auto r = train(t, TreeOptions{}, Criterion::Median);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty);
    EXPECT_EQ(r.error().row, 2u);
    EXPECT_TRUE(bitwise_equal(r.error().value, bad));
  }
}

// A noisy table with numeric, low-cardinality and binary features, some missing values.
Table noisy_table(size_t n, uint32_t seed, size_t canaries, double missing_rate) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::vector<double>> cols(4, std::vector<double>(n));
  std::vector<double> y(n);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (size_t r = 0; r < n; ++r) {
    double a = u(gen), b = std::floor(u(gen) * 5), c = u(gen) < 0.5 ? 0.0 : 1.0, d = u(gen);
    y[r] = 3 * a + b * b - 2 * c + 0.5 * u(gen);
    cols[0][r] = u(gen) < missing_rate ? nan : a;
    cols[1][r] = b;
    cols[2][r] = u(gen) < missing_rate ? nan : c;
    cols[3][r] = d;
  }
  return make_table(cols, y, canaries);
}

// Floating fields are compared bit for bit, so any change in summation order between thread counts
// would show up. Variance presence is compared before the values.
void expect_same_tree(const DecisionTreeRegressor& a, const DecisionTreeRegressor& b) {
  ASSERT_EQ(a.structure.nodes.size(), b.structure.nodes.size());
  EXPECT_EQ(a.structure.root, b.structure.root);
  for (size_t i = 0; i < a.structure.nodes.size(); ++i) {
    const NodeSpec& x = node_at(a.structure.nodes, i);
    const NodeSpec& y = node_at(b.structure.nodes, i);
    SCOPED_TRACE(i);
    EXPECT_EQ(x.kind, y.kind);
    EXPECT_TRUE(bitwise_equal(x.value, y.value));
    EXPECT_EQ(x.variance.has_value(), y.variance.has_value());
    if (x.variance && y.variance) EXPECT_TRUE(bitwise_equal(*x.variance, *y.variance));
    EXPECT_EQ(x.sample_count, y.sample_count);
    EXPECT_EQ(x.feature_index, y.feature_index);
    EXPECT_EQ(x.threshold_bin, y.threshold_bin);
    EXPECT_EQ(x.missing_direction, y.missing_direction);
    EXPECT_EQ(x.left_child, y.left_child);
    EXPECT_EQ(x.right_child, y.right_child);
    EXPECT_TRUE(bitwise_equal(x.gain, y.gain));
    EXPECT_TRUE(bitwise_equal(x.impurity, y.impurity));
  }
}

// One configuration of criterion, tree type and missing-value strategy for the parameterized
// growth tests.
struct GrowthCase {
  Criterion criterion;
  TreeType type;
  MissingValueStrategy strategy;
};

class RegressorGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(RegressorGrowth, SameTreeWithOneAndTwoThreads) {
  const GrowthCase gc = GetParam();
  // 3000 rows with 10% missing values and one canary per feature; a canary filter of top 3 makes
  // the canary check take part.
  Table t = noisy_table(3000, 7, 1, 0.1);
  TreeOptions o;
  o.max_depth = 6;
  o.missing_value_strategies.assign(t.binned_feature_count(), gc.strategy);
  o.canary_filter = CanaryFilter::top(3);
  auto one = train(t, o, gc.criterion, gc.type, 1);
  auto two = train(t, o, gc.criterion, gc.type, 2);
  ASSERT_TRUE(one.ok() && two.ok());
  // More than three nodes shows the tree grew past a single split, so the comparison covers real
  // structure.
  EXPECT_GT(one->structure.nodes.size(), 3u);
  expect_same_tree(*one, *two);
}

// Nodes are stored in completion order (post-order, left before right); every training row
// routed from the root reaches the node counts, and node values are the mean or median of
// the rows that reach them.
TEST_P(RegressorGrowth, CompletionOrderCountsAndValues) {
  const GrowthCase gc = GetParam();
  Table t = noisy_table(1500, 3, 0, 0.15);
  TreeOptions o;
  o.max_depth = 5;
  o.min_samples_leaf = 3;
  o.missing_value_strategies.assign(t.binned_feature_count(), gc.strategy);
  auto m = train(t, o, gc.criterion, gc.type);
  ASSERT_TRUE(m.ok());
  const auto& nodes = m->structure.nodes;
  EXPECT_EQ(m->structure.root, nodes.size() - 1);
  std::vector<uint32_t> post;
  // The recursive walk lists nodes in post-order, left before right. Matching the storage index
  // for every position shows both the order and that each node is reachable exactly once.
  std::function<void(uint32_t)> walk = [&](uint32_t i) {
    if (nodes.kind[i] == NodeKind::BinarySplit) {
      ASSERT_LT(nodes.left_child[i], i);
      ASSERT_LT(nodes.right_child[i], i);
      walk(nodes.left_child[i]);
      walk(nodes.right_child[i]);
    }
    post.push_back(i);
  };
  walk(m->structure.root);
  ASSERT_EQ(post.size(), nodes.size());
  for (size_t i = 0; i < post.size(); ++i) EXPECT_EQ(post[i], i);

  // Each row is routed from the root, and its target is recorded at every node along its path.
  std::vector<std::vector<double>> reached(nodes.size());
  for (size_t r = 0; r < t.n_rows(); ++r) {
    uint32_t i = m->structure.root;
    while (true) {
      reached[i].push_back(t.target_value(r));
      const NodeSpec& nd = node_at(nodes, i);
      if (nd.kind == NodeKind::Leaf) break;
      bool left;
      if (t.is_binary_binned_feature(nd.feature_index)) {
        auto v = t.binned_boolean_value(nd.feature_index, r);
        // A true value goes right. A missing value follows the node's missing direction; Node
        // means no missing value reached the node in training, which the next assert checks.
        left = v ? !*v : nd.missing_direction == MissingBranchDirection::Left;
        ASSERT_TRUE(v || nd.missing_direction != MissingBranchDirection::Node);
      } else {
        uint16_t b = t.binned_value(nd.feature_index, r);
        // For numeric features, the bin equal to numeric_bin_cap marks a missing value; other bins
        // go left when at or below the threshold.
        bool miss = b == t.numeric_bin_cap();
        ASSERT_TRUE(!miss || nd.missing_direction != MissingBranchDirection::Node);
        left = miss ? nd.missing_direction == MissingBranchDirection::Left : b <= nd.threshold_bin;
      }
      i = left ? nd.left_child : nd.right_child;
    }
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(nodes.sample_count[i], reached[i].size());
    if (reached[i].empty()) continue;
    if (gc.criterion == Criterion::Median) {
      EXPECT_EQ(nodes.value[i], median_of(reached[i]));
    } else {
      double s = 0;
      for (double y : reached[i]) s += y;
      // The mean is checked with a tolerance because the learner may sum in a different order.
      EXPECT_NEAR(nodes.value[i], s / reached[i].size(), 1e-9);
    }
    if (nodes.kind[i] == NodeKind::BinarySplit) {
      EXPECT_GT(nodes.gain[i], 0.0);
      // A split node's impurity must equal regression_loss over the targets that reach it, and its
      // split feature is never a canary column.
      EXPECT_NEAR(nodes.impurity[i], regression_loss(reached[i], gc.criterion), 1e-6);
      EXPECT_FALSE(t.is_canary_binned_feature(nodes.feature_index[i]));
    }
  }
}

// Six of the twelve possible criterion/type/strategy combinations are exercised by both tests
// above.
INSTANTIATE_TEST_SUITE_P(
    Configurations, RegressorGrowth,
    ::testing::Values(GrowthCase{Criterion::Mean, TreeType::Cart, MissingValueStrategy::Heuristic},
                      GrowthCase{Criterion::Mean, TreeType::Cart, MissingValueStrategy::Optimal},
                      GrowthCase{Criterion::Mean, TreeType::Randomized, MissingValueStrategy::Heuristic},
                      GrowthCase{Criterion::Median, TreeType::Cart, MissingValueStrategy::Heuristic},
                      GrowthCase{Criterion::Median, TreeType::Cart, MissingValueStrategy::Optimal},
                      GrowthCase{Criterion::Median, TreeType::Randomized, MissingValueStrategy::Optimal}));

// With a feature subset the root searches the columns drawn from its node seed (salt
// 0xA11CE5E1) and their canaries; the split feature comes from that draw.
TEST(RegressorTraining, FeatureSubsetDrawsRootCandidatesFromNodeSeed) {
  Table t = noisy_table(400, 9, 1, 0.0);
  // all lists every row index in order, the row set the root is seeded from.
  std::vector<uint32_t> all(t.n_rows());
  for (uint32_t r = 0; r < all.size(); ++r) all[r] = r;
  DataView view = t.resolve();
  for (uint64_t seed : {0ull, 1ull, 2ull, 3ull, 4ull}) {
    TreeOptions o;
    o.max_features = 1;
    o.seed = seed;
    o.max_depth = 1;
    o.canary_filter = CanaryFilter::top(2);
    auto m = train(t, o);
    ASSERT_TRUE(m.ok());
    // With max_features 1 and one canary per feature, the root draw holds one real feature and its
    // canary. If the root splits, its feature must be candidates[0]; the second run checks that
    // the draw does not depend on the thread count.
    auto candidates = candidate_feature_indices(view, 1, node_seed(seed, 0, all, 0xA11CE5E1ull));
    ASSERT_EQ(candidates.size(), 2u);  // one real feature and its canary
    if (root_of(*m).kind == NodeKind::BinarySplit) EXPECT_EQ(root_of(*m).feature_index, candidates[0]);
    auto two = train(t, o, Criterion::Mean, TreeType::Cart, 2);
    expect_same_tree(*m, *two);
  }
}

// XOR targets over (x1, x2) with one (0,0) row extra, and x3 marking a single high row.
// Own scores: x1 = x2 = 222.2 - 220 = 2.2, x3 = 222.2 - 187.5 = 34.7, so Greedy splits on x3.
// Looking one level further, x1 (first on the tie with x2) is worth 2.2 + 120 + 100 while x3's
// children add at most 12.5: look-ahead builders split on x1.
TEST(RegressorTraining, LookAheadBuildersSeeXorStructure) {
  std::vector<double> x1 = {0, 0, 0, 0, 0, 1, 1, 1, 1};
  std::vector<double> x2 = {0, 0, 0, 1, 1, 0, 0, 1, 1};
  std::vector<double> x3 = {0, 0, 0, 1, 0, 0, 0, 0, 0};
  std::vector<double> y = {0, 0, 0, 10, 10, 10, 10, 0, 0};
  Table t = make_table({x1, x2, x3}, y);
  struct Case {
    BuilderStrategy builder;
    size_t depth;
    double weight;
    uint32_t root_feature;
  };
  // Root features: Greedy and one-level Lookahead pick x3 (index 2) on its own score. Lookahead
  // depth 2 and Beam pick x1 (index 0), and Lookahead with weight 0 falls back to x3. The Optimal
  // builder picks x1 even with lookahead_depth 1.
  const Case cases[] = {
      {BuilderStrategy::Greedy, 2, 1.0, 2},    {BuilderStrategy::Lookahead, 1, 1.0, 2},
      {BuilderStrategy::Lookahead, 2, 1.0, 0}, {BuilderStrategy::Lookahead, 2, 0.0, 2},
      {BuilderStrategy::Beam, 2, 1.0, 0},      {BuilderStrategy::Optimal, 1, 1.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "builder " << int(c.builder) << " depth " << c.depth << " weight " << c.weight);
    TreeOptions o;
    o.builder = c.builder;
    o.lookahead_depth = c.depth;
    o.lookahead_weight = c.weight;
    auto m = train(t, o);
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(root_of(*m).kind, NodeKind::BinarySplit);
    EXPECT_EQ(root_of(*m).feature_index, c.root_feature);
    // The stored gain is the own score, not the ranking score.
    EXPECT_NEAR(root_of(*m).gain, c.root_feature == 2 ? 200.0 / 9.0 * 10.0 - 187.5 : 2000.0 / 9.0 - 220.0, 1e-9);
  }
}

// Odd but valid inputs grow a tree without crashing: no features, huge targets whose sums
// overflow (NaN scores never split), a single row.
TEST(RegressorTraining, OddInputsStillTrain) {
  // With no feature columns the root can only be a leaf holding the target mean, (1 + 2 + 3) / 3 =
  // 2.
  Table no_features = make_table({}, {1, 2, 3});
  auto a = train(no_features, TreeOptions{});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->structure.nodes.size(), 1u);
  EXPECT_EQ(root_of(*a).value, 2.0);

  // Summing these targets overflows to infinity; only successful training with at least one node
  // is required.
  Table huge = make_table({{1, 2, 3, 4}}, {1e308, -1e308, 1e308, 1e308});
  for (Criterion crit : {Criterion::Mean, Criterion::Median}) {
    auto b = train(huge, TreeOptions{}, crit);
    ASSERT_TRUE(b.ok());
    EXPECT_GE(b->structure.nodes.size(), 1u);
  }

  Table one = make_table({{5}}, {7});
  // A single row trains even with the randomized tree type: the median is the value itself and the
  // variance is 0.
  auto c = train(one, TreeOptions{}, Criterion::Median, TreeType::Randomized);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(root_of(*c).value, 7.0);
  EXPECT_EQ(root_of(*c).variance, std::optional<double>(0.0));
}

// Large enough (rows x binned columns) for the row-major histogram path.
TEST(RegressorTraining, LargeTableSameTreeWithOneAndTwoThreads) {
  Table t = noisy_table(40000, 21, 29, 0.05);
  // 2^22 is 4,194,304 cells; 40000 rows reach it only because the 29 canaries widen the binned
  // columns.
  ASSERT_GE(t.n_rows() * t.binned_feature_count(), size_t{1} << 22);
  TreeOptions o;
  o.max_depth = 4;
  o.canary_filter = CanaryFilter::top(8);
  auto one = train(t, o, Criterion::Mean, TreeType::Cart, 1);
  auto two = train(t, o, Criterion::Mean, TreeType::Cart, 2);
  ASSERT_TRUE(one.ok() && two.ok());
  // More than seven nodes means growth went past depth 2, so the compared trees have several
  // levels.
  EXPECT_GT(one->structure.nodes.size(), 7u);
  expect_same_tree(*one, *two);
}

TEST(RegressorTraining, ModelRecordsOptionsAndTableShape) {
  Table t = noisy_table(200, 5, 2, 0.0);
  TreeOptions o;
  o.max_depth = 3;
  o.seed = 0;
  auto m = train(t, o, Criterion::Median, TreeType::Randomized);
  ASSERT_TRUE(m.ok());
  // n_features counts only the four real columns; the two canaries are recorded separately.
  EXPECT_EQ(m->n_features, 4u);
  EXPECT_EQ(m->canaries, 2u);
  EXPECT_EQ(m->tree_type, TreeType::Randomized);
  EXPECT_EQ(m->criterion, Criterion::Median);
  EXPECT_EQ(m->options.max_depth, 3u);
  EXPECT_FALSE(m->structure.oblivious);
  EXPECT_EQ(m->preprocessing, capture_feature_preprocessing(t));
}

// A canary that separates the targets perfectly while the real feature only partly does:
// with the default filter (top 1) the root stops; with top 2 the real feature splits.
TEST(RegressorTraining, CanaryAtTheTopStopsTheNode) {
  // The probe table exists only to read the canary column's bins (binned column 1) before the
  // targets are chosen; t is then rebuilt with the same column and canary count.
  Table probe = make_table({{0, 1, 2, 3, 4, 5, 6, 7}}, std::vector<double>(8, 0.0), 1);
  // Targets follow the canary's bins, so the canary column scores best.
  std::vector<double> y(8);
  for (size_t r = 0; r < 8; ++r) y[r] = probe.binned_value(1, r) < 2 ? 0.0 : 100.0 + double(r);
  Table t = make_table({{0, 1, 2, 3, 4, 5, 6, 7}}, y, 1);
  TreeOptions o;
  o.max_depth = 1;
  // Under the default filter the canary ranks first, so the root stays a leaf.
  auto stopped = train(t, o);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->structure.nodes.size(), 1u);
  // Allowing the top two features lets the real column 0, which ranks second, make the split.
  o.canary_filter = CanaryFilter::top(2);
  auto split = train(t, o);
  ASSERT_TRUE(split.ok());
  ASSERT_EQ(split->structure.nodes.size(), 3u);
  EXPECT_EQ(root_of(*split).feature_index, 0u);
}

}  // namespace
}  // namespace kestrune
