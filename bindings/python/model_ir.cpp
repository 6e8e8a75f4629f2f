// IR text export and import, and the introspection records, for the Python model classes.
//
// Export hands the writer's text to Python as one str; import reads the caller's str (its
// UTF-8 form) or bytes in place, so a document of hundreds of MB is not copied before parsing.
//
// Pickling hands over the compact document and Model.deserialize as the function that reads
// it back: unpickling a Model runs nothing but this library's validating reader.
#include "model_ir.h"

#include <memory>
#include <optional>
#include <string_view>

#include "args.h"
#include "bytes_view.h"
#include "errors.h"
#include "introspection/introspection.h"
#include "introspection/introspection_json.h"
#include "ir/model_ir.h"

namespace kestrune::python {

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

namespace {

bool optional_bool(py::handle v, const char* name) { return v ? arg_bool(v, name) : false; }
uint64_t optional_index(py::handle v, const char* name) { return v ? arg_unsigned(v, name) : 0; }

template <typename T>
py::object record_value(Result<T, IntrospectionError>&& result) {
  if (!result.ok()) raise_core_error(result.error());
  return json_text_to_python(record_json(result.value()));
}

}  // namespace

ModelRef model_ref_of_model(py::handle self) {
  const PyModel& m = model_of(self);
  return {m.model.get(), &m.model->class_names()};
}

py::object json_text_to_python(const std::string& text) {
  py::object loads = py::module_::import("json").attr("loads");
  return loads(text_to_str(text));
}

// String class labels travel in the document (output_schema.class_names), so every model
// can be written.
py::object ir_text_member(ModelRef self, const py::handle* args) {
  const bool pretty = optional_bool(args[0], "pretty");
  return text_to_str(model_to_ir_json(*self.model, pretty));
}

// A str is read through its UTF-8 form; bytes, bytearray and memoryview are read as UTF-8
// text (the reader checks every string of the document). The lock is held throughout, so
// a bytearray cannot change while it is read.
DocumentText::DocumentText(py::handle arg) {
  if (PyUnicode_Check(arg.ptr())) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(arg.ptr(), &size);
    if (!data) raise_pending();  // lone surrogates: the str has no UTF-8 form
    text_ = std::string_view(data, static_cast<size_t>(size));
  } else if (PyBytes_Check(arg.ptr()) || PyByteArray_Check(arg.ptr()) || PyMemoryView_Check(arg.ptr())) {
    text_ = bytes_.emplace(arg).text();
  } else {
    raise_type_error("argument 'serialized': '" + type_name(arg) +
                     "' object cannot be converted to 'str' or 'bytes'");
  }
}

py::object deserialize_member(py::handle cls, const py::handle* args) {
  DocumentText text(args[0]);
  Model model = unwrap(model_from_ir_json(text.text()));
  return py::cast(PyModel{std::make_unique<const Model>(std::move(model))});
}

py::object reduce_member(py::handle self, const py::handle*) {
  const PyModel& m = model_of(self);
  py::object text = text_to_str(model_to_ir_json(*m.model, false));
  return py::make_tuple(py::type::of<PyModel>().attr("deserialize"), py::make_tuple(std::move(text)));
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
  def_method<ir_members::kReduce>(cls);
}

}  // namespace kestrune::python
