// The optimized runtime against Model: every model kind (boosting with each link), every input
// road, 1 and 2 threads, with missing values and values training never saw, and with
// missing-value tests compiled for listed features only. Results must be bit-identical.
#include <gtest/gtest.h>

#include <map>

#include "test_optimized_fixtures.h"

namespace kestrune::testing {
namespace {

// Turns row-major rows into columns keyed "f0", "f1" and so on, one value per row; each row must
// hold at least n_features values, and with zero rows every key still exists with an empty column.
NamedColumns named_columns(const std::vector<std::vector<double>>& rows, size_t n_features) {
  NamedColumns cols;
  for (size_t f = 0; f < n_features; ++f) {
    std::vector<double>& c = cols["f" + std::to_string(f)];
    for (const auto& row : rows) c.push_back(row[f]);
  }
  return cols;
}

// One model is trained per kind on 700 rows with seed 11; a kind that cannot be trained is skipped
// with the reason training gave.
class OptimizedMatchesModel : public ::testing::TestWithParam<ModelKind> {
 protected:
  static void SetUpTestSuite() {}
  // SetUp runs before each TEST_P, so every test of a kind trains its own model; a skip here stops
  // the test before its body runs.
  void SetUp() override {
    trained_ = train_kind(GetParam(), make_opt_data(700, 11));
    if (!trained_.model) GTEST_SKIP() << trained_.skip;
  }
  TrainedModel trained_;
};

TEST_P(OptimizedMatchesModel, EveryInputRoadAndThreadCount) {
  const Model& model = *trained_.model;
  const bool classification = model.class_labels().has_value();
  const size_t n_features = model.preprocessing().size();
  // Each runtime is built and compared at both thread counts so that splitting work across the
  // pool cannot change a bit.
  for (uint64_t threads : {1u, 2u}) {
    auto om = OptimizedModel::create(model, threads, std::nullopt);
    ASSERT_TRUE(om.ok()) << om.error().message();
    // The counts cover an empty batch, one and two rows and two larger batches, and each count
    // draws a different seed so the inputs differ.
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{255}, size_t{10000}}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", rows " + std::to_string(n));
      const OptData d = make_opt_data(n, 1000 + n, /*odd=*/true);
      const RowBatch rows = RowBatch::from_rows(d.rows);

      auto want = model.predict_rows(rows);
      auto got = om->predict_rows(rows);
      ASSERT_TRUE(want.ok() && got.ok());
      // same_bits compares bit patterns, so equal NaNs pass and -0.0 against 0.0 would fail.
      EXPECT_TRUE(same_bits(*want, *got)) << "predict_rows";

      // The columns are built fresh for each call, so neither prediction can see the other's
      // input.
      auto want_cols = model.predict_named_columns(named_columns(d.rows, n_features));
      auto got_cols = om->predict_named_columns(named_columns(d.rows, n_features));
      ASSERT_TRUE(want_cols.ok() && got_cols.ok());
      EXPECT_TRUE(same_bits(*want_cols, *got_cols)) << "predict_named_columns";

      // The InferenceTable is binned with the model's own preprocessing; Model::predict_table
      // returns its values directly while the optimized call returns a result to check.
      auto table = InferenceTable::from_rows(rows, model.preprocessing());
      ASSERT_TRUE(table.ok());
      auto got_table = om->predict_table(*table);
      ASSERT_TRUE(got_table.ok());
      EXPECT_TRUE(same_bits(model.predict_table(*table), *got_table)) << "predict_table";

      // Zero rows and one row are skipped before a Table is built from them; the labels are all
      // zero and automatic bins are chosen, so the bins differ from the model's.
      if (n >= 2) {  // a caller's Table of other bins: read through its raw values
        auto own = Table::with_options(rows, std::vector<double>(n, 0.0), 0, NumericBins::automatic());
        ASSERT_TRUE(own.ok());
        auto want_t = model.predict_input_table(*own, nullptr);
        auto got_t = om->predict_input_table(*own, nullptr);
        ASSERT_TRUE(want_t.ok() && got_t.ok());
        EXPECT_TRUE(same_bits(*want_t, *got_t)) << "predict_input_table";
      }

      // Only classifiers carry class labels, so that decides which branch runs.
      if (classification) {
        auto want_p = model.predict_proba_rows(rows);
        auto got_p = om->predict_proba_rows(rows);
        ASSERT_TRUE(want_p.ok() && got_p.ok());
        // Width and row count are compared apart from the values, since same_bits sees only the
        // flat value vector.
        EXPECT_EQ(want_p->width, got_p->width);
        EXPECT_EQ(want_p->n_rows, got_p->n_rows);
        EXPECT_TRUE(same_bits(want_p->values, got_p->values)) << "predict_proba_rows";
        auto want_pt = model.predict_proba_table(*table);
        auto got_pt = om->predict_proba_table(*table);
        ASSERT_TRUE(want_pt.ok() && got_pt.ok());
        EXPECT_TRUE(same_bits(want_pt->values, got_pt->values)) << "predict_proba_table";
      } else {
        // A regressor must refuse probabilities with this exact error kind rather than return
        // values.
        auto p = om->predict_proba_rows(rows);
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().kind, PredictError::Kind::ProbabilityPredictionRequiresClassification);
      }
    }
  }
}

// The training table is binned exactly as the model: both read its own bins.
TEST_P(OptimizedMatchesModel, TrainingTableThroughItsBins) {
  // trained_.table is the table the model was trained on, so its bins are the model's own.
  const Model& model = *trained_.model;
  auto om = OptimizedModel::create(model, 2, std::nullopt);
  ASSERT_TRUE(om.ok());
  auto want = model.predict_input_table(*trained_.table, nullptr);
  auto got = om->predict_input_table(*trained_.table, nullptr);
  ASSERT_TRUE(want.ok() && got.ok());
  EXPECT_TRUE(same_bits(*want, *got));
  if (model.class_labels()) {
    auto want_p = model.predict_proba_input_table(*trained_.table, nullptr);
    auto got_p = om->predict_proba_input_table(*trained_.table, nullptr);
    ASSERT_TRUE(want_p.ok() && got_p.ok());
    EXPECT_TRUE(same_bits(want_p->values, got_p->values));
  }
}

// A runtime rebuilt from its own stored parts predicts as the lowered one.
TEST_P(OptimizedMatchesModel, FromPartsPredictsAsLowered) {
  const Model& model = *trained_.model;
  auto om = OptimizedModel::create(model, 1, std::nullopt);
  ASSERT_TRUE(om.ok());
  // The rebuild gets two threads against one for the original, and equal runtimes show from_parts
  // keeps the stored records as given.
  auto again = OptimizedModel::from_parts(om->model(), om->used_feature_indices(), om->runtime(), 2);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->runtime(), om->runtime());
  // 3000 rows with odd values are enough to reach the pool's batch path at two threads.
  const OptData d = make_opt_data(3000, 5, true);
  const RowBatch rows = RowBatch::from_rows(d.rows);
  EXPECT_TRUE(same_bits(*om->predict_rows(rows), *again->predict_rows(rows)));
}

// Missing-value tests compiled only for the features that hold missing values (a, the flag and
// e): the same answers, through the batch and the few-rows paths.
TEST_P(OptimizedMatchesModel, MissingFeaturesListed) {
  const Model& model = *trained_.model;
  const OptData d = make_opt_data(1500, 21);
  for (uint64_t threads : {1u, 2u}) {
    // Features 0, 3 and 5 are the ones listed for missing-value tests.
    auto om = OptimizedModel::create(model, threads, std::vector<size_t>{0, 3, 5});
    ASSERT_TRUE(om.ok());
    // Three rows and all 1500 rows are the sizes that send prediction down the few-rows and the
    // batch paths named above.
    for (size_t n : {size_t{3}, d.rows.size()}) {
      const RowBatch rows = RowBatch::from_rows(std::vector<std::vector<double>>(d.rows.begin(), d.rows.begin() + n));
      auto got = om->predict_rows(rows);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(same_bits(*model.predict_rows(rows), *got));
      // Probabilities are compared only for classifiers, since regressors refuse them.
      if (model.class_labels()) {
        auto got_p = om->predict_proba_rows(rows);
        ASSERT_TRUE(got_p.ok());
        EXPECT_TRUE(same_bits(model.predict_proba_rows(rows)->values, got_p->values));
      }
    }
  }
}

// kind_name gives each instance its readable name.
INSTANTIATE_TEST_SUITE_P(Kinds, OptimizedMatchesModel, ::testing::ValuesIn(all_model_kinds()), kind_name);

}  // namespace
}  // namespace kestrune::testing
