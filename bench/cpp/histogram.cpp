// Manual timing of histogram building (not a test): one node's histograms of every column on
// ONE thread, 8-bit bins (Auto bins, cap 128), for the classification record (2 class counts
// per bin) and the second-order record (count, gradient sum, hessian sum per bin). Rows are
// either all of them in order (a root) or a random quarter in ascending order (a node deep in
// a tree: rows scattered over the table). Both read paths of the growers are timed: column by
// column, and the row-major packed copy (what boosting and trees deeper than 2 read).
// Gathering the rows' statistics is included (once per node, as in the growers); building the
// packed copy is not (once per tree). Prints medians of several runs in ns per row x feature,
// wall clock and process CPU time, with the load average, since other work on the machine
// skews the times. Goal: at most 1 ns.
//
//   g++ -O3 -std=c++20 -I core bench/cpp/histogram.cpp build/<dir>/libkestrune_tree.a build/<dir>/libkestrune_vocabulary.a \
//       build/<dir>/libkestrune_data.a build/<dir>/libkestrune_common.a -ltbb \
//       -o /tmp/histogram && /tmp/histogram [rows] [features] [runs]
// or configure with -DKESTRUNE_BUILD_BENCH=ON and build the target bench_histogram.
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
#include "tree/learners/second_order.h"

using namespace kestrune;

namespace {

struct Timing {
  double wall = 0.0;  // seconds, median
  double cpu = 0.0;   // process CPU seconds, median
};

// Medians of `runs` calls of fn.
template <typename Fn>
Timing median_time(size_t runs, Fn&& fn) {
  std::vector<double> wall, cpu;
  for (size_t i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = bench::process_cpu_seconds();
    fn();
    cpu.push_back(bench::process_cpu_seconds() - c0);
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[runs / 2], cpu[runs / 2]};
}

// Times build_histograms of every column over `rows`, column-wise and packed; returns the
// first cell of the list so the work cannot be optimised away.
template <typename Stats>
double time_record(const char* record, const DataView& view, const Stats& stats, const PackedBins& packed,
                   const std::vector<uint32_t>& rows, const char* row_set, size_t runs) {
  using Cell = typename Stats::Cell;
  const HistogramLayout layout = HistogramLayout::for_view(view, stats.stride());
  HistogramList<Cell> list(layout);
  std::vector<typename Stats::RowStat> scratch;
  const std::vector<size_t> columns = all_columns(view);
  const Parallel one;  // sequential: the per-thread figure
  const double cells = double(rows.size()) * double(columns.size());
  double checksum = 0.0;
  for (const PackedBins* path : {static_cast<const PackedBins*>(nullptr), &packed}) {
    const Timing t = median_time(runs, [&] {
      build_histograms(view, stats, std::span<const uint32_t>(rows), std::span<const size_t>(columns), list, scratch,
                       one, path);
    });
    checksum += double(Stats::occupied(list.column(0).record(0), layout.stride));
    std::printf("%-16s  %-14s  %-6s  %6.3f ns  (cpu %6.3f ns; %6.1f ms)\n", record, row_set,
                path ? "packed" : "column", 1e9 * t.wall / cells, 1e9 * t.cpu / cells, 1e3 * t.wall);
  }
  return checksum;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t f = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 28;
  const size_t runs = std::max<size_t>(1, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 9);
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> cols(f, std::vector<double>(n));
  for (auto& c : cols)
    for (double& v : c) v = normal(gen);
  std::vector<uint8_t> class_of(n);
  std::vector<double> g(n), h(n);
  for (size_t r = 0; r < n; ++r) {
    class_of[r] = static_cast<uint8_t>(cols[0][r] + 0.5 * normal(gen) > 0.0);
    g[r] = normal(gen);
    h[r] = 0.25 + 0.5 * std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  }
  Table table = Table::from_dense_columns(std::move(cols), std::vector<double>(n, 0.0), n, 0, NumericBins::automatic());
  const DataView view = table.resolve();
  for (size_t c = 0; c < view.binned_count; ++c)
    if (!view.columns[c].u8) {
      std::printf("column %zu is not 8-bit\n", c);
      return 1;
    }
  const PackedBins packed = PackedBins::for_view(view, Parallel());
  if (packed.empty()) {
    std::printf("no packed copy\n");
    return 1;
  }

  std::vector<uint32_t> all(n), quarter;
  for (size_t r = 0; r < n; ++r) {
    all[r] = static_cast<uint32_t>(r);
    if (gen() % 4 == 0) quarter.push_back(static_cast<uint32_t>(r));
  }
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average %.2f\n", load[0]);
  std::printf("%zu rows x %zu features, 1 thread, median of %zu runs, per row x feature:\n", n, f, runs);
  double checksum = 0.0;
  const ClassCountStats<uint8_t> counts{class_of.data(), 2};
  const SecondOrderStats grad_hess{g.data(), h.data()};
  for (const auto& [rows, name] : {std::pair{&all, "all rows"}, std::pair{&quarter, "random quarter"}}) {
    checksum += time_record("class counts (2)", view, counts, packed, *rows, name, runs);
    checksum += time_record("gradient/hessian", view, grad_hess, packed, *rows, name, runs);
  }
  return checksum < 0.0 ? 1 : 0;
}
