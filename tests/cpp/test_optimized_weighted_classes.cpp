// Classification trees trained with row weights answer probabilities from their leaves' class
// weights on every road: the model's table walk, its lowered row predictor and the optimized
// runtime, for binary, multiway and oblivious trees and forests of them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_optimized_fixtures.h"

namespace kestrune::testing {
namespace {

// The probability rows a tree's leaves can answer: each leaf's class weights normalised.
std::vector<std::vector<double>> leaf_rows(const DecisionTreeClassifier& tree) {
  std::vector<std::vector<double>> out;
  auto add = [&](std::span<const double> w) {
    double sum = 0.0;
    for (double x : w) sum += x;
    std::vector<double> row;
    for (double x : w) row.push_back(x / sum);
    out.push_back(row);
  };
  const ClassifierStructure& s = tree.structure;
  if (s.oblivious) {
    for (const auto& w : s.levels.leaf_class_weights)
      if (!w.empty()) add(w);
  } else {
    for (uint32_t i = 0; i < s.nodes.size(); ++i)
      if (s.nodes.kind[i] == NodeKind::Leaf) add(s.nodes.class_weights_of(i));
  }
  return out;
}

TEST(WeightedClassifierRoads, ProbabilitiesComeFromClassWeights) {
  // Fractional weights, heavier for class 0: counts and weights give other probabilities.
  std::mt19937_64 gen(4);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const size_t n = 400;
  std::vector<std::vector<double>> cols(3), rows;
  std::vector<double> y, w;
  for (size_t r = 0; r < n; ++r) {
    std::vector<double> row;
    for (size_t f = 0; f < 3; ++f) {
      const double v = u(gen) < 0.08 ? std::numeric_limits<double>::quiet_NaN() : std::floor(u(gen) * 9.0);
      cols[f].push_back(v);
      row.push_back(v);
    }
    rows.push_back(row);
    const double s = (std::isnan(row[0]) ? 4.0 : row[0]) + (std::isnan(row[1]) ? 4.0 : row[1]) + 6.0 * u(gen);
    y.push_back(s < 7 ? 0.0 : (s < 11 ? 1.0 : 2.0));
    w.push_back(y.back() == 0.0 ? 2.5 + u(gen) : 0.2 + u(gen));
  }
  auto t = Table::with_weights(Table::from_dense_columns(cols, y, n, 0, NumericBins::automatic()), w);
  ASSERT_TRUE(t.ok());
  const RowBatch batch = RowBatch::from_rows(rows);
  struct Case {
    std::string name;
    TrainAlgorithm algorithm;
    TreeType tree_type;
  };
  for (const Case& c : {Case{"cart", TrainAlgorithm::Dt, TreeType::Cart}, Case{"c45", TrainAlgorithm::Dt, TreeType::C45},
                        Case{"oblivious", TrainAlgorithm::Dt, TreeType::Oblivious},
                        Case{"forest", TrainAlgorithm::Rf, TreeType::Cart},
                        Case{"oblivious forest", TrainAlgorithm::Rf, TreeType::Oblivious}}) {
    SCOPED_TRACE(c.name);
    TrainConfig cfg;
    cfg.task = Task::Classification;
    cfg.algorithm = c.algorithm;
    cfg.tree_type = c.tree_type;
    cfg.max_depth = 4;
    cfg.n_trees = c.algorithm == TrainAlgorithm::Rf ? std::optional<size_t>(4) : std::nullopt;
    cfg.physical_cores = 1;
    auto m = train(*t, cfg);
    ASSERT_TRUE(m.ok());
    auto walked = m->predict_proba_table(*t);
    auto lowered = m->predict_proba_rows(batch);
    auto om = OptimizedModel::create(*m, 1, std::nullopt);
    ASSERT_TRUE(walked.ok() && lowered.ok() && om.ok());
    auto optimized = om->predict_proba_rows(batch);
    ASSERT_TRUE(optimized.ok());
    EXPECT_TRUE(same_bits(walked->values, lowered->values));
    EXPECT_TRUE(same_bits(walked->values, optimized->values));
    if (c.algorithm != TrainAlgorithm::Dt) continue;
    // Each row's answer is one leaf's class weights normalised.
    const std::vector<std::vector<double>> leaves = leaf_rows(std::get<DecisionTreeClassifier>(m->variant()));
    ASSERT_FALSE(leaves.empty());
    const size_t k = walked->width;
    for (size_t r = 0; r < n; ++r) {
      const std::vector<double> got(walked->values.begin() + r * k, walked->values.begin() + (r + 1) * k);
      bool found = false;
      for (const auto& leaf : leaves) found = found || same_bits(got, leaf);
      ASSERT_TRUE(found) << "row " << r;
    }
  }
}

}  // namespace
}  // namespace kestrune::testing
