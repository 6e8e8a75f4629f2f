// Manual timing of the swap partition of one node (not a test): a boosting round's root, the
// rows of a sampled view (row-mapped, in an order unrelated to the table's) split by one 8-bit
// column at its median bin, on one thread, reading the mapped column or the packed row-major
// copy; then a scattered sixteenth of those rows (a deep node). Prints
// medians of wall clock and process CPU time per row, with the load average, since other work
// on the machine skews the times.
//
//   configure with -DKESTRUNE_BUILD_BENCH=ON and build the target bench_partition, then
//   bench_partition [table rows] [node rows] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_clock.h"
#include "common/parallel.h"
#include "data/table.h"
#include "tree/histogram.h"
#include "tree/partition.h"

using namespace kestrune;

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t m = std::min<size_t>(n, argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 300000);
  const size_t runs = std::max<size_t>(1, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 15);
  const size_t f = 28;
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> cols(f, std::vector<double>(n));
  for (auto& c : cols)
    for (double& v : c) v = normal(gen);
  Table table = Table::from_dense_columns(std::move(cols), std::vector<double>(n, 0.0), n, 0, NumericBins::automatic());
  const DataView full = table.resolve();
  // The sampled view: m distinct rows in random order, as a round's sample.
  std::vector<uint32_t> map(n);
  for (size_t r = 0; r < n; ++r) map[r] = static_cast<uint32_t>(r);
  std::shuffle(map.begin(), map.end(), gen);
  map.resize(m);
  DataView view = full;
  view.row_map = map.data();
  view.n_rows = m;
  const PackedBins packed = PackedBins::gather(PackedBins::for_view(full, Parallel()), map, Parallel());
  const uint16_t threshold = static_cast<uint16_t>(full.cap / 2);
  // The root holds every view row in order; a deep node a scattered sixteenth, ascending.
  std::vector<uint32_t> node_rows, rows;
  auto reset = [&] { rows = node_rows; };
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average %.2f\n", load[0]);
  std::printf("node of %zu rows of a %zu-row table, median of %zu runs, per row:\n", m, n, runs);
  std::vector<uint32_t> expected;
  auto time = [&](const char* name, const PackedBins* path) {
    const size_t m = node_rows.size();
    std::vector<double> wall, cpu;
    bool same = true;
    for (size_t i = 0; i < runs; ++i) {
      reset();
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = bench::process_cpu_seconds();
      partition_rows_for_binary_split(view, 3, threshold, MissingBranchDirection::Right, rows, path);
      cpu.push_back(bench::process_cpu_seconds() - c0);
      wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      if (expected.empty()) expected = rows;
      same = same && rows == expected;
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("%-14s  wall %6.2f ns  cpu %6.2f ns  (%5.2f ms)%s\n", name,
                1e9 * wall[runs / 2] / double(m), 1e9 * cpu[runs / 2] / double(m), 1e3 * wall[runs / 2],
                same ? "" : "  ROWS DIFFER");
  };
  for (const bool root : {true, false}) {
    node_rows.clear();
    for (size_t r = 0; r < m; ++r)
      if (root || gen() % 16 == 0) node_rows.push_back(static_cast<uint32_t>(r));
    expected.clear();
    std::printf("%s (%zu rows)\n", root ? "root" : "deep node", node_rows.size());
    time("mapped column", nullptr);
    time("packed lines", &packed);
  }
  return 0;
}
