// Second-order regression tree: input checks and messages, Newton weights, column scoring,
// missing rows (predicted where they were fitted), breadth-first numbering, thread-count
// independence and the re-check of a root blocked among a feature sample.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/float_order.h"
#include "common/format.h"
#include "common/parallel.h"
#include "data/table.h"
#include "tree/learners/second_order.h"
#include "vocabulary/walk_rules.h"
#include "test_tree_nodes.h"

namespace kestrune {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Table make_table(std::vector<std::vector<double>> columns, size_t n, size_t canaries = 0) {
  // Fixed 128 bins: every distinct value of these small fixtures has a bin of its own.
  return Table::from_dense_columns(std::move(columns), std::vector<double>(n, 0.0), n, canaries,
                                   NumericBins::fixed(128));
}

using TrainResult = Result<SecondOrderTree, SecondOrderRegressionTreeError>;

TrainResult fit(const Table& t, const std::vector<double>& g, const std::vector<double>& h,
                const SecondOrderTreeOptions& o = {}, size_t threads = 1, TreeType type = TreeType::Cart) {
  std::optional<TrainResult> out;
  auto done = run_with_parallelism(threads, [&](const Parallel& par) {
    out.emplace(train_second_order_regressor(t, g, h, type, par, o));
  });
  EXPECT_TRUE(done.ok());
  return std::move(*out);
}

std::string error_text(const TrainResult& r) { return r.ok() ? std::string("(ok)") : r.error().message(); }

TEST(SecondOrderChecks, MessagesInCheckOrder) {
  Table t = make_table({{1, 2, 3}}, 3);
  SecondOrderTreeOptions bad_lambda;
  bad_lambda.l2_regularization = kInf;
  SecondOrderTreeOptions bad_hess;
  bad_hess.min_sum_hessian_in_leaf = -1.0;
  SecondOrderTreeOptions bad_gain;
  bad_gain.min_gain_to_split = kNaN;
  struct Case {
    const char* name;
    std::vector<double> g, h;
    SecondOrderTreeOptions o;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short gradients", {1, 2}, {1, 1, 1}, {}, "Gradient length mismatch: expected 3 values, found 2."},
      {"long hessians", {1, 2, 3}, {1, 1, 1, 1}, {}, "Hessian length mismatch: expected 3 values, found 4."},
      {"lengths before settings", {1}, {1}, bad_lambda, "Gradient length mismatch: expected 3 values, found 1."},
      {"lambda inf", {1, 2, 3}, {1, 1, 1}, bad_lambda, "l2_regularization must be finite and non-negative. Found inf."},
      {"min hessian", {1, 2, 3}, {1, 1, 1}, bad_hess,
       "min_sum_hessian_in_leaf must be finite and non-negative. Found -1."},
      {"min gain", {1, 2, 3}, {1, 1, 1}, bad_gain, "min_gain_to_split must be finite and non-negative. Found NaN."},
      {"settings before gradients", {kNaN, 2, 3}, {1, 1, 1}, bad_gain,
       "min_gain_to_split must be finite and non-negative. Found NaN."},
      {"gradient", {1, -kInf, 3}, {1, 1, 1}, {}, "Gradients must be finite values. Found -inf at row 1."},
      {"gradients before hessians", {1, 2, kNaN}, {kNaN, 1, 1}, {}, "Gradients must be finite values. Found NaN at row 2."},
      {"hessian non-finite", {1, 2, 3}, {1, 1, kInf}, {}, "Hessians must be finite values. Found inf at row 2."},
      {"first bad hessian row wins", {1, 2, 3}, {1, -0.5, kNaN}, {}, "Hessians must be non-negative. Found -0.5 at row 1."},
      {"tiny negative hessian", {1, 2, 3}, {-1e-300, 1, 1}, {},
       "Hessians must be non-negative. Found " + format_float(-1e-300) + " at row 0."},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(fit(t, c.g, c.h, c.o)), c.message) << c.name;
}

TEST(SecondOrderChecks, EmptyTableAndNegativeZeroHessian) {
  Table empty = make_table({{}}, 0);
  EXPECT_EQ(error_text(fit(empty, {}, {})), "Cannot train on an empty table.");
  Table t = make_table({{1, 2, 3}}, 3);
  SecondOrderTreeOptions zeros;
  zeros.l2_regularization = -0.0;
  zeros.min_sum_hessian_in_leaf = -0.0;
  zeros.min_gain_to_split = -0.0;
  EXPECT_TRUE(fit(t, {1, 2, 3}, {-0.0, 1, 1}, zeros).ok());
}

TEST(SecondOrderWeights, AllHessiansZeroKeepTheRootWithMinusGOverLambda) {
  Table t = make_table({{1, 2, 3, 4}}, 4);
  SecondOrderTreeOptions o;
  o.l2_regularization = 2.0;
  auto m = fit(t, {1, -4, 2, 4}, {0, 0, 0, 0}, o);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->tree.structure.nodes.size(), 1u);
  const NodeSpec& root = node_at(m->tree.structure.nodes, 0);
  EXPECT_EQ(root.kind, NodeKind::Leaf);
  EXPECT_EQ(root.value, -3.0 / 2.0);
  EXPECT_EQ(root.sample_count, 4u);
  EXPECT_FALSE(root.variance.has_value());
  EXPECT_FALSE(m->root_canary_blocked);
}

TEST(SecondOrderWeights, ScoreAndWeightFormulas) {
  EXPECT_EQ(second_order_weight(3.0, 1.0, 1.0), -1.5);
  EXPECT_EQ(second_order_score(3.0, 1.0, 1.0), 2.25);
  EXPECT_EQ(second_order_weight(3.0, 0.0, 0.0), 0.0);  // H + lambda <= 0
  EXPECT_EQ(second_order_score(3.0, 0.0, 0.0), 0.0);
}

// x = {1, 2}, g = {1, -1}, h = 1, lambda = 1: S(parent) = 0, each side 1 * 0.5 / 2 = 0.25, gain 0.5.
TEST(SecondOrderGrowth, GainEqualToMinGainIsNotSplit) {
  Table t = make_table({{1, 2}}, 2);
  for (double min_gain : {0.5, 0.49}) {
    SecondOrderTreeOptions o;
    o.min_gain_to_split = min_gain;
    auto m = fit(t, {1, -1}, {1, 1}, o);
    ASSERT_TRUE(m.ok());
    const auto& nodes = m->tree.structure.nodes;
    if (min_gain == 0.5) {
      ASSERT_EQ(nodes.size(), 1u);
      EXPECT_EQ(nodes.value[0], 0.0);
      continue;
    }
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes.kind[0], NodeKind::BinarySplit);
    EXPECT_EQ(nodes.gain[0], 0.5);
    EXPECT_EQ(nodes.impurity[0], 0.0);
    EXPECT_EQ(nodes.missing_direction[0], MissingBranchDirection::Node);
    EXPECT_EQ(nodes.value[1], -0.5);
    EXPECT_EQ(nodes.value[2], 0.5);
  }
}

TEST(SecondOrderScoring, EqualGainsKeepTheLowestThreshold) {
  // Thresholds after x=1 and after x=2 give mirror-image splits with the same gain.
  Table t = make_table({{1, 2, 3}}, 3);
  auto m = fit(t, {1, 0, -1}, {1, 1, 1});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->tree.structure.nodes.threshold_bin[0], 0);
}

TEST(SecondOrderScoring, MinSumHessianAndMinSamplesLeafMakeThresholdsInadmissible) {
  // The best cut isolates row 0 (hessian 0.0001); with min_sum_hessian 0.001 it is inadmissible.
  Table t = make_table({{1, 2, 3, 4}}, 4);
  SecondOrderTreeOptions o;
  o.min_sum_hessian_in_leaf = 0.0;
  auto free_cut = fit(t, {-5, 1, 1, 1}, {0.0001, 1, 1, 1}, o);
  ASSERT_TRUE(free_cut.ok());
  EXPECT_EQ(free_cut->tree.structure.nodes.threshold_bin[0], 0);
  o.min_sum_hessian_in_leaf = 0.001;
  auto m = fit(t, {-5, 1, 1, 1}, {0.0001, 1, 1, 1}, o);
  ASSERT_TRUE(m.ok());
  EXPECT_NE(m->tree.structure.nodes.threshold_bin[0], 0);
  o = {};
  o.tree.min_samples_leaf = 2;
  auto leafy = fit(t, {-5, 1, 1, 1}, {1, 1, 1, 1}, o);
  ASSERT_TRUE(leafy.ok());
  EXPECT_EQ(leafy->tree.structure.nodes.threshold_bin[0], 1);
}

// Breadth-first numbering: the k-th split in index order has children 2k + 1 and 2k + 2.
void expect_breadth_first(const std::vector<NodeSpec>& nodes) {
  uint32_t next = 1;
  for (const NodeSpec& n : nodes) {
    if (n.kind == NodeKind::Leaf) continue;
    EXPECT_EQ(n.left_child, next);
    EXPECT_EQ(n.right_child, next + 1);
    next += 2;
  }
  EXPECT_EQ(next, nodes.size());
}

TEST(SecondOrderGrowth, ThreadCountDoesNotChangeTheTree) {
  const size_t n = 5000;
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<std::vector<double>> cols(4, std::vector<double>(n));
  std::vector<double> g(n), h(n);
  for (size_t r = 0; r < n; ++r) {
    for (auto& c : cols) c[r] = noise(rng);
    if (r % 17 == 0) cols[1][r] = kNaN;
    cols[3][r] = r % 3 == 0 ? 1.0 : 0.0;  // a binary column
    g[r] = cols[0][r] * cols[2][r] + 0.3 * noise(rng) - cols[3][r] + (r % 17 == 0 ? 0.5 : 0.0);
    h[r] = 0.5 + 0.1 * (r % 5);
  }
  Table t = make_table(cols, n, 1);
  for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
    SecondOrderTreeOptions o;
    o.tree.max_depth = 6;
    o.tree.max_features = 2;
    o.tree.seed = 11;
    auto one = fit(t, g, h, o, 1, type);
    auto two = fit(t, g, h, o, 2, type);
    ASSERT_TRUE(one.ok() && two.ok());
    const std::vector<NodeSpec> a = node_specs(one->tree.structure.nodes);
    const std::vector<NodeSpec> b = node_specs(two->tree.structure.nodes);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_GT(a.size(), 7u);
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].kind, b[i].kind) << i;
      EXPECT_EQ(a[i].feature_index, b[i].feature_index) << i;
      EXPECT_EQ(a[i].threshold_bin, b[i].threshold_bin) << i;
      EXPECT_EQ(a[i].left_child, b[i].left_child) << i;
      EXPECT_TRUE(bitwise_equal(a[i].value, b[i].value)) << i;
      EXPECT_TRUE(bitwise_equal(a[i].gain, b[i].gain)) << i;
    }
    expect_breadth_first(a);
    EXPECT_EQ(one->root_canary_blocked, two->root_canary_blocked);
  }
}

TEST(SecondOrderGrowth, LeafValuesAreNewtonStepsOfTheirRows) {
  // Depth 1: the two leaves hold -G/(H + 1) of their own rows.
  Table t = make_table({{1, 2, 3, 4, 5, 6}}, 6);
  SecondOrderTreeOptions o;
  o.tree.max_depth = 1;
  auto m = fit(t, {-3, -2, -4, 5, 4, 6}, {1, 2, 1, 1, 2, 1}, o);
  ASSERT_TRUE(m.ok());
  const auto& nodes = m->tree.structure.nodes;
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes.threshold_bin[0], 2);
  EXPECT_EQ(nodes.value[1], 9.0 / 5.0);
  EXPECT_EQ(nodes.value[2], -15.0 / 5.0);
  EXPECT_EQ(nodes.sample_count[1], 3u);
  EXPECT_EQ(m->tree.criterion, Criterion::Mean);
}

TEST(SecondOrderOblivious, LevelsAdmissibleInEveryLeafAndNewtonLeaves) {
  // x0 splits {0,1,2,3 | 4,5,6,7}; at level 1 x1's best cut for the left leaf would leave one
  // row in the right leaf's part, so with min_samples_leaf 2 a cut admissible in both wins.
  Table t = make_table({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 3, 2, 1, 0}}, 8);
  const std::vector<double> g = {-4, -4, -3, -3, 3, 3, 4, 4};
  const std::vector<double> h(8, 1.0);
  SecondOrderTreeOptions o;
  o.tree.max_depth = 2;
  o.tree.min_samples_leaf = 2;
  auto m = fit(t, g, h, o, 1, TreeType::Oblivious);
  ASSERT_TRUE(m.ok());
  const RegressionTreeStructure& s = m->tree.structure;
  ASSERT_TRUE(s.oblivious);
  ASSERT_GE(s.levels.levels.size(), 1u);
  EXPECT_EQ(s.levels.levels[0].feature_index, 0u);
  EXPECT_EQ(s.levels.levels[0].threshold_bin, 3);
  for (uint64_t c : s.levels.leaf_sample_counts)
    if (s.levels.levels.size() == 2) EXPECT_GE(c, 2u);
  // Leaf values are -G / (H + 1) of each leaf's rows.
  const DataView view = t.resolve();
  for (size_t r = 0; r < 8; ++r) {
    const double v = m->tree.predict_row(view, r);
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(v > 0, g[r] < 0);
  }
  for (const auto& var : s.levels.leaf_variances) EXPECT_FALSE(var.has_value());
  // A level whose gain equals min_gain_to_split is not added: the whole-tree gain is known.
  o.tree.max_depth = 1;
  auto one = fit(t, g, h, o, 1, TreeType::Oblivious);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->tree.structure.levels.levels.size(), 1u);
  o.min_gain_to_split = one->tree.structure.levels.levels[0].gain;
  auto none = fit(t, g, h, o, 1, TreeType::Oblivious);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->tree.structure.levels.levels.empty());
  EXPECT_EQ(none->tree.structure.levels.leaf_values, (std::vector<double>{0.0}));
}

TEST(SecondOrderOblique, DiagonalBoundaryIsLearnedByAPairSplit) {
  const size_t n = 400;
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> x0(n), x1(n), g(n), h(n, 1.0);
  for (size_t r = 0; r < n; ++r) {
    x0[r] = u(rng);
    x1[r] = u(rng);
    g[r] = x0[r] + x1[r] > 1.0 ? -1.0 : 1.0;
  }
  Table t = make_table({x0, x1}, n);
  SecondOrderTreeOptions o;
  o.tree.max_depth = 1;
  o.tree.split_strategy = SplitStrategy::Oblique;
  auto one = fit(t, g, h, o, 1);
  auto two = fit(t, g, h, o, 2);
  ASSERT_TRUE(one.ok() && two.ok());
  const NodeSpec& root = node_at(one->tree.structure.nodes, 0);
  ASSERT_EQ(root.kind, NodeKind::ObliqueSplit);
  EXPECT_NEAR(root.oblique.weights[0], root.oblique.weights[1], 0.1);
  EXPECT_TRUE(bitwise_equal(root.gain, two->tree.structure.nodes.gain[0]));
  EXPECT_TRUE(bitwise_equal(root.oblique.threshold, two->tree.structure.nodes.oblique_of(0).threshold));
  // Every row lands on the side of its gradient's sign.
  const DataView view = t.resolve();
  for (size_t r = 0; r < n; ++r) EXPECT_EQ(one->tree.predict_row(view, r) > 0, g[r] < 0) << r;
}

// The tree kinds of the second-order learner: frontier (cart, randomized, oblique) and level-wise.
struct TreeKind {
  const char* name;
  TreeType type;
  SplitStrategy split;
};

const auto kTreeKinds = ::testing::Values(TreeKind{"cart", TreeType::Cart, SplitStrategy::AxisAligned},
                                          TreeKind{"randomized", TreeType::Randomized, SplitStrategy::AxisAligned},
                                          TreeKind{"oblivious", TreeType::Oblivious, SplitStrategy::AxisAligned},
                                          TreeKind{"oblique", TreeType::Cart, SplitStrategy::Oblique});

std::string kind_name(const ::testing::TestParamInfo<TreeKind>& info) { return info.param.name; }
void PrintTo(const TreeKind& kind, std::ostream* os) { *os << kind.name; }

// A root the canary filter blocks among a feature sample is chosen again with every feature as
// a candidate. Four features and two canary copies each, one feature sampled per node: x0
// decides the gradients ("informative") or nothing does ("noise"). Every tree kind reports its
// blocked root, and without a feature sample the two flags agree.
class SecondOrderRootRecheck : public ::testing::TestWithParam<TreeKind> {};

TEST_P(SecondOrderRootRecheck, OnlyNoiseBeatingEveryFeatureCounts) {
  const TreeKind kind = GetParam();
  const size_t n = 300;
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::vector<double>> cols(4, std::vector<double>(n));
  std::vector<double> informative(n), noise(n);
  for (size_t r = 0; r < n; ++r) {
    for (auto& c : cols) c[r] = u(rng);
    informative[r] = cols[0][r] > 0.2 ? -1.0 : 1.0;
    noise[r] = rng() % 2 ? -1.0 : 1.0;
  }
  Table t = make_table(cols, n, 2);
  const std::vector<double> h(n, 1.0);
  size_t kept_leaf = 0, stopped = 0;
  for (const std::vector<double>* g : {&informative, &noise}) {
    double g_sum = 0.0;
    for (double v : *g) g_sum += v;
    for (uint64_t seed = 0; seed < 40; ++seed) {
      SecondOrderTreeOptions o;
      o.tree.max_depth = 3;
      o.tree.seed = seed;
      o.tree.split_strategy = kind.split;
      auto all = fit(t, *g, h, o, 1, kind.type);
      o.tree.max_features = 1;
      auto sampled = fit(t, *g, h, o, 1, kind.type);
      ASSERT_TRUE(all.ok() && sampled.ok());
      EXPECT_EQ(all->root_canary_blocked, all->noise_beats_every_feature);
      // The re-check is the unsampled root's own choice.
      if (sampled->root_canary_blocked) {
        EXPECT_EQ(sampled->noise_beats_every_feature, all->root_canary_blocked);
      } else {
        EXPECT_FALSE(sampled->noise_beats_every_feature);
      }
      if (g == &informative) EXPECT_FALSE(all->root_canary_blocked) << seed;
      if (!sampled->root_canary_blocked) continue;
      // A blocked root is a single leaf holding the root's Newton weight.
      const RegressionTreeStructure& s = sampled->tree.structure;
      if (s.oblivious) {
        EXPECT_TRUE(s.levels.levels.empty());
        EXPECT_EQ(s.levels.leaf_values, (std::vector<double>{-g_sum / (n + 1.0)}));
      } else {
        ASSERT_EQ(s.nodes.size(), 1u);
        EXPECT_EQ(s.nodes.value[0], -g_sum / (n + 1.0));
      }
      (sampled->noise_beats_every_feature ? stopped : kept_leaf) += 1;
    }
  }
  // Both outcomes occur among these seeds.
  EXPECT_GT(kept_leaf, 0u);
  EXPECT_GT(stopped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SecondOrderRootRecheck, kTreeKinds, kind_name);

TEST(SecondOrderGrowth, MissingRowsArePredictedByTheChildTheyTrainedIn) {
  // Row 2 is missing in x (numeric, then boolean): it trains with the right child (g 2 + 2), so
  // the split records Right and the row predicts that child's weight, not the root's.
  for (const std::vector<double>& x : {std::vector<double>{1, 2, kNaN}, std::vector<double>{0, 1, kNaN}}) {
    Table t = make_table({x}, 3);
    auto m = fit(t, {-2, 2, 2}, {1, 1, 1});
    ASSERT_TRUE(m.ok());
    const auto& nodes = m->tree.structure.nodes;
    ASSERT_EQ(nodes.kind[0], NodeKind::BinarySplit);
    EXPECT_EQ(nodes.threshold_bin[0], 0);
    EXPECT_EQ(nodes.missing_direction[0], MissingBranchDirection::Right);
    EXPECT_EQ(nodes.value[0], -2.0 / 4.0);
    EXPECT_EQ(nodes.sample_count[2], 2u);
    EXPECT_EQ(nodes.value[2], -4.0 / 3.0);
    const DataView view = t.resolve();
    EXPECT_EQ(m->tree.predict_row(view, 0), nodes.value[1]);
    EXPECT_EQ(m->tree.predict_row(view, 1), nodes.value[2]);
    EXPECT_EQ(m->tree.predict_row(view, 2), nodes.value[2]);
  }
  // A split whose rows had no missing value in its column records Node: a missing row met only
  // at prediction stops there and takes the split's weight.
  Table t = make_table({{1, 2, 3}}, 3);
  auto m = fit(t, {-2, 2, 2}, {1, 1, 1});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->tree.structure.nodes.missing_direction[0], MissingBranchDirection::Node);
  Table unseen = make_table({{kNaN}}, 1);
  EXPECT_EQ(m->tree.predict_row(unseen.resolve(), 0), m->tree.structure.nodes.value[0]);
}

// The node where prediction's walk of view row r ends (the same routing rules as predict_row).
struct Landing {
  size_t node = 0;
  bool at_leaf = true;
};
Landing landing_of(const RegressionTreeStructure& s, const DataView& view, size_t r) {
  if (s.oblivious) return {oblivious_leaf_index(s.levels.levels, view, r), true};
  uint32_t i = s.root;
  for (;;) {
    const NodeSpec& n = node_at(s.nodes, i);
    Step step = Step::Stop;
    if (n.kind == NodeKind::Leaf) return {i, true};
    if (n.kind == NodeKind::BinarySplit) {
      step = binary_split_step(view, n.feature_index, n.threshold_bin, n.missing_direction, r);
    } else {
      double x0 = 0.0, x1 = 0.0;
      const unsigned mask = oblique_mask(view, n.oblique, r, &x0, &x1);  // fills x0, x1 first
      step = oblique_step(n.oblique, mask, x0, x1);
    }
    if (step == Step::Stop) return {i, false};
    i = step == Step::Left ? n.left_child : n.right_child;
  }
}

class SecondOrderMissingRouting : public ::testing::TestWithParam<TreeKind> {};

// Every training row, missing values and all, is predicted by the leaf it was fitted in: the
// rows that prediction routes to a leaf are exactly as many as the leaf's sample count, and
// their Newton weight is the leaf's value (integer gradients keep the sums exact).
TEST_P(SecondOrderMissingRouting, TrainingRowsLandInTheLeafTheyWereFittedIn) {
  const TreeKind kind = GetParam();
  const size_t n = 600;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::vector<double>> cols(3, std::vector<double>(n));
  std::vector<double> g(n), h(n, 1.0);
  for (size_t r = 0; r < n; ++r) {
    for (auto& c : cols) c[r] = u(rng);
    cols[1][r] = cols[1][r] > 0 ? 1.0 : 0.0;  // boolean
    const bool miss0 = r % 5 == 0, miss1 = r % 7 == 0;
    g[r] = (cols[0][r] > 0.3 ? 2.0 : -1.0) + (cols[1][r] > 0 ? 1.0 : 0.0) + (miss0 ? -3.0 : 0.0) +
           (miss1 ? 2.0 : 0.0) + static_cast<double>(rng() % 3) - 1.0;
    if (miss0) cols[0][r] = kNaN;
    if (miss1) cols[1][r] = kNaN;
  }
  Table t = make_table(cols, n);
  const DataView view = t.resolve();
  SecondOrderTreeOptions o;
  o.tree.max_depth = 4;
  o.tree.split_strategy = kind.split;
  auto m = fit(t, g, h, o, 1, kind.type);
  ASSERT_TRUE(m.ok());
  const RegressionTreeStructure& s = m->tree.structure;
  const size_t slots = s.oblivious ? s.levels.leaf_values.size() : s.nodes.size();
  std::vector<uint64_t> count(slots, 0);
  std::vector<double> g_sum(slots, 0.0), h_sum(slots, 0.0);
  for (size_t r = 0; r < n; ++r) {
    const Landing at = landing_of(s, view, r);
    ASSERT_TRUE(at.at_leaf) << "training row " << r << " stopped at split " << at.node;
    count[at.node] += 1;
    g_sum[at.node] += g[r];
    h_sum[at.node] += h[r];
  }
  size_t leaves = 0, right = 0;
  for (size_t i = 0; i < slots; ++i) {
    if (s.oblivious) {
      EXPECT_EQ(count[i], s.levels.leaf_sample_counts[i]) << i;
      EXPECT_EQ(s.levels.leaf_values[i], second_order_weight(g_sum[i], h_sum[i], 1.0)) << i;
      ++leaves;
      continue;
    }
    const NodeSpec& node = node_at(s.nodes, i);
    right += node.kind == NodeKind::BinarySplit && node.missing_direction == MissingBranchDirection::Right;
    if (node.kind != NodeKind::Leaf) continue;
    EXPECT_EQ(count[i], node.sample_count) << i;
    EXPECT_EQ(node.value, second_order_weight(g_sum[i], h_sum[i], 1.0)) << i;
    ++leaves;
  }
  EXPECT_GT(leaves, 3u);
  if (!s.oblivious && kind.split == SplitStrategy::AxisAligned) EXPECT_GT(right, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SecondOrderMissingRouting, kTreeKinds, kind_name);

}  // namespace
}  // namespace kestrune
