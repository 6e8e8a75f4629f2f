// OptimizedRuntime: a trained model lowered into flat, index-addressed node lists that read
// only the features its trees use. These records are what a compiled artifact stores (field
// names below are the stored names); the executor prepares its own packed form from them.
//
// Glossary
//   feature   a position in the model's used-feature list (the projected table's column),
//             never a model feature index
//   index     a position in a node list (slot)
//   pre-order binary layout  a split's busier child sits at the next slot; the other child
//             is at `jump_index`; rows whose "bin > threshold" equals `jump_if_greater` jump
//   no-branch the largest uint64 value in a multiway `child_lookup`
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "loss/objective.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

using ProbabilityRow = std::vector<double>;

inline constexpr uint64_t kNoBranch = std::numeric_limits<uint64_t>::max();

// One slot of a binary pre-order layout; Payload is a leaf value (double, regression) or a
// probability row (classification). Stored names of `missing`: "missing_value" for
// regression, "missing_probabilities" for classification.
template <class Payload>
struct BinaryLayoutNode {
  struct Leaf {
    Payload value;
    bool operator==(const Leaf&) const = default;
  };
  struct Branch {
    uint64_t feature_index = 0;
    uint16_t threshold_bin = 0;
    uint64_t jump_index = 0;
    bool jump_if_greater = false;
    std::optional<uint16_t> missing_bin;
    std::optional<uint64_t> missing_jump_index;
    std::optional<Payload> missing;
    bool operator==(const Branch&) const = default;
  };
  struct ObliqueBranch {
    std::array<uint64_t, 2> feature_indices{};
    std::array<double, 2> weights{};
    std::array<MissingBranchDirection, 2> missing_directions{};
    double threshold = 0.0;
    uint64_t jump_index = 0;
    bool jump_if_greater = false;
    Payload missing{};
    bool operator==(const ObliqueBranch&) const = default;
  };
  std::variant<Leaf, Branch, ObliqueBranch> node;
  bool operator==(const BinaryLayoutNode&) const = default;
};

using OptimizedBinaryRegressorNode = BinaryLayoutNode<double>;
using OptimizedBinaryClassifierNode = BinaryLayoutNode<ProbabilityRow>;

// Node-list layout of a classification tree with multiway nodes (indices of the trained tree).
struct OptimizedClassifierNode {
  struct Leaf {
    ProbabilityRow value;
    bool operator==(const Leaf&) const = default;
  };
  struct Binary {
    uint64_t feature_index = 0;
    uint16_t threshold_bin = 0;
    std::array<uint64_t, 2> children{};  // left, right
    std::optional<uint16_t> missing_bin;
    std::optional<uint64_t> missing_child;
    std::optional<ProbabilityRow> missing_probabilities;
    bool operator==(const Binary&) const = default;
  };
  struct Multiway {
    uint64_t feature_index = 0;
    std::vector<uint64_t> child_lookup;  // one per bin 0 ..= max_bin_index; kNoBranch: none
    uint64_t max_bin_index = 0;
    std::optional<uint16_t> missing_bin;
    std::optional<uint64_t> missing_child;
    ProbabilityRow fallback_probabilities;
    bool operator==(const Multiway&) const = default;
  };
  std::variant<Leaf, Binary, Multiway> node;
  bool operator==(const OptimizedClassifierNode&) const = default;
};

struct OptimizedRuntime;

namespace runtime {

struct BinaryClassifier {
  std::vector<OptimizedBinaryClassifierNode> nodes;
  std::vector<double> class_labels;
  bool operator==(const BinaryClassifier&) const = default;
};
struct StandardClassifier {
  std::vector<OptimizedClassifierNode> nodes;
  uint64_t root = 0;
  std::vector<double> class_labels;
  bool operator==(const StandardClassifier&) const = default;
};
struct ObliviousClassifier {
  std::vector<uint64_t> feature_indices;  // one per level
  std::vector<uint16_t> threshold_bins;   // one per level
  std::vector<ProbabilityRow> leaf_values;  // 2^levels; the first level is the top bit
  std::vector<double> class_labels;
  bool operator==(const ObliviousClassifier&) const = default;
};
struct BinaryRegressor {
  std::vector<OptimizedBinaryRegressorNode> nodes;
  bool operator==(const BinaryRegressor&) const = default;
};
struct ObliviousRegressor {
  std::vector<uint64_t> feature_indices;
  std::vector<uint16_t> threshold_bins;
  std::vector<double> leaf_values;
  bool operator==(const ObliviousRegressor&) const = default;
};
struct ForestClassifier {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> class_labels;
  bool operator==(const ForestClassifier&) const;
};
struct ForestRegressor {
  std::vector<OptimizedRuntime> trees;
  bool operator==(const ForestRegressor&) const;
};
struct BoostedBinaryClassifier {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> tree_weights;  // parallel to trees
  double base_score = 0.0;
  std::vector<double> class_labels;
  bool operator==(const BoostedBinaryClassifier&) const;
};
// `link` is stored only when it is not Identity (so a squared-error model's record is the one
// it has always been); Exp serves poisson models.
struct BoostedRegressor {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> tree_weights;
  double base_score = 0.0;
  Link link = Link::Identity;
  bool operator==(const BoostedRegressor&) const;
};
// Softmax boosting of K = class_labels.size() classes: trees in round order, tree i adding to
// class i % K, so a class's score is base_scores[k] + w_k t_k + w_{k+K} t_{k+K} + ...
struct BoostedMulticlassClassifier {
  std::vector<OptimizedRuntime> trees;
  std::vector<double> tree_weights;  // parallel to trees
  std::vector<double> base_scores;   // one per class
  std::vector<double> class_labels;  // ascending
  bool operator==(const BoostedMulticlassClassifier&) const;
};

}  // namespace runtime

// The stored variant names are the alternatives' names ("BinaryClassifier", ...).
struct OptimizedRuntime {
  using Layout = std::variant<runtime::BinaryClassifier, runtime::StandardClassifier, runtime::ObliviousClassifier,
                              runtime::BinaryRegressor, runtime::ObliviousRegressor, runtime::ForestClassifier,
                              runtime::ForestRegressor, runtime::BoostedBinaryClassifier, runtime::BoostedRegressor,
                              runtime::BoostedMulticlassClassifier>;
  Layout layout;
  bool operator==(const OptimizedRuntime&) const = default;
};

namespace runtime {
inline bool ForestClassifier::operator==(const ForestClassifier& o) const {
  return trees == o.trees && class_labels == o.class_labels;
}
inline bool ForestRegressor::operator==(const ForestRegressor& o) const { return trees == o.trees; }
inline bool BoostedBinaryClassifier::operator==(const BoostedBinaryClassifier& o) const {
  return trees == o.trees && tree_weights == o.tree_weights && base_score == o.base_score &&
         class_labels == o.class_labels;
}
inline bool BoostedRegressor::operator==(const BoostedRegressor& o) const {
  return trees == o.trees && tree_weights == o.tree_weights && base_score == o.base_score && link == o.link;
}
inline bool BoostedMulticlassClassifier::operator==(const BoostedMulticlassClassifier& o) const {
  return trees == o.trees && tree_weights == o.tree_weights && base_scores == o.base_scores &&
         class_labels == o.class_labels;
}
}  // namespace runtime

}  // namespace kestrune
