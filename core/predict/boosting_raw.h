// Raw-value prediction of a boosted model: every member lowered once (RawPredictor, with the
// model's preprocessing list), rows walked in cache-sized blocks, each row's score summed as
// base_score + w0 * t0 + w1 * t1 + ... in member order (the order raw_scores uses), then the
// logistic link for classification.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/result.h"
#include "data/row_batch.h"
#include "predict/boosting.h"
#include "predict/inference_input.h"

namespace kestrune {

class RawPredictor;

// Prediction of a boosted classifier from its raw score: the second label when the logistic
// probability is at least 0.5 (a score of 0 included), else the first.
double boosted_label(const GradientBoostedTrees& model, double score);

class BoostedRawPredictor {
 public:
  // Null when some member cannot be lowered exactly (the table path then serves).
  static std::shared_ptr<const BoostedRawPredictor> lower(const GradientBoostedTrees& model);
  Result<Unit, PredictError> validate(const RowBatch& rows) const;
  // Raw scores of validated rows.
  void raw_scores(const RowBatch& rows, double* out) const;
  // Final predictions (labels for classification).
  void predict(const RowBatch& rows, double* out) const;
  // Classification only: [1 - p, p] per row.
  void predict_proba(const RowBatch& rows, double* out) const;
  size_t width() const { return 2; }

 private:
  std::shared_ptr<const RawPredictor> validator_;  // a leaf with the model's preprocessing
  std::vector<std::shared_ptr<const RawPredictor>> members_;
  std::vector<double> weights_;
  double base_score_ = 0.0;
  bool classification_ = false;
  double labels_[2] = {0.0, 0.0};
};

}  // namespace kestrune
