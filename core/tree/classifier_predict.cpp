// Row prediction and training metadata of DecisionTreeClassifier.
//
// predict_row and predict_proba_row walk the same route (an oblique node's missing rows
// follow its stored directions in both, so a row's probabilities always come from the node
// whose class predict_row reports). Both stop at a split whose rule says Stop and then
// answer with that split's own class counts (class weights in a tree trained with row
// weights).
#include "tree/classifier_model.h"
#include "tree/tree_metadata.h"
#include "vocabulary/probabilities.h"
#include "vocabulary/walk_rules.h"

namespace kestrune {

double DecisionTreeClassifier::predict_row(const DataView& view, size_t r) const {
  if (structure.oblivious) {
    const size_t leaf = oblivious_leaf_index(structure.levels.levels, view, r);
    return class_labels[structure.levels.leaf_classes[leaf]];
  }
  return class_labels[structure.nodes.class_index[terminal_node(structure.nodes, structure.root, view, r)]];
}

std::span<const uint64_t> DecisionTreeClassifier::terminal_counts(const DataView& view, size_t r,
                                                                  uint32_t* class_index) const {
  if (structure.oblivious) {
    const size_t leaf = oblivious_leaf_index(structure.levels.levels, view, r);
    if (class_index) *class_index = structure.levels.leaf_classes[leaf];
    return structure.levels.leaf_class_counts[leaf];
  }
  const uint32_t i = terminal_node(structure.nodes, structure.root, view, r);
  if (class_index) *class_index = structure.nodes.class_index[i];
  return structure.nodes.counts_of(i);
}

void DecisionTreeClassifier::predict_proba_row(const DataView& view, size_t r, double* out) const {
  if (structure.oblivious) {
    const size_t leaf = oblivious_leaf_index(structure.levels.levels, view, r);
    leaf_probabilities(structure.levels, leaf, class_labels.size(), out);
    return;
  }
  const uint32_t i = terminal_node(structure.nodes, structure.root, view, r);
  node_probabilities(structure.nodes, i, class_labels.size(), out);
}

TrainingMetadata DecisionTreeClassifier::training_metadata() const {
  TrainingMetadata m = single_tree_metadata(Task::Classification, tree_type, criterion, canaries, options);
  m.class_labels = class_labels;
  return m;
}

}  // namespace kestrune
