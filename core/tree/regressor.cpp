// Regression tree learner: binary growth over rank bins (Cart, Randomized), depth first on an
// explicit stack (tree/depth_first.h).
//
// Growth keeps one row-index buffer for the whole tree: a node owns a contiguous slice,
// partitions it in place (left rows first) and hands the two halves to its children. Under
// criterion Mean a node's per-column histograms are either built from its rows or inherited
// from the parent as parent minus sibling; only the smaller child is built from rows.
// Candidates are ranked by the builder strategy (own score for Greedy, look-ahead otherwise)
// before the canary filter picks the winner.
#include "tree/regressor.h"

#include <algorithm>
#include <cmath>

#include "common/float_order.h"
#include "common/hash.h"
#include "tree/builders.h"
#include "tree/canary_selection.h"
#include "tree/candidates.h"
#include "tree/child_histograms.h"
#include "tree/depth_first.h"
#include "tree/histogram.h"
#include "tree/lookahead.h"
#include "tree/oblique.h"
#include "tree/oblique_scoring.h"
#include "tree/oblivious_regression.h"
#include "tree/partition.h"
#include "tree/regression_scoring.h"

namespace kestrune {

double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end(), [](double a, double b) { return total_less(a, b); });
  size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

double regression_loss(std::span<const double> targets, Criterion criterion) {
  if (targets.empty()) return 0.0;
  if (criterion == Criterion::Mean) {
    double sum = 0.0;
    for (double y : targets) sum += y;
    double mean = sum / static_cast<double>(targets.size());
    double loss = 0.0;
    for (double y : targets) {
      double d = y - mean;
      loss += d * d;
    }
    return loss;
  }
  if (criterion == Criterion::Median) {
    double m = median_of(std::vector<double>(targets.begin(), targets.end()));
    double loss = 0.0;
    for (double y : targets) loss += std::abs(y - m);
    return loss;
  }
  unreachable("regression loss only supports mean or median");
}

namespace {

using HistLease = HistogramPool<RegressionHistogramBin>::Lease;

class RegressionGrower {
 public:
  RegressionGrower(const DataView& view, TreeType tree_type, Criterion criterion, const Parallel& par,
                   const TreeOptions& options)
      : view_(view),
        par_(par),
        options_(options),
        layout_(HistogramLayout::for_view(view, 1)),
        pool_(layout_) {
    if (criterion == Criterion::Mean && view.n_rows * view.binned_count >= kRegressionPackedMinCells)
      packed_ = PackedBins::for_view(view, par);
    search_.view = &view_;
    search_.tree_type = tree_type;
    search_.criterion = criterion;
    search_.options = &options_;
  }

  TreeNodes take_nodes() { return std::move(nodes_); }

  // Grows the tree over `rows` (depth first, tree/depth_first.h) and returns the root's index.
  uint32_t build(std::span<uint32_t> rows) {
    Frame root;
    root.rows = rows;
    return grow_depth_first(*this, std::move(root));
  }

  // ---- depth-first walk hooks

  // A node of the walk: its inputs, and once it splits, its record and what its children start
  // from.
  struct Frame {
    std::span<uint32_t> rows;
    size_t depth = 0;
    HistLease hist;
    std::vector<double> gathered;  // the rows' targets in row order, when the parent read them
    SplitTest split;
    uint64_t n = 0;
    NodeValue payload;
    std::span<uint32_t> left_rows, right_rows;
    HistLease left_hist, right_hist;
    std::vector<double> left_targets, right_targets;
  };

  Frame left_child(Frame& parent) { return child_of(parent, parent.left_rows, parent.left_hist, parent.left_targets); }
  Frame right_child(Frame& parent) {
    return child_of(parent, parent.right_rows, parent.right_hist, parent.right_targets);
  }

  uint32_t append_split(Frame& f, uint32_t left, uint32_t right) {
    return nodes_.append_split(f.split, left, right, f.n, f.payload);
  }

  // The index of the leaf the node becomes, or nothing when it splits (the frame then holds
  // its record and both children's inputs).
  std::optional<uint32_t> expand(Frame& f) {
    const std::span<uint32_t> rows = f.rows;
    const size_t depth = f.depth;
    HistLease hist = std::move(f.hist);
    const size_t n = rows.size();
    std::vector<double> targets = std::move(f.gathered);
    if (targets.size() != n) gather_targets(rows, targets);

    NodeValue node;
    double sum = 0.0, sum_sq = 0.0;
    for (double y : targets) {
      sum += y;
      sum_sq += y * y;
    }
    if (n > 0) {
      double mean = sum / static_cast<double>(n);
      node.variance = sum_sq / static_cast<double>(n) - mean * mean;
      node.value = search_.criterion == Criterion::Median ? median_of(targets) : mean;
    }
    // After a stop request every pending node closes as a leaf (the tree is discarded).
    if (is_leaf(targets, depth) || par_.stop_requested()) return append_leaf(n, node);

    // Candidate columns and their scores.
    const bool mean_criterion = search_.criterion == Criterion::Mean;
    if (mean_criterion && !hist) {
      hist = pool_.acquire();
      build_regression_histograms(view_, &packed_, rows, targets, *hist, par_);
    }
    TargetOrder order;
    if (!mean_criterion) order = TargetOrder::of(targets);
    RegressionNodeData data;
    data.rows = rows;
    data.targets = targets;
    data.loss = regression_loss(targets, search_.criterion);
    data.order = mean_criterion ? nullptr : &order;
    if (search_.tree_type == TreeType::Randomized) data.row_digest = row_set_digest(rows);

    const std::vector<size_t> candidates = candidates_for(rows, depth);
    const RegressionHistogramList* list = hist ? &*hist : nullptr;
    auto score_column = [&](size_t c) {
      if (!list) return score_regression_column(search_, c, data, nullptr);
      const auto column_hist = list->column(c);
      return score_regression_column(search_, c, data, &column_hist);
    };
    std::vector<SplitChoice> choices = score_candidates(candidates, score_column, par_);
    add_oblique_choices(rows, targets, data.loss, candidates, par_, choices);

    // Ranking: own scores for the greedy builder, look-ahead values for the others.
    const Lookahead learner(*this);
    const CanarySelection picked =
        pick_split(learner, std::span<const uint32_t>(rows), depth, std::span<const SplitChoice>(choices), par_);
    if (!picked.chosen) return append_leaf(n, node);
    const SplitChoice winner = choices[*picked.chosen];
    if (!(winner.score > 0.0)) return append_leaf(n, node);

    SplitTest split;
    split.impurity = data.loss;
    split.gain = winner.score;
    if (winner.oblique) {
      split.kind = NodeKind::ObliqueSplit;
      split.oblique = *winner.oblique;
    } else {
      split.feature_index = winner.feature_index;
      split.threshold_bin = winner.threshold_bin;
      split.missing_direction = winner.missing_direction;
    }
    // The scorers read `targets` and `order`; release them before descending.
    data = RegressionNodeData{};
    std::vector<double>().swap(targets);
    order = TargetOrder{};

    size_t g = partition_rows(view_, winner, rows);
    std::span<uint32_t> left_rows = rows.first(g);
    std::span<uint32_t> right_rows = rows.subspan(g);
    HistLease left_hist, right_hist;
    std::vector<double> left_targets, right_targets;
    if (mean_criterion)
      split_histograms(std::move(hist), left_rows, right_rows, depth + 1, left_hist, right_hist, left_targets,
                       right_targets);
    else
      hist.reset();

    f.split = split;
    f.n = n;
    f.payload = node;
    f.left_rows = left_rows;
    f.right_rows = right_rows;
    f.left_hist = std::move(left_hist);
    f.right_hist = std::move(right_hist);
    f.left_targets = std::move(left_targets);
    f.right_targets = std::move(right_targets);
    return std::nullopt;
  }

 private:
  static Frame child_of(const Frame& parent, std::span<uint32_t> rows, HistLease& hist, std::vector<double>& targets) {
    Frame child;
    child.rows = rows;
    child.depth = parent.depth + 1;
    child.hist = std::move(hist);
    child.gathered = std::move(targets);
    return child;
  }

  // Look-ahead hooks (tree/lookahead.h). Hypothetical nodes never append nodes: they
  // partition copies of row lists, score their candidates one after another from rows (the
  // same scores the histogram path gives) and report the value of their best real candidate.
  // The hooks only read the grower, so a real node values its choices in parallel.
  struct Lookahead : LookaheadTreeHooks {
    using Choice = SplitChoice;
    static constexpr bool kOptimalRanksEveryChoice = false;

    const RegressionGrower& g;

    explicit Lookahead(const RegressionGrower& grower)
        : LookaheadTreeHooks{&grower.view_, &grower.options_, &grower.par_}, g(grower) {}

    bool continues(double s) const { return !(s <= 0.0); }

    std::optional<std::vector<Choice>> hypothetical_choices(Node rows, size_t depth) const {
      const size_t n = rows.size();
      std::vector<double> targets(n);
      for (size_t i = 0; i < n; ++i) targets[i] = g.view_.target(rows[i]);
      if (g.is_leaf(targets, depth)) return std::nullopt;
      const bool mean_criterion = g.search_.criterion == Criterion::Mean;
      TargetOrder order;
      if (!mean_criterion) order = TargetOrder::of(targets);
      RegressionNodeData data;
      data.rows = rows;
      data.targets = targets;
      data.loss = regression_loss(targets, g.search_.criterion);
      data.order = mean_criterion ? nullptr : &order;
      if (g.search_.tree_type == TreeType::Randomized) data.row_digest = row_set_digest(rows);
      const std::vector<size_t> candidates = g.candidates_for(rows, depth);
      std::vector<Choice> choices = score_candidates(
          candidates, [&](size_t c) { return score_regression_column(g.search_, c, data, nullptr); }, Parallel());
      g.add_oblique_choices(rows, targets, data.loss, candidates, g.par_.sequential(), choices);
      return choices;
    }
  };

  std::vector<size_t> candidates_for(std::span<const uint32_t> rows, size_t depth) const {
    return node_candidates(view_, options_.max_features, options_.seed, depth, rows, kRegressionNodeSalt);
  }

  // Split strategy Oblique: the node's oblique candidates (real pairs, then canary pairs)
  // join its choices after the axis-aligned ones.
  void add_oblique_choices(std::span<const uint32_t> rows, std::span<const double> targets, double loss,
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

  // The smaller child's histograms come from its rows (the right child's when it has fewer
  // rows than the left, otherwise the left's); the larger child's are the parent's minus them.
  // Children that stop at once by size or depth get none: they would never read them.
  // The smaller child's gathered targets are handed back for its own node statistics.
  void split_histograms(HistLease parent, std::span<const uint32_t> left_rows, std::span<const uint32_t> right_rows,
                        size_t child_depth, HistLease& left_hist, HistLease& right_hist,
                        std::vector<double>& left_targets, std::vector<double>& right_targets) {
    const ChildHistogramPlan plan = ChildHistogramPlan::of(left_rows.size(), right_rows.size(),
                                                           may_split(left_rows.size(), child_depth),
                                                           may_split(right_rows.size(), child_depth));
    const std::span<const uint32_t> small_rows = plan.small_rows(left_rows, right_rows);
    std::vector<double>& small_targets = plan.right_smaller ? right_targets : left_targets;
    split_child_histograms<RegressionStats>(
        plan, pool_, parent,
        [&](RegressionHistogramList& list) {
          gather_targets(small_rows, small_targets);
          build_regression_histograms(view_, &packed_, small_rows, small_targets, list, par_);
        },
        par_, left_hist, right_hist);
  }

  uint32_t append_leaf(uint64_t n, const NodeValue& payload) { return nodes_.append_leaf(n, payload); }

  const DataView& view_;
  const Parallel& par_;
  const TreeOptions& options_;
  RegressionSearch search_;
  HistogramLayout layout_;
  HistogramPool<RegressionHistogramBin> pool_;
  PackedBins packed_;
  TreeNodes nodes_;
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
  if (tree_type == TreeType::Oblivious) {
    if (n_rows > 0xFFFFFFFFull) unreachable("row indices are 32-bit");
    DecisionTreeRegressor model;
    model.options = options;
    model.structure.oblivious = true;
    model.structure.levels = train_oblivious_regression_structure(view, criterion, par, options);
    model.preprocessing = capture_feature_preprocessing(table);
    model.n_features = table.n_features();
    model.canaries = table.canaries();
    model.tree_type = tree_type;
    model.criterion = criterion;
    return model;
  }
  if (tree_type != TreeType::Cart && tree_type != TreeType::Randomized)
    unreachable("regression tree growth only handles cart and randomized trees");
  if (n_rows > 0xFFFFFFFFull) unreachable("row indices are 32-bit");

  std::vector<uint32_t> rows(n_rows);
  for (size_t r = 0; r < n_rows; ++r) rows[r] = static_cast<uint32_t>(r);
  RegressionGrower grower(view, tree_type, criterion, par, options);
  uint32_t root = grower.build(rows);

  DecisionTreeRegressor model;
  model.options = options;
  model.structure.oblivious = false;
  model.structure.nodes = grower.take_nodes();
  model.structure.root = root;
  model.preprocessing = capture_feature_preprocessing(table);
  model.n_features = table.n_features();
  model.canaries = table.canaries();
  model.tree_type = tree_type;
  model.criterion = criterion;
  return model;
}

}  // namespace kestrune
