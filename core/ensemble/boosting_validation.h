// Boosting's validation sets: rows the model never trains on, scored after every kept round.
//
// Each set keeps its own raw scores, output-major like the training scores, and adds the
// round's trees to them as the round is kept: a round costs one walk of the new trees over
// the set's rows and the metrics' pass, never a rescoring by the whole model. The scores start
// at the model's base scores, so after round j they are the raw scores the first j + 1
// rounds predict (summed in the same tree order as prediction sums them).
//
// Early stopping watches the first metric on the last set: a kept round whose value is
// strictly better than every earlier one (lower; higher for auc) becomes the best, and
// training ends once `early_stopping_rounds` kept rounds in a row have not bettered it. The
// model then keeps its trees up to the best round, whatever ended training.
//
// A set's rows are mapped onto the model's bins from their raw values, as prediction maps
// them (predict/inference_input.h), so a set of another shape fails with prediction's errors.
// The internal set of validation_fraction is a view of held-out training rows: already
// binned with the training bins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/control.h"
#include "common/parallel.h"
#include "common/result.h"
#include "data/table_access.h"
#include "ensemble/boosting_train.h"
#include "loss/metric.h"
#include "predict/boosting.h"
#include "tree/histogram.h"
#include "vocabulary/config.h"

namespace kestrune {

// The name of the set validation_fraction holds out.
inline constexpr const char* kHeldOutSetName = "validation";
// Salt of the hold-out shuffle's seed (the training seed, or boosting's default).
inline constexpr uint64_t kHoldOutSalt = 0x7A11D0C5E7ull;

// Rows split by validation_fraction, each part ascending.
struct HoldOut {
  std::vector<uint32_t> train;
  std::vector<uint32_t> valid;
};
// Holds out round(fraction * count) rows, drawn by a shuffle seeded with `seed`: of every
// class separately for classification (stratified), of all rows for regression. Each class
// (regression: the table) keeps at least one training row, and at least one row is held out
// when any group can spare it. Classes are told apart by their targets' bit patterns.
HoldOut hold_out_rows(const TableAccess& table, Task task, double fraction, uint64_t seed);

// The checks of the validation settings that need no data: early_stopping_rounds and
// canary_patience at least 1, validation_fraction in (0, 1), early stopping only with a
// validation set. `sets`: the validation sets the call was given.
std::optional<BoostingError> check_validation_settings(const TrainConfig& config, size_t sets);

class BoostingValidation {
 public:
  // The sets of a model whose objective, class labels, preprocessing and base scores are
  // set; `held_out` (may be null) is the internal set, scored last. `binned_columns`: the
  // training view's binned column count (canaries included).
  static Result<BoostingValidation, BoostingError> prepare(std::span<const ValidationSet> sets,
                                                           const TableAccess* held_out, const TrainConfig& config,
                                                           const GradientBoostedTrees& model, size_t binned_columns,
                                                           const Parallel& par);

  bool active() const { return !sets_.empty(); }
  // Adds the model's last round (its last outputs() trees) to every set's scores and records
  // the metrics. True when early stopping ends training with this round.
  bool add_round(const GradientBoostedTrees& model, const Parallel& par);
  // The values the last add_round recorded, set by set.
  std::span<const EvalValue> last() const { return last_; }
  // The best kept round so far (0-based) under early stopping.
  std::optional<size_t> best() const { return early_stopping_ ? best_ : std::nullopt; }
  // Writes the histories into the model; under early stopping also the best round and score,
  // and cuts the trees after the best round. `round` (0-based) is the round that ended
  // training when early stopping did (stopped_here), for the stop reason.
  void finish(GradientBoostedTrees& model, size_t round, bool stopped_here);

 private:
  struct Set {
    std::string name;
    std::shared_ptr<const TableAccess> owned;  // a mapped table the view reads
    DataView view;
    std::shared_ptr<const PackedBins> packed;  // the view's row-major copy (may be empty)
    std::vector<double> y, w, F;  // F output-major
  };
  std::vector<Set> sets_;
  std::vector<Metric> metrics_;
  ObjectiveSpec objective_;
  size_t outputs_ = 1;
  std::optional<size_t> early_stopping_;
  std::vector<GradientBoostedTrees::EvalHistory> history_;  // set-major, then metric
  std::vector<EvalValue> last_;
  std::optional<size_t> best_;
  double best_score_ = 0.0;
  size_t rounds_ = 0;
};

}  // namespace kestrune
