// Tree tables: the rows `to_dataframe` returns, one per node, level or leaf.
//
// A model is converted to its IR document once per call; the rows are written as one
// compact JSON array (24 members per row, in column order, non-finite floats as null; 26 for
// a model trained with row weights, whose rows end with weight and class_weights),
// turned into Python values by json.loads and handed to polars (or pyarrow when polars
// cannot be imported).
//
// Glossary
//   node_index     the row's identifier: "7" (node id), "7.missing" (the unmatched-bin leaf
//                  of multiway node 7), "level_2", "leaf_5" (oblivious trees)
//   unmatched_leaf the row of a multiway node's prediction for a bin no branch lists
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "classes.h"
#include "ir/ir_document.h"

namespace kestrune::python {

namespace py = pybind11;

// The rows of tree `tree_index` of doc (every tree when absent) as a JSON array, with leaf
// labels from class_labels. An introspection error raises ValueError with its text.
std::string tree_rows_json(const ModelPackageIr& doc, const ClassLabels& class_labels,
                           std::optional<uint64_t> tree_index);

// The frame of a list of row dicts: polars.DataFrame, else pyarrow.Table.from_pylist.
py::object build_dataframe(py::object rows);

}  // namespace kestrune::python
