#include "predict/boosting_raw.h"

#include <algorithm>

#include "predict/raw_predictor.h"

namespace kestrune {

double boosted_label(const GradientBoostedTrees& model, double score) {
  if (!model.class_labels || model.class_labels->size() != 2) unreachable("classification boosting stores class labels");
  return boosting_sigmoid(score) >= 0.5 ? (*model.class_labels)[1] : (*model.class_labels)[0];
}

std::shared_ptr<const BoostedRawPredictor> BoostedRawPredictor::lower(const GradientBoostedTrees& model) {
  auto p = std::make_shared<BoostedRawPredictor>();
  DecisionTreeRegressor leaf;
  leaf.structure.nodes.append_leaf(0, NodeValue{});
  p->validator_ = RawPredictor::lower(leaf, model.preprocessing);
  if (!p->validator_) return nullptr;
  const size_t k = std::min(model.trees.size(), model.tree_weights.size());
  for (size_t i = 0; i < k; ++i) {
    std::shared_ptr<const RawPredictor> m = RawPredictor::lower(model.trees[i], model.preprocessing);
    if (!m) return nullptr;
    p->members_.push_back(std::move(m));
    p->weights_.push_back(model.tree_weights[i]);
  }
  p->base_score_ = model.base_score;
  p->classification_ = model.task == Task::Classification;
  if (p->classification_) {
    if (!model.class_labels || model.class_labels->size() != 2) unreachable("classification boosting stores class labels");
    p->labels_[0] = (*model.class_labels)[0];
    p->labels_[1] = (*model.class_labels)[1];
  }
  return p;
}

Result<Unit, PredictError> BoostedRawPredictor::validate(const RowBatch& rows) const { return validator_->validate(rows); }

void BoostedRawPredictor::raw_scores(const RowBatch& rows, double* out) const {
  // Blocks small enough that a block's scores stay in cache while every member walks it.
  constexpr size_t kBlock = 2048;
  const size_t n = rows.n_rows();
  std::vector<double> tmp(rows.rectangular() ? std::min(kBlock, n) : n);
  for_each_row_block(rows, kBlock, [&](size_t r0, size_t m, const RowBatch& sub) {
    double* acc = out + r0;
    std::fill(acc, acc + m, base_score_);
    for (size_t i = 0; i < members_.size(); ++i) {
      members_[i]->predict(sub, tmp.data());
      const double w = weights_[i];
      for (size_t q = 0; q < m; ++q) acc[q] += w * tmp[q];
    }
  });
}

void BoostedRawPredictor::predict(const RowBatch& rows, double* out) const {
  raw_scores(rows, out);
  if (!classification_) return;
  const size_t n = rows.n_rows();
  for (size_t r = 0; r < n; ++r) out[r] = boosting_sigmoid(out[r]) >= 0.5 ? labels_[1] : labels_[0];
}

void BoostedRawPredictor::predict_proba(const RowBatch& rows, double* out) const {
  const size_t n = rows.n_rows();
  std::vector<double> scores(n);
  raw_scores(rows, scores.data());
  for (size_t r = 0; r < n; ++r) {
    const double p = boosting_sigmoid(scores[r]);
    out[2 * r] = 1.0 - p;
    out[2 * r + 1] = p;
  }
}

}  // namespace kestrune
