// The extension module kestrune._core: registers the classes and `train` in their fixed
// order. Every callable documents itself only by its text signature, so pybind11's own
// generated signatures are switched off.
#include <pybind11/pybind11.h>

#include "classes.h"

namespace py = pybind11;

PYBIND11_MODULE(_core, m) {
  py::options options;
  options.disable_function_signatures();

  kestrune::python::register_model_class(m);
  kestrune::python::register_optimized_model_class(m);
  kestrune::python::register_categorical_model_classes(m);
  kestrune::python::register_table_class(m);
  kestrune::python::register_train_function(m);

  py::list all;
  for (const char* name : {"Model", "OptimizedModel", "CategoricalModel", "CategoricalOptimizedModel", "Table", "train"})
    all.append(name);
  m.attr("__all__") = all;
}
