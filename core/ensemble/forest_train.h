// Random forest training: the settings the training dispatch hands over, and the trainer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/parallel.h"
#include "common/result.h"
#include "data/table_access.h"
#include "predict/forest.h"
#include "predict/model.h"
#include "vocabulary/config.h"
#include "vocabulary/train_error.h"

namespace kestrune {

inline constexpr uint64_t kDefaultForestSeed = 25482432087ull;  // 0x5EEDF0E57

// What the training dispatch hands to the forest trainer.
struct ForestParams {
  size_t n_trees = 1000;
  MaxFeatures max_features;       // as configured (Count 0 is refused)
  size_t resolved_max_features = 1;  // features sampled per node, resolved by the dispatch
  std::optional<uint64_t> seed;  // absent: kDefaultForestSeed, reported as absent
  bool compute_oob = false;
  Task task = Task::Regression;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Mean;  // resolved
  // Single-tree settings of every member; max_features and seed are set per member.
  TreeOptions tree_options;
};

// Trains one member on its view (single-threaded); supplied by the training dispatch, which
// owns single-tree dispatch.
using ForestMemberTrainer = std::function<Result<Model, TrainError>(const TableAccess& view, const TreeOptions& options)>;

// Trains a forest: the members in parallel, each through `train_member`.
// `observer` (may be null) hears after every forest_report_group trees, in tree order; when
// it answers false, no tree past that count starts and the forest keeps that many.
Result<RandomForest, TrainError> train_forest(const TableAccess& table, const ForestParams& params, const Parallel& par,
                                              const ForestMemberTrainer& train_member, TrainObserver* observer = nullptr);

// Distinct finite targets of the view, ascending in IEEE total order (bitwise distinct:
// -0.0 and +0.0 are two labels, as the classification learner counts them).
std::vector<double> forest_labels(const DataView& dv);

// Rewrites a trained classification tree's class indices, counts and class weights onto
// `labels`, a superset of its own labels in the same order, so every argmax keeps its answer.
void widen_classes(DecisionTreeClassifier& tree, const std::vector<double>& labels);

// Trees per progress report: about a hundred reports per forest, at least one tree each.
size_t forest_report_group(size_t n_trees);

}  // namespace kestrune
