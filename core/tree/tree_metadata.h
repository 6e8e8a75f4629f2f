// The training-metadata record every single tree reports; classifiers add their labels.
#pragma once

#include <string>

#include "vocabulary/config.h"
#include "vocabulary/training_metadata.h"

namespace kestrune {

// Builds the record from the tree's task, type, criterion and canary count plus its options; the
// enum fields take their lower-case document names, e.g. Criterion::SecondOrder becomes
// "second_order".
inline TrainingMetadata single_tree_metadata(Task task, TreeType tree_type, Criterion criterion, size_t canaries,
                                             const TreeOptions& options) {
  TrainingMetadata m;
  m.algorithm = "dt";
  m.task = std::string(lower_name(task));
  m.tree_type = std::string(lower_name(tree_type));
  m.criterion = std::string(lower_name(criterion));
  m.canaries = canaries;
  // Always recorded as off for a single tree.
  m.compute_oob = false;
  m.max_depth = options.max_depth;
  m.min_samples_split = options.min_samples_split;
  m.min_samples_leaf = options.min_samples_leaf;
  // Left at the record's default when the options hold no per-node feature subset.
  if (options.max_features) m.max_features = *options.max_features;
  return m;
}

}  // namespace kestrune
