// The training entry's checks: combinations, split strategy, missing-value map, thread count,
// option ranges, their order, and the small resolutions the ensembles share.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "common/parallel.h"
#include "data/table.h"
#include "training/training.h"

namespace kestrune {
namespace {

// A quiet NaN plays three parts below: a missing value in the binary column, a rejected
// lookahead_weight or top fraction, and a non-finite training target.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 8 rows, a numeric and a binary feature, one canary copy: 4 binned columns.
Table small_table(std::vector<double> targets = {0, 0, 0, 0, 1, 1, 1, 1}) {
  // The numeric column separates the targets cleanly between 4 and 5, and the binary column has
  // one missing value at row 6, so the table also exercises missing binary input.
  std::vector<std::vector<double>> columns = {
      {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0},
      {0.0, 1.0, 0.0, 1.0, 0.0, 1.0, kNaN, 1.0},
  };
  // The row count is read before the call because argument evaluation order is unspecified;
  // reading columns[0] in the same call that moves columns could see an emptied vector. The 1
  // after rows is the single canary copy.
  const size_t rows = columns[0].size();
  return Table::from_dense_columns(std::move(columns), std::move(targets), rows, 1, NumericBins::automatic());
}

// Pinning physical_cores to 1 keeps every test independent of the machine. The other fields keep
// their defaults, which the messages below show to be algorithm Dt, tree type Cart and task
// Regression until this helper sets Classification.
TrainConfig classification() {
  TrainConfig c;
  c.task = Task::Classification;
  c.physical_cores = 1;
  return c;
}

// Mirrors the floor of one that the training entry and resolve_thread_count apply, so expected
// messages and counts match on a machine reporting zero cores.
size_t available() {
  size_t n = available_physical_cores();
  return n < 1 ? 1 : n;
}

// On success it returns a marker that no error text equals, so an EXPECT_EQ against a message
// fails with a readable value instead of calling error() on a trained result.
std::string error_of(const Result<Model, TrainError>& r) { return r.ok() ? std::string("<trained>") : r.error().message(); }

// Passed every check of the entry: trained, or stopped only by an option this build lacks.
bool passed_checks(const Result<Model, TrainError>& r) { return r.ok() || r.error().not_available; }

// ---------------------------------------------------------------- combinations

struct CombinationCase {
  // One row of the criterion table: the four inputs resolve_criterion takes and the criterion it
  // must yield, or nullopt when it must refuse.
  Task task;
  TreeType tree_type;
  Criterion criterion;
  TrainAlgorithm algorithm;
  std::optional<Criterion> resolved;  // absent: rejected
};

// Empty fixture; it only binds the parameter type so each CombinationCase runs as its own test.
class CriterionResolution : public ::testing::TestWithParam<CombinationCase> {};

TEST_P(CriterionResolution, ResolvesOrRejects) {
  const CombinationCase& c = GetParam();
  Result<Criterion, TrainError> r = resolve_criterion(c.task, c.tree_type, c.criterion, c.algorithm);
  if (c.resolved) {
    // gtest evaluates the streamed message only when the assertion fails, so error() is never
    // reached on an ok result.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), *c.resolved);
  } else {
    // ASSERT rather than EXPECT, because reading error() below on an ok result would be invalid.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, TrainError::Kind::UnsupportedConfiguration);
    // The message names the criterion as the caller gave it, never the resolved one.
    EXPECT_EQ(r.error().message(), "Unsupported training configuration: task=" +
                                       std::string(variant_name(c.task)) + ", tree_type=" +
                                       std::string(variant_name(c.tree_type)) + ", criterion=" +
                                       std::string(variant_name(c.criterion)) + ".");
  }
}

using T = Task;
using Y = TreeType;
using C = Criterion;
using A = TrainAlgorithm;

// Taken together: Gbm accepts only Auto, and only with Cart, Randomized or Oblivious, so
// SecondOrder can be reached only by resolution and is refused when asked for directly. Outside
// Gbm, Id3 and C45 resolve Auto to Entropy, Cart and Oblivious classification resolve it to Gini,
// Cart regression to Mean, and any criterion of the other task is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, CriterionResolution,
    ::testing::Values(
        // gradient boosting: Auto with Cart/Randomized/Oblivious becomes SecondOrder, for either task
        CombinationCase{T::Classification, Y::Oblivious, C::Auto, A::Gbm, C::SecondOrder},
        CombinationCase{T::Regression, Y::Cart, C::Auto, A::Gbm, C::SecondOrder},
        CombinationCase{T::Regression, Y::Randomized, C::Auto, A::Gbm, C::SecondOrder},
        CombinationCase{T::Classification, Y::Cart, C::Gini, A::Gbm, std::nullopt},
        CombinationCase{T::Classification, Y::Id3, C::Auto, A::Gbm, std::nullopt},
        CombinationCase{T::Regression, Y::Id3, C::Auto, A::Gbm, std::nullopt},
        CombinationCase{T::Regression, Y::Cart, C::SecondOrder, A::Gbm, std::nullopt},
        CombinationCase{T::Regression, Y::Cart, C::Mean, A::Gbm, std::nullopt},
        // classification
        CombinationCase{T::Classification, Y::Id3, C::Auto, A::Dt, C::Entropy},
        CombinationCase{T::Classification, Y::C45, C::Auto, A::Rf, C::Entropy},
        CombinationCase{T::Classification, Y::Cart, C::Auto, A::Dt, C::Gini},
        CombinationCase{T::Classification, Y::Oblivious, C::Auto, A::Dt, C::Gini},
        CombinationCase{T::Classification, Y::Id3, C::Gini, A::Dt, C::Gini},
        CombinationCase{T::Classification, Y::Randomized, C::Entropy, A::Rf, C::Entropy},
        CombinationCase{T::Classification, Y::Cart, C::Mean, A::Dt, std::nullopt},
        CombinationCase{T::Classification, Y::Cart, C::SecondOrder, A::Dt, std::nullopt},
        // regression
        CombinationCase{T::Regression, Y::Cart, C::Auto, A::Dt, C::Mean},
        CombinationCase{T::Regression, Y::Oblivious, C::Median, A::Rf, C::Median},
        CombinationCase{T::Regression, Y::C45, C::Mean, A::Dt, std::nullopt},  // C45 never regresses
        CombinationCase{T::Regression, Y::Id3, C::Auto, A::Dt, std::nullopt},
        CombinationCase{T::Regression, Y::Cart, C::Gini, A::Dt, std::nullopt},
        CombinationCase{T::Regression, Y::Cart, C::SecondOrder, A::Dt, std::nullopt}));

// passed_checks also accepts a not_available error, so the test still holds in a build without the
// Gbm learner. The train call streamed into the message runs only if the expectation fails.
TEST(TrainChecks, GbmWithAutoAndObliviousPassesEveryCheck) {
  Table t = small_table();
  TrainConfig c = classification();
  c.algorithm = TrainAlgorithm::Gbm;
  c.tree_type = TreeType::Oblivious;
  EXPECT_TRUE(passed_checks(train(t, c))) << error_of(train(t, c));
}

// A default TrainConfig is used, so the task is Regression; Mean is a regression criterion, yet
// C45 is still refused because it never takes regression.
TEST(TrainChecks, RegressionC45FailsEvenWithMean) {
  Table t = small_table();
  TrainConfig c;
  c.physical_cores = 1;
  c.tree_type = TreeType::C45;
  c.criterion = Criterion::Mean;
  EXPECT_EQ(error_of(train(t, c)), "Unsupported training configuration: task=Regression, tree_type=C45, criterion=Mean.");
}

// The tree type stays at its Cart default. The expected text shows that the criterion reported is
// Gini as given, not the SecondOrder that Auto would have become.
TEST(TrainChecks, GbmWithGiniReportsTheGivenCriterion) {
  Table t = small_table();
  TrainConfig c = classification();
  c.algorithm = TrainAlgorithm::Gbm;
  c.criterion = Criterion::Gini;
  EXPECT_EQ(error_of(train(t, c)),
            "Unsupported training configuration: task=Classification, tree_type=Cart, criterion=Gini.");
}

// ---------------------------------------------------------------- split strategy

TEST(TrainChecks, ObliqueObliviousFailsForEveryAlgorithm) {
  // With the default Regression task and Auto criterion, each algorithm passes the criterion check
  // (Gbm resolves it to SecondOrder), so the split-strategy check is the one that fails, and its
  // message names the algorithm.
  Table t = small_table();
  for (TrainAlgorithm a : {TrainAlgorithm::Dt, TrainAlgorithm::Rf, TrainAlgorithm::Gbm}) {
    TrainConfig c;
    c.physical_cores = 1;
    c.algorithm = a;
    c.tree_type = TreeType::Oblivious;
    c.split_strategy = SplitStrategy::Oblique;
    EXPECT_EQ(error_of(train(t, c)), "Unsupported split strategy: algorithm=" + std::string(variant_name(a)) +
                                         ", task=Regression, tree_type=Oblivious, split_strategy=Oblique.");
  }
}

// Under classification with Dt, the multiway types Id3 and C45 refuse Oblique, while Cart and
// Randomized must get past every check.
TEST(TrainChecks, ObliqueAcceptedOnlyForCartAndRandomized) {
  Table t = small_table();
  for (TreeType y : {TreeType::Id3, TreeType::C45, TreeType::Cart, TreeType::Randomized}) {
    TrainConfig c = classification();
    c.tree_type = y;
    c.split_strategy = SplitStrategy::Oblique;
    Result<Model, TrainError> r = train(t, c);
    if (y == TreeType::Cart || y == TreeType::Randomized) {
      EXPECT_TRUE(passed_checks(r)) << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), "Unsupported split strategy: algorithm=Dt, task=Classification, tree_type=" +
                                 std::string(variant_name(y)) + ", split_strategy=Oblique.");
    }
  }
}

// ---------------------------------------------------------------- missing-value strategies

TEST(MissingValueStrategies, GlobalAndPerFeatureExpansion) {
  using S = MissingValueStrategy;
  // With the leading flag false, the map is ignored and the single strategy is copied to each of
  // the three features.
  MissingValueStrategyConfig global{false, S::Optimal, {}};
  EXPECT_EQ(resolve_for_feature_count(global, 3).value(), (std::vector<S>{S::Optimal, S::Optimal, S::Optimal}));

  MissingValueStrategyConfig per{true, S::Optimal, {{1, S::Optimal}, {3, S::Optimal}}};
  // Columns left out of the map use Heuristic, whatever the global field holds.
  EXPECT_EQ(resolve_for_feature_count(per, 4).value(), (std::vector<S>{S::Heuristic, S::Optimal, S::Heuristic, S::Optimal}));

  // Keys 9 and 5 both reach past 5 features, and 9 comes first in the map, yet the error names 5.
  // The report therefore follows the value of the index, not the order of the entries; key 0 is in
  // range and plays no part.
  MissingValueStrategyConfig two_bad{true, S::Heuristic, {{0, S::Optimal}, {9, S::Optimal}, {5, S::Optimal}}};
  Result<std::vector<S>, TrainError> r = resolve_for_feature_count(two_bad, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),  // the smallest offending index is reported
            "missing_value_strategy references feature 5, but the training table only has 5 features.");
}

// The per-feature map is checked against binned columns, canary copies included: key 4 equals the
// count and fails, while key 3, a canary column, is accepted.
TEST(TrainChecks, PerFeatureKeyEqualToColumnCountFailsAndCanaryKeyPasses) {
  Table t = small_table();  // 2 features + 1 canary copy = 4 binned columns
  TrainConfig c = classification();
  c.missing_value_strategy = {true, MissingValueStrategy::Heuristic, {{1, MissingValueStrategy::Optimal},
                                                                       {4, MissingValueStrategy::Optimal}}};
  // The message says 4 features, the binned column count, not the 2 real features.
  EXPECT_EQ(error_of(train(t, c)),
            "missing_value_strategy references feature 4, but the training table only has 4 features.");

  c.missing_value_strategy.features = {{3, MissingValueStrategy::Optimal}};  // canary of feature 1
  Result<Model, TrainError> r = train(t, c);
  EXPECT_TRUE(r.ok()) << error_of(r);
}

// ---------------------------------------------------------------- thread count

TEST(TrainChecks, ZeroPhysicalCoresReportsTheAvailableCount) {
  // train refuses zero cores with an error, unlike resolve_thread_count below, which turns 0 into
  // 1.
  Table t = small_table();
  TrainConfig c = classification();
  c.physical_cores = 0;
  EXPECT_EQ(error_of(train(t, c)), "Requested 0 physical cores, but the available physical core count is " +
                                       std::to_string(available()) + ".");
}

// A request above the available count is capped rather than refused, and the capped run must give
// predictions identical to a one-core run.
TEST(TrainChecks, MoreCoresThanAvailableTrainsLikeOneCore) {
  Table t = small_table();
  TrainConfig one = classification();
  TrainConfig many = classification();
  many.physical_cores = available() + 7;
  Result<Model, TrainError> a = train(t, one);
  Result<Model, TrainError> b = train(t, many);
  ASSERT_TRUE(a.ok()) << error_of(a);
  ASSERT_TRUE(b.ok()) << error_of(b);
  EXPECT_EQ(a->predict_table(t), b->predict_table(t));
  // The numeric column splits the training rows at 4 | 5, so the tree reproduces the targets
  // exactly.
  EXPECT_EQ(a->predict_table(t), (std::vector<double>{0, 0, 0, 0, 1, 1, 1, 1}));
}

// nullopt means every available core, 0 rounds up to 1, and any request above the available count
// is cut down to it.
TEST(ThreadCount, RequestedIsCappedAtAvailable) {
  EXPECT_EQ(resolve_thread_count(std::nullopt), available());
  EXPECT_EQ(resolve_thread_count(0), 1u);
  EXPECT_EQ(resolve_thread_count(1), 1u);
  EXPECT_EQ(resolve_thread_count(available() + 3), available());
}

// ---------------------------------------------------------------- option checks

struct OptionCase {
  // name becomes the suffix of the generated test name, so it must be a valid gtest identifier
  // (letters, digits, underscores); apply mutates a classification config before training.
  const char* name;
  void (*apply)(TrainConfig&);
  const char* expected;  // nullptr: passes every check
};

class OptionChecks : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionChecks, RejectsOutOfRangeValues) {
  Table t = small_table();
  TrainConfig c = classification();
  GetParam().apply(c);
  Result<Model, TrainError> r = train(t, c);
  // A nullptr expectation demands a fully trained model (r.ok()), which is stricter than
  // passed_checks.
  if (GetParam().expected) {
    EXPECT_EQ(error_of(r), GetParam().expected);
  } else {
    EXPECT_TRUE(r.ok()) << error_of(r);
  }
}

// The accepted cases mark the edges. lookahead_weight may be 0 or -0.0, since -0.0 is not below
// zero. A top fraction of exactly 1 is accepted while 0 is not, giving the range (0, 1]. max_depth
// 1 is the smallest depth allowed. Rejected doubles are printed as NaN, inf or -0.25.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionChecks,
    ::testing::Values(
        OptionCase{"max_depth_0", [](TrainConfig& c) { c.max_depth = 0; }, "max_depth must be at least 1. Received 0."},
        OptionCase{"min_samples_split_0", [](TrainConfig& c) { c.min_samples_split = 0; },
                   "min_samples_split must be at least 1. Received 0."},
        OptionCase{"min_samples_leaf_0", [](TrainConfig& c) { c.min_samples_leaf = 0; },
                   "min_samples_leaf must be at least 1. Received 0."},
        OptionCase{"lookahead_depth_0", [](TrainConfig& c) { c.lookahead_depth = 0; },
                   "lookahead_depth must be at least 1. Received 0."},
        OptionCase{"lookahead_top_k_0", [](TrainConfig& c) { c.lookahead_top_k = 0; },
                   "lookahead_top_k must be at least 1. Received 0."},
        OptionCase{"lookahead_weight_negative", [](TrainConfig& c) { c.lookahead_weight = -0.25; },
                   "lookahead_weight must be finite and non-negative. Received -0.25."},
        OptionCase{"lookahead_weight_nan", [](TrainConfig& c) { c.lookahead_weight = kNaN; },
                   "lookahead_weight must be finite and non-negative. Received NaN."},
        OptionCase{"lookahead_weight_inf", [](TrainConfig& c) { c.lookahead_weight = kInf; },
                   "lookahead_weight must be finite and non-negative. Received inf."},
        OptionCase{"lookahead_weight_zero", [](TrainConfig& c) { c.lookahead_weight = 0.0; }, nullptr},
        OptionCase{"lookahead_weight_negative_zero", [](TrainConfig& c) { c.lookahead_weight = -0.0; }, nullptr},
        OptionCase{"beam_width_0_greedy", [](TrainConfig& c) { c.beam_width = 0; },
                   "beam_width must be at least 1. Received 0."},
        OptionCase{"top_n_0", [](TrainConfig& c) { c.canary_filter = CanaryFilter::top(0); },
                   "canary_filter top-n must be at least 1. Received 0."},
        OptionCase{"top_fraction_1", [](TrainConfig& c) { c.canary_filter = CanaryFilter::top_fraction(1.0); }, nullptr},
        OptionCase{"top_fraction_0", [](TrainConfig& c) { c.canary_filter = CanaryFilter::top_fraction(0.0); },
                   "canary_filter top fraction must be finite and in (0, 1]. Received 0."},
        OptionCase{"top_fraction_1_5", [](TrainConfig& c) { c.canary_filter = CanaryFilter::top_fraction(1.5); },
                   "canary_filter top fraction must be finite and in (0, 1]. Received 1.5."},
        OptionCase{"top_fraction_nan", [](TrainConfig& c) { c.canary_filter = CanaryFilter::top_fraction(kNaN); },
                   "canary_filter top fraction must be finite and in (0, 1]. Received NaN."},
        OptionCase{"max_depth_1", [](TrainConfig& c) { c.max_depth = 1; }, nullptr}),
    [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- check order

TEST(TrainChecks, FirstFailingCheckDecidesTheMessage) {
  // Every check fails in this config at once, so each train call reports only the earliest check
  // still failing.
  Table t = small_table();
  TrainConfig c = classification();
  // Every check below fails at once; repairing them one at a time walks the documented order.
  c.criterion = Criterion::Mean;
  c.tree_type = TreeType::Oblivious;
  c.split_strategy = SplitStrategy::Oblique;
  c.missing_value_strategy = {true, MissingValueStrategy::Heuristic, {{7, MissingValueStrategy::Optimal}}};
  c.physical_cores = 0;
  c.max_depth = 0;
  c.min_samples_split = 0;
  c.min_samples_leaf = 0;
  c.lookahead_depth = 0;
  c.lookahead_top_k = 0;
  c.lookahead_weight = -1.0;
  c.beam_width = 0;
  c.canary_filter = CanaryFilter::top(0);
  // Rf is set so the split-strategy message shows it names the algorithm; after the criterion is
  // repaired to Auto, Rf with Oblivious classification resolves to Gini and passes.
  c.algorithm = TrainAlgorithm::Rf;

  // expected is the message before repair, and repair fixes only the option that message names, so
  // the next call falls through to the following check.
  struct Step {
    std::string expected;
    void (*repair)(TrainConfig&);
  };
  // The missing-map step reports 4 features: 2 real columns plus 2 canary copies. max_depth is
  // repaired to nullopt, which falls back to the default depth, and lookahead_weight -1 prints
  // without decimals.
  const std::vector<Step> steps = {
      {"Unsupported training configuration: task=Classification, tree_type=Oblivious, criterion=Mean.",
       [](TrainConfig& x) { x.criterion = Criterion::Auto; }},
      {"Unsupported split strategy: algorithm=Rf, task=Classification, tree_type=Oblivious, split_strategy=Oblique.",
       [](TrainConfig& x) { x.split_strategy = SplitStrategy::AxisAligned; }},
      {"missing_value_strategy references feature 7, but the training table only has 4 features.",
       [](TrainConfig& x) { x.missing_value_strategy.features.clear(); }},
      {"Requested 0 physical cores, but the available physical core count is " + std::to_string(available()) + ".",
       [](TrainConfig& x) { x.physical_cores = 1; }},
      {"max_depth must be at least 1. Received 0.", [](TrainConfig& x) { x.max_depth = std::nullopt; }},
      {"min_samples_split must be at least 1. Received 0.", [](TrainConfig& x) { x.min_samples_split = 2; }},
      {"min_samples_leaf must be at least 1. Received 0.", [](TrainConfig& x) { x.min_samples_leaf = 1; }},
      {"lookahead_depth must be at least 1. Received 0.", [](TrainConfig& x) { x.lookahead_depth = 1; }},
      {"lookahead_top_k must be at least 1. Received 0.", [](TrainConfig& x) { x.lookahead_top_k = 8; }},
      {"lookahead_weight must be finite and non-negative. Received -1.", [](TrainConfig& x) { x.lookahead_weight = 1; }},
      {"beam_width must be at least 1. Received 0.", [](TrainConfig& x) { x.beam_width = 4; }},
      {"canary_filter top-n must be at least 1. Received 0.", [](TrainConfig& x) { x.canary_filter = CanaryFilter::top(1); }},
  };
  // Assertion and repair alternate, so a change in check order makes a message appear one step
  // early or late.
  for (const Step& s : steps) {
    EXPECT_EQ(error_of(train(t, c)), s.expected);
    s.repair(c);
  }
  // After the last repair nothing should fail except an option this build does not provide.
  EXPECT_TRUE(passed_checks(train(t, c))) << error_of(train(t, c));
}

// Gradient boosting trains through the dispatch for every tree type it takes; its own
// errors arrive as Boosting with their message, after every dispatch check.
TEST(TrainDispatch, GbmTrainsAndReportsItsErrorsAfterTheChecks) {
  // Each Gbm tree type must train with the Beam builder, report algorithm gbm and criterion
  // second_order, and keep the requested tree type.
  Table t = small_table();
  for (TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::Oblivious}) {
    TrainConfig c = classification();
    c.algorithm = TrainAlgorithm::Gbm;
    c.tree_type = type;
    c.n_trees = 2;
    c.builder = BuilderStrategy::Beam;
    Result<Model, TrainError> r = train(t, c);
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(r->algorithm(), "gbm");
    EXPECT_EQ(r->criterion(), "second_order");
    EXPECT_EQ(r->tree_type(), type);
  }
  TrainConfig c = classification();
  c.algorithm = TrainAlgorithm::Gbm;
  // A learning rate of 0 passes every dispatch check and is refused by the boosting learner, so
  // the kind is Boosting.
  c.learning_rate = 0.0;
  Result<Model, TrainError> r = train(t, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TrainError::Kind::Boosting);
  EXPECT_EQ(r.error().message(), "learning_rate must be finite and greater than 0. Found 0.");
  // Adding max_depth 0 puts a dispatch failure in front, and its message replaces the boosting
  // one. This shows that boosting's own checks run only after the dispatch checks.
  c.max_depth = 0;
  EXPECT_EQ(error_of(train(t, c)), "max_depth must be at least 1. Received 0.");
}

// Oblique splits train for both tasks with Cart and Randomized trees; on a diagonal boundary
// the root of a Cart tree is an oblique node.
TEST(TrainDispatch, ObliqueSingleTreesTrainForBothTasks) {
  // An 8 by 8 grid labelled 1 where i + j > 7, giving 28 ones and 36 zeros across the
  // anti-diagonal. No single axis threshold separates them, so with max_depth 1 the Cart root is
  // expected to be oblique.
  std::vector<double> x0, x1, y;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      x0.push_back(i);
      x1.push_back(j);
      y.push_back(i + j > 7 ? 1.0 : 0.0);
    }
  // 0 canary copies, so the grid's two columns are the only candidates.
  Table t = Table::from_dense_columns({x0, x1}, y, y.size(), 0, NumericBins::automatic());
  for (Task task : {Task::Classification, Task::Regression}) {
    for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
      TrainConfig c = classification();
      c.task = task;
      c.tree_type = type;
      c.split_strategy = SplitStrategy::Oblique;
      c.max_depth = 1;
      Result<Model, TrainError> r = train(t, c);
      ASSERT_TRUE(r.ok()) << error_of(r);
      // Randomized trees only have to train; their root kind is not checked.
      if (type != TreeType::Cart) continue;
      if (task == Task::Classification) {
        const auto& tree = std::get<DecisionTreeClassifier>(r->variant());
        EXPECT_EQ(tree.structure.nodes.kind[tree.structure.root], NodeKind::ObliqueSplit);
      } else {
        const auto& tree = std::get<DecisionTreeRegressor>(r->variant());
        EXPECT_EQ(tree.structure.nodes.kind[tree.structure.root], NodeKind::ObliqueSplit);
      }
    }
  }
}

// Multiway trees train as single trees, with Entropy unless another criterion is asked for.
TEST(TrainDispatch, Id3AndC45SingleTreesTrain) {
  // Id3 and C45 single trees resolve Auto to Entropy and keep an explicit Gini unchanged.
  Table t = small_table();
  for (TreeType y : {TreeType::Id3, TreeType::C45}) {
    for (Criterion crit : {Criterion::Auto, Criterion::Gini}) {
      TrainConfig c = classification();
      c.tree_type = y;
      c.criterion = crit;
      Result<Model, TrainError> r = train(t, c);
      ASSERT_TRUE(r.ok()) << error_of(r);
      const auto& tree = std::get<DecisionTreeClassifier>(r->variant());
      EXPECT_EQ(tree.tree_type, y);
      EXPECT_EQ(tree.criterion, crit == Criterion::Auto ? Criterion::Entropy : Criterion::Gini);
    }
  }
}

// Runs check on the options of whichever tree the model holds. The if constexpr keeps
// check(tree.options) from being compiled for RandomForest, and a model holding one is skipped
// without a call.
template <typename F>
void for_tree_options(const Model& m, F&& check) {
  std::visit(
      [&](const auto& tree) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(tree)>, RandomForest>) check(tree.options);
      },
      m.variant());
}

// For each task and each builder, every option given in the config must reach the single tree's
// TreeOptions unchanged, apart from max_features and seed.
TEST(TrainDispatch, SingleTreeOptionsComeFromTheConfiguration) {
  Table t = small_table();
  for (Task task : {Task::Classification, Task::Regression}) {
    for (BuilderStrategy b : {BuilderStrategy::Greedy, BuilderStrategy::Lookahead, BuilderStrategy::Beam,
                              BuilderStrategy::Optimal}) {
      TrainConfig c = classification();
      c.task = task;
      c.builder = b;
      c.max_depth = 5;
      c.min_samples_split = 3;
      c.min_samples_leaf = 2;
      c.lookahead_depth = 2;
      c.lookahead_top_k = 3;
      c.lookahead_weight = 0.5;
      c.beam_width = 2;
      c.seed = 99;  // reaches ensembles only
      // Count 1 is set here, but the single tree is expected to keep max_features empty.
      c.max_features = {MaxFeatures::Kind::Count, 1};
      c.canary_filter = CanaryFilter::top(2);
      // The flag is false, so the global Optimal is expanded to every binned column: 2 features
      // plus 2 canary copies, which gives the 4 entries checked below.
      c.missing_value_strategy = {false, MissingValueStrategy::Optimal, {}};
      Result<Model, TrainError> r = train(t, c);
      ASSERT_TRUE(r.ok()) << lower_name(b) << ": " << error_of(r);
      for_tree_options(r.value(), [&](const TreeOptions& o) {
        EXPECT_EQ(o.builder, b);
        EXPECT_EQ(o.max_features, std::nullopt);
        EXPECT_EQ(o.seed, 0u);
        EXPECT_EQ(o.max_depth, 5u);
        EXPECT_EQ(o.min_samples_split, 3u);
        EXPECT_EQ(o.min_samples_leaf, 2u);
        EXPECT_EQ(o.lookahead_depth, 2u);
        EXPECT_EQ(o.lookahead_top_k, 3u);
        EXPECT_EQ(o.lookahead_weight, 0.5);
        EXPECT_EQ(o.beam_width, 2u);
        EXPECT_EQ(o.canary_filter.kind, CanaryFilter::Kind::TopN);
        EXPECT_EQ(o.canary_filter.top_n, 2u);
        EXPECT_EQ(o.missing_value_strategies, std::vector<MissingValueStrategy>(4, MissingValueStrategy::Optimal));
      });
    }
  }
}

// With nothing set, classification resolves to gini and the tree gets depth 8, min_samples_split 2
// and min_samples_leaf 1.
TEST(TrainDispatch, DefaultsApplyWhenOptionsAreAbsent) {
  Table t = small_table();
  TrainConfig c = classification();
  Result<Model, TrainError> r = train(t, c);
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->criterion(), "gini");
  for_tree_options(r.value(), [&](const TreeOptions& o) {
    EXPECT_EQ(o.max_depth, 8u);
    EXPECT_EQ(o.min_samples_split, 2u);
    EXPECT_EQ(o.min_samples_leaf, 1u);
  });
  // The same config is reused with Regression and an explicit Median, which must be kept as given.
  c.task = Task::Regression;
  c.criterion = Criterion::Median;
  Result<Model, TrainError> m = train(t, c);
  ASSERT_TRUE(m.ok()) << error_of(m);
  EXPECT_EQ(m->criterion(), "median");
  EXPECT_EQ(m->task(), Task::Regression);
}

// ---------------------------------------------------------------- single-tree dispatch

TEST(SingleTreeDispatch, RejectsCombinationsNoLearnerTakes) {
  // This calls the single-tree trainer directly, without criterion resolution, so Auto itself is
  // refused. A default Parallel and default TreeOptions are enough, because every case fails on
  // the combination.
  Table t = small_table();
  TreeOptions o;
  const Parallel par;
  struct Case {
    Task task;
    TreeType tree_type;
    Criterion criterion;
  };
  // The cases are Gini for regression, C45 for regression, SecondOrder (which only boosting
  // takes), Median for classification, and an unresolved Auto.
  for (Case k : {Case{Task::Regression, TreeType::Cart, Criterion::Gini},
                 Case{Task::Regression, TreeType::C45, Criterion::Mean},
                 Case{Task::Regression, TreeType::Cart, Criterion::SecondOrder},
                 Case{Task::Classification, TreeType::Cart, Criterion::Median},
                 Case{Task::Classification, TreeType::Cart, Criterion::Auto}}) {
    Result<Model, TrainError> r = train_single_model_with_feature_subset(t, k.task, k.tree_type, k.criterion, par, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, TrainError::Kind::UnsupportedConfiguration);
    // not_available false separates a real refusal from an option absent in this build.
    EXPECT_FALSE(r.error().not_available);
  }
}

TEST(SingleTreeDispatch, TargetErrorsAreWrappedPerTask) {
  // The NaN at row 2 is reported with a prefix naming the task, which shows the target error is
  // wrapped per task.
  Table nan_target = small_table({0, 1, kNaN, 1, 0, 1, 0, 1});
  TrainConfig c = classification();
  EXPECT_EQ(error_of(train(nan_target, c)), "Classification targets must be finite values. Found NaN at row 2.");
  c.task = Task::Regression;
  EXPECT_EQ(error_of(train(nan_target, c)), "Regression targets must be finite values. Found NaN at row 2.");

  // Zero rows with one canary copy. c.task is still Regression here, so the regressor's target
  // check refuses the empty vector.
  Table empty = Table::from_dense_columns({{}, {}}, {}, 0, 1, NumericBins::automatic());
  Result<Model, TrainError> r = train(empty, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TrainError::Kind::RegressorTarget);
  EXPECT_EQ(r.error().message(), "Cannot train on an empty target vector.");
}

// ---------------------------------------------------------------- MaxFeatures

struct MaxFeaturesCase {
  // h is the feature count passed to resolve; expected is the resolved count.
  MaxFeatures mf;
  size_t h;
  Task task;
  size_t expected;
};

class MaxFeaturesResolution : public ::testing::TestWithParam<MaxFeaturesCase> {};

// Every case resolves to at least 1, even when h or the requested count is 0.
TEST_P(MaxFeaturesResolution, ResolvesToACountOfAtLeastOne) {
  const MaxFeaturesCase& c = GetParam();
  EXPECT_EQ(c.mf.resolve(c.h, c.task), c.expected);
}

using MK = MaxFeatures::Kind;
// Sqrt takes the floor of the root (15 gives 3). As a double, 2^64 - 1 rounds up to 2^64, whose
// root is 2^32, so that case checks the result is brought back to 2^32 - 1. The next case is
// exactly (2^32 - 1)^2. Count is capped at h (50 becomes 10), and Auto for regression uses a third
// (2 / 3 = 0 becomes 1).
INSTANTIATE_TEST_SUITE_P(
    Kinds, MaxFeaturesResolution,
    ::testing::Values(MaxFeaturesCase{{MK::Auto, 0}, 10, Task::Classification, 3},
                      MaxFeaturesCase{{MK::Auto, 0}, 11, Task::Regression, 3},
                      MaxFeaturesCase{{MK::Auto, 0}, 2, Task::Regression, 1},  // 2 / 3 = 0 becomes 1
                      MaxFeaturesCase{{MK::All, 0}, 7, Task::Regression, 7},
                      MaxFeaturesCase{{MK::All, 0}, 0, Task::Regression, 1},
                      MaxFeaturesCase{{MK::Sqrt, 0}, 16, Task::Regression, 4},
                      MaxFeaturesCase{{MK::Sqrt, 0}, 15, Task::Regression, 3},
                      MaxFeaturesCase{{MK::Sqrt, 0}, 0xFFFFFFFFFFFFFFFFull, Task::Regression, 0xFFFFFFFFull},
                      MaxFeaturesCase{{MK::Sqrt, 0}, 0xFFFFFFFE00000001ull, Task::Regression, 0xFFFFFFFFull},
                      MaxFeaturesCase{{MK::Third, 0}, 9, Task::Classification, 3},
                      MaxFeaturesCase{{MK::Count, 4}, 10, Task::Classification, 4},
                      MaxFeaturesCase{{MK::Count, 50}, 10, Task::Classification, 10},
                      MaxFeaturesCase{{MK::Count, 0}, 10, Task::Regression, 1}));

}  // namespace
}  // namespace kestrune
