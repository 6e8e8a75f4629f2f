// Python `Model`: a trained core model (with the string labels of its classes, if any).
// predict/predict_proba are predict_calls.h's.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <variant>

#include "classes.h"
#include "convert.h"
#include "docs.h"
#include "errors.h"
#include "methods.h"
#include "model_attributes.h"
#include "model_ir.h"
#include "predict_calls.h"

namespace kestrune::python {

namespace {

const Model& core(py::handle self) { return *model_of(self).model; }

py::object repr_method(py::handle self, const py::handle*) { return py::str(model_repr("Model", core(self))); }

const PyModel& self_model(py::handle self) { return model_of(self); }

py::object predict_method(py::handle self, const py::handle* args) {
  const Model& m = *self_model(self).model;
  return predict(m, m.class_names(), args[0]);
}
py::object predict_proba_method(py::handle self, const py::handle* args) {
  return predict_proba(*self_model(self).model, args[0]);
}

constexpr MethodSpec kPredict{"predict", docs::kPredict, {"x"}, 1, 1, &predict_method};
constexpr MethodSpec kPredictProba{"predict_proba", docs::kPredictProba, {"x"}, 1, 1, &predict_proba_method};
constexpr MethodSpec kRepr{"__repr__", docs::kRepr, {}, 0, 0, &repr_method};
constexpr MethodSpec kOptimizeInference{"optimize_inference", docs::kOptimizeInference,
                                        {"physical_cores", "missing_features"}, 2, 0, &optimize_inference_member};

}  // namespace

void register_model_class(py::module_& m) {
  py::class_<PyModel> cls(m, "Model", docs::kModel);
  def_method<kPredict>(cls);
  def_method<kPredictProba>(cls);
  def_method<kRepr>(cls);
  def_method<kOptimizeInference>(cls);
  register_model_class_ir_members(cls);
  register_model_attributes<PyModel, &core>(cls);
}

}  // namespace kestrune::python
