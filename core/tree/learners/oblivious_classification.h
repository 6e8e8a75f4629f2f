// The classification learner's oblivious levels: class counts per leaf, levels scored by
// n * I(leaf) - (n0 * I(bit-0 part) + n1 * I(bit-1 part)) summed over the leaves whose two
// parts both keep min_samples_leaf rows (I: Gini or base-2 entropy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/parallel.h"
#include "data/table_access.h"
#include "tree/class_tally.h"
#include "tree/oblivious.h"
#include "vocabulary/config.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

struct ObliviousLeafState {
  uint32_t begin = 0, end = 0;
  std::vector<uint64_t> counts;  // one per class
  uint32_t class_index = 0;      // predicted class (an empty leaf keeps its parent's)
  double impurity = 0.0;         // I(counts)
};

class ObliviousClassificationLearner {
 public:
  using Leaf = ObliviousLeafState;
  // Table path: every row's slot and class folded into one cell offset,
  // key[r] = slot * (cap + 1) * K + class, so a column pass streams two arrays instead of three.
  struct Prepared {
    std::vector<uint32_t> key;
  };

  ObliviousClassificationLearner(const DataView& view, std::span<const uint32_t> class_of, size_t classes,
                                 Criterion criterion, const TreeOptions& options);

  Leaf root_leaf(std::span<const uint32_t> rows) const;
  Leaf child_leaf(std::span<const uint32_t> rows, const Leaf& parent) const;
  size_t record_bytes() const { return classes_ * sizeof(uint32_t); }
  Prepared prepare(const ObliviousLevelRows& level, std::span<const Leaf>) const;
  std::optional<ObliviousSplitCandidate> score_oblivious_split(const ObliviousLevelRows& level,
                                                               std::span<const Leaf> leaves, const Prepared&,
                                                               size_t column) const;
  // The impurity of the whole training set, the same on every level.
  double level_impurity(std::span<const Leaf>) const { return root_impurity_; }
  double min_gain() const { return 0.0; }

 private:
  Leaf leaf_of(std::span<const uint32_t> rows) const;

  const DataView& view_;
  std::span<const uint32_t> class_of_;  // per view row
  size_t classes_;
  Criterion criterion_;
  const TreeOptions& options_;
  double root_impurity_ = 0.0;
};

// Weighed training (row weights): the same levels over class weights. Scores weigh each part
// by its weight; min_samples_leaf still counts rows, and each part must also keep
// `min_leaf_weight`.
struct WeighedObliviousLeafState {
  uint32_t begin = 0, end = 0;
  std::vector<uint64_t> counts;  // one per class
  std::vector<double> weights;   // one per class
  double weight = 0.0;           // their sum, in class order
  uint32_t class_index = 0;      // predicted class: the heaviest (an empty leaf keeps its parent's)
  double impurity = 0.0;         // I(weights)
};

class WeighedObliviousClassificationLearner {
 public:
  using Leaf = WeighedObliviousLeafState;
  struct Prepared {};

  WeighedObliviousClassificationLearner(const DataView& view, std::span<const uint32_t> class_of,
                                        std::span<const double> weight_of, size_t classes, Criterion criterion,
                                        const TreeOptions& options, double min_leaf_weight);

  Leaf root_leaf(std::span<const uint32_t> rows) const;
  Leaf child_leaf(std::span<const uint32_t> rows, const Leaf& parent) const;
  size_t record_bytes() const { return (classes_ + 1) * sizeof(double); }
  Prepared prepare(const ObliviousLevelRows&, std::span<const Leaf>) const { return {}; }
  std::optional<ObliviousSplitCandidate> score_oblivious_split(const ObliviousLevelRows& level,
                                                               std::span<const Leaf> leaves, const Prepared&,
                                                               size_t column) const;
  double level_impurity(std::span<const Leaf>) const { return root_impurity_; }
  double min_gain() const { return 0.0; }

 private:
  Leaf leaf_of(std::span<const uint32_t> rows) const;

  const DataView& view_;
  std::span<const uint32_t> class_of_;
  std::span<const double> weight_of_;
  std::vector<WeighedClass> row_stats_;  // per view row
  size_t classes_;
  Criterion criterion_;
  const TreeOptions& options_;
  double min_leaf_weight_;
  double root_impurity_ = 0.0;
};

// Grows an oblivious classification tree (criterion Gini or Entropy) on class indices;
// weighed when `weight_of` (per view row) is not empty.
ClassifierObliviousStructure train_oblivious_structure(const DataView& view, std::span<const uint32_t> class_of,
                                                       size_t classes, Criterion criterion, const Parallel& par,
                                                       const TreeOptions& options,
                                                       std::span<const double> weight_of = {},
                                                       double min_leaf_weight = 0.0);

}  // namespace kestrune
