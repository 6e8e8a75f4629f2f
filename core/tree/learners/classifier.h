// Classification tree learner (the record it builds is in tree/classifier_model.h).
#pragma once

#include <cstdint>
#include <vector>

#include "common/parallel.h"
#include "common/result.h"
#include "data/table_access.h"
#include "tree/classifier_model.h"
#include "vocabulary/config.h"
#include "vocabulary/train_error.h"

namespace kestrune {

// Trains a classification tree of any tree type on `view` (criterion Gini or Entropy).
Result<DecisionTreeClassifier, TargetError> train_classifier(const TableAccess& view, TreeType tree_type,
                                                             Criterion criterion, const Parallel& par,
                                                             const TreeOptions& options);

}  // namespace kestrune
