// Regression tree learner (the record it builds is in tree/regressor_model.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/parallel.h"
#include "common/result.h"
#include "data/table_access.h"
#include "tree/regressor_model.h"
#include "vocabulary/config.h"
#include "vocabulary/train_error.h"

namespace kestrune {

// Trains a regression tree (Cart, Randomized; criterion Mean or Median).
Result<DecisionTreeRegressor, TargetError> train_regressor(const TableAccess& view, TreeType tree_type,
                                                           Criterion criterion, const Parallel& par,
                                                           const TreeOptions& options);

}  // namespace kestrune
