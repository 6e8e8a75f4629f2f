// Weighted versions of the hand-made IR trees: the same nodes with the weight of their rows
// (and of each class) recorded beside the counts, as training with row weights leaves them.
#pragma once

#include <array>
#include <vector>

#include "test_ir_fixtures.h"
#include "test_tree_nodes.h"

namespace kestrune::ir_testing {

// Class c's rows weigh kClassWeight[c] each. Class 0 is light enough that a node of counts
// {5, 1, 0} predicts class 1 by weight; 0.1 also gives weights with long shortest forms.
inline constexpr std::array<double, 3> kClassWeight{0.1, 1.5, 3.0};

inline std::vector<double> class_weights_of_counts(const std::vector<uint64_t>& counts) {
  std::vector<double> w(counts.size(), 0.0);
  for (size_t c = 0; c < counts.size(); ++c) w[c] = static_cast<double>(counts[c]) * kClassWeight[c % 3];
  return w;
}

// The heaviest class, lowest index on ties; nodes of no weight keep `fallback`.
inline uint32_t heaviest(const std::vector<double>& w, uint32_t fallback) {
  uint32_t best = 0;
  bool any = false;
  for (uint32_t c = 0; c < w.size(); ++c) {
    any = any || w[c] > 0.0;
    if (w[c] > w[best]) best = c;
  }
  return any ? best : fallback;
}

// A regression node of n rows weighs 0.7 n (0 for an empty one).
inline double row_weight(uint64_t n) { return 0.7 * static_cast<double>(n); }

inline DecisionTreeClassifier weighted(DecisionTreeClassifier t) {
  if (t.structure.oblivious) {
    ClassifierObliviousStructure& s = t.structure.levels;
    for (size_t i = 0; i < s.leaf_class_counts.size(); ++i) {
      std::vector<double> w = class_weights_of_counts(s.leaf_class_counts[i]);
      s.leaf_classes[i] = heaviest(w, s.leaf_classes[i]);
      double total = 0.0;
      for (double x : w) total += x;
      s.leaf_weights.push_back(total);
      s.leaf_class_weights.push_back(std::move(w));
    }
    return t;
  }
  std::vector<NodeSpec> specs = node_specs(t.structure.nodes);
  std::vector<std::vector<double>> weights;
  for (NodeSpec& s : specs) {
    weights.push_back(class_weights_of_counts(s.class_counts));
    s.class_index = heaviest(weights.back(), s.class_index);
  }
  t.structure.nodes = detail::build_nodes(specs, [&](const NodeSpec& s) {
    return NodeClasses{s.class_index, s.class_counts, weights[static_cast<size_t>(&s - specs.data())]};
  });
  return t;
}

inline DecisionTreeRegressor weighted(DecisionTreeRegressor t) {
  if (t.structure.oblivious) {
    for (uint64_t n : t.structure.levels.leaf_sample_counts) t.structure.levels.leaf_weights.push_back(row_weight(n));
    return t;
  }
  const std::vector<NodeSpec> specs = node_specs(t.structure.nodes);
  t.structure.nodes = detail::build_nodes(
      specs, [](const NodeSpec& s) { return NodeValue{s.value, s.variance, row_weight(s.sample_count)}; });
  return t;
}

inline RandomForest weighted_forest(Task task) {
  RandomForest f;
  f.task = task;
  f.tree_type = task == Task::Classification ? TreeType::Cart : TreeType::Randomized;
  f.criterion = task == Task::Classification ? Criterion::Gini : Criterion::Median;
  f.feature_preprocessing = small_preprocessing();
  f.num_features = 3;
  f.max_features = 2;
  f.seed = 7;
  if (task == Task::Classification) {
    f.trees.emplace_back(weighted(binary_classifier()));
    f.trees.emplace_back(weighted(oblique_classifier()));
  } else {
    f.trees.emplace_back(weighted(oblique_regressor()));
    f.trees.emplace_back(weighted(oblique_regressor()));
  }
  return f;
}

// Boosting of two rounds: oblivious trees for regression, node trees for classification.
inline GradientBoostedTrees weighted_boosting(Task task) {
  GradientBoostedTrees g;
  g.task = task;
  g.preprocessing = small_preprocessing();
  g.n_features = 3;
  g.canaries = 2;
  g.max_features = 3;
  g.learning_rate = 0.25;
  g.seed = 3;
  g.tree_weights = {0.25, 0.25};
  if (task == Task::Classification) {
    g.tree_type = TreeType::Randomized;
    g.trees = {weighted(oblique_regressor()), weighted(oblique_regressor())};
    g.base_scores = {-0.4054651081081644};
    g.objective.objective = Objective::Logloss;
    g.class_labels = std::vector<double>{0.0, 1.0};
  } else {
    g.tree_type = TreeType::Oblivious;
    g.trees = {weighted(oblivious_regressor()), weighted(oblivious_regressor())};
    g.base_scores = {1.5};
  }
  return g;
}

}  // namespace kestrune::ir_testing
