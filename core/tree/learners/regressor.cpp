// Regression tree learner: binary growth over rank bins (Cart, Randomized) by the binary
// grower (tree/binary_grower.h), depth first. Under criterion Mean a node's per-column
// histograms are either built from its rows or inherited from the parent as parent minus
// sibling; under Median every node scores its columns from its sorted rows.
#include "tree/learners/regressor.h"

#include <algorithm>
#include <cmath>

#include "common/float_order.h"
#include "common/hash.h"
#include "tree/binary_grower.h"
#include "tree/canary_selection.h"
#include "tree/candidates.h"
#include "tree/histogram.h"
#include "tree/impurity.h"
#include "tree/lookahead.h"
#include "tree/oblique.h"
#include "tree/learners/oblique_scoring.h"
#include "tree/learners/oblivious_regression.h"
#include "tree/partition.h"
#include "tree/learners/regression_scoring.h"
#include "tree/row_weighting.h"

namespace kestrune {

namespace {

// The regression learner of the binary grower (tree/binary_grower.h): count, sum and sum of
// squares per bin under criterion Mean (Median scores from sorted rows and keeps no
// histograms), depth-first order. Weighted (W): weight, sum of w y and of (w y) y per bin, a
// node's value the weighted mean or median and its record the weight of its rows.
template <bool W>
class RegressionLearner {
 public:
  using HistStats = RegressionStatsOf<W>;
  using Cell = typename HistStats::Cell;
  using List = HistogramList<Cell>;
  using NodeData = RegressionNodeDataOf<W>;
  struct NodeStats {
    std::vector<double> targets;  // the rows' targets in row order, until the node is split
    std::vector<double> weights;  // W only: the rows' weights in row order, likewise
    NodeValue value;
    double loss = 0.0;  // set when the node's candidates are scored
  };
  // The smaller child's targets (and weights), gathered in row order while its histograms
  // were built.
  struct Hint {
    std::vector<double> gathered;
    std::vector<double> gathered_weights;
  };
  static constexpr GrowthOrder kOrder = GrowthOrder::DepthFirst;

  RegressionLearner(const DataView& view, TreeType tree_type, Criterion criterion, const Parallel& par,
                    const TreeOptions& options)
      : view_(view), par_(par), options_(options), layout_(HistogramLayout::for_view(view, 1)) {
    if (criterion == Criterion::Mean && view.n_rows * view.binned_count >= kRegressionPackedMinCells)
      packed_ = PackedBins::for_view(view, par);
    search_.view = &view_;
    search_.tree_type = tree_type;
    search_.criterion = criterion;
    search_.options = &options_;
    search_.limits = LeafLimits::of(view, options);
  }

  const HistogramLayout& layout() const { return layout_; }

  // ---- binary grower hooks

  bool uses_histograms() const { return search_.criterion == Criterion::Mean; }

  NodeStats stats(std::span<const uint32_t> rows, Hint&& hint) const {
    NodeStats s;
    s.targets = std::move(hint.gathered);
    const size_t n = rows.size();
    if (s.targets.size() != n) gather_targets(rows, s.targets);
    if constexpr (W) {
      s.weights = std::move(hint.gathered_weights);
      if (s.weights.size() != n) gather_weights(rows, s.weights);
      value_of_weighted(s);
      return s;
    }
    double sum = 0.0, sum_sq = 0.0;
    for (double y : s.targets) {
      sum += y;
      sum_sq += y * y;
    }
    if (n > 0) {
      double mean = sum / static_cast<double>(n);
      s.value.variance = sum_sq / static_cast<double>(n) - mean * mean;
      s.value.value = search_.criterion == Criterion::Median ? median_of(s.targets) : mean;
    }
    return s;
  }
  bool splittable(const NodeStats& s, size_t, size_t depth) const { return !is_leaf(s.targets, depth); }
  bool child_may_split(size_t n, size_t depth, const Hint&) const { return may_split(n, depth); }

  std::vector<size_t> candidates(std::span<const uint32_t> rows, size_t depth, NodeStats&) const {
    return candidates_for(rows, depth);
  }
  void build_node(std::span<const uint32_t> rows, std::span<const size_t>, const NodeStats& s, List& list) {
    if constexpr (W)
      build_regression_histograms(view_, &packed_, rows, weighted_stats(s.targets, s.weights), list, par_);
    else
      build_regression_histograms(view_, &packed_, rows, s.targets, list, par_);
  }
  void build_child(std::span<const uint32_t> rows, List& list, Hint& hint) {
    gather_targets(rows, hint.gathered);
    if constexpr (W) {
      gather_weights(rows, hint.gathered_weights);
      build_regression_histograms(view_, &packed_, rows, weighted_stats(hint.gathered, hint.gathered_weights), list,
                                  par_);
    } else {
      build_regression_histograms(view_, &packed_, rows, hint.gathered, list, par_);
    }
  }

  std::vector<SplitChoice> choices(std::span<const uint32_t> rows, size_t, NodeStats& s, const List* list,
                                   std::span<const size_t> candidates) const {
    TargetOrder order;
    const NodeData data = node_data(rows, s.targets, s.weights, order);
    s.loss = data.loss;
    auto score_column = [&](size_t c) {
      if (!list) return score_regression_column(search_, c, data, nullptr);
      const auto column_hist = list->column(c);
      return score_regression_column(search_, c, data, &column_hist);
    };
    std::vector<SplitChoice> out = score_candidates(candidates, score_column, par_);
    add_oblique_choices(rows, s.targets, s.weights, data.loss, candidates, par_, out);
    return out;
  }
  // Ranking: own scores for the greedy builder, look-ahead values for the others.
  CanarySelection pick(std::span<const uint32_t> rows, size_t depth, std::span<const SplitChoice> choices) const {
    const Lookahead hooks(*this);
    return pick_split(hooks, rows, depth, choices, par_);
  }
  bool accepts(double score) const { return score > 0.0; }
  double impurity(const NodeStats& s) const { return s.loss; }
  MissingBranchDirection recorded_missing(const SplitChoice& c, const List*) const {
    return c.missing_direction;
  }
  NodeValue payload(const NodeStats& s) const { return s.value; }
  size_t partition(const SplitChoice& c, std::span<uint32_t> rows) const { return partition_rows(view_, c, rows); }
  // The targets were for scoring; the record keeps only the node's value.
  void child_hints(NodeStats& s, const SplitChoice&, const List*, std::span<const uint32_t>, size_t, Hint&,
                   Hint&) const {
    std::vector<double>().swap(s.targets);
    std::vector<double>().swap(s.weights);
  }
  bool keeps_child_histograms() const { return true; }
  // Sums of doubles: a rebuilt list could differ from the subtracted one in the last bits.
  bool keeps_right_histograms(size_t) const { return true; }

 private:
  // Look-ahead hooks (tree/lookahead.h). Hypothetical nodes never append nodes: they
  // partition copies of row lists, score their candidates one after another from rows (the
  // same scores the histogram path gives) and report the value of their best real candidate.
  // The hooks only read the learner, so a real node values its choices in parallel.
  struct Lookahead : LookaheadTreeHooks {
    using Choice = SplitChoice;
    static constexpr bool kOptimalRanksEveryChoice = false;

    const RegressionLearner& g;

    explicit Lookahead(const RegressionLearner& learner)
        : LookaheadTreeHooks{&learner.view_, &learner.options_, &learner.par_}, g(learner) {}

    bool continues(double s) const { return !(s <= 0.0); }

    std::optional<std::vector<Choice>> hypothetical_choices(Node rows, size_t depth) const {
      const size_t n = rows.size();
      std::vector<double> targets(n), weights;
      for (size_t i = 0; i < n; ++i) targets[i] = g.view_.target(rows[i]);
      if (g.is_leaf(targets, depth)) return std::nullopt;
      if constexpr (W) {
        weights.resize(n);
        for (size_t i = 0; i < n; ++i) weights[i] = g.view_.weight(rows[i]);
      }
      TargetOrder order;
      const NodeData data = g.node_data(rows, targets, weights, order);
      const std::vector<size_t> candidates = g.candidates_for(rows, depth);
      std::vector<Choice> choices = score_candidates(
          candidates, [&](size_t c) { return score_regression_column(g.search_, c, data, nullptr); }, Parallel());
      g.add_oblique_choices(rows, targets, weights, data.loss, candidates, g.par_.sequential(), choices);
      return choices;
    }
  };

  std::vector<size_t> candidates_for(std::span<const uint32_t> rows, size_t depth) const {
    return node_candidates(view_, options_.max_features, options_.seed, depth, rows, kRegressionNodeSalt);
  }

  // What the column scorers read of a node: its rows, targets and loss and, under criterion
  // Median, the targets' order (kept in `order`, which must outlive the result).
  NodeData node_data(std::span<const uint32_t> rows, std::span<const double> targets,
                     std::span<const double> weights, TargetOrder& order) const {
    const bool mean_criterion = search_.criterion == Criterion::Mean;
    if (!mean_criterion) order = TargetOrder::of(targets);
    NodeData data;
    data.rows = rows;
    data.targets = targets;
    if constexpr (W) {
      data.weights = weights;
      data.loss = weighted_regression_loss(targets, weights, search_.criterion);
    } else {
      data.loss = regression_loss(targets, search_.criterion);
    }
    data.order = mean_criterion ? nullptr : &order;
    if (search_.tree_type == TreeType::Randomized) data.row_digest = row_set_digest(rows);
    return data;
  }

  // Split strategy Oblique: the node's oblique candidates (real pairs, then canary pairs)
  // join its choices after the axis-aligned ones.
  void add_oblique_choices(std::span<const uint32_t> rows, std::span<const double> targets,
                           [[maybe_unused]] std::span<const double> weights, double loss,
                           std::span<const size_t> candidates, const Parallel& par,
                           std::vector<SplitChoice>& choices) const {
    if (options_.split_strategy != SplitStrategy::Oblique) return;
    if (rows.size() < 2 * options_.min_samples_leaf) return;
    append_oblique_choices(view_, options_, candidates, choices, [&](auto pairs, size_t keep, auto floor) {
      return collect_oblique_regression_candidates(view_, rows, targets, loss, search_.criterion,
                                                   options_.min_samples_leaf, pairs, par, keep, floor);
    });
  }

  // Targets of `rows` in row order; large nodes gather in parallel chunks (disjoint slices).
  void gather_targets(std::span<const uint32_t> rows, std::vector<double>& out) const {
    const size_t n = rows.size();
    out.resize(n);
    constexpr size_t kChunk = size_t{1} << 15;
    const size_t chunks = (n + kChunk - 1) / kChunk;
    auto body = [&](size_t k) {
      const size_t i1 = std::min(n, (k + 1) * kChunk);
      for (size_t i = k * kChunk; i < i1; ++i) out[i] = view_.target(rows[i]);
    };
    if (chunks < 4) {
      for (size_t k = 0; k < chunks; ++k) body(k);
    } else {
      par_.for_each(chunks, body);
    }
  }

  // Weights of `rows` in row order.
  void gather_weights(std::span<const uint32_t> rows, std::vector<double>& out) const {
    out.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) out[i] = view_.weight(rows[i]);
  }

  // What each row adds to a weighted histogram, in row order.
  static std::vector<WeightedTarget> weighted_stats(std::span<const double> targets, std::span<const double> weights) {
    std::vector<WeightedTarget> out(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) out[i] = WeightedTarget::of(targets[i], weights[i]);
    return out;
  }

  // A weighted node's value: the weighted mean (or median), the weighted variance about the
  // weighted mean, and the weight of its rows (sums in row order).
  void value_of_weighted(NodeStats& s) const {
    if (s.targets.empty()) return;
    double total = 0.0, sum = 0.0, sum_sq = 0.0;
    for (size_t i = 0; i < s.targets.size(); ++i) {
      const WeightedTarget t = WeightedTarget::of(s.targets[i], s.weights[i]);
      total += t.w;
      sum += t.wy;
      sum_sq += t.wyy;
    }
    const double mean = sum / total;
    s.value.variance = sum_sq / total - mean * mean;
    s.value.value = search_.criterion == Criterion::Median ? weighted_median(s.targets, s.weights) : mean;
    s.value.weight = total;
  }

  bool is_leaf(std::span<const double> targets, size_t depth) const {
    const size_t n = targets.size();
    if (n == 0 || depth >= options_.max_depth || n < options_.min_samples_split) return true;
    const double first = targets[0];
    for (double y : targets)
      if (!(y == first)) return false;
    return true;
  }

  // Whether a child at `depth` with n rows could split (and so read its histograms).
  bool may_split(size_t n, size_t depth) const {
    return n > 0 && depth < options_.max_depth && n >= options_.min_samples_split;
  }

  const DataView& view_;
  const Parallel& par_;
  const TreeOptions& options_;
  RegressionSearch search_;
  HistogramLayout layout_;
  PackedBins packed_;
};

}  // namespace

Result<DecisionTreeRegressor, TargetError> train_regressor(const TableAccess& table, TreeType tree_type,
                                                           Criterion criterion, const Parallel& par,
                                                           const TreeOptions& options) {
  const size_t n_rows = table.n_rows();
  if (n_rows == 0) return Err{TargetError::empty_target()};
  DataView view = table.resolve();
  for (size_t r = 0; r < n_rows; ++r) {
    double y = view.target(r);
    if (!std::isfinite(y)) return Err{TargetError::non_finite(y, r)};
  }
  if (criterion != Criterion::Mean && criterion != Criterion::Median)
    unreachable("regression tree only supports mean or median");
  if (n_rows > 0xFFFFFFFFull) unreachable("row indices are 32-bit");
  DecisionTreeRegressor model;
  model.options = options;
  model.preprocessing = capture_feature_preprocessing(table);
  model.n_features = table.n_features();
  model.canaries = table.canaries();
  model.tree_type = tree_type;
  model.criterion = criterion;
  if (tree_type == TreeType::Oblivious) {
    model.structure.oblivious = true;
    model.structure.levels = train_oblivious_regression_structure(view, criterion, par, options);
    return model;
  }
  if (tree_type != TreeType::Cart && tree_type != TreeType::Randomized)
    unreachable("regression tree growth only handles cart and randomized trees");
  with_row_weighting(view, [&](auto weighted) {
    using Learner = RegressionLearner<decltype(weighted)::value>;
    Learner learner(view, tree_type, criterion, par, options);
    BinaryGrower<Learner> grower(learner, n_rows, learner.layout(), par);
    model.structure.oblivious = false;
    model.structure.root = grower.grow();
    model.structure.nodes = grower.take_nodes();
  });
  return model;
}

}  // namespace kestrune
