// The optimized categorical model against the plain one, the raw missing-column list, and the
// compiled artifact.
#include <gtest/gtest.h>

#include <cmath>

#include "categorical/categorical_model.h"
#include "optimized/compiled.h"
#include "test_categorical_fixtures.h"

namespace kestrune {
namespace {

using namespace testing;

CategoricalOptimizedModel optimize_ok(const CategoricalModel& m, std::optional<uint64_t> cores,
                                      std::optional<std::vector<uint64_t>> missing = std::nullopt) {
  auto o = m.optimize_inference(cores, missing);
  if (!o.ok()) {
    ADD_FAILURE() << o.error().message();
    std::abort();
  }
  return std::move(*o);
}

class OptimizedEquivalence : public ::testing::TestWithParam<StrategyCase> {};

// Bit-identical predictions on training rows, on rows with unseen categories, numbers in text
// columns and missing cells, and on batches large enough to run on two threads.
TEST_P(OptimizedEquivalence, PredictsExactlyAsThePlainModel) {
  const CatData d = make_cat_data(700, 31);
  const CategoricalModel m = train_case(GetParam(), d);
  std::vector<CategoricalRow> many = d.rows;
  for (int k = 0; k < 40; ++k)
    for (const auto& row : odd_rows()) many.push_back(row);
  for (uint64_t cores : {1, 2}) {
    const CategoricalOptimizedModel o = optimize_ok(m, cores);
    for (const auto& rows : {odd_rows(), many}) {
      auto a = m.predict_rows(columns_of(rows));
      auto b = o.predict_rows(columns_of(rows));
      ASSERT_TRUE(a.ok() && b.ok()) << (b.ok() ? "" : b.error().message());
      EXPECT_TRUE(same_bits(*a, *b)) << cores;
      if (GetParam().task != Task::Classification) continue;
      auto pa = m.predict_proba_rows(columns_of(rows));
      auto pb = o.predict_proba_rows(columns_of(rows));
      ASSERT_TRUE(pa.ok() && pb.ok());
      EXPECT_TRUE(same_bits(pa->values, pb->values));
    }
  }
  auto none = optimize_ok(m, 1).predict_rows(CategoricalColumns{});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Raw columns listed as possibly missing keep every prediction exact; unseen categories under
// Fisher encoding are NaN, so Fisher positions keep their missing-value tests even unlisted.
TEST_P(OptimizedEquivalence, MissingColumnsAreRawColumns) {
  const CatData d = make_cat_data(500, 32);
  const CategoricalModel m = train_case(GetParam(), d);
  const CategoricalOptimizedModel listed = optimize_ok(m, 1, std::vector<uint64_t>{1, 99});
  const CategoricalOptimizedModel none = optimize_ok(m, 1, std::vector<uint64_t>{});
  // Unseen categories and numbers in text columns, but every age present.
  const std::vector<CategoricalRow> unseen{{T("atlantis"), N(30), T("nope"), N(1)}, {N(5), N(70), N(8), N(0)}};
  auto plain = m.predict_rows(columns_of(unseen));
  ASSERT_TRUE(plain.ok());
  for (const CategoricalOptimizedModel* o : {&listed, &none}) {
    auto p = o->predict_rows(columns_of(unseen));
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_TRUE(same_bits(*plain, *p));
  }
  const std::vector<CategoricalRow> no_age{{T("oslo"), N(30), T("A"), N(1)}, {T("oslo"), M(), T("A"), N(1)}};
  auto a = m.predict_rows(columns_of(no_age));
  auto b = listed.predict_rows(columns_of(no_age));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(same_bits(*a, *b));
  // Age left out (every model splits on it): its missing cell is refused, named by the raw
  // column. Oblivious levels take missing values as trained whatever the list.
  auto refused = none.predict_rows(columns_of(no_age));
  if (GetParam().tree_type == TreeType::Oblivious) {
    ASSERT_TRUE(refused.ok());
    EXPECT_TRUE(same_bits(*a, *refused));
    return;
  }
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Feature 'age' has a missing value at row 1, but the optimized model was built without missing-value "
            "handling for it; list it in missing_features.");
}

INSTANTIATE_TEST_SUITE_P(Strategies, OptimizedEquivalence, ::testing::ValuesIn(strategy_cases()), strategy_case_name);

TEST(MissingPositions, EveryBlockOfAListedColumn) {
  TableCategoricalEncoder dummy;
  dummy.passthrough = {1, 3};
  dummy.dummy_specs = {{{"a", "b"}, 0}, {{"x"}, 2}};
  // Layout: 1, 3, 0, 0, 0, 2, 2.
  EXPECT_EQ(encoded_missing_positions(CoreEncoder(dummy), {0, 3}), (std::vector<size_t>{1, 2, 3, 4}));
  EXPECT_EQ(encoded_missing_positions(CoreEncoder(dummy), {}), (std::vector<size_t>{}));
  TableCategoricalEncoder target;
  target.passthrough = {0};
  target.target_specs = {{{0.5}, 1, {}}, {{0.1, 0.2}, 2, {}}};
  EXPECT_EQ(encoded_missing_positions(CoreEncoder(target), {2}), (std::vector<size_t>{2, 3}));
  FisherEncoder fisher;
  fisher.raw_column_count = 4;
  fisher.passthrough = {0, 2};
  fisher.specs = {{1, {}}, {3, {}}};
  EXPECT_EQ(encoded_missing_positions(CoreEncoder(fisher), {}), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(encoded_missing_positions(CoreEncoder(fisher), {2, 3}), (std::vector<size_t>{1, 2, 3}));
}

// Boosting with a link of its own behind the encoder: softmax over three classes (one
// probability per class) and poisson (exp), optimized and through the compiled artifact.
TEST(OptimizedBoostingLinks, PredictExactlyAsThePlainModel) {
  const CatData d = make_cat_data(600, 33);
  std::vector<double> three, counts;
  for (double v : d.values) {
    three.push_back(v > 0.8 ? 2.0 : v > -0.2 ? 1.0 : 0.0);
    counts.push_back(std::floor(std::exp(0.7 * v)));
  }
  struct LinkCase {
    Objective objective;
    Task task;
    const std::vector<double>* targets;
  };
  for (const LinkCase& l : {LinkCase{Objective::Softmax, Task::Classification, &three},
                            LinkCase{Objective::Poisson, Task::Regression, &counts}}) {
    SCOPED_TRACE(std::string(objective_name(l.objective)));
    TrainConfig config = train_config({"link", CategoricalStrategy::Target, TrainAlgorithm::Gbm, l.task});
    config.objective = l.objective;
    CategoricalConfig cat;
    cat.strategy = CategoricalStrategy::Target;
    auto m = CategoricalModel::train(columns_of(d.rows), *l.targets, d.names, 1, NumericBins::automatic(), config, cat);
    ASSERT_TRUE(m.ok()) << m.error().message();
    std::vector<CategoricalRow> many = d.rows;
    for (const auto& row : odd_rows()) many.push_back(row);
    for (uint64_t cores : {1, 2}) {
      const CategoricalOptimizedModel o = optimize_ok(*m, cores);
      for (const auto& rows : {odd_rows(), many}) {
        auto a = m->predict_rows(columns_of(rows));
        auto b = o.predict_rows(columns_of(rows));
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_TRUE(same_bits(*a, *b));
        if (l.task != Task::Classification) continue;
        auto pa = m->predict_proba_rows(columns_of(rows));
        auto pb = o.predict_proba_rows(columns_of(rows));
        ASSERT_TRUE(pa.ok() && pb.ok());
        EXPECT_EQ(pb->width, 3u);
        EXPECT_TRUE(same_bits(pa->values, pb->values));
      }
    }
    // The compiled artifact holds the inner model's link.
    const CategoricalOptimizedModel o = optimize_ok(*m, 1);
    auto bytes = o.serialize_compiled();
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    auto back = CategoricalOptimizedModel::deserialize_compiled(*bytes, 2);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->source().to_ir_json(false), o.source().to_ir_json(false));
    auto a = o.predict_rows(columns_of(many));
    auto b = back->predict_rows(columns_of(many));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(same_bits(*a, *b));
  }
}

class CompiledRoundTrip : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(CompiledRoundTrip, LoadsAndPredictsTheSame) {
  const CatData d = make_cat_data(400, 41);
  const CategoricalOptimizedModel o = optimize_ok(train_case(GetParam(), d), 1);
  EXPECT_EQ(o.to_ir().preprocessing.notes,
            "Numeric features use serialized training-time rank bins. Categorical transforms are serialized alongside "
            "the model and applied before optimized inference.");
  auto bytes = o.serialize_compiled();
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  auto back = CategoricalOptimizedModel::deserialize_compiled(*bytes, 2);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->to_ir(), o.to_ir());
  EXPECT_EQ(back->source().to_ir_json(false), o.source().to_ir_json(false));
  for (const auto& rows : {d.rows, odd_rows()}) {
    auto a = o.predict_rows(columns_of(rows));
    auto b = back->predict_rows(columns_of(rows));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(same_bits(*a, *b));
  }
  // Loading lowers the model read from the document again, whose missing bins follow its
  // boundaries rather than the training cap, so the first reload may store another runtime;
  // from then on the artifact is a fixed point.
  auto again = back->serialize_compiled();
  ASSERT_TRUE(again.ok());
  auto twice = CategoricalOptimizedModel::deserialize_compiled(*again, 1);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(*twice->serialize_compiled(), *again);
}

INSTANTIATE_TEST_SUITE_P(Strategies, CompiledRoundTrip, ::testing::ValuesIn(strategy_cases()), strategy_case_name);

TEST(CompiledArtifact, ContainerAndDocumentAreChecked) {
  const CatData d = make_cat_data(300, 42);
  const CategoricalOptimizedModel o = optimize_ok(train_case(strategy_cases()[3], d), 1);
  const std::vector<uint8_t> bytes = *o.serialize_compiled();
  using Kind = CompiledArtifactError::Kind;

  auto short_file = CategoricalOptimizedModel::deserialize_compiled(std::span(bytes).first(5), 1);
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.error().kind, Kind::TooShort);
  std::vector<uint8_t> magic = bytes;
  magic[0] = 'X';
  EXPECT_EQ(CategoricalOptimizedModel::deserialize_compiled(magic, 1).error().kind, Kind::InvalidMagic);
  std::vector<uint8_t> tail = bytes;
  tail.push_back(0);
  EXPECT_EQ(CategoricalOptimizedModel::deserialize_compiled(tail, 1).error().kind, Kind::Decode);
  EXPECT_EQ(CategoricalOptimizedModel::deserialize_compiled(bytes, 0).error().kind, Kind::Optimize);

  // Each reader refuses the other's artifact.
  auto plain = deserialize_compiled(bytes, 1);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "Invalid inference options: categorical features are not supported in IR v1.");
  auto inner_bytes = serialize_compiled(o.inner());
  ASSERT_TRUE(inner_bytes.ok());
  auto as_categorical = CategoricalOptimizedModel::deserialize_compiled(*inner_bytes, 1);
  ASSERT_FALSE(as_categorical.ok());
  EXPECT_EQ(as_categorical.error().message(), "Invalid inference options: categorical transform metadata is missing.");

  // A runtime that does not belong to the document is refused although it is not used.
  const CategoricalOptimizedModel other = optimize_ok(train_case(strategy_cases()[0], d), 1);
  auto mixed = encode_compiled_document(o.to_ir(), other.inner().model(), other.inner().runtime(),
                                        other.inner().used_feature_indices());
  ASSERT_TRUE(mixed.ok()) << mixed.error().message();
  auto refused = CategoricalOptimizedModel::deserialize_compiled(*mixed, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::Decode);
}

}  // namespace
}  // namespace kestrune
