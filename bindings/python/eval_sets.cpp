// Boosting's validation sets: reading eval_set and its companions, and building their tables.
#include "eval_sets.h"

#include <pybind11/stl.h>

#include <unordered_map>
#include <utility>

#include "errors.h"
#include "predict/inference_input.h"

namespace kestrune::python {

namespace {

// Only lists and tuples count as sequences here, so strings, arrays and other iterables never pass
// as a pair or as a list of pairs.
bool is_sequence(py::handle obj) { return PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr()); }

// The (x, y) pairs of eval_set: one pair, or a list or tuple of pairs.
std::vector<std::pair<py::object, py::object>> eval_pairs(py::handle eval_set) {
  const char* shape = "eval_set must be an (x, y) pair or a list of (x, y) pairs.";
  if (!is_sequence(eval_set)) raise_type_error(shape);
  const py::sequence seq = py::reinterpret_borrow<py::sequence>(eval_set);
  auto pair_of = [&](py::handle item) {
    if (!is_sequence(item) || py::len(item) != 2) raise_type_error(shape);
    const py::sequence p = py::reinterpret_borrow<py::sequence>(item);
    return std::pair<py::object, py::object>(p[0], p[1]);
  };
  std::vector<std::pair<py::object, py::object>> out;
  // A tuple of two whose first item is no pair is itself the one pair.
  if (PyTuple_Check(eval_set.ptr()) && py::len(seq) == 2 && !(is_sequence(seq[0]) && py::len(seq[0]) == 2)) {
    // Example: (X, y) with X an array is one pair, because X is not a list or tuple. For ((X1,
    // y1), (X2, y2)) the first item is itself a pair, so the loop below yields two sets. A list of
    // two items is always read as a list of pairs.
    out.push_back(pair_of(eval_set));
    return out;
  }
  for (py::handle item : seq) out.push_back(pair_of(item));
  // An empty list or tuple is refused instead of being read as no validation set.
  if (out.empty()) raise_value_error("eval_set holds no (x, y) pair; pass None for no validation set.");
  return out;
}

// One entry per set from a list companion of eval_set (None: none at all).
std::vector<py::object> per_set(py::handle list, const char* name, size_t sets) {
  // None yields `sets` None entries, so callers can index every set the same way.
  if (list.is_none()) return std::vector<py::object>(sets, py::none());
  // Besides lists and tuples, any iterable is accepted here and consumed once into a vector.
  if (!is_sequence(list) && !py::isinstance<py::iterable>(list))
    raise_type_error(std::string(name) + " must be a list with one entry per set of eval_set.");
  std::vector<py::object> out;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(list)) out.push_back(py::reinterpret_borrow<py::object>(item));
  // Example: three weight arrays for two sets raise "eval_sample_weight has 3 entries, but
  // eval_set has 2 sets."
  if (out.size() != sets)
    raise_value_error(std::string(name) + " has " + std::to_string(out.size()) + " entries, but eval_set has " +
                      std::to_string(sets) + (sets == 1 ? " set." : " sets."));
  return out;
}

}  // namespace

std::vector<EvalSource> read_eval_sets(py::handle eval_set, py::handle eval_sample_weight, py::handle eval_names,
                                       const std::optional<std::vector<std::string>>& training_names,
                                       const ClassLabels& training_labels) {
  std::vector<EvalSource> out;
  // Companion arguments given without eval_set raise an error; they are not ignored.
  if (eval_set.is_none()) {
    if (!eval_sample_weight.is_none()) raise_value_error("eval_sample_weight was given without eval_set.");
    if (!eval_names.is_none()) raise_value_error("eval_names was given without eval_set.");
    return out;
  }
  // Pairs are read first so that the companion lists can be checked against the number of sets.
  const auto pairs = eval_pairs(eval_set);
  // A str is iterable, so it is refused here before per_set would count its characters as names.
  if (PyUnicode_Check(eval_names.ptr())) raise_type_error("eval_names must be a list of str, one per set.");
  const std::vector<py::object> names = per_set(eval_names, "eval_names", pairs.size());
  const std::vector<py::object> weights = per_set(eval_sample_weight, "eval_sample_weight", pairs.size());
  // Maps each training class label to its index, so a set's own label codes can be rewritten into
  // training codes.
  std::unordered_map<std::string, size_t> label_index;
  if (training_labels)
    for (size_t k = 0; k < training_labels->size(); ++k) label_index.emplace((*training_labels)[k], k);
  for (size_t i = 0; i < pairs.size(); ++i) {
    EvalSource s;
    if (names[i].is_none()) {
      // An unnamed set is called valid_<position>, for example valid_0 and valid_1 for two sets. A
      // given name that collides with one of these is caught by the scan below.
      s.name = "valid_" + std::to_string(i);
    } else {
      if (!PyUnicode_Check(names[i].ptr())) raise_type_error("eval_names must be a list of str, one per set.");
      s.name = names[i].cast<std::string>();
    }
    // Each name is compared with every earlier name, so a name that appears twice is refused at
    // its second occurrence.
    for (size_t j = 0; j < i; ++j)
      if (out[j].name == s.name) raise_value_error("eval_names holds '" + s.name + "' twice.");
    const py::handle x = pairs[i].first, y = pairs[i].second;
    std::optional<std::vector<std::string>> names_in;
    // A Table already carries its targets, so y must be None, and only its feature names are kept
    // for matching.
    if (const PyTable* t = as_py_table(x)) {
      if (!y.is_none()) raise_value_error("eval_set '" + s.name + "': y must be None when x is already a Table.");
      s.table = t->table;
      names_in = t->feature_names;
    } else {
      if (y.is_none()) raise_value_error("eval_set '" + s.name + "' needs y unless x is already a Table.");
      // Sparse input leaves names_in empty, so the column matching below is skipped for it.
      if (is_sparse_matrix(x)) {
        s.sparse = extract_sparse_binary_columns(x);
      } else {
        s.dense = extract_training_matrix(x);
        names_in = training_feature_names(s.dense->labels);
      }
      // Targets go through the training converter. String targets come back as indices into the
      // set's own class_labels.
      Targets targets = extract_training_targets(y);
      if (targets.class_labels) {
        if (!training_labels)
          raise_value_error("eval_set '" + s.name + "' has string targets, but the training targets are numbers.");
        // Each value indexes the set's own labels and is rewritten to the same label's index among
        // the training labels. Example: with training labels [a, b, c] and set labels [c, a], the
        // value 0 means c and becomes 2.
        for (double& v : targets.values) {
          const std::string& label = (*targets.class_labels)[static_cast<size_t>(v)];
          const auto it = label_index.find(label);
          if (it == label_index.end())
            raise_value_error("eval_set '" + s.name + "' holds the class '" + label +
                              "', which the training targets do not hold.");
          v = static_cast<double>(it->second);
        }
      } else if (training_labels) {
        // Mixing string and numeric targets between training and validation is refused in both
        // directions.
        raise_value_error("eval_set '" + s.name + "' has numeric targets, but the training targets are strings.");
      }
      s.targets = std::move(targets.values);
    }
    // Columns matched as prediction matches them: by name when both sides are named.
    if (training_names && names_in) {
      // On success, order[k] is the set's column for training column k.
      auto order = match_feature_names(*names_in, *training_names);
      if (!order) raise_core_error(order.error());
      // The order is kept only when it reorders columns or the set has extra ones; an identity
      // order of the same width is dropped. Example: names_in [a, b, c] against training [a, b]
      // gives [0, 1], which is kept because the set has three columns.
      bool identity = true;
      for (size_t k = 0; k < order->size(); ++k) identity = identity && (*order)[k] == k;
      if (!identity || names_in->size() != order->size()) s.order = std::move(*order);
    }
    if (!weights[i].is_none()) s.weights = extract_vector(weights[i]);
    out.push_back(std::move(s));
  }
  return out;
}

// An empty result leaves validation to the objective's own metric.
std::vector<Metric> parse_eval_metrics(py::handle eval_metric) {
  std::vector<Metric> out;
  if (eval_metric.is_none()) return out;
  // Each name is checked and appended in turn, so a list keeps its order and may repeat a metric.
  auto one = [&](py::handle item) {
    if (!PyUnicode_Check(item.ptr())) raise_type_error("eval_metric must be a str or a list of str.");
    const std::string name = item.cast<std::string>();
    const std::optional<Metric> m = metric_of(name);
    if (!m) raise_value_error("eval_metric '" + name + "' is not a metric. Valid: " + std::string(metric_names()) + ".");
    out.push_back(*m);
  };
  if (PyUnicode_Check(eval_metric.ptr())) {
    one(eval_metric);
  } else if (is_sequence(eval_metric)) {
    // A tuple is accepted like a list. An empty list or tuple is refused.
    for (py::handle item : eval_metric) one(item);
    if (out.empty()) raise_value_error("eval_metric holds no metric; pass None for the objective's own.");
  } else {
    raise_type_error("eval_metric must be a str or a list of str.");
  }
  return out;
}

// Builds one table per source and reuses a given Table as it is. Built tables take the source's
// targets and columns by move, so after this call the sources no longer hold them.
Result<EvalTables, DenseTableError> build_eval_tables(std::vector<EvalSource>& sources, const Parallel& par) {
  EvalTables out;
  for (EvalSource& s : sources) {
    std::shared_ptr<const Table> table = s.table;
    if (!table) {
      std::optional<Result<Table, DenseTableError>> built;
      if (s.sparse) {
        built.emplace(Table::from_sparse_binary_columns_with_options(s.sparse->n_rows, s.sparse->n_features,
                                                                     std::move(s.sparse->columns),
                                                                     std::move(s.targets), 0,
                                                                     NumericBins::automatic(), par));
      } else {
        built.emplace(Table::with_options(s.dense->rows, std::move(s.targets), 0, NumericBins::automatic(), par));
      }
      // The first set that fails ends the build with its error, and no tables are returned.
      if (!built->ok()) return Err{built->error()};
      table = std::make_shared<const Table>(std::move(*built).value());
    }
    if (s.weights) {
      // Weights are applied to a copy of the table, so a Table the caller passed in stays
      // unweighted.
      auto weighed = Table::with_weights(Table(*table), std::move(*s.weights));
      if (!weighed.ok()) return Err{weighed.error()};
      table = std::make_shared<const Table>(std::move(weighed).value());
    }
    out.tables.push_back(std::move(table));
  }
  // The sets are filled only after every table exists. They point at the tables' objects and at
  // the sources' order vectors, so both sources and tables must outlive them.
  for (size_t i = 0; i < sources.size(); ++i)
    out.sets.push_back({sources[i].name, out.tables[i].get(), sources[i].order ? &*sources[i].order : nullptr});
  return out;
}

}  // namespace kestrune::python
