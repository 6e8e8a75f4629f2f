// Manual timing of Model::predict_rows (not a test): a borrowed 1,000,000 x 20 float64
// row-major block through a full depth-8 classification tree, on the raw-value walk and on
// the binned InferenceTable road for comparison (its batch tree walk also timed alone).
//
//   g++ -O3 -std=c++20 -I core bench/cpp/predict_rows.cpp build/<dir>/libkestrune_predict.a \
//       build/<dir>/libkestrune_tree.a build/<dir>/libkestrune_vocabulary.a build/<dir>/libkestrune_data.a build/<dir>/libkestrune_common.a \
//       -ltbb -o /tmp/predict_rows && /tmp/predict_rows
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "predict/model.h"

using namespace kestrune;

namespace {

// Full binary tree of the given depth in completion order; returns the root.
uint32_t grow(TreeNodes& nodes, size_t depth, size_t n_features, std::mt19937_64& gen) {
  const uint64_t counts[2] = {gen() % 50, gen() % 50};
  const NodeClasses payload{counts[1] > counts[0] ? 1u : 0u, counts};
  if (depth == 0) return nodes.append_leaf(counts[0] + counts[1], payload);
  const uint32_t left = grow(nodes, depth - 1, n_features, gen);
  const uint32_t right = grow(nodes, depth - 1, n_features, gen);
  SplitTest split;
  split.feature_index = static_cast<uint32_t>(gen() % n_features);
  split.threshold_bin = static_cast<uint16_t>(32 + gen() % 64);
  split.missing_direction = static_cast<MissingBranchDirection>(gen() % 3);
  return nodes.append_split(split, left, right, counts[0] + counts[1], payload);
}

// CPU time of this process in ms: the machine is shared, so wall time would count other jobs.
double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
  const size_t n_rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const size_t n_cols = 20;
  std::mt19937_64 gen(1);
  std::normal_distribution<double> normal;
  std::vector<double> data(n_rows * n_cols);
  for (double& v : data) v = normal(gen);

  // 127 boundaries per feature at standard-normal quantiles, as Auto binning would give.
  std::vector<FeaturePreprocessing> pre;
  for (size_t f = 0; f < n_cols; ++f) {
    std::vector<NumericBinBoundary> b;
    for (uint16_t i = 0; i < 127; ++i) {
      const double p = (i + 1.0) / 128.0;
      b.push_back({i, std::sqrt(2.0) * std::erf(2.0 * p - 1.0) * 1.6});  // monotone stand-in
    }
    pre.push_back(FeaturePreprocessing::numeric(std::move(b), kMaxBinCount));
  }
  DecisionTreeClassifier tree;
  tree.class_labels = {0.0, 1.0};
  tree.structure.root = grow(tree.structure.nodes, 8, n_cols, gen);
  tree.preprocessing = pre;
  tree.n_features = n_cols;
  const Model model(tree);

  const RowBatch batch = RowBatch::borrowed(data.data(), n_rows, n_cols, static_cast<std::ptrdiff_t>(n_cols), 1);
  for (int rep = 0; rep < 5; ++rep) {
    double start = cpu_ms();
    auto p = model.predict_rows(batch);
    const double raw_ms = cpu_ms() - start;
    start = cpu_ms();
    auto q = model.predict_proba_rows(batch);
    const double proba_ms = cpu_ms() - start;
    start = cpu_ms();
    auto table = InferenceTable::from_rows(batch, model.preprocessing());
    const double walk_start = cpu_ms();
    auto r = model.predict_table(*table);
    const double walk_ms = cpu_ms() - walk_start;
    const double binned_ms = cpu_ms() - start;
    size_t differ = 0;
    for (size_t i = 0; i < n_rows; ++i) differ += (*p)[i] != r[i];
    std::printf("CPU time: predict_rows %.1f ms  predict_proba_rows %.1f ms  binned road %.1f ms (batch walk %.1f ms)"
                "  (differ: %zu)\n",
                raw_ms, proba_ms, binned_ms, walk_ms, differ);
    (void)q;
  }
  return 0;
}
