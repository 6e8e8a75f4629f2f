// Boosting with validation sets: the per-round scores against the finished model's
// prediction, early stopping and the trees it keeps, the hold-out split, canary_patience, and
// the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "data/table.h"
#include "ensemble/boosting_train.h"
#include "ensemble/boosting_validation.h"
#include "loss/metric.h"
#include "predict/boosting.h"
#include "predict/inference_input.h"
#include "test_ensemble_fixtures.h"

namespace kestrune {
namespace {

using ensemble_testing::BoostResult;
using ensemble_testing::error_text;
using ensemble_testing::gbm;
using ensemble_testing::make_table;

// y = x0 + noisy terms; classification: three classes by thresholds.
struct Split {
  // Training and validation tables drawn one after the other from the same generator.
  Table train, valid;
};
// The target is v = x0 + 0.5 x1 x2 + 0.8 noise; classes cut v at -0.5 and 0.5 (v = 0.2 gives class
// 1). Canaries go on the training table only.
Split make_split(size_t n, size_t nv, bool classes, uint64_t seed, size_t canaries = 0) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  auto make = [&](size_t rows, size_t can) {
    std::vector<std::vector<double>> cols(3, std::vector<double>(rows));
    std::vector<double> y(rows);
    for (size_t r = 0; r < rows; ++r) {
      for (auto& c : cols) c[r] = z(rng);
      const double v = cols[0][r] + 0.5 * cols[1][r] * cols[2][r] + 0.8 * z(rng);
      y[r] = classes ? (v < -0.5 ? 0.0 : v < 0.5 ? 1.0 : 2.0) : v;
    }
    // The columns and target are moved into the table; can is the number of canary copies.
    return make_table(std::move(cols), std::move(y), can);
  };
  Table t = make(n, canaries);
  // The validation table is drawn after the training rows, so the seed fixes both.
  Table v = make(nv, 0);
  return {std::move(t), std::move(v)};
}

// Trains through run_with_parallelism with the given thread count and the Heuristic missing-value
// strategy for every binned feature, passing the validation sets through.
BoostResult boost_with(const Table& t, const TrainConfig& c, std::vector<ValidationSet> sets, size_t threads = 1) {
  // Held in an optional because the result is built inside the parallel callback.
  std::optional<BoostResult> out;
  auto done = run_with_parallelism(threads, [&](const Parallel& par) {
    out.emplace(train_boosted_trees(
        t, c, par, std::vector<MissingValueStrategy>(t.binned_feature_count(), MissingValueStrategy::Heuristic),
        nullptr, sets));
  });
  EXPECT_TRUE(done.ok());
  return std::move(*out);
}

// The finished model's raw scores of a set, output-major, as the metrics read them.
std::vector<double> output_major_scores(const GradientBoostedTrees& m, const Table& valid) {
  // The validation table is mapped through the model's own preprocessing before scoring.
  auto mapped = InferenceTable::from_table(valid, m.preprocessing);
  EXPECT_TRUE(mapped.ok());
  const std::vector<double> raw = m.raw_scores(*mapped);
  const size_t n = valid.n_rows(), k = m.outputs();
  std::vector<double> out(n * k);
  for (size_t r = 0; r < n; ++r)
    for (size_t c = 0; c < k; ++c) out[c * n + r] = raw[r * k + c];
  return out;
}

TEST(BoostingValidation, RoundScoresAreTheModelsPredictionsAndThreadsDoNotMatter) {
  for (bool classes : {false, true}) {
    SCOPED_TRACE(classes);
    // 600 training rows with two canaries, and 300 validation rows.
    Split s = make_split(600, 300, classes, 7, 2);
    TrainConfig c = gbm(classes ? Task::Classification : Task::Regression, 12);
    c.eval_metrics = classes ? std::vector<Metric>{Metric::MultiLogloss, Metric::Error, Metric::Auc}
                             : std::vector<Metric>{Metric::L2, Metric::Mae};
    // The same table registered twice under two names; the evals run set by set, each set with all
    // metrics in config order.
    const std::vector<ValidationSet> sets = {{"first", &s.valid, nullptr}, {"again", &s.valid, nullptr}};
    BoostResult m = boost_with(s.train, c, sets);
    ASSERT_TRUE(m.ok()) << error_text(m);
    // One history per (set, metric) pair.
    ASSERT_EQ(m->evals.size(), 2 * c.eval_metrics.size());
    EXPECT_EQ(m->evals[0].set, "first");
    EXPECT_EQ(m->evals.back().set, "again");
    EXPECT_EQ(m->evals[1].metric, metric_name(c.eval_metrics[1]));
    // Trees divided by outputs gives the number of rounds kept; each history holds one value per
    // round.
    const size_t rounds = m->trees.size() / m->outputs();
    for (const auto& h : m->evals) EXPECT_EQ(h.values.size(), rounds);
    // The last round's values are the metrics of the model's own prediction.
    const std::vector<double> F = output_major_scores(*m, s.valid);
    std::vector<double> y(s.valid.n_rows());
    for (size_t r = 0; r < y.size(); ++r) y[r] = s.valid.target_value(r);
    // The last recorded value must equal the metric recomputed from the finished model's scores on
    // the same rows.
    for (size_t i = 0; i < c.eval_metrics.size(); ++i)
      EXPECT_DOUBLE_EQ(m->evals[i].values.back(),
                       evaluate_metric(c.eval_metrics[i], m->objective, m->outputs(), F.data(), y.data(), {}, y.size()));
    // No early stopping: no best round, every tree kept.
    EXPECT_FALSE(m->best_iteration.has_value());
    BoostResult m4 = boost_with(s.train, c, sets, 4);
    ASSERT_TRUE(m4.ok());
    // Histories from 1 and 4 threads must be identical vectors.
    for (size_t i = 0; i < m->evals.size(); ++i) EXPECT_EQ(m->evals[i].values, m4->evals[i].values);
  }
}

TEST(BoostingValidation, EarlyStoppingKeepsTheBestRoundsTrees) {
  // Few rows and deep trees on noise: the validation loss turns up after a few rounds.
  Split s = make_split(120, 200, false, 3);
  TrainConfig c = gbm(Task::Regression, 300);
  c.learning_rate = 0.5;
  c.early_stopping_rounds = 5;
  const std::vector<ValidationSet> sets = {{"valid_0", &s.valid, nullptr}};
  BoostResult m = boost_with(s.train, c, sets);
  ASSERT_TRUE(m.ok()) << error_text(m);
  ASSERT_TRUE(m->best_iteration.has_value());
  const size_t best = *m->best_iteration;
  const std::vector<double>& l2 = m->evals[0].values;
  // Stopped 5 rounds after the best, which is the smallest value recorded.
  ASSERT_EQ(l2.size(), best + 1 + 5);
  EXPECT_LT(l2.size(), 300u);
  for (size_t i = 0; i < l2.size(); ++i) {
    // The best round is the first minimum: earlier values are strictly larger, later ones at least
    // equal.
    if (i < best) EXPECT_GT(l2[i], l2[best]);
    else EXPECT_GE(l2[i], l2[best]);
  }
  EXPECT_EQ(m->best_score, std::optional<double>(l2[best]));
  EXPECT_EQ(m->rounds_run, std::optional<uint64_t>(l2.size()));
  // The stop reason is built from the last round's index, the metric, the set, the patience and
  // the best round.
  EXPECT_EQ(m->stop_reason, std::optional<std::string>(validation_stop_reason(l2.size() - 1, "l2", "valid_0", 5, best)));
  // The same rounds trained without validation give the same trees.
  TrainConfig plain = gbm(Task::Regression, best + 1);
  plain.learning_rate = 0.5;
  BoostResult p = ensemble_testing::boost(s.train, plain);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(m->trees.size(), best + 1);
  // Exact vector equality of the raw scores on the training rows.
  EXPECT_EQ(m->raw_scores(s.train), p->raw_scores(s.train));
}

TEST(BoostingValidation, HeldOutRowsAreStratifiedAndSeeded) {
  std::vector<double> x(100), y(100);
  for (size_t r = 0; r < 100; ++r) {
    x[r] = static_cast<double>(r);
    // Classes 0, 1 and 2 hold 80, 15 and 5 rows.
    y[r] = r < 80 ? 0.0 : r < 95 ? 1.0 : 2.0;
  }
  Table t = make_table({x}, y);
  const HoldOut h = hold_out_rows(t, Task::Classification, 0.2, 1);
  size_t per_class[3] = {0, 0, 0};
  for (uint32_t r : h.valid) ++per_class[static_cast<size_t>(y[r])];
  // Stratified: 20% of each class, so 16 of 80, 3 of 15 and 1 of 5.
  EXPECT_EQ(per_class[0], 16u);
  EXPECT_EQ(per_class[1], 3u);
  EXPECT_EQ(per_class[2], 1u);
  EXPECT_EQ(h.train.size() + h.valid.size(), 100u);
  // Held-out rows come back in ascending order.
  EXPECT_TRUE(std::is_sorted(h.valid.begin(), h.valid.end()));
  // The same seed gives the same rows; another seed gives another draw.
  EXPECT_EQ(hold_out_rows(t, Task::Classification, 0.2, 1).valid, h.valid);
  EXPECT_NE(hold_out_rows(t, Task::Classification, 0.2, 2).valid, h.valid);
  // Regression ignores classes: 25% of 100 rows is 25.
  EXPECT_EQ(hold_out_rows(t, Task::Regression, 0.25, 1).valid.size(), 25u);
  // Extreme fractions still leave a row on each side.
  EXPECT_EQ(hold_out_rows(t, Task::Regression, 1e-9, 1).valid.size(), 1u);
  EXPECT_EQ(hold_out_rows(t, Task::Regression, 0.9999, 1).train.size(), 1u);
  EXPECT_EQ(hold_out_rows(t, Task::Classification, 1e-9, 1).valid.size(), 1u);
  // Classification at 0.9999 keeps three training rows, as many as there are classes.
  EXPECT_EQ(hold_out_rows(t, Task::Classification, 0.9999, 1).train.size(), 3u);
  // validation_fraction trains on the rest and scores the held-out rows.
  TrainConfig c = gbm(Task::Classification, 4);
  // validation_fraction holds rows out of the training table itself, so no eval_set is passed.
  c.validation_fraction = 0.2;
  BoostResult m = boost_with(t, c, {});
  ASSERT_TRUE(m.ok()) << error_text(m);
  ASSERT_EQ(m->evals.size(), 1u);
  EXPECT_EQ(m->evals[0].set, kHeldOutSetName);
  // With no eval metric set, three classes are scored by multi_logloss on the held-out set.
  EXPECT_EQ(m->evals[0].metric, "multi_logloss");
}

TEST(BoostingValidation, CanaryPatience) {
  // A target unrelated to the only feature, with many canary copies: noise wins every root.
  std::mt19937_64 rng(3);
  std::vector<double> x(60), y(60);
  for (size_t i = 0; i < 60; ++i) {
    // The feature is random in 0..999 and the target is an independent coin, so the 40 canaries
    // beat it at the root.
    x[i] = static_cast<double>(rng() % 1000);
    y[i] = static_cast<double>(rng() % 2);
  }
  Table t = make_table({x}, y, 40);
  TrainConfig c = gbm(Task::Classification, 5);
  // Default patience stops after one blocked round.
  BoostResult one = ensemble_testing::boost(t, c);
  // With patience 3, three blocked rounds run, none keeps a tree, and the stop reason names round
  // index 2.
  c.canary_patience = 3;
  BoostResult three = ensemble_testing::boost(t, c);
  ASSERT_TRUE(one.ok() && three.ok());
  EXPECT_EQ(one->rounds_run, std::optional<uint64_t>(1));
  EXPECT_TRUE(three->trees.empty());
  EXPECT_EQ(three->rounds_run, std::optional<uint64_t>(3));
  EXPECT_EQ(three->stop_reason, std::optional<std::string>(canary_stop_reason(2)));
}

TEST(BoostingValidation, Refusals) {
  Split s = make_split(80, 40, true, 1);
  Split r = make_split(80, 40, false, 1);
  // Two features where the model was trained with three.
  Table narrow = make_table({{1.0, 2.0}, {3.0, 4.0}}, {0.0, 1.0});
  // The target 7 at row 1 is a class absent from the training targets.
  Table unseen = make_table({{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}}, {0.0, 7.0});
  // Three empty columns and no targets: a set with no rows.
  Table empty = make_table({{}, {}, {}}, {});
  const std::vector<ValidationSet> none;
  struct Case {
    const char* what;
    Task task;
    std::function<void(TrainConfig&)> set;
    std::vector<ValidationSet> sets;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"patience 0", Task::Classification, [](TrainConfig& c) { c.canary_patience = 0; }, none,
       "canary_patience must be at least 1. Found 0."},
      {"rounds 0", Task::Classification, [](TrainConfig& c) { c.early_stopping_rounds = 0; }, {{"v", &s.valid}},
       "early_stopping_rounds must be at least 1. Found 0."},
      {"fraction", Task::Classification, [](TrainConfig& c) { c.validation_fraction = 1.0; }, none,
       "validation_fraction must be in the interval (0, 1). Found 1."},
      {"no set", Task::Classification, [](TrainConfig& c) { c.early_stopping_rounds = 3; }, none,
       "early_stopping_rounds needs a validation set: pass eval_set or validation_fraction."},
      {"metric task", Task::Regression, [](TrainConfig& c) { c.eval_metrics = {Metric::Auc}; }, {{"v", &r.valid}},
       *metric_misfit(Metric::Auc, Objective::SquaredError, 0)},
      {"logloss of 3", Task::Classification, [](TrainConfig& c) { c.eval_metrics = {Metric::Logloss}; },
       {{"v", &s.valid}}, *metric_misfit(Metric::Logloss, Objective::Softmax, 3)},
      {"columns", Task::Classification, [](TrainConfig&) {}, {{"v", &narrow}},
       "X has 2 features, but the model was trained with 3 features."},
      {"unseen class", Task::Classification, [](TrainConfig&) {}, {{"v", &s.valid}, {"w", &unseen}},
       "eval_set 'w' holds the class 7 (row 1), which the training targets do not hold."},
      {"empty", Task::Regression, [](TrainConfig&) {}, {{"v", &empty}}, "eval_set 'v' has no rows."},
  };
  // Each case starts from gbm(task, 2); classification cases train on the three-class split,
  // regression cases on the numeric one.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TrainConfig c = gbm(k.task, 2);
    k.set(c);
    BoostResult m = boost_with(k.task == Task::Classification ? s.train : r.train, c, k.sets);
    ASSERT_FALSE(m.ok());
    // For the feature-count case only the word "features" is required; every other message must
    // match exactly.
    if (k.message.rfind("X has", 0) == 0) EXPECT_NE(error_text(m).find("features"), std::string::npos) << error_text(m);
    else EXPECT_EQ(error_text(m), k.message);
  }
}

}  // namespace
}  // namespace kestrune
