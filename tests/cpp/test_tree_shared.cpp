// Shared split-search machinery: candidates, seeds, random thresholds, partition, canary
// selection, and histograms (fast kernel against a naive twin, subtraction against rebuild).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>

#include "common/hash.h"
#include "tree/canary_selection.h"
#include "tree/candidates.h"
#include "tree/histogram.h"
#include "tree/partition.h"

namespace kestrune {
namespace {

// A DataView over hand-written columns; keeps the buffers alive.
struct ViewBuilder {
  // Columns and kinds are appended in add order, so a column's index in the view is the position
  // of its add call.
  DataView view;
  ViewBuilder(size_t n_rows, uint16_t cap) {
    view.n_rows = n_rows;
    view.cap = cap;
  }
  // The bins are moved into a shared buffer that the view's keep_alive holds, so col.u8 stays
  // valid in every copy of view made after the builder is gone, as when five_features_two_canaries
  // returns b.view by value.
  void add_u8(std::vector<uint8_t> bins, BinnedColumnKind kind, bool boolean = false) {
    auto buf = std::make_shared<std::vector<uint8_t>>(std::move(bins));
    ColumnData col;
    col.u8 = buf->data();
    col.boolean = boolean;
    // Boolean columns code missing as 2, after false 0 and true 1; other columns use cap, so with
    // cap 8 a stored 8 means missing.
    col.missing_code = boolean ? 2 : view.cap;
    push(col, kind, buf);
  }
  void add_u16(std::vector<uint16_t> bins, BinnedColumnKind kind) {
    auto buf = std::make_shared<std::vector<uint16_t>>(std::move(bins));
    ColumnData col;
    col.u16 = buf->data();
    col.missing_code = view.cap;
    push(col, kind, buf);
  }
  // Call this only after the last add, because binned_count takes the column count at this moment.
  void finish(size_t n_features, size_t canaries) {
    view.n_features = n_features;
    view.canaries = canaries;
    view.binned_count = view.columns.size();
  }

 private:
  // columns, kinds and keep_alive grow together, one entry each per call.
  void push(ColumnData col, BinnedColumnKind kind, std::shared_ptr<const void> buf) {
    view.columns.push_back(col);
    view.kinds.push_back(kind);
    view.keep_alive.push_back(std::move(buf));
  }
};

// Five real features, then canary copies 0 and 1 of each (copy-major).
DataView five_features_two_canaries() {
  // Four rows with cap 8; real columns 0..4 hold ascending bins and canaries 5..14 the reversed
  // bins, with copy c of feature f at column 5 + 5c + f.
  ViewBuilder b(4, 8);
  for (uint32_t f = 0; f < 5; ++f) b.add_u8({0, 1, 2, 3}, BinnedColumnKind::real(f));
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t f = 0; f < 5; ++f) b.add_u8({3, 2, 1, 0}, BinnedColumnKind::canary_of(f, c));
  b.finish(5, 2);
  return b.view;
}

// The seed must not change when the same row ids come in another order, but must change when one
// id differs (1 becomes 2) or when the second argument moves from 2 to 3.
TEST(NodeSeed, IndependentOfRowOrderButNotOfRowSet) {
  std::vector<uint32_t> a{5, 1, 9, 42, 7};
  std::vector<uint32_t> b{42, 7, 5, 9, 1};
  std::vector<uint32_t> c{42, 7, 5, 9, 2};
  EXPECT_EQ(node_seed(3, 2, a, 0xC1A55EED), node_seed(3, 2, b, 0xC1A55EED));
  EXPECT_NE(node_seed(3, 2, a, 0xC1A55EED), node_seed(3, 2, c, 0xC1A55EED));
  EXPECT_NE(node_seed(3, 2, a, 0xC1A55EED), node_seed(3, 3, a, 0xC1A55EED));
}

// When k is at least n the result is the identity order, even for k = 10 with n = 4.
TEST(SampleFeatureSubset, AllInOrderWhenKCoversN) {
  EXPECT_EQ(sample_feature_subset(4, 4, 99), (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(sample_feature_subset(4, 10, 99), (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(SampleFeatureSubset, FirstKOfTheSeededShuffle) {
  for (uint64_t seed : {0ull, 1ull, 12345ull}) {
    // k = 9 of 10 still goes through the shuffle, giving the shuffled order that the smaller
    // subset must prefix.
    std::vector<size_t> full = sample_feature_subset(10, 9, seed);  // k < n: shuffled prefix
    std::vector<size_t> three = sample_feature_subset(10, 3, seed);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_TRUE(std::equal(three.begin(), three.end(), full.begin())) << seed;
    std::vector<size_t> sorted = full;
    std::sort(sorted.begin(), sorted.end());
    // After sorting, no two neighbours are equal, so the draw has no repeated feature.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  }
}

TEST(CandidateFeatureIndices, PlainViewListsRealFeaturesInOrder) {
  ViewBuilder b(2, 4);
  for (uint32_t f = 0; f < 3; ++f) b.add_u8({0, 1}, BinnedColumnKind::real(f));
  b.finish(3, 0);
  // With no canaries and no subset size, all three real features come back in column order.
  EXPECT_EQ(candidate_feature_indices(b.view, std::nullopt, 7), (std::vector<size_t>{0, 1, 2}));
  // A subset without canaries keeps the shuffled order.
  EXPECT_EQ(candidate_feature_indices(b.view, 2, 7), sample_feature_subset(3, 2, 7));
}

// With two canary copies, a subset of two features selects each column whose feature (column % 5)
// was drawn: two real columns plus two copies of each, six in all, in ascending column order, so
// drawn features {1, 4} give {1, 4, 6, 9, 11, 14}.
TEST(CandidateFeatureIndices, SubsetTwoOfFiveWithTwoCanaries) {
  DataView v = five_features_two_canaries();
  for (uint64_t seed : {0ull, 3ull, 77ull}) {
    std::vector<size_t> chosen = sample_feature_subset(5, 2, seed);
    std::vector<size_t> expected;
    for (size_t c = 0; c < 15; ++c)
      if (std::find(chosen.begin(), chosen.end(), c % 5) != chosen.end()) expected.push_back(c);
    EXPECT_EQ(candidate_feature_indices(v, 2, seed), expected);
    EXPECT_EQ(expected.size(), 6u);
  }
  std::vector<size_t> all(15);
  std::iota(all.begin(), all.end(), size_t{0});
  // With no subset size every one of the 15 columns, canaries included, is a candidate.
  EXPECT_EQ(candidate_feature_indices(v, std::nullopt, 0), all);
}

TEST(ChooseRandomThreshold, EmptySingleAndDeterministic) {
  std::vector<uint32_t> rows{3, 1, 2};
  std::vector<uint32_t> shuffled{2, 3, 1};
  // No bins yields no threshold; a single bin is returned as it stands.
  EXPECT_FALSE(choose_random_threshold({}, 1, rows, 0xC1A551F1).has_value());
  std::vector<uint16_t> one{17};
  EXPECT_EQ(choose_random_threshold(one, 1, rows, 0xC1A551F1), std::optional<uint16_t>(17));
  std::vector<uint16_t> bins{0, 2, 5, 9, 11};
  auto a = choose_random_threshold(bins, 4, rows, 0xC1A551F1);
  ASSERT_TRUE(a.has_value());
  EXPECT_NE(std::find(bins.begin(), bins.end(), *a), bins.end());
  // Reordering the same rows must not change the draw.
  EXPECT_EQ(a, choose_random_threshold(bins, 4, shuffled, 0xC1A551F1));
  // Different columns (seeds) must not all draw the same bin.
  std::vector<uint16_t> drawn;
  for (uint64_t col = 0; col < 40; ++col) drawn.push_back(*choose_random_threshold(bins, col, rows, 0xC1A551F1));
  std::sort(drawn.begin(), drawn.end());
  // After sort, unique leaves the distinct values in front; more than two distinct bins over 40
  // column indices shows the column enters the seed.
  EXPECT_GT(std::unique(drawn.begin(), drawn.end()) - drawn.begin(), 2);
}

struct PartitionCase {
  const char* name;
  bool boolean;
  uint16_t threshold;
  MissingBranchDirection direction;
  // expected is the row order after partitioning, and left is the count the partition returns.
  std::vector<uint32_t> expected;  // rows after partition
  size_t left;
};

class PartitionTest : public ::testing::TestWithParam<PartitionCase> {};

TEST_P(PartitionTest, SwapPartitionKeepsLeftOrder) {
  const PartitionCase& p = GetParam();
  ViewBuilder b(6, 4);
  if (p.boolean) {
    b.add_u8({1, 0, 2, 0, 1, 2}, BinnedColumnKind::real(0), true);
  } else {
    b.add_u8({3, 0, 4, 1, 2, 4}, BinnedColumnKind::real(0));
  }
  b.finish(1, 0);
  std::vector<uint32_t> rows{0, 1, 2, 3, 4, 5};
  // g counts the rows sent left, which end up at the front of rows.
  size_t g = partition_rows_for_binary_split(b.view, 0, p.threshold, p.direction, rows);
  EXPECT_EQ(g, p.left);
  EXPECT_EQ(rows, p.expected);
  // Reading the row-major packed copy puts the rows in the same places.
  const PackedBins packed = PackedBins::for_view(b.view, Parallel());
  ASSERT_FALSE(packed.empty());
  std::vector<uint32_t> again{0, 1, 2, 3, 4, 5};
  // Same call with the packed copy passed; it must return the same count and leave the same order.
  EXPECT_EQ(partition_rows_for_binary_split(b.view, 0, p.threshold, p.direction, again, &packed), p.left);
  EXPECT_EQ(again, p.expected);
}

// Hand-traced: a left row swaps with the write position, so right rows get permuted.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionTest,
    ::testing::Values(
        // bins 3,0,M,1,2,M ; t=1 ; left = rows 1,3
        PartitionCase{"numeric_right", false, 1, MissingBranchDirection::Right, {1, 3, 2, 0, 4, 5}, 2},
        PartitionCase{"numeric_node_sends_missing_right", false, 1, MissingBranchDirection::Node, {1, 3, 2, 0, 4, 5}, 2},
        // left = rows 1,2,3,5
        PartitionCase{"numeric_left", false, 1, MissingBranchDirection::Left, {1, 2, 3, 5, 4, 0}, 4},
        // booleans T,F,M,F,T,M ; threshold ignored
        PartitionCase{"boolean_right", true, 7, MissingBranchDirection::Right, {1, 3, 2, 0, 4, 5}, 2},
        PartitionCase{"boolean_left", true, 0, MissingBranchDirection::Left, {1, 2, 3, 5, 4, 0}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CanarySelection, TopFractionWindowOfThreeStopsOnCanaries) {
  DataView v = five_features_two_canaries();
  // Ten candidates: columns 5..9 are canaries; the top three scores are canaries.
  std::vector<size_t> columns{0, 5, 1, 6, 2, 7, 3, 8, 4, 9};
  std::vector<double> scores{0.1, 0.9, 0.2, 0.8, 0.65, 0.7, 0.3, 0.05, 0.0, 0.01};
  // The test expects a quarter of ten candidates to give a window of three; it holds only
  // canaries, so nothing is chosen and canary_stop is set.
  CanarySelection s = select_best_non_canary(v, scores, columns, CanaryFilter::top_fraction(0.25));
  EXPECT_FALSE(s.chosen.has_value());
  EXPECT_TRUE(s.canary_stop);
  // A window of four reaches the real column 2.
  s = select_best_non_canary(v, scores, columns, CanaryFilter::top(4));
  ASSERT_TRUE(s.chosen.has_value());
  // chosen is the position in the candidate list (4), not the column number (2).
  EXPECT_EQ(*s.chosen, 4u);
  EXPECT_FALSE(s.canary_stop);
}

TEST(CanarySelection, EqualScoresKeepInputOrderAndEmptyGivesNothing) {
  DataView v = five_features_two_canaries();
  std::vector<size_t> columns{3, 1, 2};
  std::vector<double> scores{0.5, 0.5, 0.5};
  // With equal scores the first input wins: position 0, column 3, which is real.
  auto s = select_best_non_canary(v, scores, columns, CanaryFilter::top(1));
  ASSERT_TRUE(s.chosen.has_value());
  EXPECT_EQ(*s.chosen, 0u);
  // Empty input chooses nothing and does not report a canary stop.
  auto e = select_best_non_canary(v, {}, {}, CanaryFilter::top(1));
  EXPECT_FALSE(e.chosen.has_value());
  EXPECT_FALSE(e.canary_stop);
}

TEST(CanarySelection, TotalOrderRanksPositiveZeroAboveNegativeZero) {
  std::vector<double> scores{-0.0, 0.0, -1.0, std::numeric_limits<double>::infinity()};
  // Infinity (index 3) comes first, then +0 (1) above -0 (0), then -1 (2); the order separates the
  // zeros, which compare equal under ==.
  EXPECT_EQ(order_by_score_desc(scores), (std::vector<size_t>{3, 1, 0, 2}));
}

TEST(AggregateBeam, SkipsCanariesClampsAndStopsAfterBeam) {
  DataView v = five_features_two_canaries();
  std::vector<size_t> columns{5, 0, 1, 2};
  std::vector<double> scores{0.9, 0.4, -0.5, 0.3};
  // Column 5 is a canary and is skipped; with a beam of one only column 0's 0.4 counts.
  EXPECT_DOUBLE_EQ(aggregate_beam_non_canary_score(v, scores, columns, CanaryFilter::top(4), 1), 0.4);
  // A window of one holds only the canary, so there is nothing to add and the result is 0.
  EXPECT_DOUBLE_EQ(aggregate_beam_non_canary_score(v, scores, columns, CanaryFilter::top(1), 4), 0.0);
  std::vector<double> negative{-0.1};
  std::vector<size_t> col0{0};
  // A single negative score gives 0, and so does empty input.
  EXPECT_EQ(aggregate_beam_non_canary_score(v, negative, col0, CanaryFilter::top(1), 1), 0.0);
  EXPECT_EQ(aggregate_beam_non_canary_score(v, {}, {}, CanaryFilter::top(1), 1), 0.0);
}

// ---- histograms ----

using Stats8 = ClassCountStats<uint8_t>;

// Naive twin: per-cell reads through DataView::bin, nested vectors.
std::vector<std::vector<uint32_t>> naive_histogram(const DataView& v, size_t c, const std::vector<uint32_t>& rows,
                                                   const std::vector<uint8_t>& cls, size_t k) {
  // Boolean columns have three records (false, true, missing); numeric ones have bins 0..cap with
  // cap as missing, so cap 10 gives 11 records.
  size_t records = v.columns[c].boolean ? 3 : size_t(v.cap) + 1;
  std::vector<std::vector<uint32_t>> h(records, std::vector<uint32_t>(k, 0));
  // Each row adds one to the cell of its bin and its class.
  for (uint32_t r : rows) h[v.bin(c, r)][cls[r]] += 1;
  return h;
}

// Checks every cell against the naive counts and rebuilds observed: for non-binary histograms,
// each bin with any count, ascending and including the missing bin; binary histograms must list
// none.
void expect_matches_naive(const HistogramList<uint32_t>& list, const DataView& v, size_t c,
                          const std::vector<uint32_t>& rows, const std::vector<uint8_t>& cls, size_t k) {
  auto naive = naive_histogram(v, c, rows, cls, k);
  auto h = list.column(c);
  ASSERT_TRUE(list.present(c));
  ASSERT_EQ(h.records, naive.size());
  std::vector<uint16_t> observed;
  for (size_t b = 0; b < naive.size(); ++b) {
    bool any = false;
    for (size_t j = 0; j < k; ++j) {
      EXPECT_EQ(h.record(b)[j], naive[b][j]) << "column " << c << " bin " << b << " class " << j;
      any = any || naive[b][j] != 0;
    }
    if (any && !h.binary) observed.push_back(static_cast<uint16_t>(b));
  }
  EXPECT_EQ(std::vector<uint16_t>(h.observed.begin(), h.observed.end()), observed) << "column " << c;
}

struct RandomFixture {
  DataView view;
  std::vector<uint8_t> cls;
  // Three classes, drawn uniformly for each row.
  size_t k = 3;
};

// Random columns of every storage kind (u8, u16, boolean), optionally through a row map.
RandomFixture random_fixture(size_t n, bool with_row_map, uint32_t seed) {
  std::mt19937 gen(seed);
  const uint16_t cap = 10;
  // With a row map, storage has seven extra slots, so mapped indices can reach past n_rows.
  size_t storage = with_row_map ? n + 7 : n;
  ViewBuilder b(n, cap);
  std::vector<uint8_t> a(storage), boolean(storage);
  std::vector<uint16_t> w(storage);
  for (size_t i = 0; i < storage; ++i) {
    // Values 0..cap, so cap itself stands for missing in this column.
    a[i] = static_cast<uint8_t>(gen() % (cap + 1));
    w[i] = static_cast<uint16_t>(gen() % 4 == 0 ? cap : gen() % 3);
    // Booleans 0..2, where 2 is the missing code add_u8 sets for boolean columns.
    boolean[i] = static_cast<uint8_t>(gen() % 3);
  }
  b.add_u8(a, BinnedColumnKind::real(0));
  b.add_u16(w, BinnedColumnKind::real(1));
  b.add_u8(boolean, BinnedColumnKind::real(2), true);
  b.finish(3, 0);
  RandomFixture f;
  f.view = b.view;
  if (with_row_map) {
    auto map = std::make_shared<std::vector<uint32_t>>(n);
    // Map entries are drawn over all of storage and may repeat, so one stored row can serve
    // several view rows.
    for (auto& m : *map) m = static_cast<uint32_t>(gen() % storage);
    f.view.row_map = map->data();
    f.view.keep_alive.push_back(map);
  }
  f.cls.resize(n);
  for (auto& c : f.cls) c = static_cast<uint8_t>(gen() % f.k);
  return f;
}

class HistogramTest : public ::testing::TestWithParam<bool> {};

TEST_P(HistogramTest, BuildMatchesNaiveTwinAndSubtractionMatchesRebuild) {
  RandomFixture f = random_fixture(500, GetParam(), 11);
  HistogramLayout layout = HistogramLayout::for_view(f.view, f.k);
  HistogramPool<uint32_t> pool(layout);
  Stats8 stats{f.cls.data(), f.k};
  std::vector<uint32_t> rows(f.view.n_rows);
  std::iota(rows.begin(), rows.end(), 0u);
  // Shuffled rows check that building does not depend on ascending row order.
  std::shuffle(rows.begin(), rows.end(), std::mt19937(5));
  std::vector<size_t> cols = all_columns(f.view);
  std::vector<uint8_t> scratch;

  auto parent = pool.acquire();
  build_histograms(f.view, stats, rows, cols, *parent, scratch, Parallel());
  for (size_t c : cols) expect_matches_naive(*parent, f.view, c, rows, f.cls, f.k);

  // Split at 173: left has 173 rows and right the other 327.
  std::vector<uint32_t> left(rows.begin(), rows.begin() + 173), right(rows.begin() + 173, rows.end());
  auto small = pool.acquire();
  build_histograms(f.view, stats, left, cols, *small, scratch, Parallel());
  // In place: the parent's storage becomes the right child's histograms.
  subtract_histograms<Stats8>(*parent, *small, *parent, Parallel());
  for (size_t c : cols) {
    expect_matches_naive(*small, f.view, c, left, f.cls, f.k);
    expect_matches_naive(*parent, f.view, c, right, f.cls, f.k);
  }
}

INSTANTIATE_TEST_SUITE_P(RowMap, HistogramTest, ::testing::Bool());

TEST_P(HistogramTest, PackedLinesMatchColumnReads) {
  RandomFixture f = random_fixture(3000, GetParam(), 21);
  HistogramLayout layout = HistogramLayout::for_view(f.view, f.k);
  HistogramPool<uint32_t> pool(layout);
  Stats8 stats{f.cls.data(), f.k};
  PackedBins packed = PackedBins::for_view(f.view, Parallel());
  ASSERT_FALSE(packed.empty());
  // Column 1 is the u16 column; slot -1 marks it as absent from the packed copy.
  EXPECT_EQ(packed.slot[1], -1);  // u16 columns are read from their column
  // A sparse node (every 7th row) takes the packed path.
  std::vector<uint32_t> rows;
  // Rows 3, 10, ..., 2999: 429 of 3000 rows.
  for (uint32_t r = 3; r < f.view.n_rows; r += 7) rows.push_back(r);
  std::vector<size_t> cols = all_columns(f.view);
  std::vector<uint8_t> scratch;
  auto list = pool.acquire();
  build_histograms(f.view, stats, rows, cols, *list, scratch, Parallel(), &packed);
  for (size_t c : cols) expect_matches_naive(*list, f.view, c, rows, f.cls, f.k);
}

// Hand trace with two classes: numeric bin 0 gets row 0 (class 0), bin 1 rows 2 and 3 (classes 1,
// 0), bin 2 nothing, missing bin 3 rows 1 and 4 (both class 1). Boolean false gets rows 2 and 4
// (class 1), true rows 0 and 3 (class 0), missing row 1 (class 1). Cells are stored record by
// record, k per record.
TEST(Histogram, HandComputedBinaryAndNumericRecords) {
  ViewBuilder b(5, 3);
  b.add_u8({0, 3, 1, 1, 3}, BinnedColumnKind::real(0));         // bins, 3 = missing
  b.add_u8({1, 2, 0, 1, 0}, BinnedColumnKind::real(1), true);   // T, M, F, T, F
  b.finish(2, 0);
  std::vector<uint8_t> cls{0, 1, 1, 0, 1};
  std::vector<uint32_t> rows{0, 1, 2, 3, 4};
  auto h0 = build_feature_histogram_for_feature(b.view, 0, rows, Stats8{cls.data(), 2});
  EXPECT_EQ(h0.cells, (std::vector<uint32_t>{1, 0, /*bin1*/ 1, 1, /*bin2*/ 0, 0, /*missing*/ 0, 2}));
  // Bin 2 is empty and so is not listed; the missing bin 3 is.
  EXPECT_EQ(h0.observed, (std::vector<uint16_t>{0, 1, 3}));
  auto h1 = build_feature_histogram_for_feature(b.view, 1, rows, Stats8{cls.data(), 2});
  EXPECT_TRUE(h1.binary);
  EXPECT_EQ(h1.cells, (std::vector<uint32_t>{0, 2, /*true*/ 2, 0, /*missing*/ 0, 1}));
  EXPECT_TRUE(h1.observed.empty());
}

TEST(Histogram, PoolReusesReleasedLists) {
  RandomFixture f = random_fixture(20, false, 3);
  HistogramLayout layout = HistogramLayout::for_view(f.view, f.k);
  HistogramPool<uint32_t> pool(layout);
  const HistogramList<uint32_t>* first = nullptr;
  {
    // The handle releases its list at the end of this scope, so the next acquire can hand back the
    // same list.
    auto a = pool.acquire();
    a->set_present(0, true);
    first = &*a;
  }
  auto b = pool.acquire();
  EXPECT_EQ(&*b, first);
  // The present flag set before release must not survive reuse.
  EXPECT_FALSE(b->present(0));  // a reused list starts with no column present
}

TEST(Histogram, ParallelBuildEqualsSequential) {
  RandomFixture f = random_fixture(40000, true, 8);
  HistogramLayout layout = HistogramLayout::for_view(f.view, f.k);
  HistogramPool<uint32_t> pool(layout);
  Stats8 stats{f.cls.data(), f.k};
  std::vector<uint32_t> rows(f.view.n_rows);
  std::iota(rows.begin(), rows.end(), 0u);
  std::vector<size_t> cols = all_columns(f.view);
  std::vector<uint8_t> scratch;
  auto seq = pool.acquire();
  build_histograms(f.view, stats, rows, cols, *seq, scratch, Parallel());
  auto par = pool.acquire();
  // Same rows and columns built with two-way parallelism and its own scratch buffer must match the
  // sequential build exactly.
  auto ran = run_with_parallelism(2, [&](const Parallel& p) {
    std::vector<uint8_t> s2;
    build_histograms(f.view, stats, rows, cols, *par, s2, p);
  });
  ASSERT_TRUE(ran.ok());
  for (size_t c : cols) {
    auto a = seq->column(c), b = par->column(c);
    // Compares all records times stride cells of each column, padding included.
    EXPECT_TRUE(std::equal(a.cells, a.cells + a.records * a.stride, b.cells)) << c;
  }
}

}  // namespace
}  // namespace kestrune
