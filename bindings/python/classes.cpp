#include "classes.h"

#include <string>
#include <typeinfo>

#include "errors.h"

namespace kestrune::python {

namespace {

// An object made with Class.__new__ and never initialised has no payload. pybind11 would
// hand out uninitialised storage for it, so the holder's state is checked first.
template <typename T>
const T* initialised_payload(py::handle self) {
  if (!py::isinstance<T>(self)) return nullptr;
  auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
  auto v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(T)), false);
  if (!v_h || !v_h.holder_constructed()) return nullptr;
  return static_cast<const T*>(v_h.value_ptr());
}

// The payload of self when it is initialised and holds its core object (Member), else
// TypeError naming the class.
template <typename T, auto Member>
const T& payload_of(py::handle self, const char* class_name) {
  const T* p = initialised_payload<T>(self);
  if (!p || !(p->*Member)) raise_type_error(std::string(class_name) + " object is not initialized.");
  return *p;
}

}  // namespace

const PyModel& model_of(py::handle self) { return payload_of<PyModel, &PyModel::model>(self, "Model"); }

const PyOptimizedModel& optimized_of(py::handle self) {
  return payload_of<PyOptimizedModel, &PyOptimizedModel::model>(self, "OptimizedModel");
}

const PyCategoricalModel& categorical_of(py::handle self) {
  return payload_of<PyCategoricalModel, &PyCategoricalModel::model>(self, "CategoricalModel");
}

const PyCategoricalOptimizedModel& categorical_optimized_of(py::handle self) {
  return payload_of<PyCategoricalOptimizedModel, &PyCategoricalOptimizedModel::model>(self,
                                                                                       "CategoricalOptimizedModel");
}

const PyTable& table_of(py::handle self) { return payload_of<PyTable, &PyTable::table>(self, "Table"); }

}  // namespace kestrune::python
