// Oblique (two-feature linear) splits: rows whose projection w0*x0 + w1*x1 is at most a
// threshold go left.
//
// Glossary
//   pair       two binned columns (a, b); a real pair holds two real features, a canary pair
//              the canary copies with the same copy number of a real pair's features
//   input x    a real feature's raw value; a canary column's bin number (binary: 0.0 / 1.0),
//              so canaries never contribute raw values
//   mask       missing pattern of a row for a pair: bit 0 = first feature missing,
//              bit 1 = second feature missing; mask 0 rows are "observed"
//   groups     the node's rows with mask 1, 2 and 3, which the direction options place
//   direction  one MissingBranchDirection per feature: Left and Right when some row is missing
//              in that feature, else only Node
//
// The learners share everything but two things, which a Rule supplies: the pair's raw weight
// direction (covariance with the target, or with the gradient, or class centroids) and the
// score of one (left, right) candidate. The threshold scan sorts each pair's projections once
// and sweeps them with running side statistics, so a pair costs O(n log n), not O(n^2).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/float_order.h"
#include "data/table_access.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

using FeaturePair = std::array<uint32_t, 2>;

// A weight direction whose length is at most this is degenerate (2^-52).
inline constexpr double kObliqueMinDirectionLength = 2.220446049250313e-16;

struct ProjectedRow {
  uint32_t row = 0;
  double projection = 0.0;
};

// Input of one binned column for row r (see the glossary); meaningless when the row is missing.
inline double oblique_feature_input(const DataView& v, uint32_t c, size_t r) {
  return c < v.n_features ? v.raw_value(c, r) : static_cast<double>(v.bin(c, r));
}

// Projection with the products summed in order, first feature first (prediction does the same).
inline double oblique_projection(const std::array<double, 2>& w, double x0, double x1) {
  double p = w[0] * x0;
  p += w[1] * x1;
  return p;
}

unsigned missing_mask_for_pair(const DataView& view, const FeaturePair& pair, size_t row);

// The rows sorted ascending by projection (stable), or nothing when a row is missing in either
// feature or projects to NaN or an infinity.
std::optional<std::vector<ProjectedRow>> projected_rows_for_pair(const DataView& view,
                                                                 std::span<const uint32_t> rows,
                                                                 const FeaturePair& pair,
                                                                 const std::array<double, 2>& weights);

// Canary pairs matched to the real pairs of `real_features` (in their order) by copy number.
std::vector<FeaturePair> matched_canary_feature_pairs(const DataView& view, std::span<const size_t> real_features);

// Every pair a node tries: the real pairs of its real candidate columns, then their canary
// pairs. Fewer than 2 real candidates: none.
std::vector<FeaturePair> oblique_feature_pairs(const DataView& view, std::span<const size_t> candidates);

// Whether row r goes left at an oblique split (the training rule; masks per the glossary).
bool oblique_goes_left(const DataView& view, const ObliqueSplitChoice& split, size_t row);

// Reorders rows in place, left rows first (both sides keep their relative order); returns the
// left count.
size_t partition_rows_for_oblique_split(const DataView& view, const ObliqueSplitChoice& split,
                                        std::span<uint32_t> rows);

// Unit weights of a raw direction, or nothing when its length is not finite or is degenerate.
std::optional<std::array<double, 2>> normalized_oblique_weights(double d0, double d1);

// What one pair's scan reads about the node: its observed rows (node order) with their inputs,
// and the rows of each missing group (node order).
struct ObliquePairRows {
  FeaturePair pair{};
  std::vector<uint32_t> observed;
  std::vector<double> x0, x1;                  // inputs of the observed rows
  std::array<std::vector<uint32_t>, 3> groups;  // masks 1, 2 and 3
};

void gather_oblique_pair_rows(const DataView& view, std::span<const uint32_t> rows, const FeaturePair& pair,
                              ObliquePairRows& out);

// Observed rows with their projections, sorted stably into `sorted` (replacing its content);
// false on a NaN or infinite projection. `scratch` holds the sort's buffers between calls.
struct ObliqueSortScratch {
  std::vector<double> projections;  // the observed rows' projections, node order
  std::vector<uint64_t> packed, packed_tmp, keys;
  std::vector<uint32_t> order;
  std::vector<std::pair<uint64_t, uint32_t>> run;
};
bool sort_oblique_projections(const ObliquePairRows& in, const std::array<double, 2>& w,
                              std::vector<ProjectedRow>& sorted, ObliqueSortScratch& scratch);

// What one pair's scan reuses from pair to pair: a thread's buffers. A pair task takes them at
// its start and is done with them at its end (it never waits on other tasks in between), so
// one set per thread serves every pair that thread runs.
struct ObliqueScratch {
  ObliquePairRows pair_rows;
  std::vector<ProjectedRow> sorted;
  ObliqueSortScratch sort;
};
ObliqueScratch& oblique_scratch();

// The two sides of one candidate as row sets: left = sorted[0 .. left_end) plus the groups
// whose bit is set in `groups_left` (bit g for group g), right = the rest. The side lists of
// the rule (observed rows in sorted order, then groups 1, 2, 3) follow this order.
struct ObliqueSides {
  const ObliquePairRows* pair_rows = nullptr;
  std::span<const ProjectedRow> sorted;
  size_t left_end = 0;
  unsigned groups_left = 0;

  template <typename Fn>
  void for_each_left(Fn&& fn) const {
    for (size_t i = 0; i < left_end; ++i) fn(sorted[i].row);
    for (unsigned g = 0; g < 3; ++g)
      if (groups_left & (1u << g))
        for (uint32_t r : pair_rows->groups[g]) fn(r);
  }
  template <typename Fn>
  void for_each_right(Fn&& fn) const {
    for (size_t i = left_end; i < sorted.size(); ++i) fn(sorted[i].row);
    for (unsigned g = 0; g < 3; ++g)
      if (!(groups_left & (1u << g)))
        for (uint32_t r : pair_rows->groups[g]) fn(r);
  }
};

// Threshold between two consecutive distinct projections a < b: their midpoint, kept strictly
// below b (rounding can land the midpoint on b, and a + b can overflow), so the row at b is
// routed right by the partition and by prediction exactly as the scan counted it.
inline double oblique_midpoint(double a, double b) {
  double t = (a + b) * 0.5;
  if (!std::isfinite(t)) t = a * 0.5 + b * 0.5;
  if (!(a <= t && t < b)) t = a;
  return t;
}

// Keeps, of out[base ..), the `keep` best candidates by score (IEEE total order, earlier first
// on ties), in their emitted order.
void keep_best_oblique_candidates(std::vector<ObliqueSplitChoice>& out, size_t base, size_t keep);

// The score an oblique candidate must beat (strictly, IEEE total order) to matter when the
// node's selection looks no deeper than `keep` candidates: the keep-th best of the scores that
// precede the oblique candidates in the node's list (its axis-aligned choices), which all come
// first and so win ties. Nothing when keep is 0 or fewer scores precede.
std::optional<double> oblique_score_floor(std::span<const double> preceding, size_t keep);

// The selection of keep_best_oblique_candidates made while a scan emits: holds the best `keep`
// candidates so far (0: every candidate) in emitted order. A new candidate is later than every
// held one, so it loses ties and enters only with a strictly greater score than the worst held
// one, which it replaces. With a floor (see oblique_score_floor) a candidate must also beat it.
class ObliqueCandidateSink {
 public:
  ObliqueCandidateSink(std::vector<ObliqueSplitChoice>& out, size_t keep, std::optional<double> floor = std::nullopt)
      : out_(out), base_(out.size()), keep_(keep) {
    if (keep != 0 && floor) {
      has_floor_ = true;
      floor_ = *floor;
      floor_key_ = total_order_key(*floor);
    }
  }

  // Whether a candidate with this score would be held now (ask before building it).
  bool admits(double score) const {
    const int64_t k = total_order_key(score);
    if (has_floor_ && k <= floor_key_) return false;
    return !full_ || k > worst_key_;
  }

  // A score admits() refuses unless it is greater: the larger of the floor and the worst held
  // candidate, or -inf while both are absent.
  double bar() const {
    double b = -std::numeric_limits<double>::infinity();
    if (has_floor_) b = floor_;
    if (full_ && (!has_floor_ || worst_key_ > floor_key_)) b = out_[worst_].score;
    return b;
  }

  // Adds a candidate that admits() accepted.
  void push(const ObliqueSplitChoice& c) {
    if (full_) out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(worst_));
    out_.push_back(c);
    if (keep_ != 0 && out_.size() - base_ >= keep_) {
      full_ = true;
      // The worst: lowest score, the latest of equal lowest scores.
      worst_ = base_;
      worst_key_ = total_order_key(out_[base_].score);
      for (size_t i = base_ + 1; i < out_.size(); ++i) {
        const int64_t k = total_order_key(out_[i].score);
        if (k <= worst_key_) {
          worst_key_ = k;
          worst_ = i;
        }
      }
    }
  }

 private:
  std::vector<ObliqueSplitChoice>& out_;
  size_t base_;
  size_t keep_;
  bool full_ = false;
  size_t worst_ = 0;
  int64_t worst_key_ = 0;
  bool has_floor_ = false;
  double floor_ = 0.0;
  int64_t floor_key_ = 0;
};

// The threshold and direction scan of one pair (steps 4-5 of every collector).
//
// `keep` (0: everything) bounds what the scan retains to the best `keep` candidates of the
// pair, and `floor` (used only with keep) drops every candidate that does not beat it. A
// learner passes them only where its selection provably looks no deeper than that many
// candidates (see oblique_candidate_limit and oblique_score_floor), so the tree is the same
// while a pair of a 10-million-row node no longer lists up to 4 candidates per row.
//
// Rule requirements:
//   using Stat;                                     side statistics
//   Stat make() const;                              empty statistics
//   void add_row(Stat&, uint32_t row) const;
//   void add(Stat& dst, const Stat& src) const;     dst += src
//   void assign(Stat& dst, const Stat& src) const;  dst = src (no reallocation)
//   void diff(Stat& dst, const Stat& a, const Stat& b) const;  dst = a - b
//   uint64_t count(const Stat&) const;
//   std::optional<double> score(const Stat& left, const Stat& right, const ObliqueSides&) const;
//     nothing when the rule finds the sides inadmissible beyond min_samples_leaf
// Optional:
//   bool may_exceed(const Stat& left, const Stat& right, double bar) const;
//     false only when score(left, right) is certainly not greater than bar (a cheap bound
//     that lets the scan skip the exact score)
template <typename Rule>
void scan_oblique_pair(const ObliquePairRows& in, const std::array<double, 2>& w,
                       std::span<const ProjectedRow> sorted, const Rule& rule, size_t min_samples_leaf,
                       std::vector<ObliqueSplitChoice>& out, size_t keep = 0,
                       std::optional<double> floor = std::nullopt) {
  using Stat = typename Rule::Stat;
  const size_t n = sorted.size();
  if (n < 2) return;
  using D = MissingBranchDirection;
  const bool miss0 = !in.groups[0].empty() || !in.groups[2].empty();
  const bool miss1 = !in.groups[1].empty() || !in.groups[2].empty();
  const bool first_decides_both = std::fabs(w[0]) >= std::fabs(w[1]);

  // The direction combinations in scan order, each with the groups it sends left (bit g for
  // group g: its deciding direction is Left).
  struct Combo {
    std::array<D, 2> d;
    unsigned bits;
  };
  std::array<Combo, 4> combos{};
  size_t n_combos = 0;
  const std::array<D, 2> lr{D::Left, D::Right};
  for (size_t i = 0; i < (miss0 ? 2u : 1u); ++i) {
    for (size_t j = 0; j < (miss1 ? 2u : 1u); ++j) {
      const D d0 = miss0 ? lr[i] : D::Node;
      const D d1 = miss1 ? lr[j] : D::Node;
      unsigned bits = 0;
      if (d0 == D::Left) bits |= 1u;
      if (d1 == D::Left) bits |= 2u;
      if ((first_decides_both ? d0 : d1) == D::Left) bits |= 4u;
      combos[n_combos++] = {{d0, d1}, bits};
    }
  }
  const bool any_group = miss0 || miss1;

  std::array<Stat, 3> group_stats{rule.make(), rule.make(), rule.make()};
  for (unsigned g = 0; g < 3; ++g)
    for (uint32_t r : in.groups[g]) rule.add_row(group_stats[g], r);
  Stat total = rule.make();
  for (const ProjectedRow& pr : sorted) rule.add_row(total, pr.row);
  Stat left_obs = rule.make(), right_obs = rule.make(), left = rule.make(), right = rule.make();

  ObliqueCandidateSink sink(out, keep, floor);
  auto worth_scoring = [&](const Stat& l, const Stat& r) {
    if constexpr (requires { rule.may_exceed(l, r, 0.0); }) {
      return rule.may_exceed(l, r, sink.bar());
    } else {
      return true;
    }
  };
  auto emit = [&](size_t p, const std::array<D, 2>& d, double score) {
    ObliqueSplitChoice c;
    c.features = in.pair;
    c.weights = w;
    c.missing = d;
    c.threshold = oblique_midpoint(sorted[p].projection, sorted[p + 1].projection);
    c.score = score;
    sink.push(c);
  };

  ObliqueSides sides;
  sides.pair_rows = &in;
  sides.sorted = sorted;
  for (size_t p = 0; p + 1 < n; ++p) {
    rule.add_row(left_obs, sorted[p].row);
    if (sorted[p].projection == sorted[p + 1].projection) continue;
    rule.diff(right_obs, total, left_obs);
    sides.left_end = p + 1;
    if (!any_group) {
      // The one combination (Node, Node): the sides are the observed rows alone.
      if (rule.count(left_obs) < min_samples_leaf || rule.count(right_obs) < min_samples_leaf) continue;
      if (!worth_scoring(left_obs, right_obs)) continue;
      sides.groups_left = 0;
      const std::optional<double> s = rule.score(left_obs, right_obs, sides);
      if (!s || !std::isfinite(*s) || !sink.admits(*s)) continue;
      emit(p, combos[0].d, *s);
      continue;
    }
    for (size_t k = 0; k < n_combos; ++k) {
      const unsigned bits = combos[k].bits;
      rule.assign(left, left_obs);
      rule.assign(right, right_obs);
      for (unsigned g = 0; g < 3; ++g) {
        if (in.groups[g].empty()) continue;
        rule.add((bits & (1u << g)) ? left : right, group_stats[g]);
      }
      if (rule.count(left) < min_samples_leaf || rule.count(right) < min_samples_leaf) continue;
      if (!worth_scoring(left, right)) continue;
      sides.groups_left = bits;
      const std::optional<double> s = rule.score(left, right, sides);
      if (!s || !std::isfinite(*s) || !sink.admits(*s)) continue;
      emit(p, combos[k].d, *s);
    }
  }
}

// One pair end to end: gather, weights from rule.direction(rows) (nothing: skip), normalise,
// project, scan. `min_observed` is the fewest observed rows a pair needs.
template <typename Rule>
void collect_oblique_pair(const DataView& view, std::span<const uint32_t> rows, const FeaturePair& pair,
                          const Rule& rule, size_t min_samples_leaf, size_t min_observed,
                          std::vector<ObliqueSplitChoice>& out, size_t keep = 0,
                          std::optional<double> floor = std::nullopt) {
  ObliqueScratch& scratch = oblique_scratch();
  ObliquePairRows& in = scratch.pair_rows;
  gather_oblique_pair_rows(view, rows, pair, in);
  if (in.observed.size() < min_observed || in.observed.size() < 2) return;
  std::optional<std::array<double, 2>> direction = rule.direction(in);
  if (!direction) return;
  std::optional<std::array<double, 2>> w = normalized_oblique_weights((*direction)[0], (*direction)[1]);
  if (!w) return;
  if (!sort_oblique_projections(in, *w, scratch.sorted, scratch.sort)) return;
  scan_oblique_pair(in, *w, scratch.sorted, rule, min_samples_leaf, out, keep, floor);
}

}  // namespace kestrune
