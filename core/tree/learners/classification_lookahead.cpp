/*
 * Supplies the classifier's hooks to the generic look-ahead and exposes two entry points over
 * them. Each entry point chooses a counted or weighed tally from ctx.weighted(), builds a
 * ClassifierLookahead for it and hands it to lookahead_rank or pick_split. For a hypothetical
 * node, hypothetical_choices recounts the rows' classes, builds histograms of every column into
 * the shared look-ahead storage, and scores a drawn feature sample as the real learner does,
 * adding oblique choices when that strategy is set.
 */
#include "tree/learners/classification_lookahead.h"

#include <vector>

#include "common/hash.h"
#include "tree/candidates.h"
#include "tree/histogram.h"
#include "tree/lookahead.h"
#include "tree/learners/oblique_scoring.h"

namespace kestrune {

namespace {

// The classifier's look-ahead hooks (tree/lookahead.h), counted or weighed (tree/class_tally.h)
// like the learner. Its hooks only read the context, so a real node values its choices in
// parallel.
template <typename Tally>
struct ClassifierLookahead : LookaheadTreeHooks {
  using Choice = SplitChoice;
  using V = typename Tally::Value;
  using Cell = typename Tally::Cell;
  static constexpr bool kOptimalRanksEveryChoice = false;

  const ClassifierContext& ctx;

  explicit ClassifierLookahead(const ClassifierContext& c) : LookaheadTreeHooks{c.view, c.options, &c.par}, ctx(c) {}

  // Written as !(s <= 0.0), so a NaN score also counts as continuing.
  bool continues(double s) const { return !(s <= 0.0); }

  std::optional<std::vector<Choice>> hypothetical_choices(Node rows, size_t depth) const {
    const TreeOptions& o = *ctx.options;
    const size_t n = rows.size();
    // An empty node or one below min_samples_split gets no choices.
    if (n == 0 || n < o.min_samples_split) return std::nullopt;
    std::vector<uint64_t> counts(ctx.classes, 0);
    std::vector<double> weights;
    // Counts always come from CountTally stats, because the purity test below needs row counts
    // even in weighed training; class weights are added in row order alongside.
    with_class_stats<CountTally>(ctx, [&](auto stats) {
      for (uint32_t r : rows) counts[stats.row_stat(r)] += 1;
      if constexpr (Tally::kWeighted) {
        weights.assign(ctx.classes, 0.0);
        for (uint32_t r : rows) weights[stats.row_stat(r)] += ctx.weight_of[r];
      }
    });
    // Five rows counted {5, 0} stop here; {4, 1} go on.
    for (uint64_t c : counts)
      if (c == n) return std::nullopt;  // every row shares one class
    const V* tallies = nullptr;
    V total{};
    if constexpr (Tally::kWeighted) {
      for (double w : weights) total += w;
      // Both sides would have to keep min_leaf_weight, so a node under twice that weight cannot
      // split.
      if (total < 2.0 * ctx.min_leaf_weight) return std::nullopt;
      tallies = weights.data();
    } else {
      total = n;
      tallies = counts.data();
    }

    // Histograms of every column from the node's rows, candidates scored one after another.
    HistogramList<Cell>& hist = lookahead_histograms<Cell>(*ctx.layout);
    std::vector<size_t> columns = all_columns(*ctx.view);
    // These histograms use the learner's own tally, so a weighed node gets class weights per bin,
    // unlike the counts built above.
    with_class_stats<Tally>(ctx, [&](auto stats) {
      std::vector<typename decltype(stats)::RowStat> scratch;
      build_histograms(*ctx.view, stats, rows, std::span<const size_t>(columns), hist, scratch, Parallel());
    });
    // The seed comes from the options' seed, the depth and the rows, with the same salt the real
    // learner passes.
    uint64_t seed = node_seed(o.seed, depth, rows, kClassifierNodeSalt);
    std::vector<size_t> candidates = candidate_feature_indices(*ctx.view, o.max_features, seed);
    ClassifierNodeOf<V> node{rows, row_set_digest(rows), tallies, total};
    // Candidates are scored with a default Parallel() and oblique pairs with ctx.par.sequential(),
    // not with ctx.par itself.
    std::vector<Choice> choices = score_node_candidates<Tally>(ctx, node, hist, candidates, Parallel());
    if (o.split_strategy == SplitStrategy::Oblique)
      score_oblique_split_choices(ctx, rows, tallies, candidates, ctx.par.sequential(), choices);
    return choices;
  }
};

}  // namespace

std::vector<RankedSplitChoice> rank_standard_split_choices_with_limits(
    const ClassifierContext& ctx, std::span<const uint32_t> rows, size_t depth,
    std::span<const SplitChoice> choices, bool depth_limited, size_t depth_budget, double weight, size_t beam,
    size_t top_k, const Parallel& par) {
  // A node can hold thousands of choices (oblique pairs under the optimal builder), each
  // partitioning a copy of its rows: they are valued on `par`'s threads.
  const BuilderParams p = lookahead_params(depth_limited, depth_budget, weight, beam, top_k);
  // One ranking per choice, in input order, which the loop below pairs with its choice by index.
  const std::vector<double> ranking = with_class_tally(ctx.weighted(), [&](auto tally) {
    const ClassifierLookahead<decltype(tally)> learner(ctx);
    return lookahead_rank(learner, rows, depth, choices, p, par);
  });
  std::vector<RankedSplitChoice> out(choices.size());
  for (size_t i = 0; i < choices.size(); ++i) out[i] = {choices[i], ranking[i]};
  return out;
}

CanarySelection pick_classifier_split(const ClassifierContext& ctx, std::span<const uint32_t> rows, size_t depth,
                                      std::span<const SplitChoice> choices, const Parallel& par) {
  // Picks with the same tally choice as the ranking, so a real node and its look-ahead count or
  // weigh alike.
  return with_class_tally(ctx.weighted(), [&](auto tally) {
    const ClassifierLookahead<decltype(tally)> learner(ctx);
    return pick_split(learner, rows, depth, choices, par);
  });
}

}  // namespace kestrune
