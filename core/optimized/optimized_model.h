// OptimizedModel: a trained model together with its lowered runtime and the executor that
// predicts from it. Every prediction equals the source Model's bit for bit, for every thread
// count; the runtime records are the stored form, the executor's packed form is derived.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "optimized/runtime.h"
#include "predict/model.h"

namespace kestrune {

struct OptimizeError {
  // InvalidRuntime: stored parts that cannot be walked (from_parts only; the artifact reader
  // refuses such files first, this is the last line of defence).
  enum class Kind : uint8_t { InvalidPhysicalCoreCount, ThreadPoolBuildFailed, UnsupportedModelType, InvalidRuntime };
  Kind kind;
  uint64_t requested = 0;
  uint64_t available = 0;
  std::string text;  // ThreadPoolBuildFailed: the cause; UnsupportedModelType: the model type; InvalidRuntime: what is wrong
  std::string message() const;
};

class Executor;

class OptimizedModel {
 public:
  // Lowers a copy of `model`. `physical_cores` absent: the machine's core count.
  // `missing_features` absent: every split gets a missing-value test; present: only splits on
  // those model feature indices (and on features that need one anyway) do.
  static Result<OptimizedModel, OptimizeError> create(Model model, std::optional<uint64_t> physical_cores,
                                                      const std::optional<std::vector<size_t>>& missing_features);
  // From stored parts (the artifact reader, after it validated them): no lowering.
  static Result<OptimizedModel, OptimizeError> from_parts(Model model, std::vector<size_t> used_feature_indices,
                                                          OptimizedRuntime runtime,
                                                          std::optional<uint64_t> physical_cores);

  const Model& model() const;
  const std::vector<size_t>& used_feature_indices() const;
  const OptimizedRuntime& runtime() const;
  size_t threads() const;

  // Predictions, with the same inputs, results and errors as Model's, and one error more:
  // MissingValueNotCompiled for a missing value in a feature left out of missing_features.
  // predict_table reads a table with fewer columns than the model uses as missing there.
  Result<std::vector<double>, PredictError> predict_table(const TableAccess& table) const;
  Result<std::vector<double>, PredictError> predict_rows(const RowBatch& rows) const;
  Result<std::vector<double>, PredictError> predict_named_columns(NamedColumns columns) const;
  Result<std::vector<double>, PredictError> predict_sparse_binary_columns(
      size_t n_rows, size_t n_features, std::vector<std::vector<uint32_t>> columns) const;
  Result<std::vector<double>, PredictError> predict_named_rows(const RowBatch& rows,
                                                               const std::vector<std::string>& column_names) const;
  Result<std::vector<double>, PredictError> predict_input_table(const Table& table,
                                                                const std::vector<std::string>* column_names) const;

  Result<ProbabilityRows, PredictError> predict_proba_table(const TableAccess& table) const;
  Result<ProbabilityRows, PredictError> predict_proba_rows(const RowBatch& rows) const;
  Result<ProbabilityRows, PredictError> predict_proba_named_columns(NamedColumns columns) const;
  Result<ProbabilityRows, PredictError> predict_proba_sparse_binary_columns(
      size_t n_rows, size_t n_features, std::vector<std::vector<uint32_t>> columns) const;
  Result<ProbabilityRows, PredictError> predict_proba_named_rows(const RowBatch& rows,
                                                                 const std::vector<std::string>& column_names) const;
  Result<ProbabilityRows, PredictError> predict_proba_input_table(const Table& table,
                                                                  const std::vector<std::string>* column_names) const;

 struct State;

 private:
  explicit OptimizedModel(std::shared_ptr<const State> state);
  static Result<OptimizedModel, OptimizeError> build(std::shared_ptr<State> state, size_t threads);
  Result<std::vector<double>, PredictError> predict_source_rows(const RowBatch& rows, const std::vector<size_t>* order,
                                                                bool proba) const;
  Result<std::vector<double>, PredictError> predict_source_view(const DataView& view, bool from_preprocessing,
                                                                bool proba) const;
  Result<std::optional<std::vector<size_t>>, PredictError> named_row_order(
      const RowBatch& rows, const std::vector<std::string>& column_names) const;
  Result<std::vector<double>, PredictError> predict_input_source(const Table& table,
                                                                 const std::vector<std::string>* column_names,
                                                                 bool proba) const;
  // Shared, immutable: copies are cheap and every method is const and thread-safe.
  std::shared_ptr<const State> state_;
};

}  // namespace kestrune
