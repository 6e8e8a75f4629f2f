// Plain node records of the trained trees. Invariants are written next to the fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

enum class NodeKind : uint8_t { Leaf, BinarySplit, MultiwaySplit, ObliqueSplit };

// One branch of a multiway split: rows whose bin is `bin` go to `child`.
struct BinBranch {
  uint16_t bin = 0;
  uint32_t child = kNoNode;
  bool operator==(const BinBranch&) const = default;
};

// What a binary or oblique split node tests, with its statistics: all of the node but its
// children, sample count and payload. Learners and the document reader fill one per split.
struct SplitTest {
  NodeKind kind = NodeKind::BinarySplit;  // BinarySplit or ObliqueSplit
  uint32_t feature_index = 0;             // BinarySplit: binned column
  uint16_t threshold_bin = 0;             // BinarySplit: bin <= threshold goes left (binary columns: 0)
  MissingBranchDirection missing_direction = MissingBranchDirection::Node;
  double impurity = 0.0;
  double gain = 0.0;
  ObliqueSplitChoice oblique;  // ObliqueSplit
};

// What a multiway split node tests (classification trees only).
struct MultiwayTest {
  uint32_t feature_index = 0;
  std::span<const BinBranch> branches;  // ascending bin
  uint32_t missing_child = kNoNode;     // one of the branch children, or kNoNode
  double impurity = 0.0;
  double gain = 0.0;
};

// Payload of a regression-tree node (also second-order trees).
struct NodeValue {
  double value = 0.0;              // mean or median of the node's targets (second order: Newton weight)
  std::optional<double> variance;  // absent only for empty nodes (and in second-order trees)
  std::optional<double> weight;    // weighted training: the weight of the node's rows
};

// Payload of a classification-tree node.
struct NodeClasses {
  uint32_t class_index = 0;          // the class a walk ending here predicts
  std::span<const uint64_t> counts;  // one per class
  std::span<const double> weights;   // weighted training: the weight of each class; empty otherwise
};

// The nodes of one standard (non-oblivious) tree, one vector per field and one entry per node
// (node i is entry i of every per-node vector). Classification and regression trees share
// the topology; each fills one payload family.
//
// Order: learners append in completion order (a split after both of its subtrees, left
// before right, so children point to earlier entries and the root is the last node), except
// growth a frontier at a time (second-order trees), which reserves the children's slots after
// their parent and fills them later. Documents keep their node ids as indices. Walks start from the structure's root.
struct TreeNodes {
  // ---- topology, one entry per node
  std::vector<NodeKind> kind;
  std::vector<uint32_t> feature_index;  // BinarySplit, MultiwaySplit: binned column (0 elsewhere)
  std::vector<uint16_t> threshold_bin;  // BinarySplit: bin <= threshold goes left (binary columns: 0)
  std::vector<MissingBranchDirection> missing_direction;  // BinarySplit (not read elsewhere)
  std::vector<uint32_t> left_child;   // BinarySplit, ObliqueSplit (kNoNode elsewhere)
  std::vector<uint32_t> right_child;  // BinarySplit, ObliqueSplit (kNoNode elsewhere)
  std::vector<uint64_t> sample_count;  // training rows at the node (classification: sum of its counts)
  std::vector<double> impurity;  // splits (0 for leaves)
  std::vector<double> gain;      // splits (0 for leaves)
  std::vector<uint32_t> oblique_index;  // ObliqueSplit: entry of `obliques` (kNoNode elsewhere)
  std::vector<uint32_t> branch_begin;   // MultiwaySplit: branches[branch_begin, branch_end);
  std::vector<uint32_t> branch_end;     //   an empty range elsewhere
  std::vector<uint32_t> missing_child;  // MultiwaySplit: child of the missing branch, kNoNode when none

  // ---- side tables, referenced from the topology above
  std::vector<ObliqueSplitChoice> obliques;
  std::vector<BinBranch> branches;

  // ---- payload: a regression tree fills value / variance / has_variance, a classification
  // tree class_index / class_counts; the other family stays empty.
  std::vector<double> value;
  std::vector<double> variance;         // 0 where has_variance is 0
  std::vector<uint8_t> has_variance;    // 1 when the node records a variance
  size_t n_classes = 0;                 // K; set by the first class payload appended
  std::vector<uint32_t> class_index;    // the class a walk ending at the node predicts
  std::vector<uint64_t> class_counts;   // K per node: node i owns [i * K, (i + 1) * K)

  // ---- weighted training (sample_weight): empty for a tree trained without weights, where the
  // counts above are the weights. Otherwise every node has an entry (a tree never mixes):
  std::vector<double> weight;           // the weight of the node's training rows
  std::vector<double> class_weights;    // classification: K per node, laid out as class_counts

  size_t size() const { return kind.size(); }
  bool empty() const { return kind.empty(); }
  void reserve(size_t n);

  // Appending: each returns the new node's index.
  uint32_t append_leaf(uint64_t samples, const NodeValue& payload);
  uint32_t append_leaf(uint64_t samples, const NodeClasses& payload);
  uint32_t append_split(const SplitTest& test, uint32_t left, uint32_t right, uint64_t samples,
                        const NodeValue& payload);
  uint32_t append_split(const SplitTest& test, uint32_t left, uint32_t right, uint64_t samples,
                        const NodeClasses& payload);
  uint32_t append_multiway(const MultiwayTest& test, uint64_t samples, const NodeClasses& payload);
  // Rewrites node i of a regression tree in place.
  void set_leaf(uint32_t i, uint64_t samples, const NodeValue& payload);
  void set_split(uint32_t i, const SplitTest& test, uint32_t left, uint32_t right, uint64_t samples,
                 const NodeValue& payload);

  const ObliqueSplitChoice& oblique_of(uint32_t i) const { return obliques[oblique_index[i]]; }
  ObliqueSplitChoice& oblique_of(uint32_t i) { return obliques[oblique_index[i]]; }
  std::span<const BinBranch> branches_of(uint32_t i) const {
    return std::span<const BinBranch>(branches).subspan(branch_begin[i], branch_end[i] - branch_begin[i]);
  }
  std::span<const uint64_t> counts_of(uint32_t i) const {
    return std::span<const uint64_t>(class_counts).subspan(size_t{i} * n_classes, n_classes);
  }
  bool weighted() const { return !weight.empty(); }
  // Weighted trees only.
  std::span<const double> class_weights_of(uint32_t i) const {
    return std::span<const double>(class_weights).subspan(size_t{i} * n_classes, n_classes);
  }
  std::optional<double> variance_of(uint32_t i) const {
    return has_variance[i] ? std::optional<double>(variance[i]) : std::nullopt;
  }

  // Calls f(child) for every child of node i (multiway: branch children in branch order).
  template <typename F>
  void for_each_child(uint32_t i, F&& f) const {
    switch (kind[i]) {
      case NodeKind::Leaf: return;
      case NodeKind::MultiwaySplit:
        for (const BinBranch& b : branches_of(i)) f(b.child);
        return;
      case NodeKind::BinarySplit:
      case NodeKind::ObliqueSplit:
        f(left_child[i]);
        f(right_child[i]);
        return;
    }
  }
  // Calls f(feature) for every binned column a split tests, node by node (oblique: both).
  template <typename F>
  void for_each_tested_feature(F&& f) const {
    for (uint32_t i = 0; i < size(); ++i) {
      if (kind[i] == NodeKind::Leaf) continue;
      if (kind[i] == NodeKind::ObliqueSplit) {
        f(oblique_of(i).features[0]);
        f(oblique_of(i).features[1]);
      } else {
        f(feature_index[i]);
      }
    }
  }

  // Class c of a classification tree becomes class position[c] of k (forests widen their
  // members' class lists to the forest's).
  void relabel_classes(std::span<const uint32_t> position, size_t k);

 private:
  uint32_t append_topology(uint64_t samples);
  void write_split(uint32_t i, const SplitTest& test, uint32_t left, uint32_t right);
  void push_value(const NodeValue& payload);
  void push_classes(const NodeClasses& payload);
};

struct ClassifierObliviousStructure {
  std::vector<ObliviousSplit> levels;
  std::vector<uint32_t> leaf_classes;                   // 2^levels entries
  std::vector<uint64_t> leaf_sample_counts;
  std::vector<std::vector<uint64_t>> leaf_class_counts;
  // Weighted training only (else empty): per leaf, the rows' weight and each class's.
  std::vector<double> leaf_weights;
  std::vector<std::vector<double>> leaf_class_weights;
};

struct ClassifierStructure {
  bool oblivious = false;
  TreeNodes nodes;  // standard structure (class payload)
  uint32_t root = 0;
  ClassifierObliviousStructure levels;  // oblivious structure
};

struct RegressionObliviousStructure {
  std::vector<ObliviousSplit> levels;
  std::vector<double> leaf_values;
  std::vector<uint64_t> leaf_sample_counts;
  std::vector<std::optional<double>> leaf_variances;
  std::vector<double> leaf_weights;  // weighted training only (else empty)
};

struct RegressionTreeStructure {
  bool oblivious = false;
  TreeNodes nodes;  // value payload
  uint32_t root = 0;
  RegressionObliviousStructure levels;
};

}  // namespace kestrune
