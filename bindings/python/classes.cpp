/*
 * Turns a Python handle into the payload of one of the five bound wrapper classes. It raises
 * TypeError when the object is of another type, was made with __new__ but never initialised, or
 * holds a null model or table. Each accessor shares one template that looks up the instance's
 * value and holder for the type. The template returns the value only once the holder has been
 * constructed.
 */
#include "classes.h"

#include <typeinfo>

#include "errors.h"

namespace kestrune::python {

namespace {

// An object made with Class.__new__ and never initialised has no payload. pybind11 would
// hand out uninitialised storage for it, so the holder's state is checked first.
template <typename T>
const T* initialised_payload(py::handle self) {
  // A wrong type yields null rather than a cast error, so the caller's single TypeError covers it.
  if (!py::isinstance<T>(self)) return nullptr;
  auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
  auto v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(T)), false);
  // holder_constructed stays false after __new__ without __init__, so value_ptr is never read in
  // that case.
  if (!v_h || !v_h.holder_constructed()) return nullptr;
  return static_cast<const T*>(v_h.value_ptr());
}

}  // namespace

const PyModel& model_of(py::handle self) {
  const PyModel* p = initialised_payload<PyModel>(self);
  if (!p || !p->model) raise_type_error("Model object is not initialized.");
  return *p;
}

const PyOptimizedModel& optimized_of(py::handle self) {
  const PyOptimizedModel* p = initialised_payload<PyOptimizedModel>(self);
  if (!p || !p->model) raise_type_error("OptimizedModel object is not initialized.");
  return *p;
}

const PyCategoricalModel& categorical_of(py::handle self) {
  const PyCategoricalModel* p = initialised_payload<PyCategoricalModel>(self);
  if (!p || !p->model) raise_type_error("CategoricalModel object is not initialized.");
  return *p;
}

const PyCategoricalOptimizedModel& categorical_optimized_of(py::handle self) {
  const PyCategoricalOptimizedModel* p = initialised_payload<PyCategoricalOptimizedModel>(self);
  if (!p || !p->model) raise_type_error("CategoricalOptimizedModel object is not initialized.");
  return *p;
}

const PyTable& table_of(py::handle self) {
  const PyTable* p = initialised_payload<PyTable>(self);
  if (!p || !p->table) raise_type_error("Table object is not initialized.");
  return *p;
}

}  // namespace kestrune::python
