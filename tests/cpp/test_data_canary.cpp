// Canary shuffles: the reference permutations, the equivalence of the in-place shuffle and
// the gather form, Boolean and sparse copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/rng.h"
#include "data/table.h"

namespace kestrune {
namespace {

// Reads the reference file as plain text and takes the first bracketed list after the quoted key,
// splitting it on commas. This works only for a flat list of unsigned integers, not for general
// JSON.
std::vector<uint64_t> reference_array(const std::string& key) {
  std::ifstream in(std::string(KESTRUNE_TESTDATA_DIR) + "/seeded-generator.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  size_t p = text.find("\"" + key + "\"");
  EXPECT_NE(p, std::string::npos);
  p = text.find('[', p);
  const size_t end = text.find(']', p);
  std::stringstream items(text.substr(p + 1, end - p - 1));
  std::vector<uint64_t> out;
  std::string item;
  while (std::getline(items, item, ',')) out.push_back(std::stoull(item));
  return out;
}

TEST(CanaryPermutation, TenRowsFeatureZeroCopyZero) {
  // The arguments are rows, copy and feature, matching the key's feature 0 and copy 0.
  const std::vector<uint32_t> perm = canary_permutation(10, 0, 0);
  EXPECT_EQ(std::vector<uint64_t>(perm.begin(), perm.end()), reference_array("canary_perm_f0_c0_rows10"));
}

// Checks the first 20 entries against the reference file. Sorting must then give exactly 0..999,
// which proves the result is a full permutation.
TEST(CanaryPermutation, ThousandRowsFeatureThreeCopyOne) {
  const std::vector<uint32_t> perm = canary_permutation(1000, 1, 3);
  ASSERT_EQ(perm.size(), 1000u);
  EXPECT_EQ(std::vector<uint64_t>(perm.begin(), perm.begin() + 20), reference_array("canary_seed_f3_c1_rows1000_first20"));
  std::vector<uint32_t> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(sorted[i], i);
}

// Zero rows give an empty permutation, and one row gives only 0, whatever the copy and feature.
TEST(CanaryPermutation, DegenerateSizes) {
  EXPECT_TRUE(canary_permutation(0, 0, 0).empty());
  EXPECT_EQ(canary_permutation(1, 4, 2), std::vector<uint32_t>{0});
}

// The definition: copy the values and shuffle the copy with the seeded generator.
std::vector<uint8_t> shuffled_in_place(std::vector<uint8_t> values, uint32_t copy, uint32_t feature) {
  // canary_seed takes the feature before the copy, while this helper and the library calls take
  // the copy first.
  SeededRng rng(canary_seed(feature, copy, values.size()));
  rng.shuffle(std::span<uint8_t>(values));
  return values;
}

// The bins (r * 37) % 129 fill 0..128 with repeats. The canary must equal the in-place shuffle and
// also the gather canary[i] = bins[perm[i]]. It must differ from the input, so an identity shuffle
// would fail.
TEST(CanaryColumn, U8ShuffleEqualsGatherThroughPermutation) {
  std::vector<uint8_t> bins(777);
  for (size_t r = 0; r < bins.size(); ++r) bins[r] = static_cast<uint8_t>((r * 37) % 129);
  BinnedFeatureColumn col;
  col.kind = BinnedFeatureColumn::Kind::U8;
  col.u8 = bins;
  const BinnedFeatureColumn canary = shuffle_canary_column(col, 1, 5);
  ASSERT_EQ(canary.kind, BinnedFeatureColumn::Kind::U8);
  EXPECT_EQ(canary.u8, shuffled_in_place(bins, 1, 5));
  const std::vector<uint32_t> perm = canary_permutation(bins.size(), 1, 5);
  for (size_t i = 0; i < bins.size(); ++i) ASSERT_EQ(canary.u8[i], bins[perm[i]]) << i;
  EXPECT_NE(canary.u8, bins);
}

TEST(CanaryColumn, U16KeepsWidthAndPermutation) {
  BinnedFeatureColumn col;
  col.kind = BinnedFeatureColumn::Kind::U16;
  // Each row holds its own index, so the shuffled column must read exactly as the permutation.
  for (uint16_t r = 0; r < 300; ++r) col.u16.push_back(r);
  const BinnedFeatureColumn canary = shuffle_canary_column(col, 0, 2);
  ASSERT_EQ(canary.kind, BinnedFeatureColumn::Kind::U16);
  const std::vector<uint32_t> perm = canary_permutation(300, 0, 2);
  EXPECT_EQ(std::vector<uint32_t>(canary.u16.begin(), canary.u16.end()), perm);
}

TEST(CanaryColumn, BooleanCopyHasNoMissingRows) {
  BinnedFeatureColumn col;
  col.kind = BinnedFeatureColumn::Kind::Boolean;
  col.u8 = {1, 2, 0, 1, 2, 2, 1, 0, 0, 1, 2};
  const BinnedFeatureColumn canary = shuffle_canary_column(col, 0, 1);
  ASSERT_EQ(canary.kind, BinnedFeatureColumn::Kind::Boolean);
  // Missing code 2 reads as false before the shuffle, so the copy holds only 0 and 1.
  std::vector<uint8_t> as_false = {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0};
  EXPECT_EQ(canary.u8, shuffled_in_place(as_false, 0, 1));
}

// The sparse shuffle must equal shuffling the dense 0/1 bytes and then listing the rows that hold
// 1, in ascending order.
TEST(CanaryColumn, SparseShuffleMatchesDenseBytes) {
  const size_t n = 50;
  SparseBinaryColumn ones = {0, 3, 4, 17, 30, 49};
  std::vector<uint8_t> bytes(n, 0);
  for (uint32_t r : ones) bytes[r] = 1;
  const std::vector<uint8_t> expected = shuffled_in_place(bytes, 2, 7);
  SparseBinaryColumn want;
  for (uint32_t r = 0; r < n; ++r)
    if (expected[r]) want.push_back(r);
  EXPECT_EQ(shuffle_sparse_binary_column(ones, n, 2, 7), want);
}

// b is 200 - a at every row, so the same permutation shows up as cb = 200 - ca. The shuffle
// therefore depends only on copy, feature and length, not on the values.
TEST(CanaryColumn, SameFeatureCopyAndLengthGiveSamePermutation) {
  BinnedFeatureColumn a, b;
  a.kind = b.kind = BinnedFeatureColumn::Kind::U8;
  for (int r = 0; r < 64; ++r) {
    a.u8.push_back(static_cast<uint8_t>(r));
    b.u8.push_back(static_cast<uint8_t>(200 - r));
  }
  const auto ca = shuffle_canary_column(a, 3, 4), cb = shuffle_canary_column(b, 3, 4);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(200 - ca.u8[i], cb.u8[i]);
  // Another copy number or feature shuffles differently.
  EXPECT_NE(shuffle_canary_column(a, 2, 4).u8, ca.u8);
  EXPECT_NE(shuffle_canary_column(a, 3, 5).u8, ca.u8);
}

}  // namespace
}  // namespace kestrune
