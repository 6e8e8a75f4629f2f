/*
 * Turns a boosted model into a block-wise predictor on raw rows. lower() turns each weighted
 * member into a RawPredictor sharing the model's preprocessing list, plus a single-leaf tree used
 * only to validate rows. raw_scores() seeds every row with the base scores, then adds each
 * member's weighted prediction to output i % k, one block of rows at a time. predict() and
 * predict_proba() run the model's link over those scores, and boosted_predictions() applies the
 * same link to scores computed elsewhere.
 */
#include "predict/boosting_raw.h"

#include <algorithm>

#include "predict/raw_predictor.h"

namespace kestrune {

void boosted_predictions(const GradientBoostedTrees& model, const double* raw, size_t n, double* out) {
  const Link link = model.link();
  // Regression links map each raw score to one value; only classification links need the stored
  // labels.
  if (!is_classification_link(link)) return link_values(link, raw, n, out);
  if (!model.class_labels || model.class_labels->size() != link_width(link, model.outputs()))
    unreachable("classification boosting stores one label per class");
  link_labels(link, raw, n, model.outputs(), model.class_labels->data(), out);
}

std::shared_ptr<const BoostedRawPredictor> BoostedRawPredictor::lower(const GradientBoostedTrees& model) {
  auto p = std::make_shared<BoostedRawPredictor>();
  // A one-leaf tree tests no feature, so lowering it checks rows against the preprocessing list
  // alone; validate() delegates to it, and if it cannot be lowered the whole model returns null.
  DecisionTreeRegressor leaf;
  leaf.structure.nodes.append_leaf(0, NodeValue{});
  p->validator_ = RawPredictor::lower(leaf, model.preprocessing);
  if (!p->validator_) return nullptr;
  // Trees without a weight are left out, as raw_scores_view does with the same min.
  const size_t k = std::min(model.trees.size(), model.tree_weights.size());
  for (size_t i = 0; i < k; ++i) {
    std::shared_ptr<const RawPredictor> m = RawPredictor::lower(model.trees[i], model.preprocessing);
    if (!m) return nullptr;
    p->members_.push_back(std::move(m));
    p->weights_.push_back(model.tree_weights[i]);
  }
  p->base_scores_ = model.base_scores;
  p->link_ = model.link();
  if (is_classification_link(p->link_)) {
    if (!model.class_labels || model.class_labels->size() != p->width())
      unreachable("classification boosting stores one label per class");
    p->labels_ = *model.class_labels;
  }
  return p;
}

Result<Unit, PredictError> BoostedRawPredictor::validate(const RowBatch& rows) const { return validator_->validate(rows); }

void BoostedRawPredictor::raw_scores(const RowBatch& rows, double* out) const {
  // Blocks small enough that a block's scores stay in cache while every member walks it.
  constexpr size_t kBlock = 2048;
  const size_t n = rows.n_rows(), k = outputs();
  // Rectangular batches reuse one buffer of at most kBlock rows per block; other batches get room
  // for every row, so the buffer fits whatever block size is handed over.
  std::vector<double> tmp(rows.rectangular() ? std::min(kBlock, n) : n);
  for_each_row_block(rows, kBlock, [&](size_t r0, size_t m, const RowBatch& sub) {
    double* acc = out + r0 * k;
    // Every row of the block starts from the base scores, one per output.
    for (size_t q = 0; q < m; ++q) std::copy(base_scores_.begin(), base_scores_.end(), acc + q * k);
    for (size_t i = 0; i < members_.size(); ++i) {
      members_[i]->predict(sub, tmp.data());
      const double w = weights_[i];
      // Member i feeds output i % k, and the stride k reaches that output in the next row: with k
      // = 3, member 4 adds to column 1 of each row.
      double* a = acc + i % k;
      for (size_t q = 0; q < m; ++q) a[q * k] += w * tmp[q];
    }
  });
}

void BoostedRawPredictor::predict(const RowBatch& rows, double* out) const {
  const size_t n = rows.n_rows(), k = outputs();
  if (k == 1) {
    raw_scores(rows, out);
    // With one output the link runs in place, reading raw scores from out and writing predictions
    // back over them.
    if (is_classification_link(link_)) link_labels(link_, out, n, 1, labels_.data(), out);
    else link_values(link_, out, n, out);
    return;
  }
  // Several outputs need a separate score buffer, because out holds only one label per row.
  std::vector<double> scores(n * k);
  raw_scores(rows, scores.data());
  link_labels(link_, scores.data(), n, k, labels_.data(), out);
}

void BoostedRawPredictor::predict_proba(const RowBatch& rows, double* out) const {
  const size_t n = rows.n_rows();
  std::vector<double> scores(n * outputs());
  raw_scores(rows, scores.data());
  link_probabilities(link_, scores.data(), n, outputs(), out);
}

}  // namespace kestrune
