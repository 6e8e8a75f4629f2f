// RawPredictor: a single tree lowered once into a form that walks raw float rows directly,
// so Model::predict_rows neither transposes nor bins its input.
//
// Glossary
//   upper bound (ub)  for a numeric split at threshold bin t, "bin(v) <= t" holds exactly
//                     when "v <= ub": ub is the upper bound of the last boundary whose bin
//                     is <= t, +inf when that is the last boundary (or there are none), and
//                     NaN when no boundary qualifies (v <= NaN is always false)
//   missing           a NaN raw value; tested before the threshold
//   binary feature    code 1 for a raw value v > 0, 0 for any other number, missing for NaN
//                     (the table path's codes): a split at bin 0 becomes "v <= 0", an
//                     oblique projection reads the code, not the value
//
// Trees made only of axis-aligned splits are also laid out branch-free: a leaf points to
// itself on every side, a split whose missing rows stop there sends them to an extra leaf
// that answers with the split's prediction, so every row takes exactly `depth` steps of
// "child[missing ? 2 : v > ub]" and several rows can be walked in lockstep.
//
// The equivalence needs boundary lists ascending in bin and upper bound, without NaN bounds,
// and a missing bin that no value can take; models that break this are not lowered and keep
// the binned InferenceTable path, which stays the reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"
#include "data/row_batch.h"
#include "predict/inference_input.h"
#include "tree/classifier_model.h"
#include "tree/regressor_model.h"

namespace kestrune {

class RawPredictor {
 public:
  // Null when the tree cannot be lowered exactly.
  static std::shared_ptr<const RawPredictor> lower(const DecisionTreeClassifier& tree);
  static std::shared_ptr<const RawPredictor> lower(const DecisionTreeRegressor& tree);
  // The same with the preprocessing given apart (ensemble members share their model's list).
  static std::shared_ptr<const RawPredictor> lower(const DecisionTreeClassifier& tree,
                                                   const std::vector<FeaturePreprocessing>& preprocessing);
  static std::shared_ptr<const RawPredictor> lower(const DecisionTreeRegressor& tree,
                                                   const std::vector<FeaturePreprocessing>& preprocessing);

  // The check of InferenceTable::from_rows: every row holds one value per feature (any
  // number is valid at a binary feature).
  Result<Unit, PredictError> validate(const RowBatch& rows) const;
  // Predictions of validated rows into out[0 .. n_rows).
  void predict(const RowBatch& rows, double* out) const;
  // Probability rows of validated rows into out[r * width ..] (classification trees only).
  void predict_proba(const RowBatch& rows, double* out) const;
  // Adds each validated row's probability row into acc[r * width ..] (forests sum their members
  // this way: the same additions, in the same order, as summing predict_proba's rows).
  void add_proba(const RowBatch& rows, double* acc) const;
  // Adds each validated row's prediction into acc[r].
  void add_predictions(const RowBatch& rows, double* acc) const;
  size_t width() const { return width_; }
  ~RawPredictor();

  struct Node;
  struct Multiway;
  struct Level;
  struct FlatNode;

 private:
  RawPredictor() = default;
  template <typename Row>
  uint32_t terminal(const Row& x) const;
  template <typename Emit>
  void for_each_terminal(const RowBatch& rows, Emit&& emit) const;
  template <typename Emit>
  void flat_walk(const RowBatch& rows, Emit&& emit) const;
  void build_flat();

  // Oblique projections read a binary feature's code (0 or 1), as the table path does.
  double projection_input(uint32_t f, double v) const { return binary_[f] && v == v ? (v > 0.0 ? 1.0 : 0.0) : v; }

  size_t n_features_ = 0;
  std::vector<uint8_t> binary_;  // per feature: 1 when binary
  std::vector<FeaturePreprocessing> preprocessing_;
  bool oblivious_ = false;
  uint32_t root_ = 0;
  std::vector<Node> nodes_;
  std::vector<Multiway> multiway_;
  std::vector<ObliqueSplitChoice> oblique_;
  std::vector<Level> levels_;
  std::vector<double> values_;  // per node (standard) or per leaf (oblivious)
  std::vector<double> probs_;   // classification: width_ entries per node or leaf
  size_t width_ = 0;
  // Axis-only trees also get a branch-free form walked a fixed number of steps (below).
  std::vector<FlatNode> flat_;
  std::vector<uint32_t> flat_out_;  // flat node -> entry of values_ / probs_
  uint32_t flat_steps_ = 0;

  friend struct RawLowering;
};

}  // namespace kestrune
