// Manual timing of the training view's re-binning (not a test): a 1,000,000 x 20 table with
// 2 canaries and Auto bins, re-binned to Fixed(32) on 2 threads.
//
//   g++ -O3 -std=c++20 -I core bench/cpp/rebin.cpp build/<dir>/libkestrune_training.a \
//       build/<dir>/libkestrune_data.a build/<dir>/libkestrune_common.a -ltbb -o /tmp/rebin && /tmp/rebin
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "common/parallel.h"
#include "data/table.h"
#include "training/rebinned_view.h"

using namespace kestrune;

int main(int argc, char** argv) {
  const size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t n_cols = 20;
  const size_t threads = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2;
  std::vector<double> data(n_rows * n_cols);
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  // Column 3 holds integers 0..49 instead of normal draws, giving one feature few distinct values;
  // for example flat index 23 is row 1, column 3.
  for (size_t i = 0; i < data.size(); ++i) data[i] = (i % n_cols == 3) ? double(gen() % 50) : normal(gen);
  std::vector<double> targets(n_rows);
  for (auto& t : targets) t = normal(gen);
  // Row stride n_cols and column stride 1 put value (r, c) at data[r * 20 + c].
  RowBatch batch = RowBatch::borrowed(data.data(), n_rows, n_cols, n_cols, 1);
  // The table is built once, outside the timed loop, so each rep times only the re-binning.
  auto table = Table::with_options(batch, targets, 2, NumericBins::automatic());
  if (!table.ok()) return 1;

  for (int rep = 0; rep < 3; ++rep) {
    size_t checksum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // std::clock counts CPU time across all of the process's threads, so on 2 threads the printed
    // cpu figure can exceed wall.
    const std::clock_t c0 = std::clock();
    auto ran = run_with_parallelism(threads, [&](const Parallel& par) {
      TrainingTableRef view = TrainingTableRef::rebinned(*table, NumericBins::fixed(32), par);
      // Reading one binned value into checksum, printed as "bin", lets runs be compared.
      checksum = view.binned_value(n_cols + 5, n_rows / 2);
    });
    // A failed parallel run ends the program with status 1 before printing.
    if (!ran.ok()) return 1;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = double(std::clock() - c0) / CLOCKS_PER_SEC;
    std::printf("rebin %zu x %zu (+2 canaries) on %zu threads: %.3f s wall, %.3f s cpu (bin %zu)\n", n_rows, n_cols,
                threads, wall, cpu, checksum);
  }
  return 0;
}
