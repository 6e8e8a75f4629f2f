// predict and predict_proba of the Python model classes, written once for every core model
// type that offers Model's prediction calls (Model, OptimizedModel), and once for the two
// categorical model types, which read raw cells (categorical_convert.h).
//
// The input is converted first (lock held: it may run the caller's Python code), then the core
// is called with the interpreter lock released; nothing Python is touched while it is
// released. Polars lazy frames are read and predicted 10000 rows at a time so the whole frame
// never has to exist in memory.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <variant>
#include <vector>

#include "categorical_convert.h"
#include "classes.h"
#include "convert.h"
#include "errors.h"

namespace kestrune::python {

namespace predict_calls {

inline constexpr size_t kLazyBatchRows = 10000;

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

inline const std::vector<std::string>* names_of(const PyTable& t) {
  return t.feature_names ? &*t.feature_names : nullptr;
}

// Frames and Tables carry column names: a model trained on named columns matches them by
// name; a model trained on arrays reads them by position.
template <typename M>
std::vector<double> predict_values(const M& model, InferenceInput input) {
  std::optional<Result<std::vector<double>, PredictError>> out;
  {
    py::gil_scoped_release release;
    std::visit(Overloaded{
                   [&](const PyTable& t) { out.emplace(model.predict_input_table(*t.table, names_of(t))); },
                   [&](MatrixInput& m) {
                     if (m.labels) out.emplace(model.predict_named_rows(m.rows, m.labels->names));
                     else out.emplace(model.predict_rows(m.rows));
                   },
                   [&](NamedColumns& c) { out.emplace(model.predict_named_columns(std::move(c))); },
                   [&](SparseColumns& s) {
                     out.emplace(model.predict_sparse_binary_columns(s.n_rows, s.n_features, std::move(s.columns)));
                   },
               },
               input);
  }
  return unwrap(std::move(*out));
}

template <typename M>
ProbabilityRows predict_probabilities(const M& model, InferenceInput input) {
  std::optional<Result<ProbabilityRows, PredictError>> out;
  {
    py::gil_scoped_release release;
    std::visit(Overloaded{
                   [&](const PyTable& t) { out.emplace(model.predict_proba_input_table(*t.table, names_of(t))); },
                   [&](MatrixInput& m) {
                     if (m.labels) out.emplace(model.predict_proba_named_rows(m.rows, m.labels->names));
                     else out.emplace(model.predict_proba_rows(m.rows));
                   },
                   [&](NamedColumns& c) { out.emplace(model.predict_proba_named_columns(std::move(c))); },
                   [&](SparseColumns& s) {
                     out.emplace(
                         model.predict_proba_sparse_binary_columns(s.n_rows, s.n_features, std::move(s.columns)));
                   },
               },
               input);
  }
  return unwrap(std::move(*out));
}

// Calls fn(input) for each batch of a lazy frame, in order; the lock is held between batches.
template <typename Fn>
void for_each_lazy_batch(py::handle frame, Fn&& fn) {
  size_t offset = 0;
  for (;;) {
    py::object batch = frame.attr("slice")(offset, kLazyBatchRows).attr("collect")();
    size_t n = row_count(batch);
    if (n == 0) return;
    fn(build_inference_input(batch));
    if (n < kLazyBatchRows) return;
    offset += n;
  }
}

}  // namespace predict_calls

// `model.predict(x)`: predictions decoded into the model's string labels, if it has them.
template <typename M>
py::object predict(const M& model, const ClassLabels& labels, py::handle x) {
  using namespace predict_calls;
  if (is_polars_lazyframe(x)) {
    std::vector<double> all;
    for_each_lazy_batch(x, [&](InferenceInput input) {
      std::vector<double> part = predict_values(model, std::move(input));
      all.insert(all.end(), part.begin(), part.end());
    });
    return decoded_predictions(std::move(all), labels);
  }
  return decoded_predictions(predict_values(model, build_inference_input(x)), labels);
}

// `model.predict_proba(x)`: one float64 row per input row.
template <typename M>
py::object predict_proba(const M& model, py::handle x) {
  using namespace predict_calls;
  if (is_polars_lazyframe(x)) {
    ProbabilityRows all;
    for_each_lazy_batch(x, [&](InferenceInput input) {
      ProbabilityRows part = predict_probabilities(model, std::move(input));
      if (part.n_rows == 0) return;
      if (all.n_rows == 0) {
        all.width = part.width;
      } else if (part.width != all.width) {
        raise_value_error("Probability rows have unequal lengths.");
      }
      all.values.insert(all.values.end(), part.values.begin(), part.values.end());
      all.n_rows += part.n_rows;
    });
    return probability_array(std::move(all));
  }
  return probability_array(predict_probabilities(model, build_inference_input(x)));
}

// Runs f() with the interpreter lock released (f must touch no Python object) and returns its
// result's value, or raises its error.
template <typename F>
auto call_detached(F&& f) {
  std::optional<decltype(f())> out;
  {
    py::gil_scoped_release release;
    out.emplace(f());
  }
  return unwrap(std::move(*out));
}

// `model.predict(columns)` of a categorical model, decoded into the string labels of its
// classes, if it has them.
template <typename M>
py::object predict_categorical(const M& model, const ClassLabels& labels, const CategoricalColumns& columns) {
  return decoded_predictions(call_detached([&] { return model.predict_rows(columns); }), labels);
}

template <typename M>
py::object predict_proba_categorical(const M& model, const CategoricalColumns& columns) {
  return probability_array(call_detached([&] { return model.predict_proba_rows(columns); }));
}

}  // namespace kestrune::python
