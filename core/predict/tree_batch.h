// Batch prediction of single trees over a whole view.
//
// Instead of walking each row from the root (one column lookup and width/row-map branch
// per node and row), the rows travel down the tree together: at every split the node's
// column is read once through a width- and row-map-specialised reader and its rows are
// partitioned into the children. The answers equal the per-row walks (predict_row,
// predict_proba_row) exactly; only the order of work differs, and every row writes its own
// output slot.
#pragma once

#include <vector>

#include "data/table_access.h"
#include "tree/classifier_model.h"
#include "tree/regressor_model.h"

namespace kestrune {

// One prediction per view row, in row order.
std::vector<double> predict_view(const DecisionTreeClassifier& tree, const DataView& view);
std::vector<double> predict_view(const DecisionTreeRegressor& tree, const DataView& view);

// Probability rows of every view row, written to out[r * width .. (r + 1) * width) with
// width = the tree's class count.
void predict_proba_view(const DecisionTreeClassifier& tree, const DataView& view, double* out);

// Number of binned columns a tree's splits need (largest tested column + 1, 0 for a leaf).
size_t required_column_count(const DecisionTreeClassifier& tree);
size_t required_column_count(const DecisionTreeRegressor& tree);

}  // namespace kestrune
