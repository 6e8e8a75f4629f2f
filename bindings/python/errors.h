// Python exceptions raised by the binding layer.
//
// Core operations return error values; the binding turns every one of them into a
// ValueError carrying the error's own message through raise_core_error, the single
// place where that mapping lives. Errors raised by the caller's own objects (a failing
// `to_numpy`, `collect`, ...) are never translated: they propagate as they are.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kestrune::python {

namespace py = pybind11;

[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
// Re-raises the Python exception that a failed C-API call left set.
[[noreturn]] void raise_pending();
// TypeError for keywords `function` does not take: one line naming each and the valid
// keyword it most likely meant (kestrune._messages, shared with the Python layer).
[[noreturn]] void raise_unexpected_keywords(const std::string& function, const std::vector<std::string>& names,
                                            const std::vector<std::string>& valid);

// A core error value (anything with message()) becomes ValueError with that text.
template <typename E>
[[noreturn]] void raise_core_error(const E& error) {
  raise_value_error(error.message());
}

template <typename T, typename E>
T unwrap(Result<T, E>&& result) {
  if (!result.ok()) raise_core_error(result.error());
  return std::move(result).value();
}

// Python-style type name of an object ("int", "str", ...), for conversion messages.
std::string type_name(py::handle obj);

}  // namespace kestrune::python
