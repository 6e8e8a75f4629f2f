// Boosting's validation sets from `train`'s eval_set, eval_sample_weight, eval_names and
// eval_metric.
//
// A set is read like training data (x and y through the same converters), with the
// interpreter lock held; its table is built, touching no Python object, on the helper thread
// of the training call. Its columns are matched to the training columns as prediction
// matches a model's (by name when both are named, else by position), with prediction's
// errors; string class labels are mapped onto the training labels.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classes.h"
#include "common/parallel.h"
#include "common/result.h"
#include "convert.h"
#include "data/table.h"
#include "ensemble/boosting_train.h"
#include "loss/metric.h"

namespace kestrune::python {

namespace py = pybind11;

struct EvalSource {
  std::string name;
  std::shared_ptr<const Table> table;   // x was a Table
  std::optional<MatrixInput> dense;     // its array is released with the lock held
  std::optional<SparseColumns> sparse;
  std::vector<double> targets;
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<size_t>> order;  // training feature i is the set's feature order[i]
};

// The sets of eval_set (None: none); `training_names`: the training input's column names,
// `training_labels`: its string class labels. ValueError or TypeError for a malformed set,
// a length mismatch between the lists, names prediction would refuse, or an unseen label.
std::vector<EvalSource> read_eval_sets(py::handle eval_set, py::handle eval_sample_weight, py::handle eval_names,
                                       const std::optional<std::vector<std::string>>& training_names,
                                       const ClassLabels& training_labels);

// eval_metric: None, a name or a list of names; ValueError naming the valid ones.
std::vector<Metric> parse_eval_metrics(py::handle eval_metric);

// The validation sets' tables, built on `par` (no Python object touched); `sets` point into
// `tables` and the sources' orders.
struct EvalTables {
  std::vector<std::shared_ptr<const Table>> tables;
  std::vector<ValidationSet> sets;
};
Result<EvalTables, DenseTableError> build_eval_tables(std::vector<EvalSource>& sources, const Parallel& par);

}  // namespace kestrune::python
