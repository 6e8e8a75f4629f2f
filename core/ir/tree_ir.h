// One tree to and from its IR tree definition.
//
// Export writes a standard (node-list) tree as a "node_tree" whose node k is storage node k,
// with depths computed from the root, and an oblivious tree as "oblivious_levels". Besides
// the published members it writes, so that import restores a tree exactly:
//   - each axis-aligned split's missing direction ("missing_direction"),
//   - each binary or oblique split node's own prediction ("prediction"),
//   - each multiway node's missing-value child ("missing_child").
// A document without them still imports: a missing direction defaults to Right (the side
// that the missing bin, above every threshold, falls on), a split's class to the largest of
// its class counts, a regression split's value to the sample-weighted mean of its children.
//
// Import rejects every document that could make a prediction read out of bounds or loop:
// child and root ids outside the node list, cycles and nodes reachable twice, feature
// indices at or above the model's feature count, oblique lists of a length other than 2,
// multiway bins that are not strictly ascending or not below 128 (the rank-bin range; a
// prediction may index a table by bin), a bin threshold other than 0 on a binary feature,
// class-count lists of the wrong length or whose sum overflows 64 bits, leaves whose class
// is not the one their counts predict (predict and predict_proba would disagree), more than
// 2^24 zero counts filled in for absent class_counts in one document (memory the
// document does not pay for), oblivious leaf lists of a length other than 2^depth (depth at most kMaxObliviousDepth).
// Every check runs on every tree, ensemble members included.
//
// Trees trained with row weights write the weight of every node and leaf (classification: and
// of each class) beside its counts. Import takes them on every node of the document or on
// none, each finite and not negative, class weights K to a node with a finite sum; a node
// tree's weight must be the sum of its class weights (the tree keeps only those), and a
// weighted node where walks end must name the class its class weights predict (the heaviest,
// lowest index on ties), as an unweighted one the class of its counts.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/result.h"
#include "ir/ir_document.h"
#include "ir/ir_error.h"
#include "tree/classifier_model.h"
#include "tree/regressor_model.h"

namespace kestrune {

inline constexpr uint64_t kMaxObliviousDepth = 31;

// Ensemble members carry no preprocessing of their own: they are written with their model's.
ir::TreeDefinition to_ir_tree(const DecisionTreeClassifier& tree, const std::vector<FeaturePreprocessing>& preprocessing);
ir::TreeDefinition to_ir_tree(const DecisionTreeRegressor& tree, const std::vector<FeaturePreprocessing>& preprocessing);
inline ir::TreeDefinition to_ir_tree(const DecisionTreeClassifier& tree) { return to_ir_tree(tree, tree.preprocessing); }
inline ir::TreeDefinition to_ir_tree(const DecisionTreeRegressor& tree) { return to_ir_tree(tree, tree.preprocessing); }

bool has_oblique_split(const DecisionTreeClassifier& tree);
bool has_oblique_split(const DecisionTreeRegressor& tree);

// What every tree of one document shares when it is rebuilt.
struct TreeImportContext {
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Auto;
  TreeOptions options;
  size_t n_features = 0;
  std::vector<FeaturePreprocessing> preprocessing;  // one per feature; the checks read it for every tree
  // Ensemble members are rebuilt without a copy of `preprocessing`: they share their model's
  // list (thousands of members times a wide boundary list would cost memory out of all
  // proportion to the document).
  bool members_share_preprocessing = false;
  size_t canaries = 0;
  std::vector<double> class_values;                 // classification: the class list
  // Zero counts filled in so far for absent class_counts, over every tree of the document
  // (the limit holds per document, so many small trees cannot add up past it).
  mutable size_t filled_class_counts = 0;
  // Whether the document's nodes record weights (weight, class_weights); set by the first
  // node read, every later node of every tree must agree.
  mutable std::optional<bool> weighted;
};

// Rebuild one tree; the representation must suit the context's tree type.
Result<DecisionTreeClassifier, IrError> classifier_from_ir_tree(ir::TreeDefinition tree, const TreeImportContext& ctx);
Result<DecisionTreeRegressor, IrError> regressor_from_ir_tree(ir::TreeDefinition tree, const TreeImportContext& ctx);

}  // namespace kestrune
