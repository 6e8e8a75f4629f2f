// Oblivious trees: every node of one depth tests the same column against the same bin, so
// a tree is a list of levels plus 2^depth leaves, and a row's leaf index is its test bits
// read most significant first (bit = bin > threshold; the missing bin sorts above every
// threshold, so missing rows always take bit 1).
//
// Glossary
//   level        one ObliviousSplit; growing a level doubles the leaf list: leaf i becomes
//                2i (bit 0 rows) and 2i + 1 (bit 1 rows)
//   leaf range   [begin, end) of a leaf in the shared row-index array; rows inside a range
//                stay ascending (the split is stable), so every float sum adds in row order
//   active leaf  a leaf with at least 2 * min_samples_leaf rows: the only kind that can
//                contribute to a level's score
//   slot         position of an active leaf in the active list; one extra "spill" slot
//                collects the rows of every other leaf (they still decide which bins exist)
//   Learner      the per-learner policy below (classification, regression; second order
//                plugs in a third one)
//
// Learner policy:
//   using Leaf = ...;   leaf state with members `uint32_t begin, end` plus statistics
//   using Prepared = ...;                              per-level data the scorer reads
//   Leaf root_leaf(std::span<const uint32_t> rows) const;
//   Leaf child_leaf(std::span<const uint32_t> rows, const Leaf& parent) const;  empty rows: the
//                                                      parent's value / class, no variance
//   size_t record_bytes() const;                      bytes of one per-bin record (table budget)
//   Prepared prepare(const ObliviousLevelRows& level, std::span<const Leaf> leaves) const;
//   std::optional<ObliviousSplitCandidate> score_oblivious_split(const ObliviousLevelRows&,
//        std::span<const Leaf>, const Prepared&, size_t column) const;
//   double level_impurity(std::span<const Leaf> new_leaves) const;
//   double min_gain() const;                          a level needs a score strictly above it
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/float_order.h"
#include "common/parallel.h"
#include "data/table_access.h"
#include "tree/builders.h"
#include "tree/canary_selection.h"
#include "tree/candidates.h"
#include "tree/lookahead.h"
#include "vocabulary/config.h"
#include "vocabulary/tree_types.h"

namespace kestrune {

// Salt of the level seed (candidate sampling of a level).
inline constexpr uint64_t kObliviousLevelSalt = 0xB11A10Cull;

// One scored candidate level.
struct ObliviousSplitCandidate {
  uint32_t feature_index = 0;
  double score = 0.0;
  uint16_t threshold_bin = 0;
};

struct ObliviousLeafRange {
  uint32_t begin = 0;
  uint32_t end = 0;
  size_t size() const { return end - begin; }
};

// Seed of level `level`: the node seed of an empty row list at depth `level`.
uint64_t oblivious_level_seed(uint64_t seed, size_t level);

// The deepest tree grown: 2^levels leaves (times `cells_per_leaf` statistics) must stay a
// reasonable allocation whatever max_depth asks for.
size_t oblivious_level_limit(size_t max_depth, size_t cells_per_leaf);

// What a level scorer reads: the row-index array, the leaf ranges, the active leaves and,
// when the per-(slot, bin) table fits its budget, the slot of every view row.
struct ObliviousLevelRows {
  const DataView* view = nullptr;
  std::span<const uint32_t> rows;
  std::vector<ObliviousLeafRange> leaves;  // leaf-index order
  std::vector<uint32_t> active;            // leaf indices, ascending
  std::vector<uint32_t> slot_of;           // per view row (table path only); spill slot = active.size()
  size_t min_samples_leaf = 1;
  bool table = false;                      // slot_of filled: one pass over all rows per column

  size_t slots() const { return active.size() + 1; }
  // Builds the level. The table path is taken when (active + 1) * (cap + 1) records of
  // `record_bytes` fit the per-column budget.
  static ObliviousLevelRows make(const DataView& view, std::span<const uint32_t> rows,
                                 std::vector<ObliviousLeafRange> leaves, size_t min_samples_leaf, size_t record_bytes);
};

// Reorders every leaf range so bit-0 rows come first (both sides keep their order) and
// returns the doubled range list (2i: bit 0, 2i + 1: bit 1).
std::vector<ObliviousLeafRange> split_oblivious_ranges_in_place(const DataView& view, size_t column,
                                                                uint16_t threshold, std::span<uint32_t> rows,
                                                                std::span<const ObliviousLeafRange> leaves);

// Per-slot histograms of one column over a level, built through a histogram Stats policy
// (tree/histogram.h). Calls visit(slot, const Cell* records) for every active slot in slot
// order and marks in `occupied` (cap + 1 or 3 entries) every record any leaf's rows reach.
// Either path adds a (leaf, bin)'s rows in ascending row order, so sums do not depend on it.
template <typename Stats, typename RowStats, typename Visit>
void for_each_slot_histogram(const ObliviousLevelRows& level, size_t column, const Stats& stats,
                             const RowStats* row_stats, std::vector<uint8_t>& occupied, Visit&& visit) {
  using Cell = typename Stats::Cell;
  const DataView& view = *level.view;
  const ColumnData& col = view.columns[column];
  const size_t records = col.boolean ? 3 : size_t(view.cap) + 1;
  const size_t stride = stats.stride();
  const size_t per_slot = records * stride;
  occupied.assign(records, 0);
  if (level.table) {
    const size_t slots = level.slots();
    std::vector<Cell> cells(slots * per_slot, Cell{});
    const uint32_t* slot_of = level.slot_of.data();
    with_column_reader(view, column, [&](auto reader) {
      const size_t n = view.n_rows;
      Cell* base = cells.data();
      for (size_t r = 0; r < n; ++r)
        Stats::add(base + size_t(slot_of[r]) * per_slot + size_t(reader[r]) * stride, row_stats[r]);
    });
    for (size_t s = 0; s < slots; ++s) {
      const Cell* h = cells.data() + s * per_slot;
      for (size_t b = 0; b < records; ++b)
        if (Stats::occupied(h + b * stride, stride)) occupied[b] = 1;
    }
    for (size_t s = 0; s + 1 < slots; ++s) visit(s, cells.data() + s * per_slot);
    return;
  }
  // Range path: one leaf at a time through its (ascending) rows; the spill rows only mark bins.
  std::vector<Cell> cells(per_slot);
  with_column_reader(view, column, [&](auto reader) {
    size_t next_active = 0;
    for (size_t leaf = 0; leaf < level.leaves.size(); ++leaf) {
      const ObliviousLeafRange range = level.leaves[leaf];
      const bool is_active = next_active < level.active.size() && level.active[next_active] == leaf;
      if (!is_active) {
        for (size_t p = range.begin; p < range.end; ++p) occupied[reader[level.rows[p]]] = 1;
        continue;
      }
      std::fill(cells.begin(), cells.end(), Cell{});
      for (size_t p = range.begin; p < range.end; ++p) {
        const uint32_t r = level.rows[p];
        Stats::add(cells.data() + size_t(reader[r]) * stride, row_stats[r]);
      }
      for (size_t b = 0; b < records; ++b)
        if (Stats::occupied(cells.data() + b * stride, stride)) occupied[b] = 1;
      visit(next_active, cells.data());
      ++next_active;
    }
  });
}

// Best threshold among the bins `occupied` marks below the missing record: the largest total
// strictly above 0, a later (higher) bin replacing the best on an equal total.
std::optional<ObliviousSplitCandidate> best_oblivious_threshold(size_t column, std::span<const double> totals,
                                                                std::span<const uint8_t> occupied);

// Level-wise growth shared by every learner.
template <typename Learner>
class ObliviousGrower {
 public:
  using Leaf = typename Learner::Leaf;

  struct Grown {
    std::vector<ObliviousSplit> levels;
    std::vector<Leaf> leaves;  // leaf-index order
    bool root_canary_blocked = false;  // the first level stopped because only canaries stood
  };

  ObliviousGrower(const DataView& view, const Learner& learner, const TreeOptions& options, const Parallel& par,
                  size_t level_limit)
      : view_(view), learner_(learner), o_(options), par_(par), max_levels_(std::min(options.max_depth, level_limit)) {}

  Grown grow() const {
    Grown out;
    const size_t n = view_.n_rows;
    std::vector<uint32_t> rows = root_rows();
    out.leaves.push_back(root_leaf(rows));
    for (size_t level = 0;; ++level) {
      // After a stop request the levels so far are the tree (it is discarded).
      if (level >= max_levels_ || !any_leaf_splits(out.leaves) || par_.stop_requested()) break;
      const LevelChoice choice = choose_level(rows, out.leaves, level);
      const CanarySelection& pick = choice.pick;
      if (!pick.chosen) {
        out.root_canary_blocked = level == 0 && pick.canary_stop;
        break;
      }
      const ObliviousSplitCandidate winner = choice.scored[*pick.chosen];
      if (!(winner.score > learner_.min_gain())) break;
      out.leaves = split_oblivious_leaves_in_place(rows, out.leaves, winner);
      ObliviousSplit split;
      split.feature_index = winner.feature_index;
      split.sample_count = n;
      split.impurity = learner_.level_impurity(out.leaves);
      split.gain = winner.score;
      split.threshold_bin = winner.threshold_bin;
      out.levels.push_back(split);
    }
    return out;
  }

  // grow()'s root_canary_blocked without growing the tree: only the first level is chosen.
  bool first_level_canary_blocked() const {
    std::vector<uint32_t> rows = root_rows();
    const std::vector<Leaf> leaves{root_leaf(rows)};
    if (max_levels_ == 0 || !any_leaf_splits(leaves)) return false;
    const CanarySelection pick = choose_level(rows, leaves, 0).pick;
    return !pick.chosen && pick.canary_stop;
  }

  // Look-ahead hooks (tree/lookahead.h): a hypothetical node is a whole level (a copy of the
  // row-index array and its leaves), and a candidate has one child, the doubled level. The
  // hooks only read the grower and the learner, so a real level values its candidates in
  // parallel.
  struct Lookahead : LookaheadTreeHooks {
    struct Level {
      std::span<const uint32_t> rows;
      std::span<const Leaf> leaves;
    };
    using Choice = ObliviousSplitCandidate;
    using Node = Level;
    static constexpr bool kOptimalRanksEveryChoice = true;

    const ObliviousGrower& g;

    explicit Lookahead(const ObliviousGrower& grower)
        : LookaheadTreeHooks{&grower.view_, &grower.o_, &grower.par_}, g(grower) {}

    double own_score(const Choice& c) const { return c.score; }
    bool continues(double s) const { return !(s <= g.learner_.min_gain()); }
    // Levels, not depth: the tree also stops where 2^levels leaves would not fit.
    size_t max_depth() const { return g.max_levels_; }

    template <typename Visit>
    void for_each_child(const Level& level, const Choice& c, Visit&& visit) const {
      std::vector<uint32_t> copy(level.rows.begin(), level.rows.end());
      const std::vector<Leaf> next = g.split_oblivious_leaves_in_place(copy, level.leaves, c);
      visit(Level{copy, next});
    }

    std::optional<std::vector<Choice>> hypothetical_choices(const Level& level, size_t depth) const {
      if (!g.any_leaf_splits(level.leaves)) return std::nullopt;
      std::vector<size_t> candidates =
          candidate_feature_indices(g.view_, g.o_.max_features, oblivious_level_seed(g.o_.seed, depth));
      ObliviousLevelRows rows_view = g.level_rows(level.rows, level.leaves);
      return g.score_level(rows_view, level.leaves, candidates, Parallel());
    }
  };

  // Replaces the leaf list by the doubled one; `rows` is reordered inside every leaf range.
  std::vector<Leaf> split_oblivious_leaves_in_place(std::span<uint32_t> rows, std::span<const Leaf> leaves,
                                                    const ObliviousSplitCandidate& c) const {
    std::vector<ObliviousLeafRange> ranges(leaves.size());
    for (size_t i = 0; i < leaves.size(); ++i) ranges[i] = {leaves[i].begin, leaves[i].end};
    std::vector<ObliviousLeafRange> split =
        split_oblivious_ranges_in_place(view_, c.feature_index, c.threshold_bin, rows, ranges);
    std::vector<Leaf> out;
    out.reserve(split.size());
    for (size_t i = 0; i < split.size(); ++i) {
      std::span<const uint32_t> part(rows.data() + split[i].begin, split[i].size());
      Leaf leaf = learner_.child_leaf(part, leaves[i / 2]);
      leaf.begin = split[i].begin;
      leaf.end = split[i].end;
      out.push_back(std::move(leaf));
    }
    return out;
  }

 private:
  struct LevelChoice {
    std::vector<ObliviousSplitCandidate> scored;  // present candidates, candidate order
    CanarySelection pick;                         // index into scored
  };

  std::vector<uint32_t> root_rows() const {
    std::vector<uint32_t> rows(view_.n_rows);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint32_t>(i);
    return rows;
  }

  Leaf root_leaf(std::span<const uint32_t> rows) const {
    Leaf leaf = learner_.root_leaf(rows);
    leaf.begin = 0;
    leaf.end = static_cast<uint32_t>(rows.size());
    return leaf;
  }

  // Candidates of level `level` (its seed), scored over the current leaves, ranked with the
  // builder's look-ahead and passed through the canary filter.
  LevelChoice choose_level(std::span<const uint32_t> rows, std::span<const Leaf> leaves, size_t level) const {
    LevelChoice out;
    std::vector<size_t> candidates =
        candidate_feature_indices(view_, o_.max_features, oblivious_level_seed(o_.seed, level));
    ObliviousLevelRows rows_view = level_rows(rows, leaves);
    out.scored = score_level(rows_view, leaves, candidates, par_);
    const BuilderParams bp = builder_params(o_, out.scored.size());
    const Lookahead learner(*this);
    std::vector<double> ranking = lookahead_rank(learner, typename Lookahead::Level{rows, leaves}, level,
                                                 std::span<const ObliviousSplitCandidate>(out.scored), bp, par_);
    std::vector<size_t> columns(out.scored.size());
    for (size_t i = 0; i < out.scored.size(); ++i) columns[i] = out.scored[i].feature_index;
    out.pick = select_best_non_canary(view_, ranking, columns, o_.canary_filter);
    return out;
  }

  bool any_leaf_splits(std::span<const Leaf> leaves) const {
    for (const Leaf& l : leaves)
      if (l.end - l.begin >= o_.min_samples_split) return true;
    return false;
  }

  ObliviousLevelRows level_rows(std::span<const uint32_t> rows, std::span<const Leaf> leaves) const {
    std::vector<ObliviousLeafRange> ranges(leaves.size());
    for (size_t i = 0; i < leaves.size(); ++i) ranges[i] = {leaves[i].begin, leaves[i].end};
    return ObliviousLevelRows::make(view_, rows, std::move(ranges), o_.min_samples_leaf, learner_.record_bytes());
  }

  // Present candidates in candidate order (columns in parallel when `par` allows).
  std::vector<ObliviousSplitCandidate> score_level(const ObliviousLevelRows& rows_view, std::span<const Leaf> leaves,
                                                   std::span<const size_t> candidates, const Parallel& par) const {
    auto prepared = learner_.prepare(rows_view, leaves);
    std::vector<std::optional<ObliviousSplitCandidate>> slots(candidates.size());
    par.for_each(candidates.size(), [&](size_t i) {
      slots[i] = learner_.score_oblivious_split(rows_view, leaves, prepared, candidates[i]);
    });
    std::vector<ObliviousSplitCandidate> out;
    for (auto& s : slots)
      if (s) out.push_back(*s);
    return out;
  }

  const DataView& view_;
  const Learner& learner_;
  const TreeOptions& o_;
  const Parallel& par_;
  size_t max_levels_;
};

}  // namespace kestrune
