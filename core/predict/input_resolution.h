// How prediction input is resolved against a model's features: shared by Model and the
// optimized model, so both read a caller's rows and tables the same way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "data/row_batch.h"
#include "data/table.h"
#include "predict/inference_input.h"

namespace kestrune {

bool is_identity(const std::vector<size_t>& order);

// Every row holds n values, else RaggedRows naming the first row that does not.
Result<Unit, PredictError> check_row_lengths(const RowBatch& rows, size_t n);

// Whether the table's bins of every real feature are the bins the model's preprocessing
// gives its raw values: same kind, and for numeric features the same boundary list and the
// same missing bin. Boundaries are the table's own (value, bin) summary, so equal lists map
// every value of the table to the bin it holds.
bool binned_like(const Table& table, const std::vector<FeaturePreprocessing>& pre);

// Resolves a caller's table: the feature count first, then names, then whether the table's
// own bins can be read; fn(table) predicts from whichever table serves.
template <typename Fn>
auto with_input_table(const std::vector<FeaturePreprocessing>& pre,
                      const std::optional<std::vector<std::string>>& feature_names, const Table& table,
                      const std::vector<std::string>* column_names, Fn&& fn) -> decltype(fn(table)) {
  if (table.n_features() != pre.size()) {
    PredictError e{};
    e.kind = PredictError::Kind::FeatureCountMismatch;
    e.expected = pre.size();
    e.actual = table.n_features();
    return Err(std::move(e));
  }
  std::optional<std::vector<size_t>> order;
  if (feature_names && column_names) {
    auto matched = match_feature_names(*column_names, *feature_names);
    if (!matched) return Err(std::move(matched).error());
    if (!is_identity(*matched)) order = std::move(*matched);
  }
  if (!order && binned_like(table, pre)) return fn(static_cast<const TableAccess&>(table));
  auto rebinned = InferenceTable::from_table(table, pre, order ? &*order : nullptr);
  if (!rebinned) return Err(std::move(rebinned).error());
  return fn(static_cast<const TableAccess&>(*rebinned));
}

}  // namespace kestrune
