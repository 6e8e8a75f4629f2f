// Argument conversion and parsing for `train` and `Table(...)`.
//
// Every argument arrives as a plain Python object and is first converted to its kind
// (text, unsigned integer, float, bool, optional forms): a conversion that fails with a
// TypeError becomes TypeError "argument '{name}': {reason}"; an integer outside the
// unsigned 64-bit range becomes ValueError naming the argument ("max_depth must be a
// non-negative integer. Received -1."); any other failure propagates as it is. The
// parsers then check values and raise the module's fixed messages.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "categorical/categorical_model.h"
#include "data/table.h"
#include "vocabulary/config.h"

namespace kestrune::python {

namespace py = pybind11;

// Conversions (None means absent for the optional forms).
std::string arg_text(py::handle v, const char* name);
std::optional<std::string> arg_optional_text(py::handle v, const char* name);
uint64_t arg_unsigned(py::handle v, const char* name);
std::optional<uint64_t> arg_optional_unsigned(py::handle v, const char* name);
double arg_float(py::handle v, const char* name);
std::optional<double> arg_optional_float(py::handle v, const char* name);
bool arg_bool(py::handle v, const char* name);

// Parsers of text and object options. The numeric options are checked against the ranges of
// the option table (options.h).
Task parse_task(const std::string& value);
TrainAlgorithm parse_algorithm(const std::string& value);
TreeType parse_tree_type(const std::string& value);
SplitStrategy parse_split_strategy(const std::string& value);
BuilderStrategy parse_builder(const std::string& value);
Criterion parse_criterion(const std::string& value);
Objective parse_objective(const std::string& value);

// The encoding of the categorical road when train takes it without categorical_strategy
// (text or category columns in x, or categorical_features given).
inline constexpr const char* kDefaultCategoricalStrategy = "target";
CategoricalStrategy parse_categorical_strategy(const std::string& value);
// The value itself, or ValueError when it is negative, NaN or infinite.
double check_target_smoothing(double value);

std::optional<NumericBins> parse_bins(py::handle value);
MaxFeatures parse_max_features(py::handle value);
CanaryFilter parse_canary_filter(py::handle value);
MissingValueStrategy parse_missing_value_strategy_value(const std::string& value);
MissingValueStrategyConfig parse_missing_value_strategy(py::handle value);
// Feature index of a per-feature key ("f3" -> 3, "col_3" -> 2, "col_0" -> 0), or absent.
std::optional<size_t> missing_value_feature_index(const std::string& key);
// Absent, or a list of feature indices (empty = every column).
std::optional<std::vector<uint64_t>> parse_categorical_features(py::handle value);

// Method arguments of the model classes; a null handle is an argument left out.
// physical_cores: None or a non-negative int.
std::optional<uint64_t> parse_physical_cores(py::handle value);
// missing_features: None, or a sequence of feature indices below feature_count (a str is not
// read as a sequence of characters).
std::optional<std::vector<size_t>> parse_missing_features(py::handle value, size_t feature_count);

}  // namespace kestrune::python
