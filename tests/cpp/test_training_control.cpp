// Stop requests and progress reports of a training call: learners close their work as leaves
// when asked to stop, the entry then answers Stopped, and observers see every boosting round and
// every group of forest trees in order and can end training with what was built.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "common/control.h"
#include "common/parallel.h"
#include "data/table.h"
#include "ensemble/boosting_train.h"
#include "ensemble/forest_train.h"
#include "ir/model_ir.h"
#include "training/training.h"
#include "tree/learners/classifier.h"
#include "tree/learners/regressor.h"
#include "tree/learners/second_order.h"
#include "test_tree_nodes.h"

namespace kestrune {
namespace {

// 600 rows, four numeric features; the target follows features 0 to 2 with some noise, so every
// learner splits many times when left alone.
Table data_table(Task task, size_t canaries = 0) {
  // The fixed seed makes every call build the same rows. This lets each test compare a run left
  // alone with a stopped or observed run on identical data.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  const size_t n = 600;
  std::vector<std::vector<double>> cols(4, std::vector<double>(n));
  std::vector<double> y(n);
  for (size_t r = 0; r < n; ++r) {
    for (auto& c : cols) c[r] = normal(rng);
    // Feature 3 never enters the target. The noise is drawn after the four features of the row, so
    // it shifts the generator for later rows too. For classification only the sign of s counts: s
    // = 0.4 gives label 1.0 and s = -0.1 gives 0.0.
    const double s = cols[0][r] * cols[1][r] + std::sin(2.0 * cols[2][r]) + 0.3 * normal(rng);
    y[r] = task == Task::Classification ? (s > 0.0 ? 1.0 : 0.0) : s;
  }
  // The canary count is passed through unchanged. Callers that pass 1 get one extra binned column
  // per feature after the real ones.
  return Table::from_dense_columns(std::move(cols), std::move(y), n, canaries, NumericBins::automatic());
}

// Splits a single tree made: split nodes, or levels of an oblivious tree.
size_t split_count(const Model& m) {
  // Only the two single-tree alternatives of the model variant are counted. Any other alternative
  // records a test failure and returns 0, so an ensemble handed in by mistake fails loudly instead
  // of looking like an unsplit tree.
  return std::visit(
      [](const auto& tree) -> size_t {
        using T = std::decay_t<decltype(tree)>;
        if constexpr (std::is_same_v<T, DecisionTreeClassifier>) {
          // An oblivious tree uses one split per level, so its level count is its split count. An
          // oblivious tree stopped at the root has no levels and gives 0.
          if (tree.structure.oblivious) return tree.structure.levels.levels.size();
          size_t splits = 0;
          // Each non-leaf node adds the bool true, which converts to 1. A tree whose root was
          // closed as a leaf therefore counts 0.
          for (const NodeSpec& node : node_specs(tree.structure.nodes)) splits += node.kind != NodeKind::Leaf;
          return splits;
        } else if constexpr (std::is_same_v<T, DecisionTreeRegressor>) {
          // The regressor branch counts splits by the same rule as the classifier branch: levels
          // for oblivious trees, non-leaf nodes otherwise.
          if (tree.structure.oblivious) return tree.structure.levels.levels.size();
          size_t splits = 0;
          for (const NodeSpec& node : node_specs(tree.structure.nodes)) splits += node.kind != NodeKind::Leaf;
          return splits;
        } else {
          ADD_FAILURE() << "not a single tree";
          return 0;
        }
      },
      m.variant());
}

// ---------------------------------------------------------------- learners

struct LearnerCase {
  // name becomes the test-name suffix through the generator passed to INSTANTIATE_TEST_SUITE_P, so
  // each case needs a distinct name that is a valid identifier.
  const char* name;
  Task task;
  TreeType tree_type;
  BuilderStrategy builder;
  SplitStrategy split = SplitStrategy::AxisAligned;
};

class StoppedLearner : public ::testing::TestWithParam<LearnerCase> {};

// With the flag already set, a learner closes its root as a leaf (one relaxed load per node
// decides it): a learner that missed the flag would grow the tree it grows without one.
TEST_P(StoppedLearner, ClosesItsRootAsALeaf) {
  const LearnerCase& c = GetParam();
  const Table table = data_table(c.task, 1);
  // Regression always uses Mean. Id3 and C45 use Entropy, and every other classifier uses Gini.
  // For example, "c45_optimal" gets Entropy and "cart_oblique_beam" gets Gini.
  const Criterion criterion = c.task == Task::Regression          ? Criterion::Mean
                              : c.tree_type == TreeType::Id3 ||
                                        c.tree_type == TreeType::C45 ? Criterion::Entropy
                                                                     : Criterion::Gini;
  TreeOptions options;
  // One strategy is needed per binned column, and the table has one canary copy. So the count
  // covers the canary columns as well as the four features.
  options.missing_value_strategies.assign(table.binned_feature_count(), MissingValueStrategy::Heuristic);
  options.max_depth = 4;
  options.builder = c.builder;
  // Every case sets a lookahead depth of 2, whichever builder it names.
  options.lookahead_depth = 2;
  options.split_strategy = c.split;
  // Left alone the same tree splits (grown greedily here: the exhaustive builders would take
  // minutes on these rows, which is what the stop request is for).
  TreeOptions greedy = options;
  greedy.builder = BuilderStrategy::Greedy;
  // Two threads and no stop flag are used here. This run only has to show that the table and
  // options make the tree split.
  auto grown = run_training_job(2, [&](const Parallel& par) {
    return train_single_model_with_feature_subset(table, c.task, c.tree_type, criterion, par, greedy);
  });
  ASSERT_TRUE(grown.ok()) << grown.error().message();
  // More than one split here proves that the zero splits expected below come from the stop, not
  // from data too weak to split.
  EXPECT_GT(split_count(*grown), 1u);
  // Both thread counts are run, so the per-node stop check is exercised on the sequential path and
  // on the pooled path.
  for (size_t threads : {1, 2}) {
    StopFlag stop;
    // The request is made before training starts, so the very first node already sees the flag.
    stop.request();
    auto stopped = run_training_job(
        threads,
        [&](const Parallel& par) {
          return train_single_model_with_feature_subset(table, c.task, c.tree_type, criterion, par, options);
        },
        &stop);
    // A stopped learner still succeeds and returns its leaf-only tree. Only the train entry turns
    // a stop into a Stopped error.
    ASSERT_TRUE(stopped.ok()) << stopped.error().message();
    EXPECT_EQ(split_count(*stopped), 0u) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryLearnerAndBuilder, StoppedLearner,
    ::testing::Values(
        LearnerCase{"cart", Task::Classification, TreeType::Cart, BuilderStrategy::Greedy},
        LearnerCase{"cart_optimal", Task::Classification, TreeType::Cart, BuilderStrategy::Optimal},
        LearnerCase{"randomized_lookahead", Task::Classification, TreeType::Randomized, BuilderStrategy::Lookahead},
        LearnerCase{"cart_oblique_beam", Task::Classification, TreeType::Cart, BuilderStrategy::Beam,
                    SplitStrategy::Oblique},
        LearnerCase{"id3", Task::Classification, TreeType::Id3, BuilderStrategy::Greedy},
        LearnerCase{"c45_optimal", Task::Classification, TreeType::C45, BuilderStrategy::Optimal},
        LearnerCase{"oblivious_optimal", Task::Classification, TreeType::Oblivious, BuilderStrategy::Optimal},
        LearnerCase{"regression", Task::Regression, TreeType::Cart, BuilderStrategy::Greedy},
        LearnerCase{"regression_optimal_oblique", Task::Regression, TreeType::Cart, BuilderStrategy::Optimal,
                    SplitStrategy::Oblique},
        LearnerCase{"regression_oblivious_lookahead", Task::Regression, TreeType::Oblivious,
                    BuilderStrategy::Lookahead}),
    [](const ::testing::TestParamInfo<LearnerCase>& info) { return std::string(info.param.name); });

TEST(StoppedLearner, SecondOrderTreesCloseTheirRootAsALeaf) {
  const Table table = data_table(Task::Regression);
  std::vector<double> g(table.n_rows()), h(table.n_rows(), 1.0);
  // Each row's gradient is its negated target and every hessian is 1.0. This gives the
  // second-order learner something to split on without another model.
  for (size_t r = 0; r < g.size(); ++r) g[r] = -table.target_value(r);
  SecondOrderTreeOptions options;
  options.tree.missing_value_strategies.assign(table.binned_feature_count(), MissingValueStrategy::Heuristic);
  options.tree.max_depth = 4;
  for (TreeType type : {TreeType::Cart, TreeType::Oblivious}) {
    for (BuilderStrategy builder : {BuilderStrategy::Greedy, BuilderStrategy::Optimal}) {
      options.tree.builder = builder;
      StopFlag stop;
      // The unstopped pass runs before the stopped one. The flag is declared per builder, so a
      // request made for one builder never reaches the next.
      for (bool stopped : {false, true}) {
        // The unstopped Optimal run is skipped, so Optimal is checked only with the stop
        // requested.
        if (!stopped && builder == BuilderStrategy::Optimal) continue;  // minutes: see above
        if (stopped) stop.request();
        // Here the flag is attached straight to a Parallel of two threads with with_stop, instead
        // of through run_training_job.
        auto tree = train_second_order_regressor(table, g, h, type, Parallel(2).with_stop(&stop), options);
        ASSERT_TRUE(tree.ok());
        const RegressionTreeStructure& s = tree->tree.structure;
        // A non-oblivious binary tree with k splits has 2k + 1 nodes, and integer division by 2
        // gives k back. For example, 7 nodes give 3, and a lone leaf gives 1 / 2 = 0.
        const size_t splits = s.oblivious ? s.levels.levels.size() : s.nodes.size() / 2;
        if (stopped) EXPECT_EQ(splits, 0u) << lower_name(type) << " " << lower_name(builder);
        else EXPECT_GT(splits, 1u);
      }
    }
  }
}

// ---------------------------------------------------------------- the entry

TrainConfig config(TrainAlgorithm algorithm, Task task, size_t threads) {
  TrainConfig c;
  c.algorithm = algorithm;
  c.task = task;
  // physical_cores carries the test's thread count into the entry.
  c.physical_cores = threads;
  // Twenty trees or rounds give every algorithm enough work for the observer tests to count
  // reports.
  c.n_trees = 20;
  c.max_depth = 5;
  c.max_features.kind = MaxFeatures::Kind::All;
  return c;
}

struct EntryCase {
  const char* name;
  TrainAlgorithm algorithm;
  Task task;
  // When rebin is set, the test asks for 8 fixed histogram bins. That sends train through its
  // re-binned view of the table.
  bool rebin = false;
  BuilderStrategy builder = BuilderStrategy::Greedy;
};

class StoppedEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(StoppedEntry, ReturnsStoppedAndNoModel) {
  const EntryCase& c = GetParam();
  const Table table = data_table(c.task, 1);
  for (size_t threads : {1, 2}) {
    TrainConfig cfg = config(c.algorithm, c.task, threads);
    cfg.builder = c.builder;
    if (c.rebin) cfg.histogram_bins = NumericBins::fixed(8);
    StopFlag stop;
    // The flag is passed but not yet requested. A successful run here shows the configuration
    // trains, so the later failure can only come from the stop.
    ASSERT_TRUE(train(table, cfg, TrainControl{&stop, nullptr}).ok());  // the same call trains when left alone
    // The same flag object is requested and reused, so nothing else differs between the two calls.
    stop.request();
    auto r = train(table, cfg, TrainControl{&stop, nullptr});
    ASSERT_FALSE(r.ok());
    // Unlike a learner called directly, the entry reports a stop as an error of kind Stopped and
    // returns no model.
    EXPECT_EQ(r.error().kind, TrainError::Kind::Stopped);
    EXPECT_EQ(r.error().message(), "Training was stopped before it finished.");
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryAlgorithm, StoppedEntry,
    ::testing::Values(EntryCase{"dt", TrainAlgorithm::Dt, Task::Classification},
                      EntryCase{"dt_optimal_rebinned", TrainAlgorithm::Dt, Task::Regression, true,
                                BuilderStrategy::Optimal},
                      EntryCase{"rf", TrainAlgorithm::Rf, Task::Classification},
                      EntryCase{"rf_rebinned", TrainAlgorithm::Rf, Task::Regression, true},
                      EntryCase{"gbm", TrainAlgorithm::Gbm, Task::Classification},
                      EntryCase{"gbm_lookahead", TrainAlgorithm::Gbm, Task::Regression, false,
                                BuilderStrategy::Lookahead}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- observers

// Records every report and answers with `go_on`; may also request a stop, as Ctrl-C would.
class Recorder final : public TrainObserver {
 public:
  // By default every report answers true, so the recorder watches without ever asking training to
  // end.
  std::function<bool(const TrainProgress&)> go_on = [](const TrainProgress&) { return true; };
  std::vector<TrainProgress> seen;
  // Each report is stored before go_on is asked. A report that returns false is therefore still
  // recorded, and the tests count it.
  bool report(const TrainProgress& p) override {
    seen.push_back(p);
    return go_on(p);
  }
};

// The IR JSON text is used as a whole-model fingerprint, so two models compare equal only if their
// documents match exactly.
std::string document(const Model& m) { return model_to_ir_json(m, false); }

TEST(Observer, SeesEveryRoundAndChangesNothing) {
  const Table table = data_table(Task::Classification, 1);
  for (TrainAlgorithm algorithm : {TrainAlgorithm::Gbm, TrainAlgorithm::Rf}) {
    for (size_t threads : {1, 2}) {
      const TrainConfig cfg = config(algorithm, Task::Classification, threads);
      auto plain = train(table, cfg);
      Recorder recorder;
      auto observed = train(table, cfg, TrainControl{nullptr, &recorder});
      ASSERT_TRUE(plain.ok() && observed.ok());
      // Equal documents show that attaching an observer does not change what training builds.
      EXPECT_EQ(document(*plain), document(*observed));
      const size_t kept = observed->tree_count();
      ASSERT_EQ(recorder.seen.size(), kept);  // 20 trees: one per report
      for (size_t i = 0; i < kept; ++i) {
        // Both round and trees count from 1 and rise together. For forests this requires each
        // report group of a 20-tree forest to hold one tree.
        EXPECT_EQ(recorder.seen[i].round, i + 1);
        EXPECT_EQ(recorder.seen[i].trees, i + 1);
        EXPECT_EQ(recorder.seen[i].n_trees, 20u);
      }
    }
  }
}

TEST(Observer, FalseKeepsTheBoostingRoundsSoFar) {
  const Table table = data_table(Task::Regression, 1);
  for (size_t threads : {1, 2}) {
    TrainConfig cfg = config(TrainAlgorithm::Gbm, Task::Regression, threads);
    Recorder recorder;
    // Rounds 1 and 2 answer true and round 3 answers false. Training therefore keeps three rounds
    // and receives three reports.
    recorder.go_on = [](const TrainProgress& p) { return p.round < 3; };
    auto stopped = train(table, cfg, TrainControl{nullptr, &recorder});
    ASSERT_TRUE(stopped.ok()) << stopped.error().message();
    EXPECT_EQ(recorder.seen.size(), 3u);
    const auto& gbt = std::get<GradientBoostedTrees>(stopped->variant());
    EXPECT_EQ(gbt.trees.size(), 3u);
    EXPECT_EQ(gbt.rounds_run, std::optional<uint64_t>(3));
    // The stop reason names the round at which the observer answered false.
    EXPECT_EQ(gbt.stop_reason, std::optional<std::string>("round 3: the callback returned False"));
    // A plain three-round run must predict the same values. This shows that ending early keeps the
    // first three rounds exactly as a shorter run builds them.
    cfg.n_trees = 3;
    auto three = train(table, cfg);
    ASSERT_TRUE(three.ok());
    EXPECT_EQ(stopped->predict_table(table), three->predict_table(table));
  }
}

TEST(Observer, FalseAfterTheLastRoundIsNoStop) {
  const Table table = data_table(Task::Regression);  // no canaries: every round runs
  const TrainConfig cfg = config(TrainAlgorithm::Gbm, Task::Regression, 1);
  Recorder recorder;
  // The observer answers false only at round 20, the last of 20. No round remains to cut, so all
  // trees stay and no stop reason is recorded.
  recorder.go_on = [](const TrainProgress& p) { return p.round < 20; };
  auto m = train(table, cfg, TrainControl{nullptr, &recorder});
  ASSERT_TRUE(m.ok());
  const auto& gbt = std::get<GradientBoostedTrees>(m->variant());
  EXPECT_EQ(gbt.trees.size(), 20u);
  EXPECT_FALSE(gbt.stop_reason.has_value());
}

TEST(Observer, ForestReportsGroupsInOrderAndFalseKeepsTheTreesSoFar) {
  // The asserted group sizes fit ceil(n / 100) trees per report: 100 gives 1, 101 gives 2, 1000
  // gives 10, and the 250 below gives 3.
  EXPECT_EQ(forest_report_group(1), 1u);
  EXPECT_EQ(forest_report_group(100), 1u);
  EXPECT_EQ(forest_report_group(101), 2u);
  EXPECT_EQ(forest_report_group(1000), 10u);
  const Table table = data_table(Task::Classification);
  for (size_t threads : {1, 2}) {
    TrainConfig cfg = config(TrainAlgorithm::Rf, Task::Classification, threads);
    cfg.n_trees = 250;  // groups of three
    cfg.max_depth = 3;
    // Out-of-bag computation is on in both the stopped run and the 12-tree run, so the document
    // comparison covers a forest trained with it.
    cfg.compute_oob = true;
    Recorder recorder;
    // Reports come at 3, 6, 9 and 12 trees, and the answer is false at 12. That leaves four
    // reports and twelve trees.
    recorder.go_on = [](const TrainProgress& p) { return p.trees < 12; };
    auto stopped = train(table, cfg, TrainControl{nullptr, &recorder});
    ASSERT_TRUE(stopped.ok()) << stopped.error().message();
    ASSERT_EQ(recorder.seen.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(recorder.seen[i].round, i + 1);
      EXPECT_EQ(recorder.seen[i].trees, 3 * (i + 1));
      EXPECT_EQ(recorder.seen[i].n_trees, 250u);
    }
    EXPECT_EQ(stopped->tree_count(), 12u);
    cfg.n_trees = 12;
    auto twelve = train(table, cfg);
    ASSERT_TRUE(twelve.ok());
    // The stopped forest must equal a forest asked for 12 trees from the start. So the trees kept
    // are exactly the first twelve a fresh run builds.
    EXPECT_EQ(document(*stopped), document(*twelve));
  }
}

TEST(Observer, AStopRequestFromAReportEndsTrainingWithoutAModel) {
  const Table table = data_table(Task::Classification);
  for (TrainAlgorithm algorithm : {TrainAlgorithm::Gbm, TrainAlgorithm::Rf}) {
    for (size_t threads : {1, 2}) {
      StopFlag stop;
      Recorder recorder;
      // The observer keeps answering true but requests the flag during round 2. The flag, not the
      // answer, ends training, so the result is a Stopped error instead of a partial model.
      recorder.go_on = [&](const TrainProgress& p) {
        if (p.round == 2) stop.request();
        return true;
      };
      TrainConfig cfg = config(algorithm, Task::Classification, threads);
      // Two hundred trees leave many rounds after round 2 for the stop to cut short.
      cfg.n_trees = 200;
      auto r = train(table, cfg, TrainControl{&stop, &recorder});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, TrainError::Kind::Stopped);
      EXPECT_LT(recorder.seen.size(), 200u);
    }
  }
}

}  // namespace
}  // namespace kestrune
