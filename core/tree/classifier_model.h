// DecisionTreeClassifier: the record of a trained classification tree and its row prediction.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data/table_access.h"
#include "tree/impurity.h"
#include "vocabulary/config.h"
#include "vocabulary/training_metadata.h"
#include "vocabulary/tree_types.h"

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
  std::span<const uint64_t> terminal_counts(const DataView& view, size_t r, uint32_t* class_index) const;
  TrainingMetadata training_metadata() const;
};

}  // namespace kestrune
