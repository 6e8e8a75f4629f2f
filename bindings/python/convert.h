// Input converters: turn the Python objects callers pass (NumPy arrays, nested lists,
// dicts of columns, pandas/polars/pyarrow frames, SciPy sparse matrices, the module's own
// Table) into the plain values the core takes.
//
// Glossary
//   vector        list of 64-bit floats, NaN marks a missing value
//   rows          a RowBatch; a float64 NumPy matrix is borrowed in place (keep_alive holds
//                 the array), everything else is copied into owned storage
//   named columns name -> column of floats, for inference ("f0", "f1", ..., or the model's
//                 own feature names)
//   labels        the column labels of a data frame (pandas, polars, pyarrow) or the keys of
//                 a dict of columns, in column order
//   sparse binary row count, feature count and, per feature, the rows holding 1
//
// Kinds are recognised by duck typing in a fixed order: exact NumPy dtypes first, then
// the presence of well-known methods. The first test that applies decides, and a method
// that exists is always called. Every converter runs with the interpreter lock held;
// exceptions raised by the caller's objects propagate unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "classes.h"
#include "data/row_batch.h"
#include "errors.h"
#include "predict/model.h"
#include "vocabulary/config.h"

namespace kestrune::python {

namespace py = pybind11;

// Column labels as text (str() of a label that is not a str), and whether they were strings.
struct ColumnLabels {
  enum class Kind : uint8_t { Text, Other, Mixed };  // all str, none str, some str
  std::vector<std::string> names;
  Kind kind = Kind::Text;
};

struct MatrixInput {
  RowBatch rows;
  py::object keep_alive;  // the array a borrowed batch reads; released with the lock held
  std::optional<ColumnLabels> labels;  // a data frame's columns or a dict's keys; absent for arrays and rows
};

struct SparseColumns {
  size_t n_rows = 0;
  size_t n_features = 0;
  std::vector<std::vector<uint32_t>> columns;  // one list of row indices per feature
};

struct Targets {
  std::vector<double> values;
  ClassLabels class_labels;
};

// What a prediction call hands to the core (a Python Table as its table and names).
using InferenceInput = std::variant<PyTable, MatrixInput, NamedColumns, SparseColumns>;

// TypeError for a text cell where a number is needed (a plain Model reads numbers only),
// naming the cell's column: by the caller's name where the input has one, else "f{column}".
// Never discarded in favour of another reading of the input.
class TextCellError : public py::type_error {
 public:
  TextCellError(size_t row, size_t column, std::string text, const std::string* name = nullptr);
  // The same cell, named from the labels of the input it came from (when they name it).
  [[noreturn]] void rethrow_named(const std::optional<ColumnLabels>& labels) const;
  size_t row, column;
  std::string text;
};

// The attribute `name` of obj, or a null object when it has none (only AttributeError
// means "missing"; any other error raised by the lookup propagates).
py::object optional_attr(py::handle obj, const char* name);
py::object call_method(py::handle obj, const char* name);

// None -> NaN, bool -> 0/1, otherwise Python's float conversion (its TypeError propagates).
double scalar_to_double(py::handle value);
// pandas.NA, the missing value of nullable columns (Float64, Int64, boolean, string): it has
// no float value.
bool is_pandas_na(py::handle o);

// Calls fn(item) for each item of an iterable (lists and tuples without an iterator).
template <typename Fn>
void for_each_item(py::handle obj, Fn&& fn) {
  if (PyList_CheckExact(obj.ptr()) || PyTuple_CheckExact(obj.ptr())) {
    py::object seq = py::reinterpret_borrow<py::object>(obj);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
      py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), i));
      fn(item);
    }
    return;
  }
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (!it) raise_pending();
  py::object iter = py::reinterpret_steal<py::object>(it);
  while (PyObject* raw = PyIter_Next(it)) {
    py::object item = py::reinterpret_steal<py::object>(raw);
    fn(item);
  }
  if (PyErr_Occurred()) raise_pending();
}

// The UTF-8 text of a str (UnicodeEncodeError for lone surrogates).
std::string utf8(py::handle text);
// Whether the module of obj's type is `prefix` or one of its submodules ("pandas.core.frame").
bool type_module_starts_with(py::handle obj, const char* prefix);
// Labels as text, with their kind; each label that is not a str is written with str().
ColumnLabels labels_from(py::handle iterable);
// The column labels of a pandas or polars data frame or a pyarrow table (recognised by the
// module of their type, so nothing is imported); absent for anything else.
std::optional<ColumnLabels> frame_labels(py::handle obj);

std::vector<double> extract_vector(py::handle obj);
MatrixInput extract_matrix(py::handle obj);
MatrixInput extract_matrix_from_rows(py::handle obj);
MatrixInput extract_matrix_from_columns(py::handle obj);
// Training features: a dict of columns (str keys, insertion order) or anything extract_matrix
// reads, with the feature names to keep (training_feature_names).
MatrixInput extract_training_matrix(py::handle obj);
// The names a model keeps from its training columns: string labels (distinct, else ValueError
// "Duplicate feature '{name}'."); none for arrays, rows and frames whose labels are not
// strings (pandas' default integer labels); TypeError for a mix of string and other labels.
std::optional<std::vector<std::string>> training_feature_names(const std::optional<ColumnLabels>& labels);
Targets extract_training_targets(py::handle y);
NamedColumns extract_named_columns(py::handle obj);
SparseColumns extract_sparse_binary_columns(py::handle x);
std::vector<uint64_t> extract_index_vector(py::handle v);
InferenceInput build_inference_input(py::handle x);
bool is_polars_lazyframe(py::handle x);
size_t row_count(py::handle frame);
// Predictions as a NumPy array: float64 taking over the buffer, or the label strings.
py::object decoded_predictions(std::vector<double> predictions, const ClassLabels& class_labels);
// Probability rows as a float64 (n, classes) array taking over the buffer; no rows: (0, 0).
py::object probability_array(ProbabilityRows rows);

// String labels -> class indices in order of first appearance.
Targets encode_string_labels(const std::vector<std::string>& labels);

// Task inference for task="auto" with targets present.
Task infer_task_from_targets(py::handle y);

// Sparse matrices are recognised by having both getnnz and nonzero.
bool is_sparse_matrix(py::handle x);
// The Python Table held by obj, or null.
const PyTable* as_py_table(py::handle obj);

}  // namespace kestrune::python
