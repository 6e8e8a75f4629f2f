// What the boosting suites share: a dense table from columns, one boosting run on a pool of
// a given size, its error text, and a boosting configuration that scores every feature.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "data/table.h"
#include "ensemble/boosting_train.h"

namespace kestrune::ensemble_testing {

inline Table make_table(std::vector<std::vector<double>> columns, std::vector<double> y, size_t canaries = 0) {
  const size_t n = y.size();
  return Table::from_dense_columns(std::move(columns), std::move(y), n, canaries, NumericBins::automatic());
}

using BoostResult = Result<GradientBoostedTrees, BoostingError>;

inline BoostResult boost(const Table& t, const TrainConfig& c, size_t threads = 1) {
  std::optional<BoostResult> out;
  auto done = run_with_parallelism(threads, [&](const Parallel& par) {
    out.emplace(train_boosted_trees(
        t, c, par, std::vector<MissingValueStrategy>(t.binned_feature_count(), MissingValueStrategy::Heuristic)));
  });
  EXPECT_TRUE(done.ok());
  return std::move(*out);
}

inline std::string error_text(const BoostResult& r) { return r.ok() ? std::string("(ok)") : r.error().message(); }

inline TrainConfig gbm(Task task, size_t n_trees = 3) {
  TrainConfig c;
  c.algorithm = TrainAlgorithm::Gbm;
  c.task = task;
  c.n_trees = n_trees;
  c.max_features.kind = MaxFeatures::Kind::All;
  return c;
}

}  // namespace kestrune::ensemble_testing
