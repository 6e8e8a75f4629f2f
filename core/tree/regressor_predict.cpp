// Row prediction, training metadata and assembly of DecisionTreeRegressor.
// A walk that stops at a split (missing direction Node, or an oblique rule saying so)
// answers with that split's own value.
#include <utility>

#include "tree/regressor.h"
#include "tree/tree_metadata.h"
#include "vocabulary/walk_rules.h"

namespace kestrune {

double DecisionTreeRegressor::predict_row(const DataView& view, size_t r) const {
  if (structure.oblivious) {
    return structure.levels.leaf_values[oblivious_leaf_index(structure.levels.levels, view, r)];
  }
  uint32_t i = structure.root;
  for (;;) {
    const RegressionNode& n = structure.nodes[i];
    Step step = Step::Stop;
    switch (n.kind) {
      case RegressionNode::Kind::Leaf:
        return n.value;
      case RegressionNode::Kind::BinarySplit:
        step = binary_split_step(view, n.feature_index, n.threshold_bin, n.missing_direction, r);
        break;
      case RegressionNode::Kind::ObliqueSplit: {
        double x0 = 0.0, x1 = 0.0;
        const unsigned mask = oblique_mask(view, n.oblique, r, &x0, &x1);
        step = oblique_step(n.oblique, mask, x0, x1);
        break;
      }
    }
    if (step == Step::Stop) return n.value;
    i = step == Step::Left ? n.left_child : n.right_child;
  }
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
