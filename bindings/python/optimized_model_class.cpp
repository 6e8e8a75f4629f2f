// Python `OptimizedModel`: a model lowered for fast prediction (`Model.optimize_inference`),
// or read back from a compiled artifact (`OptimizedModel.deserialize_compiled`).
//
// It answers every question about the model it was lowered from (attributes, IR text, the
// tree_* methods) and predicts through its own runtime. Pickling hands over the compiled
// artifact and `deserialize_compiled`, so unpickling runs nothing but the artifact's
// validating reader and does not lower the model again.
#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "args.h"
#include "bytes_view.h"
#include "classes.h"
#include "docs.h"
#include "errors.h"
#include "methods.h"
#include "model_attributes.h"
#include "model_ir.h"
#include "optimized/compiled.h"
#include "predict_calls.h"

namespace kestrune::python {

namespace {

const OptimizedModel& core_optimized(py::handle self) { return *optimized_of(self).model; }
const Model& core_model(py::handle self) { return core_optimized(self).model(); }

py::object wrap(OptimizedModel model) {
  return py::cast(PyOptimizedModel{std::make_shared<const OptimizedModel>(std::move(model))});
}

py::object predict_method(py::handle self, const py::handle* args) {
  const OptimizedModel& m = core_optimized(self);
  return predict(m, m.model().class_names(), args[0]);
}

py::object predict_proba_method(py::handle self, const py::handle* args) {
  return predict_proba(core_optimized(self), args[0]);
}

py::object repr_method(py::handle self, const py::handle*) {
  const OptimizedModel& m = core_optimized(self);
  return py::str(model_repr("OptimizedModel", m.model(), ", threads=" + std::to_string(m.threads())));
}

py::object serialize_compiled_method(py::handle self, const py::handle*) {
  std::vector<uint8_t> bytes = unwrap(serialize_compiled(core_optimized(self)));
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

py::object deserialize_compiled_method(py::handle, const py::handle* args) {
  require_bytes_argument(args[0]);
  const std::optional<uint64_t> cores = parse_physical_cores(args[1]);
  ContiguousBytes bytes(args[0]);
  return wrap(unwrap(deserialize_compiled(bytes.bytes(), cores)));
}

// (OptimizedModel.deserialize_compiled, (artifact, threads)): the copy uses as many threads
// as this one (fewer on a machine with fewer cores).
py::object reduce_method(py::handle self, const py::handle* a) {
  py::object artifact = serialize_compiled_method(self, a);
  return py::make_tuple(py::type::of<PyOptimizedModel>().attr("deserialize_compiled"),
                        py::make_tuple(std::move(artifact), core_optimized(self).threads()));
}

constexpr MethodSpec kPredict{"predict", docs::kPredict, {"x"}, 1, 1, &predict_method};
constexpr MethodSpec kPredictProba{"predict_proba", docs::kPredictProba, {"x"}, 1, 1, &predict_proba_method};
constexpr MethodSpec kRepr{"__repr__", docs::kRepr, {}, 0, 0, &repr_method};
constexpr MethodSpec kSerializeCompiled{"serialize_compiled", docs::kSerializeCompiled, {}, 0, 0,
                                        &serialize_compiled_method};
constexpr MethodSpec kDeserializeCompiled{"deserialize_compiled", docs::kDeserializeCompiled,
                                          {"serialized", "physical_cores"}, 2, 1, &deserialize_compiled_method};
constexpr MethodSpec kReduce{"__reduce__", "__reduce__($self, /)\n--\n\n", {}, 0, 0, &reduce_method};

}  // namespace

ModelRef model_ref_of_optimized(py::handle self) {
  const Model& m = core_model(self);
  return {&m, &m.class_names()};
}

py::object optimize_inference_member(py::handle self, const py::handle* args) {
  const Model& model = *model_of(self).model;
  const std::optional<uint64_t> cores = parse_physical_cores(args[0]);
  const std::optional<std::vector<size_t>> missing = parse_missing_features(args[1], model.preprocessing().size());
  std::optional<Result<OptimizedModel, OptimizeError>> built;
  {
    py::gil_scoped_release release;
    built.emplace(OptimizedModel::create(model, cores, missing));
  }
  return wrap(unwrap(std::move(*built)));
}

void register_optimized_model_class(py::module_& m) {
  py::class_<PyOptimizedModel> cls(m, "OptimizedModel", docs::kOptimizedModel);
  def_method<kPredict>(cls);
  def_method<kPredictProba>(cls);
  def_method<kRepr>(cls);
  def_method<kSerializeCompiled>(cls);
  def_class_method<kDeserializeCompiled>(cls);
  def_method<kReduce>(cls);
  register_model_ir_members<&model_ref_of_optimized>(cls);
  register_model_attributes<PyOptimizedModel, &core_model>(cls);
  cls.def_property_readonly(
      "physical_cores", [](py::handle s) { return core_optimized(s).threads(); }, docs::kPhysicalCores);
}

}  // namespace kestrune::python
