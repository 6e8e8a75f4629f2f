// Documents of trees trained with row weights: the weight members written beside the counts,
// byte-identical round trips of every tree kind and ensemble, the import's refusals of
// malformed weights, and unweighted documents left as they were.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "ir/ir_json.h"
#include "ir/ir_json_read.h"
#include "ir/model_ir.h"
#include "test_ir_weighted_fixtures.h"

namespace kestrune {
namespace {

using namespace ir_testing;
using Edit = std::function<void(ModelPackageIr&)>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns a mutable reference into the document so the edits below change it in place; std::get
// throws if tree t holds oblivious levels, and at() throws if t is out of range.
ir::NodeTreeDefinition& node_tree(ModelPackageIr& d, size_t t = 0) {
  return std::get<ir::NodeTreeDefinition>(d.model.trees.at(t));
}
// Counterpart of node_tree for oblivious trees; it throws when tree t is a node tree instead.
ir::ObliviousLevelsDefinition& levels(ModelPackageIr& d, size_t t = 0) {
  return std::get<ir::ObliviousLevelsDefinition>(d.model.trees.at(t));
}
// Every node alternative has a stats member, so one generic lambda reaches it whatever kind node k
// is; the reference return lets an edit set or reset weights directly.
ir::NodeStats& stats(ModelPackageIr& d, size_t k, size_t t = 0) {
  return std::visit([](auto& n) -> ir::NodeStats& { return n.stats; }, node_tree(d, t).nodes.at(k));
}
// leaf and branch throw unless node k holds that exact alternative, so a case that names the wrong
// node fails loudly instead of editing some other node.
ir::LeafNode& leaf(ModelPackageIr& d, size_t k) { return std::get<ir::LeafNode>(node_tree(d).nodes.at(k)); }
ir::BinaryBranch& branch(ModelPackageIr& d, size_t k) { return std::get<ir::BinaryBranch>(node_tree(d).nodes.at(k)); }

// Every stats record of the document's trees (oblivious levels keep none of their own).
std::vector<const ir::NodeStats*> all_stats(const ModelPackageIr& d) {
  std::vector<const ir::NodeStats*> out;
  for (const ir::TreeDefinition& t : d.model.trees) {
    if (const auto* n = std::get_if<ir::NodeTreeDefinition>(&t)) {
      // The pointers go into d's own nodes, so the result is only valid while d lives and is not
      // moved.
      for (const ir::NodeTreeNode& node : n->nodes) out.push_back(std::visit([](const auto& x) { return &x.stats; }, node));
    } else {
      // Any tree that is not a node tree is taken as oblivious levels, and only its leaves
      // contribute records.
      for (const ir::IndexedLeaf& l : std::get<ir::ObliviousLevelsDefinition>(t).leaves) out.push_back(&l.stats);
    }
  }
  return out;
}

// Plain functions rather than capturing lambdas, so they fit the function-pointer make members of
// WeightedCase and RefusedCase.
Model wbinary() { return Model(weighted(binary_classifier())); }
Model wmulti() { return Model(weighted(multiway_classifier())); }
Model wobl_c() { return Model(weighted(oblique_classifier())); }
Model wlev_c() { return Model(weighted(oblivious_classifier())); }
Model wobl_r() { return Model(weighted(oblique_regressor())); }
Model wlev_r() { return Model(weighted(oblivious_regressor())); }
Model wforest_c() { return Model(weighted_forest(Task::Classification)); }
Model wforest_r() { return Model(weighted_forest(Task::Regression)); }
Model wboost_c() { return Model(weighted_boosting(Task::Classification)); }
Model wboost_r() { return Model(weighted_boosting(Task::Regression)); }

// Crosses six values of the first column, three of the second and five of the third into 6 × 3 × 5
// = 90 rows, with NaN in every column, so predictions are also compared on missing values.
std::vector<std::vector<double>> rows() {
  std::vector<std::vector<double>> out;
  for (double a : {-3.0, -0.5, 0.5, 1.5, 9.0, kNaN})
    for (double b : {0.0, 1.0, kNaN})
      for (double c : {5.0, 15.0, 25.0, 99.0, kNaN}) out.push_back({a, b, c});
  return out;
}

// name becomes the test's suffix through the instantiation's name generator, so each one must be a
// distinct, valid test name.
struct WeightedCase {
  const char* name;
  Model (*make)();
};

class WeightedRoundTrip : public ::testing::TestWithParam<WeightedCase> {};

// Both text forms read back to the same records and predictions and write the same bytes;
// every node and leaf carries its weight, classification nodes their class weights too.
TEST_P(WeightedRoundTrip, WritesEveryWeightAndReadsItBack) {
  const Model m = GetParam().make();
  const ModelPackageIr doc = model_to_ir(m);
  // Boosting's members are regression trees, whatever the task.
  const bool classes = m.task() == Task::Classification && m.algorithm() != "gbm";
  for (const ir::NodeStats* s : all_stats(doc)) {
    EXPECT_TRUE(s->weight.has_value());
    EXPECT_EQ(s->class_weights.has_value(), classes);
    // The classification fixtures hold counts for three classes, and class_weights_of_counts makes
    // one weight per count, so three entries are expected.
    if (classes) EXPECT_EQ(s->class_weights->size(), 3u);
  }
  // Both layouts are checked because each must reproduce its own bytes on rewriting, not just
  // parse.
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty ? "pretty" : "compact");
    const std::string text = model_to_ir_json(m, pretty);
    auto back = model_from_ir_json(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    // Comparing the IR of the reimported model with the original shows that the import kept every
    // field, weights included.
    EXPECT_EQ(model_to_ir(*back), doc);
    // Byte equality on rewriting means export is deterministic for a given model and the read
    // drops nothing that export writes.
    EXPECT_EQ(model_to_ir_json(*back, pretty), text);
    const RowBatch batch = RowBatch::from_rows(rows());
    auto a = m.predict_rows(batch);
    auto b = back->predict_rows(batch);
    ASSERT_TRUE(a.ok() && b.ok());
    // Matching documents are not enough: the rebuilt model must also predict the same on all 90
    // rows.
    EXPECT_TRUE(same_bits(*a, *b));
    // Only classification has probabilities; the boosted classifier reaches this branch even
    // though its members carry no class weights.
    if (m.task() == Task::Classification) {
      auto pa = m.predict_proba_rows(batch);
      auto pb = back->predict_proba_rows(batch);
      ASSERT_TRUE(pa.ok() && pb.ok());
      EXPECT_TRUE(same_bits(pa->values, pb->values));
    }
  }
}

// The ten cases cover every tree kind and both ensembles, for both tasks.
INSTANTIATE_TEST_SUITE_P(
    Trees, WeightedRoundTrip,
    ::testing::Values(WeightedCase{"BinaryClassifier", wbinary}, WeightedCase{"Multiway", wmulti},
                      WeightedCase{"ObliqueClassifier", wobl_c}, WeightedCase{"ObliviousClassifier", wlev_c},
                      WeightedCase{"ObliqueRegressor", wobl_r}, WeightedCase{"ObliviousRegressor", wlev_r},
                      WeightedCase{"ForestClassifier", wforest_c}, WeightedCase{"ForestRegressor", wforest_r},
                      WeightedCase{"BoostedClassifier", wboost_c}, WeightedCase{"BoostedRegressor", wboost_r}),
    [](const auto& info) { return std::string(info.param.name); });

// The records restored from a document are the trained ones: node weights, class weights
// in class order, oblivious leaf weights.
TEST(WeightedIr, ImportRestoresTheRecordFields) {
  // The two node-tree classifiers, compared on their trained TreeNodes arrays rather than on the
  // IR.
  for (Model (*make)() : {wbinary, wmulti}) {
    const Model m = make();
    auto back = model_from_ir_json(model_to_ir_json(m, false));
    ASSERT_TRUE(back.ok()) << back.error().message();
    // std::get throws unless the model is a single classification tree, which holds for both
    // fixtures.
    const TreeNodes& a = std::get<DecisionTreeClassifier>(m.variant()).structure.nodes;
    const TreeNodes& b = std::get<DecisionTreeClassifier>(back->variant()).structure.nodes;
    EXPECT_TRUE(same_bits(a.weight, b.weight));
    EXPECT_TRUE(same_bits(a.class_weights, b.class_weights));
    EXPECT_EQ(a.class_index, b.class_index);
    EXPECT_EQ(a.class_counts, b.class_counts);
  }
  const Model lev_c = wlev_c();
  auto lev = model_from_ir_json(model_to_ir_json(lev_c, false));
  ASSERT_TRUE(lev.ok());
  const auto& s = std::get<DecisionTreeClassifier>(lev_c.variant()).structure.levels;
  const auto& t = std::get<DecisionTreeClassifier>(lev->variant()).structure.levels;
  // Guards against a vacuous pass, since two empty weight vectors would compare equal.
  EXPECT_FALSE(s.leaf_weights.empty());
  EXPECT_TRUE(same_bits(s.leaf_weights, t.leaf_weights));
  EXPECT_EQ(s.leaf_class_weights, t.leaf_class_weights);
  const Model lev_r = wlev_r();
  // The regressor goes through the pretty form, so both layouts are shown to carry oblivious leaf
  // weights.
  auto reg = model_from_ir_json(model_to_ir_json(lev_r, true));
  ASSERT_TRUE(reg.ok());
  const auto& rs = std::get<DecisionTreeRegressor>(lev_r.variant()).structure.levels;
  EXPECT_FALSE(rs.leaf_weights.empty());
  EXPECT_TRUE(same_bits(std::get<DecisionTreeRegressor>(reg->variant()).structure.levels.leaf_weights, rs.leaf_weights));
}

// The members come last in stats, weight before class_weights, in the shortest float form;
// a regression node writes no class_weights; oblivious levels write neither.
TEST(WeightedIr, MembersFollowTheCountsInTheirOrder) {
  // Compact text has no spaces, so the searches below can match exact substrings.
  const std::string c = model_to_ir_json(wbinary(), false);
  // Node 0: counts {5, 1, 0} weigh {0.5, 1.5, 0}, so it predicts class 1 (value 0).
  EXPECT_NE(c.find(R"("leaf":{"prediction_kind":"class_index","class_index":1,"class_value":0.0},"stats":)"
                   R"({"sample_count":6,"impurity":null,"gain":null,"class_counts":[5,1,0],"variance":null,)"
                   R"("weight":2.0,"class_weights":[0.5,1.5,0.0]})"),
            std::string::npos)
      << c;
  // The root: {7, 6, 7} rows weigh {0.7000000000000001, 9, 21}.
  EXPECT_NE(c.find(R"("class_counts":[7,6,7],"variance":null,"weight":30.7,"class_weights":[0.7000000000000001,9.0,21.0]})"),
            std::string::npos);
  // A regression node of 4 rows weighs row_weight(4) = 0.7 × 4 = 2.8, and weight is written right
  // after variance as the record's last member.
  const std::string r = model_to_ir_json(wobl_r(), false);
  EXPECT_NE(r.find(R"("sample_count":4,"impurity":null,"gain":null,"class_counts":null,"variance":1.0,"weight":2.8})"),
            std::string::npos)
      << r;
  // No regression record writes class_weights, so the key must be absent from the whole text.
  EXPECT_EQ(r.find("class_weights"), std::string::npos);
  const std::string o = model_to_ir_json(wlev_r(), false);
  // This record of 20 rows closes right after variance: an oblivious level's stats carry no weight
  // even though the leaves below it do.
  EXPECT_NE(o.find(R"("stats":{"sample_count":20,"impurity":0.6,"gain":0.1,"class_counts":null,"variance":null}})"),
            std::string::npos);
}

// Unweighted models write neither member anywhere, so their documents keep their bytes.
TEST(WeightedIr, UnweightedDocumentsCarryNoWeights) {
  // Five unweighted fixtures, covering node and oblivious trees of both tasks.
  for (Model m : {Model(binary_classifier()), Model(multiway_classifier()), Model(oblivious_classifier()),
                  Model(oblique_regressor()), Model(oblivious_regressor())}) {
    const ModelPackageIr doc = model_to_ir(m);  // all_stats points into it
    for (const ir::NodeStats* s : all_stats(doc)) {
      EXPECT_FALSE(s->weight.has_value());
      EXPECT_FALSE(s->class_weights.has_value());
    }
    const std::string text = model_to_ir_json(m, true);
    EXPECT_EQ(text.find("class_weights"), std::string::npos);
    // The only weight member is the tree definition's own.
    size_t weights = 0;
    // Counts the key in its pretty spacing; searching again from at + 1 steps past each hit, so no
    // hit is counted twice.
    for (size_t at = text.find("\"weight\": "); at != std::string::npos; at = text.find("\"weight\": ", at + 1)) ++weights;
    EXPECT_EQ(weights, 1u);
  }
}

// An oblivious classification leaf keeps its weight as written (its record holds it beside
// the class weights); a node tree's weight is the sum of its class weights.
TEST(WeightedIr, ObliviousLeafWeightIsKeptAsWritten) {
  ModelPackageIr doc = model_to_ir(wlev_c());
  // 100 is not the sum of leaf 3's class weights; a node tree is refused for that
  // (WeightIsNotTheSum below), but the oblivious leaf keeps the value.
  levels(doc).leaves[3].stats.weight = 100.0;
  auto m = model_from_ir(doc);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(std::get<DecisionTreeClassifier>(m->variant()).structure.levels.leaf_weights[3], 100.0);
  // Exporting gives back the imported 100, so the whole edited document survives unchanged.
  EXPECT_EQ(model_to_ir(*m), doc);
}

// Documents without split predictions: a weighted classification split takes its heaviest
// class, a weighted regression split the mean of its children weighted by their weights.
TEST(WeightedIr, SplitsWithoutPredictionsFollowTheWeights) {
  ModelPackageIr c = model_to_ir(wbinary());
  // With the split's own prediction gone, the import has to pick a class from the stats alone.
  branch(c, 6).prediction.reset();
  auto mc = model_from_ir(c);
  ASSERT_TRUE(mc.ok()) << mc.error().message();
  // Node 6's weights pick class 2 while its counts would pick class 0, so the result tells the two
  // rules apart.
  EXPECT_EQ(std::get<DecisionTreeClassifier>(mc->variant()).structure.nodes.class_index[6], 2u);  // counts say 0

  ModelPackageIr r = model_to_ir(wobl_r());
  // The unequal weights 1 and 3 make the weighted mean, (-1.5 + 0.3) / 4 = -0.3, differ from the
  // plain mean of the two values, -0.7.
  stats(r, 0).weight = 1.0;
  stats(r, 1).weight = 3.0;
  // Removing node 2's prediction makes the import derive its value from the two weighted nodes.
  branch(r, 2).prediction.reset();
  auto mr = model_from_ir(r);
  ASSERT_TRUE(mr.ok()) << mr.error().message();
  EXPECT_DOUBLE_EQ(std::get<DecisionTreeRegressor>(mr->variant()).structure.nodes.value[2], (-1.5 * 1 + 0.1 * 3) / 4);
}

// edit breaks exactly one rule in the IR before import; message is the full error text the import
// must give.
struct RefusedCase {
  const char* name;
  Model (*make)();
  Edit edit;
  const char* message;
};

class WeightedIrRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(WeightedIrRefuses, WithItsMessage) {
  ModelPackageIr doc = model_to_ir(GetParam().make());
  GetParam().edit(doc);
  // The edits act on the IR, not on text, so these cases reach the import's own checks without
  // passing the text reader first.
  auto m = model_from_ir(std::move(doc));
  // A successful import compares as "imported", so an edit that is wrongly accepted fails with a
  // readable mismatch.
  EXPECT_EQ(m.ok() ? "imported" : m.error().message(), GetParam().message);
}

// The unweighted fixture for the case that puts a single weight into an otherwise unweighted tree.
Model binary() { return Model(binary_classifier()); }

// Weighted binary_classifier(): node 0 {5, 1, 0} weighs {0.5, 1.5, 0} (class 1), node 1
// {0, 4, 1} weighs {0, 6, 3}, the root {7, 6, 7} weighs about {0.7, 9, 21} (class 2).
INSTANTIATE_TEST_SUITE_P(
    HostileEdits, WeightedIrRefuses,
    ::testing::Values(
        RefusedCase{"NodeWithoutWeights", wbinary,
                    [](auto& d) {
                      // Both members go, so node 1 is a consistent unweighted node and only the
                      // mix of weighted and unweighted nodes is wrong.
                      stats(d, 1).weight.reset();
                      stats(d, 1).class_weights.reset();
                    },
                    "Invalid tree node: node 1 records no weights while other nodes of the model do."},
        RefusedCase{"FirstNodeWithoutWeights", wbinary,
                    [](auto& d) {
                      // Dropping node 0's weights makes it the unweighted node; the error is then
                      // reported at node 1, the first node that disagrees with node 0.
                      stats(d, 0).weight.reset();
                      stats(d, 0).class_weights.reset();
                      // Counts {5, 1, 0} pick class 0 while the weights picked class 1, so node 0
                      // is set to match its counts and stays valid as an unweighted node.
                      leaf(d, 0).leaf = ir::ClassIndexLeaf{0, -1.0};  // the class of its counts
                    },
                    "Invalid tree node: node 1 records weights while other nodes of the model do not."},
        RefusedCase{"WeightInUnweightedTree", binary, [](auto& d) { stats(d, 3).weight = 7.0; },
                    "Invalid tree node: node 3 records weights while other nodes of the model do not."},
        RefusedCase{"UnweightedForestMember", wforest_c,
                    [](auto& d) { d.model.trees[1] = model_to_ir(Model(oblique_classifier())).model.trees[0]; },
                    "Invalid tree node: node 0 records no weights while other nodes of the model do."},
        RefusedCase{"ClassWeightsWithoutWeight", wbinary, [](auto& d) { stats(d, 1).weight.reset(); },
                    "Invalid tree node: node 1 records class_weights but no weight."},
        RefusedCase{"WeightWithoutClassWeights", wbinary, [](auto& d) { stats(d, 1).class_weights.reset(); },
                    "Invalid tree node: node 1 records a weight but no class_weights."},
        RefusedCase{"ShortClassWeights", wbinary, [](auto& d) { stats(d, 1).class_weights = {0.0, 6.0}; },
                    "Invalid tree node: class weights of node 1 have 2 entries, expected 3."},
        RefusedCase{"NegativeClassWeight", wbinary, [](auto& d) { (*stats(d, 1).class_weights)[1] = -0.5; },
                    "Invalid tree node: class weight 1 of node 1 must be finite and not negative, found -0.5."},
        RefusedCase{"NaNClassWeight", wbinary, [](auto& d) { (*stats(d, 1).class_weights)[0] = kNaN; },
                    "Invalid tree node: class weight 0 of node 1 must be finite and not negative, found NaN."},
        RefusedCase{"InfiniteClassWeight", wbinary, [](auto& d) { (*stats(d, 1).class_weights)[2] = kInf; },
                    "Invalid tree node: class weight 2 of node 1 must be finite and not negative, found inf."},
        RefusedCase{"ClassWeightsOverflow", wbinary,
                    [](auto& d) { stats(d, 1).class_weights = {0.0, 1e308, 1e308}; },
                    "Invalid tree node: class weights of node 1 add up beyond the range of a 64-bit float."},
        RefusedCase{"WeightIsNotTheSum", wbinary, [](auto& d) { stats(d, 1).weight = 9.5; },
                    "Invalid tree node: weight 9.5 of node 1 is not the sum of its class weights (9)."},
        RefusedCase{"NegativeClassificationWeight", wbinary, [](auto& d) { stats(d, 1).weight = -1.0; },
                    "Invalid tree node: weight of node 1 must be finite and not negative, found -1."},
        RefusedCase{"LeafClassAgainstItsWeights", wbinary,
                    [](auto& d) { leaf(d, 0).leaf = ir::ClassIndexLeaf{0, -1.0}; },
                    "Invalid tree node: class index 0 of node 0 is not the class its class weights predict (1)."},
        RefusedCase{"TieGoesToTheLowestClass", wbinary,
                    [](auto& d) { stats(d, 1).class_weights = {4.5, 4.5, 0.0}; },
                    "Invalid tree node: class index 1 of node 1 is not the class its class weights predict (0)."},
        RefusedCase{"SplitPredictionAgainstItsWeights", wbinary,
                    [](auto& d) { branch(d, 6).prediction = ir::ClassIndexLeaf{0, -1.0}; },
                    "Invalid tree node: class index 0 of node 6 is not the class its class weights predict (2)."},
        RefusedCase{"UnmatchedLeafAgainstItsWeights", wmulti,
                    [](auto& d) {
                      // Node 5's weights predict class 2, so an unmatched leaf of class 1 is
                      // refused like any other leaf.
                      std::get<ir::MultiwayBranchNode>(node_tree(d).nodes.at(5)).unmatched_leaf =
                          ir::ClassIndexLeaf{1, 0.0};
                    },
                    "Invalid tree node: class index 1 of node 5 is not the class its class weights predict (2)."},
        RefusedCase{"ObliviousLeafAgainstItsWeights", wlev_c,
                    [](auto& d) { levels(d).leaves[3].leaf = ir::ClassIndexLeaf{2, 2.5}; },
                    "Invalid tree node: class index 2 of oblivious leaf 3 is not the class its class weights "
                    "predict (1)."},
        RefusedCase{"ObliviousLeafWithoutWeight", wlev_c, [](auto& d) { levels(d).leaves[2].stats.weight.reset(); },
                    "Invalid tree node: oblivious leaf 2 records class_weights but no weight."},
        RefusedCase{"NegativeRegressionWeight", wobl_r, [](auto& d) { stats(d, 0).weight = -0.25; },
                    "Invalid tree node: weight of node 0 must be finite and not negative, found -0.25."},
        RefusedCase{"InfiniteRegressionWeight", wobl_r, [](auto& d) { stats(d, 1).weight = kInf; },
                    "Invalid tree node: weight of node 1 must be finite and not negative, found inf."},
        RefusedCase{"RegressionSplitWithoutWeight", wobl_r, [](auto& d) { stats(d, 2).weight.reset(); },
                    "Invalid tree node: node 2 records no weights while other nodes of the model do."},
        RefusedCase{"ObliviousRegressionLeafWithoutWeight", wlev_r,
                    [](auto& d) { levels(d).leaves[4].stats.weight.reset(); },
                    "Invalid tree node: oblivious leaf 4 records no weights while other nodes of the model do."},
        RefusedCase{"BoostedMemberNaNWeight", wboost_r, [](auto& d) { levels(d, 1).leaves[0].stats.weight = kNaN; },
                    "Invalid tree node: weight of oblivious leaf 0 must be finite and not negative, found NaN."}),
    [](const auto& info) { return std::string(info.param.name); });

// The text reader's own rules hold for the new members: a list entry or a weight that is not
// a number is refused where it stands.
TEST(WeightedIr, MalformedMembersInTextAreInvalidJson) {
  const std::string text = model_to_ir_json(wbinary(), false);
  // Replaces the first match of from; a missing pattern is flagged and the text comes back
  // unchanged, so that case then fails on its message.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  // Node 1's counts {0, 4, 1} weigh {0, 6, 3} in total 9, so the list and the weight 9.0 searched
  // here are node 1's, as the expected paths say.
  const std::pair<std::string, std::string> cases[] = {
      {replaced(R"("class_weights":[0.0,6.0,3.0])", R"("class_weights":[0.0,null,3.0])"),
       "Invalid JSON: expected a number, found null at $.model.trees[0].nodes[1].stats.class_weights[1]."},
      {replaced(R"("weight":9.0,)", R"("weight":"9",)"),
       "Invalid JSON: expected a number at $.model.trees[0].nodes[1].stats.weight."},
      {replaced(R"("class_weights":[0.0,6.0,3.0])", R"("class_weights":{})"),
       "Invalid JSON: expected an array at $.model.trees[0].nodes[1].stats.class_weights."},
  };
  for (const auto& [edited, message] : cases) {
    auto m = model_from_ir_json(edited);
    EXPECT_EQ(m.ok() ? "imported" : m.error().message(), message);
  }
  // null stands for an absent member, so a null weight is a node without weights.
  auto m = model_from_ir_json(replaced(R"("weight":9.0,)", R"("weight":null,)"));
  // A null weight beside a class_weights list gets the same refusal as a weight removed from the
  // IR.
  EXPECT_EQ(m.ok() ? "imported" : m.error().message(), "Invalid tree node: node 1 records class_weights but no weight.");
}

}  // namespace
}  // namespace kestrune
