// The node table's appending API keeps its per-node vectors and side tables in step.
#include <gtest/gtest.h>

#include <vector>

#include "vocabulary/tree_types.h"

namespace kestrune {
namespace {

// Copies the counts for node i into a vector so that EXPECT_EQ can compare them by value with a
// literal list.
std::vector<uint64_t> counts(const TreeNodes& t, uint32_t i) {
  const auto c = t.counts_of(i);
  return {c.begin(), c.end()};
}

TEST(TreeNodes, ClassTreeKeepsKCountsPerNodeAndItsSideTables) {
  TreeNodes t;
  const std::vector<uint64_t> a{3, 0, 1}, b{0, 2, 0};
  // Leaves come back in append order, so l0 is 0 and l1 is 1. The later checks show that n_classes
  // is 3 and class_counts holds 4 × 3 = 12 entries, so every node takes exactly three count slots.
  const uint32_t l0 = t.append_leaf(4, {0, a});
  const uint32_t l1 = t.append_leaf(2, {1, std::vector<uint64_t>{0, 2}});  // short list: padded with 0
  const std::vector<BinBranch> br{{0, l0}, {3, l1}};
  // The multiway node takes feature 7, the branch list, and l1 as its missing child. Its branches
  // are stored as a range, and for_each_child visits them in list order.
  const uint32_t m = t.append_multiway({7, br, l1, 0.5, 0.25}, 6, {0, std::vector<uint64_t>{3, 2, 1}});
  SplitTest ob;
  ob.kind = NodeKind::ObliqueSplit;
  ob.oblique.features = {1, 2};
  ob.oblique.threshold = -1.0;
  // The oblique test is written to the side table. It is the first entry there, which is why
  // oblique_index[root] is 0 below.
  const uint32_t root = t.append_split(ob, m, l0, 10, {0, b});

  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t.n_classes, 3u);
  EXPECT_EQ(t.class_counts.size(), 12u);
  EXPECT_EQ(counts(t, l1), (std::vector<uint64_t>{0, 2, 0}));
  EXPECT_EQ(counts(t, root), b);
  // A class tree keeps only counts, so the regression value vector stays empty.
  EXPECT_TRUE(t.value.empty());
  // Multiway: its branch range, missing child and statistics; no binary children.
  EXPECT_EQ(t.kind[m], NodeKind::MultiwaySplit);
  ASSERT_EQ(t.branches_of(m).size(), 2u);
  EXPECT_EQ(t.branches_of(m)[1], (BinBranch{3, l1}));
  EXPECT_EQ(t.missing_child[m], l1);
  EXPECT_EQ(t.feature_index[m], 7u);
  EXPECT_EQ(t.left_child[m], kNoNode);
  // Every other node owns an empty branch range and no missing child.
  for (uint32_t i : {l0, l1, root}) {
    EXPECT_TRUE(t.branches_of(i).empty()) << i;
    EXPECT_EQ(t.missing_child[i], kNoNode) << i;
  }
  // Oblique: the choice lives in the side table.
  EXPECT_EQ(t.oblique_index[root], 0u);
  EXPECT_EQ(t.oblique_of(root).features[1], 2u);
  EXPECT_EQ(t.oblique_index[l0], kNoNode);
  std::vector<uint32_t> children;
  t.for_each_child(m, [&](uint32_t c) { children.push_back(c); });
  EXPECT_EQ(children, (std::vector<uint32_t>{l0, l1}));
  std::vector<uint32_t> features;
  t.for_each_tested_feature([&](uint32_t f) { features.push_back(f); });
  // Features follow node order: the multiway node's 7 comes first, then the oblique features 1 and
  // 2. Leaves add none.
  EXPECT_EQ(features, (std::vector<uint32_t>{7, 1, 2}));
}

TEST(TreeNodes, RegressionSlotsAreRewrittenInPlace) {
  TreeNodes t;
  t.append_leaf(0, NodeValue{});
  const uint32_t left = t.append_leaf(0, NodeValue{});
  // Three placeholder leaves exist before any rewrite, so left is 1 and left + 1 is 2, the right
  // child checked below.
  t.append_leaf(0, NodeValue{});
  SplitTest s;
  s.feature_index = 4;
  s.threshold_bin = 9;
  s.missing_direction = MissingBranchDirection::Left;
  s.gain = 2.0;
  // The second field of the value becomes the node's variance, so variance_of(0) returns 0.25. The
  // nullopt given to the leaf in the next call makes its variance_of empty.
  t.set_split(0, s, left, left + 1, 5, {1.5, 0.25});
  t.set_leaf(left, 3, {1.0, std::nullopt});
  EXPECT_EQ(t.kind[0], NodeKind::BinarySplit);
  EXPECT_EQ(t.threshold_bin[0], 9u);
  EXPECT_EQ(t.right_child[0], 2u);
  EXPECT_EQ(t.variance_of(0), std::optional<double>(0.25));
  EXPECT_EQ(t.variance_of(left), std::nullopt);
  EXPECT_EQ(t.value[left], 1.0);
  // A split rewritten as a leaf forgets its test.
  t.set_leaf(0, 5, {1.5, 0.25});
  EXPECT_EQ(t.kind[0], NodeKind::Leaf);
  EXPECT_EQ(t.left_child[0], kNoNode);
  EXPECT_EQ(t.gain[0], 0.0);
}

TEST(TreeNodes, RelabelledClassesMoveTheirCounts) {
  TreeNodes t;
  t.append_leaf(5, {1, std::vector<uint64_t>{2, 3}});
  t.append_leaf(1, {0, std::vector<uint64_t>{1, 0}});
  const std::vector<uint32_t> position{0, 2};  // classes 0, 1 become 0, 2 of 3
  // Old class 0 maps to 0 and old class 1 maps to 2. The first leaf's {2, 3} becomes {2, 0, 3},
  // with the new class 1 slot zero-filled.
  t.relabel_classes(position, 3);
  EXPECT_EQ(t.n_classes, 3u);
  EXPECT_EQ(t.class_index, (std::vector<uint32_t>{2, 0}));
  EXPECT_EQ(counts(t, 0), (std::vector<uint64_t>{2, 0, 3}));
  EXPECT_EQ(counts(t, 1), (std::vector<uint64_t>{1, 0, 0}));
}

}  // namespace
}  // namespace kestrune
