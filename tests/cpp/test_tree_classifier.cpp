// Classification-tree learner: labels, leaf rules, split scoring on hand-computed
// fixtures, canary stops, missing directions, and growth against a naive reference grower.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "common/float_order.h"
#include "common/hash.h"
#include "data/table.h"
#include "tree/impurity.h"
#include "tree/builders.h"
#include "tree/learners/classification_lookahead.h"
#include "tree/canary_selection.h"
#include "tree/candidates.h"
#include "tree/learners/classifier.h"
#include "tree/histogram.h"
#include "tree/learners/missing.h"
#include "tree/partition.h"
#include "tree/learners/split_scoring.h"
#include "test_tree_nodes.h"

namespace kestrune {
namespace {

// Missing values in the feature columns are written as this NaN; the label tests also use it as a
// non-finite target.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fixed(8) bins give each of up to 8 distinct values its own bin, in ascending value order.
Table make_table(std::vector<std::vector<double>> columns, std::vector<double> targets, size_t canaries = 0,
                 NumericBins bins = NumericBins::fixed(8)) {
  // The row count is the number of targets, and the columns go to the table as given. Every table
  // built here therefore has as many rows as targets.
  size_t n = targets.size();
  return Table::from_dense_columns(std::move(columns), std::move(targets), n, canaries, bins);
}

// Records a test failure when training returns an error, but still returns a default classifier so
// that the test goes on. Tests that need two threads pass the Parallel they get from
// run_with_parallelism.
DecisionTreeClassifier train_ok(const Table& t, TreeOptions o = {}, TreeType type = TreeType::Cart,
                                Criterion crit = Criterion::Gini, const Parallel& par = Parallel()) {
  auto r = train_classifier(t, type, crit, par, o);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : DecisionTreeClassifier{};
}

// The root is looked up through its stored index, because growth writes children before their
// parent. expect_consistent_tree checks that the root is the last node.
NodeSpec root(const DecisionTreeClassifier& m) { return node_at(m.structure.nodes, m.structure.root); }

// The distinct targets sort ascending into labels {0, 1, 2}, and each class index is a position in
// that list. The targets 2, 0, 1, 1 therefore count as {1, 2, 1} at the root.
TEST(ClassifierLabels, DistinctTargetsAscendingAsIndices) {
  Table t = make_table({{1, 2, 3, 4}}, {2.0, 0.0, 1.0, 1.0});
  auto m = train_ok(t);
  EXPECT_EQ(m.class_labels, (std::vector<double>{0.0, 1.0, 2.0}));
  EXPECT_EQ(root(m).class_counts, (std::vector<uint64_t>{1, 2, 1}));
  EXPECT_EQ(m.n_features, 1u);
  EXPECT_EQ(m.tree_type, TreeType::Cart);
  EXPECT_EQ(m.preprocessing.size(), 1u);
}

// 0.0 and -0.0 compare equal with ==, yet they become two labels. The sign-bit checks show that
// -0.0 takes index 0 and 0.0 takes index 1.
TEST(ClassifierLabels, NegativeAndPositiveZeroAreTwoClasses) {
  Table t = make_table({{1, 2, 3, 4}}, {0.0, -0.0, 0.0, -0.0});
  auto m = train_ok(t);
  ASSERT_EQ(m.class_labels.size(), 2u);
  EXPECT_TRUE(std::signbit(m.class_labels[0]));
  EXPECT_FALSE(std::signbit(m.class_labels[1]));
}

// An empty table sets the error's empty flag. For a non-finite target, the error names the first
// bad row (row 1, although row 2 is bad too) and its value. A NaN target is matched by isnan
// instead of by its bits.
TEST(ClassifierLabels, EmptyAndNonFiniteTargetsAreErrors) {
  Table empty = make_table({{}}, {});
  auto e = train_classifier(empty, TreeType::Cart, Criterion::Gini, Parallel(), TreeOptions{});
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().empty);
  for (double bad : {kNaN, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Table t = make_table({{1, 2, 3}}, {0.0, bad, bad});
    auto r = train_classifier(t, TreeType::Cart, Criterion::Gini, Parallel(), TreeOptions{});
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty);
    EXPECT_EQ(r.error().row, 1u);
    EXPECT_TRUE(bitwise_equal(r.error().value, bad) || (std::isnan(bad) && std::isnan(r.error().value)));
  }
}

// Gini for {2,1,1} of 4 is 1 - (0.5² + 0.25² + 0.25²) = 0.625. The entropy of 1.5 is in bits:
// 0.5·1 + 2·0.25·2. A pure node has entropy of exactly 0. predicted_class takes the largest count,
// gives a tie to the lower index ({1,3,3} gives 1), and returns 0 when all counts are zero.
TEST(ClassifierImpurity, GiniAndEntropyByHand) {
  std::vector<uint64_t> c{2, 1, 1};
  EXPECT_DOUBLE_EQ(classification_impurity(c.data(), 3, 4, Criterion::Gini), 1.0 - (0.25 + 0.0625 + 0.0625));
  EXPECT_DOUBLE_EQ(classification_impurity(c.data(), 3, 4, Criterion::Entropy), 1.5);
  std::vector<uint64_t> pure{0, 5};
  EXPECT_EQ(classification_impurity(pure.data(), 2, 5, Criterion::Entropy), 0.0);
  EXPECT_EQ(predicted_class(c.data(), 3), 0u);
  std::vector<uint64_t> tie{1, 3, 3};
  EXPECT_EQ(predicted_class(tie.data(), 3), 1u);
  std::vector<uint64_t> zeros{0, 0};
  EXPECT_EQ(predicted_class(zeros.data(), 2), 0u);
}

// Values 1..4 fall into bins 0..3, and threshold_bin 1 sends bins 0 and 1 left. Both children are
// pure, so the gain equals the parent's Gini of 0.5. The children are stored first (0 and 1) and
// the root last (2). With no missing rows the direction is Node. class_index is read here as one
// array over all nodes.
TEST(ClassifierGrowth, HandComputedSplitInCompletionOrder) {
  Table t = make_table({{1, 2, 3, 4}}, {0, 0, 1, 1});
  auto m = train_ok(t);
  ASSERT_EQ(m.structure.nodes.size(), 3u);
  EXPECT_EQ(m.structure.root, 2u);
  const NodeSpec& s = root(m);
  EXPECT_EQ(s.kind, NodeKind::BinarySplit);
  EXPECT_EQ(s.feature_index, 0u);
  EXPECT_EQ(s.threshold_bin, 1u);
  EXPECT_EQ(s.missing_direction, MissingBranchDirection::Node);
  EXPECT_EQ(s.left_child, 0u);
  EXPECT_EQ(s.right_child, 1u);
  EXPECT_EQ(s.sample_count, 4u);
  EXPECT_DOUBLE_EQ(s.impurity, 0.5);
  EXPECT_DOUBLE_EQ(s.gain, 0.5);
  EXPECT_EQ(node_at(m.structure.nodes, 0).class_counts, (std::vector<uint64_t>{2, 0}));
  EXPECT_EQ(node_at(m.structure.nodes, 1).class_counts, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(m.structure.nodes.class_index[1], 1u);
}

// One root-only fixture: a single feature column x, its targets y, and the options under which the
// root must stay a leaf.
struct LeafCase {
  const char* name;
  std::vector<double> x;
  std::vector<double> y;
  TreeOptions options;
};

class LeafTest : public ::testing::TestWithParam<LeafCase> {};

// Whatever reason stops the split, the single node keeps every row.
TEST_P(LeafTest, RootStaysALeaf) {
  const LeafCase& c = GetParam();
  auto m = train_ok(make_table({c.x}, c.y), c.options);
  ASSERT_EQ(m.structure.nodes.size(), 1u);
  EXPECT_EQ(root(m).kind, NodeKind::Leaf);
  EXPECT_EQ(root(m).sample_count, c.y.size());
}

// Default options with only max_depth changed.
TreeOptions with_depth(size_t d) {
  TreeOptions o;
  o.max_depth = d;
  return o;
}
// Default options with only min_samples_split changed.
TreeOptions with_min_split(size_t s) {
  TreeOptions o;
  o.min_samples_split = s;
  return o;
}

// In depth_zero the root at depth 0 already reaches max_depth 0. In too_few_rows, 4 rows are fewer
// than min_samples_split 5. Both stop conditions match the ones ReferenceGrower::grow checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeafTest,
    ::testing::Values(
        // One class, although depth and sizes would allow a split.
        LeafCase{"pure", {1, 2, 3, 4}, {7, 7, 7, 7}, TreeOptions{}},
        // Both bins hold one row of each class: the best score is exactly 0.
        LeafCase{"zero_score", {5, 6, 5, 6}, {0, 0, 1, 1}, TreeOptions{}},
        LeafCase{"depth_zero", {1, 2, 3, 4}, {0, 0, 1, 1}, with_depth(0)},
        LeafCase{"too_few_rows", {1, 2, 3, 4}, {0, 0, 1, 1}, with_min_split(5)}),
    [](const auto& info) { return std::string(info.param.name); });

// Three identical columns give three equal best scores, and the lowest feature index wins.
TEST(ClassifierGrowth, EqualScoresPickTheEarlierColumn) {
  std::vector<double> x{1, 2, 3, 4};
  auto m = train_ok(make_table({x, x, x}, {0, 0, 1, 1}));
  EXPECT_EQ(root(m).feature_index, 0u);
}

// Unconstrained, threshold bin 1 (values 1, 2 | 3..6) is perfect. With min_samples_leaf 3, bins 0,
// 1 and 3 leave a side with fewer than 3 rows (1, 2 and 2), so bin 2 (a 3 | 3 split) is the only
// admissible threshold.
TEST(ClassifierGrowth, MinSamplesLeafExcludesThresholds) {
  std::vector<double> x{1, 2, 3, 4, 5, 6};
  std::vector<double> y{0, 0, 1, 1, 1, 1};
  auto free = train_ok(make_table({x}, y));
  EXPECT_EQ(root(free).threshold_bin, 1u);
  TreeOptions o;
  o.min_samples_leaf = 3;
  auto m = train_ok(make_table({x}, y), o);
  ASSERT_EQ(root(m).kind, NodeKind::BinarySplit);
  EXPECT_EQ(root(m).threshold_bin, 2u);  // left 0,0,1 | right 1,1,1
  for (const NodeSpec& n : node_specs(m.structure.nodes)) EXPECT_GE(n.sample_count, 3u);
}

// The present values share one bin, so CART finds no threshold that splits them and keeps a leaf.
// The randomized tree draws threshold 0, sends all present rows left and the missing rows right,
// and separates the classes: gain 0.5 - 0 = 0.5.
TEST(ClassifierGrowth, SingleObservedBinCartLeafRandomizedSplitsMissingRows) {
  std::vector<double> x{5, 5, 5, kNaN, kNaN, kNaN};
  std::vector<double> y{0, 0, 0, 1, 1, 1};
  auto cart = train_ok(make_table({x}, y));
  EXPECT_EQ(cart.structure.nodes.size(), 1u);
  auto rnd = train_ok(make_table({x}, y), TreeOptions{}, TreeType::Randomized);
  const NodeSpec& s = root(rnd);
  ASSERT_EQ(s.kind, NodeKind::BinarySplit);
  EXPECT_EQ(s.threshold_bin, 0u);
  EXPECT_EQ(s.missing_direction, MissingBranchDirection::Right);
  EXPECT_DOUBLE_EQ(s.gain, 0.5);
  EXPECT_EQ(node_at(rnd.structure.nodes, s.right_child).class_counts, (std::vector<uint64_t>{0, 3}));
}

// Canary columns are shuffles fixed by (feature, copy, row count): read one back, then
// make the targets follow it so that the canary separates the classes perfectly.
TEST(ClassifierCanaries, BestCanaryStopsTopNOneButTopNThreeTakesBestReal) {
  // 40 rows, so f1 = i % 8 puts each of its 8 values in 5 rows.
  const size_t n = 40;
  std::vector<double> f1(n);
  for (size_t i = 0; i < n; ++i) f1[i] = static_cast<double>(i % 8);
  // The probe has the same row count and one canary per feature. Because the existing comment says
  // canaries are fixed by feature, copy and row count, its canary of feature 1 matches the one in
  // t.
  Table probe = make_table({f1, f1}, std::vector<double>(n, 0.0), 1);
  std::vector<double> y(n), f0(n);
  for (size_t r = 0; r < n; ++r) {
    // The targets split the canary's bins at 4, so that canary separates the classes perfectly.
    y[r] = probe.binned_value(3, r) >= 4 ? 1.0 : 0.0;  // column 3 = canary of feature 1
    // Class 0 takes values 0..2 and class 1 takes values 4..6, so feature 0 alone would split
    // perfectly too.
    f0[r] = y[r] * 4 + static_cast<double>(r % 3);      // feature 0 separates as well ...
  }
  // Rows 0 and 1 get values on the other class's side, so feature 0 scores below the canary's
  // perfect split.
  f0[0] = y[0] > 0 ? 0 : 6;  // ... except for two rows
  f0[1] = y[1] > 0 ? 1 : 5;
  Table t = make_table({f0, f1}, y, 1);
  // The two real features come first, so column 3 is copy 0 of feature 1's canary. The assertion
  // guards the probe's assumption.
  ASSERT_EQ(t.binned_column_kind(3), BinnedColumnKind::canary_of(1, 0));

  // With default options the canary ranks first and growth stops at the root. With top(3) a real
  // feature inside the top three is taken instead.
  auto stopped = train_ok(t);
  EXPECT_EQ(stopped.structure.nodes.size(), 1u);
  TreeOptions o;
  o.canary_filter = CanaryFilter::top(3);
  auto grown = train_ok(t, o);
  ASSERT_EQ(root(grown).kind, NodeKind::BinarySplit);
  EXPECT_EQ(root(grown).feature_index, 0u);
  EXPECT_EQ(grown.canaries, 1u);
}

// ---- missing-value direction choice ----

struct DirectionCase {
  // Per-class counts (two classes) on the left, on the right and among missing rows; msl is the
  // min_samples_leaf. An empty expected value means no direction is admissible.
  const char* name;
  std::vector<uint64_t> left, right, missing;
  size_t msl;
  std::optional<MissingBranchDirection> expected;
};

class DirectionTest : public ::testing::TestWithParam<DirectionCase> {};

uint64_t total(const std::vector<uint64_t>& v) {
  uint64_t s = 0;
  for (uint64_t x : v) s += x;
  return s;
}

// The parent impurity comes from the sum of all three parts, so the missing rows count toward the
// node being split.
TEST_P(DirectionTest, ChoosesDirection) {
  const DirectionCase& c = GetParam();
  std::vector<uint64_t> all(2);
  for (size_t i = 0; i < 2; ++i) all[i] = c.left[i] + c.right[i] + c.missing[i];
  double parent = classification_impurity(all.data(), 2, total(all), Criterion::Gini);
  auto a = choose_missing_direction({c.left.data(), total(c.left)}, {c.right.data(), total(c.right)},
                                    {c.missing.data(), total(c.missing)}, 2, parent, Criterion::Gini, c.msl);
  ASSERT_EQ(a.has_value(), c.expected.has_value());
  if (a) EXPECT_EQ(a->direction, *c.expected);
}

// In no_missing_still_needs_leaf_size, each side holds only 2 of the 3 required rows. In
// neither_admissible, sending the missing rows either way leaves sides of 1 and 3 rows, both short
// of 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectionTest,
    ::testing::Values(
        DirectionCase{"no_missing_is_node", {2, 0}, {0, 2}, {0, 0}, 1, MissingBranchDirection::Node},
        DirectionCase{"no_missing_still_needs_leaf_size", {2, 0}, {0, 2}, {0, 0}, 3, std::nullopt},
        DirectionCase{"missing_like_left", {3, 0}, {0, 3}, {2, 0}, 1, MissingBranchDirection::Left},
        DirectionCase{"missing_like_right", {3, 0}, {0, 3}, {0, 2}, 1, MissingBranchDirection::Right},
        // Mirror images score bit-identically: Right wins the tie.
        DirectionCase{"tie_goes_right", {2, 0}, {0, 2}, {1, 1}, 1, MissingBranchDirection::Right},
        // Right would score better but leaves 2 < 3 rows on the left.
        DirectionCase{"only_left_admissible", {2, 0}, {0, 3}, {0, 1}, 3, MissingBranchDirection::Left},
        DirectionCase{"only_right_admissible", {3, 0}, {0, 2}, {1, 0}, 3, MissingBranchDirection::Right},
        DirectionCase{"neither_admissible", {1, 0}, {0, 1}, {1, 1}, 5, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// With threshold bin 1, the right child gets the two present class-1 rows plus the two missing
// ones, so it counts {0, 4} under both strategies.
TEST(ClassifierGrowth, MissingRowsFollowTheStoredDirection) {
  // Missing rows are class 1 like the high values: they go Right.
  std::vector<double> x{1, 2, 3, 4, kNaN, kNaN};
  std::vector<double> y{0, 0, 1, 1, 1, 1};
  for (MissingValueStrategy s : {MissingValueStrategy::Heuristic, MissingValueStrategy::Optimal}) {
    TreeOptions o;
    o.missing_value_strategies = {s};
    auto m = train_ok(make_table({x}, y), o);
    const NodeSpec& r = root(m);
    ASSERT_EQ(r.kind, NodeKind::BinarySplit);
    EXPECT_EQ(r.threshold_bin, 1u);
    EXPECT_EQ(r.missing_direction, MissingBranchDirection::Right);
    EXPECT_EQ(node_at(m.structure.nodes, r.right_child).class_counts, (std::vector<uint64_t>{0, 4}));
  }
}

TEST(ClassifierScoring, OptimalScoresEachThresholdWithItsDirection) {
  // Non-missing: bin0 {1,0}, bin1 {1,0}, bin2 {0,1}, bin3 {0,1}; missing {2,0}.
  // Heuristic keeps t=1 (perfect on present rows) and sends missing Left: perfect overall.
  // Optimal finds the same best score and the lowest threshold reaching it.
  std::vector<double> x{1, 2, 3, 4, kNaN, kNaN};
  std::vector<double> y{0, 0, 1, 1, 0, 0};
  for (MissingValueStrategy s : {MissingValueStrategy::Heuristic, MissingValueStrategy::Optimal}) {
    TreeOptions o;
    o.missing_value_strategies = {s};
    auto m = train_ok(make_table({x}, y), o);
    EXPECT_EQ(root(m).threshold_bin, 1u);
    EXPECT_EQ(root(m).missing_direction, MissingBranchDirection::Left);
    // Both children are pure, so the gain equals the parent Gini for {4, 2}: 1 - (16 + 4)/36.
    EXPECT_DOUBLE_EQ(root(m).gain, 1.0 - (16.0 + 4.0) / 36.0);
  }
}

// The false rows (bin 0) go left under threshold 0. The missing row, of class 1, follows the true
// rows right, which leaves the left child pure at {2, 0}.
TEST(ClassifierScoring, BinaryColumnUsesFalseTrueMissingRecords) {
  // Column 0 is boolean (0, 1, NaN); false rows class 0, true rows class 1, missing class 1.
  std::vector<double> b{0, 0, 1, 1, kNaN};
  std::vector<double> y{0, 0, 1, 1, 1};
  auto m = train_ok(make_table({b}, y));
  const NodeSpec& r = root(m);
  ASSERT_EQ(r.kind, NodeKind::BinarySplit);
  EXPECT_EQ(r.threshold_bin, 0u);
  EXPECT_EQ(r.missing_direction, MissingBranchDirection::Right);
  EXPECT_EQ(node_at(m.structure.nodes, r.left_child).class_counts, (std::vector<uint64_t>{2, 0}));
}

// ---- growth against a naive reference ----

// Recursive grower without histograms lists, subtraction or count shortcuts: every node
// rebuilds each candidate's histogram from its rows and ranks by own score.
struct ReferenceGrower {
  // Supplies the view, the options, the layout, the class count, the criterion and the tree type
  // to the learner's own scoring and selection functions.
  const ClassifierContext& ctx;
  // Class index of each row, filled by the test before grow is called.
  std::vector<uint8_t> class_of;
  // Nodes in completion order: both subtrees are pushed before their parent, the same numbering
  // the learner uses.
  std::vector<NodeSpec> nodes;

  // Recurses depth first, left subtree before right, and returns the index of the node it pushed
  // last, which is this node.
  uint32_t grow(std::span<uint32_t> rows, size_t depth) {
    const TreeOptions& o = *ctx.options;
    std::vector<uint64_t> counts(ctx.classes, 0);
    for (uint32_t r : rows) counts[class_of[r]] += 1;
    NodeSpec node;
    node.class_index = predicted_class(counts.data(), counts.size());
    node.sample_count = rows.size();
    node.class_counts = counts;
    bool pure = false;
    // The node is pure when a single class holds every row.
    for (uint64_t c : counts) pure = pure || c == rows.size();
    // An empty node, one at max_depth, one below min_samples_split or a pure node stays a leaf.
    if (rows.empty() || depth >= o.max_depth || rows.size() < o.min_samples_split || pure) return push(node);
    // The seed for this node is derived from the option seed, the depth and the node's rows, so
    // the candidate features drawn depend on which rows reached the node.
    uint64_t seed = node_seed(o.seed, depth, rows, kClassifierNodeSalt);
    std::vector<size_t> cands = candidate_feature_indices(*ctx.view, o.max_features, seed);
    ClassifierNode nd{rows, row_set_digest(rows), counts.data(), rows.size()};
    std::vector<SplitChoice> choices;
    // Each candidate's histogram is rebuilt from the node's rows alone. Candidates that cannot be
    // scored drop out before selection.
    for (size_t c : cands) {
      auto h = build_feature_histogram_for_feature(*ctx.view, c, rows, ClassCountStats<uint8_t>{class_of.data(), ctx.classes});
      auto s = score_binary_split_choice_from_hist(ctx, h.view(), c, nd, ctx.tree_type);
      if (s) choices.push_back(*s);
    }
    std::vector<double> scores;
    std::vector<size_t> cols;
    for (auto& c : choices) {
      scores.push_back(c.score);
      cols.push_back(c.feature_index);
    }
    // The canary filter picks among the surviving scores and columns, and a canary ranking first
    // leaves pick.chosen empty.
    auto pick = select_best_non_canary(*ctx.view, scores, cols, o.canary_filter);
    // A best score that is not strictly positive, including exactly 0, keeps the node a leaf.
    if (!pick.chosen || !(choices[*pick.chosen].score > 0.0)) return push(node);
    const SplitChoice& ch = choices[*pick.chosen];
    // Rows are reordered in place: the first g go left. The children work on subranges of the same
    // buffer, so they recurse in sequence.
    size_t g = partition_rows_for_binary_split(*ctx.view, ch.feature_index, ch.threshold_bin, ch.missing_direction, rows);
    uint32_t l = grow(rows.first(g), depth + 1);
    uint32_t r = grow(rows.subspan(g), depth + 1);
    node.kind = NodeKind::BinarySplit;
    node.feature_index = ch.feature_index;
    node.threshold_bin = ch.threshold_bin;
    node.missing_direction = ch.missing_direction;
    node.left_child = l;
    node.right_child = r;
    // Only split nodes record impurity and gain. The gain stored is the chosen split's score.
    node.impurity = classification_impurity(counts.data(), counts.size(), rows.size(), ctx.criterion);
    node.gain = ch.score;
    return push(node);
  }
  uint32_t push(NodeSpec n) {
    nodes.push_back(std::move(n));
    return static_cast<uint32_t>(nodes.size() - 1);
  }
};

// Each fourth feature (f % 4 == 3) is boolean; the others are multiples of 1/7 in [0, 7). About
// one value in 11 is NaN. The targets reduce |signal| plus noise in 0..2 modulo the class count.
Table random_table(size_t n, size_t features, size_t classes, size_t canaries, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::vector<double>> cols(features, std::vector<double>(n));
  std::vector<double> y(n);
  for (size_t r = 0; r < n; ++r) {
    double signal = 0;
    for (size_t f = 0; f < features; ++f) {
      double v;
      if (f % 4 == 3) {
        v = static_cast<double>(gen() % 2);  // boolean column
      } else {
        v = static_cast<double>(gen() % 50) / 7.0;
      }
      if (gen() % 11 == 0) v = kNaN;
      cols[f][r] = v;
      if (!std::isnan(v)) signal += (f % 2 ? 1.0 : -0.5) * v;
    }
    y[r] = static_cast<double>(static_cast<size_t>(std::fabs(signal) + (gen() % 3)) % classes);
  }
  return Table::from_dense_columns(std::move(cols), std::move(y), n, canaries, NumericBins::automatic());
}

// Compares node by node at equal indices, including child links. Gains and impurities are compared
// bitwise, so the order of additions has to match too.
void expect_same_nodes(const std::vector<NodeSpec>& a, const std::vector<NodeSpec>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].kind, b[i].kind) << i;
    EXPECT_EQ(a[i].class_counts, b[i].class_counts) << i;
    EXPECT_EQ(a[i].feature_index, b[i].feature_index) << i;
    EXPECT_EQ(a[i].threshold_bin, b[i].threshold_bin) << i;
    EXPECT_EQ(a[i].missing_direction, b[i].missing_direction) << i;
    EXPECT_EQ(a[i].left_child, b[i].left_child) << i;
    EXPECT_EQ(a[i].right_child, b[i].right_child) << i;
    EXPECT_TRUE(bitwise_equal(a[i].gain, b[i].gain)) << i;
    EXPECT_TRUE(bitwise_equal(a[i].impurity, b[i].impurity)) << i;
  }
}

// One growth configuration run against ReferenceGrower and against two threads.
struct GrowthCase {
  const char* name;
  TreeType type;
  Criterion criterion;
  size_t canaries;
  std::optional<size_t> max_features;
  MissingValueStrategy strategy;
  size_t min_samples_leaf;
  CanaryFilter filter;
};

class GrowthTest : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(GrowthTest, MatchesNaiveReferenceAndThreadCount) {
  const GrowthCase& c = GetParam();
  Table t = random_table(3000, 6, 3, c.canaries, 17);
  TreeOptions o;
  o.max_depth = 7;
  o.max_features = c.max_features;
  o.min_samples_leaf = c.min_samples_leaf;
  o.canary_filter = c.filter;
  o.seed = 99;
  // One missing-value strategy per binned feature, so it applies to every column.
  o.missing_value_strategies.assign(t.binned_feature_count(), c.strategy);
  auto m = train_ok(t, o, c.type, c.criterion);
  EXPECT_GT(m.structure.nodes.size(), 1u);

  DataView dv = t.resolve();
  HistogramLayout layout = HistogramLayout::for_view(dv, m.class_labels.size());
  ClassifierContext ctx;
  ctx.view = &dv;
  ctx.classes = m.class_labels.size();
  ctx.options = &o;
  ctx.layout = &layout;
  ctx.tree_type = c.type;
  ctx.criterion = c.criterion;
  ReferenceGrower ref{ctx, {}, {}};
  // A row's class is the position of its target in class_labels, the same indexing the learner
  // uses.
  for (size_t r = 0; r < dv.n_rows; ++r)
    ref.class_of.push_back(static_cast<uint8_t>(
        std::find(m.class_labels.begin(), m.class_labels.end(), t.target_value(r)) - m.class_labels.begin()));
  ctx.class_of = ref.class_of.data();
  std::vector<uint32_t> rows(dv.n_rows);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint32_t>(i);
  // The reference returns its root index, which must equal the learner's, as both number nodes in
  // completion order.
  uint32_t ref_root = ref.grow(rows, 0);
  EXPECT_EQ(m.structure.root, ref_root);
  expect_same_nodes(node_specs(m.structure.nodes), ref.nodes);

  DecisionTreeClassifier two;
  // A two-thread run must reproduce the single-thread tree exactly.
  auto ran = run_with_parallelism(2, [&](const Parallel& p) { two = train_ok(t, o, c.type, c.criterion, p); });
  ASSERT_TRUE(ran.ok());
  expect_same_nodes(node_specs(m.structure.nodes), node_specs(two.structure.nodes));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrowthTest,
    ::testing::Values(
        GrowthCase{"cart_gini", TreeType::Cart, Criterion::Gini, 0, std::nullopt, MissingValueStrategy::Heuristic, 1,
                   CanaryFilter::top(1)},
        GrowthCase{"cart_entropy_optimal_msl5", TreeType::Cart, Criterion::Entropy, 0, std::nullopt,
                   MissingValueStrategy::Optimal, 5, CanaryFilter::top(1)},
        GrowthCase{"randomized", TreeType::Randomized, Criterion::Gini, 0, std::nullopt,
                   MissingValueStrategy::Heuristic, 1, CanaryFilter::top(1)},
        GrowthCase{"canaries_top_fraction", TreeType::Cart, Criterion::Gini, 2, std::nullopt,
                   MissingValueStrategy::Heuristic, 1, CanaryFilter::top_fraction(0.5)},
        GrowthCase{"feature_subset", TreeType::Cart, Criterion::Gini, 0, size_t{2}, MissingValueStrategy::Heuristic,
                   2, CanaryFilter::top(1)},
        GrowthCase{"feature_subset_wide", TreeType::Randomized, Criterion::Entropy, 0, size_t{4},
                   MissingValueStrategy::Optimal, 1, CanaryFilter::top(1)}),
    [](const auto& info) { return std::string(info.param.name); });

// By default the budget is one level, and each ranking score equals the choice's own score,
// negative ones included, in the original order. Optimal drops the depth limit, uses max_depth as
// its budget and keeps every candidate (top_k equals the count passed in) at weight 1.
TEST(ClassifierBuilders, GreedyRanksByOwnScore) {
  TreeOptions o;
  ClassifierContext ctx;
  ctx.options = &o;
  std::vector<SplitChoice> choices(3);
  choices[0].score = 0.2;
  choices[1].score = 0.7;
  choices[2].score = -1.0;
  BuilderParams p = builder_params(o, choices.size());
  EXPECT_EQ(p.depth_budget, 1u);
  auto ranked = rank_standard_split_choices_with_limits(ctx, {}, 0, choices, p.depth_limited, p.depth_budget,
                                                        p.weight, p.beam, p.top_k);
  ASSERT_EQ(ranked.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ranked[i].ranking_score, choices[i].score);
  o.builder = BuilderStrategy::Optimal;
  o.max_depth = 5;
  p = builder_params(o, 7);
  EXPECT_FALSE(p.depth_limited);
  EXPECT_EQ(p.depth_budget, 5u);
  EXPECT_EQ(p.top_k, 7u);
  EXPECT_EQ(p.weight, 1.0);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// same_as_greedy marks settings whose tree must match the greedy tree node for node. The others
// must only grow past the root.
struct BuilderCase {
  const char* name;
  BuilderStrategy builder;
  size_t depth;
  double weight;
  bool same_as_greedy;
};

class BuilderTreeTest : public ::testing::TestWithParam<BuilderCase> {};

// Depth 1, or weight 0 (lookahead or beam), must reproduce greedy exactly. The other builders are
// only required to split.
TEST_P(BuilderTreeTest, LookAheadAgreesWithGreedyWhereItMust) {
  const BuilderCase& c = GetParam();
  Table t = random_table(400, 4, 2, 0, 5);
  TreeOptions greedy;
  greedy.max_depth = 4;
  TreeOptions o = greedy;
  o.builder = c.builder;
  o.lookahead_depth = c.depth;
  o.lookahead_weight = c.weight;
  o.lookahead_top_k = 3;
  auto g = train_ok(t, greedy);
  auto m = train_ok(t, o);
  if (c.same_as_greedy) {
    expect_same_nodes(node_specs(g.structure.nodes), node_specs(m.structure.nodes));
  } else {
    EXPECT_GT(m.structure.nodes.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuilderTreeTest,
    ::testing::Values(BuilderCase{"lookahead_depth_one", BuilderStrategy::Lookahead, 1, 1.0, true},
                      BuilderCase{"lookahead_weight_zero", BuilderStrategy::Lookahead, 3, 0.0, true},
                      BuilderCase{"beam_weight_zero", BuilderStrategy::Beam, 2, 0.0, true},
                      BuilderCase{"lookahead_depth_two", BuilderStrategy::Lookahead, 2, 1.0, false},
                      BuilderCase{"optimal", BuilderStrategy::Optimal, 1, 1.0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClassifierBuilders, LookAheadOnlyRaisesTheTopKChoices) {
  // Column 0 splits 0|1 perfectly after a first cut on column 1: looking ahead from the
  // root must value column 1's choice above its own score.
  std::vector<double> a{1, 2, 1, 2, 1, 2, 1, 2};
  std::vector<double> b{1, 1, 1, 1, 2, 2, 2, 3};
  std::vector<double> y{0, 1, 0, 1, 0, 1, 1, 1};
  Table t = make_table({a, b}, y);
  TreeOptions o;
  o.builder = BuilderStrategy::Lookahead;
  o.lookahead_depth = 2;
  o.lookahead_top_k = 2;
  DataView dv = t.resolve();
  std::vector<uint8_t> cls{0, 1, 0, 1, 0, 1, 1, 1};
  HistogramLayout layout = HistogramLayout::for_view(dv, 2);
  ClassifierContext ctx;
  ctx.view = &dv;
  ctx.class_of = cls.data();
  ctx.classes = 2;
  ctx.options = &o;
  ctx.layout = &layout;
  std::vector<uint32_t> rows{0, 1, 2, 3, 4, 5, 6, 7};
  HistogramList<uint32_t> hist(layout);
  std::vector<uint8_t> scratch;
  std::vector<size_t> cols{0, 1};
  build_histograms(dv, ClassCountStats<uint8_t>{cls.data(), 2}, rows, cols, hist, scratch, Parallel());
  // The targets hold three 0s and five 1s, which gives the root's counts {3, 5}.
  std::vector<uint64_t> counts{3, 5};
  ClassifierNode node{rows, row_set_digest(rows), counts.data(), 8};
  auto choices = score_node_candidates(ctx, node, hist, cols, Parallel());
  ASSERT_EQ(choices.size(), 2u);
  // Arguments after the choices: depth-limited, a budget of 2 levels, weight 1.0, a beam of 1, and
  // top_k 2, so both choices are looked ahead.
  auto ranked = rank_standard_split_choices_with_limits(ctx, rows, 0, choices, true, 2, 1.0, 1, 2);
  for (size_t i = 0; i < 2; ++i) EXPECT_GE(ranked[i].ranking_score, choices[i].score);
  // With top_k 1, only the best-scoring choice is looked ahead, and the other keeps exactly its
  // own score. On a tie, index 0 counts as best.
  auto top1 = rank_standard_split_choices_with_limits(ctx, rows, 0, choices, true, 2, 1.0, 1, 1);
  size_t best = choices[0].score >= choices[1].score ? 0 : 1;
  EXPECT_EQ(top1[1 - best].ranking_score, choices[1 - best].score);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Counts add up along the tree and children come before parents.
void expect_consistent_tree(const DecisionTreeClassifier& m) {
  // Every node's counts must sum to its sample count and equal the sum of its children's counts.
  const auto& nodes = m.structure.nodes;
  ASSERT_FALSE(nodes.empty());
  // Children are written before parents, so the root is the last node.
  EXPECT_EQ(m.structure.root, nodes.size() - 1);
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodeSpec& n = node_at(nodes, i);
    uint64_t sum = 0;
    for (uint64_t c : n.class_counts) sum += c;
    EXPECT_EQ(sum, n.sample_count) << i;
    EXPECT_EQ(n.class_counts.size(), m.class_labels.size());
    if (n.kind != NodeKind::BinarySplit) continue;
    ASSERT_LT(n.left_child, i);
    ASSERT_LT(n.right_child, i);
    const NodeSpec& l = node_at(nodes, n.left_child);
    const NodeSpec& r = node_at(nodes, n.right_child);
    for (size_t k = 0; k < n.class_counts.size(); ++k)
      EXPECT_EQ(l.class_counts[k] + r.class_counts[k], n.class_counts[k]) << i;
  }
}

TEST(ClassifierLabels, ManyClassesUseWideIndicesAndStayConsistent) {
  const size_t n = 1200;
  std::vector<double> x(n), y(n);
  for (size_t r = 0; r < n; ++r) {
    // 7919 shares no factor with 1200, so r*7919 mod 1200 visits each value 0..1199 once. Each of
    // the 300 classes then gets 4 rows.
    x[r] = static_cast<double>((r * 7919) % n);
    y[r] = static_cast<double>(static_cast<size_t>(x[r]) % 300);  // 300 classes: 16-bit class indices
  }
  Table t = Table::from_dense_columns({x}, y, n, 1, NumericBins::automatic());
  TreeOptions o;
  o.max_depth = 6;
  o.canary_filter = CanaryFilter::top(2);
  auto m = train_ok(t, o);
  EXPECT_EQ(m.class_labels.size(), 300u);
  EXPECT_GT(m.structure.nodes.size(), 1u);
  expect_consistent_tree(m);
  DecisionTreeClassifier two;
  auto ran = run_with_parallelism(2, [&](const Parallel& p) { two = train_ok(t, o, TreeType::Cart, Criterion::Gini, p); });
  ASSERT_TRUE(ran.ok());
  expect_same_nodes(node_specs(m.structure.nodes), node_specs(two.structure.nodes));
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST(ClassifierGrowth, FullyGrownTreeMatchesReference) {
  Table t = random_table(2000, 5, 4, 0, 23);
  TreeOptions o;
  // A max_depth of 100000 leaves depth practically unbounded, so only purity, row counts and zero
  // scores stop growth.
  o.max_depth = 100000;
  auto m = train_ok(t, o);
  expect_consistent_tree(m);
  DataView dv = t.resolve();
  HistogramLayout layout = HistogramLayout::for_view(dv, m.class_labels.size());
  ClassifierContext ctx;
  ctx.view = &dv;
  ctx.classes = m.class_labels.size();
  ctx.options = &o;
  ctx.layout = &layout;
  ReferenceGrower ref{ctx, {}, {}};
  for (size_t r = 0; r < dv.n_rows; ++r)
    ref.class_of.push_back(static_cast<uint8_t>(
        std::find(m.class_labels.begin(), m.class_labels.end(), t.target_value(r)) - m.class_labels.begin()));
  ctx.class_of = ref.class_of.data();
  std::vector<uint32_t> rows(dv.n_rows);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint32_t>(i);
  ref.grow(rows, 0);
  expect_same_nodes(node_specs(m.structure.nodes), ref.nodes);
  // The tree really is deep, so growth went well past a fixed-depth walk.
  size_t deepest = 0;
  std::vector<size_t> depth(m.structure.nodes.size(), 0);
  // Walks from the root (the last index) downward. Parents come after their children, so each
  // parent's depth is set before its children are visited.
  for (size_t i = m.structure.nodes.size(); i-- > 0;) {
    const NodeSpec& n = node_at(m.structure.nodes, i);
    deepest = std::max(deepest, depth[i]);
    if (n.kind == NodeKind::BinarySplit) depth[n.left_child] = depth[n.right_child] = depth[i] + 1;
  }
  EXPECT_GT(deepest, 8u);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

TEST(ClassifierScoring, RandomizedDrawsFromObservedBinsSeededByColumn) {
  // Column 0 has one bin (no split); column 1's threshold is the draw seeded by its index 1
  // from its observed bins 0..7 over all eight rows.
  std::vector<double> noise{3, 3, 3, 3, 3, 3, 3, 3};
  std::vector<double> x{1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<double> y{0, 0, 0, 0, 1, 1, 1, 1};
  std::vector<uint16_t> observed{0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<uint32_t> rows{0, 1, 2, 3, 4, 5, 6, 7};
  // Computes the same threshold draw for column 1 that the learner makes over these eight rows and
  // observed bins.
  auto t = choose_random_threshold(observed, 1, rows, kClassifierThresholdSalt);
  ASSERT_TRUE(t.has_value());
  // A draw of 7, the top observed bin, would send every row left.
  ASSERT_NE(*t, 7u);  // the fixture relies on a draw that leaves rows on the right
  auto m = train_ok(make_table({noise, x}, y), TreeOptions{}, TreeType::Randomized);
  const NodeSpec& r = root(m);
  ASSERT_EQ(r.kind, NodeKind::BinarySplit);
  EXPECT_EQ(r.feature_index, 1u);
  EXPECT_EQ(r.threshold_bin, *t);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Present rows: bin 0 = {0,3}, bin 1 = {0,2} (pure); missing rows {2,3}.
//   Heuristic: every present threshold scores 0, so the lowest (t=0) is kept; its best
//              direction is Right: I({2,8}) - 7/10 * I({2,5}) = 0.32 - 0.7 * 20/49.
//   Optimal:   t=1 with Right puts all present rows left, the missing ones right:
//              0.32 - 5/10 * I({2,3}) = 0.32 - 0.5 * 0.48 = 0.08.
TEST(ClassifierScoring, OptimalFindsAThresholdHeuristicCannot) {
  std::vector<double> x{1, 1, 1, 2, 2, kNaN, kNaN, kNaN, kNaN, kNaN};
  std::vector<double> y{1, 1, 1, 1, 1, 0, 0, 1, 1, 1};
  TreeOptions heuristic;
  // With depth 1 only the root split is compared between the two strategies.
  heuristic.max_depth = 1;
  TreeOptions optimal = heuristic;
  optimal.missing_value_strategies = {MissingValueStrategy::Optimal};
  auto h = train_ok(make_table({x}, y), heuristic);
  auto o = train_ok(make_table({x}, y), optimal);
  EXPECT_EQ(root(h).threshold_bin, 0u);
  EXPECT_EQ(root(h).missing_direction, MissingBranchDirection::Right);
  // 20/49 has no exact binary value, so the gain is compared with a tolerance.
  EXPECT_NEAR(root(h).gain, 0.32 - 0.7 * 20.0 / 49.0, 1e-12);
  EXPECT_EQ(root(o).threshold_bin, 1u);
  EXPECT_EQ(root(o).missing_direction, MissingBranchDirection::Right);
  EXPECT_NEAR(root(o).gain, 0.08, 1e-12);
}

}  // namespace
}  // namespace kestrune
