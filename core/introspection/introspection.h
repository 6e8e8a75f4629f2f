// Tree introspection: answers about one tree of a model, read from its IR records.
//
// Every question converts the model to its IR document and picks tree `tree_index` from the
// document's tree list (forest and boosting members in model order). A caller with many
// questions about one model (a table of every node) converts once with model_to_ir and uses
// the ModelPackageIr overloads; they answer the same way.
//
// Glossary
//   node tree         a tree stored as a node list; element k is node id k
//   oblivious tree    a tree whose every depth tests one split ("oblivious_levels")
//   leaf depth        the depth of a leaf; a multiway node's unmatched-bin leaf sits at the
//                     node's depth + 1
//   unmatched leaf    a multiway node's prediction for a bin that none of its branches lists
//
// Nothing here fails except with an IntrospectionError, whatever the document holds: a child
// id outside the node list is NodeIndexOutOfBounds, and a node reached a second time (a cycle
// or a shared child, which no learner builds) is walked only once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "ir/ir_document.h"
#include "predict/model.h"

namespace kestrune {

struct IntrospectionError {
  enum class Kind : uint8_t {
    TreeIndexOutOfBounds,
    NodeIndexOutOfBounds,
    LevelIndexOutOfBounds,
    LeafIndexOutOfBounds,
    NodeTreeRequired,         // an oblivious tree was asked for a node
    ObliviousLevelsRequired,  // a node tree was asked for a level
  };
  Kind kind = Kind::TreeIndexOutOfBounds;
  uint64_t index = 0;  // the *IndexOutOfBounds variants: the index asked for
  uint64_t count = 0;  // ... and how many trees, nodes, levels or leaves there are

  std::string message() const;
  bool operator==(const IntrospectionError&) const = default;

  static IntrospectionError out_of_bounds(Kind k, uint64_t index, uint64_t count) { return {k, index, count}; }
  static IntrospectionError node_tree_required() { return {Kind::NodeTreeRequired, 0, 0}; }
  static IntrospectionError oblivious_levels_required() { return {Kind::ObliviousLevelsRequired, 0, 0}; }
};

inline constexpr const char* kNodeTreeRepresentation = "node_tree";
inline constexpr const char* kObliviousLevelsRepresentation = "oblivious_levels";

// The shape of one tree.
struct TreeStructureSummary {
  std::string representation;    // "node_tree" or "oblivious_levels"
  uint64_t node_count = 0;       // internal nodes plus leaves
  uint64_t internal_node_count = 0;
  uint64_t leaf_count = 0;
  uint64_t actual_depth = 0;     // largest leaf depth
  uint64_t shortest_path = 0;    // smallest leaf depth
  uint64_t longest_path = 0;     // largest leaf depth
  double average_path = 0.0;     // mean leaf depth
  bool operator==(const TreeStructureSummary&) const = default;
};

struct PredictionHistogramEntry {
  double prediction = 0.0;
  uint64_t count = 0;
  bool operator==(const PredictionHistogramEntry&) const = default;
};

// Statistics of the values a tree's leaves predict (class values for classification).
struct PredictionValueStats {
  uint64_t count = 0;         // leaf values
  uint64_t unique_count = 0;  // histogram entries
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
  double std_dev = 0.0;  // population standard deviation
  // One entry per distinct message text of a value (so 0 and -0 differ), ordered by that
  // text byte by byte: 10 before 2, -1 before 0.
  std::vector<PredictionHistogramEntry> histogram;
  bool operator==(const PredictionValueStats&) const = default;
};

// ---- on a model (converts it to IR for every call) ----

Result<ir::TreeDefinition, IntrospectionError> tree_definition(const Model& model, uint64_t tree_index);
Result<TreeStructureSummary, IntrospectionError> tree_structure(const Model& model, uint64_t tree_index);
Result<ir::NodeTreeNode, IntrospectionError> tree_node(const Model& model, uint64_t tree_index, uint64_t node_index);
Result<ir::ObliviousLevel, IntrospectionError> tree_level(const Model& model, uint64_t tree_index,
                                                          uint64_t level_index);
Result<ir::IndexedLeaf, IntrospectionError> tree_leaf(const Model& model, uint64_t tree_index, uint64_t leaf_index);
Result<PredictionValueStats, IntrospectionError> tree_prediction_stats(const Model& model, uint64_t tree_index);

// ---- on a document already converted ----

Result<ir::TreeDefinition, IntrospectionError> tree_definition(const ModelPackageIr& doc, uint64_t tree_index);
Result<TreeStructureSummary, IntrospectionError> tree_structure(const ModelPackageIr& doc, uint64_t tree_index);
Result<ir::NodeTreeNode, IntrospectionError> tree_node(const ModelPackageIr& doc, uint64_t tree_index,
                                                       uint64_t node_index);
Result<ir::ObliviousLevel, IntrospectionError> tree_level(const ModelPackageIr& doc, uint64_t tree_index,
                                                          uint64_t level_index);
Result<ir::IndexedLeaf, IntrospectionError> tree_leaf(const ModelPackageIr& doc, uint64_t tree_index,
                                                      uint64_t leaf_index);
Result<PredictionValueStats, IntrospectionError> tree_prediction_stats(const ModelPackageIr& doc,
                                                                       uint64_t tree_index);

// ---- on one tree definition (what the overloads above answer with) ----

// Leaf depths of a node tree from its root, depth first, left child before right, a
// multiway node's unmatched leaf before its branches (branches in list order).
Result<std::vector<uint64_t>, IntrospectionError> collect_leaf_depths(const ir::NodeTreeDefinition& tree);
Result<TreeStructureSummary, IntrospectionError> tree_structure(const ir::TreeDefinition& tree);
Result<ir::NodeTreeNode, IntrospectionError> tree_node(const ir::TreeDefinition& tree, uint64_t node_index);
Result<ir::ObliviousLevel, IntrospectionError> tree_level(const ir::TreeDefinition& tree, uint64_t level_index);
Result<ir::IndexedLeaf, IntrospectionError> tree_leaf(const ir::TreeDefinition& tree, uint64_t leaf_index);
PredictionValueStats tree_prediction_stats(const ir::TreeDefinition& tree);

// Whether the model was trained with row weights: its records then carry weight (and
// class_weights) beside their counts. A model's trees all do or none does, and a tree's
// records all do or none does (model import refuses anything else), so the first node or
// leaf of each tree tells.
bool records_weights(const ir::TreeDefinition& tree);
bool records_weights(const ModelPackageIr& doc);

// The leaf values of a tree in stats order: node trees in node-id order (a leaf node's value,
// a multiway node's unmatched-leaf value), oblivious trees in leaf-list order.
std::vector<double> tree_leaf_values(const ir::TreeDefinition& tree);
// Statistics of any list of values, as tree_prediction_stats computes them.
PredictionValueStats prediction_value_stats(const std::vector<double>& values);

}  // namespace kestrune
