// Models for the IR tests: trained trees on data with missing values, and hand-made trees of
// the node kinds the learners do not grow here (multiway, oblique, oblivious).
#pragma once

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "data/row_batch.h"
#include "data/table.h"
#include "predict/model.h"
#include "tree/learners/classifier.h"
#include "tree/learners/regressor.h"
#include "test_tree_nodes.h"

namespace kestrune::ir_testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using D = MissingBranchDirection;

struct Data {
  std::vector<std::vector<double>> rows;
  std::vector<double> classes, values;
};

// Five features: three numeric with about 10% missing values, one binary with missing
// values, one numeric with four distinct values and no missing values.
inline Data make_data(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> die(0, 9);
  Data d;
  for (size_t r = 0; r < n; ++r) {
    std::vector<double> row(5);
    for (size_t f = 0; f < 3; ++f) row[f] = die(rng) == 0 ? kNaN : normal(rng);
    row[3] = die(rng) == 0 ? kNaN : static_cast<double>(die(rng) % 2);
    row[4] = static_cast<double>(die(rng) % 4);
    // Missing values carry signal, so the learners send them one way or the other.
    const double signal = (std::isnan(row[0]) ? 1.5 : std::sin(2.0 * row[0])) + (row[3] == 1.0 ? 0.7 : -0.2) +
                          0.3 * row[4] + (std::isnan(row[1]) ? -1.0 : row[1] * 0.5) + 0.2 * normal(rng);
    d.classes.push_back(signal > 0.8 ? 2.0 : signal > 0.0 ? 1.0 : -0.5);
    d.values.push_back(signal);
    d.rows.push_back(std::move(row));
  }
  return d;
}

// Rows that reach every corner: NaN in each feature and in pairs, values beyond the
// training range, exact boundary values.
inline std::vector<std::vector<double>> probe_rows(size_t n, uint64_t seed) {
  std::vector<std::vector<double>> rows = make_data(n, seed).rows;
  for (size_t f = 0; f < 5; ++f) {
    std::vector<double> row{0.1, -0.2, 0.3, 1.0, 2.0};
    row[f] = kNaN;
    rows.push_back(row);
  }
  rows.push_back({kNaN, kNaN, kNaN, kNaN, 1.0});
  rows.push_back({1e300, -1e300, 0.0, 0.0, 3.0});
  rows.push_back({-1e300, 1e300, -0.0, 1.0, 0.0});
  return rows;
}

inline bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

inline FeaturePreprocessing numeric(std::vector<std::pair<uint16_t, double>> bounds, uint16_t missing = 128) {
  std::vector<NumericBinBoundary> b;
  for (auto [bin, ub] : bounds) b.push_back({bin, ub});
  return FeaturePreprocessing::numeric(std::move(b), missing);
}

// Three features: f0 numeric (bins 0..3), f1 binary, f2 numeric (bins 0..2).
inline std::vector<FeaturePreprocessing> small_preprocessing() {
  return {numeric({{0, -1.0}, {1, 0.0}, {2, 1.0}, {3, 2.0}}), FeaturePreprocessing::binary(),
          numeric({{0, 10.0}, {1, 20.0}, {2, 30.0}})};
}

inline NodeSpec cleaf(uint32_t cls, std::vector<uint64_t> counts) {
  NodeSpec n;
  n.kind = NodeKind::Leaf;
  n.class_index = cls;
  n.class_counts = std::move(counts);
  for (uint64_t c : n.class_counts) n.sample_count += c;
  return n;
}

inline NodeSpec csplit(NodeKind kind, uint32_t left, uint32_t right, std::vector<uint64_t> counts) {
  NodeSpec n = cleaf(0, std::move(counts));
  n.class_index = predicted_class(n.class_counts.data(), n.class_counts.size());
  n.kind = kind;
  n.left_child = left;
  n.right_child = right;
  n.impurity = 0.5;
  n.gain = 0.125;
  return n;
}

inline DecisionTreeClassifier classifier_shell(TreeType type) {
  DecisionTreeClassifier t;
  t.class_labels = {-1.0, 0.0, 2.5};
  t.preprocessing = small_preprocessing();
  t.n_features = 3;
  t.canaries = 1;
  t.tree_type = type;
  t.criterion = type == TreeType::Id3 || type == TreeType::C45 ? Criterion::Entropy : Criterion::Gini;
  return t;
}

// Root: numeric split on f0 at bin 1 (missing -> Node); left: boolean split on f1
// (missing -> Left); right: numeric split on f2 at bin 7, a bin f2 does not list
// (missing -> Right).
inline DecisionTreeClassifier binary_classifier() {
  DecisionTreeClassifier t = classifier_shell(TreeType::Cart);
  std::vector<NodeSpec> n;
  n.push_back(cleaf(0, {5, 1, 0}));  // 0
  n.push_back(cleaf(1, {0, 4, 1}));  // 1
  n.push_back(csplit(NodeKind::BinarySplit, 0, 1, {5, 5, 1}));  // 2
  n[2].feature_index = 1;
  n[2].missing_direction = D::Left;
  n.push_back(cleaf(2, {0, 1, 6}));  // 3
  n.push_back(cleaf(0, {2, 0, 0}));  // 4
  n.push_back(csplit(NodeKind::BinarySplit, 3, 4, {2, 1, 6}));  // 5
  n[5].feature_index = 2;
  n[5].threshold_bin = 7;
  n[5].missing_direction = D::Right;
  n.push_back(csplit(NodeKind::BinarySplit, 2, 5, {7, 6, 7}));  // 6 root
  n[6].feature_index = 0;
  n[6].threshold_bin = 1;
  n[6].missing_direction = D::Node;
  t.structure.nodes = class_nodes(n);
  t.structure.root = 6;
  return t;
}

// Id3 tree: root multiway on f0 with branches at bins 0, 2, 3 (bin 1 unmatched) and the
// missing rows joining bin 2; child at bin 3 is a multiway on the binary f1 without a
// missing child.
inline DecisionTreeClassifier multiway_classifier() {
  DecisionTreeClassifier t = classifier_shell(TreeType::Id3);
  std::vector<NodeSpec> n;
  n.push_back(cleaf(0, {3, 0, 0}));  // 0
  n.push_back(cleaf(1, {0, 3, 1}));  // 1
  n.push_back(cleaf(2, {0, 0, 2}));  // 2
  n.push_back(cleaf(1, {1, 2, 0}));  // 3
  NodeSpec inner = csplit(NodeKind::MultiwaySplit, kNoNode, kNoNode, {1, 2, 2});
  inner.feature_index = 1;
  inner.branches = {{0, 2}, {1, 3}};
  n.push_back(inner);  // 4
  NodeSpec root = csplit(NodeKind::MultiwaySplit, kNoNode, kNoNode, {4, 5, 3});
  root.feature_index = 0;
  root.branches = {{0, 0}, {2, 1}, {3, 4}};
  root.missing_child = 1;
  n.push_back(root);  // 5
  t.structure.nodes = class_nodes(n);
  t.structure.root = 5;
  return t;
}

// Cart tree whose root is an oblique split on (f0, f2) with directions (Left, Node).
inline DecisionTreeClassifier oblique_classifier() {
  DecisionTreeClassifier t = classifier_shell(TreeType::Cart);
  std::vector<NodeSpec> n;
  n.push_back(cleaf(0, {4, 1, 0}));
  n.push_back(cleaf(2, {0, 1, 5}));
  NodeSpec root = csplit(NodeKind::ObliqueSplit, 0, 1, {4, 2, 5});
  root.oblique.features = {0, 2};
  root.oblique.weights = {0.6, -0.8};
  root.oblique.missing = {D::Left, D::Node};
  root.oblique.threshold = -7.25;
  root.oblique.score = root.gain;
  n.push_back(root);
  t.structure.nodes = class_nodes(n);
  t.structure.root = 2;
  return t;
}

inline std::vector<ObliviousSplit> three_levels() {
  // f1 (binary), f0 at bin 1, f2 at bin 0.
  return {{1, 20, 0.6, 0.1, 0}, {0, 20, 0.6, 0.05, 1}, {2, 20, 0.6, 0.02, 0}};
}

inline DecisionTreeClassifier oblivious_classifier() {
  DecisionTreeClassifier t = classifier_shell(TreeType::Oblivious);
  t.structure.oblivious = true;
  auto& s = t.structure.levels;
  s.levels = three_levels();
  for (uint32_t i = 0; i < 8; ++i) {
    std::vector<uint64_t> counts{i % 3, (i * 5) % 4, i == 6 ? 0u : 1u};
    if (i == 6) counts = {0, 0, 0};  // an empty leaf keeps its parent's class
    s.leaf_classes.push_back(i == 6 ? 1 : predicted_class(counts.data(), 3));
    s.leaf_sample_counts.push_back(counts[0] + counts[1] + counts[2]);
    s.leaf_class_counts.push_back(counts);
  }
  return t;
}

inline NodeSpec rleaf(double value, uint64_t n) {
  NodeSpec r;
  r.kind = NodeKind::Leaf;
  r.value = value;
  r.sample_count = n;
  r.variance = n > 0 ? std::optional<double>(0.25 * static_cast<double>(n)) : std::nullopt;
  return r;
}

inline DecisionTreeRegressor regressor_shell(TreeType type, Criterion c) {
  DecisionTreeRegressor t;
  t.preprocessing = small_preprocessing();
  t.n_features = 3;
  t.canaries = 2;
  t.tree_type = type;
  t.criterion = c;
  t.options.max_depth = 5;
  t.options.min_samples_leaf = 2;
  return t;
}

// Root oblique split on (f2, f0) with directions (Right, Left); left child a numeric split
// on f0 with direction Node; both split nodes carry their own values.
inline DecisionTreeRegressor oblique_regressor() {
  DecisionTreeRegressor t = regressor_shell(TreeType::Randomized, Criterion::Median);
  std::vector<NodeSpec> n;
  n.push_back(rleaf(-1.5, 3));
  n.push_back(rleaf(0.1, 4));
  NodeSpec a = rleaf(-0.7, 7);
  a.kind = NodeKind::BinarySplit;
  a.feature_index = 0;
  a.threshold_bin = 2;
  a.missing_direction = D::Node;
  a.left_child = 0;
  a.right_child = 1;
  a.impurity = 3.5;
  a.gain = 1.25;
  n.push_back(a);
  n.push_back(rleaf(4.0, 0));  // an empty leaf (no variance)
  NodeSpec root = rleaf(1e-7, 7);
  root.kind = NodeKind::ObliqueSplit;
  root.oblique.features = {2, 0};
  root.oblique.weights = {0.28, 0.96};
  root.oblique.missing = {D::Right, D::Left};
  root.oblique.threshold = 5.5;
  root.left_child = 2;
  root.right_child = 3;
  root.impurity = 9.0;
  root.gain = 2.0;
  root.oblique.score = 2.0;
  n.push_back(root);
  t.structure.nodes = value_nodes(n);
  t.structure.root = 4;
  return t;
}

inline DecisionTreeRegressor oblivious_regressor() {
  DecisionTreeRegressor t = regressor_shell(TreeType::Oblivious, Criterion::Mean);
  t.structure.oblivious = true;
  auto& s = t.structure.levels;
  s.levels = three_levels();
  for (size_t i = 0; i < 8; ++i) {
    s.leaf_values.push_back(i == 5 ? -0.0 : 0.1 * static_cast<double>(i) - 0.3);
    s.leaf_sample_counts.push_back(i == 2 ? 0 : i + 1);
    s.leaf_variances.push_back(i == 2 ? std::nullopt : std::optional<double>(0.01 * static_cast<double>(i)));
  }
  return t;
}

}  // namespace kestrune::ir_testing
