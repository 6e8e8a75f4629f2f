// Manual timing of optimized prediction (not a test). Three shapes, each against Model:
//   boosted   300-tree depth-6 binary classifier, 200,000 x 20 rows, predict_proba
//             on 1 and 2 threads (goal <= 2.5 ns per row-tree on 1 thread, >= 1.8x on 2)
//   one row   the first 100 trees of it, one row per call (goal: well under 5 us, as the
//             Python call adds its own overhead)
//   forest    100-tree depth-12 regression forest, 1,000,000 rows, 2 threads
//             (goal <= 0.3x Model.predict)
//   multiclass  10 classes, 100 rounds of depth 8 (1000 trees), 500,000 x 28 rows,
//             predict_proba on 2 threads, in us per row (bench_runtime.py sets it beside
//             LightGBM's: goal <= 0.2x)
// Models are trained on fewer rows than they predict (only the shapes matter). Best of
// several runs; the load average is printed since other work on the machine skews times.
//
//   g++ -O3 -std=c++20 -I core bench/cpp/optimized_predict.cpp build/<dir>/libkestrune_optimized.a \
//       build/<dir>/libkestrune_training.a build/<dir>/libkestrune_ensemble.a \
//       build/<dir>/libkestrune_ir.a build/<dir>/libkestrune_predict.a build/<dir>/libkestrune_tree.a build/<dir>/libkestrune_vocabulary.a \
//       build/<dir>/libkestrune_data.a build/<dir>/libkestrune_common.a -ltbb -o /tmp/optimized_predict
//   /tmp/optimized_predict [boosted|row|forest|multiclass|all]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "data/table.h"
#include "optimized/optimized_model.h"
#include "training/training.h"

using namespace kestrune;

namespace {

// Seconds on the steady clock since its epoch; only differences between two calls mean anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// First line of /proc/loadavg; if the file cannot be opened, getline fails and the empty string is
// printed.
std::string load() {
  std::ifstream f("/proc/loadavg");
  std::string s;
  std::getline(f, s);
  return s;
}

// x holds n * d doubles, row r starting at r * d; d is 20 unless make_deciles sets 28.
struct Data {
  std::vector<double> x;  // row-major
  std::vector<double> y;
  size_t n = 0, d = 20;
};

// 28 normal features; the class is the decile of a signal of the first eight.
Data make_deciles(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  Data out;
  out.n = n;
  out.d = 28;
  out.x.resize(n * out.d);
  std::vector<double> s(n);
  for (size_t r = 0; r < n; ++r) {
    double* row = &out.x[r * out.d];
    for (size_t f = 0; f < out.d; ++f) row[f] = normal(rng);
    s[r] = row[0] * row[1] + std::sin(2.0 * row[2]) + 0.5 * row[3] * row[3] - row[4] + 0.3 * row[5] * row[6] +
           0.4 * row[7] + 0.3 * normal(rng);
  }
  // Each row's class comes from its rank in the sorted scores: upper_bound minus one is the index
  // of the last entry equal to s[r], a rank from 0 to n - 1, and rank * 10 / n floored gives 0 to
  // 9. With n = 50,000, rank 12,345 gives 2.469, class 2; rank 49,999 gives 9.9998, class 9. Equal
  // scores share the highest rank.
  std::vector<double> sorted = s;
  std::sort(sorted.begin(), sorted.end());
  for (size_t r = 0; r < n; ++r)
    out.y.push_back(static_cast<double>(std::upper_bound(sorted.begin(), sorted.end(), s[r]) - sorted.begin() - 1) *
                    10 / static_cast<double>(n));
  for (double& y : out.y) y = std::floor(y);
  return out;
}

// 20 normal features; with classes the target is 1 when the signal exceeds 0.2 and 0 otherwise,
// else the signal itself is the regression target.
Data make(size_t n, uint64_t seed, bool classes) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  Data out;
  out.n = n;
  out.x.resize(n * out.d);
  for (size_t r = 0; r < n; ++r) {
    double* row = &out.x[r * out.d];
    for (size_t f = 0; f < out.d; ++f) row[f] = normal(rng);
    const double s = row[0] * row[1] + std::sin(row[2]) + 0.5 * row[3] - row[4] * 0.3 + 0.2 * row[5] * row[6] +
                     0.3 * normal(rng);
    out.y.push_back(classes ? (s > 0.2 ? 1.0 : 0.0) : s);
  }
  return out;
}

// Fixed seed 3 and 2 physical cores keep each shape's model the same from run to run; a failed
// training prints its message and ends the program, since nothing below can run without a model.
Model train_model(const Data& d, TrainAlgorithm algo, Task task, size_t trees, size_t depth) {
  auto table = Table::with_options(RowBatch::borrowed(d.x.data(), d.n, d.d, d.d, 1), d.y, 1, NumericBins::automatic());
  if (!table.ok()) std::abort();
  TrainConfig c;
  c.algorithm = algo;
  c.task = task;
  c.n_trees = trees;
  c.max_depth = depth;
  c.physical_cores = 2;
  c.seed = 3;
  auto m = train(*table, c);
  if (!m.ok()) {
    std::fprintf(stderr, "%s\n", m.error().message().c_str());
    std::exit(1);
  }
  return std::move(*m);
}

// Best wall time of `runs` calls; *cpu_best receives the best process CPU time.
template <typename F>
double best_of(int runs, F&& f, double* cpu_best = nullptr) {
  // Wall and CPU minima are kept independently, so the best CPU time may come from a different run
  // than the best wall time.
  double best = 1e30, best_cpu = 1e30;
  for (int i = 0; i < runs; ++i) {
    const double t0 = now(), c0 = bench::process_cpu_seconds();
    f();
    best = std::min(best, now() - t0);
    best_cpu = std::min(best_cpu, bench::process_cpu_seconds() - c0);
  }
  if (cpu_best) *cpu_best = best_cpu;
  return best;
}

// With row_only the batch timings are skipped and only the one-row part runs.
void boosted(bool row_only) {
  const Data train_data = make(40000, 1, true);
  const double t0 = now();
  const Model model = train_model(train_data, TrainAlgorithm::Gbm, Task::Classification, 300, 6);
  std::printf("boosted: trained %zu trees in %.1f s\n", model.tree_count(), now() - t0);
  const Data d = make(200000, 2, true);
  const RowBatch rows = RowBatch::borrowed(d.x.data(), d.n, d.d, d.d, 1);
  // Costs are per row-tree: 200,000 rows x 300 trees = 6e7, so 0.12 s gives 1e9 * 0.12 / 6e7 =
  // 2.00 ns.
  const double row_trees = static_cast<double>(d.n) * static_cast<double>(model.tree_count());
  if (!row_only) {
    double tm_cpu = 0;
    const double tm = best_of(3, [&] { (void)model.predict_proba_rows(rows); }, &tm_cpu);
    std::printf("  Model.predict_proba_rows        %7.2f ns/row-tree (cpu %.2f)\n", 1e9 * tm / row_trees,
                1e9 * tm_cpu / row_trees);
    double one = 0;
    // Threads 1 runs first and sets `one`, so the 1-thread ratio prints 1.00 and the 2-thread
    // ratio is its speed-up over 1 thread.
    for (uint64_t threads : {1u, 2u}) {
      auto om = OptimizedModel::create(model, threads, std::nullopt);
      double t_cpu = 0;
      const double t = best_of(5, [&] { (void)om->predict_proba_rows(rows); }, &t_cpu);
      if (threads == 1) one = t;
      std::printf("  optimized, %llu thread(s)         %7.2f ns/row-tree (cpu %.2f)  (%.2fx Model, %.2fx 1 thread)\n",
                  static_cast<unsigned long long>(threads), 1e9 * t / row_trees, 1e9 * t_cpu / row_trees, t / tm,
                  one / t);
      // The comparison is bytewise over every double (8 bytes each), so any difference in the last
      // bit counts as a mismatch, not only a large error.
      auto check = om->predict_proba_rows(rows);
      auto want = model.predict_proba_rows(rows);
      if (std::memcmp(check->values.data(), want->values.data(), 8 * want->values.size()) != 0)
        std::printf("  MISMATCH against Model\n");
    }
  }
  // One row through the first 100 trees.
  GradientBoostedTrees g = std::get<GradientBoostedTrees>(model.variant());
  g.trees.resize(100);
  g.tree_weights.resize(100);
  const Model hundred{g};
  auto om = OptimizedModel::create(hundred, std::nullopt, std::nullopt);
  const int calls = 20000;
  const double t1 = best_of(3, [&] {
    // Each call predicts one row, cycling through the first 1000 rows of d, so per-call overhead
    // dominates the time.
    for (int i = 0; i < calls; ++i) (void)om->predict_proba_rows(RowBatch::borrowed(&d.x[(i % 1000) * d.d], 1, d.d, d.d, 1));
  });
  const double t2 = best_of(3, [&] {
    for (int i = 0; i < calls; ++i) (void)hundred.predict_proba_rows(RowBatch::borrowed(&d.x[(i % 1000) * d.d], 1, d.d, d.d, 1));
  });
  std::printf("  one row, 100 trees: optimized %.2f us/call, Model %.2f us/call\n", 1e6 * t1 / calls, 1e6 * t2 / calls);
}

void forest() {
  const Data train_data = make(100000, 3, false);
  const double t0 = now();
  const Model model = train_model(train_data, TrainAlgorithm::Rf, Task::Regression, 100, 12);
  std::printf("forest: trained %zu trees in %.1f s\n", model.tree_count(), now() - t0);
  const Data d = make(1000000, 4, false);
  const RowBatch rows = RowBatch::borrowed(d.x.data(), d.n, d.d, d.d, 1);
  const double row_trees = static_cast<double>(d.n) * static_cast<double>(model.tree_count());
  double tm_cpu = 0;
  // Model prediction over 1,000,000 rows is timed only twice, as each pass is the slowest step
  // here.
  const double tm = best_of(2, [&] { (void)model.predict_rows(rows); }, &tm_cpu);
  std::printf("  Model.predict_rows              %7.2f ns/row-tree (cpu %.2f)\n", 1e9 * tm / row_trees,
              1e9 * tm_cpu / row_trees);
  for (uint64_t threads : {1u, 2u}) {
    auto om = OptimizedModel::create(model, threads, std::nullopt);
    double t_cpu = 0;
    const double t = best_of(3, [&] { (void)om->predict_rows(rows); }, &t_cpu);
    std::printf("  optimized, %llu thread(s)         %7.2f ns/row-tree (cpu %.2f)  (%.2fx Model)\n",
                static_cast<unsigned long long>(threads), 1e9 * t / row_trees, 1e9 * t_cpu / row_trees, t / tm);
  }
}

void multiclass() {
  const Data train_data = make_deciles(50000, 5);
  const double t0 = now();
  const Model model = train_model(train_data, TrainAlgorithm::Gbm, Task::Classification, 100, 8);
  std::printf("multiclass: trained %zu trees in %.1f s\n", model.tree_count(), now() - t0);
  const Data d = make_deciles(500000, 6);
  const RowBatch rows = RowBatch::borrowed(d.x.data(), d.n, d.d, d.d, 1);
  const double n = static_cast<double>(d.n), row_trees = n * static_cast<double>(model.tree_count());
  // The reference Model time is one pass over the first 50,000 rows scaled by 10 to stand for all
  // 500,000; the ratios below compare against that scaled figure.
  const RowBatch part = RowBatch::borrowed(d.x.data(), 50000, d.d, d.d, 1);
  const double tm = best_of(1, [&] { (void)model.predict_proba_rows(part); }) * 10.0;
  std::printf("  Model.predict_proba_rows        %7.2f us/row  %6.2f ns/row-tree (50,000 rows)\n", 1e6 * tm / n,
              1e9 * tm / row_trees);
  for (uint64_t threads : {1u, 2u}) {
    auto om = OptimizedModel::create(model, threads, std::nullopt);
    double t_cpu = 0;
    const double t = best_of(3, [&] { (void)om->predict_proba_rows(rows); }, &t_cpu);
    std::printf("  optimized, %llu thread(s)         %7.3f us/row  %6.2f ns/row-tree (cpu %.2f)  (%.3fx Model)\n",
                static_cast<unsigned long long>(threads), 1e6 * t / n, 1e9 * t / row_trees, 1e9 * t_cpu / row_trees,
                t / tm);
    // The exactness check runs on the 50,000-row part only, matching the rows the Model was timed
    // on.
    auto check = om->predict_proba_rows(part);
    auto want = model.predict_proba_rows(part);
    if (std::memcmp(check->values.data(), want->values.data(), 8 * want->values.size()) != 0)
      std::printf("  MISMATCH against Model\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // "row" runs only when named, not as part of "all"; any other argument runs no shape and prints
  // just the two load lines.
  const std::string what = argc > 1 ? argv[1] : "all";
  // Load is printed before and after, so a change in machine load during the run shows.
  std::printf("load: %s\n", load().c_str());
  if (what == "boosted" || what == "all") boosted(false);
  if (what == "row") boosted(true);
  if (what == "forest" || what == "all") forest();
  if (what == "multiclass" || what == "all") multiclass();
  std::printf("load: %s\n", load().c_str());
}
