// Python `Model`: a trained core model (with the string labels of its classes, if any).
//
// predict/predict_proba convert the input first (lock held: it may run the caller's
// Python code), then call the core with the interpreter lock released; nothing Python is
// touched while it is released. Polars lazy frames are read and predicted 10000 rows at
// a time so the whole frame never has to exist in memory.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <variant>

#include "classes.h"
#include "convert.h"
#include "docs.h"
#include "errors.h"
#include "methods.h"
#include "model_ir.h"

namespace kestrune::python {

namespace {

constexpr size_t kLazyBatchRows = 10000;

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

const std::vector<std::string>* names_of(const PyTable& t) { return t.feature_names ? &*t.feature_names : nullptr; }

// Frames and Tables carry column names: a model trained on named columns matches them by
// name; a model trained on arrays reads them by position.
std::vector<double> predict_values(const Model& model, InferenceInput input) {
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

ProbabilityRows predict_probabilities(const Model& model, InferenceInput input) {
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

py::object predict(const PyModel& self, py::handle x) {
  if (is_polars_lazyframe(x)) {
    std::vector<double> all;
    for_each_lazy_batch(x, [&](InferenceInput input) {
      std::vector<double> part = predict_values(*self.model, std::move(input));
      all.insert(all.end(), part.begin(), part.end());
    });
    return decoded_predictions(std::move(all), self.model->class_names());
  }
  return decoded_predictions(predict_values(*self.model, build_inference_input(x)), self.model->class_names());
}

py::object predict_proba(const PyModel& self, py::handle x) {
  if (is_polars_lazyframe(x)) {
    ProbabilityRows all;
    for_each_lazy_batch(x, [&](InferenceInput input) {
      ProbabilityRows part = predict_probabilities(*self.model, std::move(input));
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
  return probability_array(predict_probabilities(*self.model, build_inference_input(x)));
}

template <typename T>
py::object optional_value(const std::optional<T>& v) {
  return v ? py::cast(*v) : py::none();
}

const Model& core(py::handle self) { return *model_of(self).model; }

// Text a document may carry (a boosting stop reason): bytes that are not UTF-8 become U+FFFD
// instead of making the attribute or repr raise.
py::object optional_text(const std::optional<std::string>& v) {
  if (!v) return py::none();
  PyObject* s = PyUnicode_DecodeUTF8(v->data(), static_cast<Py_ssize_t>(v->size()), "replace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// Model(algorithm='gbm', task='regression', tree_type='cart', tree_count=57, rounds_run=58,
// stop_reason='...'): the names of the attributes that hold the values; boosting adds the
// rounds it ran and, when it ended early, why.
py::object repr_method(py::handle self, const py::handle*) {
  const Model& m = core(self);
  std::string out = "Model(algorithm='" + m.algorithm() + "', task='" + std::string(lower_name(m.task())) +
                    "', tree_type='" + std::string(lower_name(m.tree_type())) +
                    "', tree_count=" + std::to_string(m.tree_count());
  if (m.algorithm() == "gbm") {
    const TrainingMetadata md = m.training_metadata();
    if (md.rounds_run) out += ", rounds_run=" + std::to_string(*md.rounds_run);
    if (md.stop_reason) out += ", stop_reason=" + std::string(py::repr(optional_text(md.stop_reason)));
  }
  out += ")";
  return py::str(out);
}

const PyModel& self_model(py::handle self) { return model_of(self); }

py::object predict_method(py::handle self, const py::handle* args) { return predict(self_model(self), args[0]); }
py::object predict_proba_method(py::handle self, const py::handle* args) {
  return predict_proba(self_model(self), args[0]);
}

constexpr MethodSpec kPredict{"predict", docs::kPredict, {"x"}, 1, 1, &predict_method};
constexpr MethodSpec kPredictProba{"predict_proba", docs::kPredictProba, {"x"}, 1, 1, &predict_proba_method};
constexpr MethodSpec kRepr{"__repr__", docs::kRepr, {}, 0, 0, &repr_method};

}  // namespace

void register_model_class(py::module_& m) {
  py::class_<PyModel> cls(m, "Model", docs::kModel);
  def_method<kPredict>(cls);
  def_method<kPredictProba>(cls);
  def_method<kRepr>(cls);
  register_model_class_ir_members(cls);
  auto metadata = [](py::handle s) { return core(s).training_metadata(); };
  cls.def_property_readonly("algorithm", [](py::handle s) { return core(s).algorithm(); }, docs::kAlgorithm)
      .def_property_readonly(
          "task", [](py::handle s) { return std::string(lower_name(core(s).task())); }, docs::kTask)
      .def_property_readonly("criterion", [](py::handle s) { return core(s).criterion(); }, docs::kCriterion)
      .def_property_readonly(
          "tree_type", [](py::handle s) { return std::string(lower_name(core(s).tree_type())); }, docs::kTreeType)
      .def_property_readonly(
          "n_trees", [=](py::handle s) { return optional_value(metadata(s).n_trees); }, docs::kNTrees)
      .def_property_readonly("canaries", [=](py::handle s) { return metadata(s).canaries; }, docs::kCanaries)
      .def_property_readonly(
          "max_depth", [=](py::handle s) { return optional_value(metadata(s).max_depth); }, docs::kMaxDepth)
      .def_property_readonly(
          "min_samples_split", [=](py::handle s) { return optional_value(metadata(s).min_samples_split); },
          docs::kMinSamplesSplit)
      .def_property_readonly(
          "min_samples_leaf", [=](py::handle s) { return optional_value(metadata(s).min_samples_leaf); },
          docs::kMinSamplesLeaf)
      .def_property_readonly(
          "max_features", [=](py::handle s) { return optional_value(metadata(s).max_features); },
          docs::kMaxFeatures)
      .def_property_readonly("seed", [=](py::handle s) { return optional_value(metadata(s).seed); }, docs::kSeed)
      .def_property_readonly("compute_oob", [=](py::handle s) { return metadata(s).compute_oob; }, docs::kComputeOob)
      .def_property_readonly(
          "bootstrap", [=](py::handle s) { return metadata(s).bootstrap.value_or(false); }, docs::kBootstrap)
      .def_property_readonly(
          "oob_score", [=](py::handle s) { return optional_value(metadata(s).oob_score); }, docs::kOobScore)
      .def_property_readonly(
          "learning_rate", [=](py::handle s) { return optional_value(metadata(s).learning_rate); },
          docs::kLearningRate)
      .def_property_readonly(
          "top_gradient_fraction", [=](py::handle s) { return optional_value(metadata(s).top_gradient_fraction); },
          docs::kTopGradientFraction)
      .def_property_readonly(
          "other_gradient_fraction",
          [=](py::handle s) { return optional_value(metadata(s).other_gradient_fraction); },
          docs::kOtherGradientFraction)
      .def_property_readonly(
          "feature_names",
          [](py::handle s) -> py::object {
            const auto& names = core(s).feature_names();
            return names ? py::cast(*names) : py::none();
          },
          docs::kFeatureNames)
      .def_property_readonly(
          "rounds_run", [=](py::handle s) { return optional_value(metadata(s).rounds_run); }, docs::kRoundsRun)
      .def_property_readonly(
          "stop_reason", [=](py::handle s) { return optional_text(metadata(s).stop_reason); }, docs::kStopReason)
      .def_property_readonly("tree_count", [](py::handle s) { return core(s).tree_count(); }, docs::kTreeCount)
      .def_property_readonly(
          "used_feature_count", [](py::handle s) { return core(s).used_feature_count(); }, docs::kUsedFeatureCount)
      .def_property_readonly(
          "used_feature_indices",
          [](py::handle s) {
            py::list out;
            for (size_t i : core(s).used_feature_indices()) out.append(i);
            return out;
          },
          docs::kUsedFeatureIndices);
}

}  // namespace kestrune::python
