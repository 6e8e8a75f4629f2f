/*
 * Implements the binding's exception helpers. Each raise_* wraps its message in a pybind11
 * exception and throws it. raise_pending rethrows the error that a failed C-API call left set.
 * raise_unexpected_keywords gets its TypeError from a Python helper module and falls back to a
 * plain message when that module cannot be imported.
 */
#include "errors.h"

#include <pybind11/stl.h>

namespace kestrune::python {

void raise_value_error(const std::string& message) { throw py::value_error(message); }

void raise_type_error(const std::string& message) { throw py::type_error(message); }

void raise_pending() {
  // Throwing error_already_set with no error set would leave Python with nothing to raise, so that
  // case is treated as unreachable.
  if (!PyErr_Occurred()) kestrune::unreachable("raise_pending without a Python error set");
  throw py::error_already_set();
}

void raise_unexpected_keywords(const std::string& function, const std::vector<std::string>& names,
                               const std::vector<std::string>& valid) {
  py::object error;
  try {
    error = py::module_::import("kestrune._messages").attr("unexpected_keywords")(function, names, valid);
  } catch (py::error_already_set& e) {
    // Without the package (the extension loaded on its own) the message loses its guess.
    if (!e.matches(PyExc_ImportError)) throw;
    raise_type_error(function + "() got an unexpected keyword argument '" + names.front() + "'");
  }
  // The helper returns the exception object instead of raising it, so it is installed as the
  // pending error under its own type and then rethrown.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

}  // namespace kestrune::python
