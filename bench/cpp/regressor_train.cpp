// Manual timing of the regression-tree learners (not a test), one line per learner path:
//
//   cart mean       1,000,000 x 20 rows, 2 canaries, depth 8: histograms (packed bins)
//   cart missing    50,000 x 20 rows with 10% missing values, depth 6: the general row path
//   randomized      1,000,000 x 20 rows, depth 8
//   cart median     100,000 x 10 rows, depth 4: sorted-target scoring
//   oblivious mean  1,000,000 x 20 rows, depth 6
//   oblivious med.  20,000 x 10 rows, depth 4
//   oblique mean    100,000 x 6 rows, depth 5
//   lookahead       100,000 x 10 rows, depth 5, lookahead depth 2
//
// Tables are built outside the timed region; each line is the best of `reps` process CPU
// times (one thread, so other work on a shared machine skews it least), with the load average.
// `weighted` as the second argument trains the same tables with random integer weights 1..3.
//
//   bench_regressor_train [reps] [weighted]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "data/table.h"
#include "tree/learners/regressor.h"

using namespace kestrune;

namespace {

Table make_table(size_t n, size_t f, size_t canaries, double missing, bool weighted, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::vector<double>> cols(f, std::vector<double>(n));
  std::vector<double> y(n);
  for (size_t r = 0; r < n; ++r) {
    double s = 0;
    for (size_t j = 0; j < f; ++j) {
      cols[j][r] = normal(gen);
      if (j < 5) s += std::sin(cols[j][r] * static_cast<double>(j + 1));
    }
    y[r] = s + 0.3 * normal(gen);
    for (size_t j = 0; j < f; ++j)
      if (missing > 0.0 && unit(gen) < missing) cols[j][r] = std::nan("");
  }
  Table table = Table::from_dense_columns(std::move(cols), std::move(y), n, canaries, NumericBins::automatic());
  if (!weighted) return table;
  std::vector<double> w(n);
  for (size_t r = 0; r < n; ++r) w[r] = static_cast<double>(1 + gen() % 3);
  auto t = Table::with_weights(std::move(table), std::move(w));
  if (!t.ok()) std::abort();
  return std::move(t).value();
}

struct Case {
  const char* name;
  size_t rows, features, canaries;
  double missing;
  TreeType tree_type;
  Criterion criterion;
  size_t depth;
  SplitStrategy split = SplitStrategy::AxisAligned;
  BuilderStrategy builder = BuilderStrategy::Greedy;
};

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 5;
  const bool weighted = argc > 2 && std::strcmp(argv[2], "weighted") == 0;
  const std::vector<Case> cases = {
      {"cart mean", 1000000, 20, 2, 0.0, TreeType::Cart, Criterion::Mean, 8},
      {"cart missing", 50000, 20, 2, 0.1, TreeType::Cart, Criterion::Mean, 6},
      {"randomized", 1000000, 20, 2, 0.0, TreeType::Randomized, Criterion::Mean, 8},
      {"cart median", 100000, 10, 1, 0.0, TreeType::Cart, Criterion::Median, 4},
      {"oblivious mean", 1000000, 20, 2, 0.0, TreeType::Oblivious, Criterion::Mean, 6},
      {"oblivious median", 20000, 10, 1, 0.0, TreeType::Oblivious, Criterion::Median, 4},
      {"oblique mean", 100000, 6, 1, 0.0, TreeType::Cart, Criterion::Mean, 5, SplitStrategy::Oblique},
      {"lookahead", 100000, 10, 1, 0.0, TreeType::Cart, Criterion::Mean, 5, SplitStrategy::AxisAligned,
       BuilderStrategy::Lookahead},
  };
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average %.2f%s\n", load[0], weighted ? ", weighted" : "");
  for (const Case& c : cases) {
    const Table table = make_table(c.rows, c.features, c.canaries, c.missing, weighted, 7);
    TreeOptions options;
    options.max_depth = c.depth;
    options.split_strategy = c.split;
    options.builder = c.builder;
    options.lookahead_depth = 2;
    options.missing_value_strategies.assign(table.binned_feature_count(), MissingValueStrategy::Heuristic);
    double best = 1e9;
    size_t nodes = 0;
    double checksum = 0.0;
    for (int rep = 0; rep < reps; ++rep) {
      const double c0 = bench::process_cpu_seconds();
      auto ran = run_with_parallelism(1, [&](const Parallel& par) {
        auto model = train_regressor(table, c.tree_type, c.criterion, par, options);
        if (!model.ok()) std::abort();
        const auto& s = model->structure;
        nodes = s.oblivious ? s.levels.leaf_values.size() : s.nodes.size();
        checksum = 0.0;
        for (double v : s.oblivious ? s.levels.leaf_values : s.nodes.value) checksum += v;
      });
      if (!ran.ok()) return 1;
      best = std::min(best, bench::process_cpu_seconds() - c0);
    }
    std::printf("%-17s %8.3f s cpu  %6zu nodes  checksum %.17g\n", c.name, best, nodes, checksum);
  }
  return 0;
}
