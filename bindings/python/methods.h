// Methods as CPython method descriptors.
//
// pybind11 binds a method as a function whose bound object is its own record, which
// makes `inspect.signature` drop one parameter too many ("predict($self, x)" would read
// as "()" on an instance). A plain method descriptor behaves like every built-in method:
// `Model.predict` shows (self, /, x) and `model.predict` shows (x). def_method installs
// one, with a small binder for positional-or-keyword parameters.
//
// An argument the caller leaves out reaches the implementation as a null handle; the
// implementation applies the default.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>

#include "errors.h"

namespace kestrune::python {

namespace py = pybind11;

inline constexpr size_t kMaxMethodParams = 5;

struct MethodSpec {
  const char* name;
  const char* doc;  // "name($self, ...)\n--\n\n" and the docstring (docs.h)
  std::array<const char*, kMaxMethodParams> params;
  size_t n_params;
  size_t n_required;  // the first n_required parameters have no default
  py::object (*impl)(py::handle self, const py::handle* args);
};

// Binds the call's arguments to spec's parameters (TypeError on a binding error; unknown
// keywords are named together with the parameter each most likely meant).
void bind_method_arguments(const MethodSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           py::handle* out);
// The same for a call that arrives as a tuple and a dict (a pybind11 py::args/py::kwargs
// constructor). The handles borrow from args and kwargs.
void bind_call_arguments(const MethodSpec& spec, const py::tuple& args, const py::dict& kwargs, py::handle* out);
// Sets the Python error for the exception being handled.
void set_python_error_from_current_exception() noexcept;
void add_method_descriptor(py::handle cls, PyMethodDef* def);

template <const MethodSpec& S>
PyObject* method_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    py::handle bound[kMaxMethodParams] = {};
    bind_method_arguments(S, args, nargs, kwnames, bound);
    return S.impl(self, bound).release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

template <const MethodSpec& S>
void def_method(py::handle cls) {
  static PyMethodDef def{S.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_trampoline<S>)),
                         METH_FASTCALL | METH_KEYWORDS, S.doc};
  add_method_descriptor(cls, &def);
}

// A class method: the type it is called on arrives as self.
template <const MethodSpec& S>
void def_class_method(py::handle cls) {
  static PyMethodDef def{S.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_trampoline<S>)),
                         METH_FASTCALL | METH_KEYWORDS | METH_CLASS, S.doc};
  PyObject* descr = PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def);
  if (!descr) raise_pending();
  py::object owner = py::reinterpret_steal<py::object>(descr);
  if (PyObject_SetAttrString(cls.ptr(), def.ml_name, descr) != 0) raise_pending();
}

}  // namespace kestrune::python
