// The regression learner's oblivious levels (criterion Mean or Median).
//
// A leaf contributes loss(leaf) - (loss(bit-0 part) + loss(bit-1 part)) at a threshold when
// both parts keep min_samples_leaf rows; a level's score at a threshold is the sum.
//   Mean    per-(leaf, bin) count, sum and sum of squares; loss q - s^2/n; the bit-1 part is
//           the leaf's totals minus the bit-0 part, so missing rows land there as in the split
//   Median  rows of every leaf per threshold; loss sum |y - median|, summed in row order
// Weighted views: n above is the weight, s = sum w y, q = sum (w y) y, the median the weighted
// median and the Median loss sum w |y - median|; min_samples_leaf still counts rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "common/parallel.h"
#include "data/table_access.h"
#include "tree/learners/regression_scoring.h"
#include "tree/oblivious.h"
#include "vocabulary/config.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

struct ObliviousRegressionLeaf {
  uint32_t begin = 0, end = 0;
  double sum = 0.0, sum_sq = 0.0;  // over the leaf's rows in row order
  double value = 0.0;              // mean or median (an empty leaf keeps its parent's)
  std::optional<double> variance;  // absent for an empty leaf
  double loss = 0.0;               // Mean: q - s^2/n; Median: sum |y - median|; empty: 0
};

class ObliviousRegressionLearner {
 public:
  using Leaf = ObliviousRegressionLeaf;
  // Median only: each active leaf's positions ordered by target (IEEE total order, then position).
  struct Prepared {
    std::vector<std::vector<uint32_t>> by_target;
  };

  ObliviousRegressionLearner(const DataView& view, std::span<const double> targets, Criterion criterion,
                             const TreeOptions& options);

  Leaf root_leaf(std::span<const uint32_t> rows) const;
  Leaf child_leaf(std::span<const uint32_t> rows, const Leaf& parent) const;
  size_t record_bytes() const { return 24; }
  Prepared prepare(const ObliviousLevelRows& level, std::span<const Leaf> leaves) const;
  std::optional<ObliviousSplitCandidate> score_oblivious_split(const ObliviousLevelRows& level,
                                                               std::span<const Leaf> leaves, const Prepared& prepared,
                                                               size_t column) const;
  double level_impurity(std::span<const Leaf> leaves) const;
  double min_gain() const { return 0.0; }

 private:
  Leaf leaf_of(std::span<const uint32_t> rows) const;
  std::optional<ObliviousSplitCandidate> score_mean(const ObliviousLevelRows& level, std::span<const Leaf> leaves,
                                                    size_t column) const;
  std::optional<ObliviousSplitCandidate> score_median(const ObliviousLevelRows& level, std::span<const Leaf> leaves,
                                                      const Prepared& prepared, size_t column) const;

  const DataView& view_;
  std::span<const double> targets_;  // per view row
  Criterion criterion_;
  const TreeOptions& options_;
};

// A weighted tree's leaf also knows the weight of its rows.
struct WeightedObliviousRegressionLeaf : ObliviousRegressionLeaf {
  double weight = 0.0;
};

// The learner of weighted views (instantiated for W = true only; unweighted trees keep
// ObliviousRegressionLearner above, so their code is untouched by weights).
template <bool W>
class ObliviousRegressionLearnerOf {
 public:
  using Leaf = std::conditional_t<W, WeightedObliviousRegressionLeaf, ObliviousRegressionLeaf>;
  // Median only: each active leaf's positions ordered by target (IEEE total order, then position).
  struct Prepared {
    std::vector<std::vector<uint32_t>> by_target;
  };

  // `weights` (per view row) is read by the weighted learner only.
  ObliviousRegressionLearnerOf(const DataView& view, std::span<const double> targets, Criterion criterion,
                               const TreeOptions& options, std::span<const double> weights = {});

  Leaf root_leaf(std::span<const uint32_t> rows) const;
  Leaf child_leaf(std::span<const uint32_t> rows, const Leaf& parent) const;
  size_t record_bytes() const { return W ? 32 : 24; }
  Prepared prepare(const ObliviousLevelRows& level, std::span<const Leaf> leaves) const;
  std::optional<ObliviousSplitCandidate> score_oblivious_split(const ObliviousLevelRows& level,
                                                               std::span<const Leaf> leaves, const Prepared& prepared,
                                                               size_t column) const;
  double level_impurity(std::span<const Leaf> leaves) const;
  double min_gain() const { return 0.0; }

 private:
  Leaf leaf_of(std::span<const uint32_t> rows) const;
  std::optional<ObliviousSplitCandidate> score_mean(const ObliviousLevelRows& level, std::span<const Leaf> leaves,
                                                    size_t column) const;
  std::optional<ObliviousSplitCandidate> score_median(const ObliviousLevelRows& level, std::span<const Leaf> leaves,
                                                      const Prepared& prepared, size_t column) const;

  const DataView& view_;
  std::span<const double> targets_;  // per view row
  Criterion criterion_;
  const TreeOptions& options_;
  std::span<const double> weights_;          // W: per view row
  std::vector<WeightedTarget> row_stats_;    // W: per view row
};
// Grows an oblivious regression tree (criterion Mean or Median) on the view's targets.
RegressionObliviousStructure train_oblivious_regression_structure(const DataView& view, Criterion criterion,
                                                                  const Parallel& par, const TreeOptions& options);

}  // namespace kestrune
