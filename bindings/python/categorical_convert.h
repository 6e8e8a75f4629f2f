// Converters of categorical input: data frames, dicts of columns, arrays and lists of rows
// whose cells are text, numbers or missing values, read into the core's column-major
// CategoricalColumns.
//
// A cell is read as `extract_categorical_scalar` says: None, NaN, pandas.NA and frame nulls
// are missing; str (and bytes) is text; bool is 0/1; anything with a float value is a number;
// anything else is a TypeError. Columns with a type of their own skip the per-cell work but
// give the same cells:
//
//   pandas   category          codes + categories (each category read as a cell once)
//            numeric, nullable to_numpy(float64, NaN for NA)
//            object, string    per cell
//   polars   Categorical, Enum physical codes + the distinct values they stand for
//            numeric, other    to_numpy (numeric: one cast; object: per cell)
//   pyarrow  dictionary        indices + dictionary, per chunk
//            string            dictionary-encoded by arrow, then as above
//            other             to_numpy (numeric: one cast; object: per cell)
//   NumPy    numeric           one cast to float64
//            object, str       per cell
//
// Frames and dicts of columns also hand over their column names. Every converter runs with
// the interpreter lock held; exceptions raised by the caller's objects propagate unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "convert.h"
#include "data/categorical_input.h"

namespace kestrune::python {

namespace py = pybind11;

struct CategoricalInput {
  CategoricalColumns columns;
  std::optional<ColumnLabels> labels;  // a frame's columns or a dict's keys; absent for arrays and rows
};

CategoricalInput extract_categorical_matrix(py::handle x);
// Rows of cells (any iterable of iterables); rows of unequal length are refused.
CategoricalInput extract_categorical_matrix_from_rows(py::handle x);
CategoricalValue extract_categorical_scalar(py::handle v);

// Whether x holds a text or category column (a frame's category, string or object-with-text
// column, a text array, a row holding text): such input takes the categorical road of train.
// Looks at types, and scans cells only where the type does not tell (object columns, rows).
bool has_categorical_columns(py::handle x);

}  // namespace kestrune::python
