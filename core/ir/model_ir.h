// Model <-> IR document, and the JSON text wrappers.
//
// Export is total. Import validates in a fixed order and reports the first IrError:
//   1 ir_version, format_name
//   2 supports_missing, supports_categorical
//   3 threshold_comparison, nan_policy
//   4 algorithm, task, tree_type, training_metadata.criterion; the aggregation kind (known,
//     and fitting the algorithm and task); boosting: the objective (known, fitting the task
//     and the kind's link), its alpha and the tree settings, none of which "dt" or "rf" take
//   5 feature preprocessing from the numeric binning list (missing_bin = largest bin + 1)
//   6 class values: output_schema.class_order, else training_metadata.class_labels
//   7 shared tree options from training_metadata (defaults for absent values)
//   8 per algorithm: tree count, outputs and the aggregation's lists (one base score and
//     tree class per output and tree for softmax), then every tree rebuilt (tree_ir.h) in
//     model order, then the bound of every output's sum of tree outputs
//   9 input_schema.feature_names when present: one distinct name per feature
//  10 output_schema.class_names when present: a classifier whose class values are 0, 1, ...
//     in order, one distinct name per class (names of both lists well-formed UTF-8)
// A model read back from a document this library wrote predicts bit-identically and writes
// byte-identical text (see the extra members in ir_document.h).
//
// Ensembles: the model-level pieces (aggregation records, assembly from a list of member
// trees, the per-tree rebuild) take lists, so a forest or boosting variant only needs its
// glue in model_to_ir / model_from_ir.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ir/ir_document.h"
#include "ir/ir_error.h"
#include "ir/tree_ir.h"
#include "predict/model.h"

namespace kestrune {

ModelPackageIr model_to_ir(const Model& model);
Result<Model, IrError> model_from_ir(ModelPackageIr document);

std::string model_to_ir_json(const Model& model, bool pretty);
Result<Model, IrError> model_from_ir_json(std::string_view text);

bool model_has_oblique_split(const Model& model);

// ---- building blocks shared by every model kind ----

ir::Aggregation single_tree_aggregation();
ir::Aggregation forest_aggregation(Task task, size_t n_trees);
// A boosted model's aggregation kind names its link, so a reader that does not know a link
// refuses the kind instead of summing the trees under another one:
//   "sum_tree_outputs"               identity (squared_error, absolute_error, quantile)
//   "sum_tree_outputs_then_sigmoid"  logistic (logloss)
//   "sum_tree_outputs_then_exp"      exp (poisson)
//   "sum_tree_outputs_then_softmax"  softmax (softmax)
std::string_view boosting_aggregation_kind(Link link);
std::optional<Link> boosting_link_of_kind(std::string_view kind);
// The aggregation of a boosted model of one output, linked as the task's original objective
// (logloss for classification, squared_error for regression).
ir::Aggregation boosting_aggregation(Task task, std::vector<double> tree_weights, double base_score);
// The aggregation of any boosted model: softmax models list a base score per class and the
// class of every tree, the others keep the one base score.
ir::Aggregation boosting_aggregation(const GradientBoostedTrees& model);

// Everything a model kind contributes to its document.
struct ModelIrParts {
  std::string algorithm;  // "dt", "rf", "gbm"
  Task task = Task::Regression;
  TreeType tree_type = TreeType::Cart;
  bool is_ensemble = false;
  uint64_t num_outputs = 1;               // the class count for softmax boosting
  std::vector<ir::TreeDefinition> trees;  // in model order
  ir::Aggregation aggregation;
  std::vector<FeaturePreprocessing> preprocessing;
  std::optional<std::vector<double>> class_values;  // classification: required
  TrainingMetadata metadata;
  bool any_oblique = false;
};
ModelPackageIr assemble_model_ir(ModelIrParts parts);

// Import steps 1-8 without the final Model: the validated trees and the model-level values a
// single tree, forest or boosting model is made of. model_from_ir glues these into a Model.
struct ImportedModelParts {
  std::string algorithm;  // "dt", "rf", "gbm"
  Task task = Task::Regression;
  TreeImportContext context;  // tree type, criterion, options, features, preprocessing, classes
  // Rebuilt trees in model order: classification members of a classification "dt" or "rf",
  // regression trees otherwise (always for "gbm"). Members of "rf" and "gbm" carry an empty
  // preprocessing list; the model's one list is context.preprocessing.
  std::vector<DecisionTreeClassifier> classifiers;
  std::vector<DecisionTreeRegressor> regressors;
  // Forest ("rf").
  std::optional<double> oob_score;
  std::optional<uint64_t> seed;
  bool compute_oob = false;
  size_t max_features = 1;  // metadata max_features, else the feature count, at least 1
  // Boosting ("gbm"); tree_weights has one entry per tree, base_scores one per output (the
  // class count for softmax, else 1), tree i belongs to output i % base_scores.size().
  std::vector<double> tree_weights;
  std::vector<double> base_scores{0.0};
  ObjectiveSpec objective;
  double l2_regularization = kDefaultL2Regularization;
  double min_child_weight = kDefaultMinChildWeight;
  double min_gain_to_split = kDefaultMinGainToSplit;
  std::optional<uint64_t> max_leaves;
  double learning_rate = 0.1;
  double top_gradient_fraction = 0.2;
  double other_gradient_fraction = 0.1;
  bool bootstrap = false;
  std::optional<uint64_t> rounds_run;
  std::optional<std::string> stop_reason;
};
Result<ImportedModelParts, IrError> import_model_parts(ModelPackageIr document);

}  // namespace kestrune
