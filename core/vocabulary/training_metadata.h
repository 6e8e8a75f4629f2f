// TrainingMetadata: what a model reports about its training (also a record of the IR document).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

struct TrainingMetadata {
  std::string algorithm;   // "dt", "rf", "gbm"
  std::string task;        // "regression", "classification"
  std::string tree_type;   // "id3", "c45", "cart", "randomized", "oblivious"
  std::string criterion;   // "gini", "entropy", "mean", "median", "second_order" (or "auto")
  uint64_t canaries = 0;
  bool compute_oob = false;
  std::optional<uint64_t> max_depth;
  std::optional<uint64_t> min_samples_split;
  std::optional<uint64_t> min_samples_leaf;
  std::optional<uint64_t> n_trees;
  std::optional<uint64_t> max_features;
  std::optional<uint64_t> seed;
  std::optional<double> oob_score;
  std::optional<std::vector<double>> class_labels;
  std::optional<double> learning_rate;
  std::optional<bool> bootstrap;
  std::optional<double> top_gradient_fraction;
  std::optional<double> other_gradient_fraction;
  // Boosting only, written only when present (members beyond the published record):
  std::optional<uint64_t> rounds_run;      // rounds trained, the stopping round included
  std::optional<std::string> stop_reason;  // why training ended before its last round
  // Boosting only, written only when present: the objective when it is not the task's
  // original one (squared_error, or logloss for two classes), its quantile, and the tree
  // settings that differ from their defaults.
  std::optional<std::string> objective;
  std::optional<double> alpha;
  std::optional<double> l2_regularization;
  std::optional<double> min_child_weight;
  std::optional<double> min_gain_to_split;
  std::optional<uint64_t> max_leaves;
  bool operator==(const TrainingMetadata&) const = default;
};

}  // namespace kestrune
