// Raw-value prediction of a boosted model: every member lowered once (RawPredictor, with the
// model's preprocessing list), rows walked in cache-sized blocks, each row's score of output k
// summed as base_scores[k] + w_k * t_k + w_{k+K} * t_{k+K} + ... in member order (the order
// raw_scores uses), then the model's link (loss/link.h).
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

// Predictions of a boosted model from its raw scores (row-major, model.outputs() per row):
// class labels for classification, linked values for regression. `out` may alias `raw`.
void boosted_predictions(const GradientBoostedTrees& model, const double* raw, size_t n, double* out);

class BoostedRawPredictor {
 public:
  // Null when some member cannot be lowered exactly (the table path then serves).
  static std::shared_ptr<const BoostedRawPredictor> lower(const GradientBoostedTrees& model);
  Result<Unit, PredictError> validate(const RowBatch& rows) const;
  // Raw scores of validated rows, outputs() per row (row-major).
  void raw_scores(const RowBatch& rows, double* out) const;
  // Final predictions (labels for classification).
  void predict(const RowBatch& rows, double* out) const;
  // Classification only: width() probabilities per row.
  void predict_proba(const RowBatch& rows, double* out) const;
  size_t width() const { return link_width(link_, outputs()); }
  size_t outputs() const { return base_scores_.size(); }

 private:
  std::shared_ptr<const RawPredictor> validator_;  // a leaf with the model's preprocessing
  std::vector<std::shared_ptr<const RawPredictor>> members_;
  std::vector<double> weights_;
  std::vector<double> base_scores_;
  Link link_ = Link::Identity;
  std::vector<double> labels_;
};

}  // namespace kestrune
