// Import checks against every model kind: each hostile edit of a tree is refused with the same
// message whether the tree is a single tree, a forest member or a boosting round, and
// whatever its representation. The edit is made to the last tree of an ensemble, so a check
// that looked only at the first tree (or at lists that members do not carry) is caught.
//
// Then the probability rows of every classification document that loads: finite, summing to
// 1, and agreeing with predict, also when class counts are absent, zero or huge; and the sums
// of ensemble outputs, which must stay finite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "ir/model_ir.h"
#include "test_ir_fixtures.h"

namespace kestrune {
namespace {

using namespace ir_testing;

enum class Kind { Dt, Rf, GbmRegression, GbmClassification };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Dt: return "Dt";
    case Kind::Rf: return "Rf";
    case Kind::GbmRegression: return "GbmRegression";
    case Kind::GbmClassification: return "GbmClassification";
  }
  return "";
}

// The document of `make`'s tree as a model of the given kind: ensembles hold two copies.
ModelPackageIr document_of(Kind kind, const Model& tree) {
  ModelPackageIr d = model_to_ir(tree);
  if (kind == Kind::Dt) return d;
  const Task task = d.model.task == "classification" || kind == Kind::GbmClassification ? Task::Classification
                                                                                        : Task::Regression;
  d.model.is_ensemble = true;
  d.model.trees.push_back(d.model.trees[0]);
  if (kind == Kind::Rf) {
    d.model.algorithm = "rf";
    d.model.aggregation = forest_aggregation(task, 2);
    return d;
  }
  d.model.algorithm = "gbm";
  d.model.aggregation = boosting_aggregation(task, {0.5, 0.25}, 0.125);
  if (kind == Kind::GbmClassification) {
    d.model.task = "classification";
    d.output_schema.class_order = std::vector<double>{0.0, 1.0};
    d.training_metadata.class_labels = d.output_schema.class_order;
  }
  return d;
}

std::string import_message(ModelPackageIr doc) {
  auto m = model_from_ir(std::move(doc));
  return m.ok() ? "imported" : m.error().message();
}

using TreeEdit = std::function<void(ir::TreeDefinition&)>;

ir::NodeTreeNode& node(ir::TreeDefinition& t, size_t k) { return std::get<ir::NodeTreeDefinition>(t).nodes.at(k); }
ir::BinaryBranch& branch(ir::TreeDefinition& t, size_t k) { return std::get<ir::BinaryBranch>(node(t, k)); }
ir::LeafNode& leaf(ir::TreeDefinition& t, size_t k) { return std::get<ir::LeafNode>(node(t, k)); }
ir::ObliviousLevelsDefinition& levels(ir::TreeDefinition& t) { return std::get<ir::ObliviousLevelsDefinition>(t); }
ir::NodeStats& stats(ir::TreeDefinition& t, size_t k) {
  return std::visit([](auto& n) -> ir::NodeStats& { return n.stats; }, node(t, k));
}

ir::NumericBinThreshold numeric_split(uint64_t feature, uint16_t threshold) {
  ir::NumericBinThreshold n;
  n.feature_index = feature;
  n.feature_name = "f" + std::to_string(feature);
  n.threshold_bin = threshold;
  return n;
}

constexpr uint64_t kHalf = uint64_t{1} << 63;

struct Source {
  const char* name;
  Model (*make)();
  bool classification;
};
const Source kBinary{"Binary", [] { return Model(binary_classifier()); }, true};
const Source kMultiway{"Multiway", [] { return Model(multiway_classifier()); }, true};
const Source kObliqueC{"ObliqueC", [] { return Model(oblique_classifier()); }, true};
const Source kLevelsC{"LevelsC", [] { return Model(oblivious_classifier()); }, true};
const Source kObliqueR{"ObliqueR", [] { return Model(oblique_regressor()); }, false};
const Source kLevelsR{"LevelsR", [] { return Model(oblivious_regressor()); }, false};

struct EditCase {
  const char* name;
  Source source;
  TreeEdit edit;
  const char* message;
};

// Fixture trees (test_ir_fixtures.h): feature 1 is binary; class labels -1, 0, 2.5.
const EditCase kEdits[] = {
    {"Unedited", kBinary, [](auto&) {}, "imported"},
    {"Unedited", kLevelsR, [](auto&) {}, "imported"},
    {"BinaryThreshold", kBinary, [](auto& t) { branch(t, 2).split = numeric_split(1, 1); },
     "Invalid tree node: numeric threshold 1 of node 2 tests binary feature 1."},
    {"BinaryThreshold", kObliqueR, [](auto& t) { std::get<ir::NumericBinThreshold>(branch(t, 2).split).feature_index = 1; },
     "Invalid tree node: numeric threshold 2 of node 2 tests binary feature 1."},
    {"BinaryThresholdLevel", kLevelsC,
     [](auto& t) {
       ir::ObliviousNumericThreshold n;
       n.feature_index = 1;
       n.threshold_bin = 3;
       levels(t).levels[0].split = n;
     },
     "Invalid tree node: numeric threshold 3 of oblivious level 0 tests binary feature 1."},
    {"BinaryThresholdLevel", kLevelsR,
     [](auto& t) { std::get<ir::ObliviousNumericThreshold>(levels(t).levels[1].split).feature_index = 1; },
     "Invalid tree node: numeric threshold 1 of oblivious level 1 tests binary feature 1."},
    {"FeatureBeyondSchema", kBinary, [](auto& t) { std::get<ir::NumericBinThreshold>(branch(t, 6).split).feature_index = 3; },
     "Invalid tree node: feature index 3 of node 6 is out of bounds for 3 features."},
    {"FeatureBeyondSchema", kMultiway, [](auto& t) { std::get<ir::MultiwayBranchNode>(node(t, 4)).split.feature_index = 7; },
     "Invalid tree node: feature index 7 of node 4 is out of bounds for 3 features."},
    {"FeatureBeyondSchema", kObliqueR,
     [](auto& t) { std::get<ir::ObliqueLinearCombination>(branch(t, 4).split).feature_indices[0] = 3; },
     "Invalid tree node: feature index 3 of node 4 is out of bounds for 3 features."},
    {"FeatureBeyondSchema", kLevelsR,
     [](auto& t) { std::get<ir::ObliviousNumericThreshold>(levels(t).levels[2].split).feature_index = 3; },
     "Invalid tree node: feature index 3 of oblivious level 2 is out of bounds for 3 features."},
    {"Cycle", kBinary, [](auto& t) { branch(t, 2).children.left = 6; },
     "Invalid tree node: node 6 is reachable by more than one path."},
    {"Cycle", kObliqueR, [](auto& t) { branch(t, 2).children.right = 0; },
     "Invalid tree node: node 0 is reachable by more than one path."},
    {"ObliqueThreeFeatures", kObliqueC,
     [](auto& t) { std::get<ir::ObliqueLinearCombination>(branch(t, 2).split).weights.push_back(1.0); },
     "Invalid tree node: oblique split of node 2 must list exactly 2 features, weights and missing directions."},
    {"TooFewLeaves", kLevelsR, [](auto& t) { levels(t).leaves.pop_back(); },
     "Invalid tree node: oblivious tree of depth 3 needs 8 leaves, found 7."},
    {"WrongPayload", kObliqueR, [](auto& t) { leaf(t, 1).leaf = ir::ClassIndexLeaf{0, 0.0}; },
     "Invalid leaf payload: regression trees require regression_value leaves."},
    {"WrongPayload", kBinary, [](auto& t) { leaf(t, 1).leaf = ir::RegressionValueLeaf{0.0}; },
     "Invalid leaf payload: expected class_index leaf."},
    {"ClassIndexOutOfBounds", kLevelsC,
     [](auto& t) { std::get<ir::ClassIndexLeaf>(levels(t).leaves[7].leaf).class_index = 3; },
     "Invalid leaf payload: class index 3 out of bounds."},
    {"ClassCountsLength", kMultiway, [](auto& t) { stats(t, 5).class_counts->push_back(0); },
     "Invalid tree node: class counts of node 5 have 4 entries, expected 3."},
    // Counts whose sum wraps around 2^64 would give probabilities far above 1.
    {"ClassCountsOverflow", kBinary, [](auto& t) { stats(t, 0).class_counts = {kHalf, kHalf, 0}; },
     "Invalid tree node: class counts of node 0 add up to more than 18446744073709551615."},
    {"ClassCountsOverflowOnSplit", kBinary, [](auto& t) { stats(t, 6).class_counts = {UINT64_MAX, 0, 1}; },
     "Invalid tree node: class counts of node 6 add up to more than 18446744073709551615."},
    {"ClassCountsOverflow", kMultiway, [](auto& t) { stats(t, 4).class_counts = {1, kHalf, kHalf}; },
     "Invalid tree node: class counts of node 4 add up to more than 18446744073709551615."},
    {"ClassCountsOverflow", kLevelsC, [](auto& t) { levels(t).leaves[3].stats.class_counts = {kHalf, 0, kHalf}; },
     "Invalid tree node: class counts of oblivious leaf 3 add up to more than 18446744073709551615."},
    // A leaf's class answers predict, its counts predict_proba: they must name the same class.
    {"LeafClassAgainstCounts", kBinary, [](auto& t) { leaf(t, 0).leaf = ir::ClassIndexLeaf{1, 0.0}; },
     "Invalid tree node: class index 1 of node 0 is not the class its counts predict (0)."},
    {"LeafClassOnATie", kBinary,
     [](auto& t) {
       stats(t, 4).class_counts = {2, 2, 0};
       leaf(t, 4).leaf = ir::ClassIndexLeaf{1, 0.0};
     },
     "Invalid tree node: class index 1 of node 4 is not the class its counts predict (0)."},
    // A split's "prediction" is the class of a row that stops there: the same rule.
    {"SplitClassAgainstCounts", kBinary, [](auto& t) { branch(t, 6).prediction = ir::ClassIndexLeaf{1, 0.0}; },
     "Invalid tree node: class index 1 of node 6 is not the class its counts predict (0)."},
    {"MultiwayClassAgainstCounts", kMultiway,
     [](auto& t) { std::get<ir::MultiwayBranchNode>(node(t, 4)).unmatched_leaf = ir::ClassIndexLeaf{0, -1.0}; },
     "Invalid tree node: class index 0 of node 4 is not the class its counts predict (1)."},
    {"LeafClassAgainstCounts", kLevelsC, [](auto& t) { levels(t).leaves[0].leaf = ir::ClassIndexLeaf{0, -1.0}; },
     "Invalid tree node: class index 0 of oblivious leaf 0 is not the class its counts predict (2)."},
};

struct KindCase {
  Kind kind;
  const EditCase* edit;
};

std::vector<KindCase> every_kind_for_every_edit() {
  std::vector<KindCase> out;
  for (const EditCase& e : kEdits) {
    out.push_back({Kind::Dt, &e});
    out.push_back({Kind::Rf, &e});
    if (!e.source.classification) {
      out.push_back({Kind::GbmRegression, &e});
      out.push_back({Kind::GbmClassification, &e});
    }
  }
  return out;
}

class IrImportEveryKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(IrImportEveryKind, RefusesTheSameEdit) {
  const KindCase& c = GetParam();
  ModelPackageIr doc = document_of(c.kind, c.edit->source.make());
  ASSERT_EQ(import_message(doc), "imported");
  c.edit->edit(doc.model.trees.back());
  EXPECT_EQ(import_message(std::move(doc)), c.edit->message);
}

INSTANTIATE_TEST_SUITE_P(Edits, IrImportEveryKind, ::testing::ValuesIn(every_kind_for_every_edit()),
                         [](const auto& info) {
                           return std::string(kind_name(info.param.kind)) + info.param.edit->source.name +
                                  info.param.edit->name;
                         });

// ---- probability rows ----

std::vector<std::vector<double>> probe() { return probe_rows(60, 4); }

std::vector<std::vector<double>> probe3() {
  std::vector<std::vector<double>> rows;
  for (const auto& r : probe()) rows.push_back({r[0], r[3], r[4] * 10.0 + r[1]});
  return rows;
}

// Every row finite and summing to 1; the label predict returns holds the row's largest value,
// and (but for boosting, which predicts its second class on an even split) is the first one
// to hold it. The binned table road gives the same bits as the raw-row road.
void expect_rows_agree_with_predict(const Model& m, const std::string& what) {
  const RowBatch rows = RowBatch::from_rows(probe3());
  auto proba = m.predict_proba_rows(rows);
  auto pred = m.predict_rows(rows);
  ASSERT_TRUE(proba.ok() && pred.ok()) << what;
  auto table = InferenceTable::from_rows(rows, m.preprocessing());
  ASSERT_TRUE(table.ok());
  auto proba_table = m.predict_proba_table(*table);
  ASSERT_TRUE(proba_table.ok());
  EXPECT_TRUE(same_bits(proba_table->values, proba->values)) << what;
  const std::vector<double> labels = *m.class_labels();
  const size_t w = proba->width;
  ASSERT_EQ(w, labels.size());
  for (size_t r = 0; r < proba->n_rows; ++r) {
    const double* p = &proba->values[r * w];
    double sum = 0.0;
    for (size_t j = 0; j < w; ++j) {
      ASSERT_TRUE(std::isfinite(p[j])) << what << " row " << r;
      sum += p[j];
    }
    EXPECT_NEAR(sum, 1.0, 1e-12) << what << " row " << r;
    const size_t first_max = static_cast<size_t>(std::max_element(p, p + w) - p);
    const size_t predicted = static_cast<size_t>(std::find(labels.begin(), labels.end(), (*pred)[r]) - labels.begin());
    ASSERT_LT(predicted, w) << what;
    EXPECT_EQ(p[predicted], p[first_max]) << what << " row " << r;
    if (m.algorithm() != "gbm") EXPECT_EQ(predicted, first_max) << what << " row " << r;
  }
}

void for_each_stats(ModelPackageIr& d, const std::function<void(ir::NodeStats&)>& f) {
  for (auto& t : d.model.trees) {
    if (auto* n = std::get_if<ir::NodeTreeDefinition>(&t)) {
      for (auto& node : n->nodes) std::visit([&](auto& x) { f(x.stats); }, node);
    } else {
      for (auto& l : std::get<ir::ObliviousLevelsDefinition>(t).leaves) f(l.stats);
    }
  }
}

TEST(IrImportProbabilities, EveryRowIsADistributionThatAgreesWithPredict) {
  struct Counts {
    const char* name;
    std::function<void(ir::NodeStats&)> edit;
  };
  const Counts variants[] = {
      {"as written", [](ir::NodeStats&) {}},
      {"absent", [](ir::NodeStats& s) { s.class_counts.reset(); }},
      {"zero", [](ir::NodeStats& s) {
         if (s.class_counts) std::fill(s.class_counts->begin(), s.class_counts->end(), 0);
       }},
      {"huge", [](ir::NodeStats& s) {  // sums up to about 2^63.3: no overflow, no exact double
         if (s.class_counts)
           for (uint64_t& c : *s.class_counts) c = c * (uint64_t{1} << 59) + (c > 0 ? 1 : 0);
       }},
  };
  for (const Source& source : {kBinary, kMultiway, kObliqueC, kLevelsC}) {
    for (Kind kind : {Kind::Dt, Kind::Rf}) {
      for (const Counts& v : variants) {
        ModelPackageIr doc = document_of(kind, source.make());
        for_each_stats(doc, v.edit);
        auto m = model_from_ir(doc);
        ASSERT_TRUE(m.ok()) << m.error().message();
        expect_rows_agree_with_predict(*m, std::string(source.name) + " " + kind_name(kind) + " counts " + v.name);
      }
    }
  }
  for (const Source& source : {kObliqueR, kLevelsR}) {
    auto m = model_from_ir(document_of(Kind::GbmClassification, source.make()));
    ASSERT_TRUE(m.ok()) << m.error().message();
    expect_rows_agree_with_predict(*m, std::string(source.name) + " gbm");
  }
}

// An oblivious leaf that no training row reached, and a split reached by no counts, answer
// predict_proba with all mass on the class they predict, not with a row of zeros.
TEST(IrImportProbabilities, NodesWithoutCountsPutAllMassOnTheirClass) {
  const Model m(oblivious_classifier());  // leaf 6: counts {0, 0, 0}, class 1
  // Level bits: f1 true (1), f0 above bin 1 (1), f2 at bin 0 (0): leaf 0b110.
  const RowBatch row = RowBatch::from_rows({{1.5, 1.0, 5.0}});
  EXPECT_EQ(*m.predict_rows(row), std::vector<double>{0.0});
  EXPECT_EQ(m.predict_proba_rows(row)->values, (std::vector<double>{0.0, 1.0, 0.0}));
  auto table = InferenceTable::from_rows(row, m.preprocessing());
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(m.predict_proba_table(*table)->values, (std::vector<double>{0.0, 1.0, 0.0}));

  // A row missing in the root's feature stops at the root (direction Node).
  ModelPackageIr doc = model_to_ir(Model(binary_classifier()));
  for_each_stats(doc, [](ir::NodeStats& s) { s.class_counts.reset(); });
  auto loaded = model_from_ir(doc);
  ASSERT_TRUE(loaded.ok());
  const RowBatch missing = RowBatch::from_rows({{kNaN, 0.0, 15.0}});
  EXPECT_EQ(*loaded->predict_rows(missing), std::vector<double>{-1.0});
  EXPECT_EQ(loaded->predict_proba_rows(missing)->values, (std::vector<double>{1.0, 0.0, 0.0}));
}

// ---- sums of ensemble outputs ----

void set_leaf_values(ModelPackageIr& d, double v) {
  for (auto& t : d.model.trees) {
    for (auto& l : std::get<ir::ObliviousLevelsDefinition>(t).leaves) l.leaf = ir::RegressionValueLeaf{v};
  }
}

TEST(IrImportOutputs, EnsembleSumsMustStayFinite) {
  constexpr double kMax = std::numeric_limits<double>::max();
  const char* refused = "Invalid tree node: the tree outputs can add up beyond the range of a 64-bit float.";
  struct Case {
    const char* name;
    Kind kind;
    std::vector<double> weights;  // boosting
    double base, leaf;
    const char* message;
  };
  const Case cases[] = {
      {"boosting weights", Kind::GbmClassification, {1e300, 1e300}, 0.0, 1e10, refused},
      {"boosting leaves", Kind::GbmRegression, {1.0, 1.0}, 0.0, 1e308, refused},
      {"boosting base score", Kind::GbmRegression, {1.0, 1.0}, -kMax / 2, -5e307, refused},
      {"boosting at the edge", Kind::GbmClassification, {0.5, 0.25}, 0.0, 1e308, "imported"},
      {"forest leaves", Kind::Rf, {}, 0.0, 1e308, refused},
      {"forest at the edge", Kind::Rf, {}, 0.0, 8e307, "imported"},
  };
  for (const Case& c : cases) {
    ModelPackageIr doc = document_of(c.kind, Model(oblivious_regressor()));
    set_leaf_values(doc, c.leaf);
    if (!c.weights.empty()) {
      doc.model.aggregation.tree_weights = c.weights;
      doc.model.aggregation.base_score = c.base;
    }
    EXPECT_EQ(import_message(doc), c.message) << c.name;
    if (std::string(c.message) != "imported") continue;
    auto m = model_from_ir(doc);
    const RowBatch rows = RowBatch::from_rows(probe3());
    // The Results are named: a range-for over a part of a temporary Result reads it after
    // its destruction.
    const auto predictions = m->predict_rows(rows);
    for (double v : *predictions) EXPECT_TRUE(std::isfinite(v)) << c.name;
    if (m->task() == Task::Classification) {
      const auto probabilities = m->predict_proba_rows(rows);
      for (double v : probabilities->values) EXPECT_TRUE(std::isfinite(v)) << c.name;
    }
  }
}

// A regression split without its own value takes the weighted mean of its children, which
// stays finite next to the largest doubles.
TEST(IrImportOutputs, SplitMeanOfHugeChildrenIsFinite) {
  ModelPackageIr doc = model_to_ir(Model(oblique_regressor()));
  auto& t = doc.model.trees[0];
  leaf(t, 0).leaf = ir::RegressionValueLeaf{1.5e308};
  leaf(t, 1).leaf = ir::RegressionValueLeaf{1.7e308};
  branch(t, 2).prediction.reset();
  auto m = model_from_ir(doc);
  ASSERT_TRUE(m.ok()) << m.error().message();
  const double v = std::get<DecisionTreeRegressor>(m->variant()).structure.nodes.value[2];
  EXPECT_TRUE(std::isfinite(v));
  EXPECT_GE(v, 1.5e308);
  EXPECT_LE(v, 1.7e308);
}

}  // namespace
}  // namespace kestrune
