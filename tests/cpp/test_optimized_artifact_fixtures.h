// Models of every kind with hand-lowered runtimes (one per runtime layout), and helpers that
// compose artifacts item by item, so tests can write what the encoder never would.
#pragma once

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ir/model_ir.h"
#include "optimized/artifact.h"
#include "optimized/artifact_codec.h"
#include "optimized/cbor_writer.h"
#include "test_ir_fixtures.h"

namespace kestrune::artifact_testing {

using namespace ir_testing;
using BNode = OptimizedBinaryClassifierNode;
using RNode = OptimizedBinaryRegressorNode;
using CNode = OptimizedClassifierNode;

struct Case {
  // Key that case_named matches exactly; when two cases share a name, the first one in
  // every_layout wins.
  std::string name;
  Model model;
  // Hand-lowered runtime for `model`; nothing in these helpers checks the two against each other.
  OptimizedRuntime runtime;
  // Written as the artifact's feature_projection. The runtime's feature indices count positions in
  // this list, so with {0, 2} index 1 reads model feature 2.
  std::vector<size_t> projection;
};

// Column i is the probability of class_labels[i], in the {-1.0, 0.0, 2.5} order that every
// classifier case here uses.
inline ProbabilityRow row(double a, double b, double c) { return {a, b, c}; }

// binary_classifier(): root f0 <= 1 (missing: the node), left f1 (missing left), right f2 <= 7
// (missing right); the busier child follows its parent.
inline runtime::BinaryClassifier binary_classifier_runtime() {
  runtime::BinaryClassifier r;
  r.class_labels = {-1.0, 0.0, 2.5};
  // Slots are in pre-order: a branch's fall-through child is the next slot and jump_index names
  // the other, so node 0 jumps to 4, node 1 to 3 and node 4 to 6. Node 1's missing target 2 is its
  // fall-through child and node 4's missing target 6 is its jump child, matching "missing left"
  // and "missing right" above. Node 0 has no missing target and carries a row instead.
  r.nodes = {
      {BNode::Branch{0, 1, 4, true, 128, std::nullopt, row(0.35, 0.3, 0.35)}},
      {BNode::Branch{1, 0, 3, true, 2, 2, std::nullopt}},
      {BNode::Leaf{row(5.0 / 6.0, 1.0 / 6.0, 0.0)}},
      {BNode::Leaf{row(0.0, 0.8, 0.2)}},
      {BNode::Branch{2, 7, 6, true, 128, 6, std::nullopt}},
      {BNode::Leaf{row(0.0, 1.0 / 7.0, 6.0 / 7.0)}},
      {BNode::Leaf{row(1.0, 0.0, 0.0)}},
  };
  return r;
}

// oblique_classifier(): an oblique root on (f0, f2) whose right child is busier.
inline runtime::BinaryClassifier oblique_classifier_runtime() {
  runtime::BinaryClassifier r;
  r.class_labels = {-1.0, 0.0, 2.5};
  BNode::ObliqueBranch o;
  // Weights, and the missing directions below, pair with feature_indices by position: f0 takes 0.6
  // and Left, f2 takes -0.8 and Node.
  o.feature_indices = {0, 2};
  o.weights = {0.6, -0.8};
  o.missing_directions = {D::Left, D::Node};
  o.threshold = -7.25;
  // Node 1 is the fall-through child and node 2 the jump child, so the list ends at slot 2.
  o.jump_index = 2;
  o.jump_if_greater = false;
  // The three elevenths sum to 1, like every row in these fixtures.
  o.missing = row(4.0 / 11.0, 2.0 / 11.0, 5.0 / 11.0);
  r.nodes = {{o}, {BNode::Leaf{row(0.0, 1.0 / 6.0, 5.0 / 6.0)}}, {BNode::Leaf{row(0.8, 0.2, 0.0)}}};
  return r;
}

// multiway_classifier() in its own node order, with node 3 turned into a binary node so the
// layout shows all three node kinds.
inline runtime::StandardClassifier standard_classifier_runtime() {
  runtime::StandardClassifier r;
  r.class_labels = {-1.0, 0.0, 2.5};
  // The root is the last slot because nodes are listed children first. The decoder checks that
  // root and every child index fall inside the six nodes.
  r.root = 5;
  CNode::Binary b{2, 1, {0, 2}, 128, 0, row(0.25, 0.5, 0.25)};
  CNode::Multiway inner{1, {2, 3}, 1, 2, std::nullopt, row(0.2, 0.4, 0.4)};
  // child_lookup has max_bin_index + 1 = 4 entries, one per bin 0..3. Bin 1 maps to kNoBranch, and
  // bins 0, 2 and 3 lead to nodes 0, 1 and 4.
  CNode::Multiway root{0, {0, kNoBranch, 1, 4}, 3, 128, 1, row(4.0 / 12.0, 5.0 / 12.0, 3.0 / 12.0)};
  // Leaf 0 is a child of both node 5 and node 3, and leaf 2 of both node 4 and node 3, so children
  // are shared across parents rather than duplicated.
  r.nodes = {{CNode::Leaf{row(1.0, 0.0, 0.0)}}, {CNode::Leaf{row(0.0, 0.75, 0.25)}},
             {CNode::Leaf{row(0.0, 0.0, 1.0)}}, {b}, {inner}, {root}};
  return r;
}

inline runtime::ObliviousClassifier oblivious_classifier_runtime() {
  runtime::ObliviousClassifier r;
  r.class_labels = {-1.0, 0.0, 2.5};
  // Three levels, each with one feature and one threshold bin, need 2^3 = 8 leaves.
  r.feature_indices = {1, 0, 2};
  r.threshold_bins = {0, 1, 0};
  // Every leaf holds the same row except leaf 6, whose row is all zeros.
  for (int i = 0; i < 8; ++i) r.leaf_values.push_back(i == 6 ? row(0, 0, 0) : row(0.5, 0.25, 0.25));
  return r;
}

// oblique_regressor(): an oblique root on (f2, f0), a numeric split below it; `f2` is the
// position of feature 2 in the projection.
inline runtime::BinaryRegressor oblique_regressor_runtime(uint64_t f2 = 2) {
  runtime::BinaryRegressor r;
  RNode::ObliqueBranch o;
  // `f2` comes first, so weight 0.28 and direction Right apply to it, and 0.96 and Left apply to
  // feature 0.
  o.feature_indices = {f2, 0};
  o.weights = {0.28, 0.96};
  o.missing_directions = {D::Right, D::Left};
  o.threshold = 5.5;
  // Slot 4 skips the numeric branch at slot 1 and its two leaves at slots 2 and 3.
  o.jump_index = 4;
  o.jump_if_greater = true;
  o.missing = 1e-7;
  // The numeric branch reads feature 0 and jumps to slot 3, with leaf 2 as its fall-through child.
  r.nodes = {{o}, {RNode::Branch{0, 2, 3, false, 128, std::nullopt, -0.7}}, {RNode::Leaf{0.1}}, {RNode::Leaf{-1.5}},
             {RNode::Leaf{4.0}}};
  return r;
}

inline runtime::ObliviousRegressor oblivious_regressor_runtime() {
  runtime::ObliviousRegressor r;
  r.feature_indices = {1, 0, 2};
  r.threshold_bins = {0, 1, 0};
  // Leaf i holds 0.1 * i - 0.3, so leaf 0 is -0.3 and leaf 7 is 0.4, up to rounding. Leaf 5 would
  // be 0.2 but holds negative zero instead.
  for (int i = 0; i < 8; ++i) r.leaf_values.push_back(i == 5 ? -0.0 : 0.1 * i - 0.3);
  return r;
}

inline DecisionTreeRegressor single_leaf_regressor(double value) {
  DecisionTreeRegressor t = regressor_shell(TreeType::Randomized, Criterion::Mean);
  t.structure.nodes = value_nodes({rleaf(value, 10)});
  t.structure.root = 0;
  return t;
}

// The forest starts with no trees; every_layout appends them and builds the matching
// ForestClassifier or ForestRegressor runtime.
inline RandomForest forest_shell(Task task, TreeType type, Criterion criterion) {
  RandomForest f;
  f.task = task;
  f.tree_type = type;
  f.criterion = criterion;
  f.feature_preprocessing = small_preprocessing();
  f.num_features = 3;
  f.max_features = 2;
  f.seed = 7;
  return f;
}

// Trees, tree weights, base scores, objective and class labels are left for the caller. The
// runtime built next to each shell must repeat the same weights and base scores.
inline GradientBoostedTrees boosting_shell(Task task, TreeType type) {
  GradientBoostedTrees g;
  g.task = task;
  g.tree_type = type;
  g.preprocessing = small_preprocessing();
  g.n_features = 3;
  g.canaries = 2;
  g.max_features = 3;
  g.learning_rate = 0.25;
  g.seed = 3;
  return g;
}

// Wraps any layout alternative into a runtime.
inline OptimizedRuntime rt(OptimizedRuntime::Layout l) { return OptimizedRuntime{std::move(l)}; }

// One-leaf BinaryRegressor, the lowering of single_leaf_regressor(v).
inline OptimizedRuntime leaf_runtime(double v) { return rt(runtime::BinaryRegressor{{{RNode::Leaf{v}}}}); }

// Poisson boosting: a BoostedRegressor that stores its exp link.
inline Case poisson_case() {
  GradientBoostedTrees g = boosting_shell(Task::Regression, TreeType::Oblivious);
  g.objective.objective = Objective::Poisson;
  g.trees = {oblivious_regressor(), oblivious_regressor()};
  g.tree_weights = {0.1, 0.3};
  g.base_scores = {0.75};
  runtime::BoostedRegressor r{
      {rt(oblivious_regressor_runtime()), rt(oblivious_regressor_runtime())}, {0.1, 0.3}, 0.75, Link::Exp};
  return {"BoostedPoissonRegressor", Model(std::move(g)), rt(std::move(r)), {0, 1, 2}};
}

// Softmax boosting of three classes, two rounds: trees 0 and 3 belong to class 0.
inline Case multiclass_case() {
  GradientBoostedTrees g = boosting_shell(Task::Classification, TreeType::Randomized);
  g.objective.objective = Objective::Softmax;
  // Trees go round by round, so tree i feeds class i mod 3. Tree 0 (oblique) and tree 3 (0.25) go
  // to class 0, trees 1 and 4 to class 1, and trees 2 and 5 to class 2.
  g.trees = {oblique_regressor(),          single_leaf_regressor(-0.125), single_leaf_regressor(0.5),
             single_leaf_regressor(0.25), oblique_regressor(),            single_leaf_regressor(-1.5)};
  g.tree_weights.assign(6, 0.25);
  g.base_scores = {-0.375, 0.0, 0.125};
  g.class_labels = std::vector<double>{-1.0, 0.0, 2.5};
  // The runtime lists the trees in the same interleaved order, with one 0.25 weight per tree and
  // one base score per class.
  runtime::BoostedMulticlassClassifier r{
      {rt(oblique_regressor_runtime()), leaf_runtime(-0.125), leaf_runtime(0.5), leaf_runtime(0.25),
       rt(oblique_regressor_runtime()), leaf_runtime(-1.5)},
      std::vector<double>(6, 0.25),
      {-0.375, 0.0, 0.125},
      {-1.0, 0.0, 2.5}};
  return {"BoostedMulticlassClassifier", Model(std::move(g)), rt(std::move(r)), {0, 1, 2}};
}

// One model per runtime layout; runtimes read every feature (projection 0, 1, 2).
inline std::vector<Case> every_layout() {
  std::vector<Case> cases;
  const std::vector<size_t> all{0, 1, 2};
  cases.push_back({"BinaryClassifier", Model(binary_classifier()), rt(binary_classifier_runtime()), all});
  cases.push_back({"ObliqueClassifier", Model(oblique_classifier()), rt(oblique_classifier_runtime()), all});
  cases.push_back({"StandardClassifier", Model(multiway_classifier()), rt(standard_classifier_runtime()), all});
  cases.push_back({"ObliviousClassifier", Model(oblivious_classifier()), rt(oblivious_classifier_runtime()), all});
  // This runtime reads only features 0 and 2, so its oblique node gets f2 = 1, the position of
  // feature 2 in {0, 2}.
  cases.push_back({"BinaryRegressor", Model(oblique_regressor()), rt(oblique_regressor_runtime(1)), {0, 2}});
  cases.push_back({"ObliviousRegressor", Model(oblivious_regressor()), rt(oblivious_regressor_runtime()), all});
  {
    RandomForest f = forest_shell(Task::Classification, TreeType::Cart, Criterion::Gini);
    f.trees.emplace_back(binary_classifier());
    f.trees.emplace_back(oblique_classifier());
    // Members follow the document's tree order, and the forest repeats the members' class labels.
    runtime::ForestClassifier r{{rt(binary_classifier_runtime()), rt(oblique_classifier_runtime())}, {-1.0, 0.0, 2.5}};
    cases.push_back({"ForestClassifier", Model(std::move(f)), rt(std::move(r)), all});
  }
  {
    RandomForest f = forest_shell(Task::Regression, TreeType::Randomized, Criterion::Median);
    f.trees.emplace_back(oblique_regressor());
    f.trees.emplace_back(single_leaf_regressor(2.5));
    // Default f2 = 2 because this case's projection keeps all three features.
    runtime::ForestRegressor r{{rt(oblique_regressor_runtime()), rt(runtime::BinaryRegressor{{{RNode::Leaf{2.5}}}})}};
    cases.push_back({"ForestRegressor", Model(std::move(f)), rt(std::move(r)), all});
  }
  {
    GradientBoostedTrees g = boosting_shell(Task::Classification, TreeType::Randomized);
    g.trees = {oblique_regressor(), single_leaf_regressor(-0.125)};
    g.tree_weights = {0.25, 0.25};
    g.base_scores = {-0.4054651081081644};
    g.objective.objective = Objective::Logloss;
    g.class_labels = std::vector<double>{0.0, 1.0};
    runtime::BoostedBinaryClassifier r{
        {rt(oblique_regressor_runtime()), rt(runtime::BinaryRegressor{{{RNode::Leaf{-0.125}}}})},
        {0.25, 0.25},
        -0.4054651081081644,
        {0.0, 1.0}};
    cases.push_back({"BoostedBinaryClassifier", Model(std::move(g)), rt(std::move(r)), all});
  }
  {
    GradientBoostedTrees g = boosting_shell(Task::Regression, TreeType::Oblivious);
    g.trees = {oblivious_regressor(), oblivious_regressor()};
    g.tree_weights = {0.1, 0.3};
    g.base_scores = {1.5};
    // Same numbers as poisson_case except the base score, and no link is given.
    runtime::BoostedRegressor r{{rt(oblivious_regressor_runtime()), rt(oblivious_regressor_runtime())}, {0.1, 0.3}, 1.5};
    cases.push_back({"BoostedRegressor", Model(std::move(g)), rt(std::move(r)), all});
  }
  cases.push_back(poisson_case());
  cases.push_back(multiclass_case());
  return cases;
}

inline Case case_named(const std::string& name) {
  // every_layout is rebuilt on each call, so the returned Case belongs to the caller, who may
  // change it freely.
  for (Case& c : every_layout())
    if (c.name == name) return std::move(c);
  // Aborts instead of returning an empty case, so a misspelt name stops the run.
  std::abort();
}

inline std::vector<uint8_t> header(uint16_t version = 1, uint16_t backend = 1) {
  // Four magic bytes, then version and backend as little-endian 16-bit values: version 1 becomes
  // 0x01, 0x00.
  return {'K', 'R', 'C', 'A', static_cast<uint8_t>(version & 0xFF), static_cast<uint8_t>(version >> 8),
          static_cast<uint8_t>(backend & 0xFF), static_cast<uint8_t>(backend >> 8)};
}

// An artifact written entry by entry: `entries` writes the payload map's content (it must
// announce `pairs` entries itself through w.map).
inline std::vector<uint8_t> compose(const std::function<void(cbor::CborWriter&)>& payload) {
  // The writer starts from header()'s eight bytes, so the payload callback writes only what
  // follows the header.
  cbor::CborWriter w(header(), 1 << 16);
  payload(w);
  return std::move(w).take();
}

inline void put_document(cbor::CborWriter& w, const Model& m) {
  // A truthy result from write_document is taken as failure; aborting keeps a half-written
  // document out of any test.
  if (artifact::write_document(w, model_to_ir(m))) std::abort();
}
inline void put_document(cbor::CborWriter& w, const ModelPackageIr& doc) {
  if (artifact::write_document(w, doc)) std::abort();
}
inline void put_projection(cbor::CborWriter& w, const std::vector<size_t>& p) {
  // A definite-length array of unsigned integers, with no range or order check, so tests can write
  // projections the decoder must refuse.
  w.array(p.size());
  for (size_t f : p) w.uint(f);
}

// The three entries in writing order, any runtime and projection (checked by nobody).
inline std::vector<uint8_t> artifact_of(const Model& m, const OptimizedRuntime& runtime,
                                        const std::vector<size_t>& projection) {
  return compose([&](cbor::CborWriter& w) {
    // Exactly three pairs: semantic_ir, runtime, feature_projection.
    w.map(3);
    w.text("semantic_ir");
    put_document(w, m);
    w.text("runtime");
    artifact::write_runtime(w, runtime);
    w.text("feature_projection");
    put_projection(w, projection);
  });
}

// Position of the first occurrence of `needle` in `bytes` (abort when absent).
inline size_t find_bytes(const std::vector<uint8_t>& bytes, std::string_view needle, size_t from = 0) {
  // The bound i + needle.size() <= bytes.size() keeps memcmp inside the buffer. An empty needle
  // matches at `from`.
  for (size_t i = from; i + needle.size() <= bytes.size(); ++i)
    if (std::memcmp(bytes.data() + i, needle.data(), needle.size()) == 0) return i;
  // An absent needle aborts, so a test never patches or measures at a wrong offset.
  std::abort();
}

}  // namespace kestrune::artifact_testing
