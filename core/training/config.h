// Training configuration: every option in resolved, typed form, plus the per-tree
// settings record (TreeOptions) that dispatch hands to a tree learner.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "data/table.h"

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
// Header-only: the tree library records these names in its metadata and sits below training.
inline std::string_view variant_name(Task v) {
  switch (v) {
    case Task::Regression: return "Regression";
    case Task::Classification: return "Classification";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; each
  // function then falls back to a fixed default name.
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

struct MaxFeatures {
  enum class Kind : uint8_t { Auto, All, Sqrt, Third, Count };
  Kind kind = Kind::Auto;
  size_t count = 0;
  // The defaulted comparison checks both kind and count, so two records of the same kind with
  // different counts compare unequal.
  bool operator==(const MaxFeatures&) const = default;
};

struct CanaryFilter {
  enum class Kind : uint8_t { TopN, TopFraction };
  Kind kind = Kind::TopN;
  size_t top_n = 1;
  double fraction = 1.0;
  // Each factory fills the field its kind ignores with a fixed filler: fraction 1.0 for TopN,
  // top_n 0 for TopFraction.
  static CanaryFilter top(size_t n) { return {Kind::TopN, n, 1.0}; }
  static CanaryFilter top_fraction(double f) { return {Kind::TopFraction, 0, f}; }
  // Number of leading candidates the filter looks at among `candidates` (at least 1):
  // TopN k gives k, TopFraction f gives ceil(f * candidates), both capped at `candidates`.
  size_t window(size_t candidates) const {
    size_t w = 0;
    if (kind == Kind::TopN) {
      // A TopN of 0 leaves w at 0, which the final line raises to 1.
      w = top_n;
    } else {
      // Example: fraction 0.25 with 10 candidates gives ceil(2.5) = 3. Fraction 1.5 gives 15,
      // which is capped to 10. A NaN fails both tests below, so w stays 0 and becomes 1.
      double x = std::ceil(fraction * static_cast<double>(candidates));
      // A NaN or non-positive fraction never reaches a learner (train rejects it); stay defined anyway.
      if (x >= static_cast<double>(candidates)) w = candidates;
      else if (x > 0.0) w = static_cast<size_t>(x);
    }
    if (w > candidates) w = candidates;
    // The result is at least 1 even when candidates is 0, because ceil(0) = 0 meets the first test
    // with w = 0.
    return w == 0 ? 1 : w;
  }
};

struct MissingValueStrategyConfig {
  bool per_feature = false;
  MissingValueStrategy global = MissingValueStrategy::Heuristic;
  // Per-feature entries are keyed by binned-column index, as is
  // TreeOptions::missing_value_strategies.
  std::map<size_t, MissingValueStrategy> features;  // binned-column index -> strategy
};

struct TrainConfig {
  std::optional<size_t> max_depth;
  std::optional<size_t> min_samples_split;
  std::optional<size_t> min_samples_leaf;
  std::optional<size_t> physical_cores;
  std::optional<size_t> n_trees;
  std::optional<uint64_t> seed;
  // Defaults to the same top-1 filter that TreeOptions starts with.
  CanaryFilter canary_filter = CanaryFilter::top(1);
  std::optional<double> learning_rate;
  std::optional<double> top_gradient_fraction;
  std::optional<double> other_gradient_fraction;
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
  size_t max_depth = 8;
  size_t min_samples_split = 2;
  size_t min_samples_leaf = 1;
  uint64_t seed = 0;
  size_t lookahead_depth = 1;
  size_t lookahead_top_k = 8;
  double lookahead_weight = 1.0;
  size_t beam_width = 4;
  SplitStrategy split_strategy = SplitStrategy::AxisAligned;
  BuilderStrategy builder = BuilderStrategy::Greedy;

  // Any column past the vector's end falls back to Heuristic, so an empty vector behaves as
  // Heuristic for every column.
  MissingValueStrategy strategy_for(size_t column) const {
    return column < missing_value_strategies.size() ? missing_value_strategies[column] : MissingValueStrategy::Heuristic;
  }
};

}  // namespace kestrune
