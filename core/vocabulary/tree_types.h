// Plain node records of the trained trees. Invariants are written next to the fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kestrune {

// Where rows missing in a split's feature go. Node: the node's training rows had none;
// at prediction such a row stops at the split and takes the node's own prediction.
enum class MissingBranchDirection : uint8_t { Left, Right, Node };

inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;

struct ObliqueSplitChoice {
  std::array<uint32_t, 2> features{};  // binned-column indices
  std::array<double, 2> weights{};      // unit length
  std::array<MissingBranchDirection, 2> missing{MissingBranchDirection::Node, MissingBranchDirection::Node};
  double threshold = 0.0;               // w0*x0 + w1*x1 <= threshold goes left
  double score = 0.0;
};

// One level of an oblivious tree: bit = 1 when bin > threshold_bin (binary: true; missing: 1).
struct ObliviousSplit {
  uint32_t feature_index = 0;
  uint64_t sample_count = 0;  // training rows of the whole table
  double impurity = 0.0;
  double gain = 0.0;
  uint16_t threshold_bin = 0;
};

// Node of a classification tree. Nodes are stored in completion order: a split is appended
// after both subtrees (left before right), so child indices point to earlier entries and the
// root is the last node.
struct TreeNode {
  enum class Kind : uint8_t { Leaf, BinarySplit, MultiwaySplit, ObliqueSplit };
  Kind kind = Kind::Leaf;
  uint32_t class_index = 0;               // the class a walk ending here predicts (splits: that of class_counts)
  uint64_t sample_count = 0;              // = sum of class_counts
  std::vector<uint64_t> class_counts;     // one per class
  // BinarySplit / ObliqueSplit / MultiwaySplit
  uint32_t feature_index = 0;             // binned column (BinarySplit, MultiwaySplit)
  uint16_t threshold_bin = 0;             // BinarySplit: bin <= threshold goes left (binary columns: 0)
  MissingBranchDirection missing_direction = MissingBranchDirection::Node;
  uint32_t left_child = kNoNode;
  uint32_t right_child = kNoNode;
  double impurity = 0.0;
  double gain = 0.0;
  // MultiwaySplit: (bin, child) per branch in ascending bin; missing_child from the missing branch
  std::vector<std::pair<uint16_t, uint32_t>> branches;
  std::optional<uint32_t> missing_child;
  // ObliqueSplit
  ObliqueSplitChoice oblique;
};

struct ClassifierObliviousStructure {
  std::vector<ObliviousSplit> levels;
  std::vector<uint32_t> leaf_classes;                   // 2^levels entries
  std::vector<uint64_t> leaf_sample_counts;
  std::vector<std::vector<uint64_t>> leaf_class_counts;
};

struct ClassifierStructure {
  bool oblivious = false;
  std::vector<TreeNode> nodes;  // standard structure
  uint32_t root = 0;
  ClassifierObliviousStructure levels;  // oblivious structure
};

// Node of a regression tree (also second-order trees). variance is absent only for empty nodes.
struct RegressionNode {
  enum class Kind : uint8_t { Leaf, BinarySplit, ObliqueSplit };
  Kind kind = Kind::Leaf;
  std::optional<double> variance;
  double value = 0.0;          // mean or median of the node's targets (second order: Newton weight)
  uint64_t sample_count = 0;
  uint32_t feature_index = 0;
  uint32_t left_child = kNoNode;
  uint32_t right_child = kNoNode;
  double impurity = 0.0;
  double gain = 0.0;
  uint16_t threshold_bin = 0;
  MissingBranchDirection missing_direction = MissingBranchDirection::Node;
  ObliqueSplitChoice oblique;
};

struct RegressionObliviousStructure {
  std::vector<ObliviousSplit> levels;
  std::vector<double> leaf_values;
  std::vector<uint64_t> leaf_sample_counts;
  std::vector<std::optional<double>> leaf_variances;
};

struct RegressionTreeStructure {
  bool oblivious = false;
  std::vector<RegressionNode> nodes;
  uint32_t root = 0;
  RegressionObliviousStructure levels;
};

}  // namespace kestrune
