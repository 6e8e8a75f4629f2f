// Manual timing of the classification-tree learner (not a test): a depth-8 Cart tree on
// 1,000,000 x 20 float64 rows with 2 canaries (60 binned columns), the table built outside
// the timed region. Reports wall time and process CPU time (best of five) for 1 and 2
// threads, with the load average, since other work on the machine skews the wall times.
// Goal: well under 0.5 s of wall time on 2 threads.
//
//   g++ -O3 -std=c++20 -I core bench/cpp/classifier_train.cpp build/<dir>/libkestrune_tree.a build/<dir>/libkestrune_vocabulary.a \
//       build/<dir>/libkestrune_data.a build/<dir>/libkestrune_common.a -ltbb \
//       -o /tmp/classifier_train && /tmp/classifier_train [rows]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_clock.h"
#include "data/table.h"
#include "tree/learners/classifier.h"

using namespace kestrune;

namespace {

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t f = 20;
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> cols(f, std::vector<double>(n));
  std::vector<double> y(n);
  for (size_t r = 0; r < n; ++r) {
    double s = 0;
    for (size_t j = 0; j < f; ++j) {
      cols[j][r] = normal(gen);
      if (j < 5) s += cols[j][r] * static_cast<double>(j + 1);
    }
    y[r] = s + 2.0 * normal(gen) > 0 ? 1.0 : 0.0;
  }
  Table table = Table::from_dense_columns(std::move(cols), std::move(y), n, 2, NumericBins::automatic());
  TreeOptions options;
  options.max_depth = 8;
  options.missing_value_strategies.assign(table.binned_feature_count(), MissingValueStrategy::Heuristic);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average %.2f\n", load[0]);
  for (size_t threads : {1, 2}) {
    double best_wall = 1e9, best_cpu = 1e9;
    size_t nodes = 0;
    for (int rep = 0; rep < 5; ++rep) {
      auto t0 = std::chrono::steady_clock::now();
      double c0 = bench::process_cpu_seconds();
      auto ran = run_with_parallelism(threads, [&](const Parallel& par) {
        auto model = train_classifier(table, TreeType::Cart, Criterion::Gini, par, options);
        if (model.ok()) nodes = model->structure.nodes.size();
      });
      double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      double cpu = bench::process_cpu_seconds() - c0;
      if (!ran.ok()) return 1;
      best_wall = std::min(best_wall, wall);
      best_cpu = std::min(best_cpu, cpu);
    }
    std::printf("threads %zu: wall %.3f s, cpu %.3f s, %zu nodes\n", threads, best_wall, best_cpu, nodes);
  }
  return 0;
}
