// Export -> JSON -> import of trained and hand-made trees: identical predictions (missing
// values included), identical metadata, byte-identical re-export in both text forms.
#include <gtest/gtest.h>

#include "ir/ir_json.h"
#include "ir/ir_json_read.h"
#include "ir/model_ir.h"
#include "test_ir_fixtures.h"

namespace kestrune {
namespace {

using namespace ir_testing;

// Everything a caller can observe must survive the trip.
void expect_same_model(const Model& a, const Model& b, const std::vector<std::vector<double>>& rows) {
  // The raw-row road: both models predict straight from the same batch of unbinned rows.
  const RowBatch batch = RowBatch::from_rows(rows);
  auto pa = a.predict_rows(batch);
  auto pb = b.predict_rows(batch);
  ASSERT_TRUE(pa.ok());
  ASSERT_TRUE(pb.ok());
  EXPECT_TRUE(same_bits(*pa, *pb));
  // The binned road through an InferenceTable, which reads the imported bins.
  auto ta = InferenceTable::from_rows(batch, a.preprocessing());
  // Each model builds its table from its own preprocessing, so the imported model's binning is
  // what tb reflects.
  auto tb = InferenceTable::from_rows(batch, b.preprocessing());
  ASSERT_TRUE(ta.ok());
  ASSERT_TRUE(tb.ok());
  EXPECT_TRUE(same_bits(a.predict_table(*ta), b.predict_table(*tb)));
  // Cross-check between the two roads: the original's raw-row predictions must equal the imported
  // model's binned predictions, not merely each road against itself.
  EXPECT_TRUE(same_bits(*pa, b.predict_table(*tb)));
  // Probabilities only exist for classification, so regression models skip this block.
  if (a.task() == Task::Classification) {
    auto qa = a.predict_proba_rows(batch);
    auto qb = b.predict_proba_rows(batch);
    ASSERT_TRUE(qa.ok());
    ASSERT_TRUE(qb.ok());
    EXPECT_TRUE(same_bits(qa->values, qb->values));
    auto qt = b.predict_proba_table(*tb);
    ASSERT_TRUE(qt.ok());
    // The imported model's probabilities through the table road must also equal the original's
    // raw-row probabilities.
    EXPECT_TRUE(same_bits(qa->values, qt->values));
  }
  // Every accessor a caller can read must come back equal after import: metadata, labels, names,
  // used features, tree type, criterion and task.
  EXPECT_EQ(a.training_metadata(), b.training_metadata());
  EXPECT_EQ(a.class_labels(), b.class_labels());
  EXPECT_EQ(a.class_names(), b.class_names());
  EXPECT_EQ(a.feature_names(), b.feature_names());
  EXPECT_EQ(a.used_feature_indices(), b.used_feature_indices());
  EXPECT_EQ(a.tree_type(), b.tree_type());
  EXPECT_EQ(a.criterion(), b.criterion());
  EXPECT_EQ(a.task(), b.task());
}

// Both text forms read back to a model that writes the same bytes again.
void expect_round_trip(const Model& m, const std::vector<std::vector<double>>& rows) {
  // Each text form is checked separately; SCOPED_TRACE tags any failure with the form that caused
  // it.
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty ? "pretty" : "compact");
    const std::string text = model_to_ir_json(m, pretty);
    auto back = model_from_ir_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    expect_same_model(m, *back, rows);
    // Same form out as in gives the same bytes.
    EXPECT_EQ(model_to_ir_json(*back, pretty), text);
    // Writing the other form from the imported model must match the original's other form, so the
    // choice of form on export does not change content.
    EXPECT_EQ(model_to_ir_json(*back, !pretty), model_to_ir_json(m, !pretty));
    // The in-memory IR documents must be equal too, not only their text.
    EXPECT_EQ(model_to_ir(*back), model_to_ir(m));
  }
}

// Tallies the missing-value directions of binary splits. Any direction that is neither Left nor
// Right is counted under node.
struct DirectionCount {
  size_t left = 0, right = 0, node = 0;
  void add(MissingBranchDirection d) {
    (d == MissingBranchDirection::Left ? left : d == MissingBranchDirection::Right ? right : node)++;
  }
};

// Walks the nodes by index and counts only BinarySplit nodes; other kinds are skipped.
DirectionCount directions(const TreeNodes& nodes) {
  DirectionCount c;
  for (uint32_t i = 0; i < nodes.size(); ++i)
    if (nodes.kind[i] == NodeKind::BinarySplit) c.add(nodes.missing_direction[i]);
  return c;
}

// One trained case: classification picks between class and value targets and between classifier
// and regressor training. strategy is applied to every binned feature.
struct TrainedCase {
  const char* name;
  bool classification;
  TreeType type;
  Criterion criterion;
  MissingValueStrategy strategy;
};

class TrainedRoundTrip : public ::testing::TestWithParam<TrainedCase> {};

TEST_P(TrainedRoundTrip, PredictsAndWritesIdentically) {
  const TrainedCase& c = GetParam();
  const Data d = make_data(2500, 11);
  // Regression cases train on d.values instead of d.classes.
  auto table = Table::with_options(RowBatch::from_rows(d.rows), c.classification ? d.classes : d.values, 1,
                                   NumericBins::automatic());
  ASSERT_TRUE(table.ok());
  TreeOptions o;
  o.max_depth = 9;
  o.min_samples_leaf = 3;
  o.canary_filter = CanaryFilter::top(3);
  // One strategy entry per binned feature, all set to the case's strategy.
  o.missing_value_strategies.assign(table->binned_feature_count(), c.strategy);
  std::optional<Model> model;
  DirectionCount dirs;
  if (c.classification) {
    auto t = train_classifier(*table, c.type, c.criterion, Parallel(), o);
    ASSERT_TRUE(t.ok());
    // Directions are counted before the tree is moved into the Model, because t is moved from
    // afterwards.
    dirs = directions(t->structure.nodes);
    model.emplace(std::move(*t));
  } else {
    auto t = train_regressor(*table, c.type, c.criterion, Parallel(), o);
    ASSERT_TRUE(t.ok());
    dirs = directions(t->structure.nodes);
    model.emplace(std::move(*t));
  }
  // The data is built so that the learners use every missing direction.
  EXPECT_GT(dirs.left, 0u);
  EXPECT_GT(dirs.right, 0u);
  EXPECT_GT(dirs.node, 0u);
  // More than two used features, so the used_feature_indices comparison covers a non-trivial list.
  ASSERT_GT(model->used_feature_count(), 2u);
  expect_round_trip(*model, probe_rows(400, 99));
}

// Three classification and four regression cases, mixing Cart and Randomized trees and both
// missing-value strategies.
INSTANTIATE_TEST_SUITE_P(
    Trees, TrainedRoundTrip,
    ::testing::Values(
        TrainedCase{"CartGini", true, TreeType::Cart, Criterion::Gini, MissingValueStrategy::Heuristic},
        TrainedCase{"CartEntropyOptimal", true, TreeType::Cart, Criterion::Entropy, MissingValueStrategy::Optimal},
        TrainedCase{"RandomizedGini", true, TreeType::Randomized, Criterion::Gini, MissingValueStrategy::Heuristic},
        TrainedCase{"CartMean", false, TreeType::Cart, Criterion::Mean, MissingValueStrategy::Heuristic},
        TrainedCase{"CartMedian", false, TreeType::Cart, Criterion::Median, MissingValueStrategy::Heuristic},
        TrainedCase{"RandomizedMean", false, TreeType::Randomized, Criterion::Mean, MissingValueStrategy::Optimal},
        TrainedCase{"RandomizedMedian", false, TreeType::Randomized, Criterion::Median,
                    MissingValueStrategy::Heuristic}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows over the three hand-made features, each missing alone and together.
std::vector<std::vector<double>> small_rows() {
  // Builds the full cross product of the listed values: 10 × 3 × 8 = 240 rows. Each list ends in
  // kNaN, so every feature is missing alone, in pairs and all together.
  std::vector<std::vector<double>> rows;
  const double f0[] = {-3.0, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, 9.0, kNaN};
  const double f1[] = {0.0, 1.0, kNaN};
  const double f2[] = {5.0, 10.0, 15.0, 20.0, 25.0, 30.0, 99.0, kNaN};
  for (double a : f0)
    for (double b : f1)
      for (double c : f2) rows.push_back({a, b, c});
  return rows;
}

// make is a plain function pointer; the capture-less lambdas in the instantiation convert to it.
struct HandCase {
  const char* name;
  Model (*make)();
};

class HandMadeRoundTrip : public ::testing::TestWithParam<HandCase> {};

TEST_P(HandMadeRoundTrip, PredictsAndWritesIdentically) {
  const Model m = GetParam().make();
  expect_round_trip(m, small_rows());
}

INSTANTIATE_TEST_SUITE_P(
    Trees, HandMadeRoundTrip,
    ::testing::Values(HandCase{"Binary", [] { return Model(binary_classifier()); }},
                      HandCase{"Multiway", [] { return Model(multiway_classifier()); }},
                      HandCase{"ObliqueClassifier", [] { return Model(oblique_classifier()); }},
                      HandCase{"ObliqueRegressor", [] { return Model(oblique_regressor()); }},
                      HandCase{"ObliviousClassifier", [] { return Model(oblivious_classifier()); }},
                      HandCase{"ObliviousRegressor", [] { return Model(oblivious_regressor()); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A row missing in a split whose direction is Node stops there: the probabilities are the
// split node's own counts, before and after the trip.
TEST(IrRoundTrip, NodeDirectionStopsAtTheSplitAfterImport) {
  // Compact export of the hand-made binary classifier, read straight back.
  auto back = model_from_ir_json(model_to_ir_json(Model(binary_classifier()), false));
  ASSERT_TRUE(back.ok());
  // Feature 0 is missing, and the root split has missing direction node, so prediction stops at
  // the root.
  const RowBatch row = RowBatch::from_rows({{kNaN, 0.0, 15.0}});
  auto p = back->predict_proba_rows(row);
  ASSERT_TRUE(p.ok());
  // The root counts {7, 6, 7} total 20, giving 7/20 = 0.35, 6/20 = 0.3 and 7/20 = 0.35.
  EXPECT_EQ(p->values, (std::vector<double>{0.35, 0.3, 0.35}));  // root counts {7, 6, 7}
  auto v = back->predict_rows(row);
  ASSERT_TRUE(v.ok());
  // Classes 0 and 2 tie at 7. The result is -1.0, the label of class 0.
  EXPECT_EQ(*v, std::vector<double>{-1.0});  // first of the tied largest counts
}

// Multiway: bin 1 has no branch and stops at the node; a missing value follows the stored
// missing child (the bin-2 branch); the inner multiway without one stops.
TEST(IrRoundTrip, MultiwayMissingChildAndUnmatchedBinSurvive) {
  // This time the pretty form is the one read back.
  auto back = model_from_ir_json(model_to_ir_json(Model(multiway_classifier()), true));
  ASSERT_TRUE(back.ok());
  // Three rows: feature 0 in a bin with no branch, feature 0 missing, and feature 1 missing at the
  // inner multiway.
  auto p = back->predict_proba_rows(RowBatch::from_rows({{-0.5, 0.0, 10.0}, {kNaN, 0.0, 10.0}, {2.0, kNaN, 10.0}}));
  ASSERT_TRUE(p.ok());
  // Each block divides by its node's total: root 4 + 5 + 3 = 12, node 1 0 + 3 + 1 = 4, and node 4
  // 1 + 2 + 2 = 5.
  const std::vector<double> expected{4.0 / 12, 5.0 / 12, 3.0 / 12,  // root counts {4, 5, 3}
                                     0.0,      0.75,     0.25,      // node 1 {0, 3, 1}
                                     0.2,      0.4,      0.4};      // node 4 {1, 2, 2}
  EXPECT_EQ(p->values, expected);
}

// The exported records carry what the learners store: depths from the root, threshold
// upper bounds (null for an unlisted bin), directions and split predictions.
TEST(IrRoundTrip, ExportedNodeRecords) {
  // Checks the raw IR records of the binary classifier rather than their JSON.
  const ModelPackageIr doc = model_to_ir(Model(binary_classifier()));
  const auto& tree = std::get<ir::NodeTreeDefinition>(doc.model.trees.at(0));
  // Node ids equal positions 0..6, with the root stored last as id 6.
  EXPECT_EQ(tree.root_node_id, 6u);
  ASSERT_EQ(tree.nodes.size(), 7u);
  // Depth of each node by id. Nodes 2 and 5 are the root's children at depth 1; the rest sit at
  // depth 2.
  const std::vector<uint64_t> depths{2, 2, 1, 2, 2, 1, 0};
  for (size_t k = 0; k < 7; ++k) {
    const uint64_t id = std::visit([](const auto& n) { return n.node_id; }, tree.nodes[k]);
    const uint64_t depth = std::visit([](const auto& n) { return n.depth; }, tree.nodes[k]);
    EXPECT_EQ(id, k);
    EXPECT_EQ(depth, depths[k]) << k;
  }
  const auto& root = std::get<ir::BinaryBranch>(tree.nodes[6]);
  const auto& split = std::get<ir::NumericBinThreshold>(root.split);
  EXPECT_EQ(split.threshold_bin, 1);
  // Bin 1's upper bound is 0.0, and the root sends missing rows to "node", matching the stop seen
  // in the earlier test.
  EXPECT_EQ(split.threshold_upper_bound, 0.0);
  EXPECT_EQ(split.missing_direction, "node");
  EXPECT_EQ(root.children.left, 2u);
  // The root's stats keep its class counts and impurity. Its prediction is class index 0 with
  // label -1.0.
  EXPECT_EQ(root.stats.class_counts, (std::vector<uint64_t>{7, 6, 7}));
  EXPECT_EQ(root.stats.impurity, 0.5);
  EXPECT_EQ(root.prediction, ir::LeafPayload(ir::ClassIndexLeaf{0, -1.0}));
  const auto& boolean = std::get<ir::BooleanTest>(std::get<ir::BinaryBranch>(tree.nodes[2]).split);
  EXPECT_EQ(boolean.feature_name, "f1");
  EXPECT_EQ(boolean.missing_direction, "left");
  const auto& unlisted = std::get<ir::NumericBinThreshold>(std::get<ir::BinaryBranch>(tree.nodes[5]).split);
  EXPECT_EQ(unlisted.threshold_bin, 7);
  // Bin 7 has no listed upper bound, so threshold_upper_bound is absent rather than a number.
  EXPECT_FALSE(unlisted.threshold_upper_bound.has_value());
  const auto& leaf = std::get<ir::LeafNode>(tree.nodes[3]);
  EXPECT_EQ(leaf.leaf, ir::LeafPayload(ir::ClassIndexLeaf{2, 2.5}));
  // This leaf has neither impurity nor variance, and both stay unset instead of being written as
  // zero.
  EXPECT_FALSE(leaf.stats.impurity.has_value());
  EXPECT_FALSE(leaf.stats.variance.has_value());
}

TEST(IrRoundTrip, ObliviousRecords) {
  const ModelPackageIr doc = model_to_ir(Model(oblivious_regressor()));
  EXPECT_EQ(doc.model.representation, "oblivious_levels");
  const auto& tree = std::get<ir::ObliviousLevelsDefinition>(doc.model.trees.at(0));
  // Depth 3 gives 2^3 = 8 leaves, one level record per depth.
  EXPECT_EQ(tree.depth, 3u);
  ASSERT_EQ(tree.levels.size(), 3u);
  ASSERT_EQ(tree.leaves.size(), 8u);
  // Each leaf's leaf_index equals its position in the list.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(tree.leaves[i].leaf_index, i);
  EXPECT_TRUE(std::holds_alternative<ir::ObliviousBooleanTest>(tree.levels[0].split));
  const auto& n = std::get<ir::ObliviousNumericThreshold>(tree.levels[1].split);
  EXPECT_EQ(n.threshold_bin, 1);
  // The level-1 numeric test sets bit 0 when true and bit 1 when false.
  EXPECT_EQ(n.bit_when_true, 0);
  EXPECT_EQ(n.bit_when_false, 1);
  EXPECT_EQ(tree.levels[2].level, 2u);
  EXPECT_EQ(tree.levels[1].stats.gain, 0.05);
  EXPECT_FALSE(tree.leaves[2].stats.variance.has_value());
  // EXPECT_EQ passes for -0.0 as well, so the signbit check is what proves the negative zero
  // survived.
  EXPECT_EQ(std::get<ir::RegressionValueLeaf>(tree.leaves[5].leaf).value, 0.0);
  EXPECT_TRUE(std::signbit(std::get<ir::RegressionValueLeaf>(tree.leaves[5].leaf).value));
}

// Document-level values of the two single-tree kinds.
TEST(IrRoundTrip, SingleTreeDocumentSections) {
  // Document sections of a single-tree classifier: algorithm "dt", identity aggregation with
  // weight 1.0, and class order -1, 0, 2.5 mapped back to labels.
  const ModelPackageIr c = model_to_ir(Model(oblique_classifier()));
  EXPECT_EQ(c.model.algorithm, "dt");
  EXPECT_EQ(c.model.task, "classification");
  EXPECT_FALSE(c.model.is_ensemble);
  EXPECT_EQ(c.model.aggregation, (ir::Aggregation{"identity_single_tree", {1.0}, true, std::nullopt}));
  EXPECT_EQ(c.output_schema.class_order, (std::vector<double>{-1.0, 0.0, 2.5}));
  EXPECT_EQ(c.output_schema.raw_outputs.at(0).name, "class_index");
  EXPECT_EQ(c.output_schema.final_outputs.at(0).kind, "class_label");
  EXPECT_EQ(c.postprocessing.raw_output_kind, "class_index");
  EXPECT_EQ(c.postprocessing.steps.at(0), ir::PostprocessingStep(ir::MapClassIndexToLabel{{-1.0, 0.0, 2.5}}));
  // Feature 1 is a boolean input and feature 2 a float64 numeric one.
  EXPECT_EQ(c.input_schema.features.at(1), (ir::InputFeature{1, "f1", "bool", "boolean", false}));
  EXPECT_EQ(c.input_schema.features.at(2), (ir::InputFeature{2, "f2", "float64", "numeric", false}));
  // The capability list depends on the model. Here it includes the oblique and boolean entries,
  // and the regressor below ends with regression_value_leaves.
  EXPECT_EQ(c.integrity.compatibility.required_capabilities,
            (std::vector<std::string>{"node_tree", "training_rank_bin_128", "numeric_bin_threshold_splits",
                                      "oblique_linear_splits", "boolean_features", "class_index_leaves"}));
  // model_has_oblique_split tells the oblique classifier apart from the plain binary one.
  EXPECT_TRUE(model_has_oblique_split(Model(oblique_classifier())));
  EXPECT_FALSE(model_has_oblique_split(Model(binary_classifier())));

  const ModelPackageIr r = model_to_ir(Model(oblivious_regressor()));
  // A regression model has no class order and one float64 value output, followed by an identity
  // postprocessing step.
  EXPECT_FALSE(r.output_schema.class_order.has_value());
  EXPECT_EQ(r.output_schema.raw_outputs.at(0), (ir::OutputField{"value", "regression_value", {}, "float64"}));
  EXPECT_EQ(r.output_schema.final_outputs.at(0), (ir::OutputField{"prediction", "value", {}, "float64"}));
  EXPECT_EQ(r.postprocessing.steps.at(0), ir::PostprocessingStep(ir::IdentityStep{}));
  EXPECT_EQ(r.integrity.compatibility.required_capabilities,
            (std::vector<std::string>{"oblivious_levels", "training_rank_bin_128", "numeric_bin_threshold_splits",
                                      "boolean_features", "regression_value_leaves"}));
  // For the multiway classifier the third capability is binned_multiway_splits.
  EXPECT_EQ(model_to_ir(Model(multiway_classifier())).integrity.compatibility.required_capabilities.at(2),
            "binned_multiway_splits");
  EXPECT_EQ(r.training_metadata.criterion, "mean");
  EXPECT_EQ(r.training_metadata.min_samples_leaf, 2u);
  EXPECT_EQ(r.training_metadata.canaries, 2u);
}

TEST(IrRoundTrip, EnsembleAggregations) {
  // A regression forest of 3 trees averages with weight 1.0 each and normalises by the weight sum.
  EXPECT_EQ(forest_aggregation(Task::Regression, 3),
            (ir::Aggregation{"average", {1.0, 1.0, 1.0}, true, std::nullopt}));
  EXPECT_EQ(forest_aggregation(Task::Classification, 2).kind, "average_class_probabilities");
  // Boosting sums tree outputs without normalising and keeps the base score. Classification adds a
  // sigmoid; regression is a plain sum.
  const ir::Aggregation b = boosting_aggregation(Task::Classification, {0.1, 0.1}, -0.25);
  EXPECT_EQ(b.kind, "sum_tree_outputs_then_sigmoid");
  EXPECT_FALSE(b.normalize_by_weight_sum);
  EXPECT_EQ(b.base_score, -0.25);
  EXPECT_EQ(boosting_aggregation(Task::Regression, {}, 0.0).kind, "sum_tree_outputs");
  // With no trees the representation follows the tree type.
  ModelIrParts parts;
  parts.algorithm = "gbm";
  parts.tree_type = TreeType::Oblivious;
  parts.is_ensemble = true;
  parts.aggregation = boosting_aggregation(Task::Regression, {}, 0.5);
  EXPECT_EQ(assemble_model_ir(parts).model.representation, "oblivious_levels");
  parts.tree_type = TreeType::Cart;
  EXPECT_EQ(assemble_model_ir(parts).model.representation, "node_tree");
}

// The caller's column names travel as one extra member at the end of input_schema; the
// per-feature records keep their "f{i}" names.
TEST(IrRoundTrip, FeatureNames) {
  Model m(oblique_classifier());
  // One name per preprocessing column. Names after the first are "col n-i", so they count down.
  const size_t n = m.preprocessing().size();
  std::vector<std::string> names;
  // The first name holds a non-ASCII character and quote marks, which exercises escaping in the
  // JSON text.
  for (size_t i = 0; i < n; ++i) names.push_back(i == 0 ? "caf\u00e9 \"quoted\"" : "col " + std::to_string(n - i));
  m.set_feature_names(names);
  const ModelPackageIr d = model_to_ir(m);
  EXPECT_EQ(d.input_schema.feature_names, names);
  EXPECT_TRUE(d.input_schema.accepts_feature_names);
  // The per-feature record keeps its own "f0" name even when caller names are set.
  EXPECT_EQ(d.input_schema.features.at(0).name, "f0");
  expect_round_trip(m, small_rows());
  const std::string text = model_to_ir_json(m, false);
  // The names array directly follows accepts_feature_names in compact text.
  EXPECT_NE(text.find(R"("accepts_feature_names":true,"feature_names":["caf)"), std::string::npos);
  EXPECT_EQ(model_from_ir_json(text)->feature_names(), names);

  // Without names: null, and a reader gets a model without names; the member may be absent.
  const Model plain(oblique_classifier());
  const std::string plain_text = model_to_ir_json(plain, false);
  EXPECT_NE(plain_text.find(R"("accepts_feature_names":false,"feature_names":null})"), std::string::npos);
  std::string without = plain_text;
  // Removing the null member imitates a document written without it.
  without.erase(without.find(R"(,"feature_names":null)"), std::string(R"(,"feature_names":null)").size());
  auto old_doc = model_from_ir_json(without);
  ASSERT_TRUE(old_doc.ok()) << old_doc.error().message();
  EXPECT_FALSE(old_doc->feature_names().has_value());
  // Reading that document and writing it again restores the null member, so absence and null read
  // the same.
  EXPECT_EQ(model_to_ir_json(*old_doc, false), plain_text);

  ModelPackageIr short_list = model_to_ir(m);
  // Dropping one name leaves n - 1 names for n features, which the reader refuses with both counts
  // in the message.
  short_list.input_schema.feature_names->pop_back();
  EXPECT_EQ(model_from_ir(short_list).error().message(),
            "Invalid inference options: input_schema.feature_names lists " + std::to_string(n - 1) + " names for " +
                std::to_string(n) + " features.");
  ModelPackageIr repeated = model_to_ir(m);
  // Copying the first name onto the last gives a repeat, which is refused by name.
  repeated.input_schema.feature_names->back() = names.front();
  EXPECT_EQ(model_from_ir(repeated).error().message(),
            "Invalid inference options: input_schema.feature_names repeats the name '" + names.front() + "'.");
}

// A classifier trained on string targets: class values 0, 1, 2 named by three labels.
Model labelled_classifier(std::vector<std::string> names) {
  // The class values are replaced by 0, 1, 2 because class names are accepted only for values 0,
  // 1, 2, ... in class order.
  DecisionTreeClassifier t = binary_classifier();
  t.class_labels = {0.0, 1.0, 2.0};
  Model m(std::move(t));
  m.set_class_names(std::move(names));
  return m;
}

// The string class labels travel as one extra member at the end of output_schema; the class
// values stay the numbers 0, 1, 2 that readers without the member predict.
TEST(IrRoundTrip, ClassNames) {
  // An empty string is an accepted class name, alongside a name that needs escaping.
  const std::vector<std::string> names{"no", "caf\u00e9 \"quoted\"", ""};
  const Model m = labelled_classifier(names);
  const ModelPackageIr d = model_to_ir(m);
  EXPECT_EQ(d.output_schema.class_names, names);
  EXPECT_EQ(d.output_schema.class_order, (std::vector<double>{0.0, 1.0, 2.0}));
  expect_round_trip(m, small_rows());
  const std::string text = model_to_ir_json(m, false);
  // class_names is written right after class_order in compact text.
  EXPECT_NE(text.find(R"("class_order":[0.0,1.0,2.0],"class_names":["no","caf)"), std::string::npos);
  EXPECT_EQ(model_from_ir_json(text)->class_names(), names);

  // Without labels: null; a document without the member reads as a model without labels.
  const Model plain(binary_classifier());
  const std::string plain_text = model_to_ir_json(plain, false);
  const std::string null_member = R"(,"class_names":null)";
  // The null member sits directly before the brace that closes output_schema, followed by
  // inference_options, so it is the section's last member.
  ASSERT_NE(plain_text.find(null_member + "},\"inference_options\""), std::string::npos);
  std::string without = plain_text;
  // As with feature names, removing the member must read as no labels and write back to the same
  // text.
  without.erase(without.find(null_member), null_member.size());
  auto old_doc = model_from_ir_json(without);
  ASSERT_TRUE(old_doc.ok()) << old_doc.error().message();
  EXPECT_FALSE(old_doc->class_names().has_value());
  EXPECT_EQ(model_to_ir_json(*old_doc, false), plain_text);

  // Only a classifier names its classes: labels on a regression model are not written.
  Model regression(oblique_regressor());
  // Model accepts names on a regression model, but they are left out of the exported
  // output_schema.
  regression.set_class_names({"a"});
  EXPECT_FALSE(model_to_ir(regression).output_schema.class_names.has_value());
}

// edit changes a valid labelled document. message is the text expected between the "Invalid
// inference options: " prefix and the final period.
struct BadNamesCase {
  const char* name;
  void (*edit)(ModelPackageIr&);
  std::string message;
};

class BadClassNames : public ::testing::TestWithParam<BadNamesCase> {};

TEST_P(BadClassNames, AreRefused) {
  // Each case starts from a valid three-label classifier document, so only the edit can cause the
  // refusal.
  ModelPackageIr d = model_to_ir(labelled_classifier({"no", "maybe", "yes"}));
  GetParam().edit(d);
  auto r = model_from_ir(d);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid inference options: " + GetParam().message + ".");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadClassNames,
    ::testing::Values(
        BadNamesCase{"TooFew", [](ModelPackageIr& d) { d.output_schema.class_names->pop_back(); },
                     "output_schema.class_names lists 2 names for 3 classes"},
        BadNamesCase{"TooMany", [](ModelPackageIr& d) { d.output_schema.class_names->push_back("x"); },
                     "output_schema.class_names lists 4 names for 3 classes"},
        BadNamesCase{"Repeated", [](ModelPackageIr& d) { d.output_schema.class_names->at(2) = "no"; },
                     "output_schema.class_names repeats the name 'no'"},
        BadNamesCase{"LoneSurrogate", [](ModelPackageIr& d) { d.output_schema.class_names->at(1) = "\xED\xB0\x80"; },
                     "output_schema.class_names[1] is not valid UTF-8 text"},
        BadNamesCase{"StrayByte", [](ModelPackageIr& d) { d.output_schema.class_names->at(0) = "n\xFF"; },
                     "output_schema.class_names[0] is not valid UTF-8 text"},
        // Labels name the class values 0, 1, 2 by position; other values would show the wrong label.
        BadNamesCase{"OtherClassValues",
                     [](ModelPackageIr& d) {
                       ModelPackageIr other = model_to_ir(Model(binary_classifier()));  // values -1, 0, 2.5
                       other.output_schema.class_names = d.output_schema.class_names;
                       d = std::move(other);
                     },
                     "output_schema.class_names needs the class values 0, 1, 2, ... in class order, but class 0 "
                     "has the value -1"},
        BadNamesCase{"RegressionModel",
                     [](ModelPackageIr& d) {
                       // Labels are moved onto a regression document, which is refused whatever
                       // the labels are.
                       ModelPackageIr other = model_to_ir(Model(oblique_regressor()));
                       other.output_schema.class_names = d.output_schema.class_names;
                       d = std::move(other);
                     },
                     "output_schema.class_names is given for a regression model"},
        BadNamesCase{"BadFeatureName",
                     [](ModelPackageIr& d) {
                       // Feature names get the same UTF-8 check as class names.
                       d.input_schema.feature_names = std::vector<std::string>{"a", "\xC0\xAF", "c"};
                     },
                     "input_schema.feature_names[1] is not valid UTF-8 text"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every string of the text must be UTF-8 once its escapes are decoded, whatever member holds
// it; a lone surrogate escape decodes to bytes that are not.
TEST(IrRoundTrip, TextThatIsNotUtf8IsInvalidJson) {
  // The first bad string is the lone surrogate escape; the other two are raw bytes.
  const std::string text = model_to_ir_json(labelled_classifier({"no", "maybe", "yes"}), false);
  for (const std::string& bad : {std::string(R"(\udc00)"), std::string("\xFF"), std::string("\xED\xA0\x80")}) {
    // Each bad string goes into a class name and into a second, unrelated string member, showing
    // the check applies to any member.
    for (const std::string& target : {std::string(R"("maybe")"), std::string(R"("kestrune-core")")}) {
      std::string edited = text;
      // The target includes its quotes, so the replacement adds them back around "m" and the bad
      // bytes.
      edited.replace(edited.find(target), target.size(), "\"m" + bad + "\"");
      auto r = model_from_ir_json(edited);
      ASSERT_FALSE(r.ok());
      // Only the prefix is checked, since the offset differs with where the string sits.
      EXPECT_TRUE(r.error().message().starts_with("Invalid JSON: string is not valid UTF-8 at offset "))
          << r.error().message();
    }
  }
  // A surrogate pair is one code point and reads fine.
  std::string pair = text;
  // 7 is the length of "maybe" with its two quotes. A high and low surrogate escape replace it.
  pair.replace(pair.find(R"("maybe")"), 7, R"("\ud83d\ude00")");
  auto r = model_from_ir_json(pair);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The pair decodes to one four-byte UTF-8 sequence in class name 1.
  EXPECT_EQ(r->class_names()->at(1), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace kestrune
