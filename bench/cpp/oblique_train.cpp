// Manual timing of oblique splits (not a test): Cart trees with split strategy Oblique beside
// the axis-aligned Cart tree on rows x 20 normal features with 2 canaries, the table built
// outside the timed region. Prints process CPU time (best of `reps`) per learner and a
// fingerprint of every trained tree (each node's kind, features, bit patterns of weights,
// thresholds and gains, counts), so two builds can be compared for identical trees.
//
//   g++ -O3 -std=c++20 -I core bench/cpp/oblique_train.cpp build/<dir>/libkestrune_tree.a build/<dir>/libkestrune_vocabulary.a \
//       build/<dir>/libkestrune_data.a build/<dir>/libkestrune_common.a -ltbb \
//       -o /tmp/oblique_train && /tmp/oblique_train [rows] [depth] [reps] [threads] [case filter]
//
// Cases: binary and 5-class Gini, 3-class entropy with 10% missing cells, mean and median
// regression, a second-order tree, and Lookahead / TopFraction settings that keep every
// candidate.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "data/table.h"
#include "tree/learners/classifier.h"
#include "tree/learners/regressor.h"
#include "tree/learners/second_order.h"

using namespace kestrune;

namespace {

struct Fingerprint {
  uint64_t h = 1469598103934665603ull;
  void add(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  }
  void add(double v) { add(std::bit_cast<uint64_t>(v)); }
};

// Same hash as node by node: kind, sample count, payload (class counts or value), split.
uint64_t fingerprint(const TreeNodes& nodes) {
  Fingerprint f;
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    f.add(static_cast<uint64_t>(nodes.kind[i]));
    f.add(nodes.sample_count[i]);
    if (nodes.value.empty()) {
      for (uint64_t c : nodes.counts_of(i)) f.add(c);
    } else {
      f.add(nodes.value[i]);
    }
    f.add(static_cast<uint64_t>(nodes.feature_index[i]) << 16 | nodes.threshold_bin[i]);
    f.add(static_cast<uint64_t>(nodes.left_child[i]) << 32 | nodes.right_child[i]);
    f.add(nodes.gain[i]);
    if (nodes.kind[i] == NodeKind::ObliqueSplit) {
      const ObliqueSplitChoice& o = nodes.oblique_of(i);
      f.add(static_cast<uint64_t>(o.features[0]) << 32 | o.features[1]);
      f.add(o.weights[0]);
      f.add(o.weights[1]);
      f.add(o.threshold);
      f.add(static_cast<uint64_t>(o.missing[0]) << 8 | static_cast<uint64_t>(o.missing[1]));
    }
  }
  return f.h;
}

// y from a fixed score: classes by quantile of the score (classes >= 2), or the score itself.
Table make_table(size_t n, size_t classes, double missing, bool regression, uint64_t seed) {
  const size_t f = 20;
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::vector<double>> cols(f, std::vector<double>(n));
  std::vector<double> y(n);
  for (size_t r = 0; r < n; ++r) {
    for (size_t j = 0; j < f; ++j) cols[j][r] = normal(gen);
    const double s = cols[0][r] + 0.8 * cols[1][r] * cols[2][r] - 0.6 * std::fabs(cols[3][r]) + 0.3 * normal(gen);
    if (regression) {
      y[r] = s;
    } else {
      const double u = 1.0 / (1.0 + std::exp(-s));
      y[r] = std::min<double>(static_cast<double>(classes - 1), std::floor(u * static_cast<double>(classes)));
    }
    for (size_t j = 0; j < f; ++j)
      if (missing > 0.0 && unit(gen) < missing) cols[j][r] = std::numeric_limits<double>::quiet_NaN();
  }
  return Table::from_dense_columns(std::move(cols), std::move(y), n, 2, NumericBins::automatic());
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const size_t depth = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 6;
  const int reps = argc > 3 ? std::atoi(argv[3]) : 1;
  const size_t threads = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
  const std::string only = argc > 5 ? argv[5] : "";  // run the cases whose name contains this

  struct Case {
    std::string name;
    size_t classes;  // 0: regression
    double missing;
    Criterion criterion;
    int kind;  // 0 classifier, 1 regressor, 2 second order
    BuilderStrategy builder = BuilderStrategy::Greedy;
    CanaryFilter filter = CanaryFilter::top(1);
    bool timed = false;
  };
  std::vector<Case> cases = {
      {"gini 2 classes", 2, 0.0, Criterion::Gini, 0, BuilderStrategy::Greedy, CanaryFilter::top(1), true},
      {"gini 5 classes", 5, 0.0, Criterion::Gini, 0},
      {"entropy 3 classes, missing", 3, 0.1, Criterion::Entropy, 0},
      {"gini 2, top fraction 0.01", 2, 0.05, Criterion::Gini, 0, BuilderStrategy::Greedy,
       CanaryFilter::top_fraction(0.01)},
      {"gini 3, lookahead", 3, 0.05, Criterion::Gini, 0, BuilderStrategy::Lookahead},
      {"mean regression, missing", 0, 0.1, Criterion::Mean, 1},
      {"median regression", 0, 0.05, Criterion::Median, 1},
      {"second order, missing", 0, 0.1, Criterion::Mean, 2},
  };
  for (const Case& c : cases) {
    if (c.name.find(only) == std::string::npos) continue;
    // The slow shapes (median, look-ahead, lists that keep every candidate) on fewer rows.
    size_t rows = n;
    if (c.builder != BuilderStrategy::Greedy || c.filter.kind != CanaryFilter::Kind::TopN)
      rows = std::min<size_t>(n, 2000);
    if (c.criterion == Criterion::Median) rows = std::min<size_t>(n, 400);
    Table table = make_table(rows, c.classes, c.missing, c.kind != 0, 7 + c.classes);
    TreeOptions options;
    options.max_depth = c.builder == BuilderStrategy::Greedy ? depth : std::min<size_t>(depth, 3);
    options.lookahead_depth = 2;
    options.canary_filter = c.filter;
    options.builder = c.builder;
    options.missing_value_strategies.assign(table.binned_feature_count(), MissingValueStrategy::Heuristic);
    std::vector<double> g(rows), h(rows);
    if (c.kind == 2) {
      for (size_t r = 0; r < rows; ++r) {
        g[r] = 0.5 - table.target_value(r) * 0.1;
        h[r] = 0.25 + 0.01 * static_cast<double>(r % 7);
      }
    }
    auto train = [&](SplitStrategy strategy, uint64_t* fp) {
      options.split_strategy = strategy;
      auto ran = run_with_parallelism(threads, [&](const Parallel& par) {
        if (c.kind == 0) {
          auto m = train_classifier(table, TreeType::Cart, c.criterion, par, options);
          if (m.ok()) *fp = fingerprint(m->structure.nodes);
        } else if (c.kind == 1) {
          auto m = train_regressor(table, TreeType::Cart, c.criterion, par, options);
          if (m.ok()) *fp = fingerprint(m->structure.nodes);
        } else {
          SecondOrderTreeOptions so;
          so.tree = options;
          auto m = train_second_order_regressor(table, g, h, TreeType::Cart, par, so);
          if (m.ok()) *fp = fingerprint(m->tree.structure.nodes);
        }
      });
      if (!ran.ok()) std::exit(1);
    };
    double best_axis = 1e9, best_oblique = 1e9;
    uint64_t fp_axis = 0, fp_oblique = 0;
    const int runs = c.timed ? reps : 1;
    for (int rep = 0; rep < runs; ++rep) {
      double c0 = bench::process_cpu_seconds();
      train(SplitStrategy::AxisAligned, &fp_axis);
      double c1 = bench::process_cpu_seconds();
      train(SplitStrategy::Oblique, &fp_oblique);
      double c2 = bench::process_cpu_seconds();
      best_axis = std::min(best_axis, c1 - c0);
      best_oblique = std::min(best_oblique, c2 - c1);
    }
    std::printf("%-30s rows %7zu  axis %8.3f s  oblique %8.3f s  ratio %7.1f  tree %016llx\n", c.name.c_str(), rows,
                best_axis, best_oblique, best_oblique / best_axis, static_cast<unsigned long long>(fp_oblique));
    std::fflush(stdout);
  }
  return 0;
}
