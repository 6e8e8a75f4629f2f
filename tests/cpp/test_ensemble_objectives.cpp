// Boosting with every objective: option and target errors, multiclass rounds (one tree per
// class, the per-class canary stop, probabilities), node values renewed to residual quantiles,
// and the Poisson log link, end to end through train_boosted_trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/float_order.h"
#include "common/hash.h"
#include "common/parallel.h"
#include "data/table.h"
#include "ensemble/boosting_train.h"
#include "predict/boosting.h"
#include "test_ensemble_fixtures.h"
#include "predict/model.h"

namespace kestrune {
namespace {

// Quiet NaN serves as a missing feature value (every 13th row of column 1) and as an invalid alpha
// and min_gain_to_split in the error cases.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using ensemble_testing::boost;
using ensemble_testing::BoostResult;
using ensemble_testing::error_text;
using ensemble_testing::gbm;
using ensemble_testing::make_table;

// Three features; `classes` classes by the quantiles of x0 + x1 (with some noise), or counts.
struct Data {
  // Three feature columns, each holding n rows; column 1 holds NaN on the rows that make_data
  // marks missing.
  std::vector<std::vector<double>> cols;
  // Three targets over the same rows: a class index in [0, classes - 1], a Poisson count, and a
  // continuous value with skewed noise.
  std::vector<double> label, count, value;
};
// Builds a hidden score s = x0 + 0.8 x1 + 0.2 noise, with x1 dropped where it is missing, and
// derives every target from it; the same seed always gives the same table.
Data make_data(size_t n, size_t classes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  Data d;
  d.cols.assign(3, std::vector<double>(n));
  for (size_t r = 0; r < n; ++r) {
    for (auto& c : d.cols) c[r] = z(rng);
    // Rows 0, 13, 26, ... get a missing x1, which exercises the missing-value routing in the
    // trees.
    if (r % 13 == 0) d.cols[1][r] = kNaN;
    const double s = d.cols[0][r] + (std::isnan(d.cols[1][r]) ? 0.0 : 0.8 * d.cols[1][r]) + 0.2 * z(rng);
    // tanh maps s into (-1, 1), so (tanh + 1) / 2 * classes lies in (0, classes); for example,
    // classes = 3 and s = 0 give 1.5, floored to class 1. The min guards the case where tanh
    // rounds to exactly 1 and the product reaches classes.
    d.label.push_back(std::min<double>(static_cast<double>(classes - 1), std::floor((std::tanh(s) + 1) / 2 * classes)));
    // The mean exp(0.5 s) is always positive, so the Poisson distribution is valid for every row
    // and larger scores give larger counts.
    std::poisson_distribution<int> counts(std::exp(0.5 * s));
    d.count.push_back(counts(rng));
    // exp(0.7 z) is always positive and right-skewed, so the value's mean and its quantiles
    // differ, which is what the quantile objectives must capture.
    d.value.push_back(s + std::exp(0.7 * z(rng)));  // skewed noise
  }
  return d;
}

// Each case starts from gbm(task, 2), changes one option or target, and expects boost to fail with
// exactly this error text.
TEST(BoostingObjectives, OptionAndTargetErrors) {
  const Data d = make_data(60, 3, 1);
  const Table reg = make_table(d.cols, d.value), counts = make_table(d.cols, d.count);
  const Table three = make_table(d.cols, d.label);
  // One count made negative at row 4; the Poisson check must report both the value and its row.
  std::vector<double> negative = d.count;
  negative[4] = -2;
  const Table bad_counts = make_table(d.cols, negative);
  // All-zero counts have mean 0, so the log-of-mean base score (checked in the Poisson test) would
  // be -inf; the objective refuses them instead.
  const Table zero_counts = make_table(d.cols, std::vector<double>(60, 0.0));
  // A case gives a name for the failure message, the table to train on, the task, a setter that
  // applies the one change, and the expected message.
  struct Case {
    const char* name;
    const Table* table;
    Task task;
    std::function<void(TrainConfig&)> set;
    std::string message;
  };
  // Some cases hinge on a single edge. Alpha's interval is open, so 1 is refused. A 1e-310
  // other_gradient_fraction makes (1 - top) / other exceed the largest double. A single leaf
  // cannot split, so max_leaves = 1 is refused.
  const std::vector<Case> cases = {
      {"logloss with three classes", &three, Task::Classification, [](TrainConfig& c) { c.objective = Objective::Logloss; },
       "objective 'logloss' needs exactly 2 classes, but y has 3; use objective='softmax'."},
      {"regression objective for classes", &three, Task::Classification,
       [](TrainConfig& c) { c.objective = Objective::Poisson; },
       "objective 'poisson' is for regression, but the task is classification. Classification takes logloss and "
       "softmax; regression takes squared_error, absolute_error, quantile and poisson."},
      {"classification objective for values", &reg, Task::Regression,
       [](TrainConfig& c) { c.objective = Objective::Softmax; },
       "objective 'softmax' is for classification, but the task is regression. Classification takes logloss and "
       "softmax; regression takes squared_error, absolute_error, quantile and poisson."},
      {"alpha without quantile", &reg, Task::Regression, [](TrainConfig& c) { c.alpha = 0.3; },
       "alpha applies to objective 'quantile' only."},
      {"alpha of 1", &reg, Task::Regression,
       [](TrainConfig& c) {
         // The objective is set to Quantile first, so the check reaches alpha's range rather than
         // the "alpha applies to objective 'quantile' only" refusal.
         c.objective = Objective::Quantile;
         c.alpha = 1.0;
       },
       "alpha must be in the interval (0, 1). Found 1."},
      {"alpha NaN", &reg, Task::Regression,
       [](TrainConfig& c) {
         // NaN fails the open-interval test and is printed as "NaN" in the message.
         c.objective = Objective::Quantile;
         c.alpha = kNaN;
       },
       "alpha must be in the interval (0, 1). Found NaN."},
      {"negative l2", &reg, Task::Regression, [](TrainConfig& c) { c.l2_regularization = -1; },
       "l2_regularization must be finite and at least 0. Found -1."},
      {"infinite min_child_weight", &reg, Task::Regression,
       [](TrainConfig& c) { c.min_child_weight = std::numeric_limits<double>::infinity(); },
       "min_child_weight must be finite and at least 0. Found inf."},
      {"NaN min_gain_to_split", &reg, Task::Regression, [](TrainConfig& c) { c.min_gain_to_split = kNaN; },
       "min_gain_to_split must be finite and at least 0. Found NaN."},
      {"a drawn row's weight beyond the doubles", &reg, Task::Regression,
       [](TrainConfig& c) { c.other_gradient_fraction = 1e-310; },
       "other_gradient_fraction is too small: the drawn rows' weight, (1 - top_gradient_fraction) / "
       "other_gradient_fraction, is beyond the range of a 64-bit float."},
      {"one leaf", &reg, Task::Regression, [](TrainConfig& c) { c.max_leaves = 1; },
       "max_leaves must be at least 2. Found 1."},
      {"negative count", &bad_counts, Task::Regression, [](TrainConfig& c) { c.objective = Objective::Poisson; },
       "objective 'poisson' needs targets of at least 0 (counts). Found -2 at row 4."},
      {"all counts zero", &zero_counts, Task::Regression, [](TrainConfig& c) { c.objective = Objective::Poisson; },
       "objective 'poisson' needs targets with a positive sum, but every target is 0."},
  };
  for (const Case& c : cases) {
    // A fresh two-round config is built for each case, so one case's change cannot leak into the
    // next.
    TrainConfig cfg = gbm(c.task, 2);
    c.set(cfg);
    // error_text gives the failure's message; the case name is streamed so a mismatch shows which
    // case failed.
    EXPECT_EQ(error_text(boost(*c.table, cfg)), c.message) << c.name;
  }
}

TEST(BoostingMulticlass, OneTreePerClassAndRoundWithProbabilities) {
  // Four classes, so softmax is required: logloss is refused above two classes.
  const size_t k = 4;
  const Data d = make_data(1500, k, 2);
  // One canary copy is appended, matching the canaries argument of make_table.
  const Table t = make_table(d.cols, d.label, 1);
  TrainConfig c = gbm(Task::Classification, 12);
  c.seed = 5;
  c.max_depth = 4;
  // The same config is trained with 1 and 2 threads; the two models are compared bit for bit
  // below.
  auto one = boost(t, c, 1), two = boost(t, c, 2);
  ASSERT_TRUE(one.ok() && two.ok()) << error_text(one);
  // No objective was set, so four classes select Softmax automatically.
  EXPECT_EQ(one->objective.objective, Objective::Softmax);
  EXPECT_EQ(one->outputs(), k);
  // Softmax keeps one base score per class, and class_labels lists the distinct targets in
  // ascending order.
  ASSERT_EQ(one->base_scores.size(), k);
  EXPECT_EQ(one->class_labels, (std::vector<double>{0, 1, 2, 3}));
  ASSERT_FALSE(one->trees.empty());
  // Trees come in rounds of k, one per class, so tree j * k + c belongs to class c in round j.
  EXPECT_EQ(one->trees.size() % k, 0u);
  EXPECT_EQ(one->tree_weights.size(), one->trees.size());
  // Round j's tree for class c grew with member_seed(member_seed(5, j), c).
  EXPECT_EQ(one->trees[0].options.seed, member_seed(5, 0));
  // Index k + 2 is round 1, class 2, so its seed derives from round 1's seed and class 2.
  EXPECT_EQ(one->trees[k + 2].options.seed, member_seed(member_seed(5, 1), 2));
  // Every thread count gives the same model.
  const std::vector<double> a = one->raw_scores(t), b = two->raw_scores(t);
  ASSERT_EQ(a.size(), t.n_rows() * k);
  // bitwise_equal demands identical bits, a stricter test than ==, so threading may not even
  // change rounding.
  for (size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(bitwise_equal(a[i], b[i])) << i;
  // Probabilities are distributions, labels their first largest class, and the fit beats the
  // class shares.
  const Model m{Model::Variant(*one)};
  auto proba = m.predict_proba_table(t);
  ASSERT_TRUE(proba.ok());
  ASSERT_EQ(proba->width, k);
  const std::vector<double> labels = m.predict_table(t);
  size_t right = 0;
  double base_loss = 0.0, fit_loss = 0.0;
  std::vector<double> base_p(k);
  // Softmax of the base scores alone gives the constant model's class probabilities, which is the
  // baseline for the loss comparison.
  link_probabilities_row(Link::Softmax, one->base_scores.data(), k, base_p.data());
  for (size_t r = 0; r < t.n_rows(); ++r) {
    // Probabilities are laid out one row of k after another, like the raw scores.
    const double* p = proba->values.data() + r * k;
    double sum = 0.0;
    for (size_t j = 0; j < k; ++j) sum += p[j];
    ASSERT_NEAR(sum, 1.0, 1e-12);
    // max_element returns the first of equal maxima, and the labels are 0..k-1, so a position
    // doubles as a class value.
    EXPECT_EQ(labels[r], static_cast<double>(std::max_element(p, p + k) - p));
    right += labels[r] == d.label[r];
    // Both sums accumulate the negative log-likelihood of the true class: first under the constant
    // model, then under the fitted one.
    base_loss -= std::log(base_p[static_cast<size_t>(d.label[r])]);
    fit_loss -= std::log(p[static_cast<size_t>(d.label[r])]);
  }
  // With 1500 rows, integer arithmetic gives 1500 * 7 / 10 = 1050, so more than 1050 rows must be
  // labelled right.
  EXPECT_GT(right, t.n_rows() * 7 / 10);
  // The fitted cross-entropy must be below 70% of the constant model's.
  EXPECT_LT(fit_loss, 0.7 * base_loss);
}

TEST(BoostingMulticlass, CanaryStopNeedsEveryClassBlocked) {
  // Class 0 against the rest follows x0; classes 1 and 2 are a coin toss between themselves.
  // The trees of 1 and 2 find no signal early, but training goes on for class 0, keeping
  // their single-leaf trees, until noise beats every feature for every class.
  std::mt19937_64 rng(3);
  // Draws come from one generator in a fixed order, so the table and the later noise labels are
  // reproducible.
  std::normal_distribution<double> z(0.0, 1.0);
  const size_t n = 600;
  std::vector<std::vector<double>> cols(2, std::vector<double>(n));
  std::vector<double> y(n);
  for (size_t r = 0; r < n; ++r) {
    cols[0][r] = z(rng);
    cols[1][r] = z(rng);
    // Rows with x0 > 0.3 are class 0; the rest split 1 or 2 on a random bit that no feature
    // predicts.
    y[r] = cols[0][r] > 0.3 ? 0.0 : (rng() % 2 ? 1.0 : 2.0);
  }
  // Two canary copies give noise columns that a split on real signal must beat.
  const Table t = make_table(cols, y, 2);
  TrainConfig c = gbm(Task::Classification, 60);
  // A top fraction of 1 with no other rows means every round uses every row, so row sampling plays
  // no part in when training stops.
  c.top_gradient_fraction = 1.0;
  c.other_gradient_fraction = 0.0;
  auto m = boost(t, c);
  ASSERT_TRUE(m.ok()) << error_text(m);
  // Three classes give three trees per round, and a stopped run keeps only whole rounds.
  ASSERT_EQ(m->trees.size() % 3, 0u);
  size_t split_0 = 0, leaf_only_12 = 0;
  for (size_t i = 0; i < m->trees.size(); ++i) {
    // A tree with a single node is a leaf only and never split.
    const bool leaf = m->trees[i].structure.nodes.size() == 1;
    // Positions 0, 3, 6, ... are class 0's trees; the others belong to classes 1 and 2.
    if (i % 3 == 0) split_0 += !leaf;
    else leaf_only_12 += leaf;
  }
  EXPECT_GT(split_0, 0u);
  EXPECT_GT(leaf_only_12, 0u);
  // Pure noise for every class ends training in round one, with no trees.
  std::vector<double> noise(n);
  // Labels 0..2 drawn independently of both features, so no class has signal.
  for (size_t r = 0; r < n; ++r) noise[r] = static_cast<double>(rng() % 3);
  auto none = boost(make_table(cols, noise, 2), c);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->trees.empty());
  // Training stops in the first round and keeps none of its trees, so rounds_run is 1 with an
  // empty tree list.
  EXPECT_EQ(none->rounds_run, std::optional<uint64_t>(1));
  ASSERT_TRUE(none->stop_reason.has_value());
}

TEST(BoostingObjectives, QuantileNodesHoldTheirRowsResidualQuantile) {
  // One round at learning rate 1 on every row: each node's value is the alpha-quantile of
  // y - base_score over the rows that reach it, computed here by brute force.
  const Data d = make_data(400, 2, 4);
  const Table t = make_table(d.cols, d.value);
  // Alpha 0.5 runs through AbsoluteError, whose node values must match the median, which is the
  // 0.5-quantile.
  for (double alpha : {0.2, 0.5, 0.9}) {
    TrainConfig c = gbm(Task::Regression, 1);
    c.objective = alpha == 0.5 ? Objective::AbsoluteError : Objective::Quantile;
    // Alpha is set only for Quantile, because alpha on any other objective is refused.
    if (alpha != 0.5) c.alpha = alpha;
    // With learning rate 1 and one round, node values can be compared directly with raw residual
    // quantiles.
    c.learning_rate = 1.0;
    // Every row enters the round with equal weight, matching the brute-force weights of 1.0 below.
    c.top_gradient_fraction = 1.0;
    c.other_gradient_fraction = 0.0;
    c.max_depth = 3;
    auto m = boost(t, c);
    ASSERT_TRUE(m.ok()) << error_text(m);
    ASSERT_EQ(m->trees.size(), 1u);
    std::vector<std::pair<double, double>> all;
    // Each target is paired with weight 1 for weighted_quantile.
    for (double v : d.value) all.emplace_back(v, 1.0);
    // The base score is the alpha-quantile of the raw targets, and it must match exactly.
    EXPECT_EQ(m->base_scores[0], *weighted_quantile(all, alpha)) << alpha;
    const DecisionTreeRegressor& tree = m->trees[0];
    const TreeNodes& nodes = tree.structure.nodes;
    ASSERT_GT(nodes.size(), 1u);
    // The resolved view gives each row's bin codes, which the trees split on.
    const DataView view = t.resolve();
    // Every node is checked, internal nodes included, over all rows whose walk passes through it.
    for (uint32_t node = 0; node < nodes.size(); ++node) {
      // Rows whose walk passes `node`: walk each row and record its path.
      std::vector<std::pair<double, double>> residuals;
      for (size_t r = 0; r < view.n_rows; ++r) {
        uint32_t i = tree.structure.root;
        for (;;) {
          // A row is counted for each node on its path, root included, with residual y -
          // base_score.
          if (i == node) residuals.emplace_back(d.value[r] - m->base_scores[0], 1.0);
          if (nodes.kind[i] != NodeKind::BinarySplit) break;
          // Reads the row's bin for the node's split feature; the node routes on bins, not raw
          // values.
          const uint16_t b = view.bin(nodes.feature_index[i], r);
          const bool missing = b == view.columns[nodes.feature_index[i]].missing_code;
          // Missing rows follow the node's missing direction; other rows go right when their bin
          // is above the threshold bin.
          const bool right = missing ? nodes.missing_direction[i] == MissingBranchDirection::Right
                                     : b > nodes.threshold_bin[i];
          // A missing row whose direction is Node stops here, so it counts only for this node and
          // its ancestors.
          if (missing && nodes.missing_direction[i] == MissingBranchDirection::Node) break;
          i = right ? nodes.right_child[i] : nodes.left_child[i];
        }
      }
      // Every node must be reached by at least one row, or its quantile would be undefined.
      ASSERT_FALSE(residuals.empty()) << node;
      // Exact equality: the node must hold the weighted quantile of its own rows' residuals.
      EXPECT_EQ(nodes.value[node], *weighted_quantile(residuals, alpha)) << alpha << " node " << node;
    }
    // And the model's pinball loss beats the constant's.
    std::vector<double> raw = m->raw_scores(t);
    double fit = 0.0, base = 0.0;
    for (size_t r = 0; r < raw.size(); ++r) {
      // Pinball loss charges alpha * e when under-predicting and (alpha - 1) * e when
      // over-predicting; with alpha 0.9, e = 2 costs 1.8 and e = -2 costs 0.2.
      const auto pin = [&](double f) {
        const double e = d.value[r] - f;
        return e >= 0 ? alpha * e : (alpha - 1) * e;
      };
      fit += pin(raw[r]);
      base += pin(m->base_scores[0]);
    }
    // The one-round tree must cut the constant model's pinball loss by at least 10%.
    EXPECT_LT(fit, 0.9 * base) << alpha;
  }
}

TEST(BoostingObjectives, PoissonPredictsPositiveMeansThatFitTheCounts) {
  const Data d = make_data(2000, 2, 6);
  // One canary copy; the count targets follow exp(0.5 s).
  const Table t = make_table(d.cols, d.count, 1);
  TrainConfig c = gbm(Task::Regression, 40);
  c.objective = Objective::Poisson;
  auto m = boost(t, c);
  ASSERT_TRUE(m.ok()) << error_text(m);
  // Poisson predicts through the Exp link, so predictions are exp(raw score).
  EXPECT_EQ(m->link(), Link::Exp);
  double mean = 0.0;
  for (double v : d.count) mean += v;
  mean /= static_cast<double>(d.count.size());
  // The base score is the log of the mean count, which is why an all-zero target is refused.
  EXPECT_NEAR(m->base_scores[0], std::log(mean), 1e-12);
  const Model model{Model::Variant(*m)};
  const std::vector<double> mu = model.predict_table(t);
  const std::vector<double> raw = m->raw_scores(t);
  double fit = 0.0, base = 0.0;
  for (size_t r = 0; r < mu.size(); ++r) {
    ASSERT_GT(mu[r], 0.0);
    // Exact equality ties the predicted mean to exp of the raw score, and the check above keeps
    // every mean positive.
    ASSERT_EQ(mu[r], std::exp(raw[r]));
    const double y = d.count[r];
    // Poisson deviance 2 * (y log(y / mu) - (y - mu)) with mu = exp(f); the y log y term is taken
    // as 0 when y = 0, its limit.
    const auto deviance = [&](double f) { return 2 * ((y > 0 ? y * (std::log(y) - f) : 0.0) - (y - std::exp(f))); };
    fit += deviance(raw[r]);
    base += deviance(m->base_scores[0]);
  }
  // The model's total deviance must be below 80% of the constant model's.
  EXPECT_LT(fit, 0.8 * base);
  const TrainingMetadata md = m->training_metadata();
  // Metadata records the Poisson objective by name, and leaves alpha empty because alpha was never
  // set.
  EXPECT_EQ(md.objective, std::optional<std::string>("poisson"));
  EXPECT_FALSE(md.alpha.has_value());
}

TEST(BoostingObjectives, TodaysObjectivesLeaveTheMetadataAsItWas) {
  const Data d = make_data(300, 2, 8);
  // With every option at its default, none of the optional metadata fields is filled, for either
  // task.
  for (Task task : {Task::Regression, Task::Classification}) {
    auto m = boost(make_table(d.cols, task == Task::Regression ? d.value : d.label), gbm(task, 2));
    ASSERT_TRUE(m.ok());
    const TrainingMetadata md = m->training_metadata();
    EXPECT_FALSE(md.objective || md.alpha || md.l2_regularization || md.min_child_weight || md.min_gain_to_split ||
                 md.max_leaves);
  }
  // Set options are recorded; min_gain_to_split, never set, stays empty.
  TrainConfig c = gbm(Task::Regression, 2);
  c.objective = Objective::Quantile;
  c.alpha = 0.25;
  c.l2_regularization = 3.0;
  c.min_child_weight = 1.0;
  auto q = boost(make_table(d.cols, d.value), c);
  ASSERT_TRUE(q.ok());
  const TrainingMetadata md = q->training_metadata();
  EXPECT_EQ(md.objective, std::optional<std::string>("quantile"));
  EXPECT_EQ(md.alpha, std::optional<double>(0.25));
  EXPECT_EQ(md.l2_regularization, std::optional<double>(3.0));
  EXPECT_EQ(md.min_child_weight, std::optional<double>(1.0));
  EXPECT_FALSE(md.min_gain_to_split.has_value());
  // Quantile gradients cannot rank rows: the rounds take every row unless told otherwise.
  EXPECT_EQ(q->top_gradient_fraction, 1.0);
  EXPECT_EQ(q->other_gradient_fraction, 0.0);
  // An explicit top fraction is kept as given, while the unset other fraction still falls back to
  // 0.
  c.top_gradient_fraction = 0.5;
  auto asked = boost(make_table(d.cols, d.value), c);
  ASSERT_TRUE(asked.ok());
  EXPECT_EQ(asked->top_gradient_fraction, 0.5);
  EXPECT_EQ(asked->other_gradient_fraction, 0.0);
  c.objective = Objective::Poisson;
  // Alpha is cleared because Poisson refuses it, and the top fraction is cleared so the Poisson
  // default can apply.
  c.alpha.reset();
  c.top_gradient_fraction.reset();
  auto poisson = boost(make_table(d.cols, d.count), c);
  ASSERT_TRUE(poisson.ok());
  // Poisson gradients rank rows, so the general sampling defaults return.
  EXPECT_EQ(poisson->top_gradient_fraction, kDefaultTopGradientFraction);
  EXPECT_EQ(poisson->other_gradient_fraction, kDefaultOtherGradientFraction);
}

}  // namespace
}  // namespace kestrune
