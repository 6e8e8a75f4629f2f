// OptimizedModel: thread settling, lowering, and the prediction entry points.
//
// Every entry point validates its input exactly as the matching Model operation does (same
// errors, same order), then runs the chunk loop: rows are converted a chunk at a time into
// cells of the used columns and walked by every tree (kernels.h). Chunks run on the
// executor's pool when it has one and there are at least 256 rows; each row's result is
// formed the same way in any chunk, so results do not depend on the thread count.
#include "optimized/optimized_model.h"

#include "predict/input_resolution.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "common/format.h"
#include "optimized/executor.h"
#include "optimized/input.h"
#include "optimized/kernels.h"
#include "optimized/lowering.h"
#include "optimized/simd_binning.h"
#include "optimized/simd_trees.h"

namespace kestrune {

// Only InvalidPhysicalCoreCount reads the requested and available counts. Every other kind builds
// its message from `text` alone.
std::string OptimizeError::message() const {
  switch (kind) {
    case Kind::InvalidPhysicalCoreCount:
      return "Requested " + format_count(requested) + " physical cores, but the available physical core count is " +
             format_count(available) + ".";
    case Kind::ThreadPoolBuildFailed:
      return "Failed to build inference thread pool: " + text + ".";
    case Kind::UnsupportedModelType:
      return "Optimized inference is not supported for model type '" + text + "'.";
    case Kind::InvalidRuntime:
      return "Invalid optimized runtime: " + text + ".";
  }
  // Reached only when `kind` holds a value outside the four enumerators, in which case the message
  // is empty.
  return {};
}

// `plan.runtime` is set to the address of `packed` in this same State, so a State must not be
// copied or moved after build has run. It is shared behind a `shared_ptr<const State>` instead.
struct OptimizedModel::State {
  explicit State(Model m) : model(std::move(m)) {}
  Model model;
  std::vector<size_t> used;
  OptimizedRuntime runtime;
  packed::PackedRuntime packed;
  InputPlan plan;
  std::shared_ptr<const simd::Plan> vec;  // vector kernels' plan, when they run here
  InferenceExecutor executor;
};

namespace {

// kChunkRows is the chunk size for a serial run and the upper clamp for a parallel one.
// kMinParallelRows is both the smallest batch sent to the pool and the lower clamp on a parallel
// chunk.
constexpr size_t kChunkRows = 4096;
constexpr size_t kMinParallelRows = 256;

// Leaves `requested` and `available` at zero. Only settle_threads fills them in.
OptimizeError optimize_error(OptimizeError::Kind kind, std::string text = {}) {
  OptimizeError e{};
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

// The thread count: min(requested, available); a request of 0 is refused.
Result<size_t, OptimizeError> settle_threads(std::optional<uint64_t> physical_cores) {
  const uint64_t available = available_physical_cores();
  // An absent request means every available core. A request above the available count is capped
  // rather than refused, so requested 16 with 8 available settles on 8 threads.
  const uint64_t requested = physical_cores.value_or(available);
  if (requested == 0) {
    OptimizeError e = optimize_error(OptimizeError::Kind::InvalidPhysicalCoreCount);
    e.requested = 0;
    e.available = available;
    return Err(std::move(e));
  }
  return static_cast<size_t>(std::min(requested, available));
}


// `feature` is a model feature index; the caller maps the runtime column back through the used
// list first. The name comes from the model's feature names when it has them, otherwise from
// feature_name(feature).
PredictError missing_not_compiled(const Model& model, size_t feature, size_t row) {
  PredictError e{};
  e.kind = PredictError::Kind::MissingValueNotCompiled;
  e.name = model.feature_names() ? (*model.feature_names())[feature] : feature_name(feature);
  e.row = row;
  return e;
}


// First (row, column) of a chunk whose cell is missing in a column compiled without missing
// tests; rows are chunk-relative.
template <typename T>
std::optional<std::pair<size_t, size_t>> first_strict_missing(const packed::PackedRuntime& rt, const T* cells,
                                                              size_t n_rows, size_t n_cols) {
  // Each later column scans only rows before the best row found so far. The result is the lowest
  // row, and within that row the lowest column. For example, column 0 missing at row 5 and column
  // 2 at row 3 give (3, 2); column 3 also missing at row 3 would not replace it.
  std::optional<std::pair<size_t, size_t>> best;
  for (size_t k = 0; k < n_cols; ++k) {
    if (!rt.strict[k]) continue;
    // This column's missing-value cell code, in the chunk's cell type. For strict columns, the
    // cell is compared against this code to detect a missing value.
    const T code = static_cast<T>(rt.missing_code[k]);
    const size_t limit = best ? best->first : n_rows;
    for (size_t r = 0; r < limit; ++r) {
      if (cells[r * n_cols + k] == code) {
        best = std::make_pair(r, k);
        break;
      }
    }
  }
  return best;
}

// The chunk loop over n rows of a source; out holds n results (predictions) or n * width.
template <typename T, typename Source>
Result<Unit, PredictError> run_chunks(const OptimizedModel& om, const OptimizedModel::State& s, const Source& src,
                                      size_t n, bool proba, double* out) {
  const packed::PackedRuntime& rt = s.packed;
  const InputPlan& plan = s.plan;
  const InferenceExecutor& executor = s.executor;
  // Vector kernels only handle 8-bit cells. The 16-bit path always passes null.
  const simd::Plan* vec = std::is_same_v<T, uint8_t> ? s.vec.get() : nullptr;
  // One cell per used column. pack sizes missing_code by the projected preprocessing, which has
  // one entry per used feature.
  const size_t n_cols = rt.missing_code.size();
  const size_t width = proba ? rt.width : 1;
  size_t chunk = kChunkRows;
  const bool parallel = n >= kMinParallelRows && executor.parallel();  // parallel() asks for the pid
  if (parallel) {
    // Aims at about four chunks per thread, clamped to [256, 4096] rows. For example, 10000 rows
    // on 4 threads gives ceil(10000 / 16) = 625 rows per chunk and 16 chunks. 300 rows on 8
    // threads gives 10, raised to 256, so 2 chunks.
    const size_t per = (n + executor.threads() * 4 - 1) / (executor.threads() * 4);
    chunk = std::clamp(per, kMinParallelRows, kChunkRows);
  }
  // Ceiling division. With n = 0 there are no chunks, and the empty output is returned unchanged.
  const size_t n_chunks = (n + chunk - 1) / chunk;
  const bool any_strict = std::any_of(rt.strict.begin(), rt.strict.end(), [](uint8_t s) { return s != 0; });
  // One slot per chunk, so each chunk writes only its own slot and no lock is needed. The vector
  // stays empty when no column is strict.
  std::vector<std::optional<std::pair<size_t, size_t>>> violations(any_strict ? n_chunks : 0);
  auto body = [&](size_t i) {
    const size_t r0 = i * chunk, r1 = std::min(n, r0 + chunk), m = r1 - r0;
    // Sized at least one so the buffer has storage even when there are no used columns.
    std::vector<T> cells(std::max<size_t>(m * n_cols, 1));
    // Raw values are converted only when some oblique split reads them (pack sets needs_raw from
    // the oblique columns).
    std::vector<double> raw(rt.needs_raw ? m * n_cols : 0);
    fill_cells<T>(plan, src, r0, r1, cells.data(), raw.empty() ? nullptr : raw.data());
    if (any_strict) {
      if (auto v = first_strict_missing(rt, cells.data(), m, n_cols)) {
        // The row is made absolute by adding r0. The chunk returns before predicting, so its
        // output rows stay at zero. The other chunks still run, but their results are discarded
        // when the error is returned.
        violations[i] = std::make_pair(v->first + r0, v->second);
        return;
      }
    }
    kernels::Scratch scratch;
    const kernels::ChunkCells<T> c{cells.data(), raw.empty() ? nullptr : raw.data(), m, n_cols};
    // Each chunk writes a disjoint output range, starting at its first row times the row width.
    kernels::predict_chunk(rt, c, proba, out + r0 * width, scratch, vec);
  };
  if (parallel) executor.for_each(n_chunks, body);
  else
    for (size_t i = 0; i < n_chunks; ++i) body(i);
  // Chunks cover increasing row ranges, and each chunk reports its earliest violation. So the
  // first filled slot holds the lowest violating row overall, and the error is the same for any
  // thread count. The column position is mapped back to a model feature index through the used
  // list.
  for (const auto& v : violations)
    if (v) return Err(missing_not_compiled(om.model(), om.used_feature_indices()[v->second], v->first));
  return Unit{};
}

}  // namespace

OptimizedModel::OptimizedModel(std::shared_ptr<const State> state) : state_(std::move(state)) {}

Result<OptimizedModel, OptimizeError> OptimizedModel::create(Model model, std::optional<uint64_t> physical_cores,
                                                             const std::optional<std::vector<size_t>>& missing_features) {
  // The thread count is settled first, so an invalid core count is reported before any lowering is
  // done.
  auto threads = settle_threads(physical_cores);
  if (!threads) return Err(std::move(threads).error());
  auto s = std::make_shared<State>(std::move(model));
  s->used = s->model.used_feature_indices();
  // The map has one entry per model feature. Each used index is below that count, since it comes
  // from the model's own used list.
  const std::vector<uint64_t> map = build_feature_index_map(s->model.preprocessing().size(), s->used);
  s->runtime = lower_model(s->model, map, missing_features);
  return build(std::move(s), *threads);
}

Result<OptimizedModel, OptimizeError> OptimizedModel::from_parts(Model model, std::vector<size_t> used_feature_indices,
                                                                 OptimizedRuntime runtime,
                                                                 std::optional<uint64_t> physical_cores) {
  auto threads = settle_threads(physical_cores);
  if (!threads) return Err(std::move(threads).error());
  const size_t n = model.preprocessing().size();
  // The used list must be strictly ascending and below the model's feature count. [0, 3, 3] fails
  // on the duplicate, [2, 1] fails on the order, and an empty list passes. Column indices inside
  // the runtime are checked later by pack against the list's length.
  for (size_t k = 0; k < used_feature_indices.size(); ++k) {
    if (used_feature_indices[k] >= n || (k > 0 && used_feature_indices[k] <= used_feature_indices[k - 1]))
      return Err(optimize_error(OptimizeError::Kind::InvalidRuntime,
                                "the used feature list is not ascending below the feature count"));
  }
  auto s = std::make_shared<State>(std::move(model));
  s->used = std::move(used_feature_indices);
  s->runtime = std::move(runtime);
  return build(std::move(s), *threads);
}

// Packs the records, prepares the input plan and builds the executor.
Result<OptimizedModel, OptimizeError> OptimizedModel::build(std::shared_ptr<State> s, size_t threads) {
  std::vector<FeaturePreprocessing> projected;
  projected.reserve(s->used.size());
  // The preprocessing is projected in used-list order, so runtime column k is binned with the
  // preprocessing of model feature used[k].
  for (size_t j : s->used) projected.push_back(s->model.preprocessing()[j]);
  packed::PackResult packed = packed::pack(s->runtime, projected);
  // Any structural fault pack finds in the records comes back as InvalidRuntime with pack's text.
  if (!packed.runtime) return Err(optimize_error(OptimizeError::Kind::InvalidRuntime, std::move(packed.error)));
  s->packed = std::move(*packed.runtime);
  // The task check: a runtime that packs as a classifier must belong to a model with class labels,
  // and a regressor to one without.
  if (s->packed.classification != s->model.class_labels().has_value())
    return Err(optimize_error(OptimizeError::Kind::InvalidRuntime, "the runtime's task is not the model's"));
  for (const FeaturePreprocessing& p : projected) s->plan.binners.emplace_back(p);
  // Fast binners are built only when every cell code fits in 8 bits.
  if (s->packed.max_cell <= 255) s->plan.fast = simd::make_fast_binners(projected);
  // Taken only after `packed` holds its final value, so the plan points at the runtime the kernels
  // walk.
  s->plan.runtime = &s->packed;
  if (simd::supported()) s->vec = simd::build_plan(s->packed);
  // The executor is built last, so runtimes that fail to pack never start a pool.
  auto executor = InferenceExecutor::create(threads);
  if (!executor) return Err(optimize_error(OptimizeError::Kind::ThreadPoolBuildFailed, std::move(executor).error()));
  s->executor = std::move(*executor);
  return OptimizedModel(std::move(s));
}

const Model& OptimizedModel::model() const { return state_->model; }
const std::vector<size_t>& OptimizedModel::used_feature_indices() const { return state_->used; }
const OptimizedRuntime& OptimizedModel::runtime() const { return state_->runtime; }
size_t OptimizedModel::threads() const { return state_->executor.threads(); }

// ---------------------------------------------------------------- prediction drivers

namespace {

// Results of n rows from a source: predictions, or probability rows when `proba`.
template <typename Source>
Result<std::vector<double>, PredictError> predict_source(const OptimizedModel& om, const OptimizedModel::State& s,
                                                         const Source& src, size_t n, bool proba, bool wide) {
  // The output is zero-initialised, with n entries, or n times the class width for probabilities.
  // Rows of a chunk that stopped on a missing value keep these zeros.
  std::vector<double> out(n * (proba ? s.packed.width : 1));
  // `wide` selects 16-bit cells, otherwise 8-bit cells are used.
  auto done = wide ? run_chunks<uint16_t>(om, s, src, n, proba, out.data())
                   : run_chunks<uint8_t>(om, s, src, n, proba, out.data());
  if (!done) return Err(std::move(done).error());
  return out;
}

ProbabilityRows as_rows(std::vector<double> values, size_t n, size_t width) {
  ProbabilityRows p;
  p.n_rows = n;
  p.width = width;
  p.values = std::move(values);
  return p;
}

}  // namespace

Result<std::vector<double>, PredictError> OptimizedModel::predict_source_rows(const RowBatch& rows,
                                                                              const std::vector<size_t>* order,
                                                                              bool proba) const {
  const State& s = *state_;
  // Row lengths are checked against the model's feature count before the task check. A batch that
  // fails both reports the length error.
  auto valid = check_row_lengths(rows, s.model.preprocessing().size());
  if (!valid) return Err(std::move(valid).error());
  if (proba && !s.packed.classification) return Err(PredictError::proba_requires_classification());
  RowSource src;
  src.rows = &rows;
  src.columns.reserve(s.used.size());
  // The source column for runtime position k is used[k], or order[used[k]] when a column order is
  // given.
  for (size_t j : s.used) src.columns.push_back(order ? (*order)[j] : j);
  // Cells are 16 bits wide only when some packed cell code exceeds 255.
  return predict_source(*this, s, src, rows.n_rows(), proba, s.packed.max_cell > 255);
}

Result<std::vector<double>, PredictError> OptimizedModel::predict_source_view(const DataView& view,
                                                                              bool from_preprocessing,
                                                                              bool proba) const {
  const State& s = *state_;
  if (proba && !s.packed.classification) return Err(PredictError::proba_requires_classification());
  ViewSource src;
  src.view = &view;
  src.columns = s.used;
  // This starts from the model's cell width. A view that was not built from the model's
  // preprocessing can still force 16-bit cells: one used column among the first binned_count whose
  // bins are not 8-bit is enough.
  bool wide = s.packed.max_cell > 255;
  if (!from_preprocessing)
    for (size_t j : s.used)
      if (j < view.binned_count && !view.columns[j].u8) wide = true;
  return predict_source(*this, s, src, view.n_rows, proba, wide);
}

Result<std::vector<double>, PredictError> OptimizedModel::predict_rows(const RowBatch& rows) const {
  return predict_source_rows(rows, nullptr, false);
}

Result<ProbabilityRows, PredictError> OptimizedModel::predict_proba_rows(const RowBatch& rows) const {
  auto out = predict_source_rows(rows, nullptr, true);
  if (!out) return Err(std::move(out).error());
  // The probability width is the packed runtime's, taken from the same state that produced the
  // values.
  return as_rows(std::move(*out), rows.n_rows(), state_->packed.width);
}

// Column order of named rows: as Model::predict_named_rows reads them.
Result<std::optional<std::vector<size_t>>, PredictError> OptimizedModel::named_row_order(
    const RowBatch& rows, const std::vector<std::string>& column_names) const {
  const Model& m = state_->model;
  // A model without feature names reads rows in their own order and does not check the given
  // names.
  if (!m.feature_names()) return std::optional<std::vector<size_t>>{};
  auto order = match_feature_names(column_names, *m.feature_names());
  if (!order) return Err(std::move(order).error());
  // No reordering is needed when the match is the identity. It is also skipped for ragged rows or
  // a column count that differs from the match, in which case rows are read as they stand.
  if (is_identity(*order) || !rows.rectangular() || rows.n_cols() != order->size())
    return std::optional<std::vector<size_t>>{};
  return std::optional<std::vector<size_t>>{std::move(*order)};
}

Result<std::vector<double>, PredictError> OptimizedModel::predict_named_rows(
    const RowBatch& rows, const std::vector<std::string>& column_names) const {
  auto order = named_row_order(rows, column_names);
  if (!order) return Err(std::move(order).error());
  // A null order means the rows are read in their own column order.
  return predict_source_rows(rows, *order ? &**order : nullptr, false);
}

Result<ProbabilityRows, PredictError> OptimizedModel::predict_proba_named_rows(
    const RowBatch& rows, const std::vector<std::string>& column_names) const {
  auto order = named_row_order(rows, column_names);
  if (!order) return Err(std::move(order).error());
  auto out = predict_source_rows(rows, *order ? &**order : nullptr, true);
  if (!out) return Err(std::move(out).error());
  return as_rows(std::move(*out), rows.n_rows(), state_->packed.width);
}

Result<std::vector<double>, PredictError> OptimizedModel::predict_table(const TableAccess& table) const {
  const DataView view = table.resolve();
  // The table's bins are not known to come from the model's preprocessing, so the view is passed
  // with from_preprocessing false and each used column's bin width is checked.
  return predict_source_view(view, false, false);
}

Result<ProbabilityRows, PredictError> OptimizedModel::predict_proba_table(const TableAccess& table) const {
  const DataView view = table.resolve();
  auto out = predict_source_view(view, false, true);
  if (!out) return Err(std::move(out).error());
  return as_rows(std::move(*out), view.n_rows, state_->packed.width);
}

Result<std::vector<double>, PredictError> OptimizedModel::predict_named_columns(NamedColumns columns) const {
  const Model& m = state_->model;
  // The table is binned with the model's own preprocessing, so the view is passed with
  // from_preprocessing true.
  auto table = InferenceTable::from_named_columns(std::move(columns), m.preprocessing(),
                                                  m.feature_names() ? &*m.feature_names() : nullptr);
  if (!table) return Err(std::move(table).error());
  const DataView view = table->resolve();
  return predict_source_view(view, true, false);
}

Result<ProbabilityRows, PredictError> OptimizedModel::predict_proba_named_columns(NamedColumns columns) const {
  const Model& m = state_->model;
  auto table = InferenceTable::from_named_columns(std::move(columns), m.preprocessing(),
                                                  m.feature_names() ? &*m.feature_names() : nullptr);
  if (!table) return Err(std::move(table).error());
  const DataView view = table->resolve();
  auto out = predict_source_view(view, true, true);
  if (!out) return Err(std::move(out).error());
  return as_rows(std::move(*out), view.n_rows, state_->packed.width);
}

Result<std::vector<double>, PredictError> OptimizedModel::predict_sparse_binary_columns(
    size_t n_rows, size_t n_features, std::vector<std::vector<uint32_t>> columns) const {
  // The sparse columns are binned with the model's preprocessing, so the view is passed with
  // from_preprocessing true.
  auto table = InferenceTable::from_sparse_binary_columns(n_rows, n_features, std::move(columns),
                                                          state_->model.preprocessing());
  if (!table) return Err(std::move(table).error());
  const DataView view = table->resolve();
  return predict_source_view(view, true, false);
}

Result<ProbabilityRows, PredictError> OptimizedModel::predict_proba_sparse_binary_columns(
    size_t n_rows, size_t n_features, std::vector<std::vector<uint32_t>> columns) const {
  auto table = InferenceTable::from_sparse_binary_columns(n_rows, n_features, std::move(columns),
                                                          state_->model.preprocessing());
  if (!table) return Err(std::move(table).error());
  const DataView view = table->resolve();
  auto out = predict_source_view(view, true, true);
  if (!out) return Err(std::move(out).error());
  return as_rows(std::move(*out), view.n_rows, state_->packed.width);
}

// A caller's Table, resolved as Model::predict_input_table resolves it: the feature count
// first, then names, then whether the table's own bins can be read.
Result<std::vector<double>, PredictError> OptimizedModel::predict_input_source(
    const Table& table, const std::vector<std::string>* column_names, bool proba) const {
  const Model& m = state_->model;
  // with_input_table runs the checks and hands over a resolved table. Prediction treats that table
  // as already binned with the model's preprocessing.
  return with_input_table(m.preprocessing(), m.feature_names(), table, column_names,
                          [&](const TableAccess& t) { return predict_source_view(t.resolve(), true, proba); });
}

Result<std::vector<double>, PredictError> OptimizedModel::predict_input_table(
    const Table& table, const std::vector<std::string>* column_names) const {
  return predict_input_source(table, column_names, false);
}

Result<ProbabilityRows, PredictError> OptimizedModel::predict_proba_input_table(
    const Table& table, const std::vector<std::string>* column_names) const {
  auto out = predict_input_source(table, column_names, true);
  if (!out) return Err(std::move(out).error());
  // The row count is read from the caller's table, since the resolved view is not kept here.
  return as_rows(std::move(*out), table.n_rows(), state_->packed.width);
}

}  // namespace kestrune
