// Manual timing of boosting training in the core alone (not a test): the Python benchmark's
// shape (1,000,000 x 28 standard normal features, a logistic target, 100 rounds of depth 8,
// every feature a node, no canaries, one-side sampling at its defaults), without the
// interpreter, so a profiler sees every symbol. Prints wall clock and process CPU time of
// each run, with the load average. A max_leaves above 0 grows best-first trees of that many
// leaves instead, max_depth unset.
//
//   configure with -DKESTRUNE_BUILD_BENCH=ON and build the target bench_boosting_train, then
//   bench_boosting_train [rows] [rounds] [threads] [runs] [max_leaves]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_clock.h"
#include "common/parallel.h"
#include "data/table.h"
#include "ensemble/boosting_train.h"

using namespace kestrune;

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t rounds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  const size_t threads = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2;
  const size_t runs = std::max<size_t>(1, argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1);
  const size_t max_leaves = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0;
  const size_t f = 28;
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  std::vector<std::vector<double>> cols(f, std::vector<double>(n));
  for (auto& c : cols)
    for (double& v : c) v = normal(gen);
  std::vector<double> y(n);
  for (size_t r = 0; r < n; ++r) {
    const double s = cols[0][r] + 0.5 * cols[1][r] * cols[2][r] - 0.25 * cols[3][r] + 0.3 * std::sin(cols[4][r]);
    y[r] = uniform(gen) < 1.0 / (1.0 + std::exp(-s)) ? 1.0 : 0.0;
  }
  const Table table = Table::from_dense_columns(std::move(cols), std::move(y), n, 0, NumericBins::automatic());
  TrainConfig config;
  config.algorithm = TrainAlgorithm::Gbm;
  config.task = Task::Classification;
  config.n_trees = rounds;
  if (max_leaves > 0) {
    config.max_leaves = max_leaves;
  } else {
    config.max_depth = 8;
  }
  config.max_features.kind = MaxFeatures::Kind::All;
  const std::vector<MissingValueStrategy> strategies(table.binned_feature_count(), MissingValueStrategy::Heuristic);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average %.2f\n", load[0]);
  for (size_t i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = bench::process_cpu_seconds();
    size_t trees = 0, leaves = 0;
    auto done = run_with_parallelism(threads, [&](const Parallel& par) {
      auto model = train_boosted_trees(table, config, par, strategies);
      if (!model.ok()) return;
      trees = model->trees.size();
      for (const DecisionTreeRegressor& tree : model->trees)
        for (NodeKind kind : tree.structure.nodes.kind) leaves += kind == NodeKind::Leaf;
    });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("run %zu: %zu trees, %zu leaves, wall %.2f s, cpu %.2f s%s\n", i + 1, trees, leaves, wall,
                bench::process_cpu_seconds() - c0, done.ok() ? "" : " (failed)");
  }
}
