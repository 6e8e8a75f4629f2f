// Fast kernels against their naive twins, on the same converted cells: the vector kernels
// (when this processor has them) and the fixed-step walks against the one-row walk; and the
// vector sums of many tiles of trees against Model.
#include <gtest/gtest.h>

#include "optimized/input.h"
#include "optimized/kernels.h"
#include "optimized/lowering.h"
#include "optimized/packed.h"
#include "optimized/simd_trees.h"
#include "test_optimized_fixtures.h"

namespace kestrune::testing {
namespace {

class KernelTwins : public ::testing::TestWithParam<ModelKind> {};

TEST_P(KernelTwins, FastPathsAgreeWithTheRowWalk) {
  TrainedModel trained = train_kind(GetParam(), make_opt_data(700, 11));
  if (!trained.model) GTEST_SKIP() << trained.skip;
  const Model& model = *trained.model;
  const std::vector<size_t> used = model.used_feature_indices();
  const OptimizedRuntime runtime =
      lower_model(model, build_feature_index_map(model.preprocessing().size(), used), std::nullopt);
  std::vector<FeaturePreprocessing> projected;
  for (size_t j : used) projected.push_back(model.preprocessing()[j]);
  packed::PackResult packed = packed::pack(runtime, projected);
  ASSERT_TRUE(packed.runtime) << packed.error;
  const packed::PackedRuntime& rt = *packed.runtime;
  if (rt.max_cell > 255) GTEST_SKIP() << "wide cells";

  InputPlan plan;
  plan.runtime = &rt;
  for (const FeaturePreprocessing& p : projected) plan.binners.emplace_back(p);
  const OptData d = make_opt_data(1000, 3, /*odd=*/true);
  const RowBatch rows = RowBatch::from_rows(d.rows);
  const size_t n = rows.n_rows(), n_cols = used.size();
  std::vector<uint8_t> cells(std::max<size_t>(n * n_cols, 1));
  std::vector<double> raw(n * n_cols);
  // Scalar binning is the reference of the vector one.
  fill_cells<uint8_t>(plan, RowSource{&rows, used}, 0, n, cells.data(), raw.data());
  if (auto fast = simd::make_fast_binners(projected)) {
    if (!rt.needs_raw) {
      InputPlan fast_plan = plan;
      fast_plan.fast = fast;
      std::vector<uint8_t> fast_cells(cells.size());
      fill_cells<uint8_t>(fast_plan, RowSource{&rows, used}, 0, n, fast_cells.data(), raw.data());
      EXPECT_EQ(fast_cells, cells);
    }
  }
  const kernels::ChunkCells<uint8_t> c{cells.data(), raw.data(), n, n_cols};

  // Every tree's batch payloads against the one-row walk.
  for (const packed::Tree& t : rt.trees) {
    std::vector<uint32_t> batch(n);
    kernels::tree_payloads(t, rt, c, batch.data());
    for (size_t r = 0; r < n; ++r)
      ASSERT_EQ(batch[r], kernels::walk_row(t, rt, cells.data() + r * n_cols, raw.data() + r * n_cols)) << r;
  }
  // The whole chunk with and without the vector plan.
  const size_t width = rt.classification ? rt.width : 1;
  for (bool proba : {false, true}) {
    if (proba && !rt.classification) continue;
    std::vector<double> scalar(n * width), vector(n * width);
    kernels::Scratch s1, s2;
    kernels::predict_chunk(rt, c, proba, scalar.data(), s1, nullptr);
    std::shared_ptr<const simd::Plan> vec = simd::supported() ? simd::build_plan(rt) : nullptr;
    if (!vec) continue;
    kernels::predict_chunk(rt, c, proba, vector.data(), s2, vec.get());
    EXPECT_TRUE(same_bits(scalar, vector)) << (proba ? "probabilities" : "predictions");
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KernelTwins, ::testing::ValuesIn(all_model_kinds()), kind_name);

// More trees per class than one tile of the vector sums: each tile picks up every row's sums
// where the one before left them, in tree order. The trained rounds are repeated, each copy
// with a weight of its own, to reach 150 rounds without training them.
TEST(KernelTiles, ManyRoundsOfDeepTrees) {
  const ModelKind kind{"gbm_depth8_softmax", TrainAlgorithm::Gbm, Task::Classification, TreeType::Cart,
                       SplitStrategy::AxisAligned, 4, 8, Objective::Softmax};
  TrainedModel trained = train_kind(kind, make_opt_data(700, 11));
  ASSERT_TRUE(trained.model) << trained.skip;
  GradientBoostedTrees g = std::get<GradientBoostedTrees>(trained.model->variant());
  const size_t k = g.outputs(), rounds = g.trees.size() / k;
  ASSERT_EQ(k, 3u);
  ASSERT_GT(rounds, 0u);
  for (size_t r = rounds; r < 150; ++r) {
    for (size_t c = 0; c < k; ++c) {
      g.trees.push_back(g.trees[(r % rounds) * k + c]);
      g.tree_weights.push_back(0.05 + 0.001 * static_cast<double>(r));
    }
  }
  const Model model(std::move(g));
  auto om = OptimizedModel::create(model, 2, std::nullopt);
  ASSERT_TRUE(om.ok());
  if (simd::supported()) {
    const std::vector<size_t>& used = om->used_feature_indices();
    std::vector<FeaturePreprocessing> projected;
    for (size_t j : used) projected.push_back(model.preprocessing()[j]);
    packed::PackResult packed = packed::pack(om->runtime(), projected);
    ASSERT_TRUE(packed.runtime);
    std::shared_ptr<const simd::Plan> vec = simd::build_plan(*packed.runtime);
    ASSERT_TRUE(vec && vec->sums) << "every tree fits the vector top";
  }
  const RowBatch rows = RowBatch::from_rows(make_opt_data(3000, 8, /*odd=*/true).rows);
  auto want = model.predict_proba_rows(rows);
  auto got = om->predict_proba_rows(rows);
  ASSERT_TRUE(want.ok() && got.ok());
  EXPECT_TRUE(same_bits(want->values, got->values));
  EXPECT_TRUE(same_bits(*model.predict_rows(rows), *om->predict_rows(rows)));
}

}  // namespace
}  // namespace kestrune::testing
