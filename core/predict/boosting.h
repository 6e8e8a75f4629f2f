// Gradient boosting: an additive model of second-order regression trees.
//
// Glossary
//   outputs      raw scores per row and trees per round: the class count for softmax, else 1;
//                tree i belongs to output (class) i % outputs
//   F            raw scores, `outputs` per training row: the output's base score plus every
//                kept tree of that output times its weight (the learning rate)
//   g, h         first and second derivative of the loss at F (loss/loss.h)
//   link         raw scores to predictions (loss/link.h): identity, logistic, exp, softmax
//   round seed   member_seed(base seed, j) for round j
//   one-side     gradient-based one-side sampling: the rows with the largest |g| are kept as
//   sampling     they are, a seeded share of the rest is drawn and re-weighted by
//                (1 - top) / other
//   canary stop  a round whose trees' roots the canary filter blocks even with every real
//                feature (and its canaries) as a candidate is discarded and ends training:
//                noise now beats every real feature for every output. A round where that
//                holds for some outputs only keeps their single-leaf trees. A root blocked only among the round's
//                feature sample (max_features) says nothing about the data: the round keeps
//                that tree, a single leaf holding the root's Newton weight, and training goes on.
//                Nor does a root blocked on the one-side sample alone: such a round is fitted
//                again on every candidate row, and that tree decides the round
//
// Members are plain DecisionTreeRegressors without a preprocessing list of their own; the
// model keeps the one list (`preprocessing`) that serves them all, as models read from the IR
// do. Predictions walk the members on bins here, so this record needs nothing above the trees.
// Training lives in ensemble/boosting_train.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "common/result.h"
#include "data/table_access.h"
#include "loss/link.h"
#include "loss/objective.h"
#include "tree/regressor_model.h"
#include "vocabulary/config.h"
#include "vocabulary/training_metadata.h"

namespace kestrune {

struct GradientBoostedTrees {
  std::vector<DecisionTreeRegressor> trees;  // round order; in a round, output 0 first
  std::vector<double> tree_weights;          // one per tree (the learning rate)
  std::vector<double> base_scores{0.0};      // one per output
  ObjectiveSpec objective;
  std::optional<std::vector<double>> class_labels;  // classification: the labels, ascending
  std::vector<FeaturePreprocessing> preprocessing;  // one per real feature
  size_t n_features = 0;
  size_t canaries = 0;
  size_t max_features = 1;
  double learning_rate = 0.1;
  double top_gradient_fraction = 0.2;
  double other_gradient_fraction = 0.1;
  std::optional<uint64_t> seed;  // as configured
  Task task = Task::Regression;
  bool bootstrap = false;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::SecondOrder;
  // Tree settings of the members (the first tree reports them in the metadata), and the
  // second-order settings every round used.
  TreeOptions options;
  double l2_regularization = 1.0;
  double min_child_weight = 0.001;
  double min_gain_to_split = 0.0;
  std::optional<uint64_t> max_leaves;
  // Rounds trained, the stopping round included (absent for documents that do not say), and
  // why training ended before its last round (absent when it ran them all).
  std::optional<uint64_t> rounds_run;
  std::optional<std::string> stop_reason;
  // Training with validation sets: each set's metrics after every kept round (set by set, in
  // the order the metrics were asked for), and under early stopping the best kept round
  // (0-based, the trees kept end with it) and its score. Training records them; documents do
  // not carry them.
  struct EvalHistory {
    std::string set;
    std::string metric;
    std::vector<double> values;
  };
  std::vector<EvalHistory> evals;
  std::optional<uint64_t> best_iteration;
  std::optional<double> best_score;

  size_t outputs() const { return base_scores.size(); }
  Link link() const { return link_of(objective.objective); }
  // Every row's raw scores (base score plus its output's weighted tree outputs), row-major:
  // entry r * outputs() + k (calling thread).
  std::vector<double> raw_scores(const TableAccess& table) const;
  std::vector<double> raw_scores_view(const DataView& view) const;
  TrainingMetadata training_metadata() const;
};

// Binned columns the members' splits read (largest tested column + 1).
size_t required_column_count(const GradientBoostedTrees& model);

// A row-major copy of a view's 8-bit bins: the bin of view row r in column c is
// lines[r * width + slot[c]], for every column with slot[c] >= 0.
struct RowMajorBins {
  const uint8_t* lines = nullptr;
  size_t width = 0;
  std::span<const int32_t> slot;
};

// Adds weight * (tree output of view row r) to out[r] for r in [begin, end), walking the tree
// on bins. With a row-major copy that holds every column the tree tests, a row's walk reads
// one line instead of a cell of each tested column.
void add_tree_outputs(const DecisionTreeRegressor& tree, const DataView& view, double weight, double* out,
                      size_t begin, size_t end, const RowMajorBins* rows = nullptr);

// The stop reason of a model whose round `round` (0-based) ended training.
std::string canary_stop_reason(size_t round);
// The stop reason of a model whose observer ended training after round `round` (0-based).
std::string callback_stop_reason(size_t round);
// The stop reason of a model whose validation metric ended training after round `round`
// (0-based): `patience` rounds without improving on the best, kept round `best` (0-based).
std::string validation_stop_reason(size_t round, std::string_view metric, std::string_view set, size_t patience,
                                   size_t best);


}  // namespace kestrune
