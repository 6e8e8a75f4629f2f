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
#include "loss/loss.h"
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
    OtherGradientFractionTooSmall,  // the drawn rows' weight (1 - top) / other overflows
    ObjectiveForOtherTask,  // a regression objective for classification, or the reverse
    LoglossClassCount,      // logloss with more than two classes
    InvalidAlpha,
    AlphaWithoutQuantile,
    InvalidSetting,         // l2_regularization, min_child_weight, min_gain_to_split
    InvalidMaxLeaves,
    MaxLeavesWithOblivious,  // oblivious trees grow level by level
    Target,                 // the loss refused a target
    Validation,             // validation sets and early stopping: the message is `text`
  };
  Kind kind = Kind::SecondOrderTree;
  SecondOrderRegressionTreeError tree{};  // SecondOrderTree
  LossError loss{};                       // Target
  double value = 0.0;                     // targets, fractions and settings
  uint64_t row = 0;                       // NonFiniteTarget
  uint64_t count = 0;                     // UnsupportedClassCount, LoglossClassCount, InvalidMaxLeaves
  Objective objective = Objective::SquaredError;  // ObjectiveForOtherTask
  const char* setting = "";               // InvalidSetting: the option's name
  std::string text;                       // Validation

  std::string message() const;
  static BoostingError of_tree(SecondOrderRegressionTreeError e) { BoostingError b; b.tree = e; return b; }
  static BoostingError with_value(Kind k, double v) { BoostingError b; b.kind = k; b.value = v; return b; }
  static BoostingError validation(std::string text) { BoostingError b; b.kind = Kind::Validation; b.text = std::move(text); return b; }
};

// A validation set of boosting: rows scored after every round, never trained on. The table
// holds raw feature values (mapped through the model's bins, as prediction maps them), the
// targets (class labels for classification, as the training targets) and optional weights.
// `order`, when given, says which of the table's features is the model's feature i (named
// columns in another order); it must outlive the call, as the table.
struct ValidationSet {
  std::string name;
  const TableAccess* table = nullptr;
  const std::vector<size_t>* order = nullptr;
};

// The class labels (distinct target values, ascending in total order; bit patterns tell
// labels apart) and each row's class index. Fewer than two labels fail with
// UnsupportedClassCount.
struct ClassTargets {
  std::vector<double> labels;
  std::vector<double> y;
};
Result<ClassTargets, BoostingError> classification_targets(const TableAccess& table);

// The rows of one round: the `top` rows with the largest magnitude first, then the drawn
// rows, whose derivatives are multiplied by `scale`.
struct OneSideRows {
  std::vector<uint32_t> rows;
  size_t top = 0;
  double scale = 1.0;
};
// `candidates` index `magnitude`; sorted by |magnitude| descending (IEEE total order), ties by
// ascending row, the first t kept, k of the rest drawn by a shuffle seeded with `seed`. The
// sort runs on `par`'s threads (the result does not depend on their number).
OneSideRows one_side_rows(std::span<const uint32_t> candidates, std::span<const double> magnitude, double top,
                          double other, uint64_t seed, const Parallel& par = Parallel());

// The sample of one round: rows (top rows, then drawn rows) and their scaled derivatives.
struct OneSideSample {
  std::vector<uint32_t> rows;
  std::vector<double> gradients;
  std::vector<double> hessians;
};
// one_side_rows ranked by |g|, with g and h gathered and scaled.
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
                                                                TrainObserver* observer = nullptr,
                                                                std::span<const ValidationSet> validation = {});

}  // namespace kestrune
