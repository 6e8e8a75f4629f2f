// Python `CategoricalModel` and `CategoricalOptimizedModel`: a model trained on encoded text,
// category and number columns, and its lowered form. Not constructible from Python.
//
// Both predict from raw cells (categorical_convert.h) with the interpreter lock released.
// CategoricalModel writes and reads its categorical document, which is also what pickling
// hands over; the optimized form pickles as its compiled artifact, like OptimizedModel. The
// attributes describe the model trained on the encoded columns (algorithm, task, ...; those of
// Model), the raw columns (feature_names) and the encoding (categorical_strategy, ...).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "args.h"
#include "bytes_view.h"
#include "categorical_convert.h"
#include "classes.h"
#include "docs.h"
#include "errors.h"
#include "methods.h"
#include "model_attributes.h"
#include "model_ir.h"
#include "predict_calls.h"

namespace kestrune::python {

namespace {

// These accessors go through categorical_of and categorical_optimized_of, which raise TypeError
// for an object never initialised. core is the whole categorical model; inner is the model trained
// on the encoded columns.
const CategoricalModel& core(py::handle self) { return *categorical_of(self).model; }
const CategoricalOptimizedModel& core_optimized(py::handle self) { return *categorical_optimized_of(self).model; }
const Model& inner(py::handle self) { return core(self).inner(); }
// An optimized model reads its training attributes through source(), the categorical model it was
// lowered from, so both classes report the same algorithm, task and so on.
const Model& inner_of_optimized(py::handle self) { return core_optimized(self).source().inner(); }

// The core model moves into a shared_ptr to const, so the Python object and any copies share one
// immutable model.
py::object wrap(CategoricalModel model) {
  return py::cast(PyCategoricalModel{std::make_shared<const CategoricalModel>(std::move(model))});
}
py::object wrap(CategoricalOptimizedModel model) {
  return py::cast(PyCategoricalOptimizedModel{std::make_shared<const CategoricalOptimizedModel>(std::move(model))});
}

// Names of the raw columns in training order, the order query_columns brings a frame's columns
// into.
std::vector<std::string> raw_names(const CategoricalModel& m) {
  std::vector<std::string> out;
  out.reserve(m.raw_features().size());
  for (const auto& f : m.raw_features()) out.push_back(f.name);
  return out;
}

// Whether the model was trained on the caller's column names rather than the default ones
// ("f0", "f1", ...): only then are a frame's names compared with its own.
bool is_named(const CategoricalModel& m) {
  // Example: names ["f0", "f1"] give false; ["f0", "age"] give true at j = 1. A model with no raw
  // features gives false.
  const auto& features = m.raw_features();
  for (size_t j = 0; j < features.size(); ++j)
    if (features[j].name != "f" + std::to_string(j)) return true;
  return false;
}

// The raw cells of a prediction input. A frame or dict given to a model trained on named
// columns has its columns matched by name: taken in the model's order when they are the same
// names in another order, refused (naming the differences) otherwise. A model trained on
// arrays or rows ("f0", "f1", ...) reads every input by position.
CategoricalColumns query_columns(const CategoricalModel& m, py::handle x) {
  CategoricalInput input = extract_categorical_matrix(x);
  // A model trained with default names reads a frame's columns by position, whatever the frame
  // calls them.
  if (!is_named(m)) return std::move(input.columns);
  const std::optional<std::vector<std::string>> given = training_feature_names(input.labels);
  // When the input yields no names, as for arrays and rows, the columns are taken by position.
  if (!given) return std::move(input.columns);
  const std::vector<std::string> wanted = raw_names(m);
  // Same names in the same order: the columns are used as given, with no reordering.
  if (*given == wanted) return std::move(input.columns);
  // The keys are views into *given, which outlives both maps. If a name repeats, emplace keeps its
  // first position.
  std::unordered_map<std::string_view, size_t> position;
  for (size_t j = 0; j < given->size(); ++j) position.emplace((*given)[j], j);
  std::string missing, unknown;
  // Builds a quoted list: after 'age' and 'city' it reads "'age', 'city'".
  auto quote_into = [](std::string& list, const std::string& name) { list += (list.empty() ? "'" : ", '") + name + "'"; };
  for (const std::string& name : wanted)
    if (!position.count(name)) quote_into(missing, name);
  // Names the model was trained on, used to find the given columns it does not know.
  std::unordered_map<std::string_view, size_t> trained;
  for (size_t j = 0; j < wanted.size(); ++j) trained.emplace(wanted[j], j);
  for (const std::string& name : *given)
    if (!trained.count(name)) quote_into(unknown, name);
  if (!missing.empty() || !unknown.empty()) {
    // The base message loses its final period and gains a colon. Example: wanted [age, city],
    // given [agee, city] gives "...: missing 'age'; not in training 'agee'."
    std::string message = TableCategoricalError::column_mismatch().message();
    message.pop_back();  // the period
    message += ":";
    if (!missing.empty()) message += " missing " + missing + (unknown.empty() ? "." : ";");
    if (!unknown.empty()) message += " not in training " + unknown + ".";
    raise_value_error(message);
  }
  // Every wanted name is present here, so each lookup hits. Example: wanted [a, b], given [b, a]
  // maps a to 1 and b to 0, so ordered takes column 1 and then column 0. Moving out of input is
  // allowed because input is dropped on return.
  CategoricalColumns ordered;
  ordered.n_rows = input.columns.n_rows;
  for (const std::string& name : wanted) ordered.columns.push_back(std::move(input.columns.columns[position[name]]));
  return ordered;
}

// The raw columns the encoding reads as categories, ascending.
std::vector<uint64_t> encoded_columns(const CategoricalModel& m) {
  // The encoder is a variant. The table encoder lists its one-hot and target-encoded columns
  // separately, and the Fisher encoder lists its own. Sorting merges them: dummy [3, 0] and target
  // [1] give [0, 1, 3].
  std::vector<uint64_t> out;
  if (const auto* table = std::get_if<TableCategoricalEncoder>(&m.encoder())) {
    for (const auto& spec : table->dummy_specs) out.push_back(spec.column);
    for (const auto& spec : table->target_specs) out.push_back(spec.column);
  } else {
    for (const auto& spec : std::get<FisherEncoder>(m.encoder()).specs) out.push_back(spec.column);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The repr of the inner model, extended with the strategy name and any class-specific extra text,
// such as the optimized form's thread count.
std::string categorical_repr(const char* class_name, const CategoricalModel& m, const std::string& extra = "") {
  return model_repr(class_name, m.inner(),
                    ", categorical_strategy='" + std::string(strategy_name(m.config().strategy)) + "'" + extra);
}

// ---- CategoricalModel ----

py::object predict_method(py::handle self, const py::handle* args) {
  // Columns are read and matched while the lock is still held, because conversion touches Python
  // objects. The inner model's class names let predict_categorical return labels.
  const CategoricalModel& m = core(self);
  return predict_categorical(m, m.inner().class_names(), query_columns(m, args[0]));
}

py::object predict_proba_method(py::handle self, const py::handle* args) {
  const CategoricalModel& m = core(self);
  return predict_proba_categorical(m, query_columns(m, args[0]));
}

py::object repr_method(py::handle self, const py::handle*) { return py::str(categorical_repr("CategoricalModel", core(self))); }

// Core objects only, so the lock is released while the model is lowered.
py::object optimize_inference_method(py::handle self, const py::handle* args) {
  const CategoricalModel& m = core(self);
  // Both arguments are parsed with the lock held. Missing features are checked against the number
  // of raw columns, not encoded ones, and are widened from size_t to uint64_t for the core call.
  const std::optional<uint64_t> cores = parse_physical_cores(args[0]);
  const std::optional<std::vector<size_t>> missing = parse_missing_features(args[1], m.raw_features().size());
  std::optional<std::vector<uint64_t>> columns;
  if (missing) columns.emplace(missing->begin(), missing->end());
  // The lambda captures by reference. This is fine because call_detached runs it before this
  // function returns.
  return wrap(call_detached([&] { return m.optimize_inference(cores, columns); }));
}

py::object ir_text_method(py::handle self, const py::handle* args) {
  // When pretty is left out, args[0] is a null handle and the output is compact.
  const bool pretty = args[0] ? arg_bool(args[0], "pretty") : false;
  return text_to_str(core(self).to_ir_json(pretty));
}

py::object deserialize_method(py::handle, const py::handle* args) {
  // DocumentText holds the argument's text for the duration of the call. The document is read by
  // CategoricalModel::deserialize, the same reader used when unpickling.
  DocumentText text(args[0]);
  return wrap(unwrap(CategoricalModel::deserialize(text.text())));
}

// (CategoricalModel.deserialize, (compact document,)): only the validating reader runs on unpickling.
py::object reduce_method(py::handle self, const py::handle*) {
  // A compact document, so the pickle stays small. Unpickling calls the deserialize class method
  // registered below with this text.
  py::object text = text_to_str(core(self).to_ir_json(false));
  return py::make_tuple(py::type::of<PyCategoricalModel>().attr("deserialize"), py::make_tuple(std::move(text)));
}

// Methods whose argument may be left out, such as to_ir_json, test args[0] for null. Those with a
// matching pair of counts use their argument without a check.
constexpr MethodSpec kPredict{"predict", docs::kPredict, {"x"}, 1, 1, &predict_method};
constexpr MethodSpec kPredictProba{"predict_proba", docs::kPredictProba, {"x"}, 1, 1, &predict_proba_method};
constexpr MethodSpec kRepr{"__repr__", docs::kCategoricalRepr, {}, 0, 0, &repr_method};
constexpr MethodSpec kOptimizeInference{"optimize_inference", docs::kCategoricalOptimizeInference,
                                        {"physical_cores", "missing_features"}, 2, 0, &optimize_inference_method};
constexpr MethodSpec kToIrJson{"to_ir_json", docs::kCategoricalToIrJson, {"pretty"}, 1, 0, &ir_text_method};
// serialize and to_ir_json share one function, so they always return the same text.
constexpr MethodSpec kSerialize{"serialize", docs::kCategoricalSerialize, {"pretty"}, 1, 0, &ir_text_method};
constexpr MethodSpec kDeserialize{"deserialize", docs::kCategoricalDeserialize, {"serialized"}, 1, 1,
                                  &deserialize_method};
// The doc text carries only a signature, so inspect shows __reduce__ as taking no arguments.
constexpr MethodSpec kReduce{"__reduce__", "__reduce__($self, /)\n--\n\n", {}, 0, 0, &reduce_method};

// ---- CategoricalOptimizedModel ----

py::object optimized_predict_method(py::handle self, const py::handle* args) {
  const CategoricalOptimizedModel& m = core_optimized(self);
  // Column names are matched against the source model, because the optimized model is predicted
  // from the same raw cells.
  return predict_categorical(m, m.source().inner().class_names(), query_columns(m.source(), args[0]));
}

py::object optimized_predict_proba_method(py::handle self, const py::handle* args) {
  const CategoricalOptimizedModel& m = core_optimized(self);
  return predict_proba_categorical(m, query_columns(m.source(), args[0]));
}

py::object optimized_repr_method(py::handle self, const py::handle*) {
  const CategoricalOptimizedModel& m = core_optimized(self);
  // The thread count comes from the compiled inner model, the value that physical_cores also
  // reports.
  return py::str(categorical_repr("CategoricalOptimizedModel", m.source(),
                                  ", threads=" + std::to_string(m.inner().threads())));
}

py::object optimized_ir_text_method(py::handle self, const py::handle* args) {
  const bool pretty = args[0] ? arg_bool(args[0], "pretty") : false;
  return text_to_str(core_optimized(self).to_ir_json(pretty));
}

py::object serialize_compiled_method(py::handle self, const py::handle*) {
  // The artifact is copied into a new Python bytes object. The vector is freed on return.
  std::vector<uint8_t> bytes = unwrap(core_optimized(self).serialize_compiled());
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

py::object deserialize_compiled_method(py::handle, const py::handle* args) {
  // The type is checked before ContiguousBytes reads the buffer. physical_cores may be left out,
  // and is parsed before the artifact is touched.
  require_bytes_argument(args[0]);
  const std::optional<uint64_t> cores = parse_physical_cores(args[1]);
  ContiguousBytes bytes(args[0]);
  return wrap(unwrap(CategoricalOptimizedModel::deserialize_compiled(bytes.bytes(), cores)));
}

// (CategoricalOptimizedModel.deserialize_compiled, (artifact, threads)).
py::object optimized_reduce_method(py::handle self, const py::handle* a) {
  // Reuses the serialize_compiled method itself. The thread count is passed as physical_cores, so
  // the unpickled copy runs with the same number of threads.
  py::object artifact = serialize_compiled_method(self, a);
  return py::make_tuple(py::type::of<PyCategoricalOptimizedModel>().attr("deserialize_compiled"),
                        py::make_tuple(std::move(artifact), core_optimized(self).inner().threads()));
}

constexpr MethodSpec kOptimizedPredict{"predict", docs::kPredict, {"x"}, 1, 1, &optimized_predict_method};
constexpr MethodSpec kOptimizedPredictProba{"predict_proba", docs::kPredictProba, {"x"}, 1, 1,
                                            &optimized_predict_proba_method};
constexpr MethodSpec kOptimizedRepr{"__repr__", docs::kCategoricalRepr, {}, 0, 0, &optimized_repr_method};
constexpr MethodSpec kOptimizedToIrJson{"to_ir_json", docs::kCategoricalToIrJson, {"pretty"}, 1, 0,
                                        &optimized_ir_text_method};
constexpr MethodSpec kOptimizedSerialize{"serialize", docs::kCategoricalSerialize, {"pretty"}, 1, 0,
                                         &optimized_ir_text_method};
constexpr MethodSpec kSerializeCompiled{"serialize_compiled", docs::kSerializeCompiled, {}, 0, 0,
                                        &serialize_compiled_method};
constexpr MethodSpec kDeserializeCompiled{"deserialize_compiled", docs::kCategoricalDeserializeCompiled,
                                          {"serialized", "physical_cores"}, 2, 1, &deserialize_compiled_method};
constexpr MethodSpec kOptimizedReduce{"__reduce__", "__reduce__($self, /)\n--\n\n", {}, 0, 0,
                                      &optimized_reduce_method};

// The raw columns and the encoding, read from the categorical model Source(self).
using CategoricalOf = const CategoricalModel& (*)(py::handle self);

// Source is called on each attribute read, so each read goes through the initialisation check in
// categorical_of.
template <typename T, CategoricalOf Source>
void register_encoding_attributes(py::class_<T>& cls) {
  cls.def_property_readonly(
         "feature_names", [](py::handle s) { return raw_names(Source(s)); }, docs::kCategoricalFeatureNames)
      .def_property_readonly(
          "categorical_strategy", [](py::handle s) { return strategy_name(Source(s).config().strategy); },
          docs::kCategoricalStrategy)
      .def_property_readonly(
          "categorical_features", [](py::handle s) { return encoded_columns(Source(s)); },
          docs::kCategoricalFeatures)
      .def_property_readonly(
          "target_smoothing", [](py::handle s) { return Source(s).config().target_smoothing; },
          docs::kTargetSmoothing);
}

// A named function with the CategoricalOf signature, so it can be a template argument where a
// lambda cannot.
const CategoricalModel& source_of_optimized(py::handle self) { return core_optimized(self).source(); }

}  // namespace

// Entry point for code outside this file that produces a trained CategoricalModel.
py::object wrap_categorical_model(CategoricalModel model) { return wrap(std::move(model)); }

// deserialize must be a class method on CategoricalModel, because reduce_method looks it up on the
// type when pickling.
void register_categorical_model_classes(py::module_& m) {
  py::class_<PyCategoricalModel> cls(m, "CategoricalModel", docs::kCategoricalModel);
  def_method<kPredict>(cls);
  def_method<kPredictProba>(cls);
  def_method<kRepr>(cls);
  def_method<kOptimizeInference>(cls);
  def_method<kToIrJson>(cls);
  def_method<kSerialize>(cls);
  def_class_method<kDeserialize>(cls);
  def_method<kReduce>(cls);
  register_training_attributes<PyCategoricalModel, &inner>(cls);
  register_encoding_attributes<PyCategoricalModel, &core>(cls);

  // The same layout for the lowered form, with deserialize_compiled as the class method its
  // pickling looks up.
  py::class_<PyCategoricalOptimizedModel> opt(m, "CategoricalOptimizedModel", docs::kCategoricalOptimizedModel);
  def_method<kOptimizedPredict>(opt);
  def_method<kOptimizedPredictProba>(opt);
  def_method<kOptimizedRepr>(opt);
  def_method<kOptimizedToIrJson>(opt);
  def_method<kOptimizedSerialize>(opt);
  def_method<kSerializeCompiled>(opt);
  def_class_method<kDeserializeCompiled>(opt);
  def_method<kOptimizedReduce>(opt);
  register_training_attributes<PyCategoricalOptimizedModel, &inner_of_optimized>(opt);
  register_encoding_attributes<PyCategoricalOptimizedModel, &source_of_optimized>(opt);
  opt.def_property_readonly(
      "physical_cores", [](py::handle s) { return core_optimized(s).inner().threads(); }, docs::kPhysicalCores);
}

}  // namespace kestrune::python
