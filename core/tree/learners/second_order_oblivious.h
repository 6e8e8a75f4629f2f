// The second-order learner's oblivious levels: leaves hold gradient and hessian sums, a level
// scores sum over leaves of S(bit-0 part) + S(bit-1 part) - S(leaf), and a threshold counts
// only when it is admissible in every current leaf (min_samples_leaf rows and
// min_sum_hessian_in_leaf hessian on both sides). Leaf values are Newton weights; an empty
// leaf has G = H = 0 and so weight 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "data/table_access.h"
#include "tree/oblivious.h"
#include "tree/learners/second_order.h"

namespace kestrune {

struct ObliviousSecondOrderLeaf {
  uint32_t begin = 0, end = 0;
  double g = 0.0, h = 0.0;  // over the leaf's rows in row order
};

class ObliviousSecondOrderLearner {
 public:
  using Leaf = ObliviousSecondOrderLeaf;
  struct Prepared {};

  ObliviousSecondOrderLearner(const DataView& view, std::span<const double> gradients, std::span<const double> hessians,
                              const SecondOrderTreeOptions& options);

  Leaf root_leaf(std::span<const uint32_t> rows) const { return leaf_of(rows); }
  Leaf child_leaf(std::span<const uint32_t> rows, const Leaf&) const { return leaf_of(rows); }
  size_t record_bytes() const { return sizeof(SecondOrderHistogramBin); }
  Prepared prepare(const ObliviousLevelRows&, std::span<const Leaf>) const { return {}; }
  std::optional<ObliviousSplitCandidate> score_oblivious_split(const ObliviousLevelRows& level,
                                                               std::span<const Leaf> leaves, const Prepared&,
                                                               size_t column) const;
  double level_impurity(std::span<const Leaf> leaves) const;
  double min_gain() const { return o_.min_gain_to_split; }

 private:
  Leaf leaf_of(std::span<const uint32_t> rows) const;

  const DataView& view_;
  std::span<const double> g_, h_;  // per view row
  const SecondOrderTreeOptions& o_;
  std::vector<GradHess> row_stats_;  // (g, h) per view row, read by every column pass
};

// Grows an oblivious second-order tree; the flag tells that the canary filter blocked level 0.
std::pair<RegressionObliviousStructure, bool> train_oblivious_second_order_structure(
    const DataView& view, std::span<const double> gradients, std::span<const double> hessians, const Parallel& par,
    const SecondOrderTreeOptions& options);

// The flag of train_oblivious_second_order_structure alone: only level 0 is chosen.
bool oblivious_second_order_first_level_blocked(const DataView& view, std::span<const double> gradients,
                                                std::span<const double> hessians, const Parallel& par,
                                                const SecondOrderTreeOptions& options);

}  // namespace kestrune
