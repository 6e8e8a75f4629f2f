// Second-order learner against its naive twin (test_tree_second_order_twin.h): one column's
// sweep against every threshold summed from the rows, and whole depth-wise trees against the
// twin's recursive grower. A disagreement points at the statistics, the sweep or the frontier
// bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/float_order.h"
#include "common/hash.h"
#include "common/parallel.h"
#include "data/table.h"
#include "tree/histogram.h"
#include "tree/learners/second_order.h"
#include "test_tree_nodes.h"
#include "test_tree_second_order_twin.h"

namespace kestrune {
namespace {

using namespace second_order_twin;

// ---- the sweep of one column

SecondOrderTreeOptions options_with(size_t min_samples_leaf, double l2, double min_hessian) {
  SecondOrderTreeOptions o;
  o.tree.min_samples_leaf = min_samples_leaf;
  o.l2_regularization = l2;
  o.min_sum_hessian_in_leaf = min_hessian;
  return o;
}

struct SweepTally {
  size_t splits = 0, none = 0, ties = 0;
};

// The fast sweep of column c over `rows` against the twin's. `exact`: the problem is dyadic,
// so choices and gains must be identical.
void expect_column_matches(const DataView& view, const Problem& p, const SecondOrderTreeOptions& o, TreeType type,
                           const std::vector<uint32_t>& rows, size_t c, bool exact, SweepTally& tally) {
  SCOPED_TRACE("column " + std::to_string(c) + (type == TreeType::Cart ? " cart" : " randomized"));
  const Twin twin{view, p.g, p.h, o, type};
  const Sums s = twin.sum(rows);
  const double node_score = twin.score(s);
  if (exact) EXPECT_TRUE(bitwise_equal(node_score, second_order_score(s.g, s.h, o.l2_regularization)));
  SecondOrderColumnContext ctx;
  ctx.view = &view;
  ctx.tree_type = type;
  ctx.options = &o;
  ctx.node_score = node_score;
  ctx.row_digest = row_set_digest(rows);
  const auto hist = build_feature_histogram_for_feature(view, c, rows, SecondOrderStats{p.g.data(), p.h.data()});
  const std::optional<SplitChoice> fast = score_feature_from_hist(ctx, c, hist.view());
  const std::optional<SplitChoice> naive = twin.best(c, rows, node_score);
  EXPECT_EQ(fast.has_value(), naive.has_value());
  if (!fast || !naive) {
    ++tally.none;
    return;
  }
  ++tally.splits;
  EXPECT_EQ(fast->feature_index, c);
  if (exact) {
    EXPECT_EQ(fast->threshold_bin, naive->threshold_bin);
    EXPECT_TRUE(bitwise_equal(fast->score, naive->score)) << fast->score << " vs " << naive->score;
    return;
  }
  // Sums that round differently move a gain by a few ulps of the side scores:
  // gain = S(l) + S(r) - S(node), and S(l) + S(r) = gain + S(node). (Measured: 3e-15 of
  // that scale.)
  const double tol = 1e-12 * (std::fabs(naive->score) + 2.0 * node_score + 1.0);
  EXPECT_NEAR(fast->score, naive->score, tol);
  if (fast->threshold_bin == naive->threshold_bin) return;
  // A near tie may fall either way, but only between thresholds the twin ranks equal too.
  ++tally.ties;
  double at_fast = -1.0;
  for (auto [t, gain] : twin.gains(c, rows, node_score))
    if (t == fast->threshold_bin) at_fast = gain;
  EXPECT_NEAR(at_fast, naive->score, tol);
}

// Every column of two nodes (all rows in order; a shuffled third of them), Cart and Randomized,
// under settings that make thresholds inadmissible by count and by hessian.
SweepTally sweep_against_twin(const Problem& p, bool exact) {
  const SecondOrderTreeOptions settings[] = {options_with(1, 1.0, 0.001), options_with(7, 0.0, 0.0),
                                             options_with(1, 3.5, 40.0)};
  const DataView view = p.table.resolve();
  std::vector<uint32_t> some = iota_rows(view.n_rows);
  std::shuffle(some.begin(), some.end(), std::mt19937(5));
  some.resize(some.size() / 3);
  SweepTally tally;
  for (const std::vector<uint32_t>& rows : {iota_rows(view.n_rows), some})
    for (const SecondOrderTreeOptions& o : settings)
      for (TreeType type : {TreeType::Cart, TreeType::Randomized})
        for (size_t c = 0; c < view.binned_count; ++c) expect_column_matches(view, p, o, type, rows, c, exact, tally);
  return tally;
}

TEST(SecondOrderTwinSweep, EveryColumnMatchesTheHistogramSweep) {
  for (bool dyadic : {true, false}) {
    SCOPED_TRACE(dyadic ? "dyadic" : "arbitrary doubles");
    const SweepTally tally = sweep_against_twin(
        make_problem({.rows = 2000, .features = 8, .canaries = 1, .missing = 0.1, .dyadic = dyadic, .seed = 3}), dyadic);
    // Both outcomes occur, and ties are rare enough that the comparison says something.
    EXPECT_GT(tally.splits, 50u);
    EXPECT_GT(tally.none, 5u);
    EXPECT_LT(tally.ties, 5u);
  }
}

// Each column's best threshold with min_samples_leaf and min_sum_hessian_in_leaf set to exactly
// its smaller side (still admissible: the bounds are inclusive) and just above it (the next
// best wins): the edges random settings hardly ever hit.
TEST(SecondOrderTwinSweep, ThresholdsOnTheEdgeOfAdmissibility) {
  const Problem p = make_problem({.rows = 600, .features = 8, .missing = 0.1, .seed = 6});
  const DataView view = p.table.resolve();
  const std::vector<uint32_t> rows = iota_rows(view.n_rows);
  const SecondOrderTreeOptions plain;
  SweepTally tally;
  for (size_t c = 0; c < view.binned_count; ++c) {
    const Twin twin{view, p.g, p.h, plain, TreeType::Cart};
    const std::optional<SplitChoice> best = twin.best(c, rows, twin.score(twin.sum(rows)));
    ASSERT_TRUE(best.has_value());
    const auto [l, r] = twin.sides(c, rows, best->threshold_bin);
    const uint64_t n = std::min(l.n, r.n);
    const double h = std::min(l.h, r.h);
    for (const SecondOrderTreeOptions& o : {options_with(n, 1.0, 0.0), options_with(n + 1, 1.0, 0.0),
                                            options_with(1, 1.0, h), options_with(1, 1.0, std::nextafter(h, 1e300))})
      expect_column_matches(view, p, o, TreeType::Cart, rows, c, true, tally);
  }
  EXPECT_GT(tally.splits, 3 * view.binned_count);
}

// Boolean columns with missing rows: the partition sends those rows right with the true rows,
// and the gain and the side checks must count them there too (they once counted on neither side).
TEST(SecondOrderTwinSweep, BooleanColumnsCountMissingRowsOnTheRight) {
  sweep_against_twin(make_problem({.rows = 2000, .features = 8, .boolean_missing = 0.15, .seed = 4}), true);
}

// ---- whole trees

struct GrowCase {
  const char* name;
  TreeType type = TreeType::Cart;
  SecondOrderTreeOptions o;
  Shape shape;
  bool sampled_view = false;  // a boosting round's row-mapped view with its gathered packed bins
};

void PrintTo(const GrowCase& c, std::ostream* os) { *os << c.name; }

// Depth 6 and 3,000 dyadic rows, a tenth of the numeric values missing, unless `edit` says otherwise.
GrowCase grow_case(const char* name, auto&& edit) {
  GrowCase c;
  c.name = name;
  c.o.tree.max_depth = 6;
  c.o.tree.seed = 41;
  c.shape.missing = 0.1;
  edit(c, c.o.tree);
  return c;
}

class SecondOrderTwinGrowth : public ::testing::TestWithParam<GrowCase> {};

TEST_P(SecondOrderTwinGrowth, SameTreeOnOneAndTwoThreads) {
  const GrowCase& c = GetParam();
  const SecondOrderTreeOptions& o = c.o;
  const Problem p = make_problem(c.shape);
  const DataView full = p.table.resolve();
  DataView view = full;
  std::vector<double> g = p.g, h = p.h;
  PackedBins gathered;
  SampledRows sampled;
  if (c.sampled_view) {
    sampled = sample_rows(p);
    view = sampled.view;
    g = sampled.g;
    h = sampled.h;
    gathered = std::move(sampled.packed);
    ASSERT_FALSE(gathered.empty());
  }

  Twin twin{view, g, h, o, c.type};
  const std::vector<uint32_t> all = iota_rows(view.n_rows);
  twin.grow(all, 0);
  // The fixtures grow real trees, or (noise) stop at a root where a canary wins.
  if (c.shape.noise) {
    EXPECT_TRUE(twin.root_blocked);
  } else {
    EXPECT_GE(twin.nodes.size(), std::min<size_t>(15, (size_t{2} << o.tree.max_depth) - 1));
  }
  // The blocked root's re-check: the root's choice again with every feature as a candidate.
  bool noise_beats_all = twin.root_blocked;
  if (twin.root_blocked && o.tree.max_features) {
    const Sums s = twin.sum(all);
    noise_beats_all = twin.choose(all, 0, twin.score(s), std::nullopt).canary_stop;
  }

  for (size_t threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::optional<SecondOrderTree> fast;
    auto ran = run_with_parallelism(threads, [&](const Parallel& par) {
      fast = grow_second_order_tree(view, g, h, c.type, par, o, {}, c.sampled_view ? &gathered : nullptr);
    });
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(fast->root_canary_blocked, twin.root_blocked);
    EXPECT_EQ(fast->noise_beats_every_feature, noise_beats_all);
    expect_same_tree(node_specs(fast->tree.structure.nodes), twin.nodes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondOrderTwinGrowth,
    ::testing::Values(
        grow_case("stump", [](GrowCase&, TreeOptions& t) { t.max_depth = 1; }),
        grow_case("depth2_no_packed_copy", [](GrowCase&, TreeOptions& t) { t.max_depth = 2; }),
        grow_case("depth5", [](GrowCase&, TreeOptions& t) { t.max_depth = 5; }),
        grow_case("depth9_msl5_no_l2_no_min_hessian",
                  [](GrowCase& c, TreeOptions& t) {
                    t.max_depth = 9;
                    t.min_samples_leaf = 5;
                    c.o.l2_regularization = 0.0;
                    c.o.min_sum_hessian_in_leaf = 0.0;
                  }),
        grow_case("l2_min_hessian_min_gain",
                  [](GrowCase& c, TreeOptions&) {
                    c.o.l2_regularization = 3.5;
                    c.o.min_sum_hessian_in_leaf = 6.0;
                    c.o.min_gain_to_split = 0.75;
                  }),
        grow_case("min_samples_split_no_missing",
                  [](GrowCase& c, TreeOptions& t) {
                    t.max_depth = 8;
                    t.min_samples_split = 60;
                    c.shape.missing = 0.0;
                  }),
        grow_case("canaries_top1", [](GrowCase& c, TreeOptions& t) { t.max_depth = 8; c.shape.canaries = 2; }),
        grow_case("canaries_top_fraction_subset",
                  [](GrowCase& c, TreeOptions& t) {
                    t.max_features = 2;
                    t.canary_filter = CanaryFilter::top_fraction(0.5);
                    c.shape.canaries = 1;
                  }),
        grow_case("feature_subset", [](GrowCase&, TreeOptions& t) { t.max_depth = 7; t.max_features = 3; }),
        grow_case("noise_blocks_root",
                  [](GrowCase& c, TreeOptions& t) {
                    t.max_features = 1;
                    c.shape.canaries = 2;
                    c.shape.noise = true;
                  }),
        grow_case("randomized", [](GrowCase& c, TreeOptions& t) { t.max_depth = 7; c.type = TreeType::Randomized; }),
        grow_case("randomized_canaries_subset",
                  [](GrowCase& c, TreeOptions& t) {
                    t.max_features = 3;
                    t.canary_filter = CanaryFilter::top(3);
                    c.type = TreeType::Randomized;
                    c.shape.canaries = 1;
                  }),
        grow_case("sampled_view", [](GrowCase& c, TreeOptions&) { c.sampled_view = true; }),
        grow_case("sampled_view_randomized_subset",
                  [](GrowCase& c, TreeOptions& t) {
                    t.max_features = 4;
                    c.type = TreeType::Randomized;
                    c.sampled_view = true;
                  })),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune
