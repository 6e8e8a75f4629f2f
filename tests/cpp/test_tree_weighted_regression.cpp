// Weighted regression trees: the learner against brute-force twins (weighted SSE split,
// weighted median leaf), integer weights against row copies for every deterministic path,
// and unit weights against no weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "data/table.h"
#include "tree/impurity.h"
#include "tree/learners/regressor.h"

namespace kestrune {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Table make_table(std::vector<std::vector<double>> columns, std::vector<double> y) {
  const size_t n = y.size();
  return Table::from_dense_columns(std::move(columns), std::move(y), n, 0, NumericBins::automatic());
}

Table weighted(Table t, std::vector<double> w) {
  auto r = Table::with_weights(std::move(t), std::move(w));
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

DecisionTreeRegressor train(const Table& t, const TreeOptions& o, Criterion crit, TreeType type = TreeType::Cart) {
  auto r = train_regressor(t, type, crit, Parallel(), o);
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

TreeOptions no_canaries() {
  TreeOptions o;
  o.canary_filter = CanaryFilter::top(0);
  return o;
}

// Small integer-valued data (every value its own bin) with optional missing cells.
struct Data {
  std::vector<std::vector<double>> columns;
  std::vector<double> y;
  std::vector<double> w;  // integer weights 1..4
};

Data make_data(size_t n, size_t columns, double missing_share, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(0, 15), weight(1, 4), target(-20, 20);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d;
  d.columns.assign(columns, {});
  for (size_t i = 0; i < n; ++i) {
    double signal = 0.0;
    for (size_t c = 0; c < columns; ++c) {
      const double x = value(rng);
      signal += (c + 1) * x;
      d.columns[c].push_back(u(rng) < missing_share ? kNaN : x);
    }
    d.y.push_back(std::round(signal / 4.0) + target(rng));
    d.w.push_back(weight(rng));
  }
  return d;
}

// Every row repeated as many times as its weight, in row order.
Data copies(const Data& d) {
  Data out;
  out.columns.assign(d.columns.size(), {});
  for (size_t i = 0; i < d.y.size(); ++i)
    for (int k = 0; k < static_cast<int>(d.w[i]); ++k) {
      for (size_t c = 0; c < d.columns.size(); ++c) out.columns[c].push_back(d.columns[c][i]);
      out.y.push_back(d.y[i]);
    }
  return out;
}

bool close(double a, double b, double tol) {
  return tol == 0.0 ? a == b : std::abs(a - b) <= tol * std::max(1.0, std::abs(b));
}

// Oblivious trees: the same levels and (within tol) leaf values; the weighted tree's leaf
// weights are the other's sample counts.
void expect_same_levels(const RegressionObliviousStructure& a, const RegressionObliviousStructure& b, double tol,
                        const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(a.levels.size(), b.levels.size());
  EXPECT_GE(a.levels.size(), 2u);  // the case grows a tree, not a stump
  for (size_t i = 0; i < a.levels.size(); ++i) {
    EXPECT_EQ(a.levels[i].feature_index, b.levels[i].feature_index) << "level " << i;
    EXPECT_EQ(a.levels[i].threshold_bin, b.levels[i].threshold_bin) << "level " << i;
  }
  ASSERT_EQ(a.leaf_values.size(), b.leaf_values.size());
  ASSERT_EQ(a.leaf_weights.size(), a.leaf_values.size());
  EXPECT_TRUE(b.leaf_weights.empty());
  for (size_t i = 0; i < a.leaf_values.size(); ++i) {
    EXPECT_TRUE(close(a.leaf_values[i], b.leaf_values[i], tol)) << "leaf " << i;
    EXPECT_EQ(a.leaf_weights[i], static_cast<double>(b.leaf_sample_counts[i])) << "leaf " << i;
  }
}

// The two trees have the same shape, tests and (within tol, relative) node values; weight[i]
// of `a` is the sample count of `b`.
void expect_same_tree(const TreeNodes& a, const TreeNodes& b, double tol, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_GE(a.size(), 7u);  // the case grows a tree, not a stump
  ASSERT_EQ(a.weight.size(), a.size());
  EXPECT_TRUE(b.weight.empty());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.kind[i] != b.kind[i]) {
      // An oblique cut that parts the node's rows exactly as an axis-aligned one ties with it,
      // and rounding picks either: the same gain and the same children's weights.
      ASSERT_TRUE(a.kind[i] != NodeKind::Leaf && b.kind[i] != NodeKind::Leaf) << "node " << i;
      EXPECT_NEAR(a.gain[i], b.gain[i], 1e-9 * std::abs(b.gain[i])) << "node " << i;
      EXPECT_EQ(a.weight[a.left_child[i]], static_cast<double>(b.sample_count[b.left_child[i]])) << "node " << i;
    } else {
      EXPECT_EQ(a.feature_index[i], b.feature_index[i]) << "node " << i;
      EXPECT_EQ(a.threshold_bin[i], b.threshold_bin[i]) << "node " << i;
      EXPECT_EQ(a.missing_direction[i], b.missing_direction[i]) << "node " << i;
    }
    EXPECT_EQ(a.left_child[i], b.left_child[i]) << "node " << i;
    EXPECT_EQ(a.weight[i], static_cast<double>(b.sample_count[i])) << "node " << i;
    if (tol == 0.0)
      EXPECT_EQ(a.value[i], b.value[i]) << "node " << i;
    else
      EXPECT_NEAR(a.value[i], b.value[i], tol * std::max(1.0, std::abs(b.value[i]))) << "node " << i;
  }
}

// ---- brute-force twins

// The best weighted-SSE split of one column whose values are 0..15 (bin = value), computed
// literally: each side's weighted mean, then sum w (y - mean)^2.
struct BruteSplit {
  double threshold = -1.0;
  double gain = -1.0;
};

double weighted_sse(const std::vector<double>& y, const std::vector<double>& w) {
  double total = 0.0, sum = 0.0;
  for (size_t i = 0; i < y.size(); ++i) total += w[i], sum += w[i] * y[i];
  const double mean = sum / total;
  double loss = 0.0;
  for (size_t i = 0; i < y.size(); ++i) loss += w[i] * (y[i] - mean) * (y[i] - mean);
  return loss;
}

BruteSplit brute_best_split(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& w,
                            size_t min_leaf) {
  BruteSplit best;
  const double parent = weighted_sse(y, w);
  for (double t = 0.0; t < 15.0; t += 1.0) {
    std::vector<double> ly, lw, ry, rw;
    for (size_t i = 0; i < x.size(); ++i) {
      if (x[i] <= t) {
        ly.push_back(y[i]);
        lw.push_back(w[i]);
      } else {
        ry.push_back(y[i]);
        rw.push_back(w[i]);
      }
    }
    if (ly.size() < min_leaf || ry.size() < min_leaf) continue;
    const double gain = parent - (weighted_sse(ly, lw) + weighted_sse(ry, rw));
    if (gain > best.gain + 1e-9 * std::abs(parent)) best = {t, gain};
  }
  return best;
}

// Smallest value whose cumulative weight reaches half the total; the mean of it and the next
// value when the cumulative weight is exactly half.
double brute_weighted_median(std::vector<double> y, std::vector<double> w) {
  std::vector<size_t> idx(y.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return y[a] < y[b]; });
  double total = 0.0;
  for (double v : w) total += v;
  double run = 0.0;
  for (size_t k = 0; k < idx.size(); ++k) {
    run += w[idx[k]];
    if (run == total / 2 && k + 1 < idx.size()) return (y[idx[k]] + y[idx[k + 1]]) / 2;
    if (run >= total / 2) return y[idx[k]];
  }
  return y[idx.back()];
}

TEST(WeightedRegression, RootSplitMatchesBruteForceWeightedSse) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(0, 15);
    std::uniform_real_distribution<double> noise(-1.0, 1.0), weight(0.05, 3.0);
    std::vector<double> x, y, w;
    for (int i = 0; i < 300; ++i) {
      x.push_back(value(rng));
      // Heavy rows follow a different step than light ones: the weights move the split.
      w.push_back(weight(rng));
      y.push_back((w.back() > 1.5 ? (x.back() > 10) : (x.back() > 4)) * 5.0 + noise(rng));
    }
    for (size_t min_leaf : {size_t{1}, size_t{40}}) {
      TreeOptions o = no_canaries();
      o.max_depth = 1;
      o.min_samples_leaf = min_leaf;
      const auto model = train(weighted(make_table({x}, y), w), o, Criterion::Mean);
      const TreeNodes& nodes = model.structure.nodes;
      const uint32_t root = model.structure.root;
      const BruteSplit brute = brute_best_split(x, y, w, min_leaf);
      ASSERT_EQ(nodes.kind[root], NodeKind::BinarySplit);
      EXPECT_EQ(nodes.threshold_bin[root], static_cast<uint16_t>(brute.threshold));
      EXPECT_NEAR(nodes.gain[root], brute.gain, 1e-9 * brute.gain);
      // Leaves hold the weighted means of their sides and the sides' weights.
      for (uint32_t child : {nodes.left_child[root], nodes.right_child[root]}) {
        double total = 0.0, sum = 0.0;
        for (size_t i = 0; i < x.size(); ++i)
          if ((x[i] <= brute.threshold) == (child == nodes.left_child[root])) total += w[i], sum += w[i] * y[i];
        EXPECT_NEAR(nodes.value[child], sum / total, 1e-12 * std::abs(sum / total));
        EXPECT_NEAR(nodes.weight[child], total, 1e-12 * total);
      }
    }
  }
}

TEST(WeightedRegression, WeightedMedianMatchesBruteForce) {
  struct Case {
    std::vector<double> y, w;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3, 4}, {1, 1, 1, 1}},        // an even count: the middle pair's mean
      {{1, 2, 3, 4}, {1, 1, 1, 3}},        // the heavy top value
      {{5, 1, 3}, {0.5, 0.25, 0.25}},      // exactly half at 3: mean of 3 and 5
      {{2, 2, 7, -1}, {0.1, 0.1, 10, 0.2}},
      {{-3, 8, 8, 0, 4}, {1.5, 0.3, 0.3, 2.0, 0.7}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    const Case& c = cases[k];
    EXPECT_EQ(weighted_median(c.y, c.w), brute_weighted_median(c.y, c.w));
    // A single-leaf median tree predicts it, recording the total weight.
    TreeOptions o = no_canaries();
    o.max_depth = 0;
    std::vector<double> x(c.y.size(), 0.0);
    const auto model = train(weighted(make_table({x}, c.y), c.w), o, Criterion::Median);
    EXPECT_EQ(model.structure.nodes.value[model.structure.root], brute_weighted_median(c.y, c.w));
  }
  // Unit weights: median_of bit for bit; random real weights against the brute force.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-5.0, 5.0), w(0.01, 2.0);
  for (size_t n : {1, 2, 5, 64, 65}) {
    std::vector<double> y(n), ones(n, 1.0), ws(n);
    for (size_t i = 0; i < n; ++i) y[i] = u(rng), ws[i] = w(rng);
    EXPECT_EQ(weighted_median(y, ones), median_of(y));
    EXPECT_EQ(weighted_median(y, ws), brute_weighted_median(y, ws));
  }
}

// Median splits: the root's gain is the weighted absolute-deviation reduction of its sides.
TEST(WeightedRegression, MedianSplitGainIsWeightedAbsoluteDeviation) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> value(0, 15);
  std::uniform_real_distribution<double> noise(-1.0, 1.0), weight(0.05, 3.0);
  std::vector<double> x, y, w;
  for (int i = 0; i < 200; ++i) {
    x.push_back(value(rng));
    w.push_back(weight(rng));
    y.push_back((x.back() > 7) * 4.0 + noise(rng));
  }
  TreeOptions o = no_canaries();
  o.max_depth = 1;
  const auto model = train(weighted(make_table({x}, y), w), o, Criterion::Median);
  const TreeNodes& nodes = model.structure.nodes;
  const uint32_t root = model.structure.root;
  ASSERT_EQ(nodes.kind[root], NodeKind::BinarySplit);
  auto lad = [](const std::vector<double>& ys, const std::vector<double>& ws) {
    const double m = brute_weighted_median(ys, ws);
    double s = 0.0;
    for (size_t i = 0; i < ys.size(); ++i) s += ws[i] * std::abs(ys[i] - m);
    return s;
  };
  double best = -1.0, best_t = -1.0;
  for (double t = 0.0; t < 15.0; t += 1.0) {
    std::vector<double> ly, lw, ry, rw;
    for (size_t i = 0; i < x.size(); ++i) (x[i] <= t ? ly : ry).push_back(y[i]), (x[i] <= t ? lw : rw).push_back(w[i]);
    if (ly.empty() || ry.empty()) continue;
    const double gain = lad(y, w) - (lad(ly, lw) + lad(ry, rw));
    if (gain > best + 1e-9) best = gain, best_t = t;
  }
  EXPECT_EQ(nodes.threshold_bin[root], static_cast<uint16_t>(best_t));
  EXPECT_NEAR(nodes.gain[root], best, 1e-9 * best);
}

// ---- integer weights are row copies; unit weights are no weights

struct PathCase {
  const char* name;
  Criterion criterion;
  BuilderStrategy builder;
  double missing_share;
  MissingValueStrategy strategy;
  SplitStrategy split = SplitStrategy::AxisAligned;
  TreeType type = TreeType::Cart;
};

const std::vector<PathCase>& path_cases() {
  static const std::vector<PathCase> cases = {
      {"mean", Criterion::Mean, BuilderStrategy::Greedy, 0.0, MissingValueStrategy::Heuristic},
      {"mean missing heuristic", Criterion::Mean, BuilderStrategy::Greedy, 0.15, MissingValueStrategy::Heuristic},
      {"mean missing optimal", Criterion::Mean, BuilderStrategy::Greedy, 0.15, MissingValueStrategy::Optimal},
      {"median", Criterion::Median, BuilderStrategy::Greedy, 0.0, MissingValueStrategy::Heuristic},
      {"median missing heuristic", Criterion::Median, BuilderStrategy::Greedy, 0.15, MissingValueStrategy::Heuristic},
      {"median missing optimal", Criterion::Median, BuilderStrategy::Greedy, 0.15, MissingValueStrategy::Optimal},
      {"mean look-ahead", Criterion::Mean, BuilderStrategy::Lookahead, 0.1, MissingValueStrategy::Optimal},
      {"mean beam", Criterion::Mean, BuilderStrategy::Beam, 0.0, MissingValueStrategy::Heuristic},
      {"mean optimal builder", Criterion::Mean, BuilderStrategy::Optimal, 0.0, MissingValueStrategy::Heuristic},
      {"median look-ahead", Criterion::Median, BuilderStrategy::Lookahead, 0.0, MissingValueStrategy::Heuristic},
      {"oblique mean", Criterion::Mean, BuilderStrategy::Greedy, 0.0, MissingValueStrategy::Heuristic,
       SplitStrategy::Oblique},
      {"oblique median", Criterion::Median, BuilderStrategy::Greedy, 0.0, MissingValueStrategy::Heuristic,
       SplitStrategy::Oblique},
      {"oblivious mean", Criterion::Mean, BuilderStrategy::Greedy, 0.1, MissingValueStrategy::Heuristic,
       SplitStrategy::AxisAligned, TreeType::Oblivious},
      {"oblivious median", Criterion::Median, BuilderStrategy::Greedy, 0.1, MissingValueStrategy::Heuristic,
       SplitStrategy::AxisAligned, TreeType::Oblivious},
  };
  return cases;
}

TreeOptions options_for(const PathCase& c, size_t columns) {
  TreeOptions o = no_canaries();
  o.max_depth = c.builder == BuilderStrategy::Greedy ? 6 : 3;
  o.builder = c.builder;
  o.split_strategy = c.split;
  o.missing_value_strategies.assign(columns, c.strategy);
  return o;
}

TEST(WeightedRegression, IntegerWeightsEqualRowCopies) {
  for (const PathCase& c : path_cases()) {
    const Data d = make_data(120, 3, c.missing_share, 5);
    const Data rep = copies(d);
    const TreeOptions o = options_for(c, 3);
    const auto w = train(weighted(make_table(d.columns, d.y), d.w), o, c.criterion, c.type);
    const auto k = train(make_table(rep.columns, rep.y), o, c.criterion, c.type);
    // Integer targets and weights: every sum is exact, so the trees agree up to the rounding
    // of the losses' squared (absolute) deviations, which never decides a split here.
    if (c.type == TreeType::Oblivious)
      expect_same_levels(w.structure.levels, k.structure.levels, 1e-12, c.name);
    else
      expect_same_tree(w.structure.nodes, k.structure.nodes, 1e-12, c.name);
  }
}

TEST(WeightedRegression, UnitWeightsGrowTheUnweightedTree) {
  std::vector<PathCase> cases = path_cases();
  cases.push_back({"randomized mean", Criterion::Mean, BuilderStrategy::Greedy, 0.0, MissingValueStrategy::Heuristic});
  cases.push_back({"randomized median missing", Criterion::Median, BuilderStrategy::Greedy, 0.15,
                   MissingValueStrategy::Optimal});
  for (size_t i = 0; i < cases.size(); ++i) {
    const PathCase& c = cases[i];
    const TreeType type = i >= path_cases().size() ? TreeType::Randomized : c.type;
    Data d = make_data(150, 3, c.missing_share, 9);
    for (double& y : d.y) y += 0.1;  // inexact sums: unit weights must still round alike
    const TreeOptions o = options_for(c, 3);
    const auto w = train(weighted(make_table(d.columns, d.y), std::vector<double>(d.y.size(), 1.0)), o, c.criterion, type);
    const auto u = train(make_table(d.columns, d.y), o, c.criterion, type);
    if (type == TreeType::Oblivious) {
      expect_same_levels(w.structure.levels, u.structure.levels, 0.0, c.name);
      for (size_t l = 0; l < w.structure.levels.levels.size(); ++l)
        EXPECT_EQ(w.structure.levels.levels[l].gain, u.structure.levels.levels[l].gain) << c.name;
      continue;
    }
    const TreeNodes& a = w.structure.nodes;
    const TreeNodes& b = u.structure.nodes;
    expect_same_tree(a, b, 0.0, c.name);
    for (size_t n = 0; n < a.size(); ++n) {
      EXPECT_EQ(a.gain[n], b.gain[n]) << c.name << " node " << n;
      EXPECT_EQ(a.variance[n], b.variance[n]) << c.name << " node " << n;
    }
  }
}

// min_samples_leaf counts rows, not weight: the heavy rows of x = 0 alone (20 rows, weight
// 1000) may not form a leaf of at least 40 rows, so the split takes x = 1 along.
TEST(WeightedRegression, MinSamplesLeafCountsRows) {
  std::vector<double> x, y, w;
  for (int v = 0; v < 16; ++v)
    for (int k = 0; k < 20; ++k) {
      x.push_back(v);
      y.push_back(v == 0 ? 100.0 : (k % 2));
      w.push_back(v == 0 ? 50.0 : 1.0);
    }
  TreeOptions o = no_canaries();
  o.max_depth = 1;
  for (size_t min_leaf : {size_t{1}, size_t{40}}) {
    o.min_samples_leaf = min_leaf;
    const auto model = train(weighted(make_table({x}, y), w), o, Criterion::Mean);
    const TreeNodes& nodes = model.structure.nodes;
    ASSERT_EQ(nodes.kind[model.structure.root], NodeKind::BinarySplit);
    EXPECT_EQ(nodes.threshold_bin[model.structure.root], min_leaf == 1 ? 0 : 1);
  }
}

}  // namespace
}  // namespace kestrune
