// RandomForest: the record of a forest (members trained on bootstrap samples with a fresh
// feature sample at every node) and its averaged predictions. Training lives in
// ensemble/forest_train.h.
//
// Glossary
//   member        one single tree of the forest (a Model holding a DecisionTreeClassifier or
//                 a DecisionTreeRegressor), in tree-index order
//   member seed   member_seed(base seed, i); it seeds both the bootstrap sample and the
//                 member's feature samples, so a member depends on its index alone
//   out of bag    the rows a member's bootstrap sample missed; the OOB score predicts each
//                 row with the members that did not see it
//   forest labels the distinct targets of the whole training table, ascending in IEEE total
//                 order. A bootstrap sample can miss a rare class; such a member is widened
//                 to the forest labels (zero counts for the missing classes) right after
//                 training, so every member carries the same labels in the same order and
//                 probabilities are never averaged across different classes.
//
// Members carry no feature preprocessing of their own: the forest keeps the one list
// (`feature_preprocessing`) that serves every member, as forests read from the IR do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "data/row_batch.h"
#include "data/table_access.h"
#include "predict/inference_input.h"
#include "vocabulary/config.h"
#include "vocabulary/training_metadata.h"

namespace kestrune {

class Model;
class RawPredictor;
struct ProbabilityRows;

struct RandomForest {
  std::vector<Model> trees;
  Task task = Task::Regression;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Mean;
  std::vector<FeaturePreprocessing> feature_preprocessing;
  size_t num_features = 0;
  size_t max_features = 1;
  std::optional<uint64_t> seed;  // as configured (absent: the default seed, reported as absent)
  bool compute_oob = false;
  std::optional<double> oob_score;

  // Averages of the members: class label of the largest mean probability (classification)
  // or mean prediction (regression).
  std::vector<double> predict_table(const TableAccess& table) const;
  Result<ProbabilityRows, PredictError> predict_proba_table(const TableAccess& table) const;
  // Absent for regression; otherwise the first member's (= the forest's) labels.
  std::optional<std::vector<double>> class_labels() const;
  TrainingMetadata training_metadata() const;
};

// Position of the largest value (IEEE total order, lowest position on ties).
size_t argmax_total_order(const double* values, size_t n);

// Lowered members for raw float rows: each member walked once per block of rows, the
// block's sums kept in cache, then averaged in member order exactly as predict_table does.
class ForestRawPredictor {
 public:
  // Null when some member cannot be lowered exactly (the table path then serves).
  static std::shared_ptr<const ForestRawPredictor> lower(const RandomForest& forest);
  Result<Unit, PredictError> validate(const RowBatch& rows) const;
  void predict(const RowBatch& rows, double* out) const;
  // Classification forests only; out holds width() entries per row.
  void predict_proba(const RowBatch& rows, double* out) const;
  size_t width() const { return width_; }

 private:
  template <typename Finish>
  void accumulate_blocks(const RowBatch& rows, bool proba, Finish&& finish) const;
  std::vector<std::shared_ptr<const RawPredictor>> members_;
  std::vector<double> labels_;
  size_t width_ = 0;
  bool classification_ = false;
};

}  // namespace kestrune
