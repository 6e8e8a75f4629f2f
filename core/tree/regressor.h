// Regression tree: DecisionTreeRegressor, its learner and its row prediction.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/parallel.h"
#include "common/result.h"
#include "data/table_access.h"
#include "ir/training_metadata.h"
#include "training/config.h"
#include "training/train_error.h"
#include "tree/tree_types.h"

namespace kestrune {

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

// Trains a regression tree (Cart, Randomized; criterion Mean or Median).
Result<DecisionTreeRegressor, TargetError> train_regressor(const TableAccess& view, TreeType tree_type,
                                                           Criterion criterion, const Parallel& par,
                                                           const TreeOptions& options);

// Sum of squared deviations from the mean (Mean) or of absolute deviations from the median (Median).
double regression_loss(std::span<const double> targets, Criterion criterion);
// Median: middle element, or (a + b) * 0.5 of the two middle ones; empty: 0.0.
double median_of(std::vector<double> values);

}  // namespace kestrune
