// Model prediction API: input conversion and its error order, dispatch, the questions about
// the model, and agreement of the raw-value walk with the binned reference on random trees.
#include <gtest/gtest.h>

#include <random>

#include "data/table.h"
#include "test_predict_fixtures.h"
#include "test_tree_nodes.h"

namespace kestrune {
namespace {

using namespace testing;
using D = MissingBranchDirection;

const FeaturePreprocessing kThree = numeric({{0, 1.0}, {1, 2.0}, {2, 5.0}}, 128);
const FeaturePreprocessing kBin = FeaturePreprocessing::binary();
// Not ascending: the raw-value walk cannot be used and the binned path serves.
const FeaturePreprocessing kUnsorted = numeric({{0, 5.0}, {1, 2.0}}, 128);

// Nodes are listed children first. Node 4 splits feature 0 at bin 1 (missing stops there) over
// nodes 2 and 3; node 2 splits feature 1 at 0 (missing goes right) over leaves 0 and 1. Trace: row
// (1.5, 0.0) goes to node 2, then leaf 0 (class 0), giving label 10. A NaN in feature 0 stops at
// node 4, whose counts {9, 8} give label 10 and probabilities 9/17, 8/17. The f0 argument swaps
// only feature 0's preprocessing, so the same tree runs on either road.
Model small_classifier(const FeaturePreprocessing& f0 = kThree) {
  return Model(classifier({class_leaf(0, {5, 1}), class_leaf(1, {1, 6}), class_split(1, 0, D::Right, 0, 1, {6, 7}),
                           class_leaf(1, {0, 4}), class_split(0, 1, D::Node, 2, 3, {9, 8})},
                          {10.0, 20.0}, {f0, kBin}));
}

// One split on feature 0 at bin 0, missing left, over leaves 1.0 and 2.0, with node value 5.0.
// Feature 1 is declared but never split on, so the used features are {0}.
Model small_regressor(const FeaturePreprocessing& f0 = kThree) {
  return Model(regressor({reg_leaf(1.0), reg_leaf(2.0), reg_split(0, 0, D::Left, 0, 1, 5.0)}, {f0, kBin}));
}

std::string message_of(const PredictError& e) { return e.message(); }

// ---- input errors, on the raw-value road and on the binned fallback -----------------------------

class ModelInputErrors : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks the preprocessing of feature 0. True gives sorted kThree (raw-value walk);
  // false gives kUnsorted (binned fallback). Every test in the suite therefore checks both roads
  // with one tree.
  const FeaturePreprocessing& f0() const { return GetParam() ? kThree : kUnsorted; }
};

TEST_P(ModelInputErrors, RowsReportTheFirstRaggedRow) {
  const Model m = small_classifier(f0());
  // Rows are checked in order and the first one whose width differs is reported by index. A row
  // that is too wide is ragged too, as the next call shows.
  auto ragged = m.predict_rows(RowBatch::from_rows({{1.0, 0.0}, {3.0}}));
  ASSERT_FALSE(ragged.ok());
  EXPECT_EQ(message_of(ragged.error()), "Ragged inference row at index 1: expected 2 columns, found 1.");
  auto wide = m.predict_proba_rows(RowBatch::from_rows({{1.0, 0.0, 3.0}}));
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(message_of(wide.error()), "Ragged inference row at index 0: expected 2 columns, found 3.");
}

// A feature that held only 0 and 1 in training (a count column in one cross-validation fold)
// takes any number at prediction: v <= 0 false (-0 and -inf included), v > 0 true.
TEST_P(ModelInputErrors, BinaryFeaturesTakeAnyNumber) {
  const Model m = small_classifier(f0());
  // Feature 1 splits at 0, missing rows go right: false -> left leaf (10), true -> right (20).
  auto p = m.predict_rows(RowBatch::from_rows({{1.5, -0.0}, {1.5, 3.0}, {1.5, -kInf}, {1.5, 0.25}, {1.5, kInf},
                                               {1.5, -2.0}, {1.5, kNaN}}));
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(*p, (std::vector<double>{10.0, 20.0, 10.0, 20.0, 20.0, 10.0, 20.0}));
  // Probabilities are the reached leaf's counts normalised, two per row, row after row. {5, 1}
  // gives 5/6, 1/6 and {1, 6} gives 1/7, 6/7.
  auto q = m.predict_proba_rows(RowBatch::from_rows({{1.5, -0.0}, {1.5, 2.0}}));
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->values, (std::vector<double>{5.0 / 6, 1.0 / 6, 1.0 / 7, 6.0 / 7}));
}

TEST_P(ModelInputErrors, ProbaOnRegressionReportsInputErrorsFirst) {
  const Model m = small_regressor(f0());
  // The row check runs before the task check, so a regressor still reports RaggedRows here. Only
  // valid rows reach the classification error.
  auto ragged = m.predict_proba_rows(RowBatch::from_rows({{1.0, 0.0}, {1.0}}));
  ASSERT_FALSE(ragged.ok());
  EXPECT_EQ(ragged.error().kind, PredictError::Kind::RaggedRows);
  auto valid = m.predict_proba_rows(RowBatch::from_rows({{1.0, 0.0}}));
  ASSERT_FALSE(valid.ok());
  EXPECT_EQ(message_of(valid.error()), "predict_proba is only available for classification models.");

  // Named input is checked for required columns before the task is checked.
  auto named_bad = m.predict_proba_named_columns({{"f0", {1.0}}});
  ASSERT_FALSE(named_bad.ok());
  EXPECT_EQ(message_of(named_bad.error()), "Missing required feature 'f1'.");
  auto named_ok = m.predict_proba_named_columns({{"f0", {1.0}}, {"f1", {1.0}}});
  ASSERT_FALSE(named_ok.ok());
  EXPECT_EQ(named_ok.error().kind, PredictError::Kind::ProbabilityPredictionRequiresClassification);
  // Arguments are row count, feature count and one list per feature. Feature 0 is numeric in this
  // model, so the sparse-input check fails before the task check.
  auto sparse_bad = m.predict_proba_sparse_binary_columns(2, 2, {{}, {}});
  ASSERT_FALSE(sparse_bad.ok());
  EXPECT_EQ(message_of(sparse_bad.error()), "Feature 0 at row 0 must be binary for inference, found 1.");
  // A table built from the model's own preprocessing is valid input, so only the task error
  // remains.
  auto table = InferenceTable::from_rows(RowBatch::from_rows({{1.0, 0.0}}), m.preprocessing());
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(m.predict_proba_table(*table).error().kind,
            PredictError::Kind::ProbabilityPredictionRequiresClassification);
}

TEST_P(ModelInputErrors, ZeroRowsGiveEmptyPredictions) {
  const Model c = small_classifier(f0());
  auto rows = c.predict_rows(RowBatch::from_rows({}));
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  auto proba = c.predict_proba_rows(RowBatch::from_rows({}));
  ASSERT_TRUE(proba.ok());
  EXPECT_EQ(proba->n_rows, 0u);
  // The width is the class count, known without any rows.
  EXPECT_EQ(proba->width, 2u);
  EXPECT_TRUE(proba->values.empty());
  auto named = c.predict_named_columns({{"f0", {}}, {"f1", {}}});
  ASSERT_TRUE(named.ok());
  EXPECT_TRUE(named->empty());
  // Both features are binary here because sparse input is checked for binary features.
  const Model r(regressor({reg_leaf(1.0)}, {kBin, kBin}));
  auto sparse = r.predict_sparse_binary_columns(0, 2, {{}, {}});
  ASSERT_TRUE(sparse.ok());
  EXPECT_TRUE(sparse->empty());
}

// Cases are named by road: true is "raw", false is "binned".
INSTANTIATE_TEST_SUITE_P(Roads, ModelInputErrors, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "raw" : "binned"; });

// ---- every input kind predicts the same ---------------------------------------------------------

TEST(ModelPredict, InputKindsAgree) {
  const Model m = small_classifier();
  // These columns hold the same four rows as the row batch below.
  const std::vector<double> f0{1.5, 2.0, kNaN, 9.0}, f1{0.0, 1.0, 1.0, 0.0};
  auto rows = m.predict_rows(RowBatch::from_rows({{1.5, 0.0}, {2.0, 1.0}, {kNaN, 1.0}, {9.0, 0.0}}));
  auto named = m.predict_named_columns({{"f0", f0}, {"f1", f1}});
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(named.ok());
  // Row 4: 9.0 lies above bin 1, so it goes right to leaf 3 (class 1) and label 20. Row 3: NaN
  // stops at node 4, giving 10.
  EXPECT_EQ(*rows, (std::vector<double>{10.0, 20.0, 10.0, 20.0}));
  EXPECT_EQ(*named, *rows);
  auto proba_rows = m.predict_proba_rows(RowBatch::from_rows({{1.5, 0.0}, {kNaN, 1.0}}));
  auto proba_named = m.predict_proba_named_columns({{"f0", {1.5, kNaN}}, {"f1", {0.0, 1.0}}});
  ASSERT_TRUE(proba_rows.ok());
  ASSERT_TRUE(proba_named.ok());
  EXPECT_EQ(proba_rows->values, proba_named->values);
  EXPECT_EQ(proba_rows->values, (std::vector<double>{5.0 / 6, 1.0 / 6, 9.0 / 17, 8.0 / 17}));

  // Sparse input on an all-binary model.
  const Model b(classifier({class_leaf(0, {2, 0}), class_leaf(1, {0, 2}), class_split(1, 0, D::Left, 0, 1, {2, 2})},
                           {3.0, 4.0}, {kBin, kBin}));
  // Three rows, two features; each list holds the rows where that feature is 1. Feature 0 is set
  // in row 0, feature 1 in rows 1 and 2. The tree reads only feature 1, so row 0 gives 3.0 and
  // rows 1 and 2 give 4.0.
  auto sparse = b.predict_sparse_binary_columns(3, 2, {{0}, {1, 2}});
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(*sparse, (std::vector<double>{3.0, 4.0, 4.0}));
  // Row 0 has feature 1 set, so it reaches the right leaf {0, 2} and gets (0, 1). Row 1 reaches
  // {2, 0} and gets (1, 0).
  auto sparse_proba = b.predict_proba_sparse_binary_columns(2, 2, {{}, {0}});
  ASSERT_TRUE(sparse_proba.ok());
  EXPECT_EQ(sparse_proba->values, (std::vector<double>{0.0, 1.0, 1.0, 0.0}));
}

TEST(ModelPredict, BorrowedBlocksRowMajorAndStrided) {
  const Model m = small_classifier();
  const std::vector<double> row_major{1.5, 0.0, 2.0, 1.0, kNaN, 1.0};
  const std::vector<double> col_major{1.5, 2.0, kNaN, 0.0, 1.0, 1.0};
  // Arguments are pointer, rows, columns, row stride and column stride. Row-major strides (2, 1)
  // place element (r, c) at 2r + c.
  auto a = m.predict_rows(RowBatch::borrowed(row_major.data(), 3, 2, 2, 1));
  // Column-major strides (1, 3) place (r, c) at r + 3c. For example, (1, 1) is at 4 and holds 1.0,
  // so both blocks describe the same three rows.
  auto b = m.predict_rows(RowBatch::borrowed(col_major.data(), 3, 2, 1, 3));
  auto c = m.predict_rows(RowBatch::owned_rectangular(row_major, 3, 2));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, (std::vector<double>{10.0, 20.0, 10.0}));
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(*c, *a);
}

TEST(ModelPredict, TableWithFewerColumnsReadsAbsentColumnsAsMissing) {
  // A one-column table with automatic bins, three zero targets and no canaries. The models below
  // declare more features than the table has.
  auto table = Table::with_options(RowBatch::from_rows({{0.0}, {1.0}, {kNaN}}), {0.0, 0.0, 0.0}, 0,
                                   NumericBins::automatic());
  ASSERT_TRUE(table.ok());
  // Feature 2 does not exist in the table: its split sends every row the missing way.
  const Model left(regressor({reg_leaf(1.0), reg_leaf(2.0), reg_split(2, 0, D::Left, 0, 1, 9.0)}, {kThree, kBin, kThree}));
  // Missing goes left, so every row lands on leaf 1.0.
  EXPECT_EQ(left.predict_table(*table), (std::vector<double>{1.0, 1.0, 1.0}));
  const Model stop(regressor({reg_leaf(1.0), reg_leaf(2.0), reg_split(2, 0, D::Node, 0, 1, 9.0)}, {kThree, kBin, kThree}));
  // Missing stops at the split, which yields its own value 9.0.
  EXPECT_EQ(stop.predict_table(*table), (std::vector<double>{9.0, 9.0, 9.0}));
  // Present columns still decide: feature 0 first, then the absent feature 1 goes right.
  const Model mixed(classifier({class_leaf(0, {1, 0}), class_leaf(1, {0, 1}), class_split(1, 0, D::Right, 0, 1, {1, 1}),
                                class_leaf(0, {2, 0}), class_split(0, 0, D::Left, 3, 2, {3, 1})},
                               {5.0, 6.0}, {kBin, kBin}));
  // The table's values are 0, 1 and NaN. 0 goes left to leaf 3 (5.0). 1 goes right to node 2,
  // where absent feature 1 goes right to leaf 1 (6.0). NaN takes feature 0's missing direction,
  // left (5.0).
  EXPECT_EQ(mixed.predict_table(*table), (std::vector<double>{5.0, 6.0, 5.0}));
  auto proba = mixed.predict_proba_table(*table);
  ASSERT_TRUE(proba.ok());
  // Every reached leaf holds counts of one class only, so each probability row is one-hot.
  EXPECT_EQ(proba->values, (std::vector<double>{1.0, 0.0, 0.0, 1.0, 1.0, 0.0}));
}

// ---- questions about the model ------------------------------------------------------------------

TEST(ModelQuestions, ClassifierAndRegressor) {
  const Model c = small_classifier();
  EXPECT_EQ(c.class_labels(), (std::optional<std::vector<double>>(std::vector<double>{10.0, 20.0})));
  EXPECT_EQ(c.tree_count(), 1u);
  EXPECT_EQ(c.algorithm(), "dt");
  EXPECT_EQ(c.task(), Task::Classification);
  EXPECT_EQ(c.criterion(), "gini");
  EXPECT_EQ(c.tree_type(), TreeType::Cart);
  EXPECT_EQ(c.training_metadata().task, "classification");
  EXPECT_EQ(c.preprocessing().size(), 2u);
  // Split features come back ascending; the count below is the length of this list.
  EXPECT_EQ(c.used_feature_indices(), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(c.used_feature_count(), 2u);

  const Model r = small_regressor();
  EXPECT_EQ(r.class_labels(), std::nullopt);
  EXPECT_EQ(r.tree_count(), 1u);
  EXPECT_EQ(r.task(), Task::Regression);
  EXPECT_EQ(r.criterion(), "mean");
  EXPECT_EQ(r.training_metadata().algorithm, "dt");
  EXPECT_EQ(r.used_feature_indices(), (std::vector<size_t>{0}));

  // A tree with only a leaf reads no feature.
  const Model leaf(regressor({reg_leaf(3.0)}, {kThree, kBin}));
  EXPECT_TRUE(leaf.used_feature_indices().empty());
}

TEST(ModelQuestions, UsedFeaturesCoverEveryKindOfSplit) {
  // Oblique (both features), multiway and axis splits; ascending and without repeats.
  NodeSpec ob = class_leaf(0, {1, 1});
  ob.kind = NodeKind::ObliqueSplit;
  // This oblique node reads features 5 and 2 and sends missing values left on both sides.
  ob.oblique = oblique(5, 2, 1.0, 1.0, 0.0, D::Left, D::Left);
  ob.left_child = 0;
  ob.right_child = 1;
  NodeSpec mw = class_leaf(0, {1, 1});
  mw.kind = NodeKind::MultiwaySplit;
  mw.feature_index = 3;
  // Bin 0 routes to node 2 and bin 1 to node 3.
  mw.branches = {{0, 2}, {1, 3}};
  std::vector<FeaturePreprocessing> pre(6, kThree);
  const Model m(classifier({class_leaf(0, {1, 0}), class_leaf(1, {0, 1}), ob, class_leaf(0, {1, 0}), mw,
                            class_leaf(0, {1, 0}), class_split(5, 0, D::Left, 4, 5, {1, 1})},
                           {0.0, 1.0}, pre));
  // Features read: 5 and 2 (oblique), 3 (multiway) and 5 (root split). Repeats are dropped and the
  // rest sorted.
  EXPECT_EQ(m.used_feature_indices(), (std::vector<size_t>{2, 3, 5}));

  // The tree is copied out of a model so its structure can be edited into an oblivious one.
  DecisionTreeRegressor t = std::get<DecisionTreeRegressor>(Model(regressor({reg_leaf(0.0)}, pre)).variant());
  t.structure.oblivious = true;
  // Judging by the expected result, the first entry of each level is its feature: 4, 1, 4, which
  // gives {1, 4}.
  t.structure.levels.levels = {{4, 0, 0, 0, 0}, {1, 0, 0, 0, 1}, {4, 0, 0, 0, 2}};
  // Three levels need 2^3 = 8 leaf values.
  t.structure.levels.leaf_values.assign(8, 0.0);
  EXPECT_EQ(Model(t).used_feature_indices(), (std::vector<size_t>{1, 4}));
}

TEST(ModelQuestions, ModelsCopyAndShareTheirLoweredForm) {
  const Model a = small_classifier();
  const Model b = a;  // NOLINT: a copy must predict like the original
  auto pa = a.predict_rows(RowBatch::from_rows({{1.5, 0.0}}));
  auto pb = b.predict_rows(RowBatch::from_rows({{1.5, 0.0}}));
  ASSERT_TRUE(pa.ok() && pb.ok());
  EXPECT_EQ(*pa, *pb);
}

// ---- raw-value walk against the binned reference on random trees ------------------------------

struct RandomSetup {
  // Seeded from the test parameter, so every tree and row set can be reproduced from its seed.
  std::mt19937_64 rng;
  // Filled by the constructor and read by every generator below. random_oblique needs at least two
  // features.
  std::vector<FeaturePreprocessing> pre;

  explicit RandomSetup(uint64_t seed, size_t n_features) : rng(seed) {
    for (size_t f = 0; f < n_features; ++f) {
      // One feature in four is binary.
      if (uniform(4) == 0) {
        pre.push_back(FeaturePreprocessing::binary());
        continue;
      }
      std::vector<NumericBinBoundary> b;
      uint16_t bin = static_cast<uint16_t>(uniform(2));
      double ub = -2.0 + static_cast<double>(uniform(3)) * 0.25;
      // Between 0 and 6 boundaries. Bins start at 0 or 1 and step by 1 or 2, leaving gaps. Bounds
      // start at -2.0, -1.75 or -1.5 and rise by 0, 0.25, 0.5 or 0.75. Example: start (1, -1.75),
      // then steps of 2 and 0 give (3, -1.75).
      const size_t k = uniform(7);
      for (size_t i = 0; i < k; ++i) {
        b.push_back({bin, ub});
        bin = static_cast<uint16_t>(bin + 1 + uniform(2));
        ub += 0.25 * static_cast<double>(uniform(4));  // equal bounds happen too
      }
      // The missing code is either 128 or one past the last bin; with no boundaries, that is 1.
      const uint16_t missing = uniform(2) ? 128 : static_cast<uint16_t>(b.empty() ? 1 : b.back().bin + 1);
      pre.push_back(FeaturePreprocessing::numeric(std::move(b), missing));
    }
  }

  // The range is 0 to n-1 inclusive. n must be at least 1, or n-1 wraps around.
  size_t uniform(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
  double real() { return std::uniform_real_distribution<double>(-3.0, 3.0)(rng); }

  // Draws one of the enum's first three values by casting 0..2.
  MissingBranchDirection direction() { return static_cast<MissingBranchDirection>(uniform(3)); }
  // Thresholds 0..15 can lie beyond every bin a feature has, for example one with no boundaries.
  uint16_t threshold() { return static_cast<uint16_t>(uniform(16)); }

  // Any number a binary feature can meet at prediction: its training values and others.
  double binary_feature_value() {
    static constexpr double kValues[] = {0.0, 1.0, -0.0, 2.0, -3.0, 0.5, kInf, -kInf, 5e-324};
    // Half the time a training value, 0 or 1. Otherwise one of nine values, including -0, the
    // infinities and the smallest positive subnormal, which is above 0.
    return uniform(2) ? static_cast<double>(uniform(2)) : kValues[uniform(std::size(kValues))];
  }

  // Values on a 0.25 grid hit boundaries exactly; NaN about one time in six.
  std::vector<std::vector<double>> rows(size_t n) {
    std::vector<std::vector<double>> out(n, std::vector<double>(pre.size()));
    for (auto& row : out) {
      for (size_t f = 0; f < pre.size(); ++f) {
        // uniform(25) gives 0..24, so grid values run from -3.0 to 3.0 in steps of 0.25, and
        // boundary values such as -2.0 occur exactly.
        if (uniform(6) == 0) row[f] = kNaN;
        else if (pre[f].is_binary()) row[f] = binary_feature_value();
        else if (uniform(2)) row[f] = -3.0 + 0.25 * static_cast<double>(uniform(25));
        else row[f] = real();
      }
    }
    return out;
  }

  ObliqueSplitChoice random_oblique() {
    const uint32_t a = static_cast<uint32_t>(uniform(pre.size()));
    // The offset is 1..size-1, so b never equals a. Example: with 6 features and a = 5, an offset
    // of 1 gives b = 0.
    const uint32_t b = static_cast<uint32_t>((a + 1 + uniform(pre.size() - 1)) % pre.size());
    return oblique(a, b, real(), real(), real(), direction(), direction());
  }

  // Appends a random subtree in completion order and returns its root.
  uint32_t grow(std::vector<NodeSpec>& nodes, size_t depth, size_t classes) {
    // Each class count is 0..3, so a node's counts can all be zero.
    std::vector<uint64_t> counts(classes);
    for (auto& c : counts) c = uniform(4);
    // From depth 5 on, every node is a leaf. Otherwise kind 0 is a leaf, 1 a multiway split, 2
    // oblique, and 3 to 7 an axis split (5 in 8).
    const size_t kind = depth >= 5 ? 0 : uniform(8);
    // Split nodes keep this class and these counts; they are used when a missing value stops at
    // the node.
    NodeSpec n = class_leaf(static_cast<uint32_t>(uniform(classes)), counts);
    if (kind == 0) {
      nodes.push_back(n);
      return static_cast<uint32_t>(nodes.size() - 1);
    }
    if (kind == 1) {  // multiway
      n.kind = NodeKind::MultiwaySplit;
      n.feature_index = static_cast<uint32_t>(uniform(pre.size()));
      for (uint16_t b = 0; b < 8; ++b)
        if (uniform(2)) n.branches.push_back({b, grow(nodes, depth + 1, classes)});
      // Half the time, missing values follow one of the existing branch children.
      if (!n.branches.empty() && uniform(2)) n.missing_child = n.branches[uniform(n.branches.size())].child;
    } else {
      // Children are pushed before their parent, so child indices are smaller and a subtree's root
      // is the last node it pushed.
      const uint32_t left = grow(nodes, depth + 1, classes);
      const uint32_t right = grow(nodes, depth + 1, classes);
      n.left_child = left;
      n.right_child = right;
      if (kind == 2) {
        n.kind = NodeKind::ObliqueSplit;
        n.oblique = random_oblique();
      } else {
        n.kind = NodeKind::BinarySplit;
        n.feature_index = static_cast<uint32_t>(uniform(pre.size()));
        // A binary feature takes threshold 0 or 1; a numeric one any of 0..15.
        n.threshold_bin = pre[n.feature_index].is_binary() ? static_cast<uint16_t>(uniform(2)) : threshold();
        n.missing_direction = direction();
      }
    }
    nodes.push_back(n);
    return static_cast<uint32_t>(nodes.size() - 1);
  }

  uint32_t grow(std::vector<NodeSpec>& nodes, size_t depth) {
    // The regression overload goes one level deeper (depth 6 cap) and has no multiway splits. Kind
    // 0 is a leaf (1 in 6), 1 oblique, and 2 to 5 an axis split.
    const size_t kind = depth >= 6 ? 0 : uniform(6);
    // Split nodes keep this random value as the prediction used when missing stops at the node.
    NodeSpec n = reg_leaf(real());
    if (kind != 0) {
      const uint32_t left = grow(nodes, depth + 1);
      const uint32_t right = grow(nodes, depth + 1);
      n.left_child = left;
      n.right_child = right;
      if (kind == 1) {
        n.kind = NodeKind::ObliqueSplit;
        n.oblique = random_oblique();
      } else {
        n.kind = NodeKind::BinarySplit;
        n.feature_index = static_cast<uint32_t>(uniform(pre.size()));
        n.threshold_bin = pre[n.feature_index].is_binary() ? static_cast<uint16_t>(uniform(2)) : threshold();
        n.missing_direction = direction();
      }
    }
    nodes.push_back(n);
    return static_cast<uint32_t>(nodes.size() - 1);
  }

  std::vector<ObliviousSplit> levels() {
    // Zero to four levels, hence 1 to 16 leaves. A binary feature's threshold here can be 0, 1 or
    // 2.
    std::vector<ObliviousSplit> out(uniform(5));
    for (auto& l : out) {
      l.feature_index = static_cast<uint32_t>(uniform(pre.size()));
      l.threshold_bin = pre[l.feature_index].is_binary() ? static_cast<uint16_t>(uniform(3)) : threshold();
    }
    return out;
  }
};

// per_row is the reference. batch and rows (the raw-value walk) must equal it element by element.
// Sizes are asserted first so the indexing is valid, and the first difference stops the test with
// its index.
void expect_same(const ThreeWay& p, size_t n) {
  ASSERT_EQ(p.per_row.size(), n);
  ASSERT_EQ(p.batch.size(), n);
  ASSERT_EQ(p.rows.size(), n);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(same_value(p.batch[i], p.per_row[i])) << "batch walk differs at " << i;
    ASSERT_TRUE(same_value(p.rows[i], p.per_row[i])) << "raw-value walk differs at " << i;
  }
}

class RandomAgreement : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RandomAgreement, ClassifierStandard) {
  RandomSetup s(GetParam(), 6);
  std::vector<NodeSpec> nodes;
  // Two to four classes.
  const size_t classes = 2 + s.uniform(3);
  const uint32_t root = s.grow(nodes, 0, classes);
  // Built with no labels, which are pushed below. Labels are c * 1.5 - 1: -1.0, 0.5, 2.0, 3.5.
  DecisionTreeClassifier t = classifier(nodes, {}, s.pre);
  // The root is the last node grow pushed.
  t.structure.root = root;
  for (size_t c = 0; c < classes; ++c) t.class_labels.push_back(static_cast<double>(c) * 1.5 - 1.0);
  const Model m(t);
  const auto rows = s.rows(400);
  expect_same(predict_three_ways(m, rows), rows.size());
  const ThreeWay q = predict_proba_three_ways(m, rows);
  // Probabilities are flattened to rows times classes values.
  expect_same(q, rows.size() * classes);
}

TEST_P(RandomAgreement, RegressorStandard) {
  // The XOR gives the regressor a different random stream from the classifier's under the same
  // seed.
  RandomSetup s(GetParam() ^ 0x5555, 5);
  std::vector<NodeSpec> nodes;
  const uint32_t root = s.grow(nodes, 0);
  DecisionTreeRegressor t = regressor(nodes, s.pre);
  t.structure.root = root;
  const auto rows = s.rows(400);
  expect_same(predict_three_ways(Model(t), rows), rows.size());
}

TEST_P(RandomAgreement, Oblivious) {
  RandomSetup s(GetParam() ^ 0xABCD, 4);
  // The single-leaf node list is unused once the tree is marked oblivious; three labels match the
  // three count slots per leaf.
  DecisionTreeClassifier c = classifier({class_leaf(0, {1})}, {0.0, 1.0, 2.0}, s.pre);
  c.structure.oblivious = true;
  c.structure.levels.levels = s.levels();
  // Each level doubles the leaves: 2^levels.
  const size_t leaves = size_t{1} << c.structure.levels.levels.size();
  for (size_t i = 0; i < leaves; ++i) {
    c.structure.levels.leaf_classes.push_back(static_cast<uint32_t>(s.uniform(3)));
    c.structure.levels.leaf_class_counts.push_back({s.uniform(3), s.uniform(3), s.uniform(3)});
  }
  const Model m(c);
  const auto rows = s.rows(300);
  expect_same(predict_three_ways(m, rows), rows.size());
  expect_same(predict_proba_three_ways(m, rows), rows.size() * 3);
}

// Seeds 1 to 40; the range end is excluded.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomAgreement, ::testing::Range<uint64_t>(1, 41));

// A binary feature routes any number as a numeric feature trained on {0, 1} would (boundaries
// (0, 0.0) and (1, 1.0)): random axis-aligned, multiway and oblivious trees predict the same
// with either preprocessing, on both roads.
class BinaryLikeNumericTwin : public ::testing::TestWithParam<uint64_t> {};

TEST_P(BinaryLikeNumericTwin, SamePredictions) {
  // Multiplying the seed keeps these streams apart from RandomAgreement's.
  RandomSetup s(GetParam() * 7919, 4);
  // Replaced after the constructor has already drawn from rng, so later draws still depend on the
  // seed.
  s.pre.assign(4, FeaturePreprocessing::binary());
  // The twin uses bins 0 and 1 with bounds 0.0 and 1.0, and missing code 128.
  const std::vector<FeaturePreprocessing> twin(4, numeric({{0, 0.0}, {1, 1.0}}, 128));
  std::vector<NodeSpec> nodes;
  const uint32_t root = s.grow(nodes, 0, 3);
  for (NodeSpec& n : nodes) {
    if (n.kind != NodeKind::ObliqueSplit) continue;  // projections read codes, not values
    n.kind = NodeKind::BinarySplit;
    // The oblique node becomes an axis split on its first feature at threshold 0, with a freshly
    // drawn missing direction.
    n.feature_index = n.oblique.features[0];
    n.threshold_bin = 0;
    n.missing_direction = s.direction();
  }
  DecisionTreeClassifier c = classifier(nodes, {1.0, 2.0, 3.0}, s.pre);
  c.structure.root = root;
  DecisionTreeClassifier oblivious = classifier({class_leaf(0, {1})}, {1.0, 2.0, 3.0}, s.pre);
  oblivious.structure.oblivious = true;
  oblivious.structure.levels.levels = s.levels();
  // levels() can give a binary feature threshold 2; this keeps every level threshold at 0 or 1.
  for (ObliviousSplit& l : oblivious.structure.levels.levels) l.threshold_bin = static_cast<uint16_t>(s.uniform(2));
  for (size_t i = 0; i < (size_t{1} << oblivious.structure.levels.levels.size()); ++i) {
    oblivious.structure.levels.leaf_classes.push_back(static_cast<uint32_t>(s.uniform(3)));
    oblivious.structure.levels.leaf_class_counts.push_back({s.uniform(3), s.uniform(3), s.uniform(3)});
  }
  const auto rows = s.rows(300);
  // The initializer list holds copies of both trees.
  for (const DecisionTreeClassifier& tree : {c, oblivious}) {
    DecisionTreeClassifier numeric_tree = tree;
    // The structure is kept and only the preprocessing is swapped.
    numeric_tree.preprocessing = twin;
    const ThreeWay a = predict_three_ways(Model(tree), rows);
    const ThreeWay b = predict_three_ways(Model(numeric_tree), rows);
    expect_same(a, rows.size());
    // Only a is checked against the reference; b must match a on both the raw-value and the batch
    // result.
    ASSERT_EQ(a.rows, b.rows);
    ASSERT_EQ(a.batch, b.batch);
  }
}

// Seeds 1 to 20.
INSTANTIATE_TEST_SUITE_P(Seeds, BinaryLikeNumericTwin, ::testing::Range<uint64_t>(1, 21));

// ---- feature names ---------------------------------------------------------------------------

Model named_regressor() {
  // f0 numeric ("age"), f1 binary ("smoker"): 2.0 + 10 * (age bin > 0) + 100 * smoker.
  Model m(regressor({reg_leaf(2.0), reg_leaf(102.0), reg_split(1, 0, D::Left, 0, 1, 0.0), reg_leaf(12.0),
                     reg_leaf(112.0), reg_split(1, 0, D::Left, 3, 4, 0.0), reg_split(0, 0, D::Left, 2, 5, 0.0)},
                    {kThree, kBin}));
  // From here on, named inputs are matched to these names, and "f0" or "f1" no longer resolve.
  m.set_feature_names({"age", "smoker"});
  return m;
}

TEST(ModelFeatureNames, NamedRowsAreMatchedByName) {
  const Model m = named_regressor();
  const std::vector<double> in_order{0.5, 0.0, 3.0, 1.0};  // rows (age, smoker)
  const std::vector<double> swapped{0.0, 0.5, 1.0, 3.0};   // rows (smoker, age)
  auto expected = m.predict_rows(RowBatch::owned_rectangular(in_order, 2, 2));
  ASSERT_TRUE(expected.ok());
  // Age 0.5 is in bin 0 and smoker is 0, giving 2.0. Age 3.0 lies above bin 0 and smoker is 1,
  // giving 112.0.
  EXPECT_EQ(*expected, (std::vector<double>{2.0, 112.0}));
  auto a = m.predict_named_rows(RowBatch::owned_rectangular(in_order, 2, 2), {"age", "smoker"});
  // The swapped block is read row-major through strides (2, 1), with names in the same swapped
  // order.
  auto b = m.predict_named_rows(RowBatch::borrowed(swapped.data(), 2, 2, 2, 1), {"smoker", "age"});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *expected);
  EXPECT_EQ(*b, *expected);
  // Named columns use the names too, and "f0" means nothing to this model.
  auto c = m.predict_named_columns({{"smoker", {0.0, 1.0}}, {"age", {0.5, 3.0}}});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, *expected);
  // "f0" and "f1" are both unknown, yet the missing 'age' is what gets reported.
  EXPECT_EQ(m.predict_named_columns({{"f0", {1.0}}, {"f1", {1.0}}}).error().message(),
            "Missing required feature 'age'.");
  // The names resolve, so the failure is the task check.
  auto proba = m.predict_proba_named_rows(RowBatch::owned_rectangular(swapped, 2, 2), {"smoker", "age"});
  ASSERT_FALSE(proba.ok());
  EXPECT_EQ(proba.error().kind, PredictError::Kind::ProbabilityPredictionRequiresClassification);

  struct Bad {
    std::vector<std::string> names;
    size_t width;
    const char* message;
  };
  // The first case lacks 'smoker' and also carries the unknown 'weight'; the missing feature is
  // what gets reported.
  for (const Bad& c : {Bad{{"age", "weight"}, 2, "Missing required feature 'smoker'."},
                       Bad{{"smoker", "weight", "age"}, 3, "Unexpected feature 'weight'."},
                       Bad{{"age", "smoker", "age"}, 3, "Duplicate feature 'age'."},
                       // Names matched, rows of another width: the row check speaks.
                       Bad{{"smoker", "age"}, 3, "Ragged inference row at index 0: expected 2 columns, found 3."}}) {
    // Each case passes one row of width c.width, all 1.0.
    auto r = m.predict_named_rows(RowBatch::owned_rectangular(std::vector<double>(c.width, 1.0), 1, c.width), c.names);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ModelFeatureNames, WithoutNamesColumnsAreReadByPosition) {
  const Model m = small_regressor();
  EXPECT_FALSE(m.feature_names().has_value());
  // The model has no names, so the two given names are ignored and columns are read by position;
  // the row width still matches the model's.
  auto r = m.predict_named_rows(RowBatch::from_rows({{9.0, 1.0}}), {"anything", "else"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, *m.predict_rows(RowBatch::from_rows({{9.0, 1.0}})));
}

TEST(RandomAgreementFallback, UnsortedBoundariesStillPredictLikeTheReference) {
  RandomSetup s(7, 4);
  s.pre[0] = kUnsorted;
  // Feature 0 has unsorted bounds; feature 1's first bound is NaN.
  s.pre[1] = numeric({{0, kNaN}, {1, 0.0}}, 128);
  std::vector<NodeSpec> nodes;
  // The returned root is not kept; the grown subtree's root is its last node.
  s.grow(nodes, 0);
  // Its left child is the grown root. Its right child is node 0, always a leaf because grow's
  // first push is a leaf. Missing goes right.
  nodes.push_back(reg_split(0, 0, D::Right, static_cast<uint32_t>(nodes.size() - 1), 0, 3.0));
  // Chains a split on feature 1 above the previous one. Missing stops here at value 4.0.
  nodes.push_back(reg_split(1, 0, D::Node, static_cast<uint32_t>(nodes.size() - 1), 0, 4.0));
  const Model m(regressor(nodes, s.pre));
  const auto rows = s.rows(300);
  // The two fallback features sit in the appended splits, so rows exercise both of them against
  // the reference.
  expect_same(predict_three_ways(m, rows), rows.size());
}

}  // namespace
}  // namespace kestrune
