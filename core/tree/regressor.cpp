// Regression tree learner: binary growth over rank bins (Cart, Randomized), depth first on an
// explicit stack.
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

  // Grows the tree over `rows` and returns the root's index. Nodes are appended in completion
  // order (a split after both of its subtrees, left before right). The walk keeps its pending
  // nodes on an explicit stack, so a degenerate tree of any depth cannot overflow the thread's
  // stack:
  //
  //   frame phase  0 = to expand, 1 = left subtree pending, 2 = right subtree pending
  uint32_t build(std::span<uint32_t> rows) {
    std::vector<Frame> stack(1);
    stack.back().rows = rows;
    for (;;) {
      Frame child;
      std::optional<uint32_t> done = expand(stack.back(), child);
      if (!done) {
        stack.push_back(std::move(child));
        continue;
      }
      // A subtree finished: hand its index up until some parent still waits for a right subtree.
      uint32_t index = *done;
      stack.pop_back();
      for (;;) {
        if (stack.empty()) return index;
        Frame& p = stack.back();
        if (p.phase == 1) {
          p.left_index = index;
          p.phase = 2;
          Frame right;
          right.rows = p.right_rows;
          right.depth = p.depth + 1;
          right.hist = std::move(p.right_hist);
          right.gathered = std::move(p.right_targets);
          stack.push_back(std::move(right));
          break;
        }
        index = nodes_.append_split(p.split, p.left_index, index, p.n, p.payload);
        stack.pop_back();
      }
    }
  }

 private:
  // A node of the walk: its inputs, and once it splits, its record and what its right child
  // will start from while the left subtree grows.
  struct Frame {
    std::span<uint32_t> rows;
    size_t depth = 0;
    HistLease hist;
    std::vector<double> gathered;  // the rows' targets in row order, when the parent read them
    int phase = 0;
    SplitTest split;
    uint64_t n = 0;
    NodeValue payload;
    uint32_t left_index = kNoNode;
    std::span<uint32_t> right_rows;
    HistLease right_hist;
    std::vector<double> right_targets;
  };

  // Expands a phase-0 frame: the index of the leaf it becomes, or nothing when it splits (the
  // frame then waits in phase 1 and `child` holds the left child's inputs).
  std::optional<uint32_t> expand(Frame& f, Frame& child) {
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

    // The node seed only feeds the feature sample; without one it is never read.
    uint64_t seed = options_.max_features ? node_seed(options_.seed, depth, rows, kRegressionNodeSalt) : 0;
    std::vector<size_t> candidates = candidate_feature_indices(view_, options_.max_features, seed);
    std::vector<std::optional<RegressionSplitChoice>> scored(candidates.size());
    const RegressionHistogramList* list = hist ? &*hist : nullptr;
    par_.for_each(candidates.size(), [&](size_t i) {
      size_t c = candidates[i];
      if (list) {
        auto column_hist = list->column(c);
        scored[i] = score_regression_column(search_, c, data, &column_hist);
      } else {
        scored[i] = score_regression_column(search_, c, data, nullptr);
      }
    });
    std::vector<RegressionSplitChoice> choices;
    for (auto& s : scored)
      if (s) choices.push_back(*s);
    add_oblique_choices(rows, targets, data.loss, candidates, par_, choices);

    // Ranking: own scores for the greedy builder, look-ahead values for the others.
    const BuilderParams bp = builder_params(options_, choices.size());
    const Lookahead learner(*this);
    std::vector<double> ranking =
        lookahead_rank(learner, std::span<const uint32_t>(rows), depth, std::span<const RegressionSplitChoice>(choices),
                       bp, par_);
    std::vector<size_t> columns(choices.size());
    for (size_t i = 0; i < choices.size(); ++i) columns[i] = choices[i].feature_index;
    CanarySelection picked = select_best_non_canary(view_, ranking, columns, options_.canary_filter);
    if (!picked.chosen) return append_leaf(n, node);
    const RegressionSplitChoice winner = choices[*picked.chosen];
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

    size_t g = partition(winner, rows);
    std::span<uint32_t> left_rows = rows.first(g);
    std::span<uint32_t> right_rows = rows.subspan(g);
    HistLease left_hist, right_hist;
    std::vector<double> left_targets, right_targets;
    if (mean_criterion)
      split_histograms(std::move(hist), left_rows, right_rows, depth + 1, left_hist, right_hist, left_targets,
                       right_targets);
    else
      hist.reset();

    f.phase = 1;
    f.split = split;
    f.n = n;
    f.payload = node;
    f.right_rows = right_rows;
    f.right_hist = std::move(right_hist);
    f.right_targets = std::move(right_targets);
    child.rows = left_rows;
    child.depth = depth + 1;
    child.hist = std::move(left_hist);
    child.gathered = std::move(left_targets);
    return std::nullopt;
  }

  // Look-ahead hooks (tree/lookahead.h). Hypothetical nodes never append nodes: they
  // partition copies of row lists, score their candidates one after another from rows (the
  // same scores the histogram path gives) and report the value of their best real candidate.
  // The hooks only read the grower, so a real node values its choices in parallel.
  struct Lookahead : LookaheadTreeHooks {
    using Choice = RegressionSplitChoice;
    static constexpr bool kOptimalRanksEveryChoice = false;

    const RegressionGrower& g;

    explicit Lookahead(const RegressionGrower& grower)
        : LookaheadTreeHooks{&grower.view_, &grower.options_, &grower.par_}, g(grower) {}

    double own_score(const Choice& c) const { return c.score; }
    bool continues(double s) const { return !(s <= 0.0); }

    template <typename Visit>
    void for_each_child(Node rows, const Choice& c, Visit&& visit) const {
      visit_binary_children(rows, [&](std::span<uint32_t> copy) { return g.partition(c, copy); }, visit);
    }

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
      const TreeOptions& o = g.options_;
      uint64_t seed = o.max_features ? node_seed(o.seed, depth, rows, kRegressionNodeSalt) : 0;
      std::vector<Choice> choices;
      std::vector<size_t> candidates = candidate_feature_indices(g.view_, o.max_features, seed);
      for (size_t c : candidates)
        if (auto choice = score_regression_column(g.search_, c, data, nullptr)) choices.push_back(*choice);
      g.add_oblique_choices(rows, targets, data.loss, candidates, g.par_.sequential(), choices);
      return choices;
    }
  };

  // Split strategy Oblique: the node's oblique candidates (real pairs, then canary pairs)
  // join its choices after the axis-aligned ones.
  void add_oblique_choices(std::span<const uint32_t> rows, std::span<const double> targets, double loss,
                           std::span<const size_t> candidates, const Parallel& par,
                           std::vector<RegressionSplitChoice>& choices) const {
    if (options_.split_strategy != SplitStrategy::Oblique) return;
    if (rows.size() < 2 * options_.min_samples_leaf) return;
    std::vector<FeaturePair> pairs = oblique_feature_pairs(view_, candidates);
    if (pairs.empty()) return;
    const size_t keep = oblique_candidate_limit(options_);
    std::vector<double> axis_scores(choices.size());
    for (size_t i = 0; i < choices.size(); ++i) axis_scores[i] = choices[i].score;
    std::vector<ObliqueSplitChoice> found = collect_oblique_regression_candidates(
        view_, rows, targets, loss, search_.criterion, options_.min_samples_leaf, pairs, par, keep,
        oblique_score_floor(axis_scores, keep));
    choices.reserve(choices.size() + found.size());
    for (const ObliqueSplitChoice& o : found) {
      RegressionSplitChoice c;
      c.feature_index = o.features[0];
      c.score = o.score;
      c.oblique = o;
      choices.push_back(c);
    }
  }

  size_t partition(const RegressionSplitChoice& choice, std::span<uint32_t> rows) const {
    if (choice.oblique) return partition_rows_for_oblique_split(view_, *choice.oblique, rows);
    return partition_rows_for_binary_split(view_, choice.feature_index, choice.threshold_bin,
                                           choice.missing_direction, rows);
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
    bool left_needs = may_split(left_rows.size(), child_depth);
    bool right_needs = may_split(right_rows.size(), child_depth);
    if (!left_needs && !right_needs) return;
    bool right_smaller = right_rows.size() < left_rows.size();
    std::span<const uint32_t> small_rows = right_smaller ? right_rows : left_rows;
    HistLease small = pool_.acquire();
    std::vector<double> small_targets;
    gather_targets(small_rows, small_targets);
    build_regression_histograms(view_, &packed_, small_rows, small_targets, *small, par_);
    bool large_needs = right_smaller ? left_needs : right_needs;
    bool small_needs = right_smaller ? right_needs : left_needs;
    HistLease large;
    if (large_needs) {
      subtract_histograms<RegressionStats>(*parent, *small, *parent, par_);
      large = std::move(parent);
    }
    if (!small_needs) small.reset();
    (right_smaller ? right_targets : left_targets) = std::move(small_targets);
    if (right_smaller) {
      right_hist = std::move(small);
      left_hist = std::move(large);
    } else {
      left_hist = std::move(small);
      right_hist = std::move(large);
    }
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
