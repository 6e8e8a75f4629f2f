// Manual timing of table construction (not a test): a 1,000,000 x 20 float64 row-major
// block with 2 canaries and Auto bins, built on 2 threads.
//
//   g++ -O3 -std=c++20 -I core bench/cpp/table_build.cpp build/<dir>/libkestrune_data.a \
//       build/<dir>/libkestrune_common.a -ltbb -o /tmp/table_build && /tmp/table_build
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/parallel.h"
#include "data/table.h"

using namespace kestrune;

int main(int argc, char** argv) {
  const size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t n_cols = 20;
  const size_t threads = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2;
  std::vector<double> data(n_rows * n_cols);
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  for (size_t i = 0; i < data.size(); ++i) data[i] = (i % n_cols == 3) ? double(gen() % 50) : normal(gen);
  std::vector<double> targets(n_rows);
  for (auto& t : targets) t = normal(gen);

  for (int rep = 0; rep < 3; ++rep) {
    RowBatch batch = RowBatch::borrowed(data.data(), n_rows, n_cols, n_cols, 1);
    auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    size_t columns = 0;
    auto ran = run_with_parallelism(threads, [&](const Parallel& par) {
      auto table = Table::with_options(batch, targets, 2, NumericBins::automatic(), par);
      columns = table.ok() ? table->binned_feature_count() : 0;
    });
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    // CPU time summed over threads: on a busy machine it is the steadier figure.
    std::printf("rows=%zu threads=%zu binned_columns=%zu ok=%d: wall %.3f s, cpu %.3f s\n", n_rows, threads, columns,
                ran.ok(), secs, cpu);
  }
}
