// Gradient boosting: settings checks and messages, targets and base scores, one-side sampling,
// the canary stop (and roots blocked only among sampled features), empty tables,
// thread-count independence, and best-first trees (max_leaves).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/float_order.h"
#include "common/format.h"
#include "common/hash.h"
#include "common/parallel.h"
#include "common/rng.h"
#include "data/table.h"
#include "ensemble/boosting_train.h"
#include "predict/boosting.h"
#include "test_ensemble_fixtures.h"
#include "tree/histogram.h"

namespace kestrune {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using ensemble_testing::boost;
using ensemble_testing::BoostResult;
using ensemble_testing::error_text;
using ensemble_testing::gbm;
using ensemble_testing::make_table;

// y = x0 + noise, x1 noise; classification: y > 0.
struct Data {
  std::vector<std::vector<double>> cols;
  std::vector<double> y_reg, y_cls;
};
Data make_data(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  Data d;
  d.cols.assign(3, std::vector<double>(n));
  for (size_t r = 0; r < n; ++r) {
    for (auto& c : d.cols) c[r] = z(rng);
    if (r % 11 == 0) d.cols[2][r] = kNaN;
    const double v = d.cols[0][r] + 0.5 * d.cols[1][r] * (r % 2 ? 1.0 : -1.0) + 0.3 * z(rng);
    d.y_reg.push_back(v);
    d.y_cls.push_back(v > 0.1 ? 1.0 : 0.0);
  }
  return d;
}

TEST(BoostingSettings, ChecksAndMessages) {
  Table t = make_table({{1, 2, 3, 4}}, {1, 2, 3, 4});
  const std::string lr_msg = "learning_rate must be finite and greater than 0. Found ";
  const std::string other_msg =
      "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + other_gradient_fraction "
      "must be at most 1. Found ";
  struct Case {
    const char* name;
    std::optional<double> lr, top, other;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"lr 0", 0.0, {}, {}, lr_msg + "0."},
      {"lr negative", -0.1, {}, {}, lr_msg + "-0.1."},
      {"lr -0", -0.0, {}, {}, lr_msg + "-0."},
      {"lr NaN", kNaN, {}, {}, lr_msg + "NaN."},
      {"lr inf", kInf, {}, {}, lr_msg + "inf."},
      {"lr before fractions", 0.0, 2.0, 2.0, lr_msg + "0."},
      {"lr tiny", 1e-300, {}, {}, "(ok)"},
      {"top 0", {}, 0.0, {}, "top_gradient_fraction must be in the interval (0, 1]. Found 0."},
      {"top above 1", {}, 1.5, {}, "top_gradient_fraction must be in the interval (0, 1]. Found 1.5."},
      {"top before other", {}, kNaN, -1.0, "top_gradient_fraction must be in the interval (0, 1]. Found NaN."},
      {"top 1 other 0", {}, 1.0, 0.0, "(ok)"},
      {"other -0", {}, 0.5, -0.0, "(ok)"},
      {"sum above 1", {}, 0.8, 0.3, other_msg + "0.3."},
      {"other 1", {}, 0.0001, 1.0, other_msg + "1."},
      {"other negative", {}, {}, -0.1, other_msg + "-0.1."},
  };
  for (const Case& c : cases) {
    TrainConfig cfg = gbm(Task::Regression, 2);
    cfg.learning_rate = c.lr;
    cfg.top_gradient_fraction = c.top;
    cfg.other_gradient_fraction = c.other;
    EXPECT_EQ(error_text(boost(t, cfg)), c.message) << c.name;
  }
}

TEST(BoostingSettings, MaxLeavesAtLeastTwoAndNotForObliviousTrees) {
  Table t = make_table({{1, 2, 3, 4}}, {1, 2, 3, 4});
  const std::string oblivious_msg =
      "max_leaves applies to tree types 'cart' and 'randomized' only; oblivious trees grow a whole level at a time: "
      "bound them with max_depth.";
  struct Case {
    TreeType type;
    size_t max_leaves;
    std::string message;
  };
  const std::vector<Case> cases = {
      {TreeType::Cart, 1, "max_leaves must be at least 2. Found 1."},
      {TreeType::Randomized, 0, "max_leaves must be at least 2. Found 0."},
      {TreeType::Cart, 2, "(ok)"},
      {TreeType::Oblivious, 8, oblivious_msg},
      {TreeType::Oblivious, 1, oblivious_msg},  // the tree type is named first
  };
  for (const Case& c : cases) {
    TrainConfig cfg = gbm(Task::Regression, 2);
    cfg.tree_type = c.type;
    cfg.max_leaves = c.max_leaves;
    EXPECT_EQ(error_text(boost(t, cfg)), c.message) << c.max_leaves;
  }
}

TEST(BoostingTargets, LabelsAndClassCounts) {
  auto two = classification_targets(make_table({{1, 2, 3, 4}}, {7, 3, 7, 3}));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->labels[0], 3.0);
  EXPECT_EQ(two->labels[1], 7.0);
  EXPECT_EQ(two->y, (std::vector<double>{1, 0, 1, 0}));
  // -0.0 and 0.0 are two labels (bit patterns), lower first.
  auto zeros = classification_targets(make_table({{1, 2}}, {0.0, -0.0}));
  ASSERT_TRUE(zeros.ok());
  EXPECT_TRUE(bitwise_equal(zeros->labels[0], -0.0));
  EXPECT_EQ(zeros->y, (std::vector<double>{1, 0}));
  // Any number of classes, in total order; y is the class index.
  auto three = classification_targets(make_table({{1, 2, 3, 4, 5}}, {2.5, -1, 9, -1, 2.5}));
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->labels, (std::vector<double>{-1, 2.5, 9}));
  EXPECT_EQ(three->y, (std::vector<double>{1, 0, 2, 0, 1}));

  struct Case {
    std::vector<double> y;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{5, 5, 5, 5}, "Gradient boosting needs at least 2 classes. Found 1 classes."},
      {{}, "Gradient boosting needs at least 2 classes. Found 0 classes."},
  };
  for (const Case& c : cases) {
    std::vector<double> x(c.y.size());
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
    EXPECT_EQ(error_text(boost(make_table({x}, c.y), gbm(Task::Classification))), c.message);
  }
}

TEST(BoostingTargets, NonFiniteTargetAndEmptyRegression) {
  EXPECT_EQ(error_text(boost(make_table({{1, 2, 3}}, {1, kInf, kNaN}), gbm(Task::Classification))),
            "Boosting targets must be finite values. Found inf at row 1.");
  EXPECT_EQ(error_text(boost(make_table({{}}, {}), gbm(Task::Regression))), "Cannot train on an empty table.");
}

TEST(BoostingTargets, BaseScores) {
  auto balanced = boost(make_table({{1, 2, 3, 4}}, {3, 7, 7, 3}), gbm(Task::Classification, 1));
  ASSERT_TRUE(balanced.ok());
  EXPECT_EQ(balanced->base_scores, std::vector<double>{0.0});
  EXPECT_EQ(balanced->class_labels, (std::vector<double>{3, 7}));
  auto skewed = boost(make_table({{1, 2, 3, 4}}, {0, 1, 1, 1}), gbm(Task::Classification, 1));
  ASSERT_TRUE(skewed.ok());
  EXPECT_EQ(skewed->base_scores, std::vector<double>{std::log(0.75 / (1.0 - 0.75))});
  auto reg = boost(make_table({{1, 2, 3, 4}}, {1, 2, 3, 10}), gbm(Task::Regression, 1));
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->base_scores, std::vector<double>{4.0});
  EXPECT_FALSE(reg->class_labels.has_value());
}

TEST(BoostingSampling, TopRowsThenDrawnRowsReweighted) {
  // 10 candidates, top 0.2, other 0.1: the two largest |g| (ties by row) and ceil(0.8) = 1 drawn
  // row whose derivatives are multiplied by (1 - 0.2) / 0.1 = 8.
  const std::vector<double> g = {0.1, -5, 0.3, 5, -0.2, 0.7, 0.05, -0.6, 0.4, 0.01};
  std::vector<double> h(10);
  for (size_t i = 0; i < 10; ++i) h[i] = 1.0 + static_cast<double>(i);
  std::vector<uint32_t> candidates(10);
  for (uint32_t i = 0; i < 10; ++i) candidates[i] = i;
  const uint64_t seed = 99;
  OneSideSample s = one_side_sample(candidates, g, h, 0.2, 0.1, seed);
  ASSERT_EQ(s.rows.size(), 3u);
  EXPECT_EQ(s.rows[0], 1u);  // |-5| == |5|: the lower row first
  EXPECT_EQ(s.rows[1], 3u);
  EXPECT_EQ(s.gradients[0], -5.0);
  EXPECT_EQ(s.hessians[1], 4.0);
  // The rest in sorted order, shuffled with the sample seed; its first entry is drawn.
  std::vector<uint32_t> rest = {5, 7, 8, 2, 4, 0, 6, 9};
  SeededRng rng(seed ^ 0x5D1781ED3ECB4F0Full);
  rng.shuffle(std::span<uint32_t>(rest));
  EXPECT_EQ(s.rows[2], rest[0]);
  EXPECT_EQ(s.gradients[2], g[rest[0]] * 8.0);
  EXPECT_EQ(s.hessians[2], h[rest[0]] * 8.0);

  // other 0 keeps only the top rows; top 1 keeps every row in sorted order.
  EXPECT_EQ(one_side_sample(candidates, g, h, 0.2, 0.0, seed).rows.size(), 2u);
  OneSideSample all = one_side_sample(candidates, g, h, 1.0, 0.0, seed);
  EXPECT_EQ(all.rows, (std::vector<uint32_t>{1, 3, 5, 7, 8, 2, 4, 0, 6, 9}));
  // Repeated candidates (bootstrap) sort like any other entries.
  std::vector<uint32_t> repeated = {9, 3, 3, 0};
  EXPECT_EQ(one_side_sample(repeated, g, h, 1.0, 0.0, seed).rows, (std::vector<uint32_t>{3, 3, 0, 9}));
}

TEST(BoostingSampling, SortSplitAcrossThreadsKeepsTheOrder) {
  // Enough candidates for the sort to be cut into parts, with many equal |g| (ties by row) and
  // repeated rows: the sample is the same on 1 and 2 threads.
  const size_t n = 300000;
  std::mt19937_64 rng(17);
  std::vector<double> g(n), h(n, 1.0);
  for (size_t i = 0; i < n; ++i) g[i] = static_cast<double>(static_cast<int>(rng() % 2001) - 1000) / 64.0;
  std::vector<uint32_t> candidates(n);
  for (size_t i = 0; i < n; ++i) candidates[i] = static_cast<uint32_t>(rng() % n);
  const OneSideSample one = one_side_sample(candidates, g, h, 0.3, 0.2, 5);
  ASSERT_EQ(one.rows.size(), 90000u + 42000u);
  for (size_t i = 1; i < 90000; ++i) {
    const double a = std::fabs(g[one.rows[i - 1]]), b = std::fabs(g[one.rows[i]]);
    ASSERT_TRUE(a > b || (a == b && one.rows[i - 1] <= one.rows[i])) << i;
  }
  OneSideSample two;
  ASSERT_TRUE(run_with_parallelism(2, [&](const Parallel& par) {
                two = one_side_sample(candidates, g, h, 0.3, 0.2, 5, par);
              }).ok());
  EXPECT_EQ(two.rows, one.rows);
  EXPECT_EQ(two.gradients, one.gradients);
}

// The sample as its definition reads: a stable comparison sort of the ascending candidates
// by |g| descending in total order, then the shuffle of the rest.
OneSideSample reference_sample(std::vector<uint32_t> order, const std::vector<double>& g, const std::vector<double>& h,
                               double top, double other, uint64_t seed) {
  std::sort(order.begin(), order.end());
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return total_order_ukey(std::fabs(g[a])) > total_order_ukey(std::fabs(g[b]));
  });
  const size_t m = order.size();
  const size_t t = std::min(m, static_cast<size_t>(std::max(1.0, std::ceil(top * static_cast<double>(m)))));
  std::vector<uint32_t> rest(order.begin() + static_cast<std::ptrdiff_t>(t), order.end());
  const size_t k = other > 0.0 ? std::min(rest.size(), static_cast<size_t>(std::ceil(other * rest.size()))) : 0;
  SeededRng rng(seed ^ kBoostingSampleSalt);
  if (k > 0) rng.shuffle(std::span<uint32_t>(rest));
  OneSideSample out;
  const double scale = k > 0 ? (1.0 - top) / other : 1.0;
  for (size_t i = 0; i < t + k; ++i) {
    const uint32_t r = i < t ? order[i] : rest[i - t];
    out.rows.push_back(r);
    out.gradients.push_back(i < t ? g[r] : g[r] * scale);
    out.hessians.push_back(i < t ? h[r] : h[r] * scale);
  }
  return out;
}

TEST(BoostingSampling, MatchesTheStableSortOnEveryValueSpread) {
  // The sort works on keys cut to their top 32 varying bits and settles cut ties by the full
  // key: spreads that leave wide cut ties (a far outlier over a tight cluster), exact
  // duplicates, signed zeros, subnormals and a single value must all give the stable order.
  std::mt19937_64 rng(41);
  auto uniform = [&] { return std::uniform_real_distribution<double>(-1.0, 1.0)(rng); };
  const std::vector<std::pair<const char*, std::function<double(size_t)>>> spreads = {
      {"uniform", [&](size_t) { return uniform(); }},
      {"few values", [&](size_t) { return static_cast<double>(rng() % 5) - 2.0; }},
      {"cluster and outlier", [&](size_t i) { return i == 7 ? 1e300 : 1.0 + uniform() * 1e-12; }},
      {"zeros and subnormals",
       [&](size_t) {
         const double v[] = {0.0, -0.0, 5e-324, -5e-324, 1e-310, 0.5};
         return v[rng() % 6];
       }},
      {"one value", [&](size_t) { return -0.25; }},
  };
  for (const auto& [name, draw] : spreads) {
    for (size_t n : {1u, 2u, 1000u, 200000u}) {
      std::vector<double> g(n), h(n);
      for (size_t i = 0; i < n; ++i) {
        g[i] = draw(i);
        h[i] = 1.0 + static_cast<double>(i % 7);
      }
      // Identity candidates and repeated, unordered ones (bootstrap).
      std::vector<uint32_t> identity(n), drawn(n);
      for (size_t i = 0; i < n; ++i) {
        identity[i] = static_cast<uint32_t>(i);
        drawn[i] = static_cast<uint32_t>(rng() % n);
      }
      for (const auto* candidates : {&identity, &drawn}) {
        const OneSideSample want = reference_sample(*candidates, g, h, 0.2, 0.1, 7);
        for (size_t threads : {1u, 2u}) {
          OneSideSample got;
          ASSERT_TRUE(run_with_parallelism(threads, [&](const Parallel& par) {
                        got = one_side_sample(*candidates, g, h, 0.2, 0.1, 7, par);
                      }).ok());
          ASSERT_EQ(got.rows, want.rows) << name << " n=" << n << " threads=" << threads;
          ASSERT_EQ(got.gradients, want.gradients) << name << " n=" << n;
          ASSERT_EQ(got.hessians, want.hessians) << name << " n=" << n;
        }
      }
    }
  }
}

TEST(BoostingTraining, CanaryBlockedFirstRoundKeepsNoTrees) {
  // A target unrelated to the only feature, with many canary copies: noise wins the root.
  std::mt19937_64 rng(3);
  std::vector<double> x(60), y(60);
  for (size_t i = 0; i < 60; ++i) {
    x[i] = static_cast<double>(rng() % 1000);
    y[i] = static_cast<double>(rng() % 2);
  }
  Table t = make_table({x}, y, 40);
  auto m = boost(t, gbm(Task::Classification, 5));
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->trees.empty());
  EXPECT_TRUE(m->tree_weights.empty());
  const std::vector<double> raw = m->raw_scores(t);
  for (double s : raw) EXPECT_EQ(s, m->base_scores[0]);
  const TrainingMetadata md = m->training_metadata();
  EXPECT_FALSE(md.max_depth.has_value());
  EXPECT_EQ(md.n_trees, std::optional<uint64_t>(0));
  // The model says that it stopped, where and why.
  const std::string reason =
      "round 1: the canary filter blocked the root with every real feature as a candidate (noise beats every real "
      "feature)";
  EXPECT_EQ(m->rounds_run, std::optional<uint64_t>(1));
  EXPECT_EQ(m->stop_reason, std::optional<std::string>(reason));
  EXPECT_EQ(md.rounds_run, std::optional<uint64_t>(1));
  EXPECT_EQ(md.stop_reason, std::optional<std::string>(reason));
}

TEST(BoostingTraining, RootsBlockedOnlyAmongSampledFeaturesKeepALeafAndTrainingGoesOn) {
  // x0 decides the target, x1..x5 are noise; one feature is sampled per node, so many rounds
  // sample only noise, and a canary of it blocks the root. Those rounds keep a single leaf.
  const size_t n = 600;
  std::mt19937_64 rng(12);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<std::vector<double>> cols(6, std::vector<double>(n));
  std::vector<double> y(n);
  for (size_t r = 0; r < n; ++r) {
    for (auto& c : cols) c[r] = z(rng);
    y[r] = cols[0][r] > 0.0 ? 1.0 : 0.0;
  }
  Table t = make_table(cols, y, 2);
  // (Randomized trees draw x0's threshold at random too, so there noise can beat every real
  // feature for real; the tree-level test covers their re-check.)
  for (TreeType type : {TreeType::Cart, TreeType::Oblivious}) {
    TrainConfig c = gbm(Task::Classification, 30);
    c.tree_type = type;
    c.max_features.kind = MaxFeatures::Kind::Count;
    c.max_features.count = 1;
    c.max_depth = 3;
    c.seed = 4;
    auto m = boost(t, c);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->trees.size(), 30u);
    EXPECT_EQ(m->rounds_run, std::optional<uint64_t>(30));
    EXPECT_FALSE(m->stop_reason.has_value());
    EXPECT_FALSE(m->training_metadata().stop_reason.has_value());
    size_t leaves = 0;
    for (const DecisionTreeRegressor& tree : m->trees)
      leaves += tree.structure.oblivious ? tree.structure.levels.levels.empty() : tree.structure.nodes.size() == 1;
    EXPECT_GT(leaves, 0u);
    EXPECT_LT(leaves, 30u);
    // The rounds still fit the data.
    const std::vector<double> raw = m->raw_scores(t);
    size_t right = 0;
    for (size_t r = 0; r < n; ++r) right += (raw[r] > 0.0) == (y[r] > 0.0);
    EXPECT_GT(right, n * 9 / 10);
  }
}

TEST(BoostingTraining, FitsAndIsIndependentOfThreadCount) {
  Data d = make_data(3000, 5);
  for (Task task : {Task::Regression, Task::Classification}) {
    for (bool bootstrap : {false, true}) {
      Table t = make_table(d.cols, task == Task::Regression ? d.y_reg : d.y_cls, 1);
      TrainConfig c = gbm(task, 12);
      c.bootstrap = bootstrap;
      c.max_depth = 4;
      c.learning_rate = 0.3;
      c.seed = 17;
      auto one = boost(t, c, 1);
      auto two = boost(t, c, 2);
      ASSERT_TRUE(one.ok() && two.ok());
      ASSERT_GT(one->trees.size(), 2u);
      ASSERT_EQ(one->trees.size(), two->trees.size());
      const std::vector<double> a = one->raw_scores(t), b = two->raw_scores(t);
      for (size_t r = 0; r < a.size(); ++r) ASSERT_TRUE(bitwise_equal(a[r], b[r])) << r;
      // Round seeds: tree j grew with member_seed(17, j).
      EXPECT_EQ(one->trees[0].options.seed, 17u);
      EXPECT_EQ(one->trees[1].options.seed, member_seed(17, 1));
      for (double w : one->tree_weights) EXPECT_EQ(w, 0.3);
      // The fitted scores beat the base score.
      double base_loss = 0.0, fit_loss = 0.0;
      const std::vector<double>& y = task == Task::Regression ? d.y_reg : d.y_cls;
      for (size_t r = 0; r < a.size(); ++r) {
        if (task == Task::Regression) {
          base_loss += (y[r] - one->base_scores[0]) * (y[r] - one->base_scores[0]);
          fit_loss += (y[r] - a[r]) * (y[r] - a[r]);
        } else {
          const double p0 = logistic(one->base_scores[0]), p = logistic(a[r]);
          base_loss -= y[r] > 0 ? std::log(p0) : std::log(1 - p0);
          fit_loss -= y[r] > 0 ? std::log(p) : std::log(1 - p);
        }
      }
      EXPECT_LT(fit_loss, 0.6 * base_loss);
      const TrainingMetadata md = one->training_metadata();
      EXPECT_EQ(md.algorithm, "gbm");
      EXPECT_EQ(md.criterion, "second_order");
      EXPECT_EQ(md.max_depth, std::optional<uint64_t>(4));
      EXPECT_EQ(md.bootstrap, std::optional<bool>(bootstrap));
      EXPECT_EQ(md.seed, std::optional<uint64_t>(17));
      EXPECT_EQ(md.max_features, std::optional<uint64_t>(3));
    }
  }
}

size_t leaves_of(const DecisionTreeRegressor& tree) {
  const TreeNodes& nodes = tree.structure.nodes;
  return static_cast<size_t>(std::count(nodes.kind.begin(), nodes.kind.end(), NodeKind::Leaf));
}

size_t depth_of(const TreeNodes& nodes, uint32_t at = 0) {
  if (nodes.kind[at] == NodeKind::Leaf) return 0;
  return 1 + std::max(depth_of(nodes, nodes.left_child[at]), depth_of(nodes, nodes.right_child[at]));
}

// max_leaves grows every round's tree best first: at most that many leaves, deeper than a
// balanced tree of as many leaves would be, max_depth max_leaves - 1 unless given.
TEST(BoostingTraining, BestFirstTreesKeepToMaxLeavesAndTheThreadCount) {
  Data d = make_data(3000, 7);
  struct Case {
    Task task;
    TreeType type;
    std::optional<size_t> max_depth;
  };
  const Case cases[] = {{Task::Regression, TreeType::Cart, std::nullopt},
                        {Task::Classification, TreeType::Cart, std::nullopt},
                        {Task::Regression, TreeType::Randomized, std::nullopt},
                        {Task::Regression, TreeType::Cart, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.task)) + " " + std::to_string(static_cast<int>(c.type)) + " " +
                 std::to_string(c.max_depth.value_or(0)));
    Table t = make_table(d.cols, c.task == Task::Regression ? d.y_reg : d.y_cls, 1);
    TrainConfig cfg = gbm(c.task, 10);
    cfg.tree_type = c.type;
    cfg.max_leaves = 7;
    cfg.max_depth = c.max_depth;
    cfg.learning_rate = 0.3;
    cfg.seed = 3;
    auto one = boost(t, cfg, 1);
    auto two = boost(t, cfg, 2);
    ASSERT_TRUE(one.ok() && two.ok()) << error_text(one);
    ASSERT_EQ(one->trees.size(), 10u);
    ASSERT_EQ(two->trees.size(), 10u);
    const std::vector<double> a = one->raw_scores(t), b = two->raw_scores(t);
    for (size_t r = 0; r < a.size(); ++r) ASSERT_TRUE(bitwise_equal(a[r], b[r])) << r;
    const size_t max_depth = c.max_depth.value_or(6);
    size_t full = 0, deep = 0;
    for (const DecisionTreeRegressor& tree : one->trees) {
      EXPECT_LE(leaves_of(tree), 7u);
      EXPECT_LE(depth_of(tree.structure.nodes), max_depth);
      full += leaves_of(tree) == 7;
      deep += depth_of(tree.structure.nodes) > 3;
    }
    EXPECT_EQ(one->max_leaves, std::optional<uint64_t>(7));
    EXPECT_EQ(one->training_metadata().max_depth, std::optional<uint64_t>(max_depth));
    if (c.max_depth) continue;  // depth 2 holds 4 leaves
    EXPECT_GT(full, 5u);
    EXPECT_GT(deep, 0u);
    // The rounds fit the data.
    double base = 0.0, fit = 0.0;
    size_t right = 0;
    for (size_t r = 0; r < a.size(); ++r) {
      base += (d.y_reg[r] - one->base_scores[0]) * (d.y_reg[r] - one->base_scores[0]);
      fit += (d.y_reg[r] - a[r]) * (d.y_reg[r] - a[r]);
      right += (a[r] > 0.0) == (d.y_cls[r] > 0.0);
    }
    if (c.task == Task::Regression) EXPECT_LT(fit, 0.6 * base);
    if (c.task == Task::Classification) EXPECT_GT(right, a.size() * 8 / 10);
  }
}

TEST(BoostingTraining, ScoreUpdatesFromTheRowMajorCopyMatchTheColumnWalk) {
  // Training adds each round's tree to the scores by walking the row-major copy of the bins;
  // prediction walks the columns. Missing values exercise the stop and right-going splits.
  Data d = make_data(2000, 5);
  for (auto& col : d.cols)
    for (size_t r = 0; r < col.size(); r += 7) col[r] = kNaN;
  Table t = make_table(d.cols, d.y_reg, 1);
  TrainConfig c = gbm(Task::Regression, 6);
  c.max_depth = 5;
  auto model = boost(t, c, 2);
  ASSERT_TRUE(model.ok());
  ASSERT_GT(model->trees.size(), 2u);
  const DataView view = t.resolve();
  const PackedBins packed = PackedBins::for_view(view, Parallel());
  ASSERT_FALSE(packed.empty());
  const RowMajorBins rows{packed.lines(), packed.width, packed.slot};
  for (const DecisionTreeRegressor& tree : model->trees) {
    std::vector<double> by_columns(view.n_rows, 0.25), by_rows(view.n_rows, 0.25);
    add_tree_outputs(tree, view, 0.5, by_columns.data(), 0, view.n_rows);
    add_tree_outputs(tree, view, 0.5, by_rows.data(), 0, view.n_rows, &rows);
    for (size_t r = 0; r < view.n_rows; ++r) ASSERT_TRUE(bitwise_equal(by_columns[r], by_rows[r])) << r;
  }
}


}  // namespace
}  // namespace kestrune
