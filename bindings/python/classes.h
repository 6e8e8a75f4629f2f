// The C++ payloads of the module's Python classes and their registration entry points.
//
// Each Python object owns exactly one core object. Objects never change after they are made, so a
// table can be shared by reference between a Python Table and the calls that read it.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "categorical/categorical_model.h"
#include "data/table.h"
#include "optimized/optimized_model.h"
#include "predict/model.h"

namespace kestrune::python {

namespace py = pybind11;

using ClassLabels = std::optional<std::vector<std::string>>;

// Python `Table`: one training table (dense or sparse), immutable, and the column names of
// the frame or dict it was built from (training_feature_names), if any.
struct PyTable {
  std::shared_ptr<const Table> table;
  std::optional<std::vector<std::string>> feature_names;
};

// Python `Model`: a trained core model. The string labels of its classes, if any, live in the
// core model (Model::class_names) so that its document carries them.
struct PyModel {
  std::unique_ptr<const Model> model;
};

// Python `OptimizedModel`: a lowered model, shared (immutable) with the calls that predict
// from it. Its string labels are those of its core model.
struct PyOptimizedModel {
  std::shared_ptr<const OptimizedModel> model;
};

// The payload of self; TypeError for an object that was never initialised.
const PyModel& model_of(py::handle self);
const PyOptimizedModel& optimized_of(py::handle self);
const PyTable& table_of(py::handle self);

// Python `CategoricalModel`: a model trained on encoded columns and the encoding of its raw
// input, shared (immutable) with the calls that predict from it. Its string labels are those
// of its inner model, so that its document carries them.
struct PyCategoricalModel {
  std::shared_ptr<const CategoricalModel> model;
};

// Python `CategoricalOptimizedModel`: the lowered form of a categorical model.
struct PyCategoricalOptimizedModel {
  std::shared_ptr<const CategoricalOptimizedModel> model;
};

const PyCategoricalModel& categorical_of(py::handle self);
// A new Python CategoricalModel holding `model` (categorical_model_class.cpp).
py::object wrap_categorical_model(CategoricalModel model);
const PyCategoricalOptimizedModel& categorical_optimized_of(py::handle self);

// Registration, called by the module initialiser in the module's fixed order.
void register_model_class(py::module_& m);
void register_optimized_model_class(py::module_& m);
void register_categorical_model_classes(py::module_& m);
void register_table_class(py::module_& m);

// Model.optimize_inference(physical_cores=None, missing_features=None) (optimized_model_class.cpp).
py::object optimize_inference_member(py::handle self, const py::handle* args);
void register_train_function(py::module_& m);

}  // namespace kestrune::python
