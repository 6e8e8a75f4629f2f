#include "tree/builders.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/float_order.h"
#include "common/hash.h"
#include "common/result.h"
#include "tree/histogram.h"
#include "tree/oblique.h"
#include "tree/oblique_scoring.h"
#include "tree/shared.h"

namespace kestrune {

namespace {

// This thread's histogram list for hypothetical nodes, rebuilt when the layout's shape changes.
HistogramList<uint32_t>& lookahead_histograms(const HistogramLayout& layout) {
  thread_local std::unique_ptr<HistogramList<uint32_t>> list;
  thread_local const HistogramLayout* owner = nullptr;
  thread_local size_t cells = 0, observed = 0, columns = 0;
  if (!list || owner != &layout || cells != layout.total_cells || observed != layout.total_observed ||
      columns != layout.columns()) {
    list = std::make_unique<HistogramList<uint32_t>>(layout);
    owner = &layout;
    cells = layout.total_cells;
    observed = layout.total_observed;
    columns = layout.columns();
  }
  list->clear_present();
  return *list;
}

}  // namespace

BuilderParams builder_params(const TreeOptions& o, size_t choices_at_node) {
  BuilderParams p;
  p.top_k = o.lookahead_top_k;
  p.weight = o.lookahead_weight;
  switch (o.builder) {
    case BuilderStrategy::Greedy:
      p.depth_budget = 1;
      break;
    case BuilderStrategy::Lookahead:
      p.depth_budget = o.lookahead_depth;
      break;
    case BuilderStrategy::Beam:
      p.depth_budget = o.lookahead_depth;
      p.beam = o.beam_width;
      break;
    case BuilderStrategy::Optimal:
      p.depth_limited = false;
      p.depth_budget = o.max_depth;
      p.top_k = choices_at_node;
      p.weight = 1.0;
      break;
  }
  return p;
}

std::vector<RankedStandardSplitChoice> rank_standard_split_choices_with_limits(
    const ClassifierContext& ctx, std::span<const uint32_t> rows, size_t depth,
    std::span<const StandardSplitChoice> choices, bool depth_limited, size_t depth_budget, double weight, size_t beam,
    size_t top_k, const Parallel& par) {
  std::vector<RankedStandardSplitChoice> out(choices.size());
  for (size_t i = 0; i < choices.size(); ++i) out[i] = {choices[i], choices[i].score()};
  // Greedy (and any depth-limited budget below 2) ranks by own score: nothing to look ahead.
  if (depth_limited && depth_budget < 2) return out;
  std::vector<double> own(choices.size());
  for (size_t i = 0; i < choices.size(); ++i) own[i] = choices[i].score();
  std::vector<size_t> order = order_by_score_desc(own);
  size_t looked = std::min(top_k, order.size());
  // A node can hold thousands of choices (oblique pairs under the optimal builder), each
  // partitioning a copy of its rows: after a stop request the rest are left at their own scores.
  par.for_each(looked, [&](size_t j) {
    if (ctx.par.stop_requested()) return;
    size_t i = order[j];
    out[i].ranking_score = standard_split_recursive_ranking_score(ctx, rows, depth, choices[i], depth_limited,
                                                                  depth_budget, beam, weight, top_k);
  });
  return out;
}

double standard_split_recursive_ranking_score(const ClassifierContext& ctx, std::span<const uint32_t> rows,
                                              size_t depth, const StandardSplitChoice& choice, bool depth_limited,
                                              size_t depth_budget, size_t beam, double weight, size_t top_k) {
  const double s = choice.score();
  if ((depth_limited && depth_budget < 2) || s <= 0.0) return s;
  if (depth + 1 >= ctx.options->max_depth) return s;
  std::vector<uint32_t> copy(rows.begin(), rows.end());
  size_t g = choice.oblique ? partition_rows_for_oblique_split(*ctx.view, *choice.oblique, copy)
                            : partition_rows_for_binary_split(*ctx.view, choice.feature_index, choice.threshold_bin,
                                                              choice.missing_direction, copy);
  std::span<const uint32_t> all(copy);
  double left = best_standard_split_recursive_score(ctx, all.first(g), depth + 1, depth_limited, depth_budget - 1,
                                                    beam, top_k, weight);
  double right = best_standard_split_recursive_score(ctx, all.subspan(g), depth + 1, depth_limited,
                                                     depth_budget - 1, beam, top_k, weight);
  return s + weight * (left + right);
}

double best_standard_split_recursive_score(const ClassifierContext& ctx, std::span<const uint32_t> rows, size_t depth,
                                           bool depth_limited, size_t depth_budget, size_t beam, size_t top_k,
                                           double weight) {
  const TreeOptions& o = *ctx.options;
  const size_t n = rows.size();
  if (n == 0 || (depth_limited && depth_budget == 0) || depth >= o.max_depth || n < o.min_samples_split) return 0.0;
  // The optimal builder can spend minutes below one node: a stop request ends the search at
  // the next hypothetical node (the value is discarded with the tree).
  if (ctx.par.stop_requested()) return 0.0;
  const size_t k = ctx.classes;
  std::vector<uint64_t> counts(k, 0);
  with_class_stats(ctx, [&](auto stats) {
    for (uint32_t r : rows) counts[stats.row_stat(r)] += 1;
  });
  for (uint64_t c : counts)
    if (c == n) return 0.0;  // every row shares one class

  // A hypothetical node: fresh histograms from its rows, candidates scored one after another.
  // The histograms are only needed until the candidates are scored, so one list per thread
  // serves every hypothetical node (the search visits many small nodes; allocating and
  // zeroing a list for each would cost more than filling it).
  std::vector<StandardSplitChoice> choices;
  {
    HistogramList<uint32_t>& hist = lookahead_histograms(*ctx.layout);
    std::vector<size_t> columns = all_columns(*ctx.view);
    with_class_stats(ctx, [&](auto stats) {
      std::vector<typename decltype(stats)::RowStat> scratch;
      build_histograms(*ctx.view, stats, rows, std::span<const size_t>(columns), hist, scratch, Parallel());
    });
    uint64_t seed = node_seed(o.seed, depth, rows, kClassifierNodeSalt);
    std::vector<size_t> candidates = candidate_feature_indices(*ctx.view, o.max_features, seed);
    ClassifierNode node{rows, row_set_digest(rows), counts.data(), n};
    choices = score_node_candidates(ctx, node, hist, candidates, Parallel());
    if (o.split_strategy == SplitStrategy::Oblique)
      score_oblique_split_choices(ctx, rows, counts.data(), candidates, ctx.par.sequential(), choices);
  }
  if (choices.empty()) return 0.0;
  std::vector<RankedStandardSplitChoice> ranked = rank_standard_split_choices_with_limits(
      ctx, rows, depth, choices, depth_limited, depth_budget, weight, beam, top_k);
  std::vector<double> scores(ranked.size());
  std::vector<size_t> cols(ranked.size());
  for (size_t i = 0; i < ranked.size(); ++i) {
    scores[i] = ranked[i].ranking_score;
    cols[i] = ranked[i].choice.canary_column();
  }
  return aggregate_beam_non_canary_score(*ctx.view, scores, cols, o.canary_filter, beam);
}

}  // namespace kestrune
