// Manual timing of the IR JSON text (not a test): a deep classification tree trained on
// 1,000,000 rows (max_depth 30, min_samples_leaf 1, no canaries) is written compact and
// pretty, then read back into a model; each step reports MB/s of document text per second
// of thread CPU time (best of three).
//
//   g++ -O3 -std=c++20 -I core bench/cpp/ir_json.cpp build/<dir>/libkestrune_ir.a \
//       build/<dir>/libkestrune_predict.a build/<dir>/libkestrune_tree.a build/<dir>/libkestrune_vocabulary.a build/<dir>/libkestrune_data.a \
//       build/<dir>/libkestrune_common.a -ltbb -o /tmp/ir_json && /tmp/ir_json [rows]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_clock.h"
#include "data/table.h"
#include "ir/ir_json.h"
#include "ir/ir_json_read.h"
#include "ir/model_ir.h"
#include "tree/learners/classifier.h"

using namespace kestrune;

namespace {

// Wall-clock seconds since t0 on the steady clock; used only for the training time, which is not
// one of the measured figures.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Returns the smallest thread CPU time over `runs` calls of f; best starts at 1e300 so the first
// run always replaces it, and runs of 0 would return 1e300 unchanged.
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

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1'000'000;
  std::mt19937_64 rng(3);
  std::normal_distribution<double> normal;
  std::vector<double> values(n * 6);
  std::vector<double> targets(n);
  for (size_t r = 0; r < n; ++r) {
    double* row = &values[r * 6];
    // Each cell is NaN when rng() % 20 == 0, a 1-in-20 chance, and a standard normal draw
    // otherwise; both come from the same generator, so seed 3 fixes the whole table.
    for (size_t f = 0; f < 6; ++f) row[f] = rng() % 20 == 0 ? NAN : normal(rng);
    // Only feature 0 carries signal; a NaN there counts as 0, so sin(0) = 0 and the class of that
    // row rests on the noise alone.
    const double s = std::sin(3.0 * (std::isnan(row[0]) ? 0.0 : row[0])) + 0.5 * normal(rng);
    // Three classes from s: above 0.5 gives 2, above -0.5 gives 1, else 0; e.g. s = 0.3 gives
    // class 1.
    targets[r] = s > 0.5 ? 2.0 : s > -0.5 ? 1.0 : 0.0;
  }
  auto table = Table::with_options(RowBatch::owned_rectangular(std::move(values), n, 6), std::move(targets), 0,
                                   NumericBins::automatic());
  if (!table.ok()) return 1;
  TreeOptions o;
  o.max_depth = 30;
  o.min_samples_leaf = 1;
  o.canary_filter = CanaryFilter::top(1);
  auto t0 = std::chrono::steady_clock::now();
  auto tree = train_classifier(*table, TreeType::Cart, Criterion::Gini, Parallel(), o);
  if (!tree.ok()) return 1;
  std::printf("trained %zu nodes in %.1f s\n", tree->structure.nodes.size(), seconds_since(t0));
  const Model model(std::move(*tree));

  ModelPackageIr doc;
  // Lowering to the IR is timed on its own, so the write rates below cover only text generation
  // from doc.
  const double t_export = best_of(3, [&] { doc = model_to_ir(model); });
  std::string compact, pretty;
  const double t_compact = best_of(3, [&] { compact = write_ir_json(doc, false); });
  const double t_pretty = best_of(3, [&] { pretty = write_ir_json(doc, true); });
  // Sizes in MB of 1e6 bytes, e.g. 120,000,000 bytes of text gives 120.0 MB.
  const double mb_c = static_cast<double>(compact.size()) / 1e6, mb_p = static_cast<double>(pretty.size()) / 1e6;
  std::printf("model_to_ir: %.3f s\n", t_export);
  std::printf("write compact: %.1f MB in %.3f s = %.0f MB/s\n", mb_c, t_compact, mb_c / t_compact);
  std::printf("write pretty:  %.1f MB in %.3f s = %.0f MB/s\n", mb_p, t_pretty, mb_p / t_pretty);

  // A failed read aborts, so a read that stops early on an error cannot be reported as a fast one.
  const double r_compact = best_of(3, [&] {
    if (!read_ir_json(compact).ok()) std::abort();
  });
  const double r_pretty = best_of(3, [&] {
    if (!read_ir_json(pretty).ok()) std::abort();
  });
  std::printf("read compact:  %.0f MB/s\n", mb_c / r_compact);
  std::printf("read pretty:   %.0f MB/s\n", mb_p / r_pretty);
  // Reading plus import into a Model, rated against the compact text size.
  const double i_compact = best_of(3, [&] {
    if (!model_from_ir_json(compact).ok()) std::abort();
  });
  std::printf("read + import compact: %.0f MB/s\n", mb_c / i_compact);
  // Overwrites compact; the rate divides by mb_c, the size measured from the earlier write_ir_json
  // output.
  const double full_write = best_of(3, [&] { compact = model_to_ir_json(model, false); });
  std::printf("export + write compact: %.0f MB/s\n", mb_c / full_write);
  return 0;
}
