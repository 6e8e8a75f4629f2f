// Random forest: averaging prediction, metadata, and the raw-row fast path.
#include "predict/forest.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/float_order.h"
#include "predict/model.h"
#include "predict/raw_predictor.h"

namespace kestrune {

// Returns the first index of the largest value under total_greater's order, so ties keep the lower
// index: {0.2, 0.5, 0.5} gives 1. With n == 0 it returns 0 without reading anything.
size_t argmax_total_order(const double* values, size_t n) {
  size_t best = 0;
  for (size_t i = 1; i < n; ++i)
    if (total_greater(values[i], values[best])) best = i;
  return best;
}

std::optional<std::vector<double>> RandomForest::class_labels() const {
  if (task != Task::Classification) return std::nullopt;
  if (trees.empty()) unreachable("classification forest stores class labels");
  std::optional<std::vector<double>> l = trees.front().class_labels();
  if (!l) unreachable("classification forest stores class labels");
  return l;
}

// Averages the members' probability rows. Each member adds only the rows and columns it shares
// with the forest's layout, and the sum is then divided by the member count.
Result<ProbabilityRows, PredictError> RandomForest::predict_proba_table(const TableAccess& table) const {
  if (task != Task::Classification) return Err(PredictError::proba_requires_classification());
  const std::vector<double> labels = *class_labels();
  ProbabilityRows out;
  out.n_rows = table.n_rows();
  out.width = labels.size();
  out.values.assign(out.n_rows * out.width, 0.0);
  // A failure in any member's prediction ends the whole call with that error.
  for (const Model& m : trees) {
    Result<ProbabilityRows, PredictError> p = m.predict_proba_table(table);
    if (!p) return Err(std::move(p).error());
    const size_t rows = std::min(out.n_rows, p->n_rows);
    const size_t w = std::min(out.width, p->width);
    for (size_t r = 0; r < rows; ++r) {
      double* acc = out.values.data() + r * out.width;
      const double* v = p->values.data() + r * p->width;
      for (size_t c = 0; c < w; ++c) acc[c] += v[c];
    }
  }
  const double members = static_cast<double>(trees.size());
  for (double& v : out.values) v /= members;
  return out;
}

std::vector<double> RandomForest::predict_table(const TableAccess& table) const {
  // For classification, the label is the argmax of the averaged probabilities; a position past the
  // label list yields 0.0.
  if (task == Task::Classification) {
    Result<ProbabilityRows, PredictError> p = predict_proba_table(table);
    if (!p) unreachable("classification forest predicts probabilities");
    const std::vector<double> labels = *class_labels();
    std::vector<double> out(p->n_rows);
    for (size_t r = 0; r < p->n_rows; ++r) {
      const size_t pos = argmax_total_order(p->values.data() + r * p->width, p->width);
      out[r] = pos < labels.size() ? labels[pos] : 0.0;
    }
    return out;
  }
  // For regression, the prediction is the plain mean of the members' predictions.
  std::vector<double> sum(table.n_rows(), 0.0);
  for (const Model& m : trees) {
    const std::vector<double> p = m.predict_table(table);
    const size_t rows = std::min(sum.size(), p.size());
    for (size_t r = 0; r < rows; ++r) sum[r] += p[r];
  }
  const double members = static_cast<double>(trees.size());
  for (double& v : sum) v /= members;
  return sum;
}

TrainingMetadata RandomForest::training_metadata() const {
  TrainingMetadata m;
  if (!trees.empty()) {
    // Starts from the first member's record for the tree settings, then overwrites the
    // forest-level fields. The boosting-only fields are cleared so that no boosting settings are
    // reported for a forest.
    m = trees.front().training_metadata();
  } else {
    m.task = std::string(lower_name(task));
    m.tree_type = std::string(lower_name(tree_type));
    m.criterion = std::string(lower_name(criterion));
  }
  m.algorithm = "rf";
  m.n_trees = trees.size();
  m.max_features = max_features;
  m.seed = seed;
  m.compute_oob = compute_oob;
  m.oob_score = oob_score;
  m.bootstrap.reset();
  m.learning_rate.reset();
  m.top_gradient_fraction.reset();
  m.other_gradient_fraction.reset();
  return m;
}

// ---------------------------------------------------------------- raw rows

std::shared_ptr<const ForestRawPredictor> ForestRawPredictor::lower(const RandomForest& forest) {
  // An empty forest has no member to validate with, so it gets no raw-row predictor and falls
  // back.
  if (forest.trees.empty()) return nullptr;
  auto p = std::make_shared<ForestRawPredictor>();
  p->classification_ = forest.task == Task::Classification;
  for (const Model& m : forest.trees) {
    // Only decision trees can be lowered; any other model variant makes the whole forest return
    // null.
    std::shared_ptr<const RawPredictor> lowered = std::visit(
        [&](const auto& tree) -> std::shared_ptr<const RawPredictor> {
          using T = std::decay_t<decltype(tree)>;
          if constexpr (std::is_same_v<T, DecisionTreeClassifier> || std::is_same_v<T, DecisionTreeRegressor>) {
            return RawPredictor::lower(tree, forest.feature_preprocessing);
          } else {
            return nullptr;
          }
        },
        m.variant());
    if (!lowered) return nullptr;
    p->members_.push_back(std::move(lowered));
  }
  if (p->classification_) {
    std::optional<std::vector<double>> labels = forest.trees.front().class_labels();
    if (!labels) return nullptr;
    p->labels_ = std::move(*labels);
    p->width_ = p->labels_.size();
    // Every member must give as many probabilities as there are labels, or their sums in acc would
    // be misaligned.
    if (p->width_ == 0) return nullptr;
    for (const auto& m : p->members_)
      if (m->width() != p->width_) return nullptr;
  }
  return p;
}

Result<Unit, PredictError> ForestRawPredictor::validate(const RowBatch& rows) const {
  // Every member is lowered with the same forest preprocessing list, so the first member validates
  // rows for all of them.
  return members_.front()->validate(rows);
}

// Rows in blocks small enough that a block's rows and sums stay in cache while every member
// walks them; finish(block start, block rows, averaged values) writes the block's answers.
template <typename Finish>
void ForestRawPredictor::accumulate_blocks(const RowBatch& rows, bool proba, Finish&& finish) const {
  constexpr size_t kBlock = 2048;
  const size_t n = rows.n_rows();
  const size_t w = proba ? width_ : 1;
  std::vector<double> acc((rows.rectangular() ? std::min(kBlock, n) : n) * w);
  const double members = static_cast<double>(members_.size());
  for_each_row_block(rows, kBlock, [&](size_t r0, size_t m, const RowBatch& sub) {
    // Cleared for each block because members add into acc rather than overwrite it.
    std::fill(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(m * w), 0.0);
    for (const auto& member : members_) {
      if (proba) member->add_proba(sub, acc.data());
      else member->add_predictions(sub, acc.data());
    }
    // Turns the sums into means: three members giving 0.2, 0.5 and 0.8 average to 0.5.
    for (size_t q = 0; q < m * w; ++q) acc[q] /= members;
    finish(r0, m, acc.data());
  });
}

void ForestRawPredictor::predict(const RowBatch& rows, double* out) const {
  if (!classification_) {
    accumulate_blocks(rows, false, [&](size_t r0, size_t m, const double* avg) { std::copy_n(avg, m, out + r0); });
    return;
  }
  accumulate_blocks(rows, true, [&](size_t r0, size_t m, const double* avg) {
    // Each row's label is the argmax over its width_ averaged probabilities.
    for (size_t q = 0; q < m; ++q) out[r0 + q] = labels_[argmax_total_order(avg + q * width_, width_)];
  });
}

void ForestRawPredictor::predict_proba(const RowBatch& rows, double* out) const {
  // The averaged probabilities are copied to out, width_ values per row.
  accumulate_blocks(rows, true,
                    [&](size_t r0, size_t m, const double* avg) { std::copy_n(avg, m * width_, out + r0 * width_); });
}

}  // namespace kestrune
