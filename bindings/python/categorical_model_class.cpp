// Python `CategoricalModel` and `CategoricalOptimizedModel`: registered so the module's
// class list is complete; they get their members when categorical training is wired in.
// Not constructible from Python.
#include "classes.h"
#include "docs.h"

namespace kestrune::python {

void register_categorical_model_classes(py::module_& m) {
  py::class_<PyCategoricalModel>(m, "CategoricalModel", docs::kCategoricalModel);
  py::class_<PyCategoricalOptimizedModel>(m, "CategoricalOptimizedModel", docs::kCategoricalOptimizedModel);
}

}  // namespace kestrune::python
