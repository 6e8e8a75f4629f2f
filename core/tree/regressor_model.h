// DecisionTreeRegressor: the record of a trained regression tree and its row prediction.
#pragma once

#include <cstdint>
#include <vector>

#include "data/table_access.h"
#include "vocabulary/config.h"
#include "vocabulary/training_metadata.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

// Record of a trained regression tree: its options, its structure (oblivious levels or a node list
// with a root), per-feature preprocessing, feature and canary counts, tree type and criterion.
// predict_row walks one view row to a value, and from_ir_parts assembles a record from stored
// parts.
struct DecisionTreeRegressor {
  TreeOptions options;
  RegressionTreeStructure structure;
  std::vector<FeaturePreprocessing> preprocessing;
  size_t n_features = 0;
  size_t canaries = 0;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Mean;

  double predict_row(const DataView& view, size_t r) const;
  TrainingMetadata training_metadata() const;

  static DecisionTreeRegressor from_ir_parts(TreeType tree_type, Criterion criterion, RegressionTreeStructure structure,
                                             TreeOptions options, size_t n_features,
                                             std::vector<FeaturePreprocessing> preprocessing, size_t canaries);
};

}  // namespace kestrune
