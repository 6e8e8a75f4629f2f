// Gradient boosting training: its errors, targets, one-side sampling and the trainer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "common/result.h"
#include "data/table_access.h"
#include "predict/boosting.h"
#include "tree/learners/second_order.h"
#include "vocabulary/config.h"

namespace kestrune {

inline constexpr uint64_t kDefaultBoostingSeed = 0xB0057EEDull;  // 2953150189
inline constexpr uint64_t kBoostingSampleSalt = 0x5D1781ED3ECB4F0Full;

struct BoostingError {
  enum class Kind : uint8_t {
    SecondOrderTree,
    NonFiniteTarget,
    UnsupportedClassCount,
    InvalidLearningRate,
    InvalidTopGradientFraction,
    InvalidOtherGradientFraction,
  };
  Kind kind = Kind::SecondOrderTree;
  SecondOrderRegressionTreeError tree{};  // SecondOrderTree
  double value = 0.0;                     // targets and fractions
  uint64_t row = 0;                       // NonFiniteTarget
  uint64_t count = 0;                     // UnsupportedClassCount

  std::string message() const;
  static BoostingError of_tree(SecondOrderRegressionTreeError e) { BoostingError b; b.tree = e; return b; }
  static BoostingError with_value(Kind k, double v) { BoostingError b; b.kind = k; b.value = v; return b; }
};

// Two class labels (lower first) and one 0/1 target per row (0: bit pattern of the first label).
struct BinaryTargets {
  std::array<double, 2> labels{};
  std::vector<double> y;
};
Result<BinaryTargets, BoostingError> binary_classification_targets(const TableAccess& table);

// The sample of one round: rows (top rows, then drawn rows) and their scaled derivatives.
struct OneSideSample {
  std::vector<uint32_t> rows;
  std::vector<double> gradients;
  std::vector<double> hessians;
};
// `candidates` index g and h; sorted by |g| descending (IEEE total order), ties by ascending
// row, the first t kept, k of the rest drawn by a shuffle seeded with `seed`. The sort runs on
// `par`'s threads (the result does not depend on their number).
OneSideSample one_side_sample(std::span<const uint32_t> candidates, std::span<const double> g,
                              std::span<const double> h, double top, double other, uint64_t seed,
                              const Parallel& par = Parallel());

// Trains the members round after round (the model's `options` keep the strategies).
// `strategies`: one missing-value strategy per binned column (kept in the members' options).
// `observer` (may be null) hears after every kept round; its false ends training with the
// rounds so far (stop_reason callback_stop_reason). A stop request on `par` ends it before
// the next round, with a model its caller discards.
Result<GradientBoostedTrees, BoostingError> train_boosted_trees(const TableAccess& table, const TrainConfig& config,
                                                                const Parallel& par,
                                                                std::vector<MissingValueStrategy> strategies,
                                                                TrainObserver* observer = nullptr);

}  // namespace kestrune
