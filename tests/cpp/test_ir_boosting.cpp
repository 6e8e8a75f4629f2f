// Documents of boosted models of every objective: trained models of each kind (softmax with
// 2, 3 and 10 classes, poisson, absolute_error, quantile, the new tree settings, every tree
// type) read back to models that predict bit-identically and write the same bytes; the
// links are named by the aggregation kind; and every hostile edit of the new members is
// refused with its own message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data/row_batch.h"
#include "data/table.h"
#include "ir/ir_json.h"
#include "ir/ir_json_read.h"
#include "ir/model_ir.h"
#include "predict/boosting.h"
#include "training/training.h"
#include "test_ir_fixtures.h"

namespace kestrune {
namespace {

using ir_testing::kNaN;
using ir_testing::same_bits;

// One boosted training run and what its document must show: `kind` is the expected aggregation
// kind and `outputs` the expected model.num_outputs.
struct BoostCase {
  const char* name;
  size_t classes;  // 0: regression
  std::optional<Objective> objective;
  std::optional<double> alpha;
  TreeType type;
  bool settings;  // l2_regularization, min_child_weight, min_gain_to_split, max_leaves set
  const char* kind;
  // Expected outputs, e.g. 3 for three-class softmax, 2 for Softmax2Cart, but 1 for
  // LoglossWithSettings, whose two classes share one summed score.
  uint64_t outputs;
};

// Four features (one binary, one with missing values); the signal is cut into `classes`
// bands, or a non-negative count for regression.
struct Trained {
  // Holds the 600 training rows with labels; the two extra rows appended to `rows` are not in it.
  Table table;
  Model model;
  // The same 600 rows as dense vectors, plus an all-missing row and a row of extreme values, fed
  // to predict_rows and predict_proba_rows.
  std::vector<std::vector<double>> rows;
};

// Builds 600 rows from a generator seeded with 17 and trains a 4-round, depth-3 boosted model on
// them; a failed training run is recorded with its message through ADD_FAILURE.
Trained train_case(const BoostCase& c) {
  const size_t n = 600;
  std::mt19937_64 rng(17);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<std::vector<double>> cols(4, std::vector<double>(n));
  std::vector<double> y(n);
  std::vector<std::vector<double>> rows(n, std::vector<double>(4));
  for (size_t r = 0; r < n; ++r) {
    // All four columns are drawn first, then columns 2 and 3 are overwritten, so each row always
    // takes four draws plus the noise draw below.
    for (auto& col : cols) col[r] = z(rng);
    // Column 2 is binary: 1 on every third row, else 0.
    cols[2][r] = r % 3 == 0 ? 1.0 : 0.0;
    // Every ninth row misses column 3; the signal below does not use column 3, so the labels never
    // depend on it.
    if (r % 9 == 0) cols[3][r] = kNaN;
    const double s = cols[0][r] + 0.6 * cols[1][r] + 0.8 * cols[2][r] + 0.2 * z(rng);
    if (c.classes > 0) {
      // Bands of equal width over [-2, 2], the outer ones open.
      const double band = std::floor((s + 2.0) / 4.0 * static_cast<double>(c.classes));
      // Bands 0, 1, 2 become labels -1, 1, 3, so class labels are never the band indices
      // themselves.
      y[r] = std::clamp(band, 0.0, static_cast<double>(c.classes - 1)) * 2.0 - 1.0;  // labels -1, 1, 3, ...
    } else {
      // A non-negative whole number: s = 2 gives floor(e) = 2, and any s below 0 gives 0.
      y[r] = std::floor(std::exp(0.5 * s));  // counts, for poisson
    }
    for (size_t f = 0; f < 4; ++f) rows[r][f] = cols[f][r];
  }
  // Rows the model never saw, kept only in `rows`: one with every feature missing, one far beyond
  // the training range.
  rows.push_back({kNaN, kNaN, kNaN, kNaN});
  rows.push_back({1e300, -1e300, 1.0, 0.0});
  Table t = Table::from_dense_columns(cols, y, n, 1, NumericBins::automatic());
  TrainConfig config;
  config.algorithm = TrainAlgorithm::Gbm;
  // A zero class count means regression; an empty objective or alpha is passed on as given.
  config.task = c.classes > 0 ? Task::Classification : Task::Regression;
  config.tree_type = c.type;
  config.objective = c.objective;
  config.alpha = c.alpha;
  // Four rounds; a softmax model of k classes therefore holds 4 * k trees, e.g. 12 for three
  // classes.
  config.n_trees = 4;
  config.max_depth = 3;
  config.seed = 5;
  config.physical_cores = 1;
  // Every split considers all features.
  config.max_features.kind = MaxFeatures::Kind::All;
  // These values are checked later: max_leaves 5 in the metadata and text, and 1e-6 written as
  // 1e-06.
  if (c.settings) {
    config.l2_regularization = 0.5;
    config.min_child_weight = 0.25;
    config.min_gain_to_split = 1e-6;
    config.max_leaves = 5;
  }
  auto m = train(t, config);
  if (!m.ok()) ADD_FAILURE() << m.error().message();
  return {std::move(t), std::move(m).value(), std::move(rows)};
}

// The order matters: the index constants below and kCases[1] and kCases[8] point into this table.
// Softmax2Cart and LoglossWithSettings both have two classes; only the explicit softmax objective
// gives two outputs and the softmax kind.
const BoostCase kCases[] = {
    {"Softmax3Cart", 3, std::nullopt, std::nullopt, TreeType::Cart, false, "sum_tree_outputs_then_softmax", 3},
    {"Softmax3Randomized", 3, std::nullopt, std::nullopt, TreeType::Randomized, true,
     "sum_tree_outputs_then_softmax", 3},
    {"Softmax10Oblivious", 10, std::nullopt, std::nullopt, TreeType::Oblivious, false,
     "sum_tree_outputs_then_softmax", 10},
    {"Softmax2Cart", 2, Objective::Softmax, std::nullopt, TreeType::Cart, true, "sum_tree_outputs_then_softmax", 2},
    {"LoglossWithSettings", 2, std::nullopt, std::nullopt, TreeType::Cart, true, "sum_tree_outputs_then_sigmoid", 1},
    {"PoissonCart", 0, Objective::Poisson, std::nullopt, TreeType::Cart, false, "sum_tree_outputs_then_exp", 1},
    {"PoissonOblivious", 0, Objective::Poisson, std::nullopt, TreeType::Oblivious, true,
     "sum_tree_outputs_then_exp", 1},
    {"AbsoluteErrorRandomized", 0, Objective::AbsoluteError, std::nullopt, TreeType::Randomized, false,
     "sum_tree_outputs", 1},
    {"QuantileCart", 0, Objective::Quantile, 0.8, TreeType::Cart, true, "sum_tree_outputs", 1},
    {"QuantileOblivious", 0, Objective::Quantile, 0.1, TreeType::Oblivious, false, "sum_tree_outputs", 1},
    {"SquaredErrorWithSettings", 0, std::nullopt, std::nullopt, TreeType::Randomized, true, "sum_tree_outputs", 1},
};

class BoostedRoundTrip : public ::testing::TestWithParam<BoostCase> {};

// Trains one case, checks its document's aggregation and metadata, then for compact and pretty
// text reads the model back and compares bytes, document, settings and predictions.
TEST_P(BoostedRoundTrip, PredictsAndWritesIdentically) {
  const BoostCase& c = GetParam();
  const Trained tr = train_case(c);
  const Model& m = tr.model;
  const auto& gbt = std::get<GradientBoostedTrees>(m.variant());
  const ModelPackageIr doc = model_to_ir(m);
  EXPECT_EQ(doc.model.aggregation.kind, c.kind);
  EXPECT_EQ(doc.model.num_outputs, c.outputs);
  // A case is softmax when it has more than one output or names the softmax objective.
  const bool softmax = c.outputs > 1 || c.objective == Objective::Softmax;
  // Single-output models carry one base_score; softmax models carry base_scores with one score per
  // class and no base_score.
  EXPECT_EQ(doc.model.aggregation.base_score.has_value(), !softmax);
  EXPECT_EQ(doc.model.aggregation.base_scores, softmax ? std::optional(gbt.base_scores) : std::nullopt);
  ASSERT_EQ(doc.model.aggregation.tree_classes.has_value(), softmax);
  if (softmax) {
    // Trees come in whole rounds, one tree per class per round.
    ASSERT_EQ(doc.model.trees.size() % c.outputs, 0u);
    // Tree i belongs to class i % outputs: with 3 classes and 12 trees, tree 5 belongs to class 2.
    for (size_t i = 0; i < doc.model.trees.size(); ++i) EXPECT_EQ((*doc.model.aggregation.tree_classes)[i], i % c.outputs);
  }
  // Only quantile cases set alpha, and max_leaves appears only when the settings were applied.
  EXPECT_EQ(doc.training_metadata.alpha, c.alpha);
  EXPECT_EQ(doc.training_metadata.max_leaves, c.settings ? std::optional<uint64_t>(5) : std::nullopt);

  const RowBatch batch = RowBatch::from_rows(tr.rows);
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty ? "pretty" : "compact");
    const std::string text = model_to_ir_json(m, pretty);
    auto back = model_from_ir_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Writing the model read back must give the same text, byte for byte.
    EXPECT_EQ(model_to_ir_json(*back, pretty), text);
    EXPECT_EQ(model_to_ir(*back), doc);
    const auto& b = std::get<GradientBoostedTrees>(back->variant());
    EXPECT_EQ(b.objective, gbt.objective);
    // The base scores must match bit for bit, not only as equal values.
    EXPECT_TRUE(same_bits(b.base_scores, gbt.base_scores));
    EXPECT_EQ(b.l2_regularization, gbt.l2_regularization);
    EXPECT_EQ(b.min_child_weight, gbt.min_child_weight);
    EXPECT_EQ(b.min_gain_to_split, gbt.min_gain_to_split);
    EXPECT_EQ(b.max_leaves, gbt.max_leaves);
    EXPECT_EQ(back->training_metadata(), m.training_metadata());
    EXPECT_EQ(back->tree_count(), m.tree_count());
    // Predictions on the training table, then on the row batch with its missing and extreme rows.
    EXPECT_TRUE(same_bits(back->predict_table(tr.table), m.predict_table(tr.table)));
    auto pa = m.predict_rows(batch);
    auto pb = back->predict_rows(batch);
    ASSERT_TRUE(pa.ok() && pb.ok());
    EXPECT_TRUE(same_bits(*pa, *pb));
    // Probabilities are checked only for classification; their width is the class count even where
    // the document has one output, as for two-class logloss.
    if (c.classes > 0) {
      auto qa = m.predict_proba_rows(batch);
      auto qb = back->predict_proba_rows(batch);
      ASSERT_TRUE(qa.ok() && qb.ok());
      EXPECT_EQ(qb->width, c.classes);
      EXPECT_TRUE(same_bits(qa->values, qb->values));
    }
  }
}

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(Objectives, BoostedRoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each link survives the trip through its kind text; kinds with no boosting link, such as the
// forest's "average", map to nullopt.
TEST(BoostedDocument, LinkKindsMapBothWays) {
  for (Link link : {Link::Identity, Link::Logistic, Link::Exp, Link::Softmax})
    EXPECT_EQ(boosting_link_of_kind(boosting_aggregation_kind(link)), link);
  EXPECT_EQ(boosting_aggregation_kind(Link::Exp), "sum_tree_outputs_then_exp");
  EXPECT_EQ(boosting_aggregation_kind(Link::Softmax), "sum_tree_outputs_then_softmax");
  EXPECT_EQ(boosting_link_of_kind("average"), std::nullopt);
  EXPECT_EQ(boosting_link_of_kind("sum_tree_outputs_then_tanh"), std::nullopt);
}

// Documents of models trained as before carry none of the new members (their text is the
// one older readers know), and the text places the new ones where they belong.
TEST(BoostedDocument, NewMembersOnlyWhereTheySaySomething) {
  // The objective and alpha names are searched with their quotes, so only a member key spelled
  // exactly so counts.
  const char* absent[] = {"base_scores", "tree_classes", "\"objective\"", "\"alpha\"", "l2_regularization",
                          "min_child_weight", "min_gain_to_split", "max_leaves"};
  for (size_t classes : {size_t{0}, size_t{2}}) {
    // A default-objective Cart model without settings, for regression and for two classes; the
    // case's name, kind and outputs are not read here.
    const Trained tr = train_case({"", classes, std::nullopt, std::nullopt, TreeType::Cart, false, "", 1});
    const std::string text = model_to_ir_json(tr.model, false);
    for (const char* member : absent) EXPECT_EQ(text.find(member), std::string::npos) << member;
  }
  // kCases[1] is Softmax3Randomized, trained with the settings.
  const Trained soft = train_case(kCases[1]);
  const std::string text = model_to_ir_json(soft.model, false);
  const auto& gbt = std::get<GradientBoostedTrees>(soft.model.variant());
  std::string scores;
  // Each score is formatted with format_ir_float into buf, whose returned length bounds the
  // string, so the expected text has the same digits.
  for (double s : gbt.base_scores) {
    char buf[40];
    scores += (scores.empty() ? "" : ",") + std::string(buf, format_ir_float(s, buf));
  }
  // base_scores directly follows a null base_score, and tree_classes follows it in round order
  // 0,1,2,0,1,2.
  EXPECT_NE(text.find("\"normalize_by_weight_sum\":false,\"base_score\":null,\"base_scores\":[" + scores +
                      "],\"tree_classes\":[0,1,2,0,1,2,"),
            std::string::npos);
  // The objective and the settings close training_metadata, in this order; the closing brace is
  // part of the match.
  EXPECT_NE(text.find("\"objective\":\"softmax\",\"l2_regularization\":0.5,\"min_child_weight\":0.25,"
                      "\"min_gain_to_split\":1e-06,\"max_leaves\":5}"),
            std::string::npos);
  // kCases[8] is QuantileCart: alpha follows the objective it belongs to.
  const Trained quantile = train_case(kCases[8]);
  EXPECT_NE(model_to_ir_json(quantile.model, false).find("\"objective\":\"quantile\",\"alpha\":0.8,"),
            std::string::npos);
}

// ---- hostile edits ----

using Edit = std::function<void(ModelPackageIr&)>;

// One edit of a trained document and the message import must give; "imported" means the edited
// document is accepted.
struct Hostile {
  const char* name;
  size_t source;  // index into kCases
  Edit edit;
  const char* message;
};

// Takes the document by value, so the caller's copy is left as it was.
std::string import_message(ModelPackageIr doc) {
  auto m = model_from_ir(std::move(doc));
  return m.ok() ? "imported" : m.error().message();
}

// The source documents are trained once; every edit starts from a copy.
const ModelPackageIr& source_document(size_t i) {
  // A lazily filled cache with one slot per case; each source is trained only on its first request
  // and then shared by every later test.
  static std::vector<std::optional<ModelPackageIr>> docs(std::size(kCases));
  if (!docs[i]) docs[i] = model_to_ir(train_case(kCases[i]).model);
  return *docs[i];
}

// Indices into kCases: 0 Softmax3Cart, 4 LoglossWithSettings, 5 PoissonCart, 7
// AbsoluteErrorRandomized, 8 QuantileCart, 10 SquaredErrorWithSettings.
constexpr size_t kSoftmax3 = 0, kLogloss = 4, kPoisson = 5, kAbsolute = 7, kQuantile = 8, kSquared = 10;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Short accessors the edits use to reach the aggregation and the training metadata.
ir::Aggregation& agg(ModelPackageIr& d) { return d.model.aggregation; }
TrainingMetadata& md(ModelPackageIr& d) { return d.training_metadata; }

// The first entry leaves its source unchanged and must import, so each refusal below comes from
// its own edit.
const Hostile kHostile[] = {
    {"Unedited", kSoftmax3, [](auto&) {}, "imported"},
    {"UnknownKind", kSoftmax3, [](auto& d) { agg(d).kind = "sum_tree_outputs_then_tanh"; },
     "Unsupported aggregation kind: sum_tree_outputs_then_tanh."},
    {"UnknownKindOfASingleTree", kSquared,
     [](auto& d) {
       // Even after the algorithm becomes a single tree, the unknown kind is what gets reported.
       d.model.algorithm = "dt";
       agg(d).kind = "median";
     },
     "Unsupported aggregation kind: median."},
    {"ForestKindForBoosting", kPoisson, [](auto& d) { agg(d).kind = "average"; },
     "Invalid aggregation: kind 'average' does not fit a gbm regression model."},
    {"ClassificationKindForRegression", kPoisson, [](auto& d) { agg(d).kind = "sum_tree_outputs_then_softmax"; },
     "Invalid aggregation: kind 'sum_tree_outputs_then_softmax' does not fit a gbm regression model."},
    {"RegressionKindForClassification", kSoftmax3, [](auto& d) { agg(d).kind = "sum_tree_outputs_then_exp"; },
     "Invalid aggregation: kind 'sum_tree_outputs_then_exp' does not fit a gbm classification model."},
    {"UnknownObjective", kPoisson, [](auto& d) { md(d).objective = "tweedie"; }, "Unsupported objective: tweedie."},
    {"ObjectiveOfAnotherTask", kSquared, [](auto& d) { md(d).objective = "softmax"; },
     "Invalid training metadata: objective 'softmax' does not fit a regression model."},
    {"PoissonSummedWithoutExp", kPoisson, [](auto& d) { agg(d).kind = "sum_tree_outputs"; },
     "Invalid training metadata: objective 'poisson' does not fit aggregation kind 'sum_tree_outputs'."},
    {"ExpWithoutItsObjective", kAbsolute, [](auto& d) { agg(d).kind = "sum_tree_outputs_then_exp"; },
     "Invalid training metadata: objective 'absolute_error' does not fit aggregation kind "
     "'sum_tree_outputs_then_exp'."},
    // A document without the objective member names the task's original one.
    {"SoftmaxKindWithoutObjective", kSoftmax3, [](auto& d) { md(d).objective.reset(); },
     "Invalid training metadata: objective 'logloss' does not fit aggregation kind "
     "'sum_tree_outputs_then_softmax'."},
    {"PoissonWithoutObjective", kPoisson, [](auto& d) { md(d).objective.reset(); },
     "Invalid training metadata: objective 'squared_error' does not fit aggregation kind "
     "'sum_tree_outputs_then_exp'."},
    {"QuantileWithoutAlpha", kQuantile, [](auto& d) { md(d).alpha.reset(); },
     "Invalid training metadata: objective 'quantile' needs alpha."},
    {"AlphaZero", kQuantile, [](auto& d) { md(d).alpha = 0.0; },
     "Invalid training metadata: alpha must lie in (0, 1), found 0."},
    {"AlphaOne", kQuantile, [](auto& d) { md(d).alpha = 1.0; },
     "Invalid training metadata: alpha must lie in (0, 1), found 1."},
    {"AlphaNaN", kQuantile, [](auto& d) { md(d).alpha = kNaN; },
     "Invalid training metadata: alpha must lie in (0, 1), found NaN."},
    {"AlphaForAnotherObjective", kAbsolute, [](auto& d) { md(d).alpha = 0.5; },
     "Invalid training metadata: alpha is given for objective 'absolute_error'."},
    {"NegativeL2", kSquared, [](auto& d) { md(d).l2_regularization = -0.5; },
     "Invalid training metadata: l2_regularization must be finite and not negative, found -0.5."},
    {"InfiniteMinChildWeight", kQuantile, [](auto& d) { md(d).min_child_weight = kInf; },
     "Invalid training metadata: min_child_weight must be finite and not negative, found inf."},
    {"NaNMinGain", kSoftmax3, [](auto& d) { md(d).min_gain_to_split = kNaN; },
     "Invalid training metadata: min_gain_to_split must be finite and not negative, found NaN."},
    {"OneLeaf", kSquared, [](auto& d) { md(d).max_leaves = 1; },
     "Invalid training metadata: max_leaves must be at least 2, found 1."},
    // A forest or a single tree was never trained with an objective or these settings.
    {"ObjectiveInAForest", kAbsolute,
     [](auto& d) {
       // A forest aggregation replaces the boosting one, so only the objective left in the
       // metadata no longer fits.
       d.model.algorithm = "rf";
       agg(d) = forest_aggregation(Task::Regression, d.model.trees.size());
     },
     "Invalid training metadata: objective is given for a rf model."},
    {"SettingInASingleTree", kSquared,
     [](auto& d) {
       // Cut down to one tree with a single-tree aggregation; the settings of
       // SquaredErrorWithSettings remain in the metadata.
       d.model.algorithm = "dt";
       d.model.trees.resize(1);
       agg(d) = single_tree_aggregation();
     },
     "Invalid training metadata: l2_regularization is given for a dt model."},
    {"LoglossWithThreeClasses", kSoftmax3,
     [](auto& d) {
       // Without an objective the classification default, logloss, fits the sigmoid kind, so the
       // three classes are what is refused.
       agg(d).kind = "sum_tree_outputs_then_sigmoid";
       md(d).objective.reset();
     },
     "Invalid inference options: boosted classification requires exactly 2 class labels, found 3."},
    {"SoftmaxWithOneClass", kSoftmax3,
     [](auto& d) {
       // One class label is left; the class names are dropped so only the label count is wrong.
       d.output_schema.class_order = std::vector<double>{-1.0};
       d.output_schema.class_names.reset();
     },
     "Invalid inference options: softmax boosting requires at least 2 class labels, found 1."},
    {"OutputsOfOneClassLess", kSoftmax3, [](auto& d) { d.model.num_outputs = 2; },
     "Invalid aggregation: model.num_outputs is 2 for a model of 3 outputs."},
    {"OutputsOfAPoissonModel", kPoisson, [](auto& d) { d.model.num_outputs = 3; },
     "Invalid aggregation: model.num_outputs is 3 for a model of 1 output."},
    // A fourth class in the class list: the lists of three no longer fit it.
    {"ClassCountDiffersFromOutputs", kSoftmax3,
     [](auto& d) {
       // Class list and output count both say four, while base_scores still lists three.
       d.output_schema.class_order->push_back(7.0);
       d.model.num_outputs = 4;
     },
     "Invalid aggregation: base_scores lists 3 scores for 4 classes."},
    {"SoftmaxWithBaseScore", kSoftmax3, [](auto& d) { agg(d).base_score = 0.0; },
     "Invalid aggregation: base_score must be null for softmax, whose base_scores has one per class."},
    {"SoftmaxWithoutBaseScores", kSoftmax3, [](auto& d) { agg(d).base_scores.reset(); },
     "Invalid aggregation: softmax needs base_scores, one per class."},
    {"BaseScoresTooShort", kSoftmax3, [](auto& d) { agg(d).base_scores->pop_back(); },
     "Invalid aggregation: base_scores lists 2 scores for 3 classes."},
    {"BaseScoreInfinite", kSoftmax3, [](auto& d) { (*agg(d).base_scores)[1] = -kInf; },
     "Invalid aggregation: base_scores[1] is not finite."},
    {"BaseScoreNaN", kSoftmax3, [](auto& d) { (*agg(d).base_scores)[2] = kNaN; },
     "Invalid aggregation: base_scores[2] is not finite."},
    {"TreesNotWholeRounds", kSoftmax3,
     [](auto& d) {
       // Tree, weight and class lists all lose their last entry, so only the count of 11 trees,
       // not a multiple of 3, is wrong.
       d.model.trees.pop_back();
       agg(d).tree_weights.pop_back();
       agg(d).tree_classes->pop_back();
     },
     "Invalid aggregation: 11 trees are not whole rounds of 3 classes."},
    {"SoftmaxWithoutTreeClasses", kSoftmax3, [](auto& d) { agg(d).tree_classes.reset(); },
     "Invalid aggregation: softmax needs tree_classes, the class of every tree."},
    {"TreeClassesTooLong", kSoftmax3, [](auto& d) { agg(d).tree_classes->push_back(0); },
     "Invalid aggregation: tree_classes lists 13 classes for 12 trees."},
    {"TreeClassesGroupedByClass", kSoftmax3,
     [](auto& d) {
       // i / 4 groups the 12 trees by class (0,0,0,0,1,...), so tree 1 has class 0 where round
       // order needs 1.
       auto& t = *agg(d).tree_classes;
       for (size_t i = 0; i < t.size(); ++i) t[i] = i / 4;
     },
     "Invalid aggregation: tree_classes[1] is 0, but tree 1 belongs to class 1."},
    {"TreeClassBeyondTheClasses", kSoftmax3, [](auto& d) { (*agg(d).tree_classes)[5] = 3; },
     "Invalid aggregation: tree_classes[5] is 3, but tree 5 belongs to class 2."},
    {"BaseScoresForOneOutput", kPoisson, [](auto& d) { agg(d).base_scores = std::vector<double>{0.5}; },
     "Invalid aggregation: base_scores is given for a model of one output."},
    {"TreeClassesForOneOutput", kLogloss,
     [](auto& d) { agg(d).tree_classes = std::vector<uint64_t>(d.model.trees.size(), 0); },
     "Invalid aggregation: tree_classes is given for a model of one output."},
    {"TreeWeightsStillCounted", kSoftmax3, [](auto& d) { agg(d).tree_weights.pop_back(); },
     "Invalid tree node: aggregation lists 11 tree weights for 12 trees."},
};

class BoostedImportRejects : public ::testing::TestWithParam<Hostile> {};

// Applies the edit to a copy of the cached source and compares import's message; the same check is
// repeated after a trip through the text.
TEST_P(BoostedImportRejects, WithItsMessage) {
  ModelPackageIr doc = source_document(GetParam().source);
  GetParam().edit(doc);
  EXPECT_EQ(import_message(doc), GetParam().message);
  // The same through the text, where the text can say it: a non-finite float is written as
  // null, which an optional member reads as absent and a list refuses (only the compiled
  // artifact's CBOR carries such values to the reader).
  auto reread = read_ir_json(write_ir_json(doc, false));
  // Skipped when the text cannot hold the edit, e.g. a NaN alpha or infinite base score, which
  // comes back as null and so changes or fails the reread.
  if (reread.ok() && *reread == doc) EXPECT_EQ(import_message(std::move(*reread)), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Edits, BoostedImportRejects, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the bound on summed outputs holds per output ----

void set_values(ir::TreeDefinition& tree, double v) {
  // Sets every leaf of an oblivious tree to the value v.
  if (auto* levels = std::get_if<ir::ObliviousLevelsDefinition>(&tree)) {
    for (auto& l : levels->leaves) l.leaf = ir::RegressionValueLeaf{v};
    return;
  }
  // In a node tree, leaves and branch predictions alike get v, so no stored value in the tree
  // stays as trained.
  for (auto& node : std::get<ir::NodeTreeDefinition>(tree).nodes) {
    if (auto* leaf = std::get_if<ir::LeafNode>(&node)) leaf->leaf = ir::RegressionValueLeaf{v};
    if (auto* branch = std::get_if<ir::BinaryBranch>(&node)) branch->prediction = ir::RegressionValueLeaf{v};
  }
}

// Checks that the bound on summed outputs applies per class: overflow is refused only when one
// class's trees and base score add up beyond the range.
TEST(BoostedDocument, OutputSumsStayFiniteForEveryClass) {
  const char* refused = "Invalid tree node: the tree outputs can add up beyond the range of a 64-bit float.";
  // Three classes with four rounds: 12 trees, trees k, k+3, k+6, k+9 belonging to class k.
  ModelPackageIr doc = source_document(kSoftmax3);  // 4 rounds of 3 classes
  // With weights 1, base scores 0 and every value 1, each class's sum is known: 4 from its four
  // trees.
  for (double& w : doc.model.aggregation.tree_weights) w = 1.0;
  for (auto& s : *doc.model.aggregation.base_scores) s = 0.0;
  for (auto& t : doc.model.trees) set_values(t, 1.0);
  // One tree of 1.5e308 in each class: every class's sum stays finite, the sum over all
  // trees of the model would not.
  ModelPackageIr spread = doc;
  // Trees 0, 1 and 2 are the first round, one per class: each class sums to 1.5e308 + 3, while all
  // trees together would reach about 4.5e308, past the largest double of about 1.8e308.
  for (size_t k = 0; k < 3; ++k) set_values(spread.model.trees[k], 1.5e308);
  auto m = model_from_ir(spread);
  ASSERT_TRUE(m.ok()) << m.error().message();
  const RowBatch rows = RowBatch::from_rows({{0.0, 0.0, 1.0, 0.0}, {kNaN, kNaN, kNaN, kNaN}});
  // Probabilities for a plain row and an all-missing row must all be finite.
  const auto proba = m->predict_proba_rows(rows);
  ASSERT_TRUE(proba.ok());
  for (double p : proba->values) EXPECT_TRUE(std::isfinite(p));
  // Two such trees of one class add up beyond the range.
  ModelPackageIr stacked = doc;
  // Trees 1 and 4 both belong to class 1, whose sum reaches 3e308.
  set_values(stacked.model.trees[1], 1.5e308);
  set_values(stacked.model.trees[4], 1.5e308);
  EXPECT_EQ(import_message(stacked), refused);
  // So does one tree with the class's base score.
  ModelPackageIr based = doc;
  // Tree 2 and base score 2 both belong to class 2: 1.5e308 + 1.5e308 overflows.
  set_values(based.model.trees[2], 1.5e308);
  (*based.model.aggregation.base_scores)[2] = 1.5e308;
  EXPECT_EQ(import_message(based), refused);
  (*based.model.aggregation.base_scores)[2] = 0.0;
  (*based.model.aggregation.base_scores)[0] = 1.5e308;
  EXPECT_EQ(import_message(based), "imported");
}

// The text of a softmax document read member by member: truncated or mistyped lists are
// refused by the reader with the path of the member.
TEST(BoostedDocument, MistypedListsAreInvalidJson) {
  // Compact text of the three-class softmax source, edited by text replacement below.
  const std::string text = write_ir_json(source_document(kSoftmax3), false);
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  };
  // Each case replaces the first occurrence of `from`. The string case keeps the original array
  // under the key "_" so the text stays well-formed JSON and only the type of base_scores is
  // wrong.
  const Case cases[] = {
      {"\"tree_classes\":[0,", "\"tree_classes\":[-1,",
       "Invalid JSON: expected an unsigned integer at $.model.aggregation.tree_classes[0]."},
      {"\"tree_classes\":[0,", "\"tree_classes\":[0.0,",
       "Invalid JSON: expected an unsigned integer at $.model.aggregation.tree_classes[0]."},
      {"\"base_scores\":[", "\"base_scores\":[null,", "Invalid JSON: expected a number, found null at $.model.aggregation.base_scores[0]."},
      {"\"base_scores\":[", "\"base_scores\":\"x\",\"_\":[",
       "Invalid JSON: expected an array at $.model.aggregation.base_scores."},
      {"\"max_leaves\":5", "\"max_leaves\":-5", "Invalid JSON: expected an unsigned integer at $.training_metadata.max_leaves."},
      {"\"objective\":\"softmax\"", "\"objective\":3", "Invalid JSON: expected a string at $.training_metadata.objective."},
  };
  // max_leaves is written only when the settings were used, so that case edits this document
  // instead.
  const std::string settings_text = write_ir_json(source_document(1), false);  // Softmax3Randomized, with settings
  for (const Case& c : cases) {
    std::string edited = std::string(c.from).find("max_leaves") != std::string::npos ? settings_text : text;
    const size_t at = edited.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    // Only the first occurrence is replaced, e.g. the first element of tree_classes.
    edited.replace(at, std::string(c.from).size(), c.to);
    auto m = model_from_ir_json(edited);
    ASSERT_FALSE(m.ok()) << c.to;
    EXPECT_EQ(m.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kestrune
