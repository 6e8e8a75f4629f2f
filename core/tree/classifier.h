// Classification tree: DecisionTreeClassifier, its learner and its row prediction.
#pragma once

#include <cstdint>
#include <vector>

#include "common/parallel.h"
#include "common/result.h"
#include "data/table_access.h"
#include "ir/training_metadata.h"
#include "training/config.h"
#include "training/train_error.h"
#include "tree/tree_types.h"

namespace kestrune {

struct DecisionTreeClassifier {
  TreeOptions options;
  std::vector<double> class_labels;  // distinct targets, ascending in IEEE total order
  ClassifierStructure structure;
  std::vector<FeaturePreprocessing> preprocessing;  // one per real feature
  size_t n_features = 0;
  size_t canaries = 0;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Gini;

  // Class label of view row r (walks bins; missing per the stored directions).
  double predict_row(const DataView& view, size_t r) const;
  // Class probabilities of view row r, written to out[0 .. class count).
  void predict_proba_row(const DataView& view, size_t r, double* out) const;
  // Class index the walk ends with and the class counts of the node it stops at.
  const std::vector<uint64_t>& terminal_counts(const DataView& view, size_t r, uint32_t* class_index) const;
  TrainingMetadata training_metadata() const;
};

// Trains a classification tree of any tree type on `view` (criterion Gini or Entropy).
Result<DecisionTreeClassifier, TargetError> train_classifier(const TableAccess& view, TreeType tree_type,
                                                             Criterion criterion, const Parallel& par,
                                                             const TreeOptions& options);

// Impurity of class counts with total n: Gini 1 - sum p^2; Entropy -sum p log2 p.
double classification_impurity(const uint64_t* counts, size_t k, uint64_t n, Criterion criterion);

// Index of the largest count, lowest index on ties (all zeros: 0).
uint32_t predicted_class(const uint64_t* counts, size_t k);

}  // namespace kestrune
