// IR text export and import, and the introspection records, for the Python model classes.
//
// Export hands the writer's text to Python as one str; import reads the caller's str in
// place (its UTF-8 form) so a document of hundreds of MB is not copied before parsing.
#include "model_ir.h"

#include <memory>
#include <optional>
#include <string_view>

#include "args.h"
#include "errors.h"
#include "introspection/introspection.h"
#include "introspection/introspection_json.h"
#include "ir/model_ir.h"

namespace kestrune::python {

namespace {

py::object text_to_str(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (!s) {
    // Only text the writer produced can get here; a document is UTF-8 by construction, so
    // this is a writer fault reported like any other.
    PyErr_Clear();
    raise_value_error("JSON writer produced text that is not valid UTF-8.");
  }
  return py::reinterpret_steal<py::object>(s);
}

bool optional_bool(py::handle v, const char* name) { return v ? arg_bool(v, name) : false; }
uint64_t optional_index(py::handle v, const char* name) { return v ? arg_unsigned(v, name) : 0; }

template <typename T>
py::object record_value(Result<T, IntrospectionError>&& result) {
  if (!result.ok()) raise_core_error(result.error());
  return json_text_to_python(record_json(result.value()));
}

// A class method: the type it is called on arrives as self.
template <const MethodSpec& S>
void def_class_method(py::handle cls) {
  static PyMethodDef def{S.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_trampoline<S>)),
                         METH_FASTCALL | METH_KEYWORDS | METH_CLASS, S.doc};
  PyObject* descr = PyDescr_NewClassMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def);
  if (!descr) raise_pending();
  py::object owner = py::reinterpret_steal<py::object>(descr);
  if (PyObject_SetAttrString(cls.ptr(), def.ml_name, descr) != 0) raise_pending();
}

}  // namespace

ModelRef model_ref_of_model(py::handle self) {
  const PyModel& m = model_of(self);
  return {m.model.get(), &m.class_labels};
}

py::object json_text_to_python(const std::string& text) {
  py::object loads = py::module_::import("json").attr("loads");
  return loads(text_to_str(text));
}

py::object ir_text_member(ModelRef self, const py::handle* args, bool serialize_wording) {
  const bool pretty = optional_bool(args[0], "pretty");
  if (self.class_labels->has_value()) {
    raise_value_error(serialize_wording
                          ? "Serialization is not supported for models trained with string class labels."
                          : "IR export is not supported for models trained with string class labels.");
  }
  return text_to_str(model_to_ir_json(*self.model, pretty));
}

py::object deserialize_member(py::handle cls, const py::handle* args) {
  py::handle text = args[0];
  if (!PyUnicode_Check(text.ptr())) {
    raise_type_error("argument 'serialized': '" + type_name(text) + "' object cannot be converted to 'str'");
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) raise_pending();  // lone surrogates: the str has no UTF-8 form
  Model model = unwrap(model_from_ir_json(std::string_view(data, static_cast<size_t>(size))));
  return py::cast(PyModel{std::make_unique<const Model>(std::move(model)), std::nullopt});
}

py::object tree_structure_member(ModelRef self, const py::handle* args) {
  return record_value(tree_structure(*self.model, optional_index(args[0], "tree_index")));
}

py::object tree_prediction_stats_member(ModelRef self, const py::handle* args) {
  return record_value(tree_prediction_stats(*self.model, optional_index(args[0], "tree_index")));
}

py::object tree_node_member(ModelRef self, const py::handle* args) {
  const uint64_t node = arg_unsigned(args[0], "node_index");
  return record_value(tree_node(*self.model, optional_index(args[1], "tree_index"), node));
}

py::object tree_level_member(ModelRef self, const py::handle* args) {
  const uint64_t level = arg_unsigned(args[0], "level_index");
  return record_value(tree_level(*self.model, optional_index(args[1], "tree_index"), level));
}

py::object tree_leaf_member(ModelRef self, const py::handle* args) {
  const uint64_t leaf = arg_unsigned(args[0], "leaf_index");
  return record_value(tree_leaf(*self.model, optional_index(args[1], "tree_index"), leaf));
}

void register_model_class_ir_members(py::handle cls) {
  register_model_ir_members<&model_ref_of_model>(cls);
  def_class_method<ir_members::kDeserialize>(cls);
}

}  // namespace kestrune::python
