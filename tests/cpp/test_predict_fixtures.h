// Hand-made trees and preprocessing lists for the prediction tests.
#pragma once

#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "data/row_batch.h"
#include "predict/inference_input.h"
#include "predict/model.h"
#include "tree/learners/classifier.h"
#include "tree/learners/regressor.h"
#include "test_tree_nodes.h"

namespace kestrune::testing {

// Shorthands for test inputs; in the binning tests a NaN value lands in the feature's missing bin.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Copies the (bin, upper bound) pairs in the order given, without sorting or checking them, so
// tests can build unsorted lists, lists with NaN bounds or bin numbers that skip. For example,
// numeric({{0, 1.0}, {3, 2.0}}, 4) gives two boundaries whose bins are 0 and 3, and a missing bin
// of 4.
inline FeaturePreprocessing numeric(std::vector<std::pair<uint16_t, double>> bounds, uint16_t missing = 128) {
  std::vector<NumericBinBoundary> b;
  for (auto [bin, ub] : bounds) b.push_back({bin, ub});
  return FeaturePreprocessing::numeric(std::move(b), missing);
}

// Adds each class count to sample_count, so counts {3, 5} add 8 samples; class_index is taken as
// given and is not checked against the counts.
inline NodeSpec class_leaf(uint32_t cls, std::vector<uint64_t> counts) {
  NodeSpec n;
  n.kind = NodeKind::Leaf;
  n.class_index = cls;
  n.class_counts = std::move(counts);
  for (uint64_t c : n.class_counts) n.sample_count += c;
  return n;
}

inline NodeSpec class_split(uint32_t feature, uint16_t threshold, MissingBranchDirection dir, uint32_t left,
                            uint32_t right, std::vector<uint64_t> counts) {
  // Starting from a leaf reuses its class counts and sample total; the fields below then turn it
  // into a split.
  NodeSpec n = class_leaf(0, std::move(counts));
  n.class_index = predicted_class(n.class_counts.data(), n.class_counts.size());  // as the learners set it
  n.kind = NodeKind::BinarySplit;
  n.feature_index = feature;
  n.threshold_bin = threshold;
  n.missing_direction = dir;
  n.left_child = left;
  n.right_child = right;
  return n;
}

// Entries at the same position belong together: feature f0 has weight w0 and missing direction d0,
// and f1 has w1 and d1.
inline ObliqueSplitChoice oblique(uint32_t f0, uint32_t f1, double w0, double w1, double threshold,
                                  MissingBranchDirection d0, MissingBranchDirection d1) {
  ObliqueSplitChoice c;
  c.features = {f0, f1};
  c.weights = {w0, w1};
  c.missing = {d0, d1};
  c.threshold = threshold;
  return c;
}

inline NodeSpec reg_leaf(double value) {
  NodeSpec n;
  n.kind = NodeKind::Leaf;
  n.value = value;
  return n;
}

// The value stays on the split node as well as in the leaves, as it does for reg_leaf.
inline NodeSpec reg_split(uint32_t feature, uint16_t threshold, MissingBranchDirection dir, uint32_t left,
                                uint32_t right, double value) {
  NodeSpec n = reg_leaf(value);
  n.kind = NodeKind::BinarySplit;
  n.feature_index = feature;
  n.threshold_bin = threshold;
  n.missing_direction = dir;
  n.left_child = left;
  n.right_child = right;
  return n;
}

// The caller builds the choice with oblique(); the node's value is kept as it is in reg_split.
inline NodeSpec reg_oblique(ObliqueSplitChoice c, uint32_t left, uint32_t right, double value) {
  NodeSpec n = reg_leaf(value);
  n.kind = NodeKind::ObliqueSplit;
  n.oblique = c;
  n.left_child = left;
  n.right_child = right;
  return n;
}

// The root index is nodes.size() - 1, so callers list children before parents, end with the root,
// and must pass at least one node. n_features is the length of the preprocessing list.
inline DecisionTreeClassifier classifier(std::vector<NodeSpec> nodes, std::vector<double> labels,
                                         std::vector<FeaturePreprocessing> pre) {
  DecisionTreeClassifier t;
  t.structure.root = static_cast<uint32_t>(nodes.size() - 1);
  t.structure.nodes = class_nodes(nodes);
  t.class_labels = std::move(labels);
  t.n_features = pre.size();
  t.preprocessing = std::move(pre);
  return t;
}

// Uses the same rule that the last node is the root; the tree is built through from_ir_parts with
// Cart, Mean and default TreeOptions.
inline DecisionTreeRegressor regressor(std::vector<NodeSpec> nodes, std::vector<FeaturePreprocessing> pre) {
  RegressionTreeStructure s;
  s.root = static_cast<uint32_t>(nodes.size() - 1);
  s.nodes = value_nodes(nodes);
  const size_t n = pre.size();
  return DecisionTreeRegressor::from_ir_parts(TreeType::Cart, Criterion::Mean, std::move(s), TreeOptions{}, n,
                                              std::move(pre), 0);
}

// Same value, NaN equal to NaN, -0 distinct from +0.
inline bool same_value(double a, double b) {
  // NaN is tested first because two NaNs can differ in their bits. Otherwise the whole bit pattern
  // must match, so 0.0 against -0.0 gives false, since only the sign bit differs.
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

}  // namespace kestrune::testing

namespace kestrune::testing {

// Predictions of one model by the three roads that must agree: the per-row walk of the
// tree on a binned InferenceTable, the batch walk (predict_table) and predict_rows.
struct ThreeWay {
  // A vector stays empty when its road fails: all three do when the table cannot be built, and
  // only rows does when predict_rows fails.
  std::vector<double> per_row, batch, rows;
};

inline ThreeWay predict_three_ways(const Model& model, const std::vector<std::vector<double>>& rows) {
  ThreeWay out;
  // The table is binned with the model's own preprocessing, so both the per-row and batch roads
  // read the same bins.
  auto table = InferenceTable::from_rows(RowBatch::from_rows(rows), model.preprocessing());
  if (!table.ok()) return out;
  const DataView view = table->resolve();
  // The branch is chosen per tree type at compile time; only single trees get a separate per-row
  // walk.
  std::visit(
      [&](const auto& tree) {
        if constexpr (std::is_same_v<std::decay_t<decltype(tree)>, RandomForest>) {
          out.per_row = tree.predict_table(*table);  // a forest has no row walk of its own
        } else if constexpr (std::is_same_v<std::decay_t<decltype(tree)>, GradientBoostedTrees>) {
          out.per_row = model.predict_table(*table);  // nor has a boosted model
        } else {
          // One prediction per row of the resolved view, in row order, so index r matches row r of
          // the other two vectors.
          for (size_t r = 0; r < view.n_rows; ++r) out.per_row.push_back(tree.predict_row(view, r));
        }
      },
      model.variant());
  out.batch = model.predict_table(*table);
  // A second RowBatch is built from the raw rows, so this road runs validation and binning on its
  // own.
  auto direct = model.predict_rows(RowBatch::from_rows(rows));
  if (direct.ok()) out.rows = *direct;
  return out;
}

// Probability rows the same three ways (classification trees only), flattened.
inline ThreeWay predict_proba_three_ways(const Model& model, const std::vector<std::vector<double>>& rows) {
  ThreeWay out;
  // Throws std::bad_variant_access if the model does not hold a DecisionTreeClassifier.
  const auto& tree = std::get<DecisionTreeClassifier>(model.variant());
  auto table = InferenceTable::from_rows(RowBatch::from_rows(rows), model.preprocessing());
  if (!table.ok()) return out;
  const DataView view = table->resolve();
  // w is the number of classes, and row r fills slots [r*w, r*w + w). For example, 3 rows of 2
  // classes fill 6 slots, and row 1 writes slots 2 and 3.
  const size_t w = tree.class_labels.size();
  out.per_row.resize(view.n_rows * w);
  for (size_t r = 0; r < view.n_rows; ++r) tree.predict_proba_row(view, r, &out.per_row[r * w]);
  auto batch = model.predict_proba_table(*table);
  // The batch and rows vectors stay empty when their calls fail, while per_row is already filled.
  if (batch.ok()) out.batch = batch->values;
  auto direct = model.predict_proba_rows(RowBatch::from_rows(rows));
  if (direct.ok()) out.rows = direct->values;
  return out;
}

}  // namespace kestrune::testing
