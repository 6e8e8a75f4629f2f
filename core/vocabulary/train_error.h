// TrainError: the error of the core training entry, with its fixed messages.
#pragma once

#include <cstdint>
#include <string>

#include "vocabulary/config.h"

namespace kestrune {

// The learners' own target error: an empty target column or a non-finite target.
struct TargetError {
  bool empty = true;
  double value = 0.0;
  uint64_t row = 0;
  static TargetError empty_target() { return {true, 0.0, 0}; }
  static TargetError non_finite(double value, uint64_t row) { return {false, value, row}; }
};

struct TrainError {
  enum class Kind : uint8_t {
    ClassifierTarget,
    RegressorTarget,
    Boosting,
    InvalidPhysicalCoreCount,
    ThreadPoolBuildFailed,
    UnsupportedConfiguration,
    UnsupportedSplitStrategy,
    InvalidMaxDepth,
    InvalidMinSamplesSplit,
    InvalidMinSamplesLeaf,
    InvalidLookaheadDepth,
    InvalidLookaheadTopK,
    InvalidLookaheadWeight,
    InvalidBeamWidth,
    InvalidTreeCount,
    InvalidMaxFeatures,
    InvalidCanaryFilterTopN,
    InvalidCanaryFilterTopFraction,
    MissingValueStrategyFeatureOutOfRange,
    InvalidMinWeightFractionLeaf,
    ClassWeightForRegression,
    ClassWeightUnknownLabel,  // `value`: the label
    InvalidClassWeight,       // `value`: the weight, `text`: the label as the caller named it
    NoPositiveClassWeight,
    // The caller asked the call to stop (training/training.h, TrainControl) before it finished;
    // nothing it built is returned.
    Stopped,
  };
  Kind kind;
  TargetError target{};     // ClassifierTarget, RegressorTarget
  uint64_t a = 0, b = 0;    // counts: requested/available, value, feature/count
  double value = 0.0;       // float-valued options
  std::string text{};       // Boosting message, pool message, "not available yet" notices
  Task task = Task::Regression;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Auto;
  TrainAlgorithm algorithm = TrainAlgorithm::Dt;
  SplitStrategy split_strategy = SplitStrategy::AxisAligned;
  bool not_available = false;  // an option whose learner has not landed yet (message in `text`)

  std::string message() const;

  static TrainError classifier_target(TargetError e) { TrainError t{Kind::ClassifierTarget}; t.target = e; return t; }
  static TrainError regressor_target(TargetError e) { TrainError t{Kind::RegressorTarget}; t.target = e; return t; }
  static TrainError count(Kind k, uint64_t v) { TrainError t{k}; t.a = v; return t; }
  static TrainError real(Kind k, double v) { TrainError t{k}; t.value = v; return t; }
  static TrainError unsupported_configuration(Task task, TreeType type, Criterion given) {
    TrainError t{Kind::UnsupportedConfiguration};
    t.task = task; t.tree_type = type; t.criterion = given;
    return t;
  }
  static TrainError unsupported_split_strategy(TrainAlgorithm a, Task task, TreeType type, SplitStrategy s) {
    TrainError t{Kind::UnsupportedSplitStrategy};
    t.algorithm = a; t.task = task; t.tree_type = type; t.split_strategy = s;
    return t;
  }
  static TrainError physical_cores(uint64_t requested, uint64_t available) {
    TrainError t{Kind::InvalidPhysicalCoreCount}; t.a = requested; t.b = available; return t;
  }
  static TrainError pool_failed(std::string why) { TrainError t{Kind::ThreadPoolBuildFailed}; t.text = std::move(why); return t; }
  static TrainError feature_out_of_range(uint64_t feature, uint64_t count) {
    TrainError t{Kind::MissingValueStrategyFeatureOutOfRange}; t.a = feature; t.b = count; return t;
  }
  static TrainError stopped() { return TrainError{Kind::Stopped}; }
  static TrainError not_available_yet(std::string what) {
    TrainError t{Kind::UnsupportedConfiguration}; t.not_available = true; t.text = std::move(what); return t;
  }
};

}  // namespace kestrune
