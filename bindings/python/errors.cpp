#include "errors.h"

namespace kestrune::python {

void raise_value_error(const std::string& message) { throw py::value_error(message); }

void raise_type_error(const std::string& message) { throw py::type_error(message); }

void raise_pending() {
  if (!PyErr_Occurred()) kestrune::unreachable("raise_pending without a Python error set");
  throw py::error_already_set();
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

}  // namespace kestrune::python
