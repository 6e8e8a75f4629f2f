// The oblique candidate collectors of the classification and regression trees: each pairs the
// shared pair scan of tree/oblique.h with its learner's weight rule and score.
//
//   classification  weights: difference of the two present class centroids (mean x0, mean x1)
//                   that lie farthest apart; score: I(node) - (nl/n I(L) + nr/n I(R))
//   regression      weights: covariance of each feature with the target over the observed rows;
//                   score: regression_loss(node) - (loss(L) + loss(R)) under the tree's criterion; with row
//                   weights, the weighted covariance and the weighted losses
//
// A node tries pairs only with at least 2 * min_samples_leaf rows, and a pair only with at
// least 2 * min_samples_leaf observed rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/parallel.h"
#include "data/table_access.h"
#include "tree/oblique.h"
#include "tree/learners/split_scoring.h"
#include "vocabulary/config.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

// How many oblique candidates per pair a node must keep so that ranking and the canary filter
// choose exactly as over the full list (0: all). The filter's TopN window k only ever reaches
// the k best candidates, look-ahead (Lookahead and Beam with a depth of 2 or more) only the
// lookahead_top_k best by own score, and a candidate that at least that many others beat (a
// higher score, or an equal one earlier in the list) never rises above them, since look-ahead
// only raises ranking scores; so max(k, lookahead_top_k) per pair suffices, and none that fails
// to beat the node's max(k, lookahead_top_k)-th best axis-aligned score is needed either (see
// oblique_score_floor). TopFraction windows grow with the list's length, and Optimal looks
// every candidate ahead: those keep everything.
size_t oblique_candidate_limit(const TreeOptions& options);

// Appends a node's oblique choices after its axis-aligned `choices`: collect(pairs, keep,
// floor) returns the candidates of the feature pairs of the node's candidate columns, each
// pair's best `keep` above `floor` (see oblique_candidate_limit and oblique_score_floor).
template <typename Collect>
void append_oblique_choices(const DataView& view, const TreeOptions& options, std::span<const size_t> candidates,
                            std::vector<SplitChoice>& choices, Collect&& collect) {
  const std::vector<FeaturePair> pairs = oblique_feature_pairs(view, candidates);
  if (pairs.empty()) return;
  const size_t keep = oblique_candidate_limit(options);
  std::vector<double> axis_scores(choices.size());
  for (size_t i = 0; i < choices.size(); ++i) axis_scores[i] = choices[i].score;
  const std::vector<ObliqueSplitChoice> found =
      collect(std::span<const FeaturePair>(pairs), keep, oblique_score_floor(axis_scores, keep));
  choices.reserve(choices.size() + found.size());
  for (const ObliqueSplitChoice& o : found) choices.push_back(oblique_split_choice(o));
}

// Every candidate of every pair (or each pair's best `keep` above `floor`), pairs in the given
// order (one task per pair with 2 or more threads; results gathered in pair order).
std::vector<ObliqueSplitChoice> collect_oblique_classification_candidates(const ClassifierContext& ctx,
                                                                          std::span<const uint32_t> rows,
                                                                          const uint64_t* node_counts,
                                                                          std::span<const FeaturePair> pairs,
                                                                          const Parallel& par, size_t keep = 0,
                                                                          std::optional<double> floor = std::nullopt);
// Weighed training: `node_weights` are the node's class weights.
std::vector<ObliqueSplitChoice> collect_oblique_classification_candidates(const ClassifierContext& ctx,
                                                                          std::span<const uint32_t> rows,
                                                                          const double* node_weights,
                                                                          std::span<const FeaturePair> pairs,
                                                                          const Parallel& par, size_t keep = 0,
                                                                          std::optional<double> floor = std::nullopt);

// `targets` are the node's targets in row order; `parent_loss` is regression_loss of them.
std::vector<ObliqueSplitChoice> collect_oblique_regression_candidates(const DataView& view,
                                                                      std::span<const uint32_t> rows,
                                                                      std::span<const double> targets,
                                                                      double parent_loss, Criterion criterion,
                                                                      size_t min_samples_leaf,
                                                                      std::span<const FeaturePair> pairs,
                                                                      const Parallel& par, size_t keep = 0,
                                                                      std::optional<double> floor = std::nullopt);

// The classification tree's combiner: the node's standard choices followed by the oblique
// choices of its real pairs and then of its canary pairs (nothing added below 2 * msl rows).
// `node_tallies`: the node's class counts, or in weighed training its class weights.
template <typename V>
void score_oblique_split_choices(const ClassifierContext& ctx, std::span<const uint32_t> rows, const V* node_tallies,
                                 std::span<const size_t> candidates, const Parallel& par,
                                 std::vector<SplitChoice>& choices);

}  // namespace kestrune
