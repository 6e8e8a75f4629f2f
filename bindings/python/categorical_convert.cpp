#include "categorical_convert.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors.h"

namespace kestrune::python {

namespace {

constexpr const char* kBadCell = "Categorical inputs must contain strings, booleans, numbers, or missing values.";
constexpr const char* kUnequalColumns = "Column-oriented input must contain equally sized columns.";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();


// ---------------------------------------------------------------------------------------
// One cell.

enum class CellKind : uint8_t { Missing, Number, Text };

struct Cell {
  CellKind kind = CellKind::Missing;
  double number = 0.0;
  std::string_view text;  // borrowed from the Python object the cell was read from
};

// The categorical reading of one Python value (extract_categorical_scalar): None -> missing,
// str (or bytes) -> text, bool -> 0/1, a float value -> number (NaN -> missing), pandas.NA ->
// missing, an int too large for a float -> TypeError like every other value.
Cell read_cell(PyObject* o) {
  if (o == Py_None) return {};
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) raise_pending();
    return {CellKind::Text, 0.0, std::string_view(p, static_cast<size_t>(n))};
  }
  if (PyBytes_Check(o))
    return {CellKind::Text, 0.0, std::string_view(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)))};
  if (PyBool_Check(o)) return {CellKind::Number, o == Py_True ? 1.0 : 0.0, {}};
  double v = PyFloat_Check(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError))
      raise_pending();
    PyErr_Clear();
    if (is_pandas_na(o)) return {};
    raise_type_error(kBadCell);
  }
  if (std::isnan(v)) return {};
  return {CellKind::Number, v, {}};
}

// ---------------------------------------------------------------------------------------
// One column, built cell by cell or block by block. The codes are allocated at the first text
// cell and the values at the first number, so a text column holds no values and a numeric
// column no codes.

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A dictionary entry of coded input (a category, an arrow dictionary value), read once.
struct Entry {
  CellKind kind = CellKind::Missing;
  double number = 0.0;
  int32_t code = CategoricalColumn::kNotText;
};

class ColumnBuilder {
 public:
  size_t size() const { return n_; }

  void push(const Cell& c) {
    switch (c.kind) {
      case CellKind::Missing: push_missing(); return;
      case CellKind::Number: push_number(c.number); return;
      case CellKind::Text: push_code(intern(c.text)); return;
    }
  }
  void push(PyObject* o) { push(read_cell(o)); }

  void push_entry(const Entry& e) {
    switch (e.kind) {
      case CellKind::Missing: push_missing(); return;
      case CellKind::Number: push_number(e.number); return;
      case CellKind::Text: push_code(e.code); return;
    }
  }

  // A dictionary value: text is given its code in this column.
  Entry entry(PyObject* o) {
    Cell c = read_cell(o);
    return {c.kind, c.number, c.kind == CellKind::Text ? intern(c.text) : CategoricalColumn::kNotText};
  }

  // n numbers (NaN: missing) at p, p + stride, ...
  void push_numbers(const double* p, size_t n, ptrdiff_t stride) {
    if (n_ == 0 && !has_codes_) {
      col_.values.resize(n);
      for (size_t i = 0; i < n; ++i) col_.values[i] = p[static_cast<ptrdiff_t>(i) * stride];
      has_values_ = true;
      n_ = n;
      return;
    }
    for (size_t i = 0; i < n; ++i) push_number(p[static_cast<ptrdiff_t>(i) * stride]);
  }

  CategoricalColumn finish() && { return std::move(col_); }

 private:
  void push_missing() {
    if (has_codes_) col_.codes.push_back(CategoricalColumn::kNotText);
    if (has_values_) col_.values.push_back(kNaN);
    ++n_;
  }
  void push_number(double v) {
    if (!has_values_) {
      if (std::isnan(v)) return push_missing();
      col_.values.assign(n_, kNaN);
      has_values_ = true;
    }
    if (has_codes_) col_.codes.push_back(CategoricalColumn::kNotText);
    col_.values.push_back(v);
    ++n_;
  }
  void push_code(int32_t code) {
    if (!has_codes_) {
      col_.codes.assign(n_, CategoricalColumn::kNotText);
      has_codes_ = true;
    }
    col_.codes.push_back(code);
    if (has_values_) col_.values.push_back(kNaN);
    ++n_;
  }
  int32_t intern(std::string_view text) {
    auto it = index_.find(text);
    if (it != index_.end()) return it->second;
    if (col_.dictionary.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      raise_value_error("A categorical column holds more distinct texts than can be counted (2147483647).");
    const auto code = static_cast<int32_t>(col_.dictionary.size());
    col_.dictionary.emplace_back(text);
    index_.emplace(std::string(text), code);
    return code;
  }

  CategoricalColumn col_;
  size_t n_ = 0;
  bool has_codes_ = false;
  bool has_values_ = false;
  std::unordered_map<std::string, int32_t, TextHash, std::equal_to<>> index_;
};

// ---------------------------------------------------------------------------------------
// Blocks of cells.

void push_cells(ColumnBuilder& b, py::handle iterable) {
  for_each_item(iterable, [&](py::handle v) { b.push(v.ptr()); });
}

py::array as_float64(py::handle arr) {
  auto out = py::array_t<double, py::array::forcecast>::ensure(arr);
  if (!out) raise_pending();
  return out;
}

char kind_of(const py::array& arr) { return arr.dtype().kind(); }

// The element of an object array at p, held: reading a cell may run the caller's code (a
// __float__), which could replace the element and free it.
py::object object_at(const char* p) {
  PyObject* o;
  std::memcpy(&o, p, sizeof o);
  return py::reinterpret_borrow<py::object>(o);
}
bool is_numeric_kind(char k) { return k == 'b' || k == 'i' || k == 'u' || k == 'f'; }

// A 1-D NumPy array: numeric dtypes in one cast, object arrays read in place, others (text)
// through their Python values.
void push_array(ColumnBuilder& b, const py::array& arr) {
  const char k = kind_of(arr);
  if (is_numeric_kind(k)) {
    py::array f = as_float64(arr);
    b.push_numbers(static_cast<const double*>(f.data()), static_cast<size_t>(f.shape(0)),
                   f.strides(0) / static_cast<ptrdiff_t>(sizeof(double)));
    return;
  }
  if (k == 'O') {
    const char* base = static_cast<const char*>(arr.data());
    for (ssize_t i = 0; i < arr.shape(0); ++i) b.push(object_at(base + i * arr.strides(0)).ptr());
    return;
  }
  push_cells(b, arr.attr("tolist")());
}

// Coded cells: codes (any numeric array; NaN or negative: missing) into a list of dictionary
// values. `remap`, when given, turns a code into a position of the list.
void push_coded(ColumnBuilder& b, py::handle codes, py::handle values,
                const std::unordered_map<uint64_t, size_t>* remap = nullptr) {
  std::vector<Entry> entries;
  for_each_item(values, [&](py::handle v) { entries.push_back(b.entry(v.ptr())); });
  py::array f = as_float64(codes);
  if (f.ndim() != 1) raise_value_error("Category codes must be one-dimensional.");
  const char* base = static_cast<const char*>(f.data());
  for (ssize_t i = 0; i < f.shape(0); ++i) {
    double v;
    std::memcpy(&v, base + i * f.strides(0), sizeof v);
    if (std::isnan(v) || v < 0) {
      b.push_entry(Entry{});
      continue;
    }
    size_t slot = entries.size();
    if (v < 18446744073709551616.0) {  // 2^64
      const auto code = static_cast<uint64_t>(v);
      if (!remap) {
        slot = code < entries.size() ? static_cast<size_t>(code) : entries.size();
      } else if (auto it = remap->find(code); it != remap->end()) {
        slot = it->second;
      }
    }
    if (slot >= entries.size()) raise_value_error("A category code points beyond its categories.");
    b.push_entry(entries[slot]);
  }
}

// ---------------------------------------------------------------------------------------
// Columns of the three frame libraries, NumPy and plain Python.

enum class Library : uint8_t { Pandas, Polars, Arrow, Numpy, Other };

Library library_of(py::handle obj) {
  if (py::isinstance<py::array>(obj)) return Library::Numpy;
  if (type_module_starts_with(obj, "pandas")) return Library::Pandas;
  if (type_module_starts_with(obj, "polars")) return Library::Polars;
  if (type_module_starts_with(obj, "pyarrow")) return Library::Arrow;
  return Library::Other;
}

// What a column's type says about its cells.
enum class ColumnKind : uint8_t {
  Numeric,  // numbers and missing values only
  Coded,    // categories: codes into a dictionary (pandas category, polars Categorical/Enum, arrow dictionary)
  Text,     // text and missing values only
  Mixed,    // any Python values (object columns): only the cells tell
};

std::string type_name_of(py::handle obj) {
  py::object name = optional_attr(py::type::handle_of(obj), "__name__");
  return name && PyUnicode_Check(name.ptr()) ? utf8(name) : std::string();
}

ColumnKind pandas_kind(py::handle dtype) {
  const std::string type = type_name_of(dtype);
  if (type == "CategoricalDtype") return ColumnKind::Coded;
  if (type == "StringDtype") return ColumnKind::Text;
  py::object kind = optional_attr(dtype, "kind");
  if (kind && PyUnicode_Check(kind.ptr())) {
    const std::string k = utf8(kind);
    if (k.size() == 1 && is_numeric_kind(k[0])) return ColumnKind::Numeric;
  }
  return ColumnKind::Mixed;
}

ColumnKind polars_kind(py::handle dtype) {
  const std::string type = type_name_of(dtype);
  if (type == "Categorical" || type == "Enum") return ColumnKind::Coded;
  if (type == "String" || type == "Utf8") return ColumnKind::Text;
  if (type == "Boolean") return ColumnKind::Numeric;
  if (py::object is_numeric = optional_attr(dtype, "is_numeric"))
    if (is_numeric().cast<bool>()) return ColumnKind::Numeric;
  return ColumnKind::Mixed;
}

ColumnKind arrow_kind(py::handle type) {
  const std::string t = utf8(py::str(type));
  if (t.starts_with("dictionary<")) return ColumnKind::Coded;
  if (t == "string" || t == "large_string" || t == "utf8" || t == "large_utf8" || t == "string_view")
    return ColumnKind::Text;
  if (t == "bool" || t.starts_with("int") || t.starts_with("uint") || t.starts_with("float") || t == "double" ||
      t == "halffloat" || t.starts_with("decimal"))
    return ColumnKind::Numeric;
  return ColumnKind::Mixed;
}

ColumnKind numpy_kind(const py::array& arr) {
  const char k = kind_of(arr);
  if (is_numeric_kind(k)) return ColumnKind::Numeric;
  if (k == 'U' || k == 'S') return ColumnKind::Text;
  return ColumnKind::Mixed;
}

bool is_text_object(PyObject* o) { return PyUnicode_Check(o) || PyBytes_Check(o); }

// Whether a sequence or an object array holds a text cell.
bool any_text(py::handle cells) {
  if (py::isinstance<py::array>(cells)) {
    py::array arr = py::reinterpret_borrow<py::array>(cells);
    const char k = kind_of(arr);
    if (k == 'U' || k == 'S') return arr.size() > 0;
    if (k != 'O' || arr.ndim() != 1) return false;
    const char* base = static_cast<const char*>(arr.data());
    for (ssize_t i = 0; i < arr.shape(0); ++i) {
      PyObject* o;
      std::memcpy(&o, base + i * arr.strides(0), sizeof o);
      if (is_text_object(o)) return true;
    }
    return false;
  }
  if (!PyList_Check(cells.ptr()) && !PyTuple_Check(cells.ptr())) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(cells.ptr()); ++i)
    if (is_text_object(PySequence_Fast_GET_ITEM(cells.ptr(), i))) return true;
  return false;
}

// pandas: one of its columns (a Series).
void read_pandas_column(ColumnBuilder& b, py::handle col) {
  switch (pandas_kind(col.attr("dtype"))) {
    case ColumnKind::Coded: {
      py::object cat = col.attr("cat");
      push_coded(b, cat.attr("codes").attr("to_numpy")(), cat.attr("categories").attr("tolist")());
      return;
    }
    case ColumnKind::Numeric:
      push_array(b, col.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = kNaN));
      return;
    case ColumnKind::Text:
    case ColumnKind::Mixed:
      push_array(b, col.attr("to_numpy")(py::arg("dtype") = py::module_::import("builtins").attr("object")));
      return;
  }
}

// polars: categories arrive as physical ids (possibly into a process-wide table), so the
// distinct values of the column name the ids it uses.
void read_polars_column(ColumnBuilder& b, py::handle col) {
  if (polars_kind(col.attr("dtype")) == ColumnKind::Coded) {
    py::object distinct = col.attr("unique")();
    py::object ids = distinct.attr("to_physical")().attr("to_list")();
    std::unordered_map<uint64_t, size_t> remap;
    size_t position = 0;
    for_each_item(ids, [&](py::handle id) {
      if (!id.is_none()) remap.emplace(id.cast<uint64_t>(), position);
      ++position;
    });
    push_coded(b, col.attr("to_physical")().attr("to_numpy")(), distinct.attr("to_list")(), &remap);
    return;
  }
  py::object arr = col.attr("to_numpy")();
  if (!py::isinstance<py::array>(arr)) return push_cells(b, col.attr("to_list")());
  push_array(b, py::reinterpret_borrow<py::array>(arr));
}

void read_arrow_chunk(ColumnBuilder& b, py::handle chunk) {
  switch (arrow_kind(chunk.attr("type"))) {
    case ColumnKind::Coded:
      push_coded(b, chunk.attr("indices").attr("to_numpy")(py::arg("zero_copy_only") = false),
                 chunk.attr("dictionary").attr("to_pylist")());
      return;
    case ColumnKind::Text: {
      // Arrow hashes the strings in C; each distinct text then costs one Python str.
      py::object coded = chunk.attr("dictionary_encode")();
      push_coded(b, coded.attr("indices").attr("to_numpy")(py::arg("zero_copy_only") = false),
                 coded.attr("dictionary").attr("to_pylist")());
      return;
    }
    case ColumnKind::Numeric:
    case ColumnKind::Mixed: {
      py::object arr = chunk.attr("to_numpy")(py::arg("zero_copy_only") = false);
      if (!py::isinstance<py::array>(arr)) return push_cells(b, chunk.attr("to_pylist")());
      push_array(b, py::reinterpret_borrow<py::array>(arr));
      return;
    }
  }
}

struct ReadColumn {
  CategoricalColumn column;
  size_t n_rows = 0;  // a column of missing cells has neither codes nor values
};

ReadColumn finished(ColumnBuilder& b) {
  const size_t n = b.size();
  return {std::move(b).finish(), n};
}

// A column of any kind: a pandas, polars or arrow column, a 1-D array, or an iterable of cells.
ReadColumn read_column(py::handle col) {
  ColumnBuilder b;
  switch (library_of(col)) {
    case Library::Pandas:
      if (optional_attr(col, "dtype")) {
        read_pandas_column(b, col);
        return finished(b);
      }
      break;
    case Library::Polars:
      if (optional_attr(col, "to_physical")) {
        read_polars_column(b, col);
        return finished(b);
      }
      break;
    case Library::Arrow:
      if (py::object chunks = optional_attr(col, "chunks")) {
        for_each_item(chunks, [&](py::handle chunk) { read_arrow_chunk(b, chunk); });
        return finished(b);
      }
      if (optional_attr(col, "type") && optional_attr(col, "to_pylist")) {
        read_arrow_chunk(b, col);
        return finished(b);
      }
      break;
    case Library::Numpy: {
      py::array arr = py::reinterpret_borrow<py::array>(col);
      if (arr.ndim() == 1) {
        push_array(b, arr);
        return finished(b);
      }
      break;
    }
    case Library::Other:
      break;
  }
  push_cells(b, col);
  return finished(b);
}

// The columns of a pandas or polars data frame or a pyarrow table, or absent for other objects.
std::optional<std::vector<py::object>> frame_columns(py::handle x) {
  std::vector<py::object> out;
  auto append = [&](py::handle c) { out.push_back(py::reinterpret_borrow<py::object>(c)); };
  switch (library_of(x)) {
    case Library::Pandas: {
      py::object iloc = optional_attr(x, "iloc");
      py::object columns = optional_attr(x, "columns");
      if (!iloc || !columns || !optional_attr(x, "dtypes")) return std::nullopt;
      const Py_ssize_t n = PyObject_Length(columns.ptr());
      if (n < 0) raise_pending();
      // By position: labels may repeat.
      py::object all_rows = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
      for (Py_ssize_t j = 0; j < n; ++j) out.push_back(iloc[py::make_tuple(all_rows, j)]);
      return out;
    }
    case Library::Polars: {
      py::object get_columns = optional_attr(x, "get_columns");
      if (!get_columns) return std::nullopt;
      for_each_item(get_columns(), append);
      return out;
    }
    case Library::Arrow: {
      if (!optional_attr(x, "column_names")) return std::nullopt;
      py::object columns = optional_attr(x, "columns");
      if (!columns) return std::nullopt;
      for_each_item(columns, append);
      return out;
    }
    default:
      return std::nullopt;
  }
}

// Column-oriented input: each column read with read_column, all of one length (a frame with
// no columns has `rows_without_columns` rows).
CategoricalInput read_columns(const std::vector<py::object>& cols, size_t rows_without_columns,
                              std::optional<ColumnLabels> labels) {
  CategoricalInput out;
  out.columns.n_rows = rows_without_columns;
  for (size_t j = 0; j < cols.size(); ++j) {
    ReadColumn c = read_column(cols[j]);
    if (j == 0) out.columns.n_rows = c.n_rows;
    else if (c.n_rows != out.columns.n_rows) raise_value_error(kUnequalColumns);
    out.columns.columns.push_back(std::move(c.column));
  }
  out.labels = std::move(labels);
  return out;
}

// A dict of columns: keys are column names, so text.
CategoricalInput read_column_dict(py::handle d) {
  std::vector<py::object> cols;
  for (auto item : py::reinterpret_borrow<py::dict>(d)) {
    if (!PyUnicode_Check(item.first.ptr()))
      raise_type_error("'" + type_name(item.first) + "' object cannot be converted to 'str'");
    cols.push_back(py::reinterpret_borrow<py::object>(item.second));
  }
  return read_columns(cols, 0, labels_from(d));
}

// A 2-D array: numeric dtypes in one cast, object arrays read in place, text arrays through
// their rows of Python values.
CategoricalInput read_matrix_array(const py::array& arr) {
  const char k = kind_of(arr);
  if (!is_numeric_kind(k) && k != 'O') return extract_categorical_matrix_from_rows(arr.attr("tolist")());
  py::array data = is_numeric_kind(k) ? as_float64(arr) : arr;
  const size_t rows = static_cast<size_t>(data.shape(0));
  const size_t cols = static_cast<size_t>(data.shape(1));
  CategoricalInput out;
  out.columns.n_rows = rows;
  const char* base = static_cast<const char*>(data.data());
  for (size_t j = 0; j < cols; ++j) {
    ColumnBuilder b;
    const char* first = base + static_cast<ssize_t>(j) * data.strides(1);
    if (is_numeric_kind(k)) {
      b.push_numbers(reinterpret_cast<const double*>(first), rows,
                     data.strides(0) / static_cast<ptrdiff_t>(sizeof(double)));
    } else {
      for (size_t r = 0; r < rows; ++r) b.push(object_at(first + static_cast<ssize_t>(r) * data.strides(0)).ptr());
    }
    out.columns.columns.push_back(std::move(b).finish());
  }
  return out;
}

// Whether a 1-D column, given by its type or (object columns) its cells, holds text.
bool column_has_text(py::handle col) {
  switch (library_of(col)) {
    case Library::Pandas: {
      py::object dtype = optional_attr(col, "dtype");
      if (!dtype) return false;
      switch (pandas_kind(dtype)) {
        case ColumnKind::Coded:
        case ColumnKind::Text: return true;
        case ColumnKind::Numeric: return false;
        case ColumnKind::Mixed: return any_text(col.attr("to_numpy")());
      }
      return false;
    }
    case Library::Polars: {
      py::object dtype = optional_attr(col, "dtype");
      if (!dtype) return false;
      const ColumnKind kind = polars_kind(dtype);
      return kind == ColumnKind::Coded || kind == ColumnKind::Text;
    }
    case Library::Arrow: {
      py::object type = optional_attr(col, "type");
      if (!type) return false;
      const ColumnKind kind = arrow_kind(type);
      return kind == ColumnKind::Coded || kind == ColumnKind::Text;
    }
    case Library::Numpy:
    case Library::Other:
      return any_text(col);
  }
  return false;
}

}  // namespace

CategoricalInput extract_categorical_matrix(py::handle x) {
  if (py::object m = optional_attr(x, "collect")) return extract_categorical_matrix(m());
  if (auto cols = frame_columns(x)) return read_columns(*cols, row_count(x), frame_labels(x));
  if (PyDict_Check(x.ptr())) return read_column_dict(x);
  if (py::isinstance<py::array>(x)) {
    py::array arr = py::reinterpret_borrow<py::array>(x);
    if (arr.ndim() == 2) return read_matrix_array(arr);
  }
  if (py::object m = optional_attr(x, "to_pylist")) return extract_categorical_matrix_from_rows(m());
  if (py::object m = optional_attr(x, "to_dict")) {
    py::object d = m("list");
    if (!PyDict_Check(d.ptr())) raise_type_error("'" + type_name(d) + "' object cannot be converted to 'dict'");
    return read_column_dict(d);
  }
  if (py::object m = optional_attr(x, "__array__")) {
    py::object r = m();
    if (r.is(x)) return extract_categorical_matrix_from_rows(x);
    return extract_categorical_matrix(r);
  }
  return extract_categorical_matrix_from_rows(x);
}

CategoricalInput extract_categorical_matrix_from_rows(py::handle x) {
  std::vector<ColumnBuilder> builders;
  size_t n_rows = 0;
  for_each_item(x, [&](py::handle row) {
    size_t j = 0;
    for_each_item(row, [&](py::handle v) {
      if (n_rows == 0) builders.emplace_back();
      if (j < builders.size()) builders[j].push(v.ptr());
      ++j;
    });
    if (j != builders.size()) raise_value_error(TableCategoricalError::ragged_row(n_rows, builders.size(), j).message());
    ++n_rows;
  });
  CategoricalInput out;
  out.columns.n_rows = n_rows;
  for (ColumnBuilder& b : builders) out.columns.columns.push_back(std::move(b).finish());
  return out;
}

bool has_categorical_columns(py::handle x) {
  if (as_py_table(x) || is_sparse_matrix(x)) return false;
  if (is_polars_lazyframe(x)) {
    py::object schema = optional_attr(x, "collect_schema");
    if (!schema) return false;
    py::object dtypes = schema().attr("values")();
    bool text = false;
    for_each_item(dtypes, [&](py::handle d) {
      const ColumnKind kind = polars_kind(d);
      text = text || kind == ColumnKind::Coded || kind == ColumnKind::Text;
    });
    return text;
  }
  if (auto cols = frame_columns(x)) {
    for (const py::object& c : *cols)
      if (column_has_text(c)) return true;
    return false;
  }
  if (PyDict_Check(x.ptr())) {
    for (auto item : py::reinterpret_borrow<py::dict>(x))
      if (column_has_text(item.second)) return true;
    return false;
  }
  if (py::isinstance<py::array>(x)) {
    py::array arr = py::reinterpret_borrow<py::array>(x);
    const char k = kind_of(arr);
    if (k == 'U' || k == 'S') return true;
    if (k != 'O' || arr.ndim() != 2) return false;
    return any_text(arr.attr("ravel")());
  }
  // Rows: any row holding a text cell.
  if (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr())) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(x.ptr()); ++i)
      if (any_text(PySequence_Fast_GET_ITEM(x.ptr(), i))) return true;
  }
  return false;
}

CategoricalValue extract_categorical_scalar(py::handle v) {
  Cell c = read_cell(v.ptr());
  switch (c.kind) {
    case CellKind::Missing: return CategoricalValue::missing();
    case CellKind::Number: return CategoricalValue::number(c.number);
    case CellKind::Text: return CategoricalValue::text(std::string(c.text));
  }
  unreachable("cell kind");
}

}  // namespace kestrune::python
