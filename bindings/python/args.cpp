/*
 * Turns the plain Python objects given to train and Table into C++ option values. The arg_*
 * conversions reduce an object to text, an unsigned 64-bit integer, a float or a bool, and the
 * parsers build on them: text options match exact strings and otherwise raise ValueError listing
 * the choices, while object options accept several Python shapes and try them in a fixed order.
 * Python's error indicator is shared state: unsigned_value leaves a failed conversion's error set
 * for its caller, and try_unsigned clears it so a parser can fall through to the next shape. Every
 * raise_* helper throws and never returns.
 */
#include "args.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "errors.h"
#include "options.h"

namespace kestrune::python {

namespace {

// This tail is appended both to the ValueError for out-of-range or unknown text values and to the
// TypeError for objects of any other type.
constexpr const char* kBinsTail = "Expected 'auto' or an integer between 1 and 128.";

// Re-raises a pending conversion error: TypeError gains the argument name, anything else
// (OverflowError, ...) propagates unchanged.
[[noreturn]] void raise_conversion_error(const char* name) {
  // A conversion error must be pending here; error_already_set takes and clears it, so the
  // TypeError text can be rewrapped, for example as "argument 'name': <reason>".
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    py::error_already_set err;
    std::string reason = py::str(err.value());
    raise_type_error(std::string("argument '") + name + "': " + reason);
  }
  raise_pending();
}

// Unsigned 64-bit value of an int-like object; null when it is not one (error left set).
std::optional<uint64_t> unsigned_value(py::handle v, bool* type_error) {
  // PyNumber_Index accepts ints, bools and objects with __index__ but rejects floats, so 3.0 fails
  // here with a TypeError and type_error is set.
  PyObject* idx = PyNumber_Index(v.ptr());
  if (!idx) {
    *type_error = true;
    return std::nullopt;
  }
  unsigned long long x = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  // A result of all ones is also the genuine value 2^64-1, so only the pending error tells a
  // failure apart; a negative or too large int fails here with an OverflowError.
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    *type_error = false;
    return std::nullopt;
  }
  return x;
}

// An object that converts to an unsigned integer, or absent (no error left behind).
std::optional<uint64_t> try_unsigned(py::handle v) {
  bool type_error = false;
  auto x = unsigned_value(v, &type_error);
  // Clearing the error lets parsers try text or float forms next without a stale exception.
  if (!x) PyErr_Clear();
  return x;
}

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

std::string text_of(py::handle v) { return v.cast<std::string>(); }

[[noreturn]] void unsupported(const char* argument, const std::string& value, std::string_view expected) {
  raise_value_error(std::string("Unsupported ") + argument + " '" + value + "'. Expected one of: " +
                    std::string(expected));
}

// The message lists the values the option table declares for the option.
[[noreturn]] void unsupported(Opt id, const std::string& value) {
  const TrainOption& o = option(id);
  unsupported(std::string(o.name).c_str(), value, o.choices);
}

}  // namespace

std::string arg_text(py::handle v, const char* name) {
  // Only str is accepted; bytes, numbers and other objects get a TypeError instead of being
  // converted.
  if (!is_text(v))
    raise_type_error(std::string("argument '") + name + "': '" + type_name(v) + "' object cannot be converted to 'str'");
  return text_of(v);
}

std::optional<std::string> arg_optional_text(py::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return arg_text(v, name);
}

// ValueError for an integer that does not fit an unsigned 64-bit count: negative, or too
// large. The value is quoted unless it is too long for Python to print.
[[noreturn]] void raise_out_of_range(py::handle v, const char* name) {
  // Reached after the OverflowError was cleared; the index is computed again only to choose the
  // message, for example -1 gives "max_depth must be a non-negative integer. Received -1." and
  // 2^64 gives "must be at most 18446744073709551615. Received 18446744073709551616."
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!index) raise_pending();
  int negative = PyObject_RichCompareBool(index.ptr(), py::int_(0).ptr(), Py_LT);
  if (negative < 0) raise_pending();
  std::string message = std::string(name) + (negative ? " must be a non-negative integer." : " must be at most " +
                                                          std::to_string(std::numeric_limits<uint64_t>::max()) + ".");
  PyObject* text = PyObject_Str(index.ptr());
  if (text) {
    message += " Received " + py::reinterpret_steal<py::str>(text).cast<std::string>() + ".";
  } else {
    PyErr_Clear();  // more digits than int -> str allows
  }
  raise_value_error(message);
}

uint64_t arg_unsigned(py::handle v, const char* name) {
  bool type_error = false;
  auto x = unsigned_value(v, &type_error);
  if (!x) {
    // Only an overflow becomes the range ValueError; a TypeError from PyNumber_Index, or any other
    // pending error, goes through raise_conversion_error.
    if (!type_error && PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      raise_out_of_range(v, name);
    }
    raise_conversion_error(name);
  }
  return *x;
}

std::optional<uint64_t> arg_optional_unsigned(py::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return arg_unsigned(v, name);
}

double arg_float(py::handle v, const char* name) {
  // PyFloat_AsDouble also takes ints and objects with __float__; a real -1.0 comes back with no
  // pending error and is returned as is.
  double x = PyFloat_AsDouble(v.ptr());
  if (x == -1.0 && PyErr_Occurred()) raise_conversion_error(name);
  return x;
}

std::optional<double> arg_optional_float(py::handle v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return arg_float(v, name);
}

bool arg_bool(py::handle v, const char* name) {
  // Only real bools and numpy bool scalars, matched by type name, are accepted; ints such as 0 and
  // 1 get a TypeError.
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
  std::string type = Py_TYPE(v.ptr())->tp_name;
  if (type == "numpy.bool" || type == "numpy.bool_") {
    int truth = PyObject_IsTrue(v.ptr());
    if (truth < 0) raise_pending();
    return truth != 0;
  }
  raise_type_error(std::string("argument '") + name + "': '" + type_name(v) + "' object cannot be converted to 'bool'");
}

Task parse_task(const std::string& value) {
  if (value == "regression") return Task::Regression;
  if (value == "classification") return Task::Classification;
  // "auto" gets its own internal-error message because callers must replace it with a concrete
  // task before this parser runs.
  if (value == "auto") raise_value_error("Internal error: task='auto' must be resolved before parse_task.");
  unsupported(Opt::Task, value);
}

TrainAlgorithm parse_algorithm(const std::string& value) {
  if (value == "dt") return TrainAlgorithm::Dt;
  if (value == "rf") return TrainAlgorithm::Rf;
  if (value == "gbm") return TrainAlgorithm::Gbm;
  unsupported(Opt::Algorithm, value);
}

TreeType parse_tree_type(const std::string& value) {
  if (value == "id3") return TreeType::Id3;
  if (value == "c45") return TreeType::C45;
  if (value == "cart") return TreeType::Cart;
  if (value == "randomized") return TreeType::Randomized;
  if (value == "oblivious") return TreeType::Oblivious;
  unsupported(Opt::TreeType, value);
}

SplitStrategy parse_split_strategy(const std::string& value) {
  if (value == "axis_aligned") return SplitStrategy::AxisAligned;
  if (value == "oblique") return SplitStrategy::Oblique;
  unsupported(Opt::SplitStrategy, value);
}

BuilderStrategy parse_builder(const std::string& value) {
  if (value == "greedy") return BuilderStrategy::Greedy;
  if (value == "lookahead") return BuilderStrategy::Lookahead;
  if (value == "beam") return BuilderStrategy::Beam;
  if (value == "optimal") return BuilderStrategy::Optimal;
  unsupported(Opt::Builder, value);
}

Criterion parse_criterion(const std::string& value) {
  if (value == "auto") return Criterion::Auto;
  if (value == "gini") return Criterion::Gini;
  if (value == "entropy") return Criterion::Entropy;
  if (value == "mean") return Criterion::Mean;
  if (value == "median") return Criterion::Median;
  unsupported(Opt::Criterion, value);
}

Objective parse_objective(const std::string& value) {
  if (std::optional<Objective> o = objective_of(value)) return *o;
  unsupported(Opt::Objective, value);
}

CategoricalStrategy parse_categorical_strategy(const std::string& value) {
  // "one_hot" is accepted as another spelling of dummy; the expected list here is fixed text
  // rather than taken from the option table.
  if (value == "dummy" || value == "one_hot") return CategoricalStrategy::Dummy;
  if (value == "target") return CategoricalStrategy::Target;
  if (value == "fisher") return CategoricalStrategy::Fisher;
  unsupported("categorical_strategy", value, "dummy, target, fisher.");
}

double check_target_smoothing(double value) {
  if (!valid_target_smoothing(value))
    raise_value_error(TableCategoricalError::invalid_target_smoothing(value).message());
  return value;
}

std::optional<NumericBins> parse_bins(py::handle value) {
  if (value.is_none()) return std::nullopt;
  // An integer is tried first: 0 or a count above kMaxBinCount gives ValueError, and the cast to
  // uint16_t happens only after the bound check. Then "auto" is tried; any other text gives
  // ValueError, and any other object, a float such as 2.0 included, gives TypeError.
  if (auto n = try_unsigned(value)) {
    if (*n >= 1 && *n <= kMaxBinCount) return NumericBins::fixed(static_cast<uint16_t>(*n));
    raise_value_error(DenseTableError::invalid_bins(std::to_string(*n)).message());
  }
  if (is_text(value)) {
    std::string text = text_of(value);
    if (text == "auto") return NumericBins::automatic();
    raise_value_error("Unsupported bins value '" + text + "'. " + kBinsTail);
  }
  raise_type_error(std::string("Unsupported bins value. ") + kBinsTail);
}

MaxFeatures parse_max_features(py::handle value) {
  if (value.is_none()) return {MaxFeatures::Kind::Auto, 0};
  if (is_text(value)) {
    std::string text = text_of(value);
    if (text == "auto") return {MaxFeatures::Kind::Auto, 0};
    if (text == "all") return {MaxFeatures::Kind::All, 0};
    if (text == "sqrt") return {MaxFeatures::Kind::Sqrt, 0};
    if (text == "third") return {MaxFeatures::Kind::Third, 0};
    raise_value_error("Unsupported max_features '" + text +
                      "'. Expected one of: auto, all, sqrt, third, or a positive integer");
  }
  // An integer becomes Count with its value as given; a float or a negative int fails try_unsigned
  // and gets the ValueError below.
  if (auto n = try_unsigned(value)) return {MaxFeatures::Kind::Count, static_cast<size_t>(*n)};
  raise_value_error("Unsupported max_features value. Expected one of: auto, all, sqrt, third, or a positive integer");
}

CanaryFilter parse_canary_filter(py::handle value) {
  if (value.is_none()) return CanaryFilter::top(1);
  // True converts through __index__ to 1 and so gives top(1), the same as None.
  if (auto n = try_unsigned(value)) {
    if (*n == 0) raise_value_error("filter must be a positive integer when provided as an int.");
    return CanaryFilter::top(static_cast<size_t>(*n));
  }
  // A negative int reaches this point after try_unsigned failed, so -3 becomes -3.0 and gets the
  // range ValueError rather than a TypeError.
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_type_error("filter must be a positive integer, a float in [0, 1), or None.");
  }
  if (!std::isfinite(v) || v < 0.0 || v >= 1.0)
    raise_value_error("filter must be a finite float in [0, 1) when provided as a float.");
  // A float keeps the fraction left after dropping v, for example 0.25 gives top_fraction(0.75)
  // and 0.0 gives top_fraction(1.0).
  return CanaryFilter::top_fraction(1.0 - v);
}

MissingValueStrategy parse_missing_value_strategy_value(const std::string& value) {
  if (value == "heuristic") return MissingValueStrategy::Heuristic;
  if (value == "optimal") return MissingValueStrategy::Optimal;
  raise_value_error("Unsupported missing_value_strategy '" + value + "'. Expected 'heuristic' or 'optimal'.");
}

std::optional<size_t> missing_value_feature_index(const std::string& key) {
  std::string digits;
  bool one_based = false;
  // "f" keys are zero-based and "col_" keys one-based; one optional '+' after the prefix is
  // dropped, so "f+3" gives 3, while "f" or "col_" alone gives absent.
  if (key.rfind("f", 0) == 0) {
    digits = key.substr(1);
  } else if (key.rfind("col_", 0) == 0) {
    digits = key.substr(4);
    one_based = true;
  } else {
    return std::nullopt;
  }
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  if (digits.empty()) return std::nullopt;
  uint64_t k = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // This rejects a digit that would push k*10+d past the uint64 maximum, so
    // "f18446744073709551616" gives absent instead of wrapping.
    if (k > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    k = k * 10 + d;
  }
  // "col_3" gives 2, and "col_0" gives 0, the same index as "col_1".
  if (one_based && k > 0) --k;
  return static_cast<size_t>(k);
}

MissingValueStrategyConfig parse_missing_value_strategy(py::handle value) {
  MissingValueStrategyConfig config;
  if (value.is_none()) return config;
  if (is_text(value)) {
    config.global = parse_missing_value_strategy_value(text_of(value));
    return config;
  }
  if (!PyDict_Check(value.ptr()))
    raise_type_error("missing_value_strategy must be 'heuristic', 'optimal', or a dict like {'col_1': 'optimal'}.");
  // A dict sets per_feature even when it is empty; when two keys name the same index, such as 'f0'
  // and 'col_1', the later one in dict order wins.
  config.per_feature = true;
  for (auto item : py::reinterpret_borrow<py::dict>(value)) {
    // Both key and value must be str, and either failure names the argument
    // missing_value_strategy.
    std::string key = arg_text(item.first, "missing_value_strategy");
    std::string strategy = arg_text(item.second, "missing_value_strategy");
    auto index = missing_value_feature_index(key);
    if (!index)
      raise_value_error("Invalid missing_value_strategy feature key '" + key + "'. Expected names like 'f0' or 'col_1'.");
    config.features[*index] = parse_missing_value_strategy_value(strategy);
  }
  return config;
}

std::optional<std::vector<uint64_t>> parse_categorical_features(py::handle value) {
  if (value.is_none()) return std::nullopt;
  if (is_text(value)) {
    if (text_of(value) == "all") return std::vector<uint64_t>{};
    raise_value_error("categorical_features string form currently only supports 'all'.");
  }
  constexpr const char* kShape = "categorical_features must be None, 'all', or a list of integer feature indices.";
  if (!PySequence_Check(value.ptr())) raise_type_error(kShape);
  // PySequence_Fast makes a list or tuple; its own error is replaced by the shape TypeError, and
  // an item that is not a non-negative integer gets the same TypeError. Duplicate indices are
  // kept.
  PyObject* fast = PySequence_Fast(value.ptr(), kShape);
  if (!fast) {
    PyErr_Clear();
    raise_type_error(kShape);
  }
  py::object seq = py::reinterpret_steal<py::object>(fast);
  std::vector<uint64_t> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    auto n = try_unsigned(PySequence_Fast_GET_ITEM(fast, i));
    if (!n) raise_type_error(kShape);
    out.push_back(*n);
  }
  return out;
}

std::optional<uint64_t> parse_physical_cores(py::handle value) {
  // A null handle, meaning the argument was left out, and None both give absent.
  return value ? arg_optional_unsigned(value, "physical_cores") : std::nullopt;
}

std::optional<std::vector<size_t>> parse_missing_features(py::handle value, size_t feature_count) {
  if (!value || value.is_none()) return std::nullopt;
  constexpr const char* kShape = "missing_features must be None or a sequence of non-negative feature indices";
  // str, bytes and bytearray are sequences in Python but are rejected here, so "01" is not read as
  // features 0 and 1.
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) ||
      !PySequence_Check(value.ptr()))
    raise_type_error(std::string(kShape) + ", not " + type_name(value) + ".");
  py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(value.ptr(), kShape));
  if (!seq) raise_pending();
  std::vector<size_t> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // arg_unsigned gives a negative item the range ValueError naming missing_features; then the
    // index must be below feature_count, so with 4 features the index 4 gives "missing_features
    // holds feature index 4, but the model has 4 features." Order and duplicates are kept.
    const uint64_t f = arg_unsigned(PySequence_Fast_GET_ITEM(seq.ptr(), i), "missing_features");
    if (f >= feature_count)
      raise_value_error("missing_features holds feature index " + std::to_string(f) + ", but the model has " +
                        std::to_string(feature_count) + (feature_count == 1 ? " feature." : " features."));
    out.push_back(static_cast<size_t>(f));
  }
  return out;
}

}  // namespace kestrune::python
