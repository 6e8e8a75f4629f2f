// Row prediction and training metadata of DecisionTreeClassifier.
//
// predict_row and predict_proba_row walk the same route (an oblique node's missing rows
// follow its stored directions in both, so a row's probabilities always come from the node
// whose class predict_row reports). Both stop at a split whose rule says Stop and then
// answer with that split's own class counts.
#include <algorithm>

#include "tree/classifier.h"
#include "tree/tree_metadata.h"
#include "vocabulary/probabilities.h"
#include "vocabulary/walk_rules.h"

namespace kestrune {

namespace {

// Index of the node where row r's walk of a standard structure ends.
uint32_t terminal_node(const ClassifierStructure& s, const DataView& v, size_t r) {
  uint32_t i = s.root;
  for (;;) {
    const TreeNode& n = s.nodes[i];
    Step step = Step::Stop;
    switch (n.kind) {
      case TreeNode::Kind::Leaf:
        return i;
      case TreeNode::Kind::BinarySplit:
        step = binary_split_step(v, n.feature_index, n.threshold_bin, n.missing_direction, r);
        break;
      case TreeNode::Kind::MultiwaySplit: {
        const uint16_t b = v.bin(n.feature_index, r);
        if (b == v.columns[n.feature_index].missing_code) {
          if (!n.missing_child) return i;
          i = *n.missing_child;
          continue;
        }
        auto it = std::find_if(n.branches.begin(), n.branches.end(), [b](const auto& br) { return br.first == b; });
        if (it == n.branches.end()) return i;  // a bin the node never saw
        i = it->second;
        continue;
      }
      case TreeNode::Kind::ObliqueSplit: {
        double x0 = 0.0, x1 = 0.0;
        const unsigned mask = oblique_mask(v, n.oblique, r, &x0, &x1);
        step = oblique_step(n.oblique, mask, x0, x1);
        break;
      }
    }
    if (step == Step::Stop) return i;
    i = step == Step::Left ? n.left_child : n.right_child;
  }
}

}  // namespace

double DecisionTreeClassifier::predict_row(const DataView& view, size_t r) const {
  if (structure.oblivious) {
    const size_t leaf = oblivious_leaf_index(structure.levels.levels, view, r);
    return class_labels[structure.levels.leaf_classes[leaf]];
  }
  return class_labels[structure.nodes[terminal_node(structure, view, r)].class_index];
}

const std::vector<uint64_t>& DecisionTreeClassifier::terminal_counts(const DataView& view, size_t r,
                                                                      uint32_t* class_index) const {
  if (structure.oblivious) {
    const size_t leaf = oblivious_leaf_index(structure.levels.levels, view, r);
    if (class_index) *class_index = structure.levels.leaf_classes[leaf];
    return structure.levels.leaf_class_counts[leaf];
  }
  const TreeNode& n = structure.nodes[terminal_node(structure, view, r)];
  if (class_index) *class_index = n.class_index;
  return n.class_counts;
}

void DecisionTreeClassifier::predict_proba_row(const DataView& view, size_t r, double* out) const {
  uint32_t predicted = 0;
  const std::vector<uint64_t>& counts = terminal_counts(view, r, &predicted);
  node_probabilities(counts, predicted, class_labels.size(), out);
}

TrainingMetadata DecisionTreeClassifier::training_metadata() const {
  TrainingMetadata m = single_tree_metadata(Task::Classification, tree_type, criterion, canaries, options);
  m.class_labels = class_labels;
  return m;
}

}  // namespace kestrune
