/*
 * Small checks used while resolving prediction input: whether a matched column order changes
 * anything, whether every row has the model's width (reporting the first row that does not), and
 * whether a table's own bins agree with the model's preprocessing.
 */
#include "predict/input_resolution.h"

namespace kestrune {

bool is_identity(const std::vector<size_t>& order) {
  for (size_t i = 0; i < order.size(); ++i)
    if (order[i] != i) return false;
  return true;
}

Result<Unit, PredictError> check_row_lengths(const RowBatch& rows, size_t n) {
  for (size_t r = 0; r < rows.n_rows(); ++r) {
    const size_t len = rows.row_length(r);
    if (len != n) {
      PredictError e{};
      e.kind = PredictError::Kind::RaggedRows;
      e.row = r;
      e.expected = n;
      e.actual = len;
      return Err(std::move(e));
    }
  }
  return Unit{};
}

bool binned_like(const Table& table, const std::vector<FeaturePreprocessing>& pre) {
  if (table.n_features() != pre.size()) return false;
  for (size_t f = 0; f < pre.size(); ++f) {
    if (pre[f].is_binary() != table.is_binary_feature(f)) return false;
    // Binary features have no boundaries or missing bin to compare; only their kind must agree.
    if (pre[f].is_binary()) continue;
    if (table.numeric_bin_cap() != pre[f].missing_bin || table.boundaries()[f] != pre[f].boundaries) return false;
  }
  return true;
}

}  // namespace kestrune
