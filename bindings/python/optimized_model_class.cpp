// Python `OptimizedModel`: registered so the module's class list is complete; it gets its
// members when the optimized runtime is wired in. Not constructible from Python.
#include "classes.h"
#include "docs.h"

namespace kestrune::python {

void register_optimized_model_class(py::module_& m) { py::class_<PyOptimizedModel>(m, "OptimizedModel", docs::kOptimizedModel); }

}  // namespace kestrune::python
