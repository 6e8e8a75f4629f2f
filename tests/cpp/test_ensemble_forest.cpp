// Random forest: bootstrap draws, member views, the forest's checks and seeds, thread
// independence, OOB scores, class-label alignment of members, averaging, raw-row and IR paths.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "common/hash.h"
#include "common/parallel.h"
#include "data/table.h"
#include "ensemble/bootstrap.h"
#include "ensemble/forest_train.h"
#include "ensemble/sampled_table.h"
#include "ir/ir_json.h"
#include "ir/model_ir.h"
#include "predict/model.h"
#include "training/training.h"
#include "test_tree_nodes.h"

namespace kestrune {
namespace {

// NaN marks a missing feature value in both tables and raw rows.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads a flat array of unsigned integers from the seeded-generator test file by plain text
// search: it finds the quoted key, takes the text between the next '[' and the following ']', and
// parses it split on commas.
std::vector<uint64_t> json_array(const std::string& key) {
  std::ifstream in(std::string(KESTRUNE_TESTDATA_DIR) + "/seeded-generator.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string t = ss.str();
  size_t p = t.find("\"" + key + "\"");
  EXPECT_NE(p, std::string::npos);
  p = t.find('[', p);
  const size_t end = t.find(']', p);
  std::stringstream body(t.substr(p + 1, end - p - 1));
  std::vector<uint64_t> out;
  std::string item;
  while (std::getline(body, item, ',')) out.push_back(std::stoull(item));
  return out;
}

// Deterministic pseudo-random table: `f` numeric features, targets from a fixed rule.
Table make_table(size_t n, size_t f, Task task, size_t canaries = 0, uint64_t salt = 1) {
  std::vector<std::vector<double>> cols(f, std::vector<double>(n));
  std::vector<double> y(n);
  for (size_t r = 0; r < n; ++r) {
    double s = 0.0;
    for (size_t c = 0; c < f; ++c) {
      // fmix64 of a mix of row, column and salt gives each cell a value from 0 to 9.99 in steps of
      // 0.01; for example, h % 1000 = 437 gives 4.37.
      const uint64_t h = fmix64(r * 131 + c * 7 + salt);
      cols[c][r] = static_cast<double>(h % 1000) / 100.0;
      // Only the first three features feed the target, weighted 1, 2 and 3.
      if (c < 3) s += cols[c][r] * (c + 1.0);
    }
    // Rows 5, 22, 39 and so on lose feature 1 after s has been computed, so their target still
    // reflects the original value.
    if (r % 17 == 5 && f > 1) cols[1][r] = kNaN;
    // Classification labels are int(s) mod 3, so 0, 1 or 2; regression adds 0 to 0.4 depending on
    // the row.
    y[r] = task == Task::Classification ? static_cast<double>(static_cast<int>(s) % 3) : s + (r % 5) * 0.1;
  }
  return Table::from_dense_columns(std::move(cols), std::move(y), n, canaries, NumericBins::automatic());
}

// Seed 7 is the base the OOB and label tests use to recompute each member's bootstrap with
// member_seed.
TrainConfig forest_config(Task task, size_t n_trees, size_t threads = 1) {
  TrainConfig c;
  c.algorithm = TrainAlgorithm::Rf;
  c.task = task;
  c.n_trees = n_trees;
  c.physical_cores = threads;
  c.max_depth = 5;
  c.seed = 7;
  return c;
}

// std::get throws if the model holds something other than a random forest.
const RandomForest& forest_of(const Model& m) { return std::get<RandomForest>(m.variant()); }

Model trained(const Table& t, const TrainConfig& c) {
  Result<Model, TrainError> r = train(t, c);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    // Aborts because a failed training leaves no model to return.
    std::abort();
  }
  return std::move(r).value();
}

// ---------------------------------------------------------------- bootstrap and views

TEST(Bootstrap, ReproducesTheReferenceDrawsAndListsTheRowsNeverDrawn) {
  const std::vector<uint64_t> expected = json_array("bootstrap_seed_25482432087_n_12");
  // Draws 12 rows with replacement and also lists the rows never drawn.
  BootstrapSample s = BootstrapSampler::sample_with_oob(12, 25482432087ull);
  ASSERT_EQ(s.rows.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(s.rows[i], expected[i]) << i;
  // Drawn: 0 1 2 3 4 6 9; never drawn, ascending:
  EXPECT_EQ(s.oob, (std::vector<uint32_t>{5, 7, 8, 10, 11}));
  // out_of_bag alone must give the same list as sample_with_oob for the same size and seed.
  EXPECT_EQ(BootstrapSampler::out_of_bag(12, 25482432087ull), s.oob);
  // A zero-row sample gives two empty lists.
  BootstrapSample empty = BootstrapSampler::sample_with_oob(0, 1);
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_TRUE(empty.oob.empty());
}

TEST(ForestViews, NoCanaryHidesCanariesAndSampledMapsRowsWithRepeats) {
  Table t = make_table(10, 2, Task::Regression, /*canaries=*/2);
  // With two features and canaries set to 2 the table holds six binned features, four of them
  // canaries.
  ASSERT_EQ(t.binned_feature_count(), 6u);
  NoCanaryTable nc(t);
  EXPECT_EQ(nc.binned_feature_count(), 2u);
  EXPECT_EQ(nc.canaries(), 0u);
  DataView v = nc.resolve();
  EXPECT_EQ(v.binned_count, 2u);
  EXPECT_EQ(v.canaries, 0u);

  // Row 9 appears twice, so the view must allow repeats; view row r maps to rows[r].
  const std::vector<uint32_t> rows = {9, 0, 9, 3};
  SampledTable st(nc, rows);
  EXPECT_EQ(st.n_rows(), 4u);
  DataView sv = st.resolve();
  ASSERT_EQ(sv.n_rows, 4u);
  for (size_t r = 0; r < rows.size(); ++r) {
    EXPECT_EQ(st.target_value(r), t.target_value(rows[r]));
    EXPECT_EQ(sv.target(r), t.target_value(rows[r]));
    EXPECT_EQ(sv.bin(0, r), t.binned_value(0, rows[r]));
    EXPECT_EQ(st.binned_value(1, r), t.binned_value(1, rows[r]));
  }
  // A sample of a sample composes the maps.
  const std::vector<uint32_t> inner = {3, 1};
  // The inner map goes through the outer one: st2 row 0 is st row 3, which is table row 3, and st2
  // row 1 is st row 1, which is table row 0.
  SampledTable st2(st, inner);
  DataView v2 = st2.resolve();
  EXPECT_EQ(v2.target(0), t.target_value(3));
  EXPECT_EQ(v2.target(1), t.target_value(0));
}

// ---------------------------------------------------------------- checks and seeds

TEST(ForestChecks, TreeCountFirstThenMaxFeatures) {
  Table t = make_table(20, 2, Task::Regression);
  TrainConfig c = forest_config(Task::Regression, 0);
  // Both the tree count and max_features are invalid, so the message shows which check runs first.
  c.max_features = MaxFeatures{MaxFeatures::Kind::Count, 0};
  Result<Model, TrainError> r = train(t, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TrainError::Kind::InvalidTreeCount);
  EXPECT_EQ(r.error().message(), "Random forest requires at least one tree. Received 0.");
  // With a valid tree count the max_features error surfaces.
  c.n_trees = 3;
  r = train(t, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "max_features must be at least 1 when provided as an integer. Received 0.");
}

// The documents, OOB score included, must be byte-identical, so each member's result cannot depend
// on the thread that trains it.
TEST(ForestSeeds, SameForestWithOneAndSeveralThreads) {
  for (Task task : {Task::Classification, Task::Regression}) {
    Table t = make_table(300, 6, task, 1);
    TrainConfig c = forest_config(task, 9, 1);
    c.compute_oob = true;
    const std::string one = model_to_ir_json(trained(t, c), false);
    c.physical_cores = 4;  // lowered to the available cores
    const std::string many = model_to_ir_json(trained(t, c), false);
    EXPECT_EQ(one, many);
  }
}

TEST(ForestSeeds, DefaultSeedTrainsAsTheFixedSeedButIsNotReported) {
  Table t = make_table(120, 4, Task::Classification);
  TrainConfig c = forest_config(Task::Classification, 4);
  c.seed.reset();
  Model implicit = trained(t, c);
  // The test expects an unset seed to train exactly like this explicit value.
  c.seed = 25482432087ull;
  Model explicit_seed = trained(t, c);
  EXPECT_FALSE(implicit.training_metadata().seed.has_value());
  EXPECT_EQ(explicit_seed.training_metadata().seed, std::optional<uint64_t>(25482432087ull));
  EXPECT_EQ(implicit.predict_table(t), explicit_seed.predict_table(t));
  ModelPackageIr a = model_to_ir(implicit), b = model_to_ir(explicit_seed);
  // Copies the seed across so the only difference the two documents may show is the seed itself.
  a.training_metadata.seed = b.training_metadata.seed;
  EXPECT_EQ(write_ir_json(a, false), write_ir_json(b, false));
}

TEST(ForestSeeds, TreeZeroIsTrainedWithTheBaseSeedItself) {
  // Member 0's seed is the base seed unchanged.
  EXPECT_EQ(member_seed(12345, 0), 12345u);
  for (Task task : {Task::Classification, Task::Regression}) {
    Table t = make_table(80, 5, task, 1);
    TrainConfig c = forest_config(task, 2);
    c.seed = 12345;
    Model forest = trained(t, c);
    // The member by hand: bootstrap of the base seed, the canary-free view, the forest's subset count.
    NoCanaryTable view(t);
    BootstrapSample s = BootstrapSampler::sample_with_oob(t.n_rows(), 12345);
    SampledTable rows(view, s.rows);
    TreeOptions o;
    // Uses the forest's resolved feature-subset count, so the hand-built tree draws its subsets
    // the same way.
    o.max_features = forest_of(forest).max_features;
    o.seed = 12345;
    o.max_depth = 5;
    o.missing_value_strategies.assign(t.binned_feature_count(), MissingValueStrategy::Heuristic);
    // Gini for classification and Mean for regression are the criteria this test pairs with CART
    // members.
    const Criterion crit = task == Task::Classification ? Criterion::Gini : Criterion::Mean;
    Result<Model, TrainError> alone = train_single_model_with_feature_subset(rows, task, TreeType::Cart, crit, Parallel(), o);
    ASSERT_TRUE(alone.ok());
    const ModelPackageIr by_hand = model_to_ir(*alone);
    const ModelPackageIr in_forest = model_to_ir(forest);
    // The same one-tree document around each tree definition.
    ModelPackageIr x = by_hand, y = by_hand;
    y.model.trees = {in_forest.model.trees[0]};
    EXPECT_EQ(write_ir_json(x, false), write_ir_json(y, false));
  }
}

struct AutoCase {
  Task task;
  size_t features;
  size_t expected;
};

// The expected counts fit floor(sqrt(f)) for classification and floor(f / 3) raised to at least 1
// for regression: 10 gives 3, 2 gives 1, 9 gives 3, and 1 gives 1.
TEST(ForestMaxFeatures, AutoResolvesPerTask) {
  for (AutoCase k : {AutoCase{Task::Classification, 10, 3}, AutoCase{Task::Regression, 2, 1},
                     AutoCase{Task::Regression, 9, 3}, AutoCase{Task::Classification, 1, 1}}) {
    Table t = make_table(40, k.features, k.task);
    TrainConfig c = forest_config(k.task, 2);
    Model m = trained(t, c);
    EXPECT_EQ(forest_of(m).max_features, k.expected);
    EXPECT_EQ(m.training_metadata().max_features, std::optional<uint64_t>(k.expected));
    EXPECT_EQ(m.training_metadata().n_trees, std::optional<uint64_t>(2));
  }
}

// ---------------------------------------------------------------- OOB

TEST(ForestOob, ConstantTargetAndSingleRowHaveNoScore) {
  std::vector<std::vector<double>> cols = {{1, 2, 3, 4, 5, 6, 7, 8}};
  // A constant target makes the regression score's total sum of squares zero, and the metadata
  // still records that OOB was asked for.
  Table constant = Table::from_dense_columns(cols, std::vector<double>(8, 2.5), 8, 0, NumericBins::automatic());
  TrainConfig c = forest_config(Task::Regression, 5);
  c.compute_oob = true;
  Model m = trained(constant, c);
  EXPECT_FALSE(m.training_metadata().oob_score.has_value());
  EXPECT_TRUE(m.training_metadata().compute_oob);

  // With one row every bootstrap draw is row 0, so no row is ever out of bag.
  Table one = Table::from_dense_columns({{1.0}}, {3.0}, 1, 0, NumericBins::automatic());
  for (Task task : {Task::Regression, Task::Classification}) {
    TrainConfig c1 = forest_config(task, 1);
    c1.compute_oob = true;
    Model m1 = trained(one, c1);
    EXPECT_FALSE(m1.training_metadata().oob_score.has_value());
  }
}

// The score recomputed from the rule: each row predicted by the members that missed it.
TEST(ForestOob, ScoresMatchTheOutOfBagRule) {
  for (Task task : {Task::Classification, Task::Regression}) {
    Table t = make_table(60, 3, task);
    TrainConfig c = forest_config(task, 6);
    c.compute_oob = true;
    Model m = trained(t, c);
    const RandomForest& f = forest_of(m);
    ASSERT_TRUE(f.oob_score.has_value());
    const size_t n = t.n_rows();
    std::vector<std::vector<double>> sums(n);
    std::vector<size_t> counts(n, 0);
    const size_t width = task == Task::Classification ? f.class_labels()->size() : 1;
    for (size_t i = 0; i < f.trees.size(); ++i) {
      // Regenerates member i's out-of-bag rows from the forest's seed 7.
      const std::vector<uint32_t> oob = BootstrapSampler::out_of_bag(n, member_seed(7, i));
      for (uint32_t r : oob) {
        // Predict row r alone through a one-row view.
        const uint32_t one[1] = {r};
        // A one-row sampled view lets a single member predict just row r, at index 0.
        SampledTable v(t, one);
        // Sized only when a row first gets an out-of-bag member, so unscored rows stay empty.
        if (sums[r].empty()) sums[r].assign(width, 0.0);
        if (task == Task::Regression) {
          // Regression sums member predictions; classification sums member probability rows.
          sums[r][0] += f.trees[i].predict_table(v)[0];
        } else {
          auto p = f.trees[i].predict_proba_table(v);
          for (size_t k = 0; k < width; ++k) sums[r][k] += p->values[k];
        }
        counts[r] += 1;
      }
    }
    double expected = 0.0;
    if (task == Task::Classification) {
      size_t scored = 0, right = 0;
      for (size_t r = 0; r < n; ++r) {
        // Rows never out of bag are left out of the score entirely.
        if (!counts[r]) continue;
        ++scored;
        // The largest summed probability picks the label, and the score is accuracy over scored
        // rows.
        right += (*f.class_labels())[argmax_total_order(sums[r].data(), width)] == t.target_value(r);
      }
      expected = static_cast<double>(right) / static_cast<double>(scored);
    } else {
      double mean = 0.0;
      size_t scored = 0;
      for (size_t r = 0; r < n; ++r)
        if (counts[r]) mean += t.target_value(r), ++scored;
      // R² over scored rows only, using their own mean target and each row's average of its
      // out-of-bag predictions.
      mean /= static_cast<double>(scored);
      double tot = 0.0, res = 0.0;
      for (size_t r = 0; r < n; ++r) {
        if (!counts[r]) continue;
        const double y = t.target_value(r);
        tot += (y - mean) * (y - mean);
        res += (y - sums[r][0] / counts[r]) * (y - sums[r][0] / counts[r]);
      }
      expected = 1.0 - res / tot;
    }
    // EXPECT_DOUBLE_EQ allows small rounding differences from a different summation order.
    EXPECT_DOUBLE_EQ(*f.oob_score, expected);
  }
}

// ---------------------------------------------------------------- labels and averaging

// One-leaf classifier over `labels` with the given class counts.
Model leaf_member(std::vector<double> labels, std::vector<uint64_t> counts) {
  DecisionTreeClassifier t;
  t.class_labels = std::move(labels);
  NodeSpec leaf;
  leaf.kind = NodeKind::Leaf;
  // The leaf predicts the class that predicted_class picks from the counts.
  leaf.class_index = predicted_class(counts.data(), counts.size());
  // The leaf's sample count is the sum of its class counts.
  for (uint64_t c : counts) leaf.sample_count += c;
  leaf.class_counts = std::move(counts);
  t.structure.nodes = class_nodes({leaf});
  t.structure.root = 0;
  t.n_features = 1;
  return Model(Model::Variant(std::move(t)));
}

// Wraps prebuilt members in a classification forest without training, so averaging can be tested
// on known leaves.
Model hand_forest(std::vector<Model> members) {
  RandomForest f;
  f.task = Task::Classification;
  f.tree_type = TreeType::Cart;
  f.criterion = Criterion::Gini;
  f.feature_preprocessing = {FeaturePreprocessing::numeric({{0, 1.0}, {1, 2.0}}, 128)};
  f.num_features = 1;
  f.trees = std::move(members);
  return Model(Model::Variant(std::move(f)));
}

TEST(ForestAveraging, TiedProbabilitiesPredictTheFirstLabel) {
  // Leaf probabilities 0.75/0.25 and 0.25/0.75 average to 0.5/0.5, and the tie must resolve to the
  // first label, 4.0.
  Model m = hand_forest({leaf_member({4.0, 9.0}, {3, 1}), leaf_member({4.0, 9.0}, {1, 3})});
  Table t = Table::from_dense_columns({{1.0, 2.0}}, {0, 0}, 2, 0, NumericBins::automatic());
  auto p = m.predict_proba_table(t);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->values, (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
  EXPECT_EQ(m.predict_table(t), (std::vector<double>{4.0, 4.0}));
  // The raw-row path, including a NaN row, reaches the single leaf and gives the same tie result.
  auto rows = m.predict_rows(RowBatch::from_rows({{1.5}, {kNaN}}));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, (std::vector<double>{4.0, 4.0}));
  EXPECT_EQ(m.tree_count(), 2u);
  EXPECT_EQ(m.algorithm(), "rf");
}

TEST(ForestAveraging, RegressionForestRefusesProbabilities) {
  Table t = make_table(30, 2, Task::Regression);
  Model m = trained(t, forest_config(Task::Regression, 3));
  auto p = m.predict_proba_table(t);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "predict_proba is only available for classification models.");
  auto r = m.predict_proba_rows(RowBatch::from_rows({{1.0, 2.0}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "predict_proba is only available for classification models.");
  // A regression forest reports no class labels at all.
  EXPECT_FALSE(m.class_labels().has_value());
}

// A class held by one row is missed by most bootstrap samples; every member still answers
// over the forest's three labels, so the rare class keeps its own column.
TEST(ForestLabels, MembersThatMissARareClassAreWidenedToTheForestLabels) {
  const size_t n = 40;
  std::vector<double> x(n), y(n);
  for (size_t r = 0; r < n; ++r) {
    x[r] = static_cast<double>(r);
    // Rows 0 to 19 are class -1 and rows 20 to 38 class 3.
    y[r] = r < 20 ? -1.0 : 3.0;
  }
  y[39] = 7.5;  // the rare class, at the largest x
  Table t = Table::from_dense_columns({x}, y, n, 0, NumericBins::automatic());
  TrainConfig c = forest_config(Task::Classification, 12);
  c.compute_oob = true;
  Model m = trained(t, c);
  const RandomForest& f = forest_of(m);
  size_t missing_the_rare_row = 0;
  for (size_t i = 0; i < f.trees.size(); ++i) {
    EXPECT_EQ(f.trees[i].class_labels(), (std::vector<double>{-1.0, 3.0, 7.5}));
    const std::vector<uint32_t> oob = BootstrapSampler::out_of_bag(n, member_seed(7, i));
    missing_the_rare_row += std::find(oob.begin(), oob.end(), 39u) != oob.end();
  }
  // At least one member must miss row 39, or the widening would never be exercised.
  ASSERT_GT(missing_the_rare_row, 0u);
  auto p = m.predict_proba_table(t);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->width, 3u);
  // Row 0 is class -1 in every member: nothing may leak into the other columns.
  EXPECT_EQ(p->values[0], 1.0);
  EXPECT_EQ(p->values[1], 0.0);
  EXPECT_EQ(p->values[2], 0.0);
  // The rare column holds exactly the members that saw row 39, and never exceeds their share.
  const double saw = static_cast<double>(f.trees.size() - missing_the_rare_row) / f.trees.size();
  // Row 39's rare-class column sits at index 39 * 3 + 2, which is 119.
  EXPECT_LE(p->values[39 * 3 + 2], saw + 1e-12);
  // Each row's three columns must still sum to 1 after widening.
  for (size_t r = 0; r < n; ++r) EXPECT_NEAR(p->values[r * 3] + p->values[r * 3 + 1] + p->values[r * 3 + 2], 1.0, 1e-12);
  // Round trip: every member carries the document's class list.
  auto back = model_from_ir_json(model_to_ir_json(m, false));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->predict_proba_table(t)->values, p->values);
}

// ---------------------------------------------------------------- raw rows and IR

TEST(ForestPaths, RawRowsTablesAndIrRoundTripAgree) {
  for (Task task : {Task::Classification, Task::Regression}) {
    // 3000 rows, four features and one canary.
    Table t = make_table(3000, 4, task, 1);
    TrainConfig c = forest_config(task, 7);
    c.compute_oob = true;
    Model m = trained(t, c);
    std::vector<std::vector<double>> raw;
    for (size_t r = 0; r < t.n_rows(); ++r) {
      std::vector<double> row;
      for (size_t f = 0; f < 4; ++f) row.push_back(t.feature_value(f, r));
      raw.push_back(row);
    }
    // Forces one missing value so the raw-row path handles NaN.
    raw[0][1] = kNaN;
    const RowBatch batch = RowBatch::from_rows(raw);
    auto by_rows = m.predict_rows(batch);
    ASSERT_TRUE(by_rows.ok());
    // Bins the raw rows with the model's own preprocessing, giving the table path identical
    // inputs.
    auto table = InferenceTable::from_rows(batch, m.preprocessing());
    ASSERT_TRUE(table.ok());
    EXPECT_EQ(*by_rows, m.predict_table(*table));
    if (task == Task::Classification) {
      EXPECT_EQ(m.predict_proba_rows(batch)->values, m.predict_proba_table(*table)->values);
    }
    const std::string text = model_to_ir_json(m, false);
    auto back = model_from_ir_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(model_to_ir_json(*back, false), text);
    // The writer's other mode, selected by true, must also match after import.
    EXPECT_EQ(model_to_ir_json(*back, true), model_to_ir_json(m, true));
    EXPECT_EQ(*back->predict_rows(batch), *by_rows);
    EXPECT_EQ(back->predict_table(*table), m.predict_table(*table));
    EXPECT_EQ(back->training_metadata(), m.training_metadata());
    EXPECT_EQ(back->used_feature_indices(), m.used_feature_indices());
    EXPECT_EQ(back->tree_count(), 7u);
  }
}

TEST(ForestIr, DocumentWithoutTreesIsRefused) {
  Table t = make_table(30, 2, Task::Regression);
  ModelPackageIr doc = model_to_ir(trained(t, forest_config(Task::Regression, 2)));
  doc.model.trees.clear();
  // Weights are cleared too, so the two lists still agree in length and the empty forest is the
  // only thing refused.
  doc.model.aggregation.tree_weights.clear();
  auto r = model_from_ir(doc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid tree node: a random forest needs at least one tree.");
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Every member tree type for both tasks: the raw-row road, the table road and the IR round
// trip agree, and the members are of the configured type.
struct TypeCase {
  Task task;
  TreeType type;
  SplitStrategy split;
};

class ForestTreeTypes : public ::testing::TestWithParam<TypeCase> {};

// 400 rows, four features and one canary, trained on two threads with OOB on.
TEST_P(ForestTreeTypes, MembersTrainPredictAndRoundTrip) {
  const TypeCase k = GetParam();
  Table t = make_table(400, 4, k.task, 1);
  TrainConfig c = forest_config(k.task, 4, 2);
  c.tree_type = k.type;
  c.split_strategy = k.split;
  c.compute_oob = true;
  Result<Model, TrainError> r = train(t, c);
  // A tree type that this build reports as not available is skipped instead of failed.
  if (!r.ok() && r.error().not_available) GTEST_SKIP() << r.error().message();
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Model& m = *r;
  EXPECT_EQ(m.tree_type(), k.type);
  // Every member must carry the configured type, not just the forest.
  for (const Model& member : forest_of(m).trees) EXPECT_EQ(member.tree_type(), k.type);
  std::vector<std::vector<double>> raw;
  for (size_t row = 0; row < t.n_rows(); ++row) {
    std::vector<double> x;
    for (size_t f = 0; f < 4; ++f) x.push_back(t.feature_value(f, row));
    raw.push_back(x);
  }
  const RowBatch batch = RowBatch::from_rows(raw);
  auto table = InferenceTable::from_rows(batch, m.preprocessing());
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(*m.predict_rows(batch), m.predict_table(*table));
  const std::string text = model_to_ir_json(m, false);
  auto back = model_from_ir_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(model_to_ir_json(*back, false), text);
  EXPECT_EQ(back->predict_table(*table), m.predict_table(*table));
}

// Id3 and C45 appear only with classification; the oblique split is paired with CART for
// classification and with Randomized for regression.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, ForestTreeTypes,
    ::testing::Values(TypeCase{Task::Classification, TreeType::Cart, SplitStrategy::AxisAligned},
                      TypeCase{Task::Classification, TreeType::Randomized, SplitStrategy::AxisAligned},
                      TypeCase{Task::Classification, TreeType::Id3, SplitStrategy::AxisAligned},
                      TypeCase{Task::Classification, TreeType::C45, SplitStrategy::AxisAligned},
                      TypeCase{Task::Classification, TreeType::Oblivious, SplitStrategy::AxisAligned},
                      TypeCase{Task::Classification, TreeType::Cart, SplitStrategy::Oblique},
                      TypeCase{Task::Regression, TreeType::Cart, SplitStrategy::AxisAligned},
                      TypeCase{Task::Regression, TreeType::Randomized, SplitStrategy::AxisAligned},
                      TypeCase{Task::Regression, TreeType::Oblivious, SplitStrategy::AxisAligned},
                      TypeCase{Task::Regression, TreeType::Randomized, SplitStrategy::Oblique}));

}  // namespace
}  // namespace kestrune
