// Seeded generator: RFC 8439 block function, and the reference vectors of
// tests/data/seeded-generator.json (key bytes, word stream, 64-bit draws, bounded
// indices, shuffles, canary and bootstrap draws).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/rng.h"

namespace kestrune {
namespace {

std::string read_vectors() {
  // If the file is missing, the text is empty and the first lookup fails through the EXPECT in
  // value_pos.
  std::ifstream in(std::string(KESTRUNE_TESTDATA_DIR) + "/seeded-generator.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string& vectors() {
  // A function-local static, so the file is read once per test binary.
  static const std::string text = read_vectors();
  return text;
}

// Position just after `"key":` (searched from `from`); fails the test when absent.
size_t value_pos(const std::string& key, size_t from = 0) {
  const std::string needle = "\"" + key + "\"";
  size_t p = vectors().find(needle, from);
  EXPECT_NE(p, std::string::npos) << key;
  // For an absent key this returns the text length, so the test goes on after the recorded
  // failure.
  if (p == std::string::npos) return vectors().size();
  // The value starts right after the first colon that follows the quoted key.
  p = vectors().find(':', p + needle.size());
  return p + 1;
}

std::vector<uint64_t> u64_array(const std::string& key, size_t from = 0) {
  const std::string& t = vectors();
  // This handles only flat arrays. The text between the next '[' and ']' is split at commas, and
  // stoull skips the spaces in front of each item.
  size_t p = t.find('[', value_pos(key, from));
  size_t end = t.find(']', p);
  std::vector<uint64_t> out;
  std::string body = t.substr(p + 1, end - p - 1);
  std::stringstream ss(body);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoull(item));
  return out;
}

uint64_t u64_value(const std::string& key) {
  const std::string& t = vectors();
  // Leading quotes and spaces are skipped, and stoull stops at the first character that is not a
  // digit.
  size_t p = t.find_first_of("0123456789", value_pos(key));
  return std::stoull(t.substr(p));
}

std::string string_value(const std::string& key, size_t from) {
  const std::string& t = vectors();
  size_t p = t.find('"', value_pos(key, from));
  // The text between the next pair of double quotes, with no handling of escapes.
  size_t e = t.find('"', p + 1);
  return t.substr(p + 1, e - p - 1);
}

TEST(ChaChaBlock, Rfc8439Section232TestVector) {
  // Key 00:01:...:1f, counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00, 20 rounds.
  std::array<uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                                 0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                 0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const std::array<uint32_t, 16> expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                             0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                             0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  std::array<uint32_t, 16> out{};
  chacha_block(in, 10, out);
  EXPECT_EQ(out, expected);
}

// The seeds include 0, 1 and the largest uint64, so both ends of the seed range are checked
// against the reference.
const uint64_t kSeeds[] = {0ull, 1ull, 42ull, 43248410349ull, 25482432087ull, 18446744073709551615ull};

class SeedVectors : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SeedVectors, KeyWordsAndU64Draws) {
  const uint64_t seed = GetParam();
  const std::string section = "seed_" + std::to_string(seed);
  // Each seed's vectors live under its own "seed_<n>" section. Later lookups start from there, so
  // they find that section's keys and not an earlier seed's.
  const size_t at = value_pos(section);

  const auto key = SeededRng::key_from_seed(seed);
  std::string hex;
  for (uint8_t b : key) {
    static const char* digits = "0123456789abcdef";
    // Two lowercase hex digits per key byte, high nibble first.
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
  EXPECT_EQ(hex, string_value("key_hex", at));

  // 20 words cross the first block boundary; the u64 draws come from a fresh stream.
  SeededRng words(seed);
  std::vector<uint64_t> got;
  for (int i = 0; i < 20; ++i) got.push_back(words.next_u32());
  EXPECT_EQ(got, u64_array("first_20_u32", at));

  SeededRng wide(seed);
  got.clear();
  for (int i = 0; i < 4; ++i) got.push_back(wide.next_u64());
  EXPECT_EQ(got, u64_array("first_4_u64", at));
}

INSTANTIATE_TEST_SUITE_P(Vectors, SeedVectors, ::testing::ValuesIn(kSeeds));

TEST(SeededRng, StreamCrossesManyBlocksConsistently) {
  // The buffered multi-block refill must match the block function block by block.
  SeededRng rng(7);
  // The block input is built by hand from the seed key with the counter starting at 0 and the
  // nonce words left at zero. The generator's output must then equal each block in turn.
  std::array<uint32_t, 16> in{};
  const uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  const auto key = SeededRng::key_from_seed(7);
  for (int i = 0; i < 4; ++i) in[i] = sigma[i];
  for (int i = 0; i < 8; ++i)
    in[4 + i] = key[4 * i] | (key[4 * i + 1] << 8) | (key[4 * i + 2] << 16) | (uint32_t(key[4 * i + 3]) << 24);
  // 37 blocks make 592 words read in sequence from one generator.
  for (uint32_t block = 0; block < 37; ++block) {
    in[12] = block;
    std::array<uint32_t, 16> out{};
    chacha_block(in, 6, out);
    for (int w = 0; w < 16; ++w) ASSERT_EQ(rng.next_u32(), out[w]) << "block " << block << " word " << w;
  }
}

struct IndexCase {
  const char* name;
  uint64_t bound;
  bool wide;
};

class IndexVectors : public ::testing::TestWithParam<IndexCase> {};

TEST_P(IndexVectors, MatchReference) {
  const IndexCase& c = GetParam();
  const std::vector<uint64_t> expected = u64_array(c.name);
  SeededRng rng(5);
  std::vector<uint64_t> got;
  // wide picks index64 or index32, and each is checked against its own reference list.
  for (size_t i = 0; i < expected.size(); ++i) got.push_back(c.wide ? rng.index64(c.bound) : rng.index32(c.bound));
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Vectors, IndexVectors,
                         ::testing::Values(IndexCase{"index64_seed_5_bound_10_first16", 10, true},
                                           IndexCase{"index64_seed_5_bound_1000003_first8", 1000003, true},
                                           IndexCase{"index64_seed_5_bound_2pow40_first4", 1ull << 40, true},
                                           IndexCase{"index32_seed_5_bound_10_first16", 10, false}));

TEST(SeededRng, IndexDispatchesOnBoundWidth) {
  SeededRng a(5), b(5);
  // A bound above 32 bits must take the 64-bit path. 0xFFFFFFFF still fits, so it must take the
  // 32-bit path, and in each case a fresh generator with the same seed shows which path was used.
  EXPECT_EQ(a.index(1ull << 40), b.index64(1ull << 40));
  SeededRng c(5), d(5);
  EXPECT_EQ(c.index(0xFFFFFFFFull), d.index32(0xFFFFFFFFu));
}

TEST(SeededRng, DegenerateBoundsStayInRange) {
  SeededRng rng(3);
  // With bound 1 the only possible draw is 0, whichever path is taken.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rng.index32(1), 0u);
  EXPECT_EQ(rng.index64(1), 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(rng.index32(3), 3u);
}

struct ShuffleCase {
  const char* name;
  uint64_t seed;
  size_t length;
};

class ShuffleVectors : public ::testing::TestWithParam<ShuffleCase> {};

TEST_P(ShuffleVectors, ShuffleOfIdentity) {
  const ShuffleCase& c = GetParam();
  std::vector<uint64_t> items(c.length);
  // The identity permutation 0 to length − 1 is shuffled, so the result is the permutation itself.
  std::iota(items.begin(), items.end(), 0);
  SeededRng rng(c.seed);
  rng.shuffle(std::span<uint64_t>(items));
  EXPECT_EQ(items, u64_array(c.name));
}

INSTANTIATE_TEST_SUITE_P(Vectors, ShuffleVectors,
                         ::testing::Values(ShuffleCase{"shuffle_seed_7_len_10", 7, 10},
                                           ShuffleCase{"shuffle_seed_7_len_2", 7, 2},
                                           ShuffleCase{"shuffle_seed_99_len_37", 99, 37}));

TEST(SeededRng, ShuffleOfShortListsDrawsNothing) {
  std::vector<int> empty, one = {4};
  SeededRng rng(1);
  rng.shuffle(std::span<int>(empty));
  rng.shuffle(std::span<int>(one));
  EXPECT_EQ(one, std::vector<int>{4});
  SeededRng fresh(1);
  // Shuffling lists of zero or one element draws no randomness, so the next word still equals a
  // fresh generator's first word.
  EXPECT_EQ(rng.next_u32(), fresh.next_u32());
}

TEST(SeededRng, CanarySeedAndPermutationOfTenRows) {
  EXPECT_EQ(canary_seed(0, 0, 10), u64_value("canary_seed_f0_c0_rows10"));
  std::vector<uint32_t> perm(10);
  std::iota(perm.begin(), perm.end(), 0u);
  SeededRng rng(canary_seed(0, 0, 10));
  rng.shuffle(std::span<uint32_t>(perm));
  const auto expected = u64_array("canary_perm_f0_c0_rows10");
  // The uint32 permutation is widened to uint64 to compare with the parsed reference.
  EXPECT_EQ(std::vector<uint64_t>(perm.begin(), perm.end()), expected);
}

TEST(SeededRng, BootstrapDrawsUse64BitIndices) {
  const auto expected = u64_array("bootstrap_seed_25482432087_n_12");
  SeededRng rng(25482432087ull);
  std::vector<uint64_t> got;
  // The bound 12 fits in 32 bits, but bootstrap draws use index64, and the reference list follows
  // that path.
  for (int i = 0; i < 12; ++i) got.push_back(rng.index64(12));
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace kestrune
