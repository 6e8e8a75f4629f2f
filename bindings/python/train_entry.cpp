// `train`, the module's front door, and the Python class `Table`.
//
// `train` binds and converts its arguments against the option table (options.h,
// train_args.h), so conversion, range and parse errors carry the module's own messages, in a
// fixed order of steps. It builds the training table from the
// Python inputs with the interpreter lock held only while Python objects are read, then
// releases the lock for table construction and for the core training entry. Both run
// through an InterruptibleCall (train_control.h): Ctrl-C stops them, and training reports
// its progress to `verbose` and `callback`.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "args.h"
#include "categorical_convert.h"
#include "classes.h"
#include "common/format.h"
#include "common/parallel.h"
#include "convert.h"
#include "docs.h"
#include "errors.h"
#include "eval_sets.h"
#include "methods.h"
#include "options.h"
#include "train_args.h"
#include "train_control.h"
#include "training/training.h"

namespace kestrune::python {

namespace {

// What a training table is made from: read from the Python inputs with the interpreter lock
// held. Building the table from it (build_table) touches no Python object, so it runs on the
// helper thread of an InterruptibleCall, in the same run as the training itself.
struct TableSource {
  std::shared_ptr<const Table> table;   // x was a Table: immutable, so sharing it is as good as a copy
  std::optional<MatrixInput> dense;     // rows to bin (its array is released with the lock held)
  std::optional<SparseColumns> sparse;  // a sparse binary matrix
  std::vector<double> targets;
  std::optional<std::vector<double>> weights;  // sample_weight, checked by the table
  ClassLabels class_labels;
  std::optional<std::vector<std::string>> feature_names;  // the input's string column names
};

using BuiltTable = Result<std::shared_ptr<const Table>, DenseTableError>;

// Thread count for table construction: the same count the training call settles on.
size_t table_threads(std::optional<uint64_t> requested) {
  return resolve_thread_count(requested ? std::optional<size_t>(static_cast<size_t>(*requested)) : std::nullopt);
}

NumericBins table_bins(std::optional<NumericBins> bins) { return bins.value_or(NumericBins::automatic()); }

bool is_fixed(std::optional<NumericBins> bins) { return bins && !bins->is_auto(); }

// String targets are class labels: a regression on their indices would report numbers and
// predict label strings.
void refuse_string_regression(const Targets& targets, std::optional<Task> task) {
  if (targets.class_labels && task == Task::Regression)
    raise_value_error(
        "task='regression' needs numeric targets, but y holds strings (class labels); use "
        "task='classification' or task='auto'.");
}

// sample_weight as numbers, or absent for None. Text is refused (weights are numbers).
std::optional<std::vector<double>> read_weights(py::handle w) {
  if (w.is_none()) return std::nullopt;
  if (PyUnicode_Check(w.ptr())) raise_type_error("sample_weight must be an array-like of numbers, not a str.");
  try {
    return extract_vector(w);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    raise_type_error("sample_weight must be an array-like of numbers: " + std::string(py::str(e.value())));
  }
}

// The inputs of a training table; `y` absent is refused unless x is a Table. task: the
// training task when it is known (train), to refuse string targets for regression.
TableSource read_training_source(py::handle x, py::handle y, std::optional<NumericBins> bins,
                                 std::optional<Task> task = std::nullopt, py::handle weights = py::none()) {
  TableSource s;
  if (const PyTable* t = as_py_table(x)) {
    if (!y.is_none()) raise_value_error("y must be omitted when x is already a Table.");
    if (is_fixed(bins)) raise_value_error("bins must be omitted when x is already a Table.");
    // The table's own weights (or none) are the training weights: a second list here would be
    // dropped or disagree, so it is refused rather than read.
    if (!weights.is_none())
      raise_value_error(
          "sample_weight must be omitted when x is already a Table; give it to Table(x, y, sample_weight=...).");
    s.table = t->table;
    s.feature_names = t->feature_names;
    return s;
  }
  s.weights = read_weights(weights);
  if (y.is_none()) raise_value_error("y is required unless x is already a Table.");
  if (is_sparse_matrix(x)) {
    s.sparse = extract_sparse_binary_columns(x);
  } else {
    s.dense = extract_training_matrix(x);
    s.feature_names = training_feature_names(s.dense->labels);
  }
  Targets targets = extract_training_targets(y);
  refuse_string_regression(targets, task);
  s.targets = std::move(targets.values);
  s.class_labels = std::move(targets.class_labels);
  return s;
}

// The inputs of a prediction table (no y): all targets 0 and no canaries.
TableSource read_prediction_source(py::handle x) {
  TableSource s;
  if (is_sparse_matrix(x)) {
    s.sparse = extract_sparse_binary_columns(x);
    s.targets.assign(s.sparse->n_rows, 0.0);
  } else {
    s.dense = extract_training_matrix(x);
    s.feature_names = training_feature_names(s.dense->labels);
    s.targets.assign(s.dense->rows.n_rows(), 0.0);
  }
  return s;
}

// Builds the table on a pool of `threads` workers (on one thread when no pool can be built:
// the table does not depend on the thread count). After a stop request the result is not
// the table; the caller raises instead.
BuiltTable build_table(TableSource& s, size_t canaries, NumericBins bins, size_t threads, const StopFlag* stop) {
  if (s.table) return s.table;
  // A weight list of the wrong length is refused before any column is binned.
  const size_t n_rows = s.sparse ? s.sparse->n_rows : s.dense->rows.n_rows();
  if (s.weights && s.weights->size() != n_rows) return Err{DenseTableError::weight_count(n_rows, s.weights->size())};
  std::optional<Result<Table, DenseTableError>> built;
  auto job = [&](const Parallel& par) {
    if (s.sparse) {
      built.emplace(Table::from_sparse_binary_columns_with_options(
          s.sparse->n_rows, s.sparse->n_features, std::move(s.sparse->columns), std::move(s.targets), canaries, bins,
          par));
    } else {
      built.emplace(Table::with_options(s.dense->rows, std::move(s.targets), canaries, bins, par));
    }
  };
  if (!run_with_parallelism(threads, job, stop).ok() && !built) job(Parallel().with_stop(stop));
  if (!built) unreachable("table construction job did not run");
  if (!built->ok()) return Err{built->error()};
  if (s.weights) {
    auto weighted = Table::with_weights(std::move(*built).value(), std::move(*s.weights));
    if (!weighted) return Err{weighted.error()};
    return std::make_shared<const Table>(std::move(weighted).value());
  }
  return std::make_shared<const Table>(std::move(*built).value());
}

// build_table as a call of its own (Ctrl-C stops it), for `Table(...)`.
std::shared_ptr<const Table> build_table_interruptibly(TableSource& s, size_t canaries, NumericBins bins,
                                                       size_t threads) {
  InterruptibleCall call(ProgressOptions{}, "table", InterruptibleCall::Clock::now());
  std::optional<BuiltTable> built;
  call.run([&] { built.emplace(build_table(s, canaries, bins, threads, &call.stop())); });
  if (!built->ok()) raise_core_error(built->error());
  return built->value();
}

// task="auto" on a Table: classification when every target is a finite whole number
// (equal to its saturating conversion to a signed 64-bit integer).
Task infer_task_from_table(const Table& table) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  for (double v : table.targets()) {
    if (!std::isfinite(v)) return Task::Regression;
    double t = v >= kLimit ? kLimit : v < -kLimit ? -kLimit : std::trunc(v);
    if (t != v) return Task::Regression;
  }
  return Task::Classification;
}

// With `verbose`, the line that says how training ended.
void write_final_line(const InterruptibleCall& call, const Model& model) {
  if (!call.verbose()) return;
  // Boosting names its own reason (the canary filter, the callback); a forest stops only
  // for the callback.
  const std::optional<std::string> reason = model.training_metadata().stop_reason;
  std::string status = "finished";
  if (reason) status = "stopped: " + *reason;
  else if (call.callback_stopped()) status = "stopped: the callback returned False";
  call.final_line(status, model.tree_count());
}

// The categorical road: raw cells, the caller's column names and the encoding go to the
// categorical trainer, which runs on the helper thread of an InterruptibleCall like train.
// class_weight: None, "balanced", or a dict from class label to weight. Labels are the
// caller's: strings for string targets (mapped to their class indices), numbers otherwise.
std::optional<ClassWeights> parse_class_weight(py::handle value, const ClassLabels& labels) {
  if (value.is_none()) return std::nullopt;
  ClassWeights out;
  if (PyUnicode_Check(value.ptr())) {
    if (py::cast<std::string>(value) != "balanced")
      raise_value_error("Unsupported class_weight '" + py::cast<std::string>(value) +
                        "'. Expected 'balanced' or a dict from class label to weight.");
    out.balanced = true;
    return out;
  }
  if (!PyDict_Check(value.ptr())) raise_type_error("class_weight must be None, 'balanced' or a dict from class label to weight.");
  for (auto item : py::reinterpret_borrow<py::dict>(value)) {
    const py::handle key = item.first;
    const double w = arg_float(item.second, "class_weight");
    const std::string shown = py::repr(key);
    if (!(std::isfinite(w) && !(w < 0.0)))
      raise_value_error("class_weight must hold finite values of at least 0. Found " + format_float(w) +
                        " for class " + shown + ".");
    double label = 0.0;
    if (labels) {
      const auto it = PyUnicode_Check(key.ptr()) ? std::find(labels->begin(), labels->end(), py::cast<std::string>(key))
                                                 : labels->end();
      if (it == labels->end()) raise_value_error("class_weight names the class " + shown + ", which y does not hold.");
      label = static_cast<double>(it - labels->begin());
    } else {
      if (PyUnicode_Check(key.ptr()))
        raise_value_error("class_weight names the class " + shown + ", which y does not hold.");
      label = arg_float(key, "class_weight");
    }
    out.by_label.emplace_back(label, w);
  }
  return out;
}

py::object train_categorical(py::handle x, py::handle y, TrainConfig config, CategoricalConfig categorical,
                             size_t canaries, NumericBins bins, ProgressOptions progress, const std::string& algorithm,
                             InterruptibleCall::Clock::time_point start, py::handle sample_weight,
                             py::handle class_weight) {
  CategoricalInput input = extract_categorical_matrix(x);
  Targets targets = extract_training_targets(y);
  refuse_string_regression(targets, config.task);
  std::optional<std::vector<double>> weights = read_weights(sample_weight);
  config.class_weight = parse_class_weight(class_weight, targets.class_labels);
  // "all" and [] select every column of the input.
  if (categorical.features && categorical.features->empty())
    for (uint64_t j = 0; j < input.columns.n_cols(); ++j) categorical.features->push_back(j);
  std::optional<std::vector<std::string>> names = training_feature_names(input.labels);
  if (names && names->size() != input.columns.n_cols()) names.reset();

  InterruptibleCall call(std::move(progress), algorithm, start);
  const TrainControl control{&call.stop(), call.observer()};
  std::optional<Result<CategoricalModel, CategoricalError>> trained;
  call.run([&] {
    trained.emplace(CategoricalModel::train(input.columns, std::move(targets.values), std::move(names), canaries, bins,
                                            config, categorical, control, std::move(weights)));
  });
  if (!trained) unreachable("categorical training did not run");
  CategoricalModel model = unwrap(std::move(*trained));
  write_final_line(call, model.inner());
  if (targets.class_labels) model.set_class_names(std::move(*targets.class_labels));
  return wrap_categorical_model(std::move(model));
}

std::unique_ptr<PyTable> make_table(py::object x, py::object y, py::object canaries_arg, py::object bins_arg,
                                    py::object weights_arg) {
  uint64_t canaries = arg_unsigned(canaries_arg, "canaries");
  std::optional<NumericBins> bins = parse_bins(bins_arg);
  size_t threads = table_threads(std::nullopt);
  if (y.is_none() && !weights_arg.is_none())
    raise_value_error("sample_weight needs y: a table without targets is prediction input.");
  if (!y.is_none()) {
    TableSource source = read_training_source(x, y, bins, std::nullopt, weights_arg);
    std::shared_ptr<const Table> table = build_table_interruptibly(source, canaries, table_bins(bins), threads);
    if (source.class_labels)
      raise_value_error("Table does not support string targets; pass raw inputs to train(...) instead.");
    return std::make_unique<PyTable>(PyTable{std::move(table), std::move(source.feature_names)});
  }
  if (const PyTable* t = as_py_table(x)) {
    if (is_fixed(bins)) raise_value_error("bins must be omitted when x is already a Table.");
    return std::make_unique<PyTable>(*t);
  }
  TableSource source = read_prediction_source(x);
  std::shared_ptr<const Table> table = build_table_interruptibly(source, 0, table_bins(bins), threads);
  return std::make_unique<PyTable>(PyTable{std::move(table), std::move(source.feature_names)});
}

py::object train_entry(const py::args& call_args, const py::kwargs& call_kwargs) {
  const InterruptibleCall::Clock::time_point start = InterruptibleCall::Clock::now();
  // Binding, and conversion of every argument to its kind, in parameter order.
  const TrainArguments args(call_args, call_kwargs);
  const py::handle x = args.object(Opt::X);
  const py::handle y = args.object(Opt::Y);
  const std::string algorithm = args.text(Opt::Algorithm);
  ProgressOptions progress = parse_progress_options(args.object(Opt::Verbose), args.object(Opt::Callback));

  // 1. The task.
  TrainConfig config;
  const std::string task_text = args.text(Opt::Task);
  if (task_text == "auto") {
    if (!y.is_none()) {
      config.task = infer_task_from_targets(y);
    } else if (const PyTable* t = as_py_table(x)) {
      config.task = infer_task_from_table(*t->table);
    } else {
      raise_value_error("task='auto' requires y unless x is already a Table.");
    }
  } else {
    config.task = parse_task(task_text);
  }
  // 2-4. The smoothing is checked whatever the road: a value no encoding can use is a mistake
  // even where no column is encoded.
  const std::optional<std::string> categorical_strategy = args.optional_text(Opt::CategoricalStrategy);
  CategoricalConfig categorical;
  categorical.strategy = parse_categorical_strategy(categorical_strategy.value_or(kDefaultCategoricalStrategy));
  categorical.target_smoothing = check_target_smoothing(args.real(Opt::TargetSmoothing));
  const std::optional<NumericBins> bins = parse_bins(args.object(Opt::Bins));
  config.algorithm = parse_algorithm(algorithm);
  config.tree_type = parse_tree_type(args.text(Opt::TreeType));
  config.split_strategy = parse_split_strategy(args.text(Opt::SplitStrategy));
  config.builder = parse_builder(args.text(Opt::Builder));
  config.criterion = parse_criterion(args.text(Opt::Criterion));
  // 5-6. Counts and the look-ahead settings, checked against the table's ranges.
  const uint64_t canaries = args.count(Opt::Canaries);
  config.max_depth = args.optional_count(Opt::MaxDepth);
  config.min_samples_split = args.optional_count(Opt::MinSamplesSplit);
  config.min_samples_leaf = args.optional_count(Opt::MinSamplesLeaf);
  config.lookahead_depth = args.count(Opt::LookaheadDepth);
  config.lookahead_top_k = args.count(Opt::LookaheadTopK);
  config.lookahead_weight = args.real(Opt::LookaheadWeight);
  config.beam_width = args.count(Opt::BeamWidth);
  config.n_trees = args.optional_count(Opt::NTrees);
  // 7.
  config.max_features = parse_max_features(args.object(Opt::MaxFeatures));
  config.canary_filter = parse_canary_filter(args.object(Opt::Filter));
  config.learning_rate = args.optional_real(Opt::LearningRate);
  config.top_gradient_fraction = args.optional_real(Opt::TopGradientFraction);
  config.other_gradient_fraction = args.optional_real(Opt::OtherGradientFraction);
  config.missing_value_strategy = parse_missing_value_strategy(args.object(Opt::MissingValueStrategy));
  if (!args.object(Opt::HistogramBins).is_none()) config.histogram_bins = parse_bins(args.object(Opt::HistogramBins));
  if (std::optional<std::string> objective = args.optional_text(Opt::Objective))
    config.objective = parse_objective(*objective);
  config.alpha = args.optional_real(Opt::Alpha);
  config.l2_regularization = args.optional_real(Opt::L2Regularization);
  config.min_child_weight = args.optional_real(Opt::MinChildWeight);
  config.min_gain_to_split = args.optional_real(Opt::MinGainToSplit);
  config.max_leaves = args.optional_count(Opt::MaxLeaves);
  config.min_weight_fraction_leaf = args.optional_real(Opt::MinWeightFractionLeaf);
  config.eval_metrics = parse_eval_metrics(args.object(Opt::EvalMetric));
  config.early_stopping_rounds = args.optional_count(Opt::EarlyStoppingRounds);
  config.validation_fraction = args.optional_real(Opt::ValidationFraction);
  config.canary_patience = args.count(Opt::CanaryPatience);
  // 8. The pass-through values, then whether every given option applies to the algorithm and
  // the objective (on both roads).
  config.physical_cores = args.optional_count(Opt::PhysicalCores);
  config.seed = args.optional_count(Opt::Seed);
  config.compute_oob = args.flag(Opt::ComputeOob);
  config.bootstrap = args.flag(Opt::Bootstrap);
  check_applicability(config.algorithm, config.objective, [&](Opt id) { return args.given(id); });

  // 9. The categorical road: asked for, or taken for input with text or category columns.
  const py::handle categorical_features = args.object(Opt::CategoricalFeatures);
  if (categorical_strategy || !categorical_features.is_none() || has_categorical_columns(x)) {
    if (y.is_none()) raise_value_error("y is required unless x is already a Table.");
    if (!args.object(Opt::EvalSet).is_none())
      raise_value_error("eval_set takes numeric input only; with categorical columns, hold out rows with "
                        "validation_fraction.");
    categorical.features = parse_categorical_features(categorical_features);
    if (as_py_table(x))
      raise_type_error(
          "A Table holds binned numbers, not categories; pass the raw input (a frame, a dict of columns, an "
          "array or rows) to train a categorical model.");
    return train_categorical(x, y, config, std::move(categorical), canaries, table_bins(bins), std::move(progress),
                             algorithm, start, args.object(Opt::SampleWeight),
                             args.object(Opt::ClassWeight));
  }

  TableSource source = read_training_source(x, y, bins, config.task, args.object(Opt::SampleWeight));
  config.class_weight = parse_class_weight(args.object(Opt::ClassWeight), source.class_labels);
  std::vector<EvalSource> eval_sources =
      read_eval_sets(args.object(Opt::EvalSet), args.object(Opt::EvalSampleWeight), args.object(Opt::EvalNames),
                     source.feature_names, source.class_labels);
  // One helper run builds the table and trains (each run costs a thread start and two
  // hand-overs between threads, which short trainings notice).
  InterruptibleCall call(std::move(progress), algorithm, start);
  const TrainControl control{&call.stop(), call.observer()};
  std::optional<BuiltTable> table;
  std::optional<Result<Model, TrainError>> trained;
  std::optional<Result<EvalTables, DenseTableError>> eval_tables;
  call.run([&] {
    table.emplace(build_table(source, canaries, table_bins(bins), table_threads(config.physical_cores), &call.stop()));
    if (!table->ok() || call.stop().requested()) return;
    // Validation sets: their tables, then training that scores them.
    auto build_sets = [&](const Parallel& par) { eval_tables.emplace(build_eval_tables(eval_sources, par)); };
    if (!eval_sources.empty() &&
        !run_with_parallelism(table_threads(config.physical_cores), build_sets, &call.stop()).ok() && !eval_tables)
      build_sets(Parallel().with_stop(&call.stop()));
    if (!eval_tables) eval_tables.emplace(EvalTables{});
    if (eval_tables->ok() && !call.stop().requested())
      trained.emplace(kestrune::train(*table->value(), config, control, eval_tables->value().sets));
  });
  if (!table->ok()) raise_core_error(table->error());
  if (eval_tables && !eval_tables->ok()) raise_core_error(eval_tables->error());
  if (!trained) unreachable("training did not run after its table was built");
  if (!trained->ok()) raise_core_error(trained->error());
  Model model = std::move(*trained).value();
  write_final_line(call, model);
  // A table without rows has no features whatever its column names; its model keeps none.
  if (source.feature_names && source.feature_names->size() == model.preprocessing().size())
    model.set_feature_names(std::move(*source.feature_names));
  if (source.class_labels) model.set_class_names(std::move(*source.class_labels));
  return py::cast(PyModel{std::make_unique<const Model>(std::move(model))});
}

// Table(...) binds its arguments itself: pybind11's message for a bad keyword lists every
// overload and the repr of every argument, the data included.
constexpr MethodSpec kTableArguments{"Table", docs::kTableInit, {"x", "y", "canaries", "bins", "sample_weight"}, 5, 1,
                                     nullptr};

std::unique_ptr<PyTable> table_from_call(const py::args& args, const py::kwargs& kwargs) {
  py::handle bound[kMaxMethodParams] = {};
  bind_call_arguments(kTableArguments, args, kwargs, bound);
  auto given = [&](size_t i, py::object fallback) {
    return bound[i] ? py::reinterpret_borrow<py::object>(bound[i]) : fallback;
  };
  return make_table(given(0, py::none()), given(1, py::none()), given(2, py::int_(2)), given(3, py::none()),
                    given(4, py::none()));
}

}  // namespace

void register_table_class(py::module_& m) {
  py::class_<PyTable>(m, "Table", docs::kTable)
      .def(py::init(&table_from_call), docs::kTableInit)
      .def_property_readonly(
          "kind", [](py::handle t) { return table_of(t).table->is_sparse() ? "sparse" : "dense"; }, docs::kTableKind)
      .def_property_readonly(
          "n_rows", [](py::handle t) { return table_of(t).table->n_rows(); }, docs::kTableNRows)
      .def_property_readonly(
          "n_features", [](py::handle t) { return table_of(t).table->n_features(); }, docs::kTableNFeatures)
      .def_property_readonly(
          "canaries", [](py::handle t) { return table_of(t).table->canaries(); }, docs::kTableCanaries)
      .def_property_readonly(
          "feature_names",
          [](py::handle t) -> py::object {
            const auto& names = table_of(t).feature_names;
            return names ? py::cast(*names) : py::none();
          },
          docs::kTableFeatureNames);
}

void register_train_function(py::module_& m) {
  // train binds its own arguments against the option table (train_args.h); the table's text
  // signature is what inspect and help() show.
  m.def("train", &train_entry, train_text_signature());
  m.attr("_train_options") = export_train_options();
}

}  // namespace kestrune::python
