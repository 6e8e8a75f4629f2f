// Hash primitives, node seeds and message number formatting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/float_order.h"
#include "common/format.h"
#include "common/hash.h"

namespace kestrune {
namespace {

TEST(Hash, FmixMatchesSplitMixFinalizer) {
  // splitmix64 of state 0: first output is fmix(0 + G) = 0xE220A8397B1DCDAF.
  EXPECT_EQ(fmix64(0 + kHashG), 0xE220A8397B1DCDAFull);
  // fmix64 maps zero to zero. So an empty row set, where every accumulator stays 0, digests to 0.
  EXPECT_EQ(fmix64(0), 0u);
}

TEST(Hash, RotlWrapsShiftModulo64) {
  // The rotation count is taken modulo 64. A count of 64 leaves the value unchanged and 65 acts as
  // 1, and the top bit wraps around to bit 0, so 0x8000000000000001 becomes 0x3.
  EXPECT_EQ(rotl64(0x8000000000000001ull, 1), 0x3ull);
  EXPECT_EQ(rotl64(0x123ull, 64), 0x123ull);
  EXPECT_EQ(rotl64(0x123ull, 0), 0x123ull);
  EXPECT_EQ(rotl64(1, 65), 2u);
}

// Direct transcription of the digest definition, independent of the library loop.
uint64_t digest_by_definition(const std::vector<uint32_t>& rows) {
  uint64_t x = 0, s = 0, t = 0;
  for (uint32_t r : rows) {
    uint64_t m = fmix64(r + kHashG);
    x ^= m;
    s += m;
    uint64_t k = r % 64;
    // The k == 0 branch avoids shifting by 64, which is undefined for a 64-bit operand in C++.
    t += k == 0 ? m : (m << k) | (m >> (64 - k));
  }
  // rows.size() · kHashK1 brings the count into the digest, so sets that differ in length differ
  // here too.
  return fmix64(rotl64(s, 7) ^ rotl64(t, 19) ^ x ^ (rows.size() * kHashK1));
}

TEST(Hash, RowSetDigestOfEmptyAndSmallSets) {
  std::vector<uint32_t> none;
  EXPECT_EQ(row_set_digest(none), fmix64(0));
  // 0 and 64 give rotation 0, 1 and 65 give rotation 1, 63 is the largest rotation, and the last
  // value is near the top of uint32.
  std::vector<uint32_t> rows = {0, 1, 63, 64, 65, 4000000000u};
  EXPECT_EQ(row_set_digest(rows), digest_by_definition(rows));
}

TEST(Hash, RowSetDigestIgnoresOrderButNotMembershipOrCount) {
  std::vector<uint32_t> a = {3, 9, 17, 70, 128};
  std::vector<uint32_t> b = {128, 17, 3, 70, 9};
  // XOR and wrapping sums do not depend on order, so a permutation gives the same digest.
  EXPECT_EQ(row_set_digest(a), row_set_digest(b));
  std::vector<uint32_t> c = {3, 9, 17, 70, 129};
  EXPECT_NE(row_set_digest(a), row_set_digest(c));
  std::vector<uint32_t> d = {3, 9, 17, 70};
  EXPECT_NE(row_set_digest(a), row_set_digest(d));
}

TEST(Hash, NodeSeedCombinesAllInputs) {
  std::vector<uint32_t> rows = {1, 2, 5};
  const uint64_t base = node_seed(11, 2, rows, 0x5A17);
  // The second argument is multiplied by kHashG and rotated by 17 before XOR. The test then
  // changes each input in turn to show that every one of them affects the seed.
  EXPECT_EQ(base, fmix64(row_set_digest(rows) ^ 11 ^ rotl64(2 * kHashG, 17) ^ 0x5A17));
  EXPECT_NE(base, node_seed(12, 2, rows, 0x5A17));
  EXPECT_NE(base, node_seed(11, 3, rows, 0x5A17));
  EXPECT_NE(base, node_seed(11, 2, rows, 0x5A18));
  std::vector<uint32_t> other = {1, 2, 6};
  EXPECT_NE(base, node_seed(11, 2, other, 0x5A17));
}

TEST(Hash, MemberAndCanarySeeds) {
  EXPECT_EQ(member_seed(0, 0), 0u);
  EXPECT_EQ(member_seed(5, 1), 5 ^ rotl64(kHashG, 17));
  // The second argument is placed at bit 32 and the row count at bit 16, then a fixed constant is
  // XORed in.
  EXPECT_EQ(canary_seed(3, 1, 1000), 3ull ^ (1ull << 32) ^ (1000ull << 16) ^ 0xA11CE5EEDull);
}

struct FormatCase {
  double value;
  const char* text;
};

class FormatFloat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatFloat, PlainShortestRoundTrip) {
  // The output is the shortest text that reads back, never uses an exponent, keeps the sign of -0,
  // drops NaN's sign and prints infinities as inf and -inf.
  EXPECT_EQ(format_float(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatFloat,
    ::testing::Values(FormatCase{2.0, "2"}, FormatCase{0.0, "0"}, FormatCase{-0.0, "-0"}, FormatCase{0.25, "0.25"},
                      FormatCase{-1.5, "-1.5"}, FormatCase{0.1, "0.1"}, FormatCase{1.0 / 3.0, "0.3333333333333333"},
                      FormatCase{1e-7, "0.0000001"}, FormatCase{1e21, "1000000000000000000000"},
                      FormatCase{123456789012.5, "123456789012.5"}, FormatCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                      FormatCase{-std::numeric_limits<double>::quiet_NaN(), "NaN"},
                      FormatCase{std::numeric_limits<double>::infinity(), "inf"},
                      FormatCase{-std::numeric_limits<double>::infinity(), "-inf"}));

TEST(FormatFloat, SmallestSubnormalHasNoExponent) {
  // 5e-324 is the smallest subnormal. It prints as "0." followed by 323 zeros and a 5.
  EXPECT_EQ(format_float(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(FormatFloat, LargestDoubleIsPlainAndReadsBack) {
  const double v = std::numeric_limits<double>::max();
  const std::string s = format_float(v);
  EXPECT_EQ(s.find_first_of("eE."), std::string::npos);
  // The largest double has 309 integer digits. It prints without a point or an exponent and still
  // parses back exactly.
  EXPECT_EQ(s.size(), 309u);
  EXPECT_EQ(std::stod(s), v);
}

TEST(FloatOrder, UnsignedKeySortsInTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The order runs from -NaN to +NaN, with -0 strictly below +0. Both the unsigned key and
  // total_less must agree on every adjacent pair.
  std::vector<double> ordered = {-nan, -inf, -2.0, -0.0, 0.0, 5e-324, 1.0, inf, nan};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(total_order_ukey(ordered[i]), total_order_ukey(ordered[i + 1])) << i;
    EXPECT_TRUE(total_less(ordered[i], ordered[i + 1])) << i;
  }
}

}  // namespace
}  // namespace kestrune
