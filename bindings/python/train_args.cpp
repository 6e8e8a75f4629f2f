/*
 * Binds one train call's positional and keyword arguments to the option table's slots, fills
 * declared defaults, and converts each argument to its kind in table order. The constructor does
 * all binding and type conversion, keeping the Python objects in objects_ and the converted values
 * in values_. The accessors read these and apply the table's range checks only when called, so
 * range errors follow the order in which train asks. given compares what was stored against each
 * option's declared default.
 */
#include "train_args.h"

#include <string>
#include <vector>

#include "args.h"
#include "errors.h"

namespace kestrune::python {

namespace {

// Every option name in table order: the candidates offered when a keyword is unknown.
std::vector<std::string> parameter_names() {
  std::vector<std::string> names;
  for (const TrainOption& o : train_options()) names.emplace_back(o.name);
  return names;
}

}  // namespace

TrainArguments::TrainArguments(const py::args& args, const py::kwargs& kwargs) {
  const std::span<const TrainOption> options = train_options();
  // Refused before any slot is written, so positional index i stays within the option table.
  if (args.size() > options.size())
    raise_type_error("train() takes at most " + std::to_string(options.size()) + " arguments (" +
                     std::to_string(args.size()) + " given)");
  // Positional arguments take the first slots in order; a slot left empty means not given.
  for (size_t i = 0; i < args.size(); ++i) objects_[i] = py::reinterpret_borrow<py::object>(args[i]);
  // Unknown keywords are collected rather than raised at once, so one error names them all.
  std::vector<std::string> unknown;
  for (auto item : kwargs) {
    const std::string name = py::str(item.first);
    // options.size() marks no match.
    size_t slot = options.size();
    for (size_t i = 0; i < options.size(); ++i) {
      if (options[i].name == name) {
        slot = i;
        break;
      }
    }
    if (slot == options.size()) {
      unknown.push_back(name);
      continue;
    }
    // A filled slot came from a positional argument, so a name given both ways raises here.
    if (objects_[slot]) raise_type_error("train() got multiple values for argument '" + name + "'");
    objects_[slot] = py::reinterpret_borrow<py::object>(item.second);
  }
  if (!unknown.empty()) raise_unexpected_keywords("train", unknown, parameter_names());

  // Defaults fill empty slots, then every value is converted, so a wrong type anywhere raises
  // before any range check.
  for (const TrainOption& o : options) {
    py::object& given = objects_[index(o.id)];
    if (!given) {
      if (o.default_value.kind == OptionDefault::Kind::Required)
        raise_type_error("train() missing required argument '" + std::string(o.name) + "'");
      given = default_object(o);
    }
    const std::string name(o.name);
    // An option whose default is None converts through the optional forms, which leave the value
    // empty for None.
    const bool optional = o.default_value.kind == OptionDefault::Kind::None;
    Converted& v = values_[index(o.id)];
    switch (o.kind) {
      case OptionKind::Text:
        v.text = optional ? arg_optional_text(given, name.c_str()) : arg_text(given, name.c_str());
        break;
      case OptionKind::Count:
        v.count = optional ? arg_optional_unsigned(given, name.c_str()) : arg_unsigned(given, name.c_str());
        break;
      case OptionKind::Real:
        v.real = optional ? arg_optional_float(given, name.c_str()) : arg_float(given, name.c_str());
        break;
      case OptionKind::Flag:
        v.flag = arg_bool(given, name.c_str());
        break;
      // Input and Object options stay as Python objects, read only through object().
      case OptionKind::Input:
      case OptionKind::Object:
        break;
    }
  }
}

// Dereferences without a check: meant for Text options without a None default, whose slot the
// constructor filled through arg_text.
std::string TrainArguments::text(Opt id) const { return *values_[index(id)].text; }

std::optional<std::string> TrainArguments::optional_text(Opt id) const { return values_[index(id)].text; }

uint64_t TrainArguments::count(Opt id) const { return check_range(option(id), *values_[index(id)].count); }

// None stays absent and is never range-checked.
std::optional<uint64_t> TrainArguments::optional_count(Opt id) const {
  const std::optional<uint64_t>& v = values_[index(id)].count;
  if (v) check_range(option(id), *v);
  return v;
}

double TrainArguments::real(Opt id) const { return check_range(option(id), *values_[index(id)].real); }

std::optional<double> TrainArguments::optional_real(Opt id) const {
  const std::optional<double>& v = values_[index(id)].real;
  if (v) check_range(option(id), *v);
  return v;
}

bool TrainArguments::flag(Opt id) const { return values_[index(id)].flag; }

bool TrainArguments::given(Opt id) const {
  const TrainOption& o = option(id);
  const py::handle value = object(id);
  const Converted& v = values_[index(id)];
  const OptionDefault& d = o.default_value;
  // Required options count as given, since the constructor raises when one is missing. Otherwise
  // the converted value is compared with the declared default, so passing the default explicitly
  // counts as not given.
  switch (d.kind) {
    case OptionDefault::Kind::Required: return true;
    case OptionDefault::Kind::None: return !value.is_none();
    case OptionDefault::Kind::Text: return v.text != std::string(d.text);
    case OptionDefault::Kind::Count: return v.count != d.count;
    case OptionDefault::Kind::Real: return v.real != d.real;
    case OptionDefault::Kind::Flag:
      if (o.kind == OptionKind::Flag) return v.flag != d.flag;
      break;
  }
  // An object option with a default other than None (verbose=False): given unless it equals it.
  const int equal = PyObject_RichCompareBool(value.ptr(), default_object(o).ptr(), Py_EQ);
  // A negative result means the comparison raised, and that Python error is raised here; zero
  // means unequal, so the option counts as given.
  if (equal < 0) raise_pending();
  return equal == 0;
}

}  // namespace kestrune::python
