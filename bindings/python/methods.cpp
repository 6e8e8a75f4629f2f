/*
 * Binds CPython fastcall arguments to a MethodSpec's named parameters and installs method
 * descriptors on a class. bind_method_arguments fills one handle slot per parameter, positional
 * arguments first and then keywords matched by name; slots left unfilled stay null for the
 * implementation to default. bind_call_arguments flattens a tuple and a dict into the same layout.
 * set_python_error_from_current_exception turns a C++ exception caught in a trampoline into the
 * pending Python error.
 */
#include "methods.h"

#include <new>
#include <string>
#include <vector>

#include "errors.h"

namespace kestrune::python {

void bind_method_arguments(const MethodSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           py::handle* out) {
  std::string where = std::string(spec.name) + "()";
  // The overflow check runs before any slot is written, so out is never written past n_params.
  if (static_cast<size_t>(nargs) > spec.n_params)
    raise_type_error(where + " takes at most " + std::to_string(spec.n_params) + " arguments (" +
                     std::to_string(nargs) + " given)");
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  std::vector<std::string> unknown;
  // Keyword values follow the positional ones in args, at index nargs + k.
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t slot = spec.n_params;
    for (size_t p = 0; p < spec.n_params; ++p) {
      if (PyUnicode_CompareWithASCIIString(key, spec.params[p]) == 0) {
        slot = p;
        break;
      }
    }
    std::string name = py::str(key);
    if (slot == spec.n_params) {
      unknown.push_back(std::move(name));
      continue;
    }
    // A keyword naming a slot that is already filled, positionally or by an earlier keyword, is
    // refused. This relies on out starting all null.
    if (out[slot]) raise_type_error(where + " got multiple values for argument '" + name + "'");
    out[slot] = args[nargs + k];
  }
  // Unknown keywords are collected first so that one error names them all.
  if (!unknown.empty())
    raise_unexpected_keywords(spec.name, unknown, std::vector<std::string>(spec.params.begin(),
                                                                          spec.params.begin() + spec.n_params));
  // The required parameters are the first n_required slots.
  for (size_t p = 0; p < spec.n_required; ++p)
    if (!out[p]) raise_type_error(where + " missing required argument '" + spec.params[p] + "'");
}

void bind_call_arguments(const MethodSpec& spec, const py::tuple& args, const py::dict& kwargs, py::handle* out) {
  std::vector<PyObject*> flat;
  flat.reserve(args.size() + kwargs.size());
  for (py::handle a : args) flat.push_back(a.ptr());
  py::tuple names(kwargs.size());
  size_t k = 0;
  for (auto item : kwargs) {
    names[k++] = item.first;
    flat.push_back(item.second.ptr());
  }
  bind_method_arguments(spec, flat.data(), static_cast<Py_ssize_t>(args.size()), kwargs.empty() ? nullptr : names.ptr(),
                        out);
}

// Must be called from inside a catch block; the bare rethrow selects the matching handler by
// exception type.
void set_python_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown error");
  }
}

void add_method_descriptor(py::handle cls, PyMethodDef* def) {
  PyObject* descr = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
  if (!descr) raise_pending();
  // owner drops the creation reference when it goes out of scope; PyObject_SetAttrString holds its
  // own.
  py::object owner = py::reinterpret_steal<py::object>(descr);
  if (PyObject_SetAttrString(cls.ptr(), def->ml_name, descr) != 0) raise_pending();
}

}  // namespace kestrune::python
