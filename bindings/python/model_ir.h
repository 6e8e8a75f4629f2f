// IR text and tree descriptions as members of the Python model classes.
//
// `Model` and `OptimizedModel` answer these questions about the same core model (an
// optimized model about the model it was lowered from), so every member is written once
// against a ModelRef and instantiated per class with the function that finds the model
// inside `self`:
//
//   register_model_ir_members<&model_ref_of_model>(cls)
//
// All of them keep the interpreter lock: they are short, or (export, import) they hand out
// or read a Python str in place.
//
// Glossary
//   record JSON   compact JSON text of one introspection record, turned into plain Python
//                 values by json.loads (dict keys in record order, non-finite floats None)
//   tree rows     the flat rows of to_dataframe, one per node, level or leaf (tree_tables.h)
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "bytes_view.h"
#include "classes.h"
#include "docs.h"
#include "methods.h"

namespace kestrune::python {

namespace py = pybind11;

// The core model a Python object answers for, and the string labels of its classes.
struct ModelRef {
  const Model* model = nullptr;
  const ClassLabels* class_labels = nullptr;
};
using ModelRefOf = ModelRef (*)(py::handle self);

ModelRef model_ref_of_model(py::handle self);
ModelRef model_ref_of_optimized(py::handle self);

// Compact JSON text -> plain Python values, through Python's own json.loads.
py::object json_text_to_python(const std::string& text);
// A document the writer made, as a Python str.
py::object text_to_str(const std::string& text);

// The text of a `serialized` argument of deserialize: a str (its UTF-8 form) or a bytes-like
// object (read as UTF-8 text), read in place and held for the lifetime of this record.
class DocumentText {
 public:
  explicit DocumentText(py::handle arg);
  std::string_view text() const { return text_; }

 private:
  std::optional<ContiguousBytes> bytes_;
  std::string_view text_;
};

// ---- the members, on a ModelRef; args as bound by def_method ----

py::object ir_text_member(ModelRef self, const py::handle* args);
py::object deserialize_member(py::handle cls, const py::handle* args);
py::object reduce_member(py::handle self, const py::handle* args);
py::object tree_structure_member(ModelRef self, const py::handle* args);
py::object tree_prediction_stats_member(ModelRef self, const py::handle* args);
py::object tree_node_member(ModelRef self, const py::handle* args);
py::object tree_level_member(ModelRef self, const py::handle* args);
py::object tree_leaf_member(ModelRef self, const py::handle* args);
py::object to_dataframe_member(ModelRef self, const py::handle* args);  // tree_tables.cpp

namespace ir_members {

template <ModelRefOf Get>
py::object to_ir_json(py::handle s, const py::handle* a) { return ir_text_member(Get(s), a); }
template <ModelRefOf Get>
py::object serialize(py::handle s, const py::handle* a) { return ir_text_member(Get(s), a); }
template <ModelRefOf Get>
py::object tree_structure(py::handle s, const py::handle* a) { return tree_structure_member(Get(s), a); }
template <ModelRefOf Get>
py::object tree_prediction_stats(py::handle s, const py::handle* a) {
  return tree_prediction_stats_member(Get(s), a);
}
template <ModelRefOf Get>
py::object tree_node(py::handle s, const py::handle* a) { return tree_node_member(Get(s), a); }
template <ModelRefOf Get>
py::object tree_level(py::handle s, const py::handle* a) { return tree_level_member(Get(s), a); }
template <ModelRefOf Get>
py::object tree_leaf(py::handle s, const py::handle* a) { return tree_leaf_member(Get(s), a); }
template <ModelRefOf Get>
py::object to_dataframe(py::handle s, const py::handle* a) { return to_dataframe_member(Get(s), a); }

template <ModelRefOf Get>
inline constexpr MethodSpec kToIrJson{"to_ir_json", docs::kToIrJson, {"pretty"}, 1, 0,
                                      &to_ir_json<Get>};
template <ModelRefOf Get>
inline constexpr MethodSpec kSerialize{"serialize", docs::kSerialize, {"pretty"}, 1, 0,
                                       &serialize<Get>};
template <ModelRefOf Get>
inline constexpr MethodSpec kTreeStructure{"tree_structure", docs::kTreeStructure,
                                           {"tree_index"}, 1, 0, &tree_structure<Get>};
template <ModelRefOf Get>
inline constexpr MethodSpec kTreePredictionStats{"tree_prediction_stats",
                                                 docs::kTreePredictionStats,
                                                 {"tree_index"}, 1, 0, &tree_prediction_stats<Get>};
template <ModelRefOf Get>
inline constexpr MethodSpec kTreeNode{"tree_node", docs::kTreeNode,
                                      {"node_index", "tree_index"}, 2, 1, &tree_node<Get>};
template <ModelRefOf Get>
inline constexpr MethodSpec kTreeLevel{"tree_level", docs::kTreeLevel,
                                       {"level_index", "tree_index"}, 2, 1, &tree_level<Get>};
template <ModelRefOf Get>
inline constexpr MethodSpec kTreeLeaf{"tree_leaf", docs::kTreeLeaf,
                                      {"leaf_index", "tree_index"}, 2, 1, &tree_leaf<Get>};
template <ModelRefOf Get>
inline constexpr MethodSpec kToDataframe{"to_dataframe", docs::kToDataframe,
                                         {"tree_index"}, 1, 0, &to_dataframe<Get>};

inline constexpr MethodSpec kDeserialize{"deserialize", docs::kDeserialize, {"serialized"}, 1,
                                         1, &deserialize_member};
// Pickling, copy and deepcopy go through the document: (Model.deserialize, (compact text,)).
inline constexpr MethodSpec kReduce{"__reduce__", "__reduce__($self, /)\n--\n\n", {}, 0, 0, &reduce_member};

}  // namespace ir_members

// to_ir_json, serialize, the five tree_* methods and to_dataframe (Model and OptimizedModel).
template <ModelRefOf Get>
void register_model_ir_members(py::handle cls) {
  def_method<ir_members::kToIrJson<Get>>(cls);
  def_method<ir_members::kSerialize<Get>>(cls);
  def_method<ir_members::kTreeStructure<Get>>(cls);
  def_method<ir_members::kTreePredictionStats<Get>>(cls);
  def_method<ir_members::kTreeNode<Get>>(cls);
  def_method<ir_members::kTreeLevel<Get>>(cls);
  def_method<ir_members::kTreeLeaf<Get>>(cls);
  def_method<ir_members::kToDataframe<Get>>(cls);
}

// Everything `Model` has: the members above plus the class method deserialize and __reduce__.
void register_model_class_ir_members(py::handle cls);

}  // namespace kestrune::python
