// The single core entry for training.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/parallel.h"
#include "common/result.h"
#include "data/table_access.h"
#include "ensemble/boosting_train.h"
#include "predict/model.h"
#include "vocabulary/config.h"
#include "vocabulary/train_error.h"

namespace kestrune {

// What the caller of one training call can do while it runs (common/control.h): stop it
// (the call then returns TrainError::Stopped and nothing it built) and hear its progress.
// Both may be null. The call never blocks on them except inside the observer's own methods.
struct TrainControl {
  const StopFlag* stop = nullptr;
  TrainObserver* observer = nullptr;
};

// `validation`: boosting's validation sets (ensemble/boosting_train.h); other algorithms
// take none.
Result<Model, TrainError> train(const TableAccess& table, const TrainConfig& config,
                                const TrainControl& control = TrainControl{},
                                std::span<const ValidationSet> validation = {});

// Worker threads a training call uses: min(requested, available physical cores); absent means
// every available core. A request of 0 gives 1 here (train itself rejects it).
size_t resolve_thread_count(std::optional<size_t> requested);

// The criterion a learner trains with: Auto resolved for the task, tree type and algorithm, or
// UnsupportedConfiguration (carrying the criterion as given) for a combination no learner takes.
Result<Criterion, TrainError> resolve_criterion(Task task, TreeType tree_type, Criterion criterion,
                                                TrainAlgorithm algorithm);

// Runs job directly when threads < 2, otherwise inside a fresh pool of exactly `threads`
// workers (shut down afterwards); ThreadPoolBuildFailed when the pool cannot start. The job's
// Parallel answers to `stop`.
Result<Model, TrainError> run_training_job(size_t threads,
                                           const std::function<Result<Model, TrainError>(const Parallel&)>& job,
                                           const StopFlag* stop = nullptr);

// Global: s for every column; PerFeature: Heuristic except the listed columns.
Result<std::vector<MissingValueStrategy>, TrainError> resolve_for_feature_count(const MissingValueStrategyConfig& c,
                                                                                size_t column_count);
// Random forest (algorithm Rf) on the training view, with the resolved criterion and the
// per-column missing-value strategies; members train single-threaded, trees in parallel.
// `observer` (may be null) hears about every group of finished trees.
Result<Model, TrainError> train_random_forest(const TableAccess& view, const TrainConfig& config, Criterion criterion,
                                              const std::vector<MissingValueStrategy>& strategies, const Parallel& par,
                                              TrainObserver* observer = nullptr);
// Single-tree dispatch (forest members pass a feature subset count and a seed in options).
Result<Model, TrainError> train_single_model_with_feature_subset(const TableAccess& view, Task task, TreeType tree_type,
                                                                 Criterion criterion, const Parallel& par,
                                                                 const TreeOptions& options);

}  // namespace kestrune
