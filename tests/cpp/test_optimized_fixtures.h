// Trained models of every kind and inputs with missing values for the optimized runtime tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data/row_batch.h"
#include "data/table.h"
#include "optimized/optimized_model.h"
#include "training/training.h"

namespace kestrune::testing {

inline constexpr double kOptNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kOptInf = std::numeric_limits<double>::infinity();

// Six features: two normals with missing values, a four-valued one, a 0/1 flag with missing
// values, a uniform one and a normal one; classes and values depend on most of them.
// `odd` adds values training never saw: infinities, and flags other than 0 and 1.
struct OptData {
  std::vector<std::vector<double>> rows;
  std::vector<double> classes, values, binary_classes;
  std::vector<double> counts;  // non-negative, for poisson boosting
};

inline OptData make_opt_data(size_t n, uint64_t seed, bool odd = false) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> die(0, 3);
  OptData d;
  for (size_t r = 0; r < n; ++r) {
    double a = normal(rng), b = normal(rng), c = die(rng), flag = die(rng) % 2, u = unit(rng), e = normal(rng);
    const double signal = std::sin(2.0 * a) + 0.7 * b * (flag == 1.0 ? 1.0 : -0.5) + 0.3 * c + u - 0.5 * e;
    if (unit(rng) < 0.1) a = kOptNaN;
    if (unit(rng) < 0.08) flag = kOptNaN;
    if (unit(rng) < 0.05) e = kOptNaN;
    if (odd) {
      const double roll = unit(rng);
      if (roll < 0.02) b = kOptInf;
      else if (roll < 0.04) b = -kOptInf;
      else if (roll < 0.05) flag = 2.5;
      else if (roll < 0.06) e = kOptInf;
    }
    d.rows.push_back({a, b, c, flag, u, e});
    d.values.push_back(signal + 0.1 * normal(rng));
    d.classes.push_back(signal > 1.2 ? 2.0 : signal > 0.2 ? 1.0 : -1.0);
    d.binary_classes.push_back(signal > 0.6 ? 1.0 : 0.0);
    d.counts.push_back(std::floor(std::exp(0.6 * signal)));
  }
  return d;
}

struct ModelKind {
  const char* name;
  TrainAlgorithm algorithm;
  Task task;
  TreeType tree_type;
  SplitStrategy split = SplitStrategy::AxisAligned;
  size_t n_trees = 1;  // boosting: rounds (softmax grows one tree per class and round)
  size_t max_depth = 6;
  std::optional<Objective> objective;  // boosting; absent: the task's default
};

inline std::string kind_name(const ::testing::TestParamInfo<ModelKind>& info) { return info.param.name; }

// Every model kind the runtime lowers: single trees of each shape, forests and boosting with
// each member shape, and trees deeper than the vector kernels' top.
inline std::vector<ModelKind> all_model_kinds() {
  using A = TrainAlgorithm;
  using T = TreeType;
  const Task C = Task::Classification, R = Task::Regression;
  const SplitStrategy O = SplitStrategy::Oblique;
  return {
      {"dt_cart_cls", A::Dt, C, T::Cart},
      {"dt_cart_reg", A::Dt, R, T::Cart},
      {"dt_id3_cls", A::Dt, C, T::Id3},
      {"dt_c45_cls", A::Dt, C, T::C45},
      {"dt_randomized_reg", A::Dt, R, T::Randomized},
      {"dt_oblivious_cls", A::Dt, C, T::Oblivious},
      {"dt_oblivious_reg", A::Dt, R, T::Oblivious},
      {"dt_oblique_cls", A::Dt, C, T::Cart, O},
      {"dt_oblique_reg", A::Dt, R, T::Cart, O},
      {"rf_cart_cls", A::Rf, C, T::Cart, SplitStrategy::AxisAligned, 7},
      {"rf_cart_reg", A::Rf, R, T::Cart, SplitStrategy::AxisAligned, 7},
      {"rf_c45_cls", A::Rf, C, T::C45, SplitStrategy::AxisAligned, 5},
      {"rf_oblivious_cls", A::Rf, C, T::Oblivious, SplitStrategy::AxisAligned, 5},
      {"rf_oblique_reg", A::Rf, R, T::Cart, O, 5},
      {"gbm_cart_cls", A::Gbm, C, T::Cart, SplitStrategy::AxisAligned, 25, 4},
      {"gbm_cart_reg", A::Gbm, R, T::Cart, SplitStrategy::AxisAligned, 25, 4},
      {"gbm_oblivious_cls", A::Gbm, C, T::Oblivious, SplitStrategy::AxisAligned, 15, 4},
      {"gbm_oblivious_reg", A::Gbm, R, T::Oblivious, SplitStrategy::AxisAligned, 15, 4},
      // Deeper than the vector kernels' top levels: the walk continues from their frontier.
      {"rf_deep_cls", A::Rf, C, T::Cart, SplitStrategy::AxisAligned, 4, 12},
      {"gbm_deep_reg", A::Gbm, R, T::Cart, SplitStrategy::AxisAligned, 8, 10},
      // Boosting with a link of its own: softmax (three classes, one tree per class and
      // round) and poisson (exp), with each member shape.
      {"gbm_cart_softmax", A::Gbm, C, T::Cart, SplitStrategy::AxisAligned, 8, 4, Objective::Softmax},
      {"gbm_randomized_softmax", A::Gbm, C, T::Randomized, SplitStrategy::AxisAligned, 8, 5, Objective::Softmax},
      {"gbm_oblivious_softmax", A::Gbm, C, T::Oblivious, SplitStrategy::AxisAligned, 6, 4, Objective::Softmax},
      {"gbm_oblique_softmax", A::Gbm, C, T::Cart, O, 4, 4, Objective::Softmax},
      {"gbm_deep_softmax", A::Gbm, C, T::Cart, SplitStrategy::AxisAligned, 4, 10, Objective::Softmax},
      {"gbm_cart_poisson", A::Gbm, R, T::Cart, SplitStrategy::AxisAligned, 20, 4, Objective::Poisson},
      {"gbm_randomized_poisson", A::Gbm, R, T::Randomized, SplitStrategy::AxisAligned, 20, 5, Objective::Poisson},
      {"gbm_oblivious_poisson", A::Gbm, R, T::Oblivious, SplitStrategy::AxisAligned, 12, 4, Objective::Poisson},
      // Eight levels: the deepest trees the vector kernels sum whole (the eighth level from
      // four registers).
      {"gbm_depth8_softmax", A::Gbm, C, T::Cart, SplitStrategy::AxisAligned, 6, 8, Objective::Softmax},
      {"gbm_depth8_reg", A::Gbm, R, T::Cart, SplitStrategy::AxisAligned, 6, 8},
      {"gbm_oblivious8_poisson", A::Gbm, R, T::Oblivious, SplitStrategy::AxisAligned, 5, 8, Objective::Poisson},
  };
}

struct TrainedModel {
  std::optional<Model> model;
  std::optional<Table> table;  // the training table
  std::string skip;            // why the kind cannot be trained here
};

inline TrainedModel train_kind(const ModelKind& k, const OptData& d) {
  TrainedModel out;
  const bool binary_targets =
      k.algorithm == TrainAlgorithm::Gbm && k.task == Task::Classification && k.objective != Objective::Softmax;
  const std::vector<double>& targets = k.objective == Objective::Poisson ? d.counts
                                       : k.task == Task::Regression     ? d.values
                                       : binary_targets                 ? d.binary_classes
                                                                        : d.classes;
  auto table = Table::with_options(RowBatch::from_rows(d.rows), targets, 1, NumericBins::automatic());
  if (!table.ok()) {
    out.skip = "table: " + table.error().message();
    return out;
  }
  TrainConfig config;
  config.algorithm = k.algorithm;
  config.task = k.task;
  config.tree_type = k.tree_type;
  config.split_strategy = k.split;
  config.max_depth = k.max_depth;
  config.physical_cores = 1;
  config.seed = 7;
  if (k.algorithm != TrainAlgorithm::Dt) config.n_trees = k.n_trees;
  config.objective = k.objective;
  auto trained = train(*table, config);
  if (!trained.ok()) {
    out.skip = trained.error().message();
    return out;
  }
  out.model.emplace(std::move(*trained));
  out.table.emplace(std::move(*table));
  return out;
}

// Bit equality of two float lists (NaN equal to NaN).
inline ::testing::AssertionResult same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size())
    return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t x, y;
    std::memcpy(&x, &a[i], 8);
    std::memcpy(&y, &b[i], 8);
    if (x != y && !(std::isnan(a[i]) && std::isnan(b[i])))
      return ::testing::AssertionFailure() << "entry " << i << ": " << a[i] << " vs " << b[i];
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kestrune::testing
