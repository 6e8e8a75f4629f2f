// Classification trees trained with row weights: the learners sum class weights where they
// counted rows, leaves keep their class weights and answer probabilities from them, and a row
// of integer weight k grows the tree k copies of the row would grow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/float_order.h"
#include "common/hash.h"
#include "common/rng.h"
#include "data/table.h"
#include "ensemble/bootstrap.h"
#include "predict/forest.h"
#include "training/training.h"

namespace kestrune {
namespace {

// Checks that classification training sums row weights wherever it would count rows. The first
// test trains each learner twice: once on a weighted table, and once on the same rows repeated as
// often as their integer weights say. It then compares the stored class weights with the class
// counts and checks that predictions on a grid match bit for bit. The other tests cover four
// things: a one-column stump against a brute-force weighted impurity scan,
// min_weight_fraction_leaf against leaf weights, unchanged answers when every weight is doubled,
// and the forest's out-of-bag score rebuilt from its members. The helpers build seeded rows, their
// repeated copy, and a grid holding every column value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every table in this file is built here with automatic binning, so the weighted and unweighted
// versions of the same rows go through the same binning.
Table table_of(const std::vector<std::vector<double>>& cols, const std::vector<double>& y) {
  return Table::from_dense_columns(cols, y, y.size(), 0, NumericBins::automatic());
}

Table weighted_table(const std::vector<std::vector<double>>& cols, const std::vector<double>& y,
                     const std::vector<double>& w) {
  // The weighted table wraps the unweighted one, so it differs from table_of's result only in its
  // weights; a refused weight vector is reported as a test failure.
  auto t = Table::with_weights(table_of(cols, y), w);
  if (!t.ok()) ADD_FAILURE() << t.error().message();
  return std::move(t).value();
}

// std::get throws if the model holds another variant, so this is only called on models trained as
// a single classification tree.
const DecisionTreeClassifier& tree_of(const Model& m) { return std::get<DecisionTreeClassifier>(m.variant()); }

// Rows of three columns with few distinct values (each value its own bin, however often it is
// repeated), some missing, and three noisy classes.
struct Rows {
  std::vector<std::vector<double>> cols = std::vector<std::vector<double>>(3);
  std::vector<double> y;
  std::vector<double> w;  // integer weights 1..3
};

// The random draws come in a fixed order per row (a, b, c, the two missing-value draws, the noise,
// the weight), so a seed always gives the same rows. The label is computed from a and c even when
// they are stored as missing. For example, a=5, b=2, c=1 and noise 0 give score 5 + 1.4 - 1.3 =
// 5.1, which is class 1.
Rows small_rows(uint64_t seed, size_t n) {
  SeededRng rng(seed);
  Rows d;
  for (size_t r = 0; r < n; ++r) {
    const double a = static_cast<double>(rng.next_u64() % 8);
    const double b = static_cast<double>(rng.next_u64() % 6);
    const double c = static_cast<double>(rng.next_u64() % 5);
    d.cols[0].push_back(rng.next_u64() % 11 == 0 ? kNaN : a);
    d.cols[1].push_back(b);
    d.cols[2].push_back(rng.next_u64() % 7 == 0 ? kNaN : c);
    const double score = a + 0.7 * b - 1.3 * c + static_cast<double>(rng.next_u64() % 4);
    d.y.push_back(score < 2 ? 0.0 : (score < 6 ? 1.0 : 2.0));
    d.w.push_back(static_cast<double>(1 + rng.next_u64() % 3));
  }
  return d;
}

// The table where each row is repeated as often as its weight says.
Rows repeated(const Rows& d) {
  // The copy leaves w empty, so table_of builds it with no weights and each copy counts once.
  Rows out;
  for (size_t r = 0; r < d.y.size(); ++r) {
    // The cast truncates, which is exact here because small_rows gives only the weights 1, 2 or 3.
    for (int k = 0; k < static_cast<int>(d.w[r]); ++k) {
      for (size_t f = 0; f < 3; ++f) out.cols[f].push_back(d.cols[f][r]);
      out.y.push_back(d.y[r]);
    }
  }
  return out;
}

// Every combination of the columns' values, missing included.
Table grid() {
  // There are 9 × 6 × 6 = 324 rows. The labels are all 0 because only the predictions on these
  // rows are compared.
  std::vector<std::vector<double>> cols(3);
  for (double a : {0., 1., 2., 3., 4., 5., 6., 7., kNaN})
    for (double b : {0., 1., 2., 3., 4., 5.})
      for (double c : {0., 1., 2., 3., 4., kNaN}) {
        cols[0].push_back(a);
        cols[1].push_back(b);
        cols[2].push_back(c);
      }
  const size_t n = cols[0].size();
  return table_of(cols, std::vector<double>(n, 0.0));
}

// The learner lists below fill these fields in declaration order, so reordering them changes what
// every entry means. Entries that stop early keep the defaults that follow.
struct Learner {
  std::string name;
  TreeType tree_type = TreeType::Cart;
  Criterion criterion = Criterion::Gini;
  BuilderStrategy builder = BuilderStrategy::Greedy;
  SplitStrategy split = SplitStrategy::AxisAligned;
  MissingValueStrategy missing = MissingValueStrategy::Heuristic;
  size_t max_depth = 6;
};

// lookahead_depth is set for every learner whatever builder it names. physical_cores starts at 1
// and the first test overrides it.
TrainConfig config_of(const Learner& l) {
  TrainConfig c;
  c.task = Task::Classification;
  c.tree_type = l.tree_type;
  c.criterion = l.criterion;
  c.builder = l.builder;
  c.split_strategy = l.split;
  c.missing_value_strategy.global = l.missing;
  c.max_depth = l.max_depth;
  c.lookahead_depth = 2;
  c.physical_cores = 1;
  return c;
}

// Each learner runs with one and with two threads, so a match must not depend on how the work is
// split.
TEST(WeightedClassification, IntegerWeightsGrowTheTreeOfRepeatedRows) {
  const std::vector<Learner> learners = {
      {"cart gini", TreeType::Cart, Criterion::Gini},
      {"cart entropy", TreeType::Cart, Criterion::Entropy},
      {"cart optimal missing", TreeType::Cart, Criterion::Gini, BuilderStrategy::Greedy, SplitStrategy::AxisAligned,
       MissingValueStrategy::Optimal},
      {"lookahead", TreeType::Cart, Criterion::Gini, BuilderStrategy::Lookahead},
      {"beam", TreeType::Cart, Criterion::Entropy, BuilderStrategy::Beam},
      {"optimal", TreeType::Cart, Criterion::Gini, BuilderStrategy::Optimal, SplitStrategy::AxisAligned,
       MissingValueStrategy::Heuristic, 3},
      {"oblique", TreeType::Cart, Criterion::Gini, BuilderStrategy::Greedy, SplitStrategy::Oblique},
      {"oblique lookahead", TreeType::Cart, Criterion::Entropy, BuilderStrategy::Lookahead, SplitStrategy::Oblique,
       MissingValueStrategy::Heuristic, 4},
      {"id3", TreeType::Id3, Criterion::Entropy},
      {"c45", TreeType::C45, Criterion::Entropy},
      {"c45 gini beam", TreeType::C45, Criterion::Gini, BuilderStrategy::Beam},
      {"oblivious", TreeType::Oblivious, Criterion::Gini},
      {"oblivious entropy lookahead", TreeType::Oblivious, Criterion::Entropy, BuilderStrategy::Lookahead},
  };
  const Rows d = small_rows(7, 120);
  const Rows rep = repeated(d);
  const Table weighted = weighted_table(d.cols, d.y, d.w);
  const Table copies = table_of(rep.cols, rep.y);
  const Table g = grid();
  for (const Learner& l : learners) {
    SCOPED_TRACE(l.name);
    // The weighted and copied trees are trained with the same config in each pass, so only the
    // table differs between a and b.
    for (size_t threads : {1, 2}) {
      TrainConfig c = config_of(l);
      c.physical_cores = threads;
      auto a = train(weighted, c);
      auto b = train(copies, c);
      ASSERT_TRUE(a.ok() && b.ok());
      const DecisionTreeClassifier& ta = tree_of(*a);
      const DecisionTreeClassifier& tb = tree_of(*b);
      // The weighted tree's class weights are the copies' class counts.
      if (l.tree_type == TreeType::Oblivious) {
        const ClassifierObliviousStructure& la = ta.structure.levels;
        const ClassifierObliviousStructure& lb = tb.structure.levels;
        ASSERT_EQ(la.leaf_class_weights.size(), lb.leaf_class_counts.size());
        for (size_t i = 0; i < lb.leaf_class_counts.size(); ++i) {
          ASSERT_EQ(la.leaf_class_weights[i].size(), lb.leaf_class_counts[i].size());
          for (size_t c = 0; c < lb.leaf_class_counts[i].size(); ++c)
            EXPECT_EQ(la.leaf_class_weights[i][c], static_cast<double>(lb.leaf_class_counts[i][c]));
        }
      } else {
        // Equal node counts mean the two trees have the same shape. The class_weights and
        // class_counts arrays are then indexed by the same flat position.
        ASSERT_TRUE(ta.structure.nodes.weighted());
        ASSERT_EQ(ta.structure.nodes.size(), tb.structure.nodes.size());
        for (size_t i = 0; i < tb.structure.nodes.class_counts.size(); ++i)
          EXPECT_EQ(ta.structure.nodes.class_weights[i], static_cast<double>(tb.structure.nodes.class_counts[i]));
      }
      const auto pa = a->predict_proba_table(g), pb = b->predict_proba_table(g);
      ASSERT_TRUE(pa.ok() && pb.ok());
      ASSERT_EQ(pa->values.size(), pb->values.size());
      size_t differing = 0;
      // Exact bit comparison catches even rounding differences. Counting the mismatches reports
      // how many grid answers differ instead of failing on the first.
      for (size_t i = 0; i < pa->values.size(); ++i) differing += bitwise_equal(pa->values[i], pb->values[i]) ? 0 : 1;
      EXPECT_EQ(differing, 0u);
    }
  }
}

// The weighted Gini or entropy of class weights, as a reference.
double impurity(const std::vector<double>& w, Criterion criterion) {
  // Computes Gini as 1 - Σp² and entropy as -Σ p·log2 p. For w = {1, 1, 2}, p is .25, .25, .5,
  // giving Gini 0.625 and entropy 1.5. A side of zero total weight returns 0, so an empty side
  // adds nothing to the weighted average.
  double total = 0.0;
  for (double x : w) total += x;
  if (total <= 0.0) return 0.0;
  double s = 0.0;
  for (double x : w) {
    const double p = x / total;
    if (criterion == Criterion::Gini) s += p * p;
    else if (p > 0.0) s -= p * std::log2(p);
  }
  return criterion == Criterion::Gini ? 1.0 - s : s;
}

TEST(WeightedClassification, StumpTakesTheBestWeightedSplit) {
  // One column, no missing values, fractional weights: the stump's threshold is the one a
  // brute-force scan of weighted impurity decreases picks, and each leaf holds its side's
  // class weights and answers them normalised.
  for (Criterion criterion : {Criterion::Gini, Criterion::Entropy}) {
    for (uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
      SCOPED_TRACE(std::to_string(seed));
      SeededRng rng(seed);
      std::vector<double> x, y, w;
      for (int r = 0; r < 40; ++r) {
        x.push_back(static_cast<double>(rng.next_u64() % 12));
        y.push_back(static_cast<double>(rng.next_u64() % 3));
        // Weights lie between 0.05 and about 10.35 (0.05 + 999/97). None is zero, and most are
        // fractional.
        w.push_back(0.05 + static_cast<double>(rng.next_u64() % 1000) / 97.0);
      }
      // The reference: sides of class weights for every threshold between present values.
      std::vector<double> values = x;
      // Sorting and deduplicating gives the distinct values. Each candidate threshold is a present
      // value, with rows at or below it going left.
      std::sort(values.begin(), values.end());
      values.erase(std::unique(values.begin(), values.end()), values.end());
      std::vector<double> all(3, 0.0);
      for (size_t r = 0; r < x.size(); ++r) all[static_cast<size_t>(y[r])] += w[r];
      const double total = all[0] + all[1] + all[2];
      double best_gain = -1.0, second_gain = -1.0, best_t = 0.0;
      std::vector<double> best_left, best_right;
      // The last value is skipped because every row would go left and the right side would be
      // empty.
      for (size_t i = 0; i + 1 < values.size(); ++i) {
        std::vector<double> left(3, 0.0), right(3, 0.0);
        for (size_t r = 0; r < x.size(); ++r) (x[r] <= values[i] ? left : right)[static_cast<size_t>(y[r])] += w[r];
        const double wl = left[0] + left[1] + left[2], wr = right[0] + right[1] + right[2];
        // The gain is the parent's impurity minus the children's impurities, each weighted by its
        // side's share of the total weight, not by its share of the rows.
        const double gain =
            impurity(all, criterion) - (wl / total * impurity(left, criterion) + wr / total * impurity(right, criterion));
        // With a strict comparison the first of two equal gains is kept, and second_gain tracks
        // the runner-up so that near ties can be detected.
        if (gain > best_gain) {
          second_gain = best_gain;
          best_gain = gain;
          best_t = values[i];
          best_left = left;
          best_right = right;
        } else if (gain > second_gain) {
          second_gain = gain;
        }
      }
      // When the top two gains lie within 1e-9 of each other, training could pick either split, so
      // the seed proves nothing and is skipped.
      if (best_gain - second_gain < 1e-9) continue;  // a near tie says nothing about the sums
      TrainConfig c;
      c.task = Task::Classification;
      c.criterion = criterion;
      c.max_depth = 1;
      c.physical_cores = 1;
      const Table t = weighted_table({x}, y, w);
      auto m = train(t, c);
      ASSERT_TRUE(m.ok());
      const TreeNodes& nodes = tree_of(*m).structure.nodes;
      // Depth 1 allows one split: a root and two leaves.
      ASSERT_EQ(nodes.size(), 3u);
      const auto p = m->predict_proba_table(t);
      ASSERT_TRUE(p.ok());
      for (size_t r = 0; r < x.size(); ++r) {
        // Rows are assigned to a side by best_t. Any threshold the tree stores between best_t and
        // the next present value splits these rows the same way.
        const std::vector<double>& want = x[r] <= best_t ? best_left : best_right;
        const double sum = want[0] + want[1] + want[2];
        // Probabilities are row-major, three per row. Each should be the side's class weight over
        // the side's total.
        for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(p->values[r * 3 + k], want[k] / sum, 1e-12);
      }
      const uint32_t root = tree_of(*m).structure.root;
      // The root's weight is the sum of every row's weight.
      EXPECT_NEAR(nodes.weight[root], total, 1e-9);
      for (uint32_t child : {nodes.left_child[root], nodes.right_child[root]}) {
        const std::vector<double>& want = child == nodes.left_child[root] ? best_left : best_right;
        for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(nodes.class_weights_of(child)[k], want[k], 1e-9);
        // The predicted class is the heaviest, not the most frequent.
        const size_t heaviest = std::max_element(want.begin(), want.end()) - want.begin();
        // max_element returns the first maximum, so on equal weights the lowest class index is
        // expected.
        EXPECT_EQ(nodes.class_index[child], heaviest);
      }
    }
  }
}

TEST(WeightedClassification, LeavesKeepTheLeastWeightFraction) {
  const Rows d = small_rows(11, 200);
  std::vector<double> w = d.w;
  // Every fifth row becomes much lighter, so leaf weights and leaf row counts disagree.
  for (size_t r = 0; r < w.size(); r += 5) w[r] = 0.25;  // some light rows
  double total = 0.0;
  for (double x : w) total += x;
  for (double fraction : {0.05, 0.2}) {
    for (auto [tree_type, split] : {std::pair{TreeType::Cart, SplitStrategy::AxisAligned},
                                    std::pair{TreeType::Cart, SplitStrategy::Oblique},
                                    std::pair{TreeType::C45, SplitStrategy::AxisAligned}}) {
      SCOPED_TRACE(std::to_string(fraction) + " " + std::to_string(static_cast<int>(tree_type)) + " " +
                   std::to_string(static_cast<int>(split)));
      TrainConfig c;
      c.task = Task::Classification;
      c.tree_type = tree_type;
      c.max_depth = 12;
      c.min_weight_fraction_leaf = fraction;
      c.split_strategy = split;
      c.physical_cores = 1;
      auto m = train(weighted_table(d.cols, d.y, w), c);
      ASSERT_TRUE(m.ok());
      const TreeNodes& nodes = tree_of(*m).structure.nodes;
      size_t leaves = 0;
      for (uint32_t i = 0; i < nodes.size(); ++i) {
        if (nodes.kind[i] != NodeKind::Leaf) continue;
        ++leaves;
        // The 1 - 1e-12 factor allows for rounding in the summed weights.
        EXPECT_GE(nodes.weight[i], fraction * total * (1 - 1e-12)) << i;
      }
      // At a fraction of 0.05 the bound must not prevent splitting. At 0.2 the test does not
      // require any split.
      if (fraction < 0.1) EXPECT_GT(leaves, 1u);
      // The bound binds: without it some leaf is lighter.
      TrainConfig free = c;
      // The same config without the bound serves as a control, so the check above is not passing
      // only because the tree is shallow.
      free.min_weight_fraction_leaf.reset();
      auto f = train(weighted_table(d.cols, d.y, w), free);
      ASSERT_TRUE(f.ok());
      const TreeNodes& fn = tree_of(*f).structure.nodes;
      // lightest starts at the full weight, which no leaf can exceed.
      double lightest = total;
      for (uint32_t i = 0; i < fn.size(); ++i)
        if (fn.kind[i] == NodeKind::Leaf) lightest = std::min(lightest, fn.weight[i]);
      EXPECT_LT(lightest, fraction * total);
      // Unweighted, the fraction is of the rows.
      auto u = train(table_of(d.cols, d.y), c);
      ASSERT_TRUE(u.ok());
      const TreeNodes& un = tree_of(*u).structure.nodes;
      EXPECT_FALSE(un.weighted());
      // Without weights the bound is checked against leaf row counts out of the 200 rows.
      for (uint32_t i = 0; i < un.size(); ++i)
        if (un.kind[i] == NodeKind::Leaf) EXPECT_GE(static_cast<double>(un.sample_count[i]), fraction * 200.0) << i;
    }
  }
}

TEST(WeightedClassification, UniformWeightsChangeNoAnswer) {
  // Scaling every weight by 2 scales every tally by 2 exactly, and the rows (which seed the
  // randomized thresholds) stay the same: trees of every type, forests and the forest's
  // out-of-bag score answer as without weights.
  const Rows d = small_rows(5, 150);
  // Doubling every weight multiplies every tally by exactly 2, which is exact in binary floating
  // point, so every ratio and comparison made from the tallies is unchanged.
  const Table plain = table_of(d.cols, d.y);
  const Table doubled = weighted_table(d.cols, d.y, std::vector<double>(d.y.size(), 2.0));
  const Table g = grid();
  struct Case {
    TrainAlgorithm algorithm;
    TreeType tree_type;
    SplitStrategy split;
  };
  const std::vector<Case> cases = {
      {TrainAlgorithm::Dt, TreeType::Randomized, SplitStrategy::AxisAligned},
      {TrainAlgorithm::Dt, TreeType::Cart, SplitStrategy::Oblique},
      {TrainAlgorithm::Dt, TreeType::C45, SplitStrategy::AxisAligned},
      {TrainAlgorithm::Rf, TreeType::Cart, SplitStrategy::AxisAligned},
      {TrainAlgorithm::Rf, TreeType::Randomized, SplitStrategy::Oblique},
      {TrainAlgorithm::Rf, TreeType::Oblivious, SplitStrategy::AxisAligned},
  };
  for (const Case& k : cases) {
    {
      const TrainAlgorithm algorithm = k.algorithm;
      SCOPED_TRACE(std::string(lower_name(algorithm)) + " " + std::to_string(static_cast<int>(k.tree_type)));
      TrainConfig c;
      c.algorithm = algorithm;
      c.task = Task::Classification;
      c.tree_type = k.tree_type;
      c.split_strategy = k.split;
      // Only the forests get a tree count; nullopt leaves the single tree's setting alone.
      c.n_trees = algorithm == TrainAlgorithm::Rf ? std::optional<size_t>(6) : std::nullopt;
      c.compute_oob = algorithm == TrainAlgorithm::Rf;
      // The fixed seed and equal rows mean that both trainings draw the same bootstrap samples and
      // randomized thresholds.
      c.seed = 3;
      c.physical_cores = 2;
      auto a = train(doubled, c);
      auto b = train(plain, c);
      ASSERT_TRUE(a.ok() && b.ok());
      const auto pa = a->predict_proba_table(g), pb = b->predict_proba_table(g);
      ASSERT_TRUE(pa.ok() && pb.ok());
      ASSERT_EQ(pa->values.size(), pb->values.size());
      // ASSERT stops at the first differing entry and prints its flat index.
      for (size_t i = 0; i < pa->values.size(); ++i) ASSERT_TRUE(bitwise_equal(pa->values[i], pb->values[i])) << i;
      if (algorithm == TrainAlgorithm::Rf) {
        const auto& fa = std::get<RandomForest>(a->variant());
        const auto& fb = std::get<RandomForest>(b->variant());
        ASSERT_TRUE(fa.oob_score.has_value() && fb.oob_score.has_value());
        // The out-of-bag score must match exactly, which means the weights in its numerator and
        // denominator scale together.
        EXPECT_EQ(*fa.oob_score, *fb.oob_score);
      }
    }
  }
}

TEST(WeightedClassification, OutOfBagScoreWeighsItsRows) {
  // The out-of-bag score against a reference built from the members: each row's probabilities
  // summed over the members that never drew it, and the share of the scored rows' weight
  // whose largest sum is the row's class.
  const Rows d = small_rows(9, 160);
  std::vector<double> w = d.w;
  // Every third row gets a fractional weight from 0.125 to 6.125; for example, r = 9 gives 0.125 +
  // 2 = 2.125.
  for (size_t r = 0; r < w.size(); r += 3) w[r] = 0.125 + static_cast<double>(r % 7);
  const Table t = weighted_table(d.cols, d.y, w);
  TrainConfig c;
  c.algorithm = TrainAlgorithm::Rf;
  c.task = Task::Classification;
  c.n_trees = 7;
  c.max_depth = 3;
  c.compute_oob = true;
  c.seed = 21;
  c.physical_cores = 1;
  auto m = train(t, c);
  ASSERT_TRUE(m.ok());
  const RandomForest& forest = std::get<RandomForest>(m->variant());
  ASSERT_TRUE(forest.oob_score.has_value());
  const size_t n = d.y.size(), k = 3;
  std::vector<double> sum(n * k, 0.0);
  std::vector<uint32_t> seen(n, 0);
  for (size_t i = 0; i < forest.trees.size(); ++i) {
    const auto p = forest.trees[i].predict_proba_table(t);
    ASSERT_TRUE(p.ok());
    // The reference rebuilds member i's out-of-bag rows from member_seed(21, i). Rows that appear
    // in several members' out-of-bag sets sum probabilities from each of them.
    for (uint32_t r : BootstrapSampler::out_of_bag(n, member_seed(21, i))) {
      for (size_t j = 0; j < k; ++j) sum[r * k + j] += p->values[r * k + j];
      seen[r] += 1;
    }
  }
  double scored = 0.0, correct = 0.0;
  size_t rows_scored = 0, rows_correct = 0;
  for (size_t r = 0; r < n; ++r) {
    // Rows drawn by every member have no out-of-bag vote and count neither as scored nor as
    // correct.
    if (seen[r] == 0) continue;
    // The labels are 0, 1 and 2, so the winning column index can be compared with the label
    // directly.
    const bool right = static_cast<double>(argmax_total_order(&sum[r * k], k)) == d.y[r];
    scored += w[r];
    correct += right ? w[r] : 0.0;
    rows_scored += 1;
    rows_correct += right ? 1 : 0;
  }
  EXPECT_DOUBLE_EQ(*forest.oob_score, correct / scored);
  // The weights matter here: counting rows gives another score.
  EXPECT_NE(correct / scored, static_cast<double>(rows_correct) / static_cast<double>(rows_scored));
}

}  // namespace
}  // namespace kestrune
