// Weighted regression forests: a member's bootstrap rows weigh their row weight once per
// draw, and the out-of-bag score is the weighted R^2.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>
#include <vector>

#include "common/hash.h"
#include "data/table.h"
#include "ensemble/bootstrap.h"
#include "ensemble/forest_train.h"
#include "ensemble/sampled_table.h"
#include "predict/model.h"
#include "training/training.h"

namespace kestrune {
namespace {

// A weighted table plus its own copy of the weights, for the brute-force sums.
struct Weighted {
  Table table;
  std::vector<double> w;
};

// fmix64 scrambles r * 977 + 3, and disjoint bit ranges of the result give x0 in 0.0..9.9, x1 in
// 0..49, a noise step of 0.25 * (0..6), and a weight 0.25 + 0.5 * (0..7), spanning 0.25 to 3.75.
Weighted make_weighted(size_t n) {
  std::vector<std::vector<double>> cols(2, std::vector<double>(n));
  std::vector<double> y(n), w(n);
  for (size_t r = 0; r < n; ++r) {
    const uint64_t h = fmix64(r * 977 + 3);
    cols[0][r] = static_cast<double>(h % 100) / 10.0;
    cols[1][r] = static_cast<double>((h >> 20) % 50);
    // y = 2 x0, plus 3 when x1 > 20, plus up to 1.5 of hashed noise.
    y[r] = cols[0][r] * 2.0 + (cols[1][r] > 20 ? 3.0 : 0.0) + static_cast<double>((h >> 40) % 7) * 0.25;
    w[r] = 0.25 + static_cast<double>((h >> 50) % 8) * 0.5;
  }
  Table t = Table::from_dense_columns(std::move(cols), std::move(y), n, 0, NumericBins::automatic());
  auto r = Table::with_weights(std::move(t), w);
  // Attaching weights returns a result that must succeed for the test to continue.
  EXPECT_TRUE(r.ok());
  return {std::move(*r), std::move(w)};
}

// Five regression trees, depth 4, seed 7, one core, with the out-of-bag score turned on.
TrainConfig forest_config() {
  TrainConfig c;
  c.algorithm = TrainAlgorithm::Rf;
  c.task = Task::Regression;
  c.n_trees = 5;
  c.physical_cores = 1;
  c.max_depth = 4;
  c.seed = 7;
  c.compute_oob = true;
  return c;
}

TEST(WeightedForest, MemberRootWeighsEachRowOncePerDrawAndOobIsWeighted) {
  const Weighted d = make_weighted(80);
  const size_t n = d.w.size();
  auto trained = train(d.table, forest_config());
  ASSERT_TRUE(trained.ok()) << trained.error().message();
  const RandomForest& f = std::get<RandomForest>(trained->variant());
  ASSERT_EQ(f.trees.size(), 5u);
  std::vector<double> sum(n, 0.0);
  std::vector<size_t> count(n, 0);
  for (size_t i = 0; i < f.trees.size(); ++i) {
    const auto& tree = std::get<DecisionTreeRegressor>(f.trees[i].variant());
    const TreeNodes& nodes = tree.structure.nodes;
    ASSERT_EQ(nodes.weight.size(), nodes.size());
    // The root's weight and value: every draw adds the row's weight (sums in draw order).
    const BootstrapSample s = BootstrapSampler::sample_with_oob(n, member_seed(7, i));
    double weight = 0.0, wy = 0.0;
    // A row drawn twice adds its weight twice; weight 1.75 drawn twice contributes 3.5 to the root
    // weight.
    for (uint32_t r : s.rows) weight += d.w[r], wy += d.w[r] * d.table.target_value(r);
    EXPECT_NEAR(nodes.weight[tree.structure.root], weight, 1e-12 * weight);
    // The root value is the weighted mean of the drawn targets, checked with a relative tolerance.
    EXPECT_NEAR(nodes.value[tree.structure.root], wy / weight, 1e-12 * std::abs(wy / weight));
    for (uint32_t r : s.oob) {
      const uint32_t one[1] = {r};
      // Each out-of-bag row is predicted alone through a one-row SampledTable, and the tree's
      // predictions are summed per row.
      sum[r] += f.trees[i].predict_table(SampledTable(d.table, one))[0];
      count[r] += 1;
    }
  }
  // The weighted mean of y, taken only over rows that were out of bag for at least one tree.
  double weight = 0.0, wy = 0.0;
  for (size_t r = 0; r < n; ++r)
    if (count[r]) weight += d.w[r], wy += d.w[r] * d.table.target_value(r);
  const double mean = wy / weight;
  double tot = 0.0, res = 0.0;
  for (size_t r = 0; r < n; ++r) {
    if (!count[r]) continue;
    const double y = d.table.target_value(r);
    // Each row's out-of-bag prediction is the average over the trees that did not draw it.
    const double e = y - sum[r] / static_cast<double>(count[r]);
    tot += d.w[r] * (y - mean) * (y - mean);
    res += d.w[r] * e * e;
  }
  ASSERT_TRUE(f.oob_score.has_value());
  // The stored score must equal the weighted R^2, 1 - res / tot.
  EXPECT_NEAR(*f.oob_score, 1.0 - res / tot, 1e-12);
}

}  // namespace
}  // namespace kestrune
