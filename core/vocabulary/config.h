// Training configuration: every option in resolved, typed form, plus the per-tree
// settings record (TreeOptions) that dispatch hands to a tree learner.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "data/table.h"
#include "loss/metric.h"
#include "loss/objective.h"

namespace kestrune {

enum class Task : uint8_t { Regression, Classification };
enum class TreeType : uint8_t { Id3, C45, Cart, Randomized, Oblivious };
enum class Criterion : uint8_t { Auto, Gini, Entropy, Mean, Median, SecondOrder };
enum class TrainAlgorithm : uint8_t { Dt, Rf, Gbm };
enum class SplitStrategy : uint8_t { AxisAligned, Oblique };
enum class BuilderStrategy : uint8_t { Greedy, Lookahead, Beam, Optimal };
enum class MissingValueStrategy : uint8_t { Heuristic, Optimal };

// Variant names as messages print them ("Regression", "Cart", "Gini", "Dt", "Oblique", ...).
// Lower-case document names ("regression", "cart", "gini", "second_order", "dt", ...).
// The learners record these names in their metadata.
inline std::string_view variant_name(Task v) {
  switch (v) {
    case Task::Regression: return "Regression";
    case Task::Classification: return "Classification";
  }
  return "Regression";
}
inline std::string_view variant_name(TreeType v) {
  switch (v) {
    case TreeType::Id3: return "Id3";
    case TreeType::C45: return "C45";
    case TreeType::Cart: return "Cart";
    case TreeType::Randomized: return "Randomized";
    case TreeType::Oblivious: return "Oblivious";
  }
  return "Cart";
}
inline std::string_view variant_name(Criterion v) {
  switch (v) {
    case Criterion::Auto: return "Auto";
    case Criterion::Gini: return "Gini";
    case Criterion::Entropy: return "Entropy";
    case Criterion::Mean: return "Mean";
    case Criterion::Median: return "Median";
    case Criterion::SecondOrder: return "SecondOrder";
  }
  return "Auto";
}
inline std::string_view variant_name(TrainAlgorithm v) {
  switch (v) {
    case TrainAlgorithm::Dt: return "Dt";
    case TrainAlgorithm::Rf: return "Rf";
    case TrainAlgorithm::Gbm: return "Gbm";
  }
  return "Dt";
}
inline std::string_view variant_name(SplitStrategy v) {
  switch (v) {
    case SplitStrategy::AxisAligned: return "AxisAligned";
    case SplitStrategy::Oblique: return "Oblique";
  }
  return "AxisAligned";
}
inline std::string_view lower_name(Task v) {
  return v == Task::Classification ? "classification" : "regression";
}
inline std::string_view lower_name(TreeType v) {
  switch (v) {
    case TreeType::Id3: return "id3";
    case TreeType::C45: return "c45";
    case TreeType::Cart: return "cart";
    case TreeType::Randomized: return "randomized";
    case TreeType::Oblivious: return "oblivious";
  }
  return "cart";
}
inline std::string_view lower_name(Criterion v) {
  switch (v) {
    case Criterion::Auto: return "auto";
    case Criterion::Gini: return "gini";
    case Criterion::Entropy: return "entropy";
    case Criterion::Mean: return "mean";
    case Criterion::Median: return "median";
    case Criterion::SecondOrder: return "second_order";
  }
  return "auto";
}
inline std::string_view lower_name(TrainAlgorithm v) {
  switch (v) {
    case TrainAlgorithm::Dt: return "dt";
    case TrainAlgorithm::Rf: return "rf";
    case TrainAlgorithm::Gbm: return "gbm";
  }
  return "dt";
}
inline std::string_view lower_name(SplitStrategy v) {
  return v == SplitStrategy::Oblique ? "oblique" : "axis_aligned";
}
inline std::string_view lower_name(BuilderStrategy v) {
  switch (v) {
    case BuilderStrategy::Greedy: return "greedy";
    case BuilderStrategy::Lookahead: return "lookahead";
    case BuilderStrategy::Beam: return "beam";
    case BuilderStrategy::Optimal: return "optimal";
  }
  return "greedy";
}

// Defaults of the options a caller may leave unset. They live here and nowhere else: the
// training dispatch, the ensemble trainers and the document reader (for a document that omits
// a setting) all take them from this header.
inline constexpr size_t kDefaultMaxDepth = 8;
inline constexpr size_t kDefaultMinSamplesSplit = 2;
inline constexpr size_t kDefaultMinSamplesLeaf = 1;
inline constexpr size_t kDefaultForestTrees = 1000;
inline constexpr size_t kDefaultBoostingRounds = 100;
inline constexpr double kDefaultLearningRate = 0.1;
inline constexpr double kDefaultTopGradientFraction = 0.2;
inline constexpr double kDefaultOtherGradientFraction = 0.1;
inline constexpr double kDefaultL2Regularization = 1.0;   // lambda of the Newton leaf value and gain
inline constexpr double kDefaultMinChildWeight = 0.001;   // least hessian sum of a child
inline constexpr double kDefaultMinGainToSplit = 0.0;

// floor(sqrt(h)) without trusting the rounding of a double square root.
inline size_t integer_sqrt(size_t h) {
  size_t s = static_cast<size_t>(std::sqrt(static_cast<double>(h)));
  while (s > 0 && s > h / s) --s;
  while ((s + 1) <= h / (s + 1)) ++s;
  return s;
}

struct MaxFeatures {
  enum class Kind : uint8_t { Auto, All, Sqrt, Third, Count };
  Kind kind = Kind::Auto;
  size_t count = 0;
  bool operator==(const MaxFeatures&) const = default;

  // Features sampled per node among h real features: Auto is sqrt(h) for classification and
  // h / 3 for regression; never below 1 (Count 0 included: callers that refuse it do so first).
  size_t resolve(size_t h, Task task) const {
    size_t k = 0;
    switch (kind) {
      case Kind::Auto: k = task == Task::Classification ? integer_sqrt(h) : h / 3; break;
      case Kind::All: k = h; break;
      case Kind::Sqrt: k = integer_sqrt(h); break;
      case Kind::Third: k = h / 3; break;
      case Kind::Count: k = count < h ? count : h; break;
    }
    return k == 0 ? 1 : k;
  }
};

struct CanaryFilter {
  enum class Kind : uint8_t { TopN, TopFraction };
  Kind kind = Kind::TopN;
  size_t top_n = 1;
  double fraction = 1.0;
  static CanaryFilter top(size_t n) { return {Kind::TopN, n, 1.0}; }
  static CanaryFilter top_fraction(double f) { return {Kind::TopFraction, 0, f}; }
  // Number of leading candidates the filter looks at among `candidates` (at least 1):
  // TopN k gives k, TopFraction f gives ceil(f * candidates), both capped at `candidates`.
  size_t window(size_t candidates) const {
    size_t w = 0;
    if (kind == Kind::TopN) {
      w = top_n;
    } else {
      double x = std::ceil(fraction * static_cast<double>(candidates));
      // A NaN or non-positive fraction never reaches a learner (train rejects it); stay defined anyway.
      if (x >= static_cast<double>(candidates)) w = candidates;
      else if (x > 0.0) w = static_cast<size_t>(x);
    }
    if (w > candidates) w = candidates;
    return w == 0 ? 1 : w;
  }
};

struct MissingValueStrategyConfig {
  bool per_feature = false;
  MissingValueStrategy global = MissingValueStrategy::Heuristic;
  std::map<size_t, MissingValueStrategy> features;  // binned-column index -> strategy
};

// Classification: a weight per class, multiplied into the rows' own weights. Balanced: each
// class weighs (rows) / (classes x rows of the class), as scikit-learn's "balanced".
struct ClassWeights {
  bool balanced = false;
  std::vector<std::pair<double, double>> by_label;  // (class label as the targets hold it, weight)
};

struct TrainConfig {
  std::optional<size_t> max_depth;
  std::optional<size_t> min_samples_split;
  std::optional<size_t> min_samples_leaf;
  std::optional<size_t> physical_cores;
  std::optional<size_t> n_trees;
  std::optional<uint64_t> seed;
  CanaryFilter canary_filter = CanaryFilter::top(1);
  std::optional<double> learning_rate;
  std::optional<double> top_gradient_fraction;
  std::optional<double> other_gradient_fraction;
  // Boosting: the objective (absent: squared_error for regression, logloss for two classes,
  // softmax for more), the quantile of "quantile", and the second-order tree settings.
  std::optional<Objective> objective;
  std::optional<double> alpha;
  std::optional<double> l2_regularization;
  std::optional<double> min_child_weight;
  std::optional<double> min_gain_to_split;
  // Boosting: grow each tree best first (the open leaf with the largest gain splits next)
  // until it has this many leaves; absent: depth-wise growth.
  std::optional<size_t> max_leaves;
  // Boosting validation (ensemble/boosting_validation.h). The metrics recorded on every
  // validation set after every round (empty: the objective's own); the first decides early
  // stopping. Early stopping ends training once that metric has not improved on the last
  // validation set for this many rounds, and keeps the rounds up to the best. A validation
  // fraction holds that share of the training rows out as the validation set (stratified by
  // class for classification).
  std::vector<Metric> eval_metrics;
  std::optional<size_t> early_stopping_rounds;
  std::optional<double> validation_fraction;
  // Boosting: training ends after this many consecutive rounds whose roots the canary filter
  // blocks with every real feature as a candidate; a blocked round adds no tree.
  size_t canary_patience = 1;
  // Single trees and forests: the least share of the training rows' total weight each child
  // of a split must keep (as scikit-learn's min_weight_fraction_leaf), in [0, 0.5].
  std::optional<double> min_weight_fraction_leaf;
  std::optional<ClassWeights> class_weight;
  std::optional<NumericBins> histogram_bins;
  MaxFeatures max_features;
  MissingValueStrategyConfig missing_value_strategy;
  size_t lookahead_depth = 1;
  size_t lookahead_top_k = 8;
  double lookahead_weight = 1.0;
  size_t beam_width = 4;
  Task task = Task::Regression;
  SplitStrategy split_strategy = SplitStrategy::AxisAligned;
  bool compute_oob = false;
  bool bootstrap = false;
  TrainAlgorithm algorithm = TrainAlgorithm::Dt;
  BuilderStrategy builder = BuilderStrategy::Greedy;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Auto;
};

struct TreeOptions {
  std::optional<size_t> max_features;  // per-node feature subset; absent: every real feature
  CanaryFilter canary_filter = CanaryFilter::top(1);
  std::vector<MissingValueStrategy> missing_value_strategies;  // one per binned column
  size_t max_depth = kDefaultMaxDepth;
  size_t min_samples_split = kDefaultMinSamplesSplit;
  size_t min_samples_leaf = kDefaultMinSamplesLeaf;
  double min_weight_fraction_leaf = 0.0;  // of the training rows' total weight (rows count 1 unweighted)
  uint64_t seed = 0;
  size_t lookahead_depth = 1;
  size_t lookahead_top_k = 8;
  double lookahead_weight = 1.0;
  size_t beam_width = 4;
  SplitStrategy split_strategy = SplitStrategy::AxisAligned;
  BuilderStrategy builder = BuilderStrategy::Greedy;

  MissingValueStrategy strategy_for(size_t column) const {
    return column < missing_value_strategies.size() ? missing_value_strategies[column] : MissingValueStrategy::Heuristic;
  }
};

// The per-tree settings of a configuration, unset options at their defaults. The feature
// sample and the seed stay at every feature and 0: a forest or boosting round sets its own.
inline TreeOptions tree_options_of(const TrainConfig& c, std::vector<MissingValueStrategy> strategies) {
  TreeOptions o;
  o.canary_filter = c.canary_filter;
  o.missing_value_strategies = std::move(strategies);
  o.max_depth = c.max_depth.value_or(kDefaultMaxDepth);
  o.min_samples_split = c.min_samples_split.value_or(kDefaultMinSamplesSplit);
  o.min_samples_leaf = c.min_samples_leaf.value_or(kDefaultMinSamplesLeaf);
  o.min_weight_fraction_leaf = c.min_weight_fraction_leaf.value_or(0.0);
  o.lookahead_depth = c.lookahead_depth;
  o.lookahead_top_k = c.lookahead_top_k;
  o.lookahead_weight = c.lookahead_weight;
  o.beam_width = c.beam_width;
  o.split_strategy = c.split_strategy;
  o.builder = c.builder;
  return o;
}

}  // namespace kestrune
