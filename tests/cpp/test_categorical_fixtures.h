// Raw rows with text, number and missing cells, and trained categorical models of each strategy.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "categorical/categorical_model.h"

namespace kestrune::testing {

inline constexpr double kCatNaN = std::numeric_limits<double>::quiet_NaN();

// Short builders for a text cell, a number cell and a missing cell, which keep the row literals in
// make_cat_data and odd_rows compact.
inline CategoricalValue T(std::string s) { return CategoricalValue::text(std::move(s)); }
inline CategoricalValue N(double v) { return CategoricalValue::number(v); }
inline CategoricalValue M() { return CategoricalValue::missing(); }

// A failed conversion is recorded as a non-fatal gtest failure, and default-constructed columns
// are returned so the caller still gets a value. The test is already marked failed at that point.
inline CategoricalColumns columns_of(const std::vector<CategoricalRow>& rows) {
  auto c = CategoricalColumns::from_rows(rows);
  if (!c.ok()) {
    ADD_FAILURE() << c.error().message();
    return {};
  }
  return std::move(*c);
}

// Four columns: "city" (text, a few rare cities, some missing), "age" (numbers, some missing),
// "code" (text mixed with numbers and missing cells), "flag" (0/1). Values and two classes
// depend on city, age and code.
struct CatData {
  // Parallel vectors: rows[i], values[i] and classes[i] all describe the same row.
  std::vector<CategoricalRow> rows;
  std::vector<double> values, classes;
  std::vector<std::string> names{"city", "age", "code", "flag"};
};

// The same n and seed give the same rows and labels. Each row takes its random draws in a fixed
// order, so reordering any draw changes every row that follows for a given seed.
inline CatData make_cat_data(size_t n, uint64_t seed) {
  static const char* const kCities[] = {"oslo", "lima", "rome", "kyiv", "doha", "fiji", "nuuk", "baku", "riga", "bern"};
  static const double kCityEffect[] = {1.0, -0.5, 0.3, 0.8, -1.2, 0.0, 2.0, -0.3, 0.6, -0.8};
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  CatData d;
  for (size_t r = 0; r < n; ++r) {
    // Skewed: the last cities are rare.
    const size_t city = std::min<size_t>(9, static_cast<size_t>(-std::log(1.0 - unit(rng)) * 3.0));
    const double age = 20.0 + 40.0 * unit(rng);
    // Drawn once so that the code cell and code_effect fall in the same band.
    const double roll = unit(rng);
    const double flag = unit(rng) < 0.5 ? 1.0 : 0.0;
    CategoricalRow row;
    // The cell may be blanked (5% chance), but signal below still uses the drawn city and age. A
    // missing cell therefore hides a real effect on the label.
    row.push_back(unit(rng) < 0.05 ? M() : T(kCities[city]));
    row.push_back(unit(rng) < 0.05 ? M() : N(age));
    // The bands are [0, 0.3) "A", [0.3, 0.6) "B", [0.6, 0.8) "C", [0.8, 0.9) the number 7, and the
    // rest missing. The thresholds on the next line must match these.
    const CategoricalValue code = roll < 0.3 ? T("A") : roll < 0.6 ? T("B") : roll < 0.8 ? T("C") : roll < 0.9 ? N(7.0) : M();
    const double code_effect = roll < 0.3 ? 0.5 : roll < 0.6 ? -0.5 : roll < 0.8 ? 0.0 : roll < 0.9 ? 1.0 : 0.0;
    row.push_back(code);
    row.push_back(N(flag));
    // Worked example: oslo, age 50, code "A", flag 1 gives 1.0 + 0.3 + 0.5 + 0.2 = 2.0.
    const double signal = kCityEffect[city] + 0.03 * (age - 40.0) + code_effect + 0.2 * flag;
    d.rows.push_back(std::move(row));
    d.values.push_back(signal + 0.2 * normal(rng));
    // The class uses its own noise draw, separate from the value's, and is 1 when the noisy signal
    // exceeds 0.3.
    d.classes.push_back(signal + 0.3 * normal(rng) > 0.3 ? 1.0 : 0.0);
  }
  return d;
}

// Prediction rows with what training never saw: unseen cities and codes, text in the numeric
// column, numbers in the city column, and missing cells everywhere.
inline std::vector<CategoricalRow> odd_rows() {
  // The first row is an ordinary one, as a control. The "bern" row carries NaN as a number rather
  // than as a missing cell, and the last row has an empty text city.
  return {
      {T("oslo"), N(30.0), T("A"), N(1.0)},   {T("atlantis"), N(30.0), T("A"), N(0.0)},
      {M(), M(), M(), M()},                   {N(3.0), T("old"), T("Z"), N(1.0)},
      {T("nuuk"), N(90.0), N(7.0), N(0.0)},   {T("rome"), N(-5.0), N(8.0), N(1.0)},
      {T("bern"), N(kCatNaN), T("C"), N(0.0)}, {T(""), N(45.0), T("B"), N(1.0)},
  };
}

// The name becomes the gtest parameter name through strategy_case_name, so each name must be
// unique and use only letters, digits and underscores.
struct StrategyCase {
  const char* name;
  CategoricalStrategy strategy;
  TrainAlgorithm algorithm;
  Task task;
  TreeType tree_type = TreeType::Cart;
};

inline std::string strategy_case_name(const ::testing::TestParamInfo<StrategyCase>& info) { return info.param.name; }

// Each strategy with a single tree, a forest and boosting, for both tasks.
inline std::vector<StrategyCase> strategy_cases() {
  using S = CategoricalStrategy;
  using A = TrainAlgorithm;
  // Only the Fisher strategy gets an oblivious-tree case; every other case keeps the Cart default.
  const Task C = Task::Classification, R = Task::Regression;
  return {
      {"dummy_dt_cls", S::Dummy, A::Dt, C},         {"dummy_rf_reg", S::Dummy, A::Rf, R},
      {"dummy_gbm_cls", S::Dummy, A::Gbm, C},       {"target_dt_reg", S::Target, A::Dt, R},
      {"target_rf_cls", S::Target, A::Rf, C},       {"target_gbm_reg", S::Target, A::Gbm, R},
      {"fisher_dt_cls", S::Fisher, A::Dt, C},       {"fisher_rf_reg", S::Fisher, A::Rf, R},
      {"fisher_gbm_cls", S::Fisher, A::Gbm, C},     {"fisher_oblivious_reg", S::Fisher, A::Dt, R, TreeType::Oblivious},
  };
}

// A fixed seed and a single core keep training reproducible between the model and its read-back
// copy. Dt leaves n_trees at its default, while forests and boosting use 8 trees.
inline TrainConfig train_config(const StrategyCase& c) {
  TrainConfig config;
  config.algorithm = c.algorithm;
  config.task = c.task;
  config.tree_type = c.tree_type;
  config.max_depth = 6;
  if (c.algorithm != TrainAlgorithm::Dt) config.n_trees = 8;
  config.seed = 7;
  config.physical_cores = 1;
  return config;
}

// Labels are chosen by task: classes for classification, values for regression. A failure aborts
// the process because every caller needs a model and there is none to return.
inline CategoricalModel train_case(const StrategyCase& c, const CatData& d, double smoothing = 20.0) {
  CategoricalConfig cat;
  cat.strategy = c.strategy;
  cat.target_smoothing = smoothing;
  auto m = CategoricalModel::train(columns_of(d.rows), c.task == Task::Classification ? d.classes : d.values, d.names,
                                   1, NumericBins::automatic(), train_config(c), cat);
  if (!m.ok()) {
    ADD_FAILURE() << m.error().message();
    std::abort();
  }
  return std::move(*m);
}

// Compares raw bit patterns, which is stricter than ==. A NaN matches a NaN with the same bits,
// and -0.0 does not match 0.0.
inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(b[i])) return false;
  return true;
}

}  // namespace kestrune::testing
