// Second-order regression tree: the learner gradient boosting fits each round. Leaves hold
// Newton steps computed from per-row gradients and hessians.
//
// Glossary
//   G, H        gradient sum and hessian sum of a set of rows
//   lambda      l2_regularization, added to every H
//   weight w    -G / (H + lambda), 0 when H + lambda <= 0 (a node's value)
//   score S     G * (G * 0.5) / (H + lambda), 0 when H + lambda <= 0
//   gain        S(left) + S(right) - S(node)
//   frontier    the nodes of one depth still waiting to be evaluated; the whole level is
//               evaluated, then every split of the level partitioned, in one pass each
//   best first  with max_leaves: leaves evaluated when created, and the one whose split
//               gains most splits next (tree/best_first.h)
//   admissible  both sides keep at least min_samples_leaf rows and a hessian sum of at least
//               min_sum_hessian_in_leaf
//   view row    gradients and hessians are indexed by the view's row index (a boosting round
//               presents its sampled rows as a row-mapped view of the training table)
//
// Nodes are numbered breadth-first: root 0, the children of a level's splits appended in
// frontier order, left before right. Best first, a split's children are appended when it
// splits, left before right (root 0; children after their parent). Missing rows of an
// axis-aligned split go right during training, and the split records missing direction Right
// so that prediction sends them where their gradients were fitted; a split whose node had no
// row missing in its column records Node (a missing row stops there at prediction and takes
// the split's weight).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/parallel.h"
#include "common/result.h"
#include "data/table_access.h"
#include "tree/histogram.h"
#include "tree/regressor_model.h"
#include "tree/split_choice.h"
#include "vocabulary/config.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

struct SecondOrderTreeOptions {
  TreeOptions tree;
  double l2_regularization = 1.0;
  double min_sum_hessian_in_leaf = 0.001;
  double min_gain_to_split = 0.0;
  // Best-first growth: the open leaf whose split gains most splits next, until the tree has
  // this many leaves (max_depth still bounds it). Absent: the learner's own walk order.
  // Cart and Randomized trees; Oblivious trees grow a whole level at a time and ignore it.
  std::optional<size_t> max_leaves;
  // Best first: bytes of histogram lists that leaves waiting for their turn may hold (a list
  // is binned columns x bins x 24 bytes: 28 columns of 256 bins take 172 KB). A leaf that
  // arrives past it gives its lists up, and when it splits its children build theirs from
  // their rows (all of its rows read instead of the smaller child's). Those sums round as a
  // build from rows does, not as parent minus sibling, so past the budget gains may differ
  // in their last bits; the tree never depends on the thread count.
  size_t waiting_list_bytes = size_t{256} << 20;
};

struct SecondOrderRegressionTreeError {
  enum class Kind : uint8_t {
    EmptyTable,
    GradientLengthMismatch,
    HessianLengthMismatch,
    NonFiniteGradient,
    NonFiniteHessian,
    NegativeHessian,
    InvalidL2Regularization,
    InvalidMinSumHessianInLeaf,
    InvalidMinGainToSplit,
  };
  Kind kind = Kind::EmptyTable;
  uint64_t expected = 0;  // length mismatches
  uint64_t found = 0;
  double value = 0.0;     // non-finite / negative values and invalid settings
  uint64_t row = 0;

  std::string message() const;
};

// Per-bin statistics of the second-order histograms.
struct SecondOrderHistogramBin {
  uint64_t count = 0;
  double grad = 0.0;
  double hess = 0.0;
};

struct GradHess {
  double g = 0.0;
  double h = 0.0;
};

// Histogram policy (tree/histogram.h) over per-view-row gradients and hessians.
struct SecondOrderStats {
  using Cell = SecondOrderHistogramBin;
  using RowStat = GradHess;
  const double* gradients = nullptr;
  const double* hessians = nullptr;

  size_t stride() const { return 1; }
  RowStat row_stat(uint32_t r) const { return {gradients[r], hessians[r]}; }
  // The gradient and hessian sums are adjacent: one two-lane add and one store for both
  // (the same two IEEE additions); the histogram kernel is bound by its stores.
  static void add(Cell* record, RowStat s) {
    using Pair = double __attribute__((vector_size(16)));
    static_assert(offsetof(Cell, hess) == offsetof(Cell, grad) + sizeof(double));
    static_assert(offsetof(RowStat, h) == offsetof(RowStat, g) + sizeof(double));
    record->count += 1;
    Pair sum, add;
    std::memcpy(&sum, &record->grad, sizeof(Pair));
    std::memcpy(&add, &s.g, sizeof(Pair));
    sum += add;
    std::memcpy(&record->grad, &sum, sizeof(Pair));
  }
  static void subtract(Cell* out, const Cell* parent, const Cell* child, size_t) {
    out->count = parent->count - child->count;
    out->grad = parent->grad - child->grad;
    out->hess = parent->hess - child->hess;
  }
  static bool occupied(const Cell* record, size_t) { return record->count != 0; }
};

using SecondOrderHistogramList = HistogramList<SecondOrderHistogramBin>;

// Newton weight and node score of (G, H).
double second_order_weight(double g, double h, double lambda);
double second_order_score(double g, double h, double lambda);

// What scoring one column of a node reads.
struct SecondOrderColumnContext {
  const DataView* view = nullptr;
  TreeType tree_type = TreeType::Cart;
  const SecondOrderTreeOptions* options = nullptr;
  double node_score = 0.0;
  uint64_t row_digest = 0;  // Randomized: row_set_digest of the node's rows
};

// The best admissible threshold of one column from its histogram, or nothing.
// Numeric Cart: occupied bins walked ascending with the missing bin last; a strictly larger
// gain replaces the best (the lowest threshold wins ties), starting from -inf.
std::optional<SplitChoice> score_feature_from_hist(const SecondOrderColumnContext& ctx, size_t column,
                                                              const FeatureHistogramView<SecondOrderHistogramBin>& hist);

// The tree and whether the canary filter blocked its root.
//
// A root blocked among a feature sample (max_features) may only mean that the sample missed
// the informative features. When the root is blocked and the options sample features, the
// root's choice is made once more with every binned column as a candidate (every real feature
// and all its canaries; same rows, gradients, hessians and other options), and
// noise_beats_every_feature tells whether the canary filter blocks it there too. Without a
// feature sample the two flags are equal.
struct SecondOrderTree {
  DecisionTreeRegressor tree;
  bool root_canary_blocked = false;
  bool noise_beats_every_feature = false;
};

// Input checks in order (empty table, lengths, settings, gradients, hessians).
std::optional<SecondOrderRegressionTreeError> check_second_order_inputs(size_t n_rows,
                                                                        std::span<const double> gradients,
                                                                        std::span<const double> hessians,
                                                                        const SecondOrderTreeOptions& options);

// Trains a Cart, Randomized (breadth-first frontier, or best first with max_leaves) or
// Oblivious (level-wise) second-order tree.
Result<SecondOrderTree, SecondOrderRegressionTreeError> train_second_order_regressor(
    const TableAccess& table, std::span<const double> gradients, std::span<const double> hessians, TreeType tree_type,
    const Parallel& par, const SecondOrderTreeOptions& options);

// The same growth on an already resolved view whose inputs were checked; the returned
// regressor's preprocessing is `preprocessing` as given (boosting keeps one list per model).
// `packed`, when given, is the row-major copy of the view's bins (boosting gathers it from one
// copy of the whole table instead of re-reading every column each round).
SecondOrderTree grow_second_order_tree(const DataView& view, std::span<const double> gradients,
                                       std::span<const double> hessians, TreeType tree_type, const Parallel& par,
                                       const SecondOrderTreeOptions& options,
                                       std::vector<FeaturePreprocessing> preprocessing,
                                       const PackedBins* packed = nullptr);

}  // namespace kestrune
