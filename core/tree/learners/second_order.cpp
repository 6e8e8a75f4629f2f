// Second-order regression tree: input checks, column scoring, and the second-order learner
// of the binary grower (tree/binary_grower.h), which grows it a frontier at a time: every
// node of a depth is evaluated in parallel, the level's splits are partitioned in parallel,
// and the next frontier's histograms are built (smaller child) or subtracted (larger child).
// With max_leaves it grows best first instead (tree/best_first.h): one split at a time, its
// two children evaluated in parallel, the same histogram subtraction, packed bins and column
// scoring.
#include "tree/learners/second_order.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/float_order.h"
#include "common/format.h"
#include "common/hash.h"
#include "tree/binary_grower.h"
#include "tree/canary_selection.h"
#include "tree/candidates.h"
#include "tree/lookahead.h"
#include "tree/oblique.h"
#include "tree/partition.h"
#include "tree/learners/regression_scoring.h"
#include "tree/learners/second_order_oblique.h"
#include "tree/learners/second_order_oblivious.h"
#include "tree/sweep.h"

namespace kestrune {

namespace {

std::string setting_message(const char* name, double v) {
  return std::string(name) + " must be finite and non-negative. Found " + format_float(v) + ".";
}

// Finite and not below zero (negative zero passes).
bool valid_setting(double v) { return std::isfinite(v) && !(v < 0.0); }

}  // namespace

std::string SecondOrderRegressionTreeError::message() const {
  switch (kind) {
    case Kind::EmptyTable:
      return "Cannot train on an empty table.";
    case Kind::GradientLengthMismatch:
      return "Gradient length mismatch: expected " + format_count(expected) + " values, found " + format_count(found) +
             ".";
    case Kind::HessianLengthMismatch:
      return "Hessian length mismatch: expected " + format_count(expected) + " values, found " + format_count(found) +
             ".";
    case Kind::NonFiniteGradient:
      return "Gradients must be finite values. Found " + format_float(value) + " at row " + format_count(row) + ".";
    case Kind::NonFiniteHessian:
      return "Hessians must be finite values. Found " + format_float(value) + " at row " + format_count(row) + ".";
    case Kind::NegativeHessian:
      return "Hessians must be non-negative. Found " + format_float(value) + " at row " + format_count(row) + ".";
    case Kind::InvalidL2Regularization:
      return setting_message("l2_regularization", value);
    case Kind::InvalidMinSumHessianInLeaf:
      return setting_message("min_sum_hessian_in_leaf", value);
    case Kind::InvalidMinGainToSplit:
      return setting_message("min_gain_to_split", value);
  }
  return "Cannot train on an empty table.";
}

double second_order_weight(double g, double h, double lambda) {
  const double d = h + lambda;
  return d > 0.0 ? -g / d : 0.0;
}

double second_order_score(double g, double h, double lambda) {
  const double d = h + lambda;
  return d > 0.0 ? (g * (g * 0.5)) / d : 0.0;
}

std::optional<SecondOrderRegressionTreeError> check_second_order_inputs(size_t n_rows,
                                                                        std::span<const double> gradients,
                                                                        std::span<const double> hessians,
                                                                        const SecondOrderTreeOptions& o) {
  using K = SecondOrderRegressionTreeError::Kind;
  SecondOrderRegressionTreeError e;
  if (n_rows == 0) return e;
  if (gradients.size() != n_rows) {
    e.kind = K::GradientLengthMismatch;
    e.expected = n_rows;
    e.found = gradients.size();
    return e;
  }
  if (hessians.size() != n_rows) {
    e.kind = K::HessianLengthMismatch;
    e.expected = n_rows;
    e.found = hessians.size();
    return e;
  }
  const std::pair<K, double> settings[] = {{K::InvalidL2Regularization, o.l2_regularization},
                                           {K::InvalidMinSumHessianInLeaf, o.min_sum_hessian_in_leaf},
                                           {K::InvalidMinGainToSplit, o.min_gain_to_split}};
  for (const auto& [kind, v] : settings) {
    if (!valid_setting(v)) {
      e.kind = kind;
      e.value = v;
      return e;
    }
  }
  for (size_t r = 0; r < n_rows; ++r) {
    if (!std::isfinite(gradients[r])) {
      e.kind = K::NonFiniteGradient;
      e.value = gradients[r];
      e.row = r;
      return e;
    }
  }
  for (size_t r = 0; r < n_rows; ++r) {
    const double h = hessians[r];
    if (!std::isfinite(h) || h < 0.0) {
      e.kind = std::isfinite(h) ? K::NegativeHessian : K::NonFiniteHessian;
      e.value = h;
      e.row = r;
      return e;
    }
  }
  return std::nullopt;
}

namespace {

using Bin = SecondOrderHistogramBin;

Bin plus(const Bin& a, const Bin& b) { return {a.count + b.count, a.grad + b.grad, a.hess + b.hess}; }

// The second-order statistics of the threshold sweep (tree/sweep.h): a side is admissible with
// min_samples_leaf rows and min_sum_hessian_in_leaf of hessian; the gain is measured against
// the node's own score (from its row sums). A strictly larger gain replaces the best, starting
// from -inf.
struct SecondOrderSweep {
  const FeatureHistogramView<Bin>& hist;
  const SecondOrderColumnContext& ctx;
  Bin total, left, right;

  SecondOrderSweep(const FeatureHistogramView<Bin>& h, const SecondOrderColumnContext& c) : hist(h), ctx(c) {
    for (uint16_t b : hist.observed) total = plus(total, *hist.record(b));
  }
  void add_left(uint16_t b) { left = plus(left, *hist.record(b)); }
  bool admissible() {
    SecondOrderStats::subtract(&right, &total, &left, 1);
    return sides_admissible(ctx, left, right);
  }
  double score() const { return gain(ctx, left, right); }
  static bool beats(double s, std::optional<double> best) {
    return s > (best ? *best : -std::numeric_limits<double>::infinity());
  }

  static bool sides_admissible(const SecondOrderColumnContext& ctx, const Bin& l, const Bin& r) {
    const SecondOrderTreeOptions& o = *ctx.options;
    const uint64_t msl = o.tree.min_samples_leaf;
    return l.count >= msl && r.count >= msl && l.hess >= o.min_sum_hessian_in_leaf &&
           r.hess >= o.min_sum_hessian_in_leaf;
  }
  static double gain(const SecondOrderColumnContext& ctx, const Bin& l, const Bin& r) {
    const double lambda = ctx.options->l2_regularization;
    return second_order_score(l.grad, l.hess, lambda) + second_order_score(r.grad, r.hess, lambda) - ctx.node_score;
  }
};

}  // namespace

std::optional<SplitChoice> score_feature_from_hist(const SecondOrderColumnContext& ctx, size_t column,
                                                   const FeatureHistogramView<SecondOrderHistogramBin>& hist) {
  SplitChoice choice;
  choice.feature_index = static_cast<uint32_t>(column);
  choice.missing_direction = MissingBranchDirection::Right;  // where the partition sends them
  if (hist.binary) {
    // Missing rows go right with the true rows, as the partition sends them.
    const Bin& l = *hist.false_side();
    const Bin r = plus(*hist.true_side(), *hist.missing());
    if (!SecondOrderSweep::sides_admissible(ctx, l, r)) return std::nullopt;
    choice.score = SecondOrderSweep::gain(ctx, l, r);
    choice.threshold_bin = 0;
    return choice;
  }
  if (hist.observed.size() < 2) return std::nullopt;
  SecondOrderSweep sweep(hist, ctx);
  std::optional<SweepBest> best;
  if (ctx.tree_type == TreeType::Randomized) {
    const std::optional<uint16_t> drawn =
        choose_random_threshold_with_digest(hist.observed, column, ctx.row_digest, kRegressionThresholdSalt);
    if (!drawn) return std::nullopt;
    best = score_threshold(sweep, hist.observed, *drawn);
  } else {
    // Every occupied bin ascending, the missing bin (highest index) last.
    best = sweep_thresholds(sweep, hist.observed);
  }
  if (!best) return std::nullopt;
  choice.score = best->score;
  choice.threshold_bin = best->threshold;
  return choice;
}

namespace {

struct NodeSums {
  double g = 0.0;
  double h = 0.0;
};

// The second-order learner of the binary grower (tree/binary_grower.h): gradient and hessian
// sums per bin, Newton weights, frontier order.
class SecondOrderLearner {
 public:
  using Cell = SecondOrderHistogramBin;
  using HistStats = SecondOrderStats;
  struct NodeStats {
    NodeSums sums;
    double weight = 0.0;
    double score = 0.0;  // the node's own score, which a split's gain is measured against
  };
  struct Hint {};
  static constexpr GrowthOrder kOrder = GrowthOrder::Frontier;

  SecondOrderLearner(const DataView& view, std::span<const double> g, std::span<const double> h, TreeType tree_type,
                     const Parallel& par, const SecondOrderTreeOptions& options, const PackedBins* packed)
      : view_(view),
        g_(g),
        h_(h),
        tree_type_(tree_type),
        par_(par),
        o_(options),
        layout_(HistogramLayout::for_view(view, 1)),
        columns_(all_columns(view)) {
    stats_.gradients = g.data();
    stats_.hessians = h.data();
    // Row-major copy of the bins pays off when the tree reads its rows more than once.
    if (packed) {
      packed_ptr_ = packed->empty() ? nullptr : packed;
    } else if (o_.tree.max_depth > 2) {
      packed_ = PackedBins::for_view(view, par);
      packed_ptr_ = packed_.empty() ? nullptr : &packed_;
    }
  }

  const HistogramLayout& layout() const { return layout_; }
  const PackedBins* packed() const { return packed_ptr_; }

  // ---- binary grower hooks

  bool uses_histograms() const { return true; }

  NodeStats stats(std::span<const uint32_t> rows, Hint&&) const {
    NodeStats s;
    s.sums = sums_of(rows);
    const double lambda = o_.l2_regularization;
    s.weight = second_order_weight(s.sums.g, s.sums.h, lambda);
    s.score = second_order_score(s.sums.g, s.sums.h, lambda);
    return s;
  }
  bool splittable(const NodeStats& s, size_t n, size_t depth) const { return s.sums.h > 0.0 && may_split(n, depth); }
  bool child_may_split(size_t n, size_t depth, const Hint&) const { return may_split(n, depth); }

  std::vector<size_t> candidates(std::span<const uint32_t> rows, size_t depth, NodeStats&) const {
    return candidates_for(rows, depth);
  }
  void build_node(std::span<const uint32_t> rows, std::span<const size_t>, const NodeStats&,
                  SecondOrderHistogramList& list) const {
    build(rows, list);
  }
  void build_child(std::span<const uint32_t> rows, SecondOrderHistogramList& list, Hint&) const { build(rows, list); }

  std::vector<SplitChoice> choices(std::span<const uint32_t> rows, size_t, NodeStats& s,
                                   const SecondOrderHistogramList* list, std::span<const size_t> candidates) const {
    // Scoring a small node's columns costs less than handing them to other threads.
    const bool small = candidates.size() * layout_.cap < histogram_detail::kParallelWork;
    return scored_choices(rows, s.score, *list, candidates, small ? par_.sequential() : par_, par_);
  }
  CanarySelection pick(std::span<const uint32_t> rows, size_t depth, std::span<const SplitChoice> choices) const {
    const Lookahead hooks(*this);
    return pick_split(hooks, rows, depth, choices, par_);
  }
  bool accepts(double score) const { return score > o_.min_gain_to_split; }
  double impurity(const NodeStats& s) const { return s.score; }
  // Right when some of the node's rows are missing in the split column (the partition sends
  // them right, so the right child's weight was fitted with them and prediction must follow
  // them there), Node when none is (a row missing there at prediction stops at the split and
  // takes its weight, as in the other trees of this library).
  MissingBranchDirection recorded_missing(const SplitChoice& c, const SecondOrderHistogramList* list) const {
    return list->column(c.feature_index).missing()->count > 0 ? MissingBranchDirection::Right
                                                              : MissingBranchDirection::Node;
  }
  NodeValue payload(const NodeStats& s) const { return NodeValue{s.weight, std::nullopt}; }
  // Reads the packed copy when there is one (the choice sends missing rows right).
  size_t partition(const SplitChoice& c, std::span<uint32_t> rows) const {
    return partition_rows(view_, c, rows, packed_ptr_);
  }
  void child_hints(NodeStats&, const SplitChoice&, const SecondOrderHistogramList*, std::span<const uint32_t>,
                   size_t, Hint&, Hint&) const {}
  bool keeps_child_histograms() const { return true; }
  bool keeps_right_histograms(size_t) const { return true; }
  bool keeps_waiting_histograms(size_t live_lists) const {
    return live_lists * layout_.total_cells * sizeof(Cell) <= o_.waiting_list_bytes;
  }

 private:
  NodeSums sums_of(std::span<const uint32_t> rows) const {
    NodeSums s;
    const double* g = g_.data();
    const double* h = h_.data();
    for (uint32_t r : rows) {
      s.g += g[r];
      s.h += h[r];
    }
    return s;
  }

  bool may_split(size_t n, size_t depth) const {
    return n > 0 && depth < o_.tree.max_depth && n >= o_.tree.min_samples_split;
  }

  void build(std::span<const uint32_t> rows, SecondOrderHistogramList& list) const {
    std::vector<GradHess> scratch;
    build_histograms(view_, stats_, rows, std::span<const size_t>(columns_), list, scratch, par_, packed_ptr_);
  }

  SecondOrderColumnContext column_context(std::span<const uint32_t> rows, double node_score) const {
    SecondOrderColumnContext ctx;
    ctx.view = &view_;
    ctx.tree_type = tree_type_;
    ctx.options = &o_;
    ctx.node_score = node_score;
    if (tree_type_ == TreeType::Randomized) ctx.row_digest = row_set_digest(rows);
    return ctx;
  }

  std::vector<size_t> candidates_for(std::span<const uint32_t> rows, size_t depth) const {
    return node_candidates(view_, o_.tree.max_features, o_.tree.seed, depth, rows, kRegressionNodeSalt);
  }

  // A node's choices: its candidate columns scored from its lists on `columns_par`, then its
  // oblique candidates (split strategy Oblique) on `oblique_par`.
  std::vector<SplitChoice> scored_choices(std::span<const uint32_t> rows, double node_score,
                                          const SecondOrderHistogramList& list, std::span<const size_t> candidates,
                                          const Parallel& columns_par, const Parallel& oblique_par) const {
    const SecondOrderColumnContext ctx = column_context(rows, node_score);
    std::vector<SplitChoice> out = score_candidates(
        candidates, [&](size_t c) { return score_feature_from_hist(ctx, c, list.column(c)); }, columns_par);
    if (o_.tree.split_strategy == SplitStrategy::Oblique)
      add_oblique_choices(view_, rows, g_, h_, o_, candidates, oblique_par, out);
    return out;
  }

  // ---- look-ahead hooks (tree/lookahead.h): the thread's scratch histograms (candidate
  // columns only), sequential scoring.
  // The hooks only read the learner, so a frontier node values its choices in parallel.
  struct Lookahead : LookaheadTreeHooks {
    using Choice = SplitChoice;
    static constexpr bool kOptimalRanksEveryChoice = true;

    const SecondOrderLearner& g;

    explicit Lookahead(const SecondOrderLearner& learner)
        : LookaheadTreeHooks{&learner.view_, &learner.o_.tree, &learner.par_}, g(learner) {}

    bool continues(double s) const { return s > g.o_.min_gain_to_split; }

    std::optional<std::vector<Choice>> hypothetical_choices(Node rows, size_t depth) const {
      if (!g.may_split(rows.size(), depth)) return std::nullopt;
      const NodeSums s = g.sums_of(rows);
      if (!(s.h > 0.0)) return std::nullopt;
      const double node_score = second_order_score(s.g, s.h, g.o_.l2_regularization);
      const std::vector<size_t> candidates = g.candidates_for(rows, depth);
      SecondOrderHistogramList& list = lookahead_histograms<SecondOrderHistogramBin>(g.layout_);
      std::vector<GradHess> scratch;
      build_histograms(g.view_, g.stats_, rows, std::span<const size_t>(candidates), list, scratch, Parallel());
      return g.scored_choices(rows, node_score, list, candidates, Parallel(), g.par_.sequential());
    }
  };

  const DataView& view_;
  std::span<const double> g_, h_;
  TreeType tree_type_;
  const Parallel& par_;
  const SecondOrderTreeOptions& o_;
  HistogramLayout layout_;
  std::vector<size_t> columns_;
  SecondOrderStats stats_;
  PackedBins packed_;
  const PackedBins* packed_ptr_ = nullptr;
};

}  // namespace

SecondOrderTree grow_second_order_tree(const DataView& view, std::span<const double> gradients,
                                       std::span<const double> hessians, TreeType tree_type, const Parallel& par,
                                       const SecondOrderTreeOptions& options,
                                       std::vector<FeaturePreprocessing> preprocessing, const PackedBins* packed) {
  if (view.n_rows > 0xFFFFFFFFull) unreachable("row indices are 32-bit");
  // A blocked root is chosen again without the feature sample (see SecondOrderTree).
  const bool sampled = options.tree.max_features.has_value();
  auto every_feature = [&] {
    SecondOrderTreeOptions every = options;
    every.tree.max_features.reset();
    return every;
  };
  if (tree_type == TreeType::Oblivious) {
    auto [levels, blocked] = train_oblivious_second_order_structure(view, gradients, hessians, par, options);
    RegressionTreeStructure structure;
    structure.oblivious = true;
    structure.levels = std::move(levels);
    SecondOrderTree out;
    out.root_canary_blocked = blocked;
    out.noise_beats_every_feature = blocked;
    if (blocked && sampled) {
      const SecondOrderTreeOptions every = every_feature();
      out.noise_beats_every_feature = oblivious_second_order_first_level_blocked(view, gradients, hessians, par, every);
    }
    out.tree = DecisionTreeRegressor::from_ir_parts(tree_type, Criterion::Mean, std::move(structure), options.tree,
                                                    view.n_features, std::move(preprocessing), view.canaries);
    return out;
  }
  if (tree_type != TreeType::Cart && tree_type != TreeType::Randomized)
    unreachable("second-order growth handles cart, randomized and oblivious trees");
  SecondOrderLearner learner(view, gradients, hessians, tree_type, par, options, packed);
  BinaryGrower<SecondOrderLearner> grower(learner, view.n_rows, learner.layout(), par);
  if (options.max_leaves) {
    grower.grow_best_first(*options.max_leaves);
  } else {
    grower.grow();
  }
  SecondOrderTree out;
  out.root_canary_blocked = grower.root_canary_blocked();
  out.noise_beats_every_feature = out.root_canary_blocked;
  if (out.root_canary_blocked && sampled) {
    const SecondOrderTreeOptions every = every_feature();
    SecondOrderLearner again(view, gradients, hessians, tree_type, par, every, learner.packed());
    out.noise_beats_every_feature =
        BinaryGrower<SecondOrderLearner>(again, view.n_rows, again.layout(), par).evaluate_root_canary_blocked();
  }
  RegressionTreeStructure structure;
  structure.oblivious = false;
  structure.nodes = grower.take_nodes();
  structure.root = 0;
  out.tree = DecisionTreeRegressor::from_ir_parts(tree_type, Criterion::Mean, std::move(structure), options.tree,
                                                  view.n_features, std::move(preprocessing), view.canaries);
  return out;
}

Result<SecondOrderTree, SecondOrderRegressionTreeError> train_second_order_regressor(
    const TableAccess& table, std::span<const double> gradients, std::span<const double> hessians, TreeType tree_type,
    const Parallel& par, const SecondOrderTreeOptions& options) {
  if (auto bad = check_second_order_inputs(table.n_rows(), gradients, hessians, options)) return Err{*bad};
  const DataView view = table.resolve();
  return grow_second_order_tree(view, gradients, hessians, tree_type, par, options,
                                capture_feature_preprocessing(table));
}

}  // namespace kestrune
