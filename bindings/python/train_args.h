// The arguments of one `train` call, bound to the parameters of the option table (options.h)
// and converted to their kinds.
//
// Binding follows Python's rules (positional, then keywords; an unknown keyword is named with
// the one probably meant). Conversion runs over every argument in signature order before any
// value is checked, so a value of the wrong type is reported before a value out of range.
// The typed accessors check the table's range as `train` asks for each value, which keeps
// the order of `train`'s steps in charge of which out-of-range value is reported first.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "options.h"

namespace kestrune::python {

namespace py = pybind11;

class TrainArguments {
 public:
  TrainArguments(const py::args& args, const py::kwargs& kwargs);

  // The argument as given, or the declared default.
  py::handle object(Opt id) const { return objects_[index(id)]; }
  // Converted values, range-checked; the optional forms are absent for None.
  std::string text(Opt id) const;
  std::optional<std::string> optional_text(Opt id) const;
  uint64_t count(Opt id) const;
  std::optional<uint64_t> optional_count(Opt id) const;
  double real(Opt id) const;
  std::optional<double> optional_real(Opt id) const;
  bool flag(Opt id) const;
  // Whether the value differs from the declared default.
  bool given(Opt id) const;

 private:
  struct Converted {
    std::optional<std::string> text;
    std::optional<uint64_t> count;
    std::optional<double> real;
    bool flag = false;
  };
  static size_t index(Opt id) { return static_cast<size_t>(id); }

  std::array<py::object, kOptionCount> objects_;
  std::array<Converted, kOptionCount> values_;
};

}  // namespace kestrune::python
