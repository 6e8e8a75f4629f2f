#include "data/binning.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "common/float_order.h"

namespace kestrune {
namespace binning {
namespace {

constexpr uint64_t kPlusOne = 0x3FF0000000000000ull;
constexpr uint64_t kNoKey = std::numeric_limits<uint64_t>::max();  // above every non-NaN key
constexpr size_t kSmallDistinct = 128;

inline bool is_nan_bits(uint64_t u) { return (u & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull; }

// Inverse of total_order_ukey.
inline double key_value(uint64_t key) {
  const uint64_t bits = (key & 0x8000000000000000ull) ? (key ^ 0x8000000000000000ull) : ~key;
  return std::bit_cast<double>(bits);
}

// Distinct keys with their counts while there are at most kSmallDistinct of them.
// Open addressing over 512 slots keeps probes short at 128 entries.
class SmallDistinct {
 public:
  // False as soon as a 129th distinct key appears.
  bool add(uint64_t key) {
    size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 55);
    for (;;) {
      if (!used_[slot]) {
        if (size_ == kSmallDistinct) return false;
        used_[slot] = true;
        keys_[slot] = key;
        counts_[slot] = 1;
        ++size_;
        return true;
      }
      if (keys_[slot] == key) {
        ++counts_[slot];
        return true;
      }
      slot = (slot + 1) & 511;
    }
  }
  // (key, count) pairs in ascending key order.
  std::vector<std::pair<uint64_t, uint64_t>> sorted() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    out.reserve(size_);
    for (size_t s = 0; s < 512; ++s)
      if (used_[s]) out.emplace_back(keys_[s], counts_[s]);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::array<uint64_t, 512> keys_{};
  std::array<uint64_t, 512> counts_{};
  std::array<bool, 512> used_{};
  size_t size_ = 0;
};

// LSD radix sort of n keys (8-bit digits) using `tmp` (n entries); digits on which every
// key agrees are skipped.
void radix_sort(uint64_t* keys, uint64_t* tmp, size_t n) {
  if (n < 2) return;
  std::vector<std::array<uint32_t, 256>> hist(8);
  for (auto& h : hist) h.fill(0);
  for (size_t i = 0; i < n; ++i)
    for (int d = 0; d < 8; ++d) ++hist[d][(keys[i] >> (8 * d)) & 255];
  uint64_t* src = keys;
  uint64_t* dst = tmp;
  for (int d = 0; d < 8; ++d) {
    std::array<uint32_t, 256>& h = hist[d];
    if (h[(src[0] >> (8 * d)) & 255] == n) continue;
    uint32_t sum = 0;
    for (uint32_t& c : h) {
      const uint32_t count = c;
      c = sum;
      sum += count;
    }
    const int shift = 8 * d;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t k = src[i];
      dst[h[(k >> shift) & 255]++] = k;
    }
    std::swap(src, dst);
  }
  if (src != keys) std::copy(src, src + n, keys);
}

// Writes out[i] = (ascending order of keys[0 .. n))[ranks[i]] for ascending ranks, by
// most-significant-digit refinement: histogram the next 11 bits, keep only the buckets
// that hold a wanted rank, repeat inside them. Bits at and above hi_bit are equal across
// the span. keys and other (n entries each) are both overwritten.
void select_ranks(uint64_t* keys, uint64_t* other, size_t n, int hi_bit, const uint64_t* ranks, size_t m,
                  uint64_t* out) {
  constexpr int kDigitBits = 11;
  constexpr size_t kBuckets = size_t{1} << kDigitBits;
  while (m > 0) {
    if (n <= 64 || hi_bit == 0) {
      std::sort(keys, keys + n);
      for (size_t i = 0; i < m; ++i) out[i] = keys[ranks[i]];
      return;
    }
    const int width = std::min(hi_bit, kDigitBits);
    const int shift = hi_bit - width;
    const uint64_t mask = (uint64_t{1} << width) - 1;
    // Four interleaved histograms: runs of keys in one bucket would otherwise wait on each
    // other's counter updates.
    std::array<std::array<uint32_t, kBuckets>, 4> part{};
    size_t i4 = 0;
    for (; i4 + 4 <= n; i4 += 4) {
      ++part[0][(keys[i4] >> shift) & mask];
      ++part[1][(keys[i4 + 1] >> shift) & mask];
      ++part[2][(keys[i4 + 2] >> shift) & mask];
      ++part[3][(keys[i4 + 3] >> shift) & mask];
    }
    for (; i4 < n; ++i4) ++part[0][(keys[i4] >> shift) & mask];
    std::array<uint32_t, kBuckets> hist;
    for (size_t b = 0; b < kBuckets; ++b) hist[b] = part[0][b] + part[1][b] + part[2][b] + part[3][b];
    if (hist[(keys[0] >> shift) & mask] == n) {  // one bucket holds everything: look deeper
      hi_bit = shift;
      continue;
    }
    // Buckets holding a wanted rank, in ascending order, each with its ranks.
    struct Group {
      size_t bucket, start, size, first_rank, rank_count, offset;
    };
    std::vector<Group> groups;
    size_t start = 0, i = 0, offset = 0;
    for (size_t b = 0; b < kBuckets && i < m; ++b) {
      const size_t end = start + hist[b];
      if (ranks[i] < end) {
        Group g{b, start, hist[b], i, 0, offset};
        while (i < m && ranks[i] < end) ++i, ++g.rank_count;
        offset += g.size;
        groups.push_back(g);
      }
      start = end;
    }
    // Write position per wanted bucket (null for the others).
    std::array<uint64_t*, kBuckets> dest;
    for (size_t b = 0; b < kBuckets; ++b) dest[b] = nullptr;
    for (const Group& g : groups) dest[g.bucket] = other + g.offset;
    for (size_t k = 0; k < n; ++k) {
      const size_t b = (keys[k] >> shift) & mask;
      uint64_t* d = dest[b];
      if (d) {
        *d = keys[k];
        dest[b] = d + 1;
      }
    }
    // Each group now lives in other[offset ..); its own scratch is the same range of keys.
    std::vector<uint64_t> local;
    for (const Group& g : groups) {
      local.assign(ranks + g.first_rank, ranks + g.first_rank + g.rank_count);
      for (uint64_t& r : local) r -= g.start;
      select_ranks(other + g.offset, keys + g.offset, g.size, shift, local.data(), local.size(), out + g.first_rank);
    }
    return;
  }
}

// Auto keeps every distinct value in a bin of its own when there are few enough of them (at
// most 128, and at most one per two values). Rank bins would merge a rare value into its
// neighbour's bin: a column holding 1 in 10 % of the rows and 2 in the rest would become one
// bin, and no split could ever use it.
bool auto_one_bin_per_value(uint64_t n, uint64_t d) { return d >= 2 && d <= kMaxBinCount && d <= n / 2; }

// Bin count B for N values with D distinct ones.
uint64_t bin_count(NumericBins bins, uint64_t n, uint64_t d) {
  if (!bins.is_auto()) return std::max<uint64_t>(1, std::min<uint64_t>(d, bins.count));
  if (auto_one_bin_per_value(n, d)) return d;
  const uint64_t m = std::min<uint64_t>({d, std::max<uint64_t>(n / 2, 1), kMaxBinCount});
  return m >= 2 ? std::bit_floor(m) : 1;
}

// Auto: sorted position of x_b (ceil(b*N/B) - 1). Fixed: distinct index of x_b (ceil(b*(D-1)/(B-1)) - 1).
inline uint64_t auto_position(uint64_t b, uint64_t n, uint64_t bins) { return (b * n + bins - 1) / bins - 1; }
inline uint64_t fixed_index(uint64_t b, uint64_t d, uint64_t bins) { return (b * (d - 1) + bins - 2) / (bins - 1) - 1; }

// Thresholds and boundaries from x_1 .. x_{B-1} and the largest key. Bin β holds the keys in
// (x_β, x_{β+1}] (x_0 below everything, x_B the largest key), so it is occupied exactly when
// that range is not empty, and its largest value is x_{β+1}.
BinPlan finish_plan(std::vector<uint64_t> x, uint64_t max_key, uint64_t n) {
  BinPlan plan;
  plan.non_missing = n;
  const size_t b_count = x.size() + 1;
  if (n > 0) {
    for (size_t beta = 0; beta < b_count; ++beta) {
      const uint64_t hi = beta + 1 < b_count ? x[beta] : max_key;
      if (beta == 0 || x[beta - 1] < hi) {
        plan.boundaries.push_back({static_cast<uint16_t>(beta), key_value(hi)});
        plan.largest_bin = static_cast<uint16_t>(beta);
      }
    }
  }
  const size_t padded = std::max<size_t>(kMaxBinCount, std::bit_ceil(b_count));
  x.resize(padded, kNoKey);
  plan.thresholds = std::move(x);
  return plan;
}

// Bin of a key: the number of thresholds strictly below it.
template <size_t P>
inline uint64_t search_fixed(const uint64_t* t, uint64_t key) {
  size_t pos = 0;
  for (size_t step = P / 2; step > 0; step /= 2) pos += (t[pos + step - 1] < key) ? step : 0;
  return pos;
}

template <typename Out>
void apply_plan_impl(const BinPlan& plan, std::span<const double> values, uint16_t missing, Out* out) {
  const uint64_t* t = plan.thresholds.data();
  const size_t padded = plan.thresholds.size();
  const size_t n = values.size();
  if (padded == kMaxBinCount) {
    for (size_t r = 0; r < n; ++r) {
      const double v = values[r];
      const uint64_t bin = search_fixed<kMaxBinCount>(t, total_order_ukey(v));
      out[r] = static_cast<Out>(v != v ? missing : bin);
    }
    return;
  }
  for (size_t r = 0; r < n; ++r) {
    const double v = values[r];
    const uint64_t key = total_order_ukey(v);
    size_t pos = 0;
    for (size_t step = padded / 2; step > 0; step /= 2) pos += (t[pos + step - 1] < key) ? step : 0;
    out[r] = static_cast<Out>(v != v ? missing : pos);
  }
}

}  // namespace

BinPlan plan_numeric_bins(std::span<const double> values, NumericBins bins, Scratch* scratch) {
  // Up to 128 distinct values: counts per distinct value say everything.
  SmallDistinct small;
  uint64_t n = 0;
  bool fits = true;
  for (double v : values) {
    if (v != v) continue;
    if (!small.add(total_order_ukey(v))) {
      fits = false;
      break;
    }
    ++n;
  }
  if (fits) {
    const auto runs = small.sorted();
    const uint64_t d = runs.size();
    const uint64_t b_count = bin_count(bins, n, d);
    std::vector<uint64_t> x(b_count - 1);
    if (bins.is_auto() && auto_one_bin_per_value(n, d)) {
      for (uint64_t b = 1; b < b_count; ++b) x[b - 1] = runs[b - 1].first;
    } else if (bins.is_auto()) {
      size_t g = 0;
      uint64_t run_end = d ? runs[0].second : 0;  // sorted positions [.., run_end) are runs 0..g
      for (uint64_t b = 1; b < b_count; ++b) {
        const uint64_t pos = auto_position(b, n, b_count);
        while (pos >= run_end) run_end += runs[++g].second;
        x[b - 1] = runs[g].first;
      }
    } else {
      for (uint64_t b = 1; b < b_count; ++b) x[b - 1] = runs[fixed_index(b, d, b_count)].first;
    }
    return finish_plan(std::move(x), d ? runs.back().first : 0, n);
  }

  Scratch local;
  Scratch& s = scratch ? *scratch : local;
  if (s.keys.size() < values.size()) s.keys.resize(values.size());
  if (s.other.size() < values.size()) s.other.resize(values.size());
  uint64_t* keys = s.keys.data();
  n = 0;
  uint64_t max_key = 0;
  for (double v : values) {
    if (v != v) continue;
    const uint64_t k = total_order_ukey(v);
    keys[n++] = k;
    max_key = std::max(max_key, k);
  }

  if (bins.is_auto()) {
    // More than 128 distinct values: B depends on N alone, and x_b are order statistics.
    const uint64_t b_count = bin_count(bins, n, kSmallDistinct + 1);
    std::vector<uint64_t> ranks(b_count - 1), x(b_count - 1);
    for (uint64_t b = 1; b < b_count; ++b) ranks[b - 1] = auto_position(b, n, b_count);
    select_ranks(keys, s.other.data(), n, 64, ranks.data(), ranks.size(), x.data());
    return finish_plan(std::move(x), max_key, n);
  }

  // Fixed with many distinct values: dense ranks need the distinct values in order.
  radix_sort(keys, s.other.data(), n);
  const uint64_t d = static_cast<uint64_t>(std::unique(keys, keys + n) - keys);
  const uint64_t b_count = bin_count(bins, n, d);
  std::vector<uint64_t> x(b_count - 1);
  for (uint64_t b = 1; b < b_count; ++b) x[b - 1] = keys[fixed_index(b, d, b_count)];
  return finish_plan(std::move(x), max_key, n);
}

void apply_plan(const BinPlan& plan, std::span<const double> values, uint16_t missing, uint8_t* out) {
  apply_plan_impl(plan, values, missing, out);
}
void apply_plan(const BinPlan& plan, std::span<const double> values, uint16_t missing, uint16_t* out) {
  apply_plan_impl(plan, values, missing, out);
}

BinnedFeatureColumn bin_numeric_column(std::span<const double> values, NumericBins bins,
                                       std::vector<NumericBinBoundary>* boundaries, Scratch* scratch) {
  BinnedFeatureColumn col;
  BinPlan plan = plan_numeric_bins(values, bins, scratch);
  const uint16_t cap = bins.cap();
  const bool has_missing = plan.non_missing < values.size();
  if (plan.largest_bin <= 255 && (!has_missing || cap <= 255)) {
    col.kind = BinnedFeatureColumn::Kind::U8;
    col.u8.resize(values.size());
    apply_plan(plan, values, cap, col.u8.data());
  } else {
    col.kind = BinnedFeatureColumn::Kind::U16;
    col.u16.resize(values.size());
    apply_plan(plan, values, cap, col.u16.data());
  }
  if (boundaries) *boundaries = std::move(plan.boundaries);
  return col;
}

bool is_dense_binary_compatible(std::span<const double> values) {
  // Blocks of 256 keep the inner loop branch-free and still stop early on numeric data.
  const size_t n = values.size();
  for (size_t start = 0; start < n; start += 256) {
    const size_t end = std::min(n, start + 256);
    bool ok = true;
    for (size_t r = start; r < end; ++r) {
      const uint64_t u = std::bit_cast<uint64_t>(values[r]);
      ok &= (u == 0) | (u == kPlusOne) | is_nan_bits(u);
    }
    if (!ok) return false;
  }
  return true;
}

void boolean_codes(std::span<const double> values, uint8_t* out) {
  for (size_t r = 0; r < values.size(); ++r) {
    const uint64_t u = std::bit_cast<uint64_t>(values[r]);
    out[r] = u == kPlusOne ? 1 : (u == 0 ? 0 : 2);
  }
}

}  // namespace binning

std::vector<NumericBinBoundary> numeric_bin_boundaries(std::span<const double> values, NumericBins bins) {
  return binning::plan_numeric_bins(values, bins).boundaries;
}

std::vector<uint16_t> assign_numeric_bins(std::span<const double> values, NumericBins bins,
                                          std::vector<NumericBinBoundary>* boundaries) {
  binning::BinPlan plan = binning::plan_numeric_bins(values, bins);
  std::vector<uint16_t> out(values.size());
  binning::apply_plan(plan, values, bins.cap(), out.data());
  if (boundaries) *boundaries = std::move(plan.boundaries);
  return out;
}

FeatureColumn build_feature_column(std::span<const double> values) {
  FeatureColumn col;
  if (binning::is_dense_binary_compatible(values)) {
    col.kind = FeatureColumn::Kind::Binary;
    col.codes.resize(values.size());
    binning::boolean_codes(values, col.codes.data());
  } else {
    col.kind = FeatureColumn::Kind::Numeric;
    col.values.assign(values.begin(), values.end());
  }
  return col;
}

BinnedFeatureColumn build_binned_feature_column(std::span<const double> values, NumericBins bins,
                                                std::vector<NumericBinBoundary>* boundaries) {
  if (binning::is_dense_binary_compatible(values)) {
    BinnedFeatureColumn col;
    col.kind = BinnedFeatureColumn::Kind::Boolean;
    col.u8.resize(values.size());
    binning::boolean_codes(values, col.u8.data());
    if (boundaries) boundaries->clear();
    return col;
  }
  return binning::bin_numeric_column(values, bins, boundaries);
}

}  // namespace kestrune
