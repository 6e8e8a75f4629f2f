// Manual timing of the compiled artifact's codec against the JSON document (not a test): a deep
// classification tree and a 50-tree forest (rows given on the command line, default 200,000)
// are lowered, then written and read back both ways; each step reports its size and MB/s of
// thread CPU time (best of three). Reading the artifact includes checking the stored runtime
// against the document; reading the document does not include lowering it again.
//
//   g++ -O3 -std=c++20 -I core bench/cpp/artifact_codec.cpp build/<dir>/libkestrune_optimized.a \
//       build/<dir>/libkestrune_training.a build/<dir>/libkestrune_ensemble.a \
//       build/<dir>/libkestrune_ir.a build/<dir>/libkestrune_predict.a build/<dir>/libkestrune_tree.a build/<dir>/libkestrune_vocabulary.a \
//       build/<dir>/libkestrune_data.a build/<dir>/libkestrune_common.a -ltbb -lcbor -o /tmp/artifact_codec
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_clock.h"
#include "data/table.h"
#include "ir/model_ir.h"
#include "optimized/compiled.h"
#include "optimized/optimized_model.h"
#include "training/training.h"

using namespace kestrune;

namespace {

template <typename F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double t0 = bench::thread_cpu_seconds();
    f();
    best = std::min(best, bench::thread_cpu_seconds() - t0);
  }
  return best;
}

void measure(const char* name, const Model& model) {
  auto lowered = OptimizedModel::create(model, 1, std::nullopt);
  if (!lowered.ok()) std::abort();
  std::string text;
  std::vector<uint8_t> bytes;
  const double w_json = best_of(3, [&] { text = model_to_ir_json(model, false); });
  const double w_artifact = best_of(3, [&] {
    auto b = serialize_compiled(*lowered);
    if (!b.ok()) std::abort();
    bytes = std::move(*b);
  });
  const double r_json = best_of(3, [&] {
    if (!model_from_ir_json(text).ok()) std::abort();
  });
  const double r_artifact = best_of(3, [&] {
    if (!deserialize_compiled(bytes, 1).ok()) std::abort();
  });
  const double mb_json = static_cast<double>(text.size()) / 1e6, mb_artifact = static_cast<double>(bytes.size()) / 1e6;
  std::printf("%s\n", name);
  std::printf("  JSON document: %7.2f MB, write %.3f s, load %.3f s (%.0f MB/s)\n", mb_json, w_json, r_json,
              mb_json / r_json);
  std::printf("  artifact:      %7.2f MB, write %.3f s, load %.3f s (%.0f MB/s); %.2fx the size, %.2fx the load time\n",
              mb_artifact, w_artifact, r_artifact, mb_artifact / r_artifact, mb_artifact / mb_json, r_artifact / r_json);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200'000;
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal;
  std::vector<double> values(n * 8);
  std::vector<double> targets(n);
  for (size_t r = 0; r < n; ++r) {
    double* row = &values[r * 8];
    for (size_t f = 0; f < 8; ++f) row[f] = rng() % 20 == 0 ? NAN : normal(rng);
    const double s = std::sin(3.0 * (std::isnan(row[0]) ? 0.0 : row[0])) + row[1] * row[2] + 0.5 * normal(rng);
    targets[r] = s > 0.5 ? 2.0 : s > -0.5 ? 1.0 : 0.0;
  }
  auto table = Table::with_options(RowBatch::owned_rectangular(std::move(values), n, 8), std::move(targets), 1,
                                   NumericBins::automatic());
  if (!table.ok()) return 1;
  TrainConfig tree;
  tree.task = Task::Classification;
  tree.max_depth = 20;
  tree.physical_cores = 2;
  auto single = train(*table, tree);
  TrainConfig forest = tree;
  forest.algorithm = TrainAlgorithm::Rf;
  forest.n_trees = 50;
  forest.max_depth = 10;
  auto ensemble = train(*table, forest);
  if (!single.ok() || !ensemble.ok()) return 1;
  measure("single tree, depth <= 20", *single);
  measure("forest, 50 trees, depth <= 10", *ensemble);
  return 0;
}
