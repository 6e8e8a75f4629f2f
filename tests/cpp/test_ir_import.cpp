// Model import: every validation step with its message and order, the values restored from
// the document, and documents built to break prediction (out-of-range ids, cycles, shared
// nodes, wrong list lengths), which must be refused or predict safely.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "ir/ir_json.h"
#include "ir/model_ir.h"
#include "test_ir_fixtures.h"
#include "test_tree_nodes.h"

namespace kestrune {
namespace {

using namespace ir_testing;
using Edit = std::function<void(ModelPackageIr&)>;

// Returns the first tree as a node tree. `at(0)` throws if the tree list is empty, and `std::get`
// throws `std::bad_variant_access` if that tree is stored as oblivious levels. A case that edits
// the wrong kind of model therefore fails loudly instead of changing some other part of the
// document.
ir::NodeTreeDefinition& node_tree(ModelPackageIr& d) { return std::get<ir::NodeTreeDefinition>(d.model.trees.at(0)); }
// The oblivious counterpart of `node_tree`. It throws in the same way when the first tree is a
// node tree or when there are no trees.
ir::ObliviousLevelsDefinition& levels(ModelPackageIr& d) {
  return std::get<ir::ObliviousLevelsDefinition>(d.model.trees.at(0));
}
// `k` is a position in the exported node list. The cases assume that this position equals the node
// id, which the expected messages bear out (editing `branch(d, 2)` yields errors about "node 2").
// The call throws if the node at `k` is a leaf or a multiway node.
ir::BinaryBranch& branch(ModelPackageIr& d, size_t k) { return std::get<ir::BinaryBranch>(node_tree(d).nodes.at(k)); }
// Same lookup as `branch`, but only for leaf nodes. It throws on a branch of either kind.
ir::LeafNode& leaf(ModelPackageIr& d, size_t k) { return std::get<ir::LeafNode>(node_tree(d).nodes.at(k)); }
// Reaches multiway nodes, which only the Id3 fixture exports.
ir::MultiwayBranchNode& multiway(ModelPackageIr& d, size_t k) {
  return std::get<ir::MultiwayBranchNode>(node_tree(d).nodes.at(k));
}
// Works on a payload rather than a node, so it serves node leaves, oblivious leaves and split
// predictions alike. It throws if the payload is a regression value.
ir::ClassIndexLeaf& class_leaf(ir::LeafPayload& p) { return std::get<ir::ClassIndexLeaf>(p); }

// Folds success and every failure into one string. A single `EXPECT_EQ` can then check both that a
// document is refused and the exact text callers see. Success reads as "imported".
std::string import_message(ModelPackageIr doc) {
  auto m = model_from_ir(std::move(doc));
  return m.ok() ? "imported" : m.error().message();
}

// One refusal case: the model to export, an in-place edit of its document, and the exact expected
// message. `name` becomes the test-name suffix, so it must be unique within an instantiation and
// use only letters, digits or underscores.
struct ImportCase {
  const char* name;
  Model (*make)();
  Edit edit;
  const char* message;
};

// Carries no state of its own. Every case builds its own document from `make`.
class IrImportRejects : public ::testing::TestWithParam<ImportCase> {};

// Each case starts from a freshly exported valid document, so the edit alone decides which check
// fails first.
TEST_P(IrImportRejects, WithItsMessage) {
  ModelPackageIr doc = model_to_ir(GetParam().make());
  GetParam().edit(doc);
  EXPECT_EQ(import_message(std::move(doc)), GetParam().message);
}

// Plain functions rather than lambdas with captures, so they fit the function-pointer member
// `ImportCase::make`. Each call builds a new model from the fixtures.
Model binary() { return Model(binary_classifier()); }
Model multi() { return Model(multiway_classifier()); }
Model obl_c() { return Model(oblique_classifier()); }
Model obl_r() { return Model(oblique_regressor()); }
Model lev_c() { return Model(oblivious_classifier()); }
Model lev_r() { return Model(oblivious_regressor()); }

// The validation steps in their order, with the texts callers see.
INSTANTIATE_TEST_SUITE_P(
    Steps, IrImportRejects,
    ::testing::Values(
        ImportCase{"Version", binary, [](auto& d) { d.ir_version = "1.0.1"; }, "Unsupported IR version: 1.0.1."},
        ImportCase{"VersionBeforeFormat", binary,
                   [](auto& d) {
                     // Both the version and the format are broken here. The version message wins,
                     // which pins the version check ahead of the format check.
                     d.ir_version = "2";
                     d.format_name = "other";
                   },
                   "Unsupported IR version: 2."},
        ImportCase{"Format", binary, [](auto& d) { d.format_name = "other"; }, "Unsupported IR format: other."},
        ImportCase{"SupportsMissing", binary, [](auto& d) { d.model.supports_missing = true; },
                   "Invalid inference options: missing values are not supported in IR v1."},
        ImportCase{"SupportsCategorical", binary, [](auto& d) { d.model.supports_categorical = true; },
                   "Invalid inference options: categorical features are not supported in IR v1."},
        ImportCase{"ThresholdComparison", binary, [](auto& d) { d.inference_options.threshold_comparison = "lt"; },
                   "Invalid inference options: unsupported threshold comparison 'lt'."},
        ImportCase{"NanPolicy", binary, [](auto& d) { d.inference_options.nan_policy = "left"; },
                   "Invalid inference options: unsupported nan policy 'left'."},
        ImportCase{"Algorithm", binary, [](auto& d) { d.model.algorithm = "xgb"; }, "Unsupported algorithm: xgb."},
        ImportCase{"Task", binary, [](auto& d) { d.model.task = "Classification"; },
                   "Unsupported task: Classification."},
        ImportCase{"TreeType", binary, [](auto& d) { d.model.tree_type = "hoeffding"; },
                   "Unsupported tree type: hoeffding."},
        ImportCase{"CriterionDt", binary, [](auto& d) { d.training_metadata.criterion = "variance"; },
                   "Invalid inference options: unsupported criterion 'variance'."},
        ImportCase{"CriterionRf", binary,
                   [](auto& d) {
                     // Under the forest algorithm the criterion is still checked against the
                     // decision-tree criteria, with the same message.
                     d.model.algorithm = "rf";
                     d.training_metadata.criterion = "variance";
                   },
                   "Invalid inference options: unsupported criterion 'variance'."},
        ImportCase{"CriterionGbm", lev_r,
                   [](auto& d) {
                     // The boosting variant starts from the oblivious regressor, so the criterion
                     // check is shown to run for a regression document as well.
                     d.model.algorithm = "gbm";
                     d.training_metadata.criterion = "variance";
                   },
                   "Invalid inference options: unsupported criterion 'variance'."},
        ImportCase{"CriterionBeforePreprocessing", binary,
                   [](auto& d) {
                     // The feature count of 9 would fail the schema check. The criterion error
                     // wins, so the criterion is checked before the schema is compared with the
                     // preprocessing.
                     d.training_metadata.criterion = "";
                     d.input_schema.feature_count = 9;
                   },
                   "Invalid inference options: unsupported criterion ''."},
        ImportCase{"BinningIndexBeyondSchema", binary,
                   [](auto& d) {
                     // The preprocessing count is the largest feature index plus one. The entry
                     // for feature 2 now names index 5, so the message reports 6 features against
                     // the schema's 3.
                     std::get<ir::NumericFeatureBinning>(d.preprocessing.numeric_binning.features[2]).feature_index = 5;
                   },
                   "Input schema declares 3 features, but preprocessing declares 6."},
        ImportCase{"BinningIndexAtLimit", binary,
                   [](auto& d) {
                     // With the index at `UINT64_MAX`, adding one would wrap to zero. The reported
                     // count stays at 18446744073709551615, so a huge index cannot slip past the
                     // comparison by wrapping.
                     std::get<ir::NumericFeatureBinning>(d.preprocessing.numeric_binning.features[2]).feature_index =
                         UINT64_MAX;
                   },
                   "Input schema declares 3 features, but preprocessing declares 18446744073709551615."},
        ImportCase{"BinningMissing", binary, [](auto& d) { d.preprocessing.numeric_binning.features.pop_back(); },
                   "Invalid preprocessing section: every feature must have a preprocessing entry."},
        ImportCase{"BinningDuplicatedLeavesAHole", binary,
                   [](auto& d) {
                     // Entry 1 now covers feature 0 a second time. The largest index is still 2,
                     // so the count check passes, but feature 1 has no entry and the coverage
                     // check refuses it.
                     d.preprocessing.numeric_binning.features[1] = ir::BinaryFeatureBinning{0};
                   },
                   "Invalid preprocessing section: every feature must have a preprocessing entry."},
        ImportCase{"HugeFeatureCount", binary, [](auto& d) { d.input_schema.feature_count = 1ull << 60; },
                   "Invalid preprocessing section: every feature must have a preprocessing entry."},
        ImportCase{"NoClassLabels", binary,
                   [](auto& d) {
                     // Both sources of labels are removed. Either one alone is enough, as the
                     // metadata-fallback test below shows.
                     d.output_schema.class_order.reset();
                     d.training_metadata.class_labels.reset();
                   },
                   "Classification IR requires explicit class labels."},
        ImportCase{"RepeatedClassLabel", binary, [](auto& d) { (*d.output_schema.class_order)[2] = -1.0; },
                   "Invalid inference options: class label -1 is listed twice."},
        ImportCase{"RepeatedClassLabelInMetadata", binary,
                   [](auto& d) {
                     // With the class order absent, the metadata labels are the ones checked, and
                     // the repeated 0 is reported from there.
                     d.output_schema.class_order.reset();
                     d.training_metadata.class_labels = std::vector<double>{0.0, -1.0, 0.0};
                   },
                   "Invalid inference options: class label 0 is listed twice."},
        ImportCase{"TwoTrees", binary, [](auto& d) { d.model.trees.push_back(d.model.trees[0]); },
                   "Expected exactly one tree in the IR, found 2."},
        ImportCase{"NoTrees", lev_r, [](auto& d) { d.model.trees.clear(); },
                   "Expected exactly one tree in the IR, found 0."},
        ImportCase{"NodeTreeForOblivious", binary, [](auto& d) { d.model.tree_type = "oblivious"; },
                   "Unsupported tree representation: node_tree."},
        ImportCase{"LevelsForCart", lev_r, [](auto& d) { d.model.tree_type = "cart"; },
                   "Unsupported tree representation: oblivious_levels."},
        ImportCase{"NodeIdOutOfBounds", binary,
                   [](auto& d) { leaf(d, 3).node_id = 9; }, "Invalid tree node: node index 9 is out of bounds."},
        ImportCase{"DuplicateNodeId", binary, [](auto& d) { leaf(d, 0).node_id = 1; },
                   "Invalid tree node: duplicate node index 1."},
        ImportCase{"RegressionPayloadInClassifier", binary,
                   [](auto& d) { leaf(d, 1).leaf = ir::RegressionValueLeaf{1.0}; },
                   "Invalid leaf payload: expected class_index leaf."},
        ImportCase{"ClassIndexOutOfBounds", binary, [](auto& d) { class_leaf(leaf(d, 1).leaf).class_index = 3; },
                   "Invalid leaf payload: class index 3 out of bounds."},
        ImportCase{"ClassValueMismatch", binary, [](auto& d) { class_leaf(leaf(d, 3).leaf).class_value = 1.0; },
                   "Invalid leaf payload: class value 1 does not match class order entry 2.5."},
        ImportCase{"ClassValueSignedZero", binary, [](auto& d) { class_leaf(leaf(d, 1).leaf).class_value = -0.0; },
                   "Invalid leaf payload: class value -0 does not match class order entry 0."},
        ImportCase{"ClassOrderOverMetadata", binary,
                   [](auto& d) { (*d.output_schema.class_order)[2] = 3.0; },
                   "Invalid leaf payload: class value 2.5 does not match class order entry 3."},
        ImportCase{"UnmatchedLeafChecked", multi,
                   [](auto& d) { multiway(d, 5).unmatched_leaf = ir::RegressionValueLeaf{0.0}; },
                   "Invalid leaf payload: expected class_index leaf."},
        ImportCase{"ObliviousLeafChecked", lev_c, [](auto& d) { class_leaf(levels(d).leaves[7].leaf).class_index = 5; },
                   "Invalid leaf payload: class index 5 out of bounds."},
        ImportCase{"ClassPayloadInRegressor", obl_r,
                   [](auto& d) { leaf(d, 1).leaf = ir::ClassIndexLeaf{0, 0.0}; },
                   "Invalid leaf payload: regression trees require regression_value leaves."},
        ImportCase{"MultiwayInRegressor", obl_r,
                   [](auto& d) {
                     // Borrows node 4 of the multiway classifier, a multiway split on f1, and puts
                     // it at position 2 of the regressor's node list.
                     ModelPackageIr m = model_to_ir(multi());
                     node_tree(d).nodes[2] = node_tree(m).nodes[4];
                     // The borrowed node keeps its old id 4. Renumbering it to 2 keeps the
                     // duplicate-id check quiet, so the check that refuses multiway nodes in
                     // regression trees is the one reached.
                     multiway(d, 2).node_id = 2;
                   },
                   "Invalid tree node: regression trees do not support multiway branches."},
        ImportCase{"ClassPayloadInObliviousRegressor", lev_r,
                   [](auto& d) { levels(d).leaves[3].leaf = ir::ClassIndexLeaf{0, 0.0}; },
                   "Invalid leaf payload: regression oblivious leaves require regression_value."}),
    [](const auto& info) { return std::string(info.param.name); });

// Documents shaped to break prediction are refused with a tree-node error.
INSTANTIATE_TEST_SUITE_P(
    Hostile, IrImportRejects,
    ::testing::Values(
        ImportCase{"ChildOutOfBounds", binary, [](auto& d) { branch(d, 2).children.right = 99; },
                   "Invalid tree node: child index 99 of node 2 is out of bounds."},
        ImportCase{"RootOutOfBounds", binary, [](auto& d) { node_tree(d).root_node_id = 7; },
                   "Invalid tree node: root node index 7 is out of bounds."},
        ImportCase{"EmptyNodeList", obl_r, [](auto& d) { node_tree(d).nodes.clear(); },
                   "Invalid tree node: root node index 4 is out of bounds."},
        ImportCase{"CycleThroughRoot", binary, [](auto& d) { branch(d, 2).children.left = 6; },
                   "Invalid tree node: node 6 is reachable by more than one path."},
        ImportCase{"SelfLoop", binary, [](auto& d) { branch(d, 5).children.left = 5; },
                   "Invalid tree node: node 5 is reachable by more than one path."},
        ImportCase{"SharedChild", binary, [](auto& d) { branch(d, 5).children.left = 0; },
                   "Invalid tree node: node 0 is reachable by more than one path."},
        ImportCase{"BothChildrenSame", obl_r, [](auto& d) { branch(d, 2).children.right = 0; },
                   "Invalid tree node: node 0 is reachable by more than one path."},
        ImportCase{"MultiwayCycle", multi, [](auto& d) { multiway(d, 4).branches[1].child = 5; },
                   "Invalid tree node: node 5 is reachable by more than one path."},
        ImportCase{"MultiwayChildOutOfBounds", multi, [](auto& d) { multiway(d, 5).branches[0].child = 6; },
                   "Invalid tree node: child index 6 of node 5 is out of bounds."},
        ImportCase{"SplitFeatureBeyondSchema", binary,
                   [](auto& d) { std::get<ir::NumericBinThreshold>(branch(d, 6).split).feature_index = 3; },
                   "Invalid tree node: feature index 3 of node 6 is out of bounds for 3 features."},
        ImportCase{"BooleanFeatureBeyondSchema", binary,
                   [](auto& d) { std::get<ir::BooleanTest>(branch(d, 2).split).feature_index = 1ull << 40; },
                   "Invalid tree node: feature index 1099511627776 of node 2 is out of bounds for 3 features."},
        ImportCase{"ObliqueFeatureBeyondSchema", obl_c,
                   [](auto& d) { std::get<ir::ObliqueLinearCombination>(branch(d, 2).split).feature_indices[1] = 4; },
                   "Invalid tree node: feature index 4 of node 2 is out of bounds for 3 features."},
        ImportCase{"MultiwayFeatureBeyondSchema", multi, [](auto& d) { multiway(d, 4).split.feature_index = 3; },
                   "Invalid tree node: feature index 3 of node 4 is out of bounds for 3 features."},
        ImportCase{"LevelFeatureBeyondSchema", lev_r,
                   [](auto& d) { std::get<ir::ObliviousBooleanTest>(levels(d).levels[0].split).feature_index = 3; },
                   "Invalid tree node: feature index 3 of oblivious level 0 is out of bounds for 3 features."},
        ImportCase{"ObliqueThreeFeatures", obl_c,
                   [](auto& d) {
                     // Only the feature list grows to three. The weights and the directions stay
                     // at two. Any one of the three lists with a length other than 2 produces this
                     // same message.
                     auto& o = std::get<ir::ObliqueLinearCombination>(branch(d, 2).split);
                     o.feature_indices.push_back(1);
                   },
                   "Invalid tree node: oblique split of node 2 must list exactly 2 features, weights and missing "
                   "directions."},
        ImportCase{"ObliqueOneWeight", obl_r,
                   [](auto& d) { std::get<ir::ObliqueLinearCombination>(branch(d, 4).split).weights.pop_back(); },
                   "Invalid tree node: oblique split of node 4 must list exactly 2 features, weights and missing "
                   "directions."},
        ImportCase{"ObliqueNoDirections", obl_r,
                   [](auto& d) { std::get<ir::ObliqueLinearCombination>(branch(d, 4).split).missing_directions.clear(); },
                   "Invalid tree node: oblique split of node 4 must list exactly 2 features, weights and missing "
                   "directions."},
        ImportCase{"UnknownDirection", binary,
                   [](auto& d) { std::get<ir::NumericBinThreshold>(branch(d, 6).split).missing_direction = "up"; },
                   "Invalid tree node: unknown missing direction 'up' of node 6."},
        ImportCase{"UnknownObliqueDirection", obl_c,
                   [](auto& d) {
                     // Direction names are matched exactly, so a capitalised spelling is refused
                     // even though the exported document imports.
                     std::get<ir::ObliqueLinearCombination>(branch(d, 2).split).missing_directions[0] = "Left";
                   },
                   "Invalid tree node: unknown missing direction 'Left' of node 2."},
        ImportCase{"MultiwayBinsDescending", multi,
                   [](auto& d) { std::swap(multiway(d, 5).branches[0], multiway(d, 5).branches[2]); },
                   "Invalid tree node: multiway branches of node 5 must have strictly ascending bins."},
        ImportCase{"MultiwayBinsRepeated", multi, [](auto& d) { multiway(d, 5).branches[1].bin = 0; },
                   "Invalid tree node: multiway branches of node 5 must have strictly ascending bins."},
        ImportCase{"MultiwayBinBeyondRankBins", multi, [](auto& d) { multiway(d, 5).branches[2].bin = 128; },
                   "Invalid tree node: multiway branch bin 128 of node 5 is not below 128."},
        ImportCase{"AbsentCountsBeyondBudget", binary,
                   [](auto& d) {
                     // Appending labels leaves entries 0..2 unchanged, so every leaf's class value
                     // still matches its class-order entry. Only the class count rises, to 2^22 =
                     // 4194304.
                     for (size_t i = 3; i < size_t{1} << 22; ++i) d.output_schema.class_order->push_back(static_cast<double>(i));
                     // Every node kind carries `stats`, so one generic visitor strips the counts
                     // from leaves, binary branches and multiway nodes alike. Filling each absent
                     // list with 4194304 zeros would pass the import's budget, and the message
                     // names the node where it stops.
                     for (auto& n : node_tree(d).nodes)
                       std::visit([](auto& x) { x.stats.class_counts.reset(); }, n);
                   },
                   "Invalid tree node: class counts are missing on too many nodes of a 4194304-class model (at "
                   "node 4)."},
        ImportCase{"MissingChildNotABranch", multi, [](auto& d) { multiway(d, 5).missing_child = 3; },
                   "Invalid tree node: missing child 3 of node 5 is not one of its branch children."},
        ImportCase{"ClassCountsTooShort", binary, [](auto& d) { leaf(d, 4).stats.class_counts->pop_back(); },
                   "Invalid tree node: class counts of node 4 have 2 entries, expected 3."},
        ImportCase{"ClassCountsTooLongOnSplit", binary, [](auto& d) { branch(d, 6).stats.class_counts->push_back(1); },
                   "Invalid tree node: class counts of node 6 have 4 entries, expected 3."},
        ImportCase{"ClassCountsOnMultiway", multi, [](auto& d) { multiway(d, 5).stats.class_counts->clear(); },
                   "Invalid tree node: class counts of node 5 have 0 entries, expected 3."},
        ImportCase{"ClassCountsOnObliviousLeaf", lev_c, [](auto& d) { levels(d).leaves[2].stats.class_counts->push_back(0); },
                   "Invalid tree node: class counts of oblivious leaf 2 have 4 entries, expected 3."},
        ImportCase{"SplitPredictionChecked", binary,
                   [](auto& d) { branch(d, 5).prediction = ir::ClassIndexLeaf{7, 0.0}; },
                   "Invalid leaf payload: class index 7 out of bounds."},
        ImportCase{"RegressionSplitPredictionChecked", obl_r,
                   [](auto& d) { branch(d, 2).prediction = ir::ClassIndexLeaf{0, 0.0}; },
                   "Invalid leaf payload: regression trees require regression_value leaves."},
        // A node's payload is checked before its split test and children.
        ImportCase{"SplitPayloadBeforeItsTest", obl_r,
                   [](auto& d) {
                     // The node gets two faults at once: a class payload in a regressor and a
                     // child far out of range. The payload message wins.
                     branch(d, 2).prediction = ir::ClassIndexLeaf{0, 0.0};
                     // Child 99 would by itself give the out-of-bounds child message seen in
                     // `ChildOutOfBounds`.
                     branch(d, 2).children.left = 99;
                   },
                   "Invalid leaf payload: regression trees require regression_value leaves."},
        ImportCase{"TooFewLeaves", lev_r, [](auto& d) { levels(d).leaves.pop_back(); },
                   "Invalid tree node: oblivious tree of depth 3 needs 8 leaves, found 7."},
        ImportCase{"TooManyLeaves", lev_c, [](auto& d) { levels(d).leaves.push_back(levels(d).leaves[0]); },
                   "Invalid tree node: oblivious tree of depth 3 needs 8 leaves, found 9."},
        ImportCase{"DepthDisagreesWithLevels", lev_r, [](auto& d) { levels(d).depth = 2; },
                   "Invalid tree node: oblivious tree declares depth 2 but lists 3 levels."},
        ImportCase{"DepthBeyondLimit", lev_r, [](auto& d) { levels(d).depth = 64; },
                   "Invalid tree node: oblivious depth 64 is above the limit of 31."}),
    [](const auto& info) { return std::string(info.param.name); });

// Eight rows over the three small features. f0 takes -3 (below its first boundary, -1), 9 (above
// its last, 2) and exactly 2.0. f2 takes exactly 20 and 30, two of its boundaries. NaN appears in
// each feature alone, and one row is NaN in all three.
std::vector<std::vector<double>> rows3() {
  return {{-3.0, 0.0, 5.0},  {-0.5, 1.0, 15.0}, {0.5, kNaN, 25.0}, {1.5, 0.0, kNaN},
          {kNaN, 1.0, 35.0}, {9.0, 1.0, 20.0},  {kNaN, kNaN, kNaN}, {2.0, 0.0, 30.0}};
}

// Uses `EXPECT` rather than `ASSERT` so that it can be called from helpers and in value context.
// On failure it returns an empty vector, which makes a later `same_bits` comparison fail unless
// both sides failed.
std::vector<double> predictions(const Model& m) {
  auto p = m.predict_rows(RowBatch::from_rows(rows3()));
  EXPECT_TRUE(p.ok());
  return p.ok() ? *p : std::vector<double>{};
}

// Import must key nodes by their ids, not by their place in the list.
TEST(IrImport, NodeListOrderDoesNotMatter) {
  const Model original = binary();
  ModelPackageIr doc = model_to_ir(original);
  auto& nodes = node_tree(doc).nodes;
  // Reversing and then swapping two positions leaves no node at the position equal to its id, so
  // position-based lookup would misroute rows.
  std::reverse(nodes.begin(), nodes.end());
  std::swap(nodes[1], nodes[4]);
  auto m = model_from_ir(doc);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // Predictions are compared bit for bit, so even the sign of zero and NaN payloads must match.
  EXPECT_TRUE(same_bits(predictions(*m), predictions(original)));
  // Re-exporting gives the same text as the original, so the list order leaves no trace in the
  // imported model.
  EXPECT_EQ(model_to_ir_json(*m, false), model_to_ir_json(original, false));
}

// Uses the oblivious classifier, so the fallback is shown for level-based trees as well as node
// trees.
TEST(IrImport, ClassLabelsFromMetadataWhenClassOrderIsAbsent) {
  const Model original = lev_c();
  ModelPackageIr doc = model_to_ir(original);
  // Only the class order is dropped. The training metadata still lists the labels, and import
  // takes them from there.
  doc.output_schema.class_order.reset();
  auto m = model_from_ir(doc);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->class_labels(), original.class_labels());
  EXPECT_TRUE(same_bits(predictions(*m), predictions(original)));
  // The post-processing labels are never consulted.
  doc = model_to_ir(original);
  // Leaves only one bogus label in the post-processing step. Import still succeeds, so this list
  // is not compared with the class order.
  std::get<ir::MapClassIndexToLabel>(doc.postprocessing.steps[0]).labels = {9.0};
  EXPECT_TRUE(model_from_ir(doc).ok());
}

TEST(IrImport, RestoresPreprocessingAndOptions) {
  // The binary classifier's document has one binning entry per feature, in feature order.
  ModelPackageIr doc = model_to_ir(binary());
  auto& bins = doc.preprocessing.numeric_binning.features;
  // A later entry for feature 2 replaces the earlier one; feature 0 loses its boundaries.
  bins.push_back(ir::NumericFeatureBinning{2, {{4, 1.0}, {9, 2.0}, {6, 3.0}}});
  // Clears f0's boundaries while keeping the entry itself, so the feature is still covered.
  std::get<ir::NumericFeatureBinning>(bins[0]).boundaries.clear();
  // With these three limits absent, import fills in its own defaults, checked below.
  doc.training_metadata.max_depth.reset();
  doc.training_metadata.min_samples_split.reset();
  doc.training_metadata.min_samples_leaf.reset();
  doc.training_metadata.max_features = 2;
  doc.training_metadata.canaries = 4;
  auto m = model_from_ir(doc);
  ASSERT_TRUE(m.ok()) << m.error().message();
  const auto& pre = m->preprocessing();
  ASSERT_EQ(pre.size(), 3u);
  // With no boundaries, the missing bin is 0.
  EXPECT_EQ(pre[0], FeaturePreprocessing::numeric({}, 0));
  EXPECT_TRUE(pre[1].is_binary());
  // The boundaries stay in the order given. The missing bin is the largest listed bin plus one:
  // bins 4, 9, 6 give 10.
  EXPECT_EQ(pre[2], FeaturePreprocessing::numeric({{4, 1.0}, {9, 2.0}, {6, 3.0}}, 10));
  const TrainingMetadata md = m->training_metadata();
  // The defaults for the three absent limits are 8, 2 and 1.
  EXPECT_EQ(md.max_depth, 8u);
  EXPECT_EQ(md.min_samples_split, 2u);
  EXPECT_EQ(md.min_samples_leaf, 1u);
  EXPECT_EQ(md.max_features, 2u);
  EXPECT_EQ(md.canaries, 4u);
  const auto& tree = std::get<DecisionTreeClassifier>(m->variant());
  // `lookahead_top_k` and `beam_width` are not in the document. Import sets them to 8 and 4.
  EXPECT_EQ(tree.options.lookahead_top_k, 8u);
  EXPECT_EQ(tree.options.beam_width, 4u);
  EXPECT_EQ(tree.n_features, 3u);
}

// Bins 65535 and 3 would put the missing bin at 65536, which does not fit in 16 bits. It is held
// at 65535 instead.
TEST(IrImport, MissingBinSaturates) {
  ModelPackageIr doc = model_to_ir(binary());
  // Bin 65535 is both a real bin and, after saturation, the missing bin.
  std::get<ir::NumericFeatureBinning>(doc.preprocessing.numeric_binning.features[2]).boundaries = {{65535, 1.0},
                                                                                                   {3, 2.0}};
  auto m = model_from_ir(doc);
  ASSERT_TRUE(m.ok());
  // The stored missing bin equals the highest real bin, so the two share a value.
  EXPECT_EQ(m->preprocessing()[2].missing_bin, 65535);
  // Called for the `EXPECT` inside it. The returned values are not compared.
  predictions(*m);  // a value in bin 65535 reads as missing; nothing worse
}

// Boundaries out of order are kept as given: prediction falls back to the in-order scan of
// the binned road and still agrees with it on every road.
TEST(IrImport, UnorderedBoundariesPredictSafely) {
  // The f0 boundaries are listed in descending bin order: 3, 0, 2, 1.
  ModelPackageIr doc = model_to_ir(binary());
  std::get<ir::NumericFeatureBinning>(doc.preprocessing.numeric_binning.features[0]).boundaries = {
      {3, 2.0}, {0, -1.0}, {2, 1.0}, {1, 0.0}};
  auto m = model_from_ir(doc);
  ASSERT_TRUE(m.ok());
  const RowBatch rows = RowBatch::from_rows(rows3());
  auto table = InferenceTable::from_rows(rows, m->preprocessing());
  ASSERT_TRUE(table.ok());
  // Prediction from raw rows must equal, bit for bit, prediction from a table binned ahead of time
  // with the same unordered preprocessing.
  EXPECT_TRUE(same_bits(predictions(*m), m->predict_table(*table)));
  auto proba = m->predict_proba_rows(rows);
  ASSERT_TRUE(proba.ok());
  // Eight rows times three classes gives 24 probabilities. The test checks only the count, not the
  // values.
  EXPECT_EQ(proba->values.size(), rows3().size() * 3);
}

// A leaf without class counts gets a zero count for every class: its class still answers
// predict, and its probability row puts all mass on that class.
TEST(IrImport, AbsentLeafCountsAreZero) {
  // Leaf 3 is the only leaf whose class is index 2.
  ModelPackageIr doc = model_to_ir(binary());
  leaf(doc, 3).stats.class_counts.reset();
  auto m = model_from_ir(doc);
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The expected label 2.5 is class index 2, held only by leaf 3. So this row reaches the leaf
  // whose counts were removed.
  const RowBatch row = RowBatch::from_rows({{1.5, 0.0, 15.0}});
  EXPECT_EQ(*m->predict_rows(row), std::vector<double>{2.5});
  // The filled-in counts are all zero, and the probability row still comes out as one-hot on the
  // leaf's own class rather than dividing by a zero total.
  EXPECT_EQ(m->predict_proba_rows(row)->values, (std::vector<double>{0.0, 0.0, 1.0}));
  EXPECT_EQ(node_at(std::get<DecisionTreeClassifier>(m->variant()).structure.nodes, 3).class_counts,
            (std::vector<uint64_t>{0, 0, 0}));
}

// A document without the extra members still imports: directions Right, split classes from
// their counts, regression split values from their children.
TEST(IrImport, DocumentsWithoutExtraMembers) {
  // Strips the optional members from every binary branch in the exported document: each split's
  // prediction and its single missing direction.
  ModelPackageIr doc = model_to_ir(binary());
  for (auto& n : node_tree(doc).nodes) {
    if (auto* b = std::get_if<ir::BinaryBranch>(&n)) {
      b->prediction.reset();
      // The visitor must compile for every split alternative. The oblique combination holds a list
      // of directions rather than one optional direction, so it is skipped at compile time.
      std::visit([](auto& s) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, ir::ObliqueLinearCombination>) s.missing_direction.reset();
      }, b->split);
    }
  }
  auto m = model_from_ir(doc);
  ASSERT_TRUE(m.ok()) << m.error().message();
  const auto& c = std::get<DecisionTreeClassifier>(m->variant());
  // The root was exported with direction Node. Without the member, it imports as Right.
  EXPECT_EQ(c.structure.nodes.missing_direction[6], MissingBranchDirection::Right);
  // Node 5's counts are {2, 1, 6}. The largest is at index 2, so its class is rebuilt from the
  // counts as index 2.
  EXPECT_EQ(c.structure.nodes.class_index[5], 2u);  // counts {2, 1, 6}

  // In the regressor only the two split nodes, 2 and 4, lose their values.
  ModelPackageIr r = model_to_ir(obl_r());
  branch(r, 2).prediction.reset();
  branch(r, 4).prediction.reset();
  auto mr = model_from_ir(r);
  ASSERT_TRUE(mr.ok()) << mr.error().message();
  const auto& t = std::get<DecisionTreeRegressor>(mr->variant());
  // Split values are rebuilt as the sample-weighted mean of the children: (-1.5 * 3 + 0.1 * 4) / 7
  // = -4.1 / 7. `EXPECT_EQ` compares exactly, so the value must come from the same arithmetic.
  EXPECT_EQ(t.structure.nodes.value[2], (-1.5 * 3 + 0.1 * 4) / 7);
  // The root's right child has 0 samples, so the weighted mean equals the left child's value.
  // `EXPECT_DOUBLE_EQ` allows for rounding in (v * 7 + 4.0 * 0) / 7.
  EXPECT_DOUBLE_EQ(t.structure.nodes.value[4], t.structure.nodes.value[2]);  // the empty right leaf weighs nothing
}

// Ensemble documents: every member is rebuilt and checked and the model-level values are
// gathered; a valid forest document imports as a forest.
TEST(IrImport, EnsembleDocumentsCheckEveryMember) {
  // Turns the single-tree document into a two-member forest of identical copies.
  ModelPackageIr doc = model_to_ir(binary());
  doc.model.algorithm = "rf";
  doc.model.is_ensemble = true;
  doc.model.trees.push_back(doc.model.trees[0]);
  doc.model.aggregation = forest_aggregation(Task::Classification, 2);
  doc.training_metadata.oob_score = 0.75;
  doc.training_metadata.seed = 42;
  doc.training_metadata.compute_oob = true;
  // `import_model_parts` returns the rebuilt members and the model-level values without building a
  // `Model`.
  auto parts = import_model_parts(doc);
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  EXPECT_EQ(parts->classifiers.size(), 2u);
  EXPECT_TRUE(parts->regressors.empty());
  EXPECT_EQ(parts->oob_score, 0.75);
  EXPECT_EQ(parts->seed, 42u);
  EXPECT_TRUE(parts->compute_oob);
  // Absent `max_features` defaults to the feature count, 3.
  EXPECT_EQ(parts->max_features, 3u);  // absent: the feature count
  // Each member takes its seed from the document's metadata.
  EXPECT_EQ(parts->classifiers[1].options.seed, 42u);
  // Members carry no preprocessing of their own. The single shared copy sits in `context`.
  EXPECT_TRUE(parts->classifiers[1].preprocessing.empty());
  EXPECT_EQ(parts->context.preprocessing.size(), 3u);
  EXPECT_EQ(import_message(doc), "imported");
  // The limit on filled-in counts holds for the document, not per member.
  ModelPackageIr many = doc;
  // A 2^20-label class order. The first three entries are kept, so the leaf class values still
  // match.
  for (size_t i = 3; i < size_t{1} << 20; ++i) many.output_schema.class_order->push_back(static_cast<double>(i));
  for (auto& t : many.model.trees)
    for (auto& n : std::get<ir::NodeTreeDefinition>(t).nodes)
      std::visit([](auto& x) { x.stats.class_counts.reset(); }, n);
  // Four trees of seven nodes each, all with counts removed. The error names only a node id, and
  // the same ids repeat in every member.
  for (int i = 0; i < 2; ++i) many.model.trees.push_back(many.model.trees[0]);  // 4 trees, 28 nodes
  EXPECT_EQ(import_message(many),
            "Invalid tree node: class counts are missing on too many nodes of a 1048576-class model (at node 2).");
  // Two identical copies imported above, so ids only need to be unique within a tree. Giving node
  // 0 of the second tree the id 2 duplicates inside that tree.
  std::get<ir::LeafNode>(std::get<ir::NodeTreeDefinition>(doc.model.trees[1]).nodes[0]).node_id = 2;
  EXPECT_EQ(import_message(doc), "Invalid tree node: duplicate node index 2.");
}

// Two copies of the oblique regressor, combined by boosting.
TEST(IrImport, BoostingDocuments) {
  ModelPackageIr doc = model_to_ir(obl_r());
  doc.model.algorithm = "gbm";
  doc.model.trees.push_back(doc.model.trees[0]);
  // One weight per tree, and a single base score.
  doc.model.aggregation = boosting_aggregation(Task::Regression, {0.5, 0.25}, 1.5);
  doc.training_metadata.learning_rate = 0.3;
  auto parts = import_model_parts(doc);
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  EXPECT_EQ(parts->regressors.size(), 2u);
  EXPECT_EQ(parts->tree_weights, (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(parts->base_scores, (std::vector<double>{1.5}));
  // The objective is not set here, and import reports squared error.
  EXPECT_EQ(parts->objective.objective, Objective::SquaredError);
  EXPECT_EQ(parts->learning_rate, 0.3);
  // The two gradient fractions and `bootstrap` are not in the document. Import fills in 0.2, 0.1
  // and false.
  EXPECT_EQ(parts->top_gradient_fraction, 0.2);
  EXPECT_EQ(parts->other_gradient_fraction, 0.1);
  EXPECT_FALSE(parts->bootstrap);
  doc.model.aggregation.base_score.reset();
  // Without a base score, import supplies a single 0.0.
  EXPECT_EQ(import_model_parts(doc)->base_scores, (std::vector<double>{0.0}));
  // One weight per tree: a boosted prediction reads one weight for every tree.
  doc.model.aggregation.tree_weights.pop_back();
  // One weight for two trees is refused before any prediction.
  EXPECT_EQ(import_message(doc), "Invalid tree node: aggregation lists 1 tree weights for 2 trees.");

  // Boosted classification links exactly two classes, and its trees are regression trees.
  ModelPackageIr c = model_to_ir(binary());
  c.model.algorithm = "gbm";
  // The sigmoid-linked boosting is given the three-label classifier and is refused on the label
  // count.
  c.model.aggregation.kind = "sum_tree_outputs_then_sigmoid";
  EXPECT_EQ(import_message(c),
            "Invalid inference options: boosted classification requires exactly 2 class labels, found 3.");
  // Two labels pass the count check. The class order wins over the metadata, which still lists
  // three.
  c.output_schema.class_order = std::vector<double>{-1.0, 0.0};
  // The next check reached is the payload check: the classifier's leaves hold class indices, while
  // boosted trees need regression values.
  EXPECT_EQ(import_message(c), "Invalid leaf payload: regression trees require regression_value leaves.");
}

// Random digit edits of a valid text change ids, indices, bins and counts everywhere; each
// result is refused or imports into a model that predicts without fault.
TEST(IrImport, RandomDigitEditsNeverBreakPrediction) {
  // Every fixture kind goes through the same fuzzing.
  for (Model (*make)() : {binary, multi, obl_c, obl_r, lev_c, lev_r}) {
    // The compact JSON text of the valid model is the starting point for every trial.
    const std::string text = model_to_ir_json(make(), false);
    std::vector<size_t> digits;
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] >= '0' && text[i] <= '9') digits.push_back(i);
    // The fixed seed makes each run replay the same edits.
    std::mt19937_64 rng(7);
    size_t imported = 0;
    for (int trial = 0; trial < 400; ++trial) {
      std::string t = text;
      // Three random digit overwrites per trial. A position may be hit twice or keep its digit, so
      // some trials leave the text unchanged.
      for (int k = 0; k < 3; ++k) t[digits[rng() % digits.size()]] = static_cast<char>('0' + rng() % 10);
      auto m = model_from_ir_json(t);
      // A refused document is an acceptable outcome and is skipped.
      if (!m.ok()) continue;
      ++imported;
      const RowBatch rows = RowBatch::from_rows(rows3());
      EXPECT_TRUE(m->predict_rows(rows).ok());
      auto table = InferenceTable::from_rows(rows, m->preprocessing());
      ASSERT_TRUE(table.ok());
      (void)m->predict_table(*table);
      // Probabilities are requested only from classification models.
      if (m->task() == Task::Classification) EXPECT_TRUE(m->predict_proba_rows(rows).ok());
    }
    // At least one edited text must import, so the prediction paths above actually run for each
    // fixture.
    EXPECT_GT(imported, 0u);
  }
}

}  // namespace
}  // namespace kestrune
