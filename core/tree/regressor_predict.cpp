// Row prediction, training metadata and assembly of DecisionTreeRegressor.
// A walk that stops at a split (missing direction Node, or an oblique rule saying so)
// answers with that split's own value.
#include <utility>

#include "tree/regressor_model.h"
#include "tree/tree_metadata.h"
#include "vocabulary/walk_rules.h"

namespace kestrune {

double DecisionTreeRegressor::predict_row(const DataView& view, size_t r) const {
  if (structure.oblivious) {
    return structure.levels.leaf_values[oblivious_leaf_index(structure.levels.levels, view, r)];
  }
  return structure.nodes.value[terminal_node(structure.nodes, structure.root, view, r)];
}

TrainingMetadata DecisionTreeRegressor::training_metadata() const {
  TrainingMetadata m = single_tree_metadata(Task::Regression, tree_type, criterion, canaries, options);
  return m;
}

DecisionTreeRegressor DecisionTreeRegressor::from_ir_parts(TreeType tree_type, Criterion criterion,
                                                           RegressionTreeStructure structure, TreeOptions options,
                                                           size_t n_features,
                                                           std::vector<FeaturePreprocessing> preprocessing,
                                                           size_t canaries) {
  DecisionTreeRegressor t;
  t.options = std::move(options);
  t.structure = std::move(structure);
  t.preprocessing = std::move(preprocessing);
  t.n_features = n_features;
  t.canaries = canaries;
  t.tree_type = tree_type;
  t.criterion = criterion;
  return t;
}

}  // namespace kestrune
