// Introspection on trees grown by the training entry: the model and document overloads
// agree, every node, level and leaf is reachable by index up to the reported count, the
// summary matches the node records, and the leaf-value statistics cover every value the
// model predicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data/row_batch.h"
#include "data/table.h"
#include "introspection/introspection.h"
#include "ir/model_ir.h"
#include "training/training.h"

namespace kestrune {
namespace {

using namespace ir;
using K = IntrospectionError::Kind;

struct Data {
  std::vector<std::vector<double>> rows;
  std::vector<double> classes, values;
};

// Three numeric features (one with four distinct values) and a binary one; the targets
// depend on all of them so the trees grow several levels.
Data make_data(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> die(0, 3);
  Data d;
  for (size_t r = 0; r < n; ++r) {
    const double a = normal(rng), b = normal(rng), c = static_cast<double>(die(rng)), flag = die(rng) % 2;
    const double signal = std::sin(2.0 * a) + 0.5 * b + 0.4 * c + (flag == 1.0 ? 0.6 : -0.3) + 0.1 * normal(rng);
    d.rows.push_back({a, b, c, flag});
    d.values.push_back(signal);
    d.classes.push_back(signal > 1.0 ? 3.0 : signal > 0.0 ? 1.0 : -2.0);
  }
  return d;
}

struct TrainedCase {
  const char* name;
  Task task;
  TreeType tree_type;
};

class IntrospectionTrained : public ::testing::TestWithParam<TrainedCase> {
 protected:
  void SetUp() override {
    const TrainedCase& c = GetParam();
    data_ = make_data(600, 5);
    auto table = Table::with_options(RowBatch::from_rows(data_.rows),
                                     c.task == Task::Classification ? data_.classes : data_.values, 1,
                                     NumericBins::automatic());
    ASSERT_TRUE(table.ok());
    TrainConfig config;
    config.task = c.task;
    config.tree_type = c.tree_type;
    config.physical_cores = 1;
    config.max_depth = 5;
    auto trained = train(*table, config);
    if (!trained.ok() && trained.error().not_available) GTEST_SKIP() << trained.error().message();
    ASSERT_TRUE(trained.ok()) << trained.error().message();
    model_.emplace(std::move(*trained));
    doc_ = model_to_ir(*model_);
    ASSERT_EQ(doc_.model.trees.size(), 1u);
  }

  Data data_;
  std::optional<Model> model_;
  ModelPackageIr doc_;
};

// The model overloads convert and answer exactly as the document overloads do.
TEST_P(IntrospectionTrained, ModelAndDocumentOverloadsAgree) {
  const Model& m = *model_;
  EXPECT_EQ(*tree_definition(m, 0), doc_.model.trees[0]);
  EXPECT_EQ(*tree_structure(m, 0), *tree_structure(doc_, 0));
  EXPECT_EQ(*tree_prediction_stats(m, 0), *tree_prediction_stats(doc_, 0));
  EXPECT_EQ(*tree_leaf(m, 0, 0), *tree_leaf(doc_, 0, 0));
  const bool oblivious = std::holds_alternative<ObliviousLevelsDefinition>(doc_.model.trees[0]);
  if (oblivious) {
    EXPECT_EQ(tree_node(m, 0, 0).error(), IntrospectionError::node_tree_required());
    if (tree_level(doc_, 0, 0).ok()) EXPECT_EQ(*tree_level(m, 0, 0), *tree_level(doc_, 0, 0));
  } else {
    EXPECT_EQ(*tree_node(m, 0, 0), *tree_node(doc_, 0, 0));
    EXPECT_EQ(tree_level(m, 0, 0).error(), IntrospectionError::oblivious_levels_required());
  }
  EXPECT_EQ(tree_structure(m, 1).error().message(), "Tree index 1 is out of bounds for model with 1 trees.");
  EXPECT_EQ(tree_node(m, 1, 0).error().message(), "Tree index 1 is out of bounds for model with 1 trees.");
}

// Index every node (or level) and leaf until the first out-of-bounds answer, as a table of
// the whole tree would; the counts must agree with the summary.
TEST_P(IntrospectionTrained, EveryPartReachableByIndexUpToTheSummaryCounts) {
  const auto summary = tree_structure(doc_, 0);
  ASSERT_TRUE(summary.ok());
  uint64_t leaf_nodes = 0, multiway_nodes = 0, internal = 0;
  double depth_sum = 0.0;
  uint64_t deepest = 0, shallowest = ~uint64_t{0};
  auto note_leaf = [&](uint64_t d) {
    depth_sum += static_cast<double>(d);
    deepest = std::max(deepest, d);
    shallowest = std::min(shallowest, d);
  };
  if (summary->representation == "node_tree") {
    uint64_t i = 0;
    for (;; ++i) {
      auto node = tree_node(doc_, 0, i);
      if (!node.ok()) {
        EXPECT_EQ(node.error(), IntrospectionError::out_of_bounds(K::NodeIndexOutOfBounds, i, i));
        break;
      }
      std::visit([&](const auto& n) { EXPECT_EQ(n.node_id, i); }, *node);
      if (const auto* l = std::get_if<LeafNode>(&*node)) {
        ++leaf_nodes;
        note_leaf(l->depth);
      } else {
        ++internal;
        if (const auto* mw = std::get_if<MultiwayBranchNode>(&*node)) {
          ++multiway_nodes;
          note_leaf(mw->depth + 1);
        }
      }
    }
    // A grown tree has no unreachable nodes, so the walk sees every leaf of the list.
    EXPECT_EQ(summary->internal_node_count, internal);
    EXPECT_EQ(summary->leaf_count, leaf_nodes + multiway_nodes);
    EXPECT_EQ(summary->node_count, i + multiway_nodes);
    EXPECT_EQ(summary->longest_path, deepest);
    EXPECT_EQ(summary->actual_depth, deepest);
    EXPECT_EQ(summary->shortest_path, shallowest);
    EXPECT_DOUBLE_EQ(summary->average_path, depth_sum / static_cast<double>(summary->leaf_count));
    EXPECT_LE(summary->longest_path, 5u + (multiway_nodes > 0 ? 1u : 0u));
    if (GetParam().tree_type == TreeType::Id3) EXPECT_GT(multiway_nodes, 0u);
  } else {
    const auto& o = std::get<ObliviousLevelsDefinition>(doc_.model.trees[0]);
    for (uint64_t k = 0; k < summary->actual_depth; ++k) ASSERT_TRUE(tree_level(doc_, 0, k).ok()) << k;
    EXPECT_EQ(tree_level(doc_, 0, summary->actual_depth).error(),
              IntrospectionError::out_of_bounds(K::LevelIndexOutOfBounds, o.levels.size(), o.levels.size()));
    EXPECT_EQ(summary->leaf_count, uint64_t{1} << summary->actual_depth);
    EXPECT_EQ(summary->node_count, 2 * summary->leaf_count - 1);
    leaf_nodes = summary->leaf_count;
  }
  for (uint64_t i = 0; i < leaf_nodes; ++i) ASSERT_TRUE(tree_leaf(doc_, 0, i).ok()) << i;
  EXPECT_EQ(tree_leaf(doc_, 0, leaf_nodes).error(),
            IntrospectionError::out_of_bounds(K::LeafIndexOutOfBounds, leaf_nodes, leaf_nodes));
}

// Every value the model predicts for its training rows is a histogram entry; the entries
// count every leaf once; min and max bound them.
TEST_P(IntrospectionTrained, StatisticsCoverThePredictions) {
  const auto stats = tree_prediction_stats(doc_, 0);
  const auto summary = tree_structure(doc_, 0);
  ASSERT_TRUE(stats.ok());
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(stats->count, summary->leaf_count);
  uint64_t total = 0;
  for (const auto& e : stats->histogram) total += e.count;
  EXPECT_EQ(total, stats->count);
  EXPECT_EQ(stats->unique_count, stats->histogram.size());

  auto predictions = model_->predict_rows(RowBatch::from_rows(data_.rows));
  ASSERT_TRUE(predictions.ok());
  for (double p : *predictions) {
    const bool listed = std::any_of(stats->histogram.begin(), stats->histogram.end(), [&](const auto& e) {
      return std::bit_cast<uint64_t>(e.prediction) == std::bit_cast<uint64_t>(p);
    });
    ASSERT_TRUE(listed) << p;
    EXPECT_LE(stats->min, p);
    EXPECT_GE(stats->max, p);
  }
  EXPECT_LE(stats->min, stats->mean);
  EXPECT_GE(stats->max, stats->mean);
  if (GetParam().task == Task::Classification) {
    for (const auto& e : stats->histogram) EXPECT_TRUE(e.prediction == -2.0 || e.prediction == 1.0 || e.prediction == 3.0);
  } else {
    EXPECT_GT(stats->unique_count, 4u);  // a regression tree of depth 5 has many leaf values
    EXPECT_GT(stats->std_dev, 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, IntrospectionTrained,
    ::testing::Values(TrainedCase{"CartClassifier", Task::Classification, TreeType::Cart},
                      TrainedCase{"CartRegressor", Task::Regression, TreeType::Cart},
                      TrainedCase{"Id3Classifier", Task::Classification, TreeType::Id3},
                      TrainedCase{"C45Classifier", Task::Classification, TreeType::C45},
                      TrainedCase{"RandomizedRegressor", Task::Regression, TreeType::Randomized},
                      TrainedCase{"ObliviousClassifier", Task::Classification, TreeType::Oblivious},
                      TrainedCase{"ObliviousRegressor", Task::Regression, TreeType::Oblivious}),
    [](const auto& info) { return std::string(info.param.name); });

// A softmax model grows one tree per class and round: introspection sees every one of them in
// model order (tree i of class i % K), and nothing past the last.
TEST(IntrospectionTrainedBoosting, MulticlassTreesAreEveryClassOfEveryRound) {
  const Data data = make_data(600, 8);
  auto table = Table::with_options(RowBatch::from_rows(data.rows), data.classes, 1, NumericBins::automatic());
  ASSERT_TRUE(table.ok());
  TrainConfig config;
  config.algorithm = TrainAlgorithm::Gbm;
  config.task = Task::Classification;
  config.n_trees = 4;
  config.max_depth = 3;
  config.physical_cores = 1;
  auto model = train(*table, config);
  ASSERT_TRUE(model.ok()) << model.error().message();
  const ModelPackageIr doc = model_to_ir(*model);
  const uint64_t trees = model->tree_count();
  ASSERT_EQ(doc.model.trees.size(), trees);
  ASSERT_EQ(trees % 3, 0u);
  ASSERT_GE(trees, 3u);
  for (uint64_t t = 0; t < trees; ++t) {
    auto summary = tree_structure(doc, t);
    ASSERT_TRUE(summary.ok()) << t;
    EXPECT_GT(summary->leaf_count, 0u);
    EXPECT_TRUE(tree_prediction_stats(doc, t).ok());
  }
  EXPECT_EQ(*tree_structure(*model, trees - 1), *tree_structure(doc, trees - 1));
  EXPECT_EQ(tree_structure(*model, trees).error(),
            IntrospectionError::out_of_bounds(K::TreeIndexOutOfBounds, trees, trees));
}

}  // namespace
}  // namespace kestrune
