#include "convert.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "errors.h"

namespace kestrune::python {

namespace {

constexpr const char* kTargetShape = "Target arrays must be one-dimensional or have a single row/column.";
constexpr size_t kNoAxis = std::numeric_limits<size_t>::max();

// ---------------------------------------------------------------------------------------
// NumPy arrays of the four dtypes read straight from the buffer.

enum class Dtype { Float64, Bool, Int64, Int32, Other };

bool is_numpy_array(py::handle obj) { return py::isinstance<py::array>(obj); }

// An ndarray itself, not a subclass (np.matrix, masked arrays) that may behave differently.
bool is_exact_ndarray(py::handle obj) {
  return is_numpy_array(obj) &&
         Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(py::detail::npy_api::get().PyArray_Type_);
}

// The recognised dtype of an array (equivalence, not castability: float32 or object is Other).
Dtype dtype_of(py::handle arr) {
  if (py::isinstance<py::array_t<double>>(arr)) return Dtype::Float64;
  if (py::isinstance<py::array_t<bool>>(arr)) return Dtype::Bool;
  if (py::isinstance<py::array_t<int64_t>>(arr)) return Dtype::Int64;
  if (py::isinstance<py::array_t<int32_t>>(arr)) return Dtype::Int32;
  return Dtype::Other;
}

double read_cell(Dtype d, const char* p) {
  switch (d) {
    case Dtype::Float64: { double v; std::memcpy(&v, p, sizeof v); return v; }
    case Dtype::Bool: return *reinterpret_cast<const unsigned char*>(p) != 0 ? 1.0 : 0.0;
    case Dtype::Int64: { int64_t v; std::memcpy(&v, p, sizeof v); return static_cast<double>(v); }
    case Dtype::Int32: { int32_t v; std::memcpy(&v, p, sizeof v); return static_cast<double>(v); }
    case Dtype::Other: break;
  }
  unreachable("read_cell on an unrecognised dtype");
}

// Values of a 1-D or 2-D array in logical row-major order, whatever the strides.
std::vector<double> copy_array_values(const py::array& arr, Dtype d) {
  const char* base = static_cast<const char*>(arr.data());
  size_t rows = arr.ndim() >= 1 ? static_cast<size_t>(arr.shape(0)) : 1;
  size_t cols = arr.ndim() == 2 ? static_cast<size_t>(arr.shape(1)) : 1;
  ssize_t rs = arr.ndim() >= 1 ? arr.strides(0) : 0;
  ssize_t cs = arr.ndim() == 2 ? arr.strides(1) : 0;
  std::vector<double> out(rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    const char* row = base + static_cast<ssize_t>(r) * rs;
    double* dst = out.data() + r * cols;
    if (d == Dtype::Float64 && cs == static_cast<ssize_t>(sizeof(double))) {
      std::memcpy(dst, row, cols * sizeof(double));
      continue;
    }
    for (size_t c = 0; c < cols; ++c) dst[c] = read_cell(d, row + static_cast<ssize_t>(c) * cs);
  }
  return out;
}

// A 2-D array as rows: float64 is borrowed in place when its layout allows it.
MatrixInput matrix_from_array(const py::array& arr, Dtype d) {
  size_t rows = static_cast<size_t>(arr.shape(0));
  size_t cols = static_cast<size_t>(arr.shape(1));
  if (d == Dtype::Float64) {
    auto addr = reinterpret_cast<uintptr_t>(arr.data());
    ssize_t rs = arr.strides(0), cs = arr.strides(1);
    constexpr ssize_t w = sizeof(double);
    if (addr % alignof(double) == 0 && rs % w == 0 && cs % w == 0) {
      return {RowBatch::borrowed(static_cast<const double*>(arr.data()), rows, cols, rs / w, cs / w),
              py::reinterpret_borrow<py::object>(arr)};
    }
  }
  return {RowBatch::owned_rectangular(copy_array_values(arr, d), rows, cols), py::object()};
}

// Exact ndarray (not a subclass) of a plain numeric dtype outside the four recognised ones.
// Its __array__ returns itself and iterating it yields NumPy scalars whose float conversion
// equals NumPy's own cast, so it can be cast in one step instead of value by value.
bool is_plain_numeric_ndarray(py::handle obj) {
  if (!is_exact_ndarray(obj)) return false;
  char kind = py::reinterpret_borrow<py::array>(obj).dtype().kind();
  return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

py::array cast_to_float64(py::handle obj) {
  return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(obj);
}

// ---------------------------------------------------------------------------------------
// Iteration helpers.


std::vector<double> iterate_vector(py::handle obj) {
  std::vector<double> out;
  if (PyList_CheckExact(obj.ptr())) out.reserve(static_cast<size_t>(PyList_GET_SIZE(obj.ptr())));
  for_each_item(obj, [&](py::handle item) { out.push_back(scalar_to_double(item)); });
  return out;
}

// A sequence (never text) viewed as a fast list, or null.
py::object as_sequence(py::handle obj) {
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) return py::object();
  PyObject* fast = PySequence_Fast(obj.ptr(), "not a sequence");
  if (!fast) {
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(fast);
}

std::optional<std::vector<std::string>> as_string_list(py::handle obj) {
  py::object seq = as_sequence(obj);
  if (!seq) return std::nullopt;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    if (!PyUnicode_Check(item)) return std::nullopt;
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item, &len);
    if (!text) raise_pending();
    out.emplace_back(text, static_cast<size_t>(len));
  }
  return out;
}

std::optional<std::vector<std::vector<std::string>>> as_string_list_list(py::handle obj) {
  py::object seq = as_sequence(obj);
  if (!seq) return std::nullopt;
  std::vector<std::vector<std::string>> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
    auto inner = as_string_list(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    if (!inner) return std::nullopt;
    out.push_back(std::move(*inner));
  }
  return out;
}

bool is_integer_value(PyObject* item) {
  if (PyLong_Check(item)) return true;  // bools included
  if (!PyIndex_Check(item)) return false;
  PyObject* idx = PyNumber_Index(item);
  if (!idx) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(idx);
  return true;
}

bool is_int_list(py::handle obj) {
  py::object seq = as_sequence(obj);
  if (!seq) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i)
    if (!is_integer_value(PySequence_Fast_GET_ITEM(seq.ptr(), i))) return false;
  return true;
}

bool is_int_list_list(py::handle obj) {
  py::object seq = as_sequence(obj);
  if (!seq) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i)
    if (!is_int_list(PySequence_Fast_GET_ITEM(seq.ptr(), i))) return false;
  return true;
}

uint64_t to_u64(py::handle obj) {
  PyObject* idx = PyNumber_Index(obj.ptr());
  if (!idx) raise_pending();
  py::object owner = py::reinterpret_steal<py::object>(idx);
  unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_pending();
  return v;
}

std::vector<uint64_t> to_u64_list(py::handle obj) {
  if (PyUnicode_Check(obj.ptr())) raise_type_error("expected a sequence of non-negative integers, got str");
  std::vector<uint64_t> out;
  for_each_item(obj, [&](py::handle item) { out.push_back(to_u64(item)); });
  return out;
}

// Lazily calls `to_pylist` and `tolist` of a target object, each at most once.
class TargetProbe {
 public:
  explicit TargetProbe(py::handle y) : y_(y) {
    // An exact ndarray of a numeric dtype with values lists only numbers: no need to
    // materialise a Python list just to find that out.
    if (is_exact_ndarray(y)) {
      py::array arr = py::reinterpret_borrow<py::array>(y);
      char kind = arr.dtype().kind();
      numeric_array_ = arr.size() > 0 && (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c');
      integer_array_ = numeric_array_ && kind != 'f' && kind != 'c' && (arr.ndim() == 1 || arr.ndim() == 2);
    }
  }

  // The result of y.<name>(), or null when y has no such attribute.
  py::object result(bool pylist) {
    Slot& s = pylist ? to_pylist_ : tolist_;
    if (!s.done) {
      s.done = true;
      py::object method = optional_attr(y_, pylist ? "to_pylist" : "tolist");
      s.exists = static_cast<bool>(method);
      if (s.exists && !(numeric_array_ && !pylist)) s.value = method();
    }
    return s.value;
  }
  bool exists(bool pylist) {
    result(pylist);
    return (pylist ? to_pylist_ : tolist_).exists;
  }
  bool numeric_array() const { return numeric_array_; }
  bool integer_array() const { return integer_array_; }

 private:
  struct Slot {
    bool done = false;
    bool exists = false;
    py::object value;
  };
  py::handle y_;
  Slot to_pylist_, tolist_;
  bool numeric_array_ = false;
  bool integer_array_ = false;
};

// The string labels of a `to_pylist`/`tolist` result: a list of strings, or a list of
// lists of strings shaped as one row or one column. Labels are only recognised when at
// least one string is present: an empty target list (an empty float array, say) holds no
// strings, whatever its type.
std::optional<std::vector<std::string>> labels_from_list(py::handle list) {
  if (!list || PyUnicode_Check(list.ptr())) return std::nullopt;
  if (auto flat = as_string_list(list)) {
    if (flat->empty()) return std::nullopt;
    return flat;
  }
  auto nested = as_string_list_list(list);
  if (!nested) return std::nullopt;
  size_t strings = 0;
  for (const auto& inner : *nested) strings += inner.size();
  if (strings == 0) return std::nullopt;
  if (nested->size() == 1) return std::move((*nested)[0]);
  std::vector<std::string> out;
  out.reserve(nested->size());
  for (auto& inner : *nested) {
    if (inner.size() != 1) raise_value_error(kTargetShape);
    out.push_back(std::move(inner[0]));
  }
  return out;
}

bool is_string_labels(py::handle list) {
  if (!list || PyUnicode_Check(list.ptr())) return false;
  if (auto flat = as_string_list(list)) return !flat->empty();
  if (auto nested = as_string_list_list(list))
    for (const auto& inner : *nested)
      if (!inner.empty()) return true;
  return false;
}

// The rows of a dict of columns, its keys as labels.
MatrixInput matrix_from_column_dict(py::handle obj) {
  MatrixInput out = extract_matrix_from_columns(obj);
  out.labels = labels_from(obj);
  return out;
}

// Steps 2 to 8 of extract_matrix (a lazy frame is collected before).
MatrixInput extract_matrix_unlabelled(py::handle obj) {
  if (is_numpy_array(obj)) {
    py::array arr = py::reinterpret_borrow<py::array>(obj);
    Dtype d = dtype_of(arr);
    if (d != Dtype::Other && arr.ndim() == 2) return matrix_from_array(arr, d);
  }
  if (py::object m = optional_attr(obj, "toarray")) return extract_matrix(m());
  if (py::object m = optional_attr(obj, "todense")) return extract_matrix(m());
  if (py::object m = optional_attr(obj, "__array__")) {
    if (is_plain_numeric_ndarray(obj) && py::reinterpret_borrow<py::array>(obj).ndim() == 2)
      return extract_matrix(cast_to_float64(obj));
    py::object r = m();
    if (r.is(obj)) return extract_matrix_from_rows(obj);
    return extract_matrix(r);
  }
  if (py::object m = optional_attr(obj, "to_numpy")) return extract_matrix(m());
  if (py::object m = optional_attr(obj, "to_pydict")) {
    py::object columns = m();
    if (!PyDict_Check(columns.ptr())) return extract_matrix_from_columns(columns);  // its TypeError
    return matrix_from_column_dict(columns);
  }
  if (py::object m = optional_attr(obj, "to_pylist")) return extract_matrix_from_rows(m());
  return extract_matrix_from_rows(obj);
}

}  // namespace

// ---------------------------------------------------------------------------------------

// Column labels.

std::string utf8(py::handle text) {
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
  if (!p) raise_pending();
  return std::string(p, static_cast<size_t>(len));
}

ColumnLabels labels_from(py::handle iterable) {
  ColumnLabels out;
  bool any_text = false, any_other = false;
  for_each_item(iterable, [&](py::handle label) {
    if (PyUnicode_Check(label.ptr())) {
      any_text = true;
      out.names.push_back(utf8(label));
    } else {
      any_other = true;
      out.names.push_back(utf8(py::str(label)));
    }
  });
  out.kind = any_text && any_other ? ColumnLabels::Kind::Mixed
             : any_other           ? ColumnLabels::Kind::Other
                                   : ColumnLabels::Kind::Text;
  return out;
}

bool type_module_starts_with(py::handle obj, const char* prefix) {
  py::object module = optional_attr(py::type::handle_of(obj), "__module__");
  if (!module || !PyUnicode_Check(module.ptr())) return false;
  const std::string m = utf8(module);
  const size_t n = std::strlen(prefix);
  return m.size() >= n && m.compare(0, n, prefix) == 0 && (m.size() == n || m[n] == '.');
}

std::optional<ColumnLabels> frame_labels(py::handle obj) {
  if (type_module_starts_with(obj, "pyarrow")) {
    if (py::object names = optional_attr(obj, "column_names")) return labels_from(names);
    return std::nullopt;
  }
  if (type_module_starts_with(obj, "pandas") || type_module_starts_with(obj, "polars")) {
    if (!optional_attr(obj, "to_numpy")) return std::nullopt;  // a Series or index has no columns
    if (py::object columns = optional_attr(obj, "columns")) return labels_from(columns);
  }
  return std::nullopt;
}

namespace {

// Attribute names as interned Python strings, made once per name. Probing an object for a
// method it lacks is the common case on the prediction path, so it must not build a new name
// string, hash it and format an AttributeError each time. The interpreter lock guards the
// table; the names live as long as the interpreter.
PyObject* interned_name(const char* name) {
  static std::vector<std::pair<const char*, PyObject*>> names;
  for (const auto& [key, value] : names)
    if (key == name) return value;
  PyObject* s = PyUnicode_InternFromString(name);
  if (!s) raise_pending();
  names.emplace_back(name, s);
  return s;
}

}  // namespace

py::object optional_attr(py::handle obj, const char* name) {
  PyObject* attr = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  int found = PyObject_GetOptionalAttr(obj.ptr(), interned_name(name), &attr);
#else
  int found = _PyObject_LookupAttr(obj.ptr(), interned_name(name), &attr);
#endif
  if (found < 0) raise_pending();
  if (found == 0) return py::object();
  return py::reinterpret_steal<py::object>(attr);
}

py::object call_method(py::handle obj, const char* name) { return obj.attr(name)(); }

// Only asked after a float conversion failed, so ordinary values never pay for it.
bool is_pandas_na(py::handle o) {
  std::string_view name = Py_TYPE(o.ptr())->tp_name;
  if (name != "NAType" && !name.ends_with(".NAType")) return false;
  py::object module = optional_attr(py::type::handle_of(o), "__module__");
  return module && PyUnicode_Check(module.ptr()) && module.cast<std::string>().starts_with("pandas");
}

double scalar_to_double(py::handle value) {
  PyObject* o = value.ptr();
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  if (o == Py_None) return std::numeric_limits<double>::quiet_NaN();
  if (PyBool_Check(o)) return o == Py_True ? 1.0 : 0.0;
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise_pending();
    py::error_already_set error;  // takes the pending error, so the test below may call Python
    if (is_pandas_na(value)) return std::numeric_limits<double>::quiet_NaN();
    throw error;
  }
  return v;
}

std::vector<double> extract_vector(py::handle obj) {
  if (is_numpy_array(obj)) {
    py::array arr = py::reinterpret_borrow<py::array>(obj);
    Dtype d = dtype_of(arr);
    if (d != Dtype::Other && (arr.ndim() == 1 || arr.ndim() == 2)) {
      if (arr.ndim() == 2 && arr.shape(0) != 1 && arr.shape(1) != 1) raise_value_error(kTargetShape);
      return copy_array_values(arr, d);
    }
  }
  if (py::object m = optional_attr(obj, "toarray")) return extract_vector(m());
  if (py::object m = optional_attr(obj, "todense")) return extract_vector(m());
  if (py::object m = optional_attr(obj, "__array__")) {
    if (is_plain_numeric_ndarray(obj) && py::reinterpret_borrow<py::array>(obj).ndim() == 1)
      return extract_vector(cast_to_float64(obj));
    py::object r = m();
    if (r.is(obj)) return iterate_vector(obj);
    return extract_vector(r);
  }
  if (py::object m = optional_attr(obj, "to_numpy")) return extract_vector(m());
  if (py::object m = optional_attr(obj, "to_pylist")) return extract_vector(m());
  return iterate_vector(obj);
}

MatrixInput extract_matrix(py::handle obj) {
  if (py::object m = optional_attr(obj, "collect")) return extract_matrix(m());
  // A frame is read by position like any matrix; its labels travel beside the rows so that
  // a model trained on named columns can match them by name.
  std::optional<ColumnLabels> labels = frame_labels(obj);
  MatrixInput out;
  try {
    out = extract_matrix_unlabelled(obj);
  } catch (const TextCellError& e) {
    e.rethrow_named(labels);
  }
  if (labels) out.labels = std::move(labels);
  return out;
}

MatrixInput extract_training_matrix(py::handle obj) {
  if (!PyDict_Check(obj.ptr())) return extract_matrix(obj);
  // A dict of columns: one feature per key, in insertion order; keys are names, so text.
  py::dict d = py::reinterpret_borrow<py::dict>(obj);
  for (auto item : d)
    if (!PyUnicode_Check(item.first.ptr()))
      raise_type_error("'" + type_name(item.first) + "' object cannot be converted to 'str'");
  return matrix_from_column_dict(obj);
}

std::optional<std::vector<std::string>> training_feature_names(const std::optional<ColumnLabels>& labels) {
  if (!labels || labels->kind == ColumnLabels::Kind::Other) return std::nullopt;
  if (labels->kind == ColumnLabels::Kind::Mixed)
    raise_type_error(
        "Column names mix strings and other types; name every column with a string to match columns by name, "
        "or use no string names to read them by position.");
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : labels->names)
    if (!seen.insert(name).second) raise_value_error("Duplicate feature '" + name + "'.");
  return labels->names;
}

MatrixInput extract_matrix_from_rows(py::handle obj) {
  std::vector<double> values;
  std::vector<size_t> lengths;
  for_each_item(obj, [&](py::handle row) {
    size_t before = values.size();
    for_each_item(row, [&](py::handle v) {
      try {
        values.push_back(scalar_to_double(v));
      } catch (py::error_already_set&) {
        // A str "row" iterates as its characters: not a row of cells.
        if (!PyUnicode_Check(v.ptr()) || PyUnicode_Check(row.ptr())) throw;
        throw TextCellError(lengths.size(), values.size() - before, utf8(v));
      }
    });
    lengths.push_back(values.size() - before);
  });
  return {RowBatch::owned(std::move(values), std::move(lengths)), py::object()};
}

namespace {

constexpr size_t kShownTextLength = 40;

std::string text_cell_message(size_t row, size_t column, const std::string& text, const std::string* name) {
  std::string shown = text.size() > kShownTextLength ? text.substr(0, kShownTextLength) + "..." : text;
  std::string column_name = name ? "'" + *name + "'" : "f" + std::to_string(column);
  return "Column " + column_name + " holds text ('" + shown + "' in row " + std::to_string(row) +
         "), but a Model reads numbers only. Text and category columns need a CategoricalModel: "
         "kestrune.train makes one when its input holds them.";
}

// The first text cell of a column (a list, an array or a series) whose float conversion
// failed, so the error can name the column; absent when the failure was not a text.
std::optional<std::pair<size_t, std::string>> first_text_cell(py::handle column) {
  py::object cells;
  if (PyList_Check(column.ptr()) || PyTuple_Check(column.ptr())) cells = py::reinterpret_borrow<py::object>(column);
  else if (py::object m = optional_attr(column, "to_pylist")) cells = m();
  else if (py::object m = optional_attr(column, "tolist")) cells = m();
  if (!cells || !(PyList_Check(cells.ptr()) || PyTuple_Check(cells.ptr()))) return std::nullopt;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(cells.ptr()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(cells.ptr(), i);
    if (PyUnicode_Check(item)) return std::make_pair(static_cast<size_t>(i), utf8(item));
  }
  return std::nullopt;
}

// extract_vector of column `index` (named `name`) of column-oriented input; a text cell is a
// TextCellError naming the column.
std::vector<double> column_vector(py::handle column, size_t index, const std::string* name) {
  try {
    return extract_vector(column);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    auto cell = first_text_cell(column);
    if (!cell) throw;
    throw TextCellError(cell->first, index, cell->second, name);
  }
}

}  // namespace

TextCellError::TextCellError(size_t row, size_t column, std::string text, const std::string* name)
    : py::type_error(text_cell_message(row, column, text, name)), row(row), column(column), text(std::move(text)) {}

void TextCellError::rethrow_named(const std::optional<ColumnLabels>& labels) const {
  if (labels && labels->kind == ColumnLabels::Kind::Text && column < labels->names.size())
    throw TextCellError(row, column, text, &labels->names[column]);
  throw *this;
}

MatrixInput extract_matrix_from_columns(py::handle obj) {
  if (!PyDict_Check(obj.ptr())) raise_type_error("'" + type_name(obj) + "' object cannot be converted to 'dict'");
  std::vector<std::vector<double>> columns;
  py::dict d = py::reinterpret_borrow<py::dict>(obj);
  for (auto item : d) {
    std::optional<std::string> name;
    if (PyUnicode_Check(item.first.ptr())) name = utf8(item.first);
    columns.push_back(column_vector(item.second, columns.size(), name ? &*name : nullptr));
  }
  size_t n_rows = columns.empty() ? 0 : columns[0].size();
  for (const auto& c : columns)
    if (c.size() != n_rows) raise_value_error("Column-oriented input must contain equally sized columns.");
  size_t n_cols = columns.size();
  std::vector<double> values(n_rows * n_cols);
  for (size_t c = 0; c < n_cols; ++c)
    for (size_t r = 0; r < n_rows; ++r) values[r * n_cols + c] = columns[c][r];
  return {RowBatch::owned_rectangular(std::move(values), n_rows, n_cols), py::object()};
}

Targets encode_string_labels(const std::vector<std::string>& labels) {
  Targets out;
  out.values.reserve(labels.size());
  std::vector<std::string> classes;
  std::unordered_map<std::string, size_t> index;  // same answer as a linear scan, in O(1)
  for (const auto& label : labels) {
    auto [it, inserted] = index.emplace(label, classes.size());
    if (inserted) classes.push_back(label);
    out.values.push_back(static_cast<double>(it->second));
  }
  out.class_labels = std::move(classes);
  return out;
}

namespace {

Targets training_targets(py::handle y, TargetProbe& probe) {
  for (bool pylist : {true, false}) {
    if (!probe.exists(pylist)) continue;
    if (auto labels = labels_from_list(probe.result(pylist))) return encode_string_labels(*labels);
  }
  return {extract_vector(y), std::nullopt};
}

}  // namespace

namespace {

// A plain list or tuple holding text: string labels the caller meant as classes.
bool is_plain_sequence_of_text(py::handle y) {
  if (!PyList_Check(y.ptr()) && !PyTuple_Check(y.ptr())) return false;
  py::object seq = py::reinterpret_borrow<py::object>(y);
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i)
    if (PyUnicode_Check(PySequence_Fast_GET_ITEM(seq.ptr(), i))) return true;
  return false;
}

}  // namespace

Targets extract_training_targets(py::handle y) {
  TargetProbe probe(y);
  try {
    return training_targets(y, probe);
  } catch (py::error_already_set& e) {
    // Python's own text ("must be real number, not str") does not say which argument or why.
    if (e.matches(PyExc_TypeError) && is_plain_sequence_of_text(y))
      raise_type_error(
          "y is a plain list of strings, which is read as numbers; pass class labels as an array or a series "
          "(numpy.asarray(y), or a pandas, polars or pyarrow series).");
    throw;
  }
}

Task infer_task_from_targets(py::handle y) {
  TargetProbe probe(y);
  // 1-2: lists of strings (as one row or one column) are class labels.
  for (bool pylist : {true, false})
    if (probe.exists(pylist) && is_string_labels(probe.result(pylist))) return Task::Classification;
  // 3: integer and boolean arrays.
  if (is_numpy_array(y)) {
    py::array arr = py::reinterpret_borrow<py::array>(y);
    Dtype d = dtype_of(arr);
    if ((d == Dtype::Int64 || d == Dtype::Int32 || d == Dtype::Bool) && (arr.ndim() == 1 || arr.ndim() == 2))
      return Task::Classification;
  }
  // 4-5: lists of integers.
  if (probe.exists(true) && is_int_list(probe.result(true))) return Task::Classification;
  if (probe.exists(false)) {
    if (probe.numeric_array()) return probe.integer_array() ? Task::Classification : Task::Regression;
    py::object list = probe.result(false);
    if (is_int_list(list) || is_int_list_list(list)) return Task::Classification;
  }
  return Task::Regression;
}

bool is_sparse_matrix(py::handle x) {
  py::object a = optional_attr(x, "getnnz");
  if (!a) return false;
  return static_cast<bool>(optional_attr(x, "nonzero"));
}

const PyTable* as_py_table(py::handle obj) {
  if (!py::isinstance<PyTable>(obj)) return nullptr;
  return &table_of(obj);
}

std::vector<uint64_t> extract_index_vector(py::handle v) {
  std::vector<uint64_t> out;
  if (is_numpy_array(v)) {
    py::array arr = py::reinterpret_borrow<py::array>(v);
    Dtype d = dtype_of(arr);
    if ((d == Dtype::Int64 || d == Dtype::Int32) && arr.ndim() == 1) {
      const char* base = static_cast<const char*>(arr.data());
      ssize_t stride = arr.strides(0);
      out.reserve(static_cast<size_t>(arr.shape(0)));
      for (ssize_t i = 0; i < arr.shape(0); ++i) {
        const char* p = base + i * stride;
        int64_t x;
        if (d == Dtype::Int64) {
          std::memcpy(&x, p, sizeof x);
        } else {
          int32_t y;
          std::memcpy(&y, p, sizeof y);
          x = y;
        }
        if (x < 0) raise_value_error("Sparse indices must be non-negative.");
        out.push_back(static_cast<uint64_t>(x));
      }
      return out;
    }
  }
  for_each_item(v, [&](py::handle item) {
    PyObject* idx = PyNumber_Index(item.ptr());
    if (!idx) raise_pending();
    py::object owner = py::reinterpret_steal<py::object>(idx);
    int negative = PyObject_RichCompareBool(idx, py::int_(0).ptr(), Py_LT);
    if (negative < 0) raise_pending();
    if (negative) raise_value_error("Sparse indices must be non-negative.");
    unsigned long long x = PyLong_AsUnsignedLongLong(idx);
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_pending();
    out.push_back(x);
  });
  return out;
}

SparseColumns extract_sparse_binary_columns(py::handle x) {
  std::vector<uint64_t> shape = to_u64_list(x.attr("shape"));
  if (shape.size() != 2) raise_value_error("Sparse inputs must be two-dimensional.");
  std::vector<double> data = extract_vector(x.attr("data"));
  for (double v : data)
    if (!(v == 1.0)) raise_value_error("SparseTable requires binary sparse inputs with stored values equal to 1.");
  py::object nz = call_method(x, "nonzero");
  if (!PyTuple_Check(nz.ptr()) || PyTuple_GET_SIZE(nz.ptr()) != 2)
    raise_type_error("nonzero() must return a tuple of two index arrays");
  std::vector<uint64_t> rows = extract_index_vector(PyTuple_GET_ITEM(nz.ptr(), 0));
  std::vector<uint64_t> cols = extract_index_vector(PyTuple_GET_ITEM(nz.ptr(), 1));
  if (rows.size() != cols.size() || rows.size() != data.size())
    raise_value_error("Sparse input metadata is inconsistent.");
  SparseColumns out{shape[0], shape[1], {}};
  // Row indices are stored as 32-bit values; a row beyond that range cannot be represented.
  constexpr uint64_t kMaxRow = std::numeric_limits<uint32_t>::max();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i] >= out.n_rows || cols[i] >= out.n_features || rows[i] > kMaxRow)
      raise_value_error("Sparse input indices are out of bounds.");
  out.columns.resize(out.n_features);
  for (size_t i = 0; i < rows.size(); ++i) out.columns[cols[i]].push_back(static_cast<uint32_t>(rows[i]));
  return out;
}

NamedColumns extract_named_columns(py::handle x) {
  if (py::object m = optional_attr(x, "collect")) return extract_named_columns(m());
  if (!PyDict_Check(x.ptr())) raise_type_error("Input is not a named-column mapping.");
  py::dict d = py::reinterpret_borrow<py::dict>(x);
  NamedColumns out;
  if (d.empty()) return out;
  bool columns = false;
  {
    py::handle first = (*d.begin()).second;
    PyObject* it = PyObject_GetIter(first.ptr());
    if (it) {
      columns = true;
      Py_DECREF(it);
    } else {
      PyErr_Clear();
    }
  }
  for (auto item : d) {
    if (!PyUnicode_Check(item.first.ptr()))
      raise_type_error("'" + type_name(item.first) + "' object cannot be converted to 'str'");
    std::string name = item.first.cast<std::string>();
    if (columns) {
      out[name] = column_vector(item.second, out.size(), &name);
    } else {
      out[name] = std::vector<double>{scalar_to_double(item.second)};
    }
  }
  return out;
}

namespace {

// An interrupt or exhausted memory is not a verdict on the input's shape.
bool must_propagate(const py::error_already_set& e) {
  return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_MemoryError) || e.matches(PyExc_SystemExit);
}

}  // namespace

InferenceInput build_inference_input(py::handle x) {
  // A plain 2-D array is by far the most common input; it has no other reading to try.
  if (is_exact_ndarray(x)) {
    py::array arr = py::reinterpret_borrow<py::array>(x);
    Dtype d = dtype_of(arr);
    if (d != Dtype::Other && arr.ndim() == 2) return matrix_from_array(arr, d);
  }
  if (const PyTable* t = as_py_table(x)) return *t;
  if (is_sparse_matrix(x)) return extract_sparse_binary_columns(x);
  // A dict keyed by text is named columns. Read as rows first, a key made of digits ("5")
  // would pass for a row of values and the columns would be lost.
  if (PyDict_Check(x.ptr()) && PyDict_Size(x.ptr()) > 0) {
    bool text_keys = true;
    for (auto item : py::reinterpret_borrow<py::dict>(x)) text_keys = text_keys && PyUnicode_Check(item.first.ptr());
    if (text_keys) {
      try {
        return extract_named_columns(x);
      } catch (const TextCellError&) {
        throw;
      } catch (py::error_already_set& e) {
        if (must_propagate(e)) throw;
      } catch (py::builtin_exception&) {
      }
      raise_type_error("Input could not be interpreted as rows or named columns.");
    }
  }
  // Each later reading is tried only when the earlier one fails; their errors are dropped.
  try {
    return extract_matrix(x);
  } catch (const TextCellError&) {
    throw;
  } catch (py::error_already_set& e) {
    if (must_propagate(e)) throw;
  } catch (py::builtin_exception&) {
  }
  try {
    std::vector<double> row = extract_vector(x);
    size_t n = row.size();
    return MatrixInput{RowBatch::owned_rectangular(std::move(row), 1, n), py::object()};
  } catch (py::error_already_set& e) {
    if (must_propagate(e)) throw;
  } catch (py::builtin_exception&) {
  }
  try {
    return extract_named_columns(x);
  } catch (py::error_already_set& e) {
    if (must_propagate(e)) throw;
  } catch (py::builtin_exception&) {
  }
  raise_type_error("Input could not be interpreted as rows or named columns.");
}

bool is_polars_lazyframe(py::handle x) {
  if (is_exact_ndarray(x)) return false;
  if (!optional_attr(x, "collect") || !optional_attr(x, "slice")) return false;
  py::handle type = py::type::handle_of(x);
  py::object name = optional_attr(type, "__name__");
  py::object module = optional_attr(type, "__module__");
  if (!name || !module || !PyUnicode_Check(name.ptr()) || !PyUnicode_Check(module.ptr())) return false;
  std::string mod = module.cast<std::string>();
  return name.cast<std::string>() == "LazyFrame" && mod.size() >= 6 && mod.compare(0, 6, "polars") == 0;
}

size_t row_count(py::handle frame) {
  if (py::object h = optional_attr(frame, "height")) return to_u64(h);
  if (py::object s = optional_attr(frame, "shape")) {
    std::vector<uint64_t> dims = to_u64_list(s);
    return dims.empty() ? 0 : dims[0];
  }
  Py_ssize_t n = PyObject_Length(frame.ptr());
  if (n < 0) raise_pending();
  return static_cast<size_t>(n);
}

namespace {

// A float64 array of `shape` that owns `values` (no copy).
py::array owning_array(std::vector<double>&& values, std::vector<py::ssize_t> shape) {
  if (values.empty()) return py::array_t<double>(shape);
  auto* heap = new std::vector<double>(std::move(values));
  py::capsule owner(heap, [](void* p) { delete static_cast<std::vector<double>*>(p); });
  std::vector<py::ssize_t> strides(shape.size(), sizeof(double));
  if (shape.size() == 2) strides[0] = shape[1] * static_cast<py::ssize_t>(sizeof(double));
  return py::array_t<double>(shape, strides, heap->data(), owner);
}

}  // namespace

py::object decoded_predictions(std::vector<double> predictions, const ClassLabels& class_labels) {
  if (!class_labels) {
    py::ssize_t n = static_cast<py::ssize_t>(predictions.size());
    return owning_array(std::move(predictions), {n});
  }
  std::vector<py::str> names;
  names.reserve(class_labels->size());
  for (const auto& label : *class_labels) names.emplace_back(label);
  py::list labels(predictions.size());
  size_t row = 0;
  for (double p : predictions) {
    // Truncation toward zero; negative values and NaN select class 0.
    size_t index = 0;
    if (p > 0) index = p < static_cast<double>(class_labels->size()) ? static_cast<size_t>(p) : class_labels->size();
    if (index >= class_labels->size()) raise_value_error("Prediction referenced an unknown string class label.");
    labels[row++] = names[index];
  }
  return py::module_::import("numpy").attr("array")(labels);
}

py::object probability_array(ProbabilityRows rows) {
  if (rows.n_rows == 0) return py::array_t<double>(std::vector<py::ssize_t>{0, 0});
  if (rows.values.size() != rows.n_rows * rows.width) raise_value_error("Probability rows have unequal lengths.");
  return owning_array(std::move(rows.values),
                      {static_cast<py::ssize_t>(rows.n_rows), static_cast<py::ssize_t>(rows.width)});
}

}  // namespace kestrune::python
