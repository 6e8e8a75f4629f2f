// Categorical training and prediction: every strategy end to end, the Fisher ranks, the
// canary-informed smoothing, the raw schema, and the errors training and prediction report.
#include <gtest/gtest.h>

#include "categorical/categorical_model.h"
#include "test_categorical_fixtures.h"

namespace kestrune {
namespace {

using namespace testing;

// Parameterised over strategy_cases(). Each TEST_P below runs once per case, and a case supplies
// at least a strategy and a task.
class EveryStrategy : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(EveryStrategy, TrainsAndPredictsRowsItNeverSaw) {
  const StrategyCase& c = GetParam();
  const CatData d = make_cat_data(600, 11);
  const CategoricalModel m = train_case(c, d);
  EXPECT_EQ(m.config().strategy, c.strategy);
  // The encoder variant must be a FisherEncoder exactly when the Fisher strategy was asked for.
  // Every other strategy ends up holding a table encoder.
  EXPECT_EQ(std::holds_alternative<FisherEncoder>(m.encoder()), c.strategy == CategoricalStrategy::Fisher);
  // The inner model is trained on the encoded table, so it needs one preprocessing entry per
  // encoded column and not one per raw column.
  EXPECT_EQ(m.inner().preprocessing().size(), encoded_width(m.encoder()));

  // Fits the training data better than the mean does.
  auto train_pred = m.predict_rows(columns_of(d.rows));
  ASSERT_TRUE(train_pred.ok()) << train_pred.error().message();
  // Classification cases are scored against d.classes and regression cases against d.values, so
  // the error sums use the target the case was trained on.
  const std::vector<double>& y = c.task == Task::Classification ? d.classes : d.values;
  double mean = 0.0, sse = 0.0, sst = 0.0;
  // The mean is built by adding v/n for each target rather than by summing first and dividing
  // once.
  for (double v : y) mean += v / static_cast<double>(y.size());
  for (size_t r = 0; r < y.size(); ++r) {
    sse += ((*train_pred)[r] - y[r]) * ((*train_pred)[r] - y[r]);
    sst += (y[r] - mean) * (y[r] - mean);
  }
  // sse below 0.8·sst means the training R² is above 0.2. For example, with sst = 100 the squared
  // error must come in under 80.
  EXPECT_LT(sse, 0.8 * sst);

  auto odd = m.predict_rows(columns_of(odd_rows()));
  ASSERT_TRUE(odd.ok()) << odd.error().message();
  EXPECT_EQ(odd->size(), odd_rows().size());
  // Only classification has probabilities. Here there are two columns for the binary class target,
  // while regression must return a PredictError instead.
  auto proba = m.predict_proba_rows(columns_of(odd_rows()));
  if (c.task == Task::Classification) {
    ASSERT_TRUE(proba.ok()) << proba.error().message();
    EXPECT_EQ(proba->n_rows, odd_rows().size());
    EXPECT_EQ(proba->width, 2u);
  } else {
    ASSERT_FALSE(proba.ok());
    EXPECT_TRUE(std::holds_alternative<PredictError>(proba.error().error));
  }
}

// An unseen category and a missing cell encode alike under every strategy (the unmatched
// dummy value, the priors, NaN), so the model must predict them alike.
TEST_P(EveryStrategy, UnseenCategoryPredictsAsMissing) {
  const CatData d = make_cat_data(400, 5);
  const CategoricalModel m = train_case(GetParam(), d);
  // Each row below matches one row in b, except that the unseen texts "atlantis", "nope" and "zz"
  // sit where b has missing cells.
  auto a = m.predict_rows(columns_of({{T("atlantis"), N(30), T("nope"), N(1)}, {T("lima"), N(50), T("zz"), N(0)}}));
  auto b = m.predict_rows(columns_of({{M(), N(30), M(), N(1)}, {T("lima"), N(50), M(), N(0)}}));
  ASSERT_TRUE(a.ok() && b.ok());
  // same_bits compares bit patterns, so a NaN against a number, or -0 against +0, would also fail.
  EXPECT_TRUE(same_bits(*a, *b));
}

// Nothing to predict is an empty answer, whatever the columns (a Fisher model included).
TEST_P(EveryStrategy, ZeroRowsGiveAnEmptyResult) {
  const CategoricalModel m = train_case(GetParam(), make_cat_data(200, 3));
  // There are two empty inputs. One is default columns with no column vectors at all, and the
  // other has n_rows 0 with four empty columns. Both must give an empty result and no column-count
  // error.
  for (const CategoricalColumns& none : {CategoricalColumns{}, CategoricalColumns{0, std::vector<CategoricalColumn>(4)}}) {
    auto p = m.predict_rows(none);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_TRUE(p->empty());
    if (GetParam().task == Task::Classification) {
      auto q = m.predict_proba_rows(none);
      ASSERT_TRUE(q.ok()) << q.error().message();
      EXPECT_EQ(q->n_rows, 0u);
    }
  }
}

// The same case is trained with the config's own core count and with two physical cores. The
// serialized IR must match text for text, so any result that depends on thread count would show up
// here.
TEST_P(EveryStrategy, SameModelForEveryThreadCount) {
  const CatData d = make_cat_data(500, 9);
  StrategyCase c = GetParam();
  CategoricalConfig cat;
  cat.strategy = c.strategy;
  TrainConfig one = train_config(c), two = train_config(c);
  two.physical_cores = 2;
  const std::vector<double>& y = c.task == Task::Classification ? d.classes : d.values;
  auto a = CategoricalModel::train(columns_of(d.rows), y, d.names, 1, NumericBins::automatic(), one, cat);
  auto b = CategoricalModel::train(columns_of(d.rows), y, d.names, 1, NumericBins::automatic(), two, cat);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->to_ir_json(false), b->to_ir_json(false));
}

// strategy_case_name turns each case into the instance's test name.
INSTANTIATE_TEST_SUITE_P(Strategies, EveryStrategy, ::testing::ValuesIn(strategy_cases()), strategy_case_name);

TEST(RawSchema, TextMakesACategoricalColumnAndMissingCellsANullableOne) {
  const CategoricalModel m = train_case(strategy_cases()[0], make_cat_data(300, 2));
  const auto& f = m.raw_features();
  ASSERT_EQ(f.size(), 4u);
  // Each entry is index, name, dtype, kind and the nullable flag. Text columns become categorical
  // strings. Only flag is marked non-nullable, which per the test name means the fixture never
  // leaves it missing.
  const std::vector<ir::InputFeature> want{{0, "city", "string", "categorical", true},
                                           {1, "age", "float64", "numeric", true},
                                           {2, "code", "string", "categorical", true},
                                           {3, "flag", "float64", "numeric", false}};
  EXPECT_EQ(f, want);
}

TEST(RawSchema, DefaultNamesAreFAndTheIndex) {
  CategoricalConfig cat;
  // Names are std::nullopt, so the model has to make up its own column names. The targets are 1, 2
  // and 3.
  auto m = CategoricalModel::train(columns_of({{T("a"), N(1)}, {T("b"), N(2)}, {T("a"), N(3)}}), {1, 2, 3},
                                   std::nullopt, 0, NumericBins::automatic(), TrainConfig{}, cat);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->raw_features()[1].name, "f1");
  // The encoder keeps the generated names for both raw columns, categorical and numeric alike.
  EXPECT_EQ(encoder_column_names(m->encoder()), (std::vector<std::string>{"f0", "f1"}));
}

TEST(FisherRanks, AscendingMeansAndTextOrderOnTies) {
  const std::string x = "x", b = "b", c = "c";
  // Categories come in as pointers paired with their means. Ranks follow ascending mean and break
  // ties by text. So x (0.2) gets 0, and b and c (both 0.7) get 1 and 2 because "b" < "c".
  const auto ranks = fisher_ranks({&c, &x, &b}, {0.7, 0.2, 0.7});
  EXPECT_EQ(ranks.at("x"), 0.0);
  EXPECT_EQ(ranks.at("b"), 1.0);
  EXPECT_EQ(ranks.at("c"), 2.0);
  // Total order: -0 before +0, NaN after everything.
  const std::string n = "n", z = "z", p = "p";
  // The means are +0 for p, NaN for n and -0 for z. A total order ranks z first, p next and n
  // last, where plain < would treat the zeros as equal and could not place NaN.
  const auto signed_zero = fisher_ranks({&p, &n, &z}, {0.0, std::nan(""), -0.0});
  EXPECT_EQ(signed_zero.at("z"), 0.0);
  EXPECT_EQ(signed_zero.at("p"), 1.0);
  EXPECT_EQ(signed_zero.at("n"), 2.0);
}

TEST(FisherEncoding, SmoothedMeansOrderTheCategories) {
  // Smoothing 0: x mean 0.2, b and c 0.7. The number and missing cells encode as NaN, the
  // passthrough column keeps its numbers.
  const auto cols = columns_of({{T("c"), N(1)}, {T("x"), N(2)}, {T("b"), N(3)}, {N(4), N(4)}, {M(), M()}});
  // Only column 0 is fitted with Fisher ranks and the smoothing is 0. The numeric and missing
  // cells in column 0 carry target 5.0 but add no category, so the specs hold only x, b and c.
  const FisherEncoder enc = FisherEncoder::fit(cols, {0.7, 0.2, 0.7, 5.0, 5.0}, {"k", "v"}, {0}, {}, 0.0);
  ASSERT_EQ(enc.specs.size(), 1u);
  EXPECT_EQ(enc.specs[0].ranks, (std::map<std::string, double, std::less<>>{{"x", 0.0}, {"b", 1.0}, {"c", 2.0}}));
  // Row 0 is a known category with a number, row 1 is an unseen category with a missing cell, and
  // row 2 swaps the cell kinds, a number in the text column and text in the numeric one.
  auto out = enc.transform_rows(columns_of({{T("b"), N(9)}, {T("new"), M()}, {N(1), T("t")}}));
  ASSERT_TRUE(out.ok());
  // The passthrough value 9 comes first and b's rank 1 second, so the encoded row puts passthrough
  // columns ahead of ranked ones.
  EXPECT_EQ(out->row(0), (std::vector<double>{9.0, 1.0}));
  EXPECT_TRUE(std::isnan(out->row(1)[0]) && std::isnan(out->row(1)[1]));
  EXPECT_TRUE(std::isnan(out->row(2)[0]) && std::isnan(out->row(2)[1]));
}

TEST(FisherEncoding, ColumnCountMustBeTheRawCount) {
  // Case 6 is used here as a Fisher case. It refuses both a row with five cells and a row with
  // three against the four trained columns, with the same message.
  const CategoricalModel m = train_case(strategy_cases()[6], make_cat_data(200, 4));
  for (const std::vector<CategoricalRow>& rows :
       {std::vector<CategoricalRow>{{T("oslo"), N(1), T("A"), N(1), T("extra")}},
        std::vector<CategoricalRow>{{T("oslo"), N(1), T("A")}}}) {
    auto p = m.predict_rows(columns_of(rows));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), "Prediction columns do not match the categorical training columns.");
  }
  // The table encoders ignore extra trailing columns.
  const CategoricalModel t = train_case(strategy_cases()[3], make_cat_data(200, 4));
  // Case 3's table encoder accepts a fifth trailing cell, but it still refuses a row that is too
  // short.
  EXPECT_TRUE(t.predict_rows(columns_of({{T("oslo"), N(1), T("A"), N(1), T("extra")}})).ok());
  EXPECT_FALSE(t.predict_rows(columns_of({{T("oslo"), N(1), T("A")}})).ok());
}

// A column whose categories carry no signal: y is the same for every category.
std::vector<CategoricalRow> no_signal_rows(size_t n) {
  std::vector<CategoricalRow> rows;
  // Column 0 alternates b and a by parity, and column 1 cycles c0 to c4. With a constant target
  // every category has the same mean.
  for (size_t r = 0; r < n; ++r) rows.push_back({T(r % 2 ? "a" : "b"), T("c" + std::to_string(r % 5))});
  return rows;
}

TEST(CanarySmoothing, NoSignalGetsTheLargestIncrease) {
  const auto cols = columns_of(no_signal_rows(40));
  const std::vector<double> flat(40, 3.0);
  for (double x : {20.0, 0.5, 0.0}) {
    // The function returns a smoothing value per listed column. With no signal both get base +
    // 4·max(base, 1). That gives 20 → 100, 0.5 → 4.5 and 0 → 4.
    const auto s = canary_informed_target_smoothing(cols, flat, {0, 1}, x);
    EXPECT_EQ(s.at(0), x + 4.0 * std::max(x, 1.0)) << x;
    EXPECT_EQ(s.at(1), x + 4.0 * std::max(x, 1.0)) << x;
  }
}

TEST(CanarySmoothing, StrongColumnsStayNearTheBase) {
  // Column 0 decides y; column 1 is noise. With base 0.5 the increase is at most 4.
  std::vector<CategoricalRow> rows;
  std::vector<double> y;
  for (size_t r = 0; r < 400; ++r) {
    // Column 0's label is r % 4, which fixes y = 10·(r % 4). Column 1 takes (r·7919) % 13. 7919 is
    // not a multiple of 13, so all 13 labels occur.
    rows.push_back({T("k" + std::to_string(r % 4)), T("n" + std::to_string((r * 7919) % 13))});
    y.push_back(static_cast<double>(r % 4) * 10.0);
  }
  const auto s = canary_informed_target_smoothing(columns_of(rows), y, {0, 1}, 0.5);
  EXPECT_GE(s.at(0), 0.5);
  EXPECT_LT(s.at(0), 0.6);
  EXPECT_GT(s.at(1), s.at(0));
  // With base 0.5 the largest increase gives 0.5 + 4·1 = 4.5, the no-signal value from the test
  // above.
  EXPECT_LE(s.at(1), 4.5);
}

TEST(CanarySmoothing, TargetEncodingUsesItAndDummyDoesNot) {
  const CatData d = make_cat_data(300, 8);
  const auto cols = columns_of(d.rows);
  const auto smoothing = canary_informed_target_smoothing(cols, d.values, {0, 2}, 20.0);
  TableCategoricalConfig table;
  table.target_smoothing = 20.0;
  table.smoothing_overrides = smoothing;
  // The encoder train_case builds for case 3 must equal a fit with base smoothing 20 plus the
  // canary overrides for columns 0 and 2.
  const CategoricalModel target = train_case(strategy_cases()[3], d);
  EXPECT_EQ(std::get<TableCategoricalEncoder>(target.encoder()),
            *TableCategoricalEncoder::fit(cols, d.values, d.names, table));
  // The config is reset so the dummy fit carries no smoothing overrides. Equality then shows that
  // dummy training did not apply any.
  table = TableCategoricalConfig{};
  table.strategy = TableCategoricalStrategy::Dummy;
  const CategoricalModel dummy = train_case(strategy_cases()[1], d);
  EXPECT_EQ(std::get<TableCategoricalEncoder>(dummy.encoder()),
            *TableCategoricalEncoder::fit(cols, d.values, d.names, table));
}

// name becomes the instance suffix, and message is the exact training error expected.
struct TrainFailure {
  const char* name;
  CategoricalStrategy strategy;
  double smoothing;
  const char* message;
};

class TrainFailures : public ::testing::TestWithParam<TrainFailure> {};

// The smoothing is checked for every strategy: Fisher and dummy too.
TEST_P(TrainFailures, RefusedWithTheEncoderMessage) {
  const CatData d = make_cat_data(100, 1);
  CategoricalConfig cat;
  cat.strategy = GetParam().strategy;
  // The bad value goes in with the raw training call, so the check cannot depend on what
  // train_case fills in.
  cat.target_smoothing = GetParam().smoothing;
  auto m = CategoricalModel::train(columns_of(d.rows), d.values, d.names, 1, NumericBins::automatic(), TrainConfig{},
                                   cat);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), GetParam().message);
}

// The message prints the value as -5, -1, -0.001, NaN and inf, with no trailing ".0".
INSTANTIATE_TEST_SUITE_P(
    Smoothing, TrainFailures,
    ::testing::Values(
        TrainFailure{"fisher_negative", CategoricalStrategy::Fisher, -5.0,
                     "target_smoothing must be finite and non-negative. Found -5."},
        TrainFailure{"fisher_nan", CategoricalStrategy::Fisher, std::nan(""),
                     "target_smoothing must be finite and non-negative. Found NaN."},
        TrainFailure{"fisher_inf", CategoricalStrategy::Fisher, std::numeric_limits<double>::infinity(),
                     "target_smoothing must be finite and non-negative. Found inf."},
        TrainFailure{"target_negative", CategoricalStrategy::Target, -0.001,
                     "target_smoothing must be finite and non-negative. Found -0.001."},
        TrainFailure{"dummy_negative", CategoricalStrategy::Dummy, -1.0,
                     "target_smoothing must be finite and non-negative. Found -1."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrainErrors, EachLayerReportsItsOwnError) {
  CategoricalConfig cat;
  // No rows; mismatched targets; a feature index beyond the columns; wrong name count.
  auto empty = CategoricalModel::train(CategoricalColumns{}, {}, std::nullopt, 0, NumericBins::automatic(), {}, cat);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "Categorical inputs cannot be empty.");
  const auto cols = columns_of({{T("a"), N(1)}, {T("b"), N(2)}});
  // Two rows against one target, and the message carries both counts.
  auto lengths = CategoricalModel::train(cols, {1.0}, std::nullopt, 0, NumericBins::automatic(), {}, cat);
  ASSERT_FALSE(lengths.ok());
  EXPECT_EQ(lengths.error().message(), "Categorical training rows/targets length mismatch: 2 rows vs 1 targets.");
  // Feature index 2 is out of range, since only indices 0 and 1 exist for two columns.
  cat.features = std::vector<uint64_t>{2};
  auto index = CategoricalModel::train(cols, {1, 2}, std::nullopt, 0, NumericBins::automatic(), {}, cat);
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(index.error().message(), "Invalid categorical feature index 2 for feature count 2.");
  // Cleared so the later calls again encode every column.
  cat.features.reset();
  auto names = CategoricalModel::train(cols, {1, 2}, std::vector<std::string>{"x"}, 0, NumericBins::automatic(), {},
                                       cat);
  ASSERT_FALSE(names.ok());
  // One name for two columns is reported by the table encoder layer, as a TableCategoricalError.
  EXPECT_TRUE(std::holds_alternative<TableCategoricalError>(names.error().error));
  // The inner training's own error passes through: a non-finite regression target.
  for (CategoricalStrategy s : {CategoricalStrategy::Dummy, CategoricalStrategy::Target, CategoricalStrategy::Fisher}) {
    cat.strategy = s;
    // The NaN target gets through encoding and fails in the inner training, so the error must be a
    // TrainError under each of the three strategies.
    auto nan_target = CategoricalModel::train(cols, {1, std::nan("")}, std::nullopt, 0, NumericBins::automatic(), {},
                                              cat);
    ASSERT_FALSE(nan_target.ok());
    EXPECT_TRUE(std::holds_alternative<TrainError>(nan_target.error().error)) << nan_target.error().message();
  }
}

// An ID-like column under dummy encoding fails with its name instead of exhausting memory.
TEST(TrainErrors, DummyWidthBeyondMemory) {
  constexpr size_t n = 300000;
  CategoricalColumns cols;
  cols.n_rows = n;
  // One text column whose 300000 rows each have their own dictionary entry, so every category
  // appears exactly once.
  cols.columns.resize(1);
  for (size_t r = 0; r < n; ++r) {
    cols.columns[0].dictionary.push_back(std::to_string(r));
    cols.columns[0].codes.push_back(static_cast<int32_t>(r));
  }
  CategoricalConfig cat;
  cat.strategy = CategoricalStrategy::Dummy;
  auto m = CategoricalModel::train(cols, std::vector<double>(n, 0.0), std::vector<std::string>{"user_id"}, 1,
                                   NumericBins::automatic(), TrainConfig{}, cat);
  ASSERT_FALSE(m.ok());
  const auto* e = std::get_if<TableCategoricalError>(&m.error().error);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, TableCategoricalError::Kind::EncodedTableTooLarge);
  EXPECT_EQ(e->name, "user_id");
  // The error names the column as "user_id", and its column field is expected to equal n.
  EXPECT_EQ(e->column, n);
}

}  // namespace
}  // namespace kestrune
