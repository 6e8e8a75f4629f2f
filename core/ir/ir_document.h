// The IR document: plain value records of the JSON intermediate representation of a model.
//
// Every record mirrors one JSON object; fields are declared in the order they are written.
// A tagged variant (an object whose first member names its kind) is a std::variant of one
// struct per kind; the tag text is fixed per struct (see kTag). Optional fields are
// std::optional and are written as null when absent. Text values stay text here: the
// records hold what a document says, and model import (model_ir.h) decides what it means.
//
// Glossary
//   node tree         a tree stored as a list of nodes addressed by node_id
//   oblivious levels  a tree whose every depth tests one split; leaves indexed by the bits
//   payload           what a leaf predicts: a class index (with its class value) or a value
//   stats             the training statistics of a node, level or leaf
//
// Members beyond the published format (readers that do not know them ignore them):
//   NumericBinThreshold / BooleanTest  missing_direction  where missing values go
//   BinaryBranch                       prediction         the split node's own payload
//   MultiwayBranchNode                 missing_child      the branch child taking missing values
//   InputSchema                        feature_names      the training input's column names
//   OutputSchema                       class_names        the string class labels, by class index
//   TrainingMetadata                   rounds_run,        boosting: rounds trained and why
//                                      stop_reason        training ended early (omitted when absent)
//   TrainingMetadata                   objective, alpha,  boosting: the objective when not the
//                                      l2_regularization, task's original one, its quantile, and
//                                      min_child_weight,  the tree settings that differ from their
//                                      min_gain_to_split, defaults (each omitted when absent)
//                                      max_leaves
//   Aggregation                        base_scores,       softmax boosting: one base score per
//                                      tree_classes       class, and the class of every tree
//                                                         (omitted for every other model)
//   NodeStats                          weight,            a tree trained with row weights: the
//                                      class_weights      weight of the node's rows and, for
//                                                         classification, of each class (omitted
//                                                         for trees trained without weights)
// They make an export -> import round trip lossless; see model_ir.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vocabulary/training_metadata.h"

namespace kestrune::ir {

inline constexpr const char* kIrVersion = "1.0.0";
// The version of documents whose predictions need a link that readers of version 1.0.0 do
// not know (exp, softmax): those readers never looked at the aggregation kind, so they would
// read such a model as a plain sum (or a sigmoid) instead of refusing it. Weighted classifiers
// take it too: their probabilities are shares of the class weights, which those readers would
// skip for the row counts. Every other document keeps version 1.0.0; this library reads both.
inline constexpr const char* kIrVersionNewLinks = "1.1.0";
inline constexpr const char* kFormatName = "kestrune-ir";
inline constexpr const char* kLibraryName = "kestrune-core";
inline constexpr const char* kLibraryVersion = "0.5.3";

struct ProducerMetadata {
  std::string library;          // "kestrune-core"
  std::string library_version;  // "0.5.3"
  std::string language;         // "cpp"
  std::string platform;         // processor architecture of the writing build
  bool operator==(const ProducerMetadata&) const = default;
};

// ---- leaves and statistics ----

struct ClassIndexLeaf {
  static constexpr const char* kTag = "class_index";
  uint64_t class_index = 0;  // position in the model's class list
  double class_value = 0.0;  // the class's value
  bool operator==(const ClassIndexLeaf&) const = default;
};
struct RegressionValueLeaf {
  static constexpr const char* kTag = "regression_value";
  double value = 0.0;
  bool operator==(const RegressionValueLeaf&) const = default;
};
using LeafPayload = std::variant<ClassIndexLeaf, RegressionValueLeaf>;  // tag key "prediction_kind"

struct NodeStats {
  uint64_t sample_count = 0;
  std::optional<double> impurity;
  std::optional<double> gain;
  std::optional<std::vector<uint64_t>> class_counts;  // classification only
  std::optional<double> variance;                     // regression only
  // Extra members, last, present only in trees trained with row weights and then on every
  // node and leaf (oblivious levels keep none). Absent, they are omitted rather than null, so
  // the document of an unweighted model keeps its bytes. The counts above stay row counts.
  std::optional<double> weight;                       // the weight of the node's training rows
  std::optional<std::vector<double>> class_weights;   // classification: K, by class index
  bool operator==(const NodeStats&) const = default;
};

// ---- node trees ----

struct NumericBinThreshold {
  static constexpr const char* kTag = "numeric_bin_threshold";
  uint64_t feature_index = 0;
  std::string feature_name;                    // "f" + index
  std::string op = "<=";                       // member "operator"
  uint16_t threshold_bin = 0;                  // bin <= threshold_bin goes left
  std::optional<double> threshold_upper_bound; // upper bound of that bin, when listed
  std::string comparison_dtype = "uint16";
  std::optional<std::string> missing_direction;  // "left" | "right" | "node"
  bool operator==(const NumericBinThreshold&) const = default;
};
struct BooleanTest {
  static constexpr const char* kTag = "boolean_test";
  uint64_t feature_index = 0;
  std::string feature_name;
  std::string false_child_semantics = "left";
  std::string true_child_semantics = "right";
  std::optional<std::string> missing_direction;  // "left" | "right" | "node"
  bool operator==(const BooleanTest&) const = default;
};
struct ObliqueLinearCombination {
  static constexpr const char* kTag = "oblique_linear_combination";
  std::vector<uint64_t> feature_indices;
  std::vector<std::string> feature_names;
  std::vector<double> weights;                   // parallel to feature_indices
  std::vector<std::string> missing_directions;   // parallel; "left" | "right" | "node"
  std::string op = "<=";                         // member "operator"
  double threshold = 0.0;                        // sum(weight * value) <= threshold goes left
  bool operator==(const ObliqueLinearCombination&) const = default;
};
using BinarySplit = std::variant<NumericBinThreshold, BooleanTest, ObliqueLinearCombination>;  // tag "split_type"

struct BinaryChildren {
  uint64_t left = 0;
  uint64_t right = 0;
  bool operator==(const BinaryChildren&) const = default;
};

struct MultiwaySplit {
  std::string split_type = "binned_value_multiway";
  uint64_t feature_index = 0;
  std::string feature_name;
  std::string comparison_dtype = "uint16";
  bool operator==(const MultiwaySplit&) const = default;
};
struct MultiwayBranch {
  uint16_t bin = 0;
  uint64_t child = 0;
  bool operator==(const MultiwayBranch&) const = default;
};

struct BinaryBranch {
  static constexpr const char* kTag = "binary_branch";
  uint64_t node_id = 0;
  uint64_t depth = 0;
  BinarySplit split;
  BinaryChildren children;
  NodeStats stats;
  std::optional<LeafPayload> prediction;  // the split node's own prediction
  bool operator==(const BinaryBranch&) const = default;
};
struct LeafNode {
  static constexpr const char* kTag = "leaf";
  uint64_t node_id = 0;
  uint64_t depth = 0;
  LeafPayload leaf;
  NodeStats stats;
  bool operator==(const LeafNode&) const = default;
};
struct MultiwayBranchNode {
  static constexpr const char* kTag = "multiway_branch";
  uint64_t node_id = 0;
  uint64_t depth = 0;
  MultiwaySplit split;
  std::vector<MultiwayBranch> branches;
  LeafPayload unmatched_leaf;           // prediction for a bin no branch lists
  NodeStats stats;
  std::optional<uint64_t> missing_child;  // one of the branch children
  bool operator==(const MultiwayBranchNode&) const = default;
};
using NodeTreeNode = std::variant<BinaryBranch, LeafNode, MultiwayBranchNode>;  // tag key "kind"

// ---- oblivious trees ----

struct ObliviousBooleanTest {
  static constexpr const char* kTag = "boolean_test";
  uint64_t feature_index = 0;
  std::string feature_name;
  uint8_t bit_when_false = 0;
  uint8_t bit_when_true = 1;
  bool operator==(const ObliviousBooleanTest&) const = default;
};
struct ObliviousNumericThreshold {
  static constexpr const char* kTag = "numeric_bin_threshold";
  uint64_t feature_index = 0;
  std::string feature_name;
  std::string op = "<=";  // member "operator"
  uint16_t threshold_bin = 0;
  std::optional<double> threshold_upper_bound;
  std::string comparison_dtype = "uint16";
  uint8_t bit_when_true = 0;   // note: true-bit before false-bit in this variant
  uint8_t bit_when_false = 1;
  bool operator==(const ObliviousNumericThreshold&) const = default;
};
using ObliviousSplit = std::variant<ObliviousBooleanTest, ObliviousNumericThreshold>;  // tag "split_type"

struct ObliviousLevel {
  uint64_t level = 0;
  ObliviousSplit split;
  NodeStats stats;
  bool operator==(const ObliviousLevel&) const = default;
};

struct LeafIndexing {
  std::string bit_order = "msb_first";
  std::string index_formula = "sum(bit[level] << (depth - 1 - level))";
  bool operator==(const LeafIndexing&) const = default;
};

struct IndexedLeaf {
  uint64_t leaf_index = 0;
  LeafPayload leaf;
  NodeStats stats;
  bool operator==(const IndexedLeaf&) const = default;
};

// ---- tree definitions ----

struct NodeTreeDefinition {
  static constexpr const char* kTag = "node_tree";
  uint64_t tree_id = 0;
  double weight = 1.0;
  uint64_t root_node_id = 0;
  std::vector<NodeTreeNode> nodes;  // element k has node_id k when written by this library
  bool operator==(const NodeTreeDefinition&) const = default;
};
struct ObliviousLevelsDefinition {
  static constexpr const char* kTag = "oblivious_levels";
  uint64_t tree_id = 0;
  double weight = 1.0;
  uint64_t depth = 0;
  std::vector<ObliviousLevel> levels;  // level 0 first
  LeafIndexing leaf_indexing;
  std::vector<IndexedLeaf> leaves;     // 2^depth, in leaf-index order
  bool operator==(const ObliviousLevelsDefinition&) const = default;
};
using TreeDefinition = std::variant<NodeTreeDefinition, ObliviousLevelsDefinition>;  // tag "representation"

// ---- model section ----

struct Aggregation {
  std::string kind;  // "identity_single_tree", "average", "average_class_probabilities",
                     // "sum_tree_outputs", "sum_tree_outputs_then_sigmoid",
                     // "sum_tree_outputs_then_exp", "sum_tree_outputs_then_softmax"
  std::vector<double> tree_weights;
  bool normalize_by_weight_sum = true;
  std::optional<double> base_score;  // boosting with one output; null for softmax
  // Extra members, last, written only for softmax boosting (base_score is then null): the base
  // score of every class in class order, and the class of every tree in tree order (tree i
  // belongs to class i % K). They come only with the softmax kind, which a reader that does
  // not know them does not know either (and refuses).
  std::optional<std::vector<double>> base_scores;
  std::optional<std::vector<uint64_t>> tree_classes;
  bool operator==(const Aggregation&) const = default;
};

struct ModelSection {
  std::string algorithm;       // "dt", "rf", "gbm"
  std::string task;            // "regression", "classification"
  std::string tree_type;       // "id3", "c45", "cart", "randomized", "oblivious"
  std::string representation;  // "node_tree", "oblivious_levels"
  uint64_t num_features = 0;
  uint64_t num_outputs = 1;    // raw scores per row: the class count for softmax boosting
  bool supports_missing = false;
  bool supports_categorical = false;
  bool is_ensemble = false;
  std::vector<TreeDefinition> trees;
  Aggregation aggregation;
  bool operator==(const ModelSection&) const = default;
};

// ---- schemas and options ----

struct InputFeature {
  uint64_t index = 0;
  std::string name;          // "f" + index for model features
  std::string dtype;         // "float64", "bool", "string"
  std::string logical_type;  // "numeric", "boolean", "categorical"
  bool nullable = false;
  bool operator==(const InputFeature&) const = default;
};

struct InputSchema {
  uint64_t feature_count = 0;
  std::vector<InputFeature> features;
  std::string ordering = "strict_index_order";
  std::string input_tensor_layout = "row_major";
  bool accepts_feature_names = false;
  // Extra member, last: the caller's column names of the training input (a data frame or a
  // dict of columns), in feature order; null for a model trained on arrays. `features[i].name`
  // stays "f{i}". Readers that do not know the member ignore it.
  std::optional<std::vector<std::string>> feature_names;
  bool operator==(const InputSchema&) const = default;
};

struct OutputField {
  std::string name;
  std::string kind;
  std::vector<uint64_t> shape;  // [] for a scalar
  std::string dtype;
  bool operator==(const OutputField&) const = default;
};

struct OutputSchema {
  std::vector<OutputField> raw_outputs;
  std::vector<OutputField> final_outputs;
  std::optional<std::vector<double>> class_order;  // class values in class-index order
  // Extra member, last: the text labels of a classifier trained on string targets, one per
  // class in class-index order; the class values are then 0.0, 1.0, ... and name them by
  // position. Null otherwise. Readers that do not know the member predict the class values.
  std::optional<std::vector<std::string>> class_names;
  bool operator==(const OutputSchema&) const = default;
};

struct BoolEncoding {
  std::vector<std::string> false_values{"0", "false"};
  std::vector<std::string> true_values{"1", "true"};
  bool operator==(const BoolEncoding&) const = default;
};
struct TieBreaking {
  std::string classification = "lowest_class_index";
  std::string argmax = "first_max_index";
  bool operator==(const TieBreaking&) const = default;
};
struct Determinism {
  bool guaranteed = true;
  std::string notes =
      "Inference is deterministic when the serialized preprocessing artifacts are applied before split evaluation.";
  bool operator==(const Determinism&) const = default;
};
struct InferenceOptions {
  std::string numeric_precision = "float64";
  std::string threshold_comparison = "leq_left_gt_right";
  std::string nan_policy = "not_supported";
  BoolEncoding bool_encoding;
  TieBreaking tie_breaking;
  Determinism determinism;
  bool operator==(const InferenceOptions&) const = default;
};

// ---- preprocessing ----

struct BinBoundary {  // NumericBinBoundary of the document
  uint16_t bin = 0;
  double upper_bound = 0.0;
  bool operator==(const BinBoundary&) const = default;
};
struct BinaryFeatureBinning {
  static constexpr const char* kTag = "binary";
  uint64_t feature_index = 0;
  bool operator==(const BinaryFeatureBinning&) const = default;
};
struct NumericFeatureBinning {
  static constexpr const char* kTag = "numeric";
  uint64_t feature_index = 0;
  std::vector<BinBoundary> boundaries;  // ascending
  bool operator==(const NumericFeatureBinning&) const = default;
};
using FeatureBinning = std::variant<BinaryFeatureBinning, NumericFeatureBinning>;  // tag key "kind"

struct NumericBinning {
  std::string kind = "rank_bin_128";
  std::vector<FeatureBinning> features;
  bool operator==(const NumericBinning&) const = default;
};

struct CategoricalDummyFeature {
  uint64_t feature_index = 0;
  std::vector<std::string> categories;
  bool operator==(const CategoricalDummyFeature&) const = default;
};
struct CategoricalMappingEntry {
  std::string category;
  std::vector<double> encoded;
  bool operator==(const CategoricalMappingEntry&) const = default;
};
struct CategoricalTargetFeature {
  uint64_t feature_index = 0;
  std::vector<double> priors;
  std::vector<CategoricalMappingEntry> mapping;
  bool operator==(const CategoricalTargetFeature&) const = default;
};
struct CategoricalRankEntry {
  std::string category;
  double rank = 0.0;
  bool operator==(const CategoricalRankEntry&) const = default;
};
struct CategoricalFisherFeature {
  uint64_t feature_index = 0;
  std::vector<CategoricalRankEntry> mapping;
  bool operator==(const CategoricalFisherFeature&) const = default;
};
struct FisherEncoder {
  static constexpr const char* kTag = "fisher";
  std::vector<std::string> column_names;
  std::vector<uint64_t> passthrough_features;
  std::vector<CategoricalFisherFeature> fisher_specs;
  bool operator==(const FisherEncoder&) const = default;
};
struct TableEncoder {
  static constexpr const char* kTag = "table";
  std::vector<std::string> column_names;
  std::vector<uint64_t> numeric_features;
  std::vector<CategoricalDummyFeature> dummy_specs;
  std::vector<CategoricalTargetFeature> target_specs;
  bool operator==(const TableEncoder&) const = default;
};
using CategoricalEncoder = std::variant<FisherEncoder, TableEncoder>;  // tag key "kind"

struct CategoricalTransformSection {
  uint64_t raw_feature_count = 0;
  std::vector<InputFeature> raw_features;
  std::string strategy;  // "dummy", "target", "fisher"
  std::optional<std::vector<uint64_t>> categorical_features;
  double target_smoothing = 0.0;
  CategoricalEncoder encoder;
  bool operator==(const CategoricalTransformSection&) const = default;
};

inline constexpr const char* kPlainPreprocessingNotes =
    "Numeric features use serialized training-time rank bins. Binary features are serialized as booleans. "
    "Missing values and categorical encodings are not implemented in IR v1.";

struct PreprocessingSection {
  bool included_in_model = true;
  NumericBinning numeric_binning;
  std::optional<CategoricalTransformSection> categorical;
  std::string notes;
  bool operator==(const PreprocessingSection&) const = default;
};

struct IdentityStep {
  static constexpr const char* kTag = "identity";
  bool operator==(const IdentityStep&) const = default;
};
struct MapClassIndexToLabel {
  static constexpr const char* kTag = "map_class_index_to_label";
  std::vector<double> labels;
  bool operator==(const MapClassIndexToLabel&) const = default;
};
using PostprocessingStep = std::variant<IdentityStep, MapClassIndexToLabel>;  // tag key "op"

struct PostprocessingSection {
  std::string raw_output_kind;  // "class_index", "regression_value"
  std::vector<PostprocessingStep> steps;
  bool operator==(const PostprocessingSection&) const = default;
};

// ---- integrity ----

struct Compatibility {
  std::string minimum_runtime_version = "1.0.0";
  std::vector<std::string> required_capabilities;
  bool operator==(const Compatibility&) const = default;
};
struct IntegritySection {
  std::string serialization = "json";
  bool canonical_json = true;
  Compatibility compatibility;
  bool operator==(const IntegritySection&) const = default;
};

using kestrune::TrainingMetadata;

// The document root.
struct ModelPackageIr {
  std::string ir_version = kIrVersion;
  std::string format_name = kFormatName;
  ProducerMetadata producer;
  ModelSection model;
  InputSchema input_schema;
  OutputSchema output_schema;
  InferenceOptions inference_options;
  PreprocessingSection preprocessing;
  PostprocessingSection postprocessing;
  TrainingMetadata training_metadata;
  IntegritySection integrity;
  bool operator==(const ModelPackageIr&) const = default;
};

// Processor architecture name of this build.
inline const char* build_platform() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__riscv)
  return "riscv64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// The producer record of this build.
inline ProducerMetadata this_producer() { return {kLibraryName, kLibraryVersion, "cpp", build_platform()}; }

}  // namespace kestrune::ir

namespace kestrune {
using ir::ModelPackageIr;
}  // namespace kestrune
