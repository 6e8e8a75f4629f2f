// End to end with the learners: a tree trained on a Table predicts the training rows the same
// from the table's own bins (predict_table) and from the raw values (predict_rows, named
// columns), because inference maps raw values onto the captured training bins.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "data/table.h"
#include "test_predict_fixtures.h"

namespace kestrune {
namespace {

using testing::kNaN;

struct Data {
  std::vector<std::vector<double>> rows;
  std::vector<double> class_targets, value_targets;
};

// Six features: four numeric (with NaNs, repeated values and a heavy tail), one binary with
// missing values, one numeric with few distinct values.
Data make_data(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> die(0, 9);
  Data d;
  for (size_t r = 0; r < n; ++r) {
    std::vector<double> row(6);
    for (size_t f = 0; f < 4; ++f) row[f] = die(rng) == 0 ? kNaN : normal(rng) * (f == 3 ? 100.0 : 1.0);
    row[4] = die(rng) == 0 ? kNaN : static_cast<double>(die(rng) % 2);
    row[5] = static_cast<double>(die(rng) % 4);
    const double signal = (std::isnan(row[0]) ? 0.5 : std::sin(2.0 * row[0])) + (row[4] == 1.0 ? 0.7 : -0.2) +
                          0.3 * row[5] + (std::isnan(row[1]) ? 0.0 : row[1] * 0.5) + 0.2 * normal(rng);
    d.class_targets.push_back(signal > 0.8 ? 2.0 : signal > 0.0 ? 1.0 : 0.0);
    d.value_targets.push_back(signal);
    d.rows.push_back(std::move(row));
  }
  return d;
}

NamedColumns named(const std::vector<std::vector<double>>& rows) {
  NamedColumns out;
  for (size_t f = 0; f < rows[0].size(); ++f) {
    std::vector<double> col;
    for (const auto& row : rows) col.push_back(row[f]);
    out[feature_name(f)] = std::move(col);
  }
  return out;
}

struct TrainedCase {
  TreeType type;
  size_t canaries;
};

class TrainedTrees : public ::testing::TestWithParam<TrainedCase> {};

TEST_P(TrainedTrees, ClassifierPredictsTrainingRowsAlikeFromBinsAndRawValues) {
  const Data d = make_data(3000, 5);
  auto table = Table::with_options(RowBatch::from_rows(d.rows), d.class_targets, GetParam().canaries,
                                   NumericBins::automatic());
  ASSERT_TRUE(table.ok());
  TreeOptions o;
  o.max_depth = 7;
  auto tree = train_classifier(*table, GetParam().type, Criterion::Gini, Parallel(), o);
  ASSERT_TRUE(tree.ok());
  const Model m(std::move(tree).value());
  ASSERT_GT(m.used_feature_count(), 1u);  // the tree really splits

  const std::vector<double> from_bins = m.predict_table(*table);
  auto from_rows = m.predict_rows(RowBatch::from_rows(d.rows));
  auto from_named = m.predict_named_columns(named(d.rows));
  ASSERT_TRUE(from_rows.ok());
  ASSERT_TRUE(from_named.ok());
  EXPECT_EQ(*from_rows, from_bins);
  EXPECT_EQ(*from_named, from_bins);

  auto proba_bins = m.predict_proba_table(*table);
  auto proba_rows = m.predict_proba_rows(RowBatch::from_rows(d.rows));
  ASSERT_TRUE(proba_bins.ok() && proba_rows.ok());
  EXPECT_EQ(proba_rows->width, 3u);
  EXPECT_EQ(proba_rows->values, proba_bins->values);

  // The tree learned something: most training rows get their own class.
  size_t correct = 0;
  for (size_t r = 0; r < from_bins.size(); ++r) correct += from_bins[r] == d.class_targets[r];
  EXPECT_GT(correct, from_bins.size() * 6 / 10);
}

TEST_P(TrainedTrees, RegressorPredictsTrainingRowsAlikeFromBinsAndRawValues) {
  const Data d = make_data(3000, 9);
  auto table = Table::with_options(RowBatch::from_rows(d.rows), d.value_targets, GetParam().canaries,
                                   NumericBins::automatic());
  ASSERT_TRUE(table.ok());
  TreeOptions o;
  o.max_depth = 7;
  auto tree = train_regressor(*table, GetParam().type, Criterion::Mean, Parallel(), o);
  ASSERT_TRUE(tree.ok());
  const Model m(std::move(tree).value());
  ASSERT_GT(m.used_feature_count(), 1u);
  const std::vector<double> from_bins = m.predict_table(*table);
  auto from_rows = m.predict_rows(RowBatch::from_rows(d.rows));
  ASSERT_TRUE(from_rows.ok());
  EXPECT_EQ(*from_rows, from_bins);
  // Unseen rows: the raw-value walk and the binned road agree as well.
  const Data fresh = make_data(2000, 77);
  auto direct = m.predict_rows(RowBatch::from_rows(fresh.rows));
  auto inference = InferenceTable::from_rows(RowBatch::from_rows(fresh.rows), m.preprocessing());
  ASSERT_TRUE(direct.ok() && inference.ok());
  EXPECT_EQ(*direct, m.predict_table(*inference));
}

// A caller's Table. The training table itself is read through its own bins; a table built
// from other rows (other bins, canary columns of its own) is mapped from its raw values like
// those rows; another feature count is refused; a table named like the model is matched by
// name.
TEST_P(TrainedTrees, InputTablesPredictLikeTheirRows) {
  const Data d = make_data(2000, 21);
  auto table = Table::with_options(RowBatch::from_rows(d.rows), d.value_targets, GetParam().canaries,
                                   NumericBins::automatic());
  ASSERT_TRUE(table.ok());
  TreeOptions o;
  o.max_depth = 7;
  auto tree = train_regressor(*table, GetParam().type, Criterion::Mean, Parallel(), o);
  ASSERT_TRUE(tree.ok());
  Model m(std::move(tree).value());
  auto own = m.predict_input_table(*table, nullptr);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, m.predict_table(*table));

  const Data fresh = make_data(500, 22);
  auto expected = m.predict_rows(RowBatch::from_rows(fresh.rows));
  ASSERT_TRUE(expected.ok());
  for (size_t canaries : {0, 2}) {
    for (NumericBins bins : {NumericBins::automatic(), NumericBins::fixed(7)}) {
      auto other = Table::with_options(RowBatch::from_rows(fresh.rows), std::vector<double>(500, 0.0), canaries, bins);
      ASSERT_TRUE(other.ok());
      auto p = m.predict_input_table(*other, nullptr);
      ASSERT_TRUE(p.ok()) << p.error().message();
      EXPECT_EQ(*p, *expected) << "canaries " << canaries;
      // Reading the other table's own bins is what went wrong before.
      if (canaries == 0 && bins.is_auto()) EXPECT_NE(m.predict_table(*other), *expected);
    }
  }

  for (size_t width : {1, 5, 7}) {
    std::vector<std::vector<double>> rows(3, std::vector<double>(width, 1.0));
    auto narrow = Table::with_options(RowBatch::from_rows(rows), {0.0, 0.0, 0.0}, 2, NumericBins::automatic());
    ASSERT_TRUE(narrow.ok());
    auto p = m.predict_input_table(*narrow, nullptr);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(),
              "Inference input has " + std::to_string(width) + " features, but the model expects 6.");
  }

  // Names: the model's are a..f; a table with the columns reversed and named so.
  m.set_feature_names({"a", "b", "c", "d", "e", "f"});
  std::vector<std::vector<double>> reversed = fresh.rows;
  for (auto& row : reversed) std::reverse(row.begin(), row.end());
  auto rtable = Table::with_options(RowBatch::from_rows(reversed), std::vector<double>(500, 0.0), 0,
                                    NumericBins::automatic());
  ASSERT_TRUE(rtable.ok());
  const std::vector<std::string> rnames{"f", "e", "d", "c", "b", "a"};
  auto by_name = m.predict_input_table(*rtable, &rnames);
  ASSERT_TRUE(by_name.ok());
  EXPECT_EQ(*by_name, *expected);
  const std::vector<std::string> wrong{"f", "e", "d", "c", "b", "z"};
  EXPECT_EQ(m.predict_input_table(*rtable, &wrong).error().message(), "Missing required feature 'a'.");
  // The training table with the model's names in the model's order keeps its own bins.
  const std::vector<std::string> same{"a", "b", "c", "d", "e", "f"};
  EXPECT_EQ(*m.predict_input_table(*table, &same), *own);
}

INSTANTIATE_TEST_SUITE_P(Types, TrainedTrees,
                         ::testing::Values(TrainedCase{TreeType::Cart, 0}, TrainedCase{TreeType::Cart, 1},
                                           TrainedCase{TreeType::Randomized, 0}),
                         [](const ::testing::TestParamInfo<TrainedCase>& i) {
                           return std::string(i.param.type == TreeType::Cart ? "cart" : "randomized") + "_canaries" +
                                  std::to_string(i.param.canaries);
                         });

}  // namespace
}  // namespace kestrune
