// Categorical documents: written and read back bit-identically for every strategy, the
// document's shape, and sections that do not describe the model they travel with.
#include <gtest/gtest.h>

#include <functional>

#include "categorical/categorical_model.h"
#include "ir/ir_json.h"
#include "ir/model_ir.h"
#include "test_categorical_fixtures.h"

namespace kestrune {
namespace {

using namespace testing;

// Runs once for each entry of strategy_cases(), named by strategy_case_name.
class DocumentRoundTrip : public ::testing::TestWithParam<StrategyCase> {};

// The chain is: train, write compact JSON, read it back, then require the same compact text, IR,
// encoder and config. Pretty JSON must read back to the same compact text, so formatting does not
// affect the model. Predictions must match bit for bit on both the training rows and odd_rows.
TEST_P(DocumentRoundTrip, ReadsBackTheSameModel) {
  const CatData d = make_cat_data(500, 21);
  const CategoricalModel m = train_case(GetParam(), d);
  const std::string text = m.to_ir_json(false);
  auto back = CategoricalModel::deserialize(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->to_ir_json(false), text);
  // Compares the whole package structure, so a field that is dropped on read shows up even when
  // the text happens to match.
  EXPECT_EQ(back->to_ir(), m.to_ir());
  EXPECT_EQ(back->encoder(), m.encoder());
  EXPECT_EQ(back->config(), m.config());
  auto pretty = CategoricalModel::deserialize(m.to_ir_json(true));
  ASSERT_TRUE(pretty.ok()) << pretty.error().message();
  EXPECT_EQ(pretty->to_ir_json(false), text);
  // The initializer list copies both row sets, so the loop sees the training rows first and then
  // the unseen ones.
  for (const auto& rows : {d.rows, odd_rows()}) {
    auto a = m.predict_rows(columns_of(rows));
    auto b = back->predict_rows(columns_of(rows));
    // Prediction must succeed on odd_rows too: unseen categories, mismatched cell kinds and
    // missing cells are all answered, not refused.
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(same_bits(*a, *b));
  }
}

INSTANTIATE_TEST_SUITE_P(Strategies, DocumentRoundTrip, ::testing::ValuesIn(strategy_cases()), strategy_case_name);

// A multiclass boosted model inside: its softmax aggregation (a base score per class, the
// class of every tree) travels in the categorical document and is checked on the way back.
TEST(DocumentRoundTrip, MulticlassBoostingInside) {
  // A different seed from the parameterized suite, relabelled below into three classes.
  CatData d = make_cat_data(500, 23);
  // Three classes cut from the regression value: below 0 is class 0, [0, 0.8) is class 1, and the
  // rest is class 2. For example, a value of 0.5 gives class 1.
  for (size_t i = 0; i < d.values.size(); ++i) d.classes[i] = d.values[i] < 0.0 ? 0.0 : d.values[i] < 0.8 ? 1.0 : 2.0;
  for (CategoricalStrategy strategy : {CategoricalStrategy::Dummy, CategoricalStrategy::Target}) {
    // The empty name is fine because this case is passed straight to train_case and never names a
    // gtest parameter.
    const CategoricalModel m = train_case({"", strategy, TrainAlgorithm::Gbm, Task::Classification}, d);
    const ModelPackageIr doc = m.to_ir();
    EXPECT_EQ(doc.model.aggregation.kind, "sum_tree_outputs_then_softmax");
    EXPECT_EQ(doc.model.num_outputs, 3u);
    ASSERT_TRUE(doc.model.aggregation.tree_classes.has_value());
    // Each tree carries its class, so there is one entry per tree.
    EXPECT_EQ(doc.model.aggregation.tree_classes->size(), doc.model.trees.size());
    const std::string text = m.to_ir_json(false);
    auto back = CategoricalModel::deserialize(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->to_ir_json(false), text);
    for (const auto& rows : {d.rows, odd_rows()}) {
      auto a = m.predict_rows(columns_of(rows));
      auto b = back->predict_rows(columns_of(rows));
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_TRUE(same_bits(*a, *b));
    }
    // Removing one base score leaves 2 scores for 3 classes. The reader must reject the copy with
    // exactly this message while the original stays intact.
    ModelPackageIr broken = doc;
    broken.model.aggregation.base_scores->pop_back();
    auto refused = categorical_model_from_ir(std::move(broken));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "Invalid aggregation: base_scores lists 2 scores for 3 classes.");
  }
}

// A dummy model's encoded width (city: 10 + 1, code: 3 + 1, plus age and flag) differs from
// its raw column count: the document's input schema is the raw one, its model section reads
// the encoded features.
TEST(DocumentShape, RawSchemaOutsideEncodedFeaturesInside) {
  // The expected widths below assume that all ten cities and the three text codes occur among
  // these 800 rows.
  const CatData d = make_cat_data(800, 21);
  // Case 0 is dummy_dt_cls.
  const CategoricalModel m = train_case(strategy_cases()[0], d);
  const ModelPackageIr doc = m.to_ir();
  EXPECT_TRUE(doc.model.supports_categorical);
  // Passthrough age and flag (2), plus city (10 + 1 = 11), plus code (3 + 1 = 4), gives 17.
  // Numeric binning below covers the same 17 features.
  EXPECT_EQ(doc.model.num_features, 2u + 11u + 4u);
  EXPECT_EQ(doc.input_schema.feature_count, 4u);
  // The outer schema is the raw four columns, not the 17 encoded ones.
  EXPECT_EQ(doc.input_schema.features, m.raw_features());
  EXPECT_FALSE(doc.input_schema.accepts_feature_names);
  EXPECT_EQ(doc.preprocessing.numeric_binning.features.size(), 17u);
  EXPECT_EQ(doc.preprocessing.notes,
            "Numeric features use serialized training-time rank bins. Categorical transforms are serialized alongside "
            "the model and applied before numeric/binary inference.");
  ASSERT_TRUE(doc.preprocessing.categorical);
  const ir::CategoricalTransformSection& s = *doc.preprocessing.categorical;
  EXPECT_EQ(s.raw_feature_count, 4u);
  EXPECT_EQ(s.strategy, "dummy");
  // No columns were configured, so the list stays empty. The encoder still treats the text columns
  // 0 and 2 as categorical and passes 1 and 3 through.
  EXPECT_FALSE(s.categorical_features);
  EXPECT_EQ(s.target_smoothing, 20.0);
  const auto& t = std::get<ir::TableEncoder>(s.encoder);
  EXPECT_EQ(t.column_names, d.names);
  EXPECT_EQ(t.numeric_features, (std::vector<uint64_t>{1, 3}));
  ASSERT_EQ(t.dummy_specs.size(), 2u);
  // Spec 1 is column 2, whose text categories include "A" (the dummy_twice case relies on this).
  EXPECT_EQ(t.dummy_specs[1].categories.size(), 3u);
  EXPECT_TRUE(t.target_specs.empty());
  // The plain reader refuses it, as it refuses every categorical document.
  auto plain = model_from_ir(doc);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "Invalid inference options: categorical features are not supported in IR v1.");
}

// Explicit columns in the order 2, 0 and zero smoothing must both come back unchanged. Zero
// smoothing is accepted as non-negative.
TEST(DocumentShape, ConfiguredFeaturesAndSmoothingAreKept) {
  const CatData d = make_cat_data(300, 2);
  CategoricalConfig cat;
  cat.strategy = CategoricalStrategy::Fisher;
  cat.features = std::vector<uint64_t>{2, 0};
  cat.target_smoothing = 0.0;
  // Default TrainConfig with 16 fixed bins and Fisher encoding, trained on values as regression.
  auto m = CategoricalModel::train(columns_of(d.rows), d.values, d.names, 0, NumericBins::fixed(16), TrainConfig{}, cat);
  ASSERT_TRUE(m.ok()) << m.error().message();
  const ir::CategoricalTransformSection s = *m->to_ir().preprocessing.categorical;
  // The configured order is kept as given, not sorted.
  EXPECT_EQ(s.categorical_features, (std::vector<uint64_t>{2, 0}));
  EXPECT_EQ(s.target_smoothing, 0.0);
  const auto& f = std::get<ir::FisherEncoder>(s.encoder);
  // The unlisted columns 1 and 3 pass through in ascending order.
  EXPECT_EQ(f.passthrough_features, (std::vector<uint64_t>{1, 3}));
  ASSERT_EQ(f.fisher_specs.size(), 2u);
  // The specs run by raw index even though the configuration lists column 2 first. Column 0 maps
  // one entry per city, 10 in all.
  EXPECT_EQ(f.fisher_specs[0].feature_index, 0u);
  EXPECT_EQ(f.fisher_specs[0].mapping.size(), 10u);
}

// String class labels live on the inner model and travel with the document.
TEST(DocumentShape, ClassNamesSurviveTheRoundTrip) {
  // Case 4 is target_rf_cls. Class names are set after training and must survive both the JSON
  // path and the compiled path below.
  CategoricalModel m = train_case(strategy_cases()[4], make_cat_data(300, 6));
  m.set_class_names({"no", "yes"});
  auto back = CategoricalModel::deserialize(m.to_ir_json(false));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->inner().class_names(), (std::vector<std::string>{"no", "yes"}));
  auto optimized = back->optimize_inference(1, std::nullopt);
  ASSERT_TRUE(optimized.ok());
  auto bytes = optimized->serialize_compiled();
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  // Reading the compiled bytes must restore the source model together with its class names.
  auto loaded = CategoricalOptimizedModel::deserialize_compiled(*bytes, 1);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->source().inner().class_names(), (std::vector<std::string>{"no", "yes"}));
}

// ---- documents that do not describe their model ----

struct Hostile {
  const char* name;
  size_t strategy_case;  // index into strategy_cases()
  // Mutates a freshly converted document in place before it is read.
  std::function<void(ModelPackageIr&)> edit;
  // The exact error text that categorical_model_from_ir must return.
  const char* message;
};

// These dereference the section and std::get the encoder. A case must pick a strategy whose
// encoder matches the helper it uses, because std::get throws on the other alternative.
ir::CategoricalTransformSection& section(ModelPackageIr& d) { return *d.preprocessing.categorical; }
ir::TableEncoder& table(ModelPackageIr& d) { return std::get<ir::TableEncoder>(section(d).encoder); }
ir::FisherEncoder& fisher(ModelPackageIr& d) { return std::get<ir::FisherEncoder>(section(d).encoder); }

// Indices into strategy_cases(): 0 is dummy_dt_cls, 3 is target_dt_reg and 6 is fisher_dt_cls.
constexpr size_t kDummy = 0, kTarget = 3, kFisher = 6;

class HostileSections : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileSections, Refused) {
  // Function-local static, so the rows are built once and shared by every case of the suite.
  static const CatData d = make_cat_data(300, 13);
  // A new document per case, so one case's edit never reaches another.
  ModelPackageIr doc = train_case(strategy_cases()[GetParam().strategy_case], d).to_ir();
  GetParam().edit(doc);
  auto m = categorical_model_from_ir(doc);
  ASSERT_FALSE(m.ok()) << "read back";
  EXPECT_EQ(m.error().message(), GetParam().message);
  // The JSON text of the same document, where it can be written, is refused alike.
  auto from_text = CategoricalModel::deserialize(write_ir_json(doc, false));
  ASSERT_FALSE(from_text.ok());
}

const char* const kPre = "Invalid preprocessing section: ";

INSTANTIATE_TEST_SUITE_P(
    Documents, HostileSections,
    ::testing::Values(
        Hostile{"not_categorical", kTarget, [](auto& d) { d.model.supports_categorical = false; },
                "Invalid inference options: categorical transform metadata is missing."},
        Hostile{"no_section", kTarget, [](auto& d) { d.preprocessing.categorical.reset(); },
                "Invalid preprocessing section: categorical preprocessing block is missing."},
        Hostile{"unknown_strategy", kDummy, [](auto& d) { section(d).strategy = "one_hot"; },
                "Invalid preprocessing section: unsupported categorical strategy 'one_hot'."},
        Hostile{"fisher_named_table", kTarget, [](auto& d) { section(d).strategy = "fisher"; },
                "Invalid preprocessing section: strategy 'fisher' does not match the 'table' encoder."},
        Hostile{"table_named_fisher", kFisher, [](auto& d) { section(d).strategy = "target"; },
                "Invalid preprocessing section: strategy 'target' does not match the 'fisher' encoder."},
        Hostile{"target_named_dummy", kTarget, [](auto& d) { section(d).strategy = "dummy"; },
                "Invalid preprocessing section: strategy 'dummy' cannot hold target specs."},
        Hostile{"dummy_named_target", kDummy, [](auto& d) { section(d).strategy = "target"; },
                "Invalid preprocessing section: strategy 'target' cannot hold dummy specs."},
        Hostile{"raw_count", kTarget, [](auto& d) { section(d).raw_feature_count = 1ull << 60; },
                "Invalid preprocessing section: raw_features lists 4 features for a raw feature count of "
                "1152921504606846976."},
        Hostile{"raw_index", kTarget, [](auto& d) { section(d).raw_features[2].index = 1; },
                "Invalid preprocessing section: raw_features[2] has the index 1."},
        Hostile{"raw_type", kTarget, [](auto& d) { section(d).raw_features[1].dtype = "bool"; },
                "Invalid preprocessing section: raw feature 1 has the unsupported type 'bool' / 'numeric'."},
        Hostile{"raw_name", kFisher, [](auto& d) { section(d).raw_features[3].name = "other"; },
                "Invalid preprocessing section: raw feature 3 is named 'other', but the encoder's column is 'flag'."},
        Hostile{"column_names", kDummy, [](auto& d) { table(d).column_names.pop_back(); },
                "Invalid preprocessing section: the encoder lists 3 column names for 4 raw features."},
        Hostile{"smoothing_negative", kFisher, [](auto& d) { section(d).target_smoothing = -2.0; },
                "Invalid preprocessing section: target_smoothing must be finite and non-negative, found -2."},
        Hostile{"smoothing_nan", kTarget, [](auto& d) { section(d).target_smoothing = std::nan(""); },
                "Invalid preprocessing section: target_smoothing must be finite and non-negative, found NaN."},
        Hostile{"configured_feature", kTarget, [](auto& d) { section(d).categorical_features = {{0, 4}}; },
                "Invalid preprocessing section: categorical_features lists 4, not below the raw feature count 4."},
        Hostile{"spec_beyond_raw", kDummy, [](auto& d) { table(d).dummy_specs[1].feature_index = 4; },
                "Invalid preprocessing section: categorical feature 4 is not below the raw feature count 4."},
        Hostile{"passthrough_beyond_raw", kFisher, [](auto& d) { fisher(d).passthrough_features[1] = 9; },
                "Invalid preprocessing section: passthrough feature 9 is not below the raw feature count 4."},
        Hostile{"both_kinds", kTarget, [](auto& d) { table(d).numeric_features[0] = 0; },
                "Invalid preprocessing section: feature 0 is both passthrough and categorical."},
        Hostile{"uncovered", kFisher, [](auto& d) { fisher(d).passthrough_features.pop_back(); },
                "Invalid preprocessing section: raw feature 3 is neither passthrough nor categorical."},
        Hostile{"descending", kDummy, [](auto& d) { std::swap(table(d).numeric_features[0], table(d).numeric_features[1]); },
                "Invalid preprocessing section: passthrough features are not in ascending order."},
        Hostile{"width_dummy", kDummy, [](auto& d) { table(d).dummy_specs[0].categories.pop_back(); },
                "Invalid preprocessing section: the categorical encoder produces 16 features, but the model reads 17."},
        Hostile{"width_target", kTarget,
                [](auto& d) {
                  // Adding a second encoded value to every city and a second prior keeps mappings
                  // and priors the same length. The target column then yields two features, so the
                  // encoder width reaches 5 against the model's 4.
                  for (auto& e : table(d).target_specs[0].mapping) e.encoded.push_back(0.5);
                  table(d).target_specs[0].priors.push_back(0.5);
                },
                "Invalid preprocessing section: the categorical encoder produces 5 features, but the model reads 4."},
        Hostile{"width_fisher", kFisher,
                [](auto& d) {
                  // A raw column less, consistently: three raw columns cannot feed four features.
                  section(d).raw_feature_count = 3;
                  // The raw list, column names and passthrough list all shrink together with the
                  // count, so every earlier check passes and only the width check (3 against 4)
                  // fails.
                  section(d).raw_features.pop_back();
                  fisher(d).column_names.pop_back();
                  fisher(d).passthrough_features.pop_back();
                },
                "Invalid preprocessing section: the categorical encoder produces 3 features, but the model reads 4."},
        Hostile{"dummy_twice", kDummy,
                [](auto& d) { table(d).dummy_specs[1].categories.push_back("A"); },
                "Invalid preprocessing section: feature 2 lists the category 'A' twice."},
        Hostile{"target_twice", kTarget,
                [](auto& d) { table(d).target_specs[0].mapping.push_back(table(d).target_specs[0].mapping[0]); },
                "Invalid preprocessing section: feature 0 lists a category twice."},
        Hostile{"fisher_twice", kFisher,
                [](auto& d) { fisher(d).fisher_specs[1].mapping.push_back(fisher(d).fisher_specs[1].mapping[0]); },
                "Invalid preprocessing section: feature 2 lists a category twice."},
        Hostile{"target_length", kTarget, [](auto& d) { table(d).target_specs[1].mapping[1].encoded.push_back(1.0); },
                "Invalid preprocessing section: category 'B' of feature 2 has 2 encoded values for 1 priors."},
        Hostile{"target_nan", kTarget, [](auto& d) { table(d).target_specs[0].mapping[2].encoded[0] = std::nan(""); },
                "Invalid preprocessing section: feature 0 has the encoded value NaN; encoded values must be finite."},
        Hostile{"prior_inf", kTarget,
                [](auto& d) { table(d).target_specs[1].priors[0] = -std::numeric_limits<double>::infinity(); },
                "Invalid preprocessing section: feature 2 has the prior -inf; encoded values must be finite."},
        Hostile{"no_priors", kTarget,
                [](auto& d) {
                  // Clearing the priors and every encoded list together keeps their lengths equal
                  // at zero, so only the rule that requires priors is hit.
                  table(d).target_specs[1].priors.clear();
                  for (auto& e : table(d).target_specs[1].mapping) e.encoded.clear();
                },
                "Invalid preprocessing section: target spec of feature 2 has no priors."},
        Hostile{"rank_nan", kFisher, [](auto& d) { fisher(d).fisher_specs[0].mapping[3].rank = std::nan(""); },
                "Invalid preprocessing section: feature 0 has the rank NaN; ranks must be finite."}),
    [](const auto& info) { return std::string(info.param.name); });

// An encoded width that the inner model's own section disagrees with fails in the model's
// import, before the categorical section is read.
TEST(HostileModel, FeatureCountBeyondTheBinning) {
  ModelPackageIr doc = train_case(strategy_cases()[kDummy], make_cat_data(200, 1)).to_ir();
  // 2^62 encoded features. The inner model's import rejects this against its binning entries
  // before the categorical section is examined.
  doc.model.num_features = 1ull << 62;
  auto m = categorical_model_from_ir(doc);
  ASSERT_FALSE(m.ok());
  // The message comes from the model's own preprocessing check, not from the categorical
  // validation.
  EXPECT_EQ(m.error().message(), "Invalid preprocessing section: every feature must have a preprocessing entry.");
}

}  // namespace
}  // namespace kestrune
