// RandomForest: members trained on bootstrap samples with a fresh feature sample at every
// node, predictions averaged.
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
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/parallel.h"
#include "common/result.h"
#include "data/row_batch.h"
#include "data/table_access.h"
#include "ir/training_metadata.h"
#include "predict/inference_input.h"
#include "training/config.h"
#include "training/train_error.h"

namespace kestrune {

class Model;
class RawPredictor;
struct ProbabilityRows;

inline constexpr uint64_t kDefaultForestSeed = 25482432087ull;  // 0x5EEDF0E57

// What the training dispatch hands to the forest trainer.
struct ForestParams {
  size_t n_trees = 1000;
  MaxFeatures max_features;       // as configured (Count 0 is refused)
  size_t resolved_max_features = 1;  // features sampled per node, resolved by the dispatch
  std::optional<uint64_t> seed;  // absent: kDefaultForestSeed, reported as absent
  bool compute_oob = false;
  Task task = Task::Regression;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Mean;  // resolved
  // Single-tree settings of every member; max_features and seed are set per member.
  TreeOptions tree_options;
};

// Trains one member on its view (single-threaded); supplied by the training dispatch, which
// owns single-tree dispatch, so this library stays below it.
using ForestMemberTrainer = std::function<Result<Model, TrainError>(const TableAccess& view, const TreeOptions& options)>;

struct RandomForest {
  std::vector<Model> trees;
  Task task = Task::Regression;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Mean;
  std::vector<FeaturePreprocessing> feature_preprocessing;
  size_t num_features = 0;
  size_t max_features = 1;
  std::optional<uint64_t> seed;
  bool compute_oob = false;
  std::optional<double> oob_score;

  // `observer` (may be null) hears after every forest_report_group trees, in tree order; when
  // it answers false, no tree past that count starts and the forest keeps that many.
  static Result<RandomForest, TrainError> train(const TableAccess& table, const ForestParams& params,
                                                const Parallel& par, const ForestMemberTrainer& train_member,
                                                TrainObserver* observer = nullptr);

  // Averages of the members: class label of the largest mean probability (classification)
  // or mean prediction (regression).
  std::vector<double> predict_table(const TableAccess& table) const;
  Result<ProbabilityRows, PredictError> predict_proba_table(const TableAccess& table) const;
  // Absent for regression; otherwise the first member's (= the forest's) labels.
  std::optional<std::vector<double>> class_labels() const;
  TrainingMetadata training_metadata() const;
};

// Trees per progress report: about a hundred reports per forest, at least one tree each.
size_t forest_report_group(size_t n_trees);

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
