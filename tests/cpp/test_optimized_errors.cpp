// Optimized models: thread settling and its errors, the missing-features promise, tables of
// another shape, stored parts that cannot be walked, and threads (callers, fork).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "common/parallel.h"
#include "test_optimized_fixtures.h"

namespace kestrune::testing {
namespace {

// Fixed kinds shared by several tests; the name is the cache key in trained.
const ModelKind kForest{"rf", TrainAlgorithm::Rf, Task::Classification, TreeType::Cart,
                        SplitStrategy::AxisAligned, 6};
const ModelKind kBoosted{"gbm", TrainAlgorithm::Gbm, Task::Regression, TreeType::Cart,
                         SplitStrategy::AxisAligned, 20, 4};

// Trains each kind once per process on 600 rows with seed 3 and caches it by name; references stay
// valid because std::map never moves its nodes on insert.
const Model& trained(const ModelKind& k) {
  static std::map<std::string, TrainedModel> cache;
  auto it = cache.find(k.name);
  if (it == cache.end()) it = cache.emplace(k.name, train_kind(k, make_opt_data(600, 3))).first;
  // A failed training is cached too, and every later call throws its reason, which gtest reports
  // as a failure of the calling test.
  if (!it->second.model) throw std::runtime_error(it->second.skip);
  return *it->second.model;
}

// Zero cores is refused by both create and from_parts; counts above the machine's are clamped, so
// asking for 1000 on an 8-core host gives 8, and no request at all also gives all the available
// cores.
TEST(OptimizedThreads, CoreCountsSettle) {
  const uint64_t available = available_physical_cores();
  auto zero = OptimizedModel::create(trained(kBoosted), 0, std::nullopt);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind, OptimizeError::Kind::InvalidPhysicalCoreCount);
  // The message quotes the available count, so it is built from the same call the model uses.
  EXPECT_EQ(zero.error().message(), "Requested 0 physical cores, but the available physical core count is " +
                                        std::to_string(available) + ".");
  EXPECT_FALSE(OptimizedModel::from_parts(trained(kBoosted), {}, OptimizedRuntime{}, 0).ok());
  auto many = OptimizedModel::create(trained(kBoosted), 1000, std::nullopt);
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->threads(), available);
  EXPECT_EQ(OptimizedModel::create(trained(kBoosted), std::nullopt, std::nullopt)->threads(), available);
  EXPECT_EQ(OptimizedModel::create(trained(kBoosted), 1, std::nullopt)->threads(), 1u);
}

// message() is built from kind and text alone, so a default error with both set is enough to check
// each format.
TEST(OptimizedErrors, MessagesOfEveryKind) {
  OptimizeError e{};
  e.kind = OptimizeError::Kind::ThreadPoolBuildFailed;
  e.text = "no threads";
  EXPECT_EQ(e.message(), "Failed to build inference thread pool: no threads.");
  e.kind = OptimizeError::Kind::UnsupportedModelType;
  e.text = "Categorical";
  EXPECT_EQ(e.message(), "Optimized inference is not supported for model type 'Categorical'.");
  e.kind = OptimizeError::Kind::InvalidRuntime;
  e.text = "a cycle";
  EXPECT_EQ(e.message(), "Invalid optimized runtime: a cycle.");
}

// A missing value where the caller promised none is refused on every input road, naming the
// first such row; listed features and oblivious levels take missing values as Model does.
TEST(OptimizedMissingFeatures, PromiseIsChecked) {
  const Model& model = trained(kBoosted);
  const std::vector<size_t> used = model.used_feature_indices();
  ASSERT_FALSE(used.empty());
  const size_t f = used.front();
  OptData d = make_opt_data(600, 9);
  // Every NaN the fixture makes is replaced with 0.0, so the two planted below are the only
  // missing values.
  for (auto& row : d.rows)
    for (double& v : row) v = std::isnan(v) ? 0.0 : v;
  // Two missing rows show the error names the first one, 417, not 500.
  d.rows[417][f] = kOptNaN;
  d.rows[500][f] = kOptNaN;
  const RowBatch rows = RowBatch::from_rows(d.rows);
  // Without feature names the feature is called "f" followed by its index.
  const std::string message = "Feature 'f" + std::to_string(f) + "' has a missing value at row 417, but the "
                              "optimized model was built without missing-value handling for it; list it in "
                              "missing_features.";
  for (uint64_t threads : {1u, 2u}) {
    // An empty list promises no missing values for any feature.
    auto strict = OptimizedModel::create(model, threads, std::vector<size_t>{});
    ASSERT_TRUE(strict.ok());
    auto by_rows = strict->predict_rows(rows);
    ASSERT_FALSE(by_rows.ok());
    EXPECT_EQ(by_rows.error().kind, PredictError::Kind::MissingValueNotCompiled);
    EXPECT_EQ(by_rows.error().message(), message);
    auto table = InferenceTable::from_rows(rows, model.preprocessing());
    ASSERT_TRUE(table.ok());
    // The table road must refuse the same row with the same text as the row road.
    auto by_table = strict->predict_table(*table);
    ASSERT_FALSE(by_table.ok());
    EXPECT_EQ(by_table.error().message(), message);

    // Listing the feature compiles its tests back in: the answers are Model's.
    auto listed = OptimizedModel::create(model, threads, std::vector<size_t>{f});
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(same_bits(*listed->predict_rows(rows), *model.predict_rows(rows)));
    // Without missing values the strict model answers as Model too.
    d.rows[417][f] = d.rows[500][f] = 0.25;
    const RowBatch clean = RowBatch::from_rows(d.rows);
    EXPECT_TRUE(same_bits(*strict->predict_rows(clean), *model.predict_rows(clean)));
    // The NaNs are restored so the next thread count meets the same input.
    d.rows[417][f] = d.rows[500][f] = kOptNaN;
  }
  // A model trained on named columns names the feature by its column name.
  Model named = model;
  std::vector<std::string> names;
  for (size_t i = 0; i < named.preprocessing().size(); ++i) names.push_back("col_" + std::to_string(i));
  named.set_feature_names(names);
  auto strict = OptimizedModel::create(named, 1, std::vector<size_t>{});
  ASSERT_TRUE(strict.ok());
  auto refused = strict->predict_rows(rows);
  ASSERT_FALSE(refused.ok());
  // The error's name field holds the column name instead of the "f" index form.
  EXPECT_EQ(refused.error().name, "col_" + std::to_string(f));
}

TEST(OptimizedMissingFeatures, ObliviousLevelsAlwaysTakeMissingValues) {
  const ModelKind oblivious{"gbm_obl", TrainAlgorithm::Gbm, Task::Regression, TreeType::Oblivious,
                            SplitStrategy::AxisAligned, 10, 3};
  const Model& model = trained(oblivious);
  // Even with an empty list the oblivious model accepts rows with missing values and matches
  // Model.
  auto strict = OptimizedModel::create(model, 1, std::vector<size_t>{});
  ASSERT_TRUE(strict.ok());
  const RowBatch rows = RowBatch::from_rows(make_opt_data(500, 4).rows);  // NaN in three features
  auto got = strict->predict_rows(rows);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(same_bits(*got, *model.predict_rows(rows)));
}

// A Table of another feature count is refused as Model refuses it; predict_table over a view
// with fewer columns than the model tests reads the absent ones as missing, as Model does.
TEST(OptimizedTables, NarrowAndWideTables) {
  // The forest model expects 6 features, as the expected message below states.
  const Model& model = trained(kForest);
  auto om = OptimizedModel::create(model, 2, std::nullopt);
  ASSERT_TRUE(om.ok());
  const OptData d = make_opt_data(300, 21);
  // Widths 4 and 8 fall on both sides of 6; rows are cut short or padded with 0.5 to reach the
  // width.
  for (size_t width : {size_t{4}, size_t{8}}) {
    std::vector<std::vector<double>> rows;
    for (const auto& r : d.rows) {
      std::vector<double> row(r.begin(), r.begin() + std::min(width, r.size()));
      row.resize(width, 0.5);
      rows.push_back(row);
    }
    auto table = Table::with_options(RowBatch::from_rows(rows), std::vector<double>(rows.size(), 0.0), 0,
                                     NumericBins::automatic());
    ASSERT_TRUE(table.ok());
    auto want = model.predict_input_table(*table, nullptr);
    auto got = om->predict_input_table(*table, nullptr);
    ASSERT_FALSE(want.ok());
    ASSERT_FALSE(got.ok());
    // The optimized error text must match Model's word for word.
    EXPECT_EQ(got.error().message(), want.error().message());
    EXPECT_EQ(got.error().message(),
              "Inference input has " + std::to_string(width) + " features, but the model expects 6.");
  }
  // An inference table of the first three features only.
  std::vector<FeaturePreprocessing> first(model.preprocessing().begin(), model.preprocessing().begin() + 3);
  std::vector<std::vector<double>> narrow;
  for (const auto& r : d.rows) narrow.push_back({r[0], r[1], r[2]});
  auto table = InferenceTable::from_rows(RowBatch::from_rows(narrow), first);
  ASSERT_TRUE(table.ok());
  auto got = om->predict_table(*table);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(same_bits(*got, model.predict_table(*table)));
  auto got_p = om->predict_proba_table(*table);
  auto want_p = model.predict_proba_table(*table);
  ASSERT_TRUE(got_p.ok() && want_p.ok());
  EXPECT_TRUE(same_bits(got_p->values, want_p->values));
}

// Stored parts that would walk out of bounds or forever are refused, never walked.
TEST(OptimizedFromParts, RefusesRecordsThatCannotBeWalked) {
  using RegNode = OptimizedBinaryRegressorNode;
  // Helpers for building regressor node records by hand; every branch gets the same fixed missing
  // bin and an optional missing jump.
  auto leaf = [](double v) { return RegNode{RegNode::Leaf{v}}; };
  auto branch = [](uint64_t f, uint64_t jump, std::optional<uint64_t> missing_jump = std::nullopt) {
    RegNode::Branch b;
    b.feature_index = f;
    b.jump_index = jump;
    b.missing_bin = 128;
    b.missing_jump_index = missing_jump;
    return RegNode{b};
  };
  const Model& model = trained(kBoosted);
  const std::vector<size_t> used = model.used_feature_indices();
  auto regressor = [](std::vector<RegNode> nodes) { return OptimizedRuntime{runtime::BinaryRegressor{nodes}}; };
  struct Case {
    const char* name;
    std::vector<size_t> used;
    OptimizedRuntime runtime;
  };
  // Each case breaks one rule named by its label: a jump must lead forward to a node that exists,
  // a branch cannot be the last node, feature indices must be below the used list's length, and
  // the used list must ascend strictly and stay within the model's features.
  const std::vector<Case> cases = {
      {"backward jump", used, regressor({leaf(1.0), branch(0, 0), leaf(2.0)})},
      {"jump to itself", used, regressor({branch(0, 0), leaf(2.0)})},
      {"jump beyond the nodes", used, regressor({branch(0, 9), leaf(2.0)})},
      {"branch in the last slot", used, regressor({leaf(1.0), branch(0, 1)})},
      {"missing jump backward", used, regressor({leaf(0.0), branch(0, 2, 0), leaf(1.0)})},
      {"feature beyond the used list", used, regressor({branch(used.size(), 2), leaf(1.0), leaf(2.0)})},
      {"no nodes", used, regressor({})},
      {"used list not ascending", {1, 1}, regressor({leaf(1.0)})},
      {"used list beyond the features", {0, 60}, regressor({leaf(1.0)})},
      {"short oblivious leaves", used,
       OptimizedRuntime{runtime::ObliviousRegressor{{0, 0}, {1, 1}, {1.0, 2.0, 3.0}}}},
      {"classifier records for a regression model", used,
       OptimizedRuntime{runtime::BinaryClassifier{{{OptimizedBinaryClassifierNode::Leaf{{1.0}}}}, {0.0}}}},
      {"boosted classifier with three labels", used,
       OptimizedRuntime{runtime::BoostedBinaryClassifier{{}, {}, 0.0, {0.0, 1.0, 2.0}}}},
      {"cyclic node-list classifier", used,
       OptimizedRuntime{runtime::StandardClassifier{
           {{OptimizedClassifierNode::Binary{0, 0, {1, 1}, std::nullopt, std::nullopt, std::nullopt}},
            {OptimizedClassifierNode::Binary{0, 0, {0, 0}, std::nullopt, std::nullopt, std::nullopt}}},
           0,
           {0.0, 1.0}}}},
  };
  // Every case must fail with InvalidRuntime at construction, before any prediction could walk it.
  for (const Case& c : cases) {
    auto om = OptimizedModel::from_parts(model, c.used, c.runtime, 1);
    ASSERT_FALSE(om.ok()) << c.name;
    EXPECT_EQ(om.error().kind, OptimizeError::Kind::InvalidRuntime) << c.name;
  }
}

// Boosted records whose outputs do not add up are refused with what is wrong.
TEST(OptimizedFromParts, RefusesBoostingOfTheWrongShape) {
  const ModelKind softmax{"gbm_softmax", TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart,
                          SplitStrategy::AxisAligned, 3, 3, Objective::Softmax};
  // A three-class softmax model lowers to a boosted multiclass layout, which the test takes from a
  // working runtime as its good base.
  const Model& classifier = trained(softmax);
  auto om = OptimizedModel::create(classifier, 1, std::nullopt);
  ASSERT_TRUE(om.ok());
  const auto& good = std::get<runtime::BoostedMulticlassClassifier>(om->runtime().layout);
  ASSERT_EQ(good.class_labels.size(), 3u);
  struct Case {
    std::string text;
    std::function<void(runtime::BoostedMulticlassClassifier&)> change;
  };
  // The expected text quotes the tree count minus one; with 9 good trees, for example, it reads
  // "of 8 trees for 3 classes".
  const std::string short_by_one = std::to_string(good.trees.size() - 1);
  const std::vector<Case> cases = {
      {"a boosted multiclass classifier with 3 class labels and 2 base scores",
       [](auto& r) { r.base_scores.pop_back(); }},
      {"a boosted multiclass classifier with 0 class labels and 0 base scores",
       [](auto& r) { r.base_scores.clear(), r.class_labels.clear(); }},
      {"a boosted multiclass classifier of " + short_by_one + " trees for 3 classes",
       [](auto& r) { r.trees.pop_back(), r.tree_weights.pop_back(); }},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy of the good records, so the cases cannot affect one another.
    runtime::BoostedMulticlassClassifier r = good;
    c.change(r);
    auto bad = OptimizedModel::from_parts(classifier, om->used_feature_indices(), OptimizedRuntime{r}, 1);
    ASSERT_FALSE(bad.ok()) << c.text;
    // The whole message is checked, including the "Invalid optimized runtime: " prefix and the
    // final period.
    EXPECT_EQ(bad.error().message(), "Invalid optimized runtime: " + c.text + ".");
  }
  const Model& regressor = trained(kBoosted);
  auto reg = OptimizedModel::create(regressor, 1, std::nullopt);
  ASSERT_TRUE(reg.ok());
  runtime::BoostedRegressor r = std::get<runtime::BoostedRegressor>(reg->runtime().layout);
  // Only the link is changed, so the softmax link alone causes the refusal.
  r.link = Link::Softmax;
  auto bad = OptimizedModel::from_parts(regressor, reg->used_feature_indices(), OptimizedRuntime{r}, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Invalid optimized runtime: a boosted regressor with the softmax link.");
}

// Several caller threads share one model (and its pool); each gets Model's answers.
TEST(OptimizedThreads, ConcurrentCallersShareOneModel) {
  const Model& model = trained(kForest);
  auto om = OptimizedModel::create(model, 2, std::nullopt);
  ASSERT_TRUE(om.ok());
  std::vector<RowBatch> inputs;
  std::vector<std::vector<double>> want;
  for (int i = 0; i < 4; ++i) {
    // Four inputs of 3000 to 3300 rows, each with its own seed; the expected probabilities are
    // computed on this thread before any caller starts.
    inputs.push_back(RowBatch::from_rows(make_opt_data(3000 + 100 * i, 50 + i).rows));
    want.push_back(model.predict_proba_rows(inputs.back()).value().values);
  }
  // Each caller counts into its own slot, so no two threads write the same counter.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    // Captures by reference share the model and data, while i is copied so each thread keeps its
    // own index.
    callers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto got = om->predict_proba_rows(inputs[i]);
        if (!got.ok() || !same_bits(got->values, want[i])) ++mismatches[i];
      }
    });
  }
  for (auto& t : callers) t.join();
  // All four counts must be zero after five rounds per caller.
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// A model whose pool was built before fork predicts in the child (on the calling thread).
TEST(OptimizedThreads, PredictsAfterFork) {
  const Model& model = trained(kForest);
  auto om = OptimizedModel::create(model, 2, std::nullopt);
  ASSERT_TRUE(om.ok());
  const RowBatch rows = RowBatch::from_rows(make_opt_data(20000, 77).rows);
  const std::vector<double> want = *model.predict_rows(rows);
  // Predicting before fork makes sure the pool's threads exist and have run work, which is the
  // state the child inherits.
  ASSERT_TRUE(same_bits(*om->predict_rows(rows), want));  // the pool has run work
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // alarm sends SIGALRM after 60 seconds, which ends a hung child with a signal the parent
    // reports.
    alarm(60);  // a hang ends the child instead of the test run
    auto got = om->predict_rows(rows);
    // _exit ends the child without running gtest teardown or atexit handlers, and exit code 0
    // means the predictions succeeded and matched.
    _exit(got.ok() && same_bits(*got, want) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // An exit by signal, such as the alarm, is reported with its signal number rather than as a bad
  // exit code.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kestrune::testing
