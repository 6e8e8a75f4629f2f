/*
 * Turns a boosted or forest runtime of small axis-aligned trees into a SumPlan and sums those
 * trees over rows of byte cells with AVX-512. CompleteBuilder rewrites each tree as a complete
 * binary tree of at most seven levels, with positions in heap order (children of p at 2p+1 and
 * 2p+2), so every row takes exactly depth steps. sum_rows transposes 64 rows at a time into one
 * byte vector per column, marks missing cells as 255, and walks all 64 rows through each tree at
 * once. build_sum_plan returns null when any tree or column does not fit this form.
 */
#include "optimized/simd_sum.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace kestrune::simd {

namespace {

using packed::Node;
using packed::NodeKind;
using packed::PackedRuntime;
using packed::Tree;

// Seven levels give 127 split positions and 128 leaves, which fit byte indices and the two 64-byte
// halves of each table.
constexpr uint32_t kMaxDepth = 7;

class CompleteBuilder {
 public:
  CompleteBuilder(const PackedRuntime& rt, const Tree& t, const std::vector<double>& leaf_values, SumTree& out)
      : rt_(rt), t_(t), values_(leaf_values), out_(out) {}

  // Fails when the tree has no flat form (oblique or multiway nodes), goes deeper than seven
  // levels, or names a payload outside the value list.
  bool build() {
    if (t_.oblivious) {
      out_.depth = t_.depth;
    } else {
      if (t_.flat.empty()) return false;
      out_.depth = depth(t_.root, 0);
    }
    if (out_.depth > kMaxDepth) return false;
    // Defaults of 255 make an unfilled position a pass-through, because no byte cell exceeds
    // threshold 255.
    std::fill(std::begin(out_.threshold), std::end(out_.threshold), uint8_t{255});
    std::fill(std::begin(out_.high), std::end(out_.high), uint8_t{255});
    if (t_.oblivious) {
      if (!oblivious()) return false;
    } else {
      if (!node(t_.root, 0, 0)) return false;
    }
    level_lists();
    return true;
  }

 private:
  // Steps to the deepest leaf over the two children (a stop is no step).
  uint32_t depth(uint32_t i, uint32_t level) {
    const Node& n = t_.nodes[i];
    // Only branches count as steps. Recursion stops once past kMaxDepth, where the result already
    // exceeds it and build() refuses.
    if (n.kind != NodeKind::Branch || level > kMaxDepth) return 0;
    return 1 + std::max(depth(n.child[0], level + 1), depth(n.child[1], level + 1));
  }

  // Threshold and high of a split on `column` at bin threshold t whose missing cells go to
  // `missing_right` (see the header).
  void split(uint32_t pos, uint32_t column, uint16_t t, bool missing_right) {
    out_.column[pos] = static_cast<uint8_t>(column);
    // Cells here are at most 254, so clamping to 254 changes no outcome.
    out_.threshold[pos] = static_cast<uint8_t>(std::min<uint16_t>(t, 254));
    // Missing cells arrive as 255, and a row goes right when its cell is above threshold and at
    // most high. High 255 therefore sends missing cells right, and 254 sends them left.
    out_.high[pos] = missing_right ? 255 : 254;
    used_[pos] = true;
  }

  bool leaf_value(uint32_t payload, uint32_t leaf) {
    if (payload >= values_.size()) return false;
    out_.leaf[leaf] = values_[payload];
    return true;
  }

  bool node(uint32_t i, uint32_t pos, uint32_t level) {
    const Node& n = t_.nodes[i];
    const uint32_t d = out_.depth;
    // Leaves are numbered from the first position of the last level: at depth 3, position 9 is
    // leaf 9 - 7 = 2.
    if (level == d) return n.kind == NodeKind::Leaf && leaf_value(n.a, pos - ((1u << d) - 1));
    if (n.kind == NodeKind::Leaf)  // pass-through: threshold 255 keeps every row on the left
      return node(i, 2 * pos + 1, level + 1) && node(i, 2 * pos + 2, level + 1);
    if (n.kind != NodeKind::Branch) return false;
    const uint32_t col = n.a;
    const uint16_t code = rt_.missing_code[col];
    // A non-missing cell must never meet the node's own missing test...
    if (n.missing_bin != code && n.missing_bin <= rt_.max_cell) return false;
    // A missing cell goes to a child, or stops here with the stop leaf's value.
    const uint32_t target = code == n.missing_bin ? n.child[2] : n.child[code > n.threshold ? 1 : 0];
    // Missing rows go left only when the target is child 0 alone. A target that is neither child
    // is a stop leaf, and there the direction is irrelevant because stopped rows take the stop
    // value.
    bool right = true;
    if (target == n.child[0] && target != n.child[1]) {
      right = false;
    } else if (target != n.child[1]) {
      const Node& stop = t_.nodes[target];
      if (stop.kind != NodeKind::Leaf || stop.a >= values_.size()) return false;
      out_.stop[pos] = 0xFF;
      out_.stop_value[pos] = values_[stop.a];
      out_.has_stops = true;
    }
    split(pos, col, n.threshold, right);
    return node(n.child[0], 2 * pos + 1, level + 1) && node(n.child[1], 2 * pos + 2, level + 1);
  }

  bool oblivious() {
    const uint32_t d = out_.depth;
    for (uint32_t l = 0; l < d; ++l) {
      const uint32_t col = t_.level_columns[l];
      const uint16_t t = t_.level_thresholds[l];
      // Levels are in heap order, so the leaf reached is the payload index whose bits are the
      // level outcomes, top level first: at depth 2, right then left reaches position 5, which is
      // leaf 2 (binary 10).
      for (uint32_t pos = (1u << l) - 1; pos < (2u << l) - 1; ++pos) split(pos, col, t, rt_.missing_code[col] > t);
    }
    for (uint32_t leaf = 0; leaf < (1u << d); ++leaf)
      if (!leaf_value(leaf, leaf)) return false;
    return true;
  }

  // add_tree loads each level's first listed column and blends in the others, so a level that
  // tests one column costs one load.
  void level_lists() {
    out_.level_columns.clear();
    for (uint32_t l = 0; l < out_.depth; ++l) {
      out_.level_begin[l] = static_cast<uint32_t>(out_.level_columns.size());
      std::vector<uint8_t> cols;
      for (uint32_t pos = (1u << l) - 1; pos < (2u << l) - 1; ++pos)
        if (used_[pos]) cols.push_back(out_.column[pos]);
      std::sort(cols.begin(), cols.end());
      cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
      if (cols.empty()) cols.push_back(0);  // only pass-through nodes: any column will do
      out_.level_columns.insert(out_.level_columns.end(), cols.begin(), cols.end());
    }
    out_.level_begin[out_.depth] = static_cast<uint32_t>(out_.level_columns.size());
  }

  const PackedRuntime& rt_;
  const Tree& t_;
  const std::vector<double>& values_;
  SumTree& out_;
  bool used_[128] = {};
};

#define KESTRUNE_AVX512_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Leaf values of eight rows (their leaf indices in li) from a table of 16 * G entries.
template <int G>
KESTRUNE_AVX512_VBMI inline __m512d lookup(const double* leaf, __m512i li) {
  // The low four index bits pick one of 16 doubles. Each further 16-entry chunk is looked up the
  // same way and kept where the index's upper bits name it: leaf 37 takes entry 5 of chunk 2.
  __m512d v = _mm512_permutex2var_pd(_mm512_load_pd(leaf), li, _mm512_load_pd(leaf + 8));
  if constexpr (G > 1) {
    const __m512i group = _mm512_srli_epi64(li, 4);
    for (int j = 1; j < G; ++j) {
      const __m512d w = _mm512_permutex2var_pd(_mm512_load_pd(leaf + 16 * j), li, _mm512_load_pd(leaf + 16 * j + 8));
      v = _mm512_mask_mov_pd(v, _mm512_cmpeq_epi64_mask(group, _mm512_set1_epi64(j)), w);
    }
  }
  return v;
}

template <int G>
KESTRUNE_AVX512_VBMI inline void add_leaves(const SumTree& t, const uint8_t* leaf_index, __m512d* acc) {
  for (int g = 0; g < 8; ++g) {
    const __m512i li = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(leaf_index + 8 * g)));
    acc[g] = _mm512_add_pd(acc[g], lookup<G>(t.leaf, li));
  }
}

// One tree over a block of 64 rows. With `Missing` (the block has a missing cell) rows that
// stop at a split take its stop value.
template <bool Missing>
KESTRUNE_AVX512_VBMI inline void add_tree(const SumTree& t, const uint8_t (*block)[64], __m512d* acc) {
  const __m512i one = _mm512_set1_epi8(1);
  const __m512i c0 = _mm512_load_si512(t.column), c1 = _mm512_load_si512(t.column + 64);
  const __m512i t0 = _mm512_load_si512(t.threshold), t1 = _mm512_load_si512(t.threshold + 64);
  const __m512i h0 = _mm512_load_si512(t.high), h1 = _mm512_load_si512(t.high + 64);
  __m512i idx = _mm512_setzero_si512();
  __m512i stop_at = _mm512_setzero_si512();
  __mmask64 stopped = 0;
  for (uint32_t l = 0; l < t.depth; ++l) {
    // Each row's position idx selects its split's column, threshold and high bytes.
    const __m512i col = _mm512_permutex2var_epi8(c0, idx, c1);
    const __m512i thr = _mm512_permutex2var_epi8(t0, idx, t1);
    const __m512i high = _mm512_permutex2var_epi8(h0, idx, h1);
    const uint8_t* cols = t.level_columns.data() + t.level_begin[l];
    const uint8_t* end = t.level_columns.data() + t.level_begin[l + 1];
    // A row's x takes another listed column's cell wherever that row's split tests that column.
    __m512i x = _mm512_load_si512(block[*cols]);
    for (const uint8_t* q = cols + 1; q < end; ++q)
      x = _mm512_mask_mov_epi8(x, _mm512_cmpeq_epi8_mask(col, _mm512_set1_epi8(static_cast<char>(*q))),
                               _mm512_load_si512(block[*q]));
    if constexpr (Missing) {
      if (t.has_stops) {
        const __m512i stop = _mm512_permutex2var_epi8(_mm512_load_si512(t.stop), idx, _mm512_load_si512(t.stop + 64));
        // A row stops at the first split that has a stop leaf and meets a missing cell. Later
        // stops are masked off by ~stopped, so stop_at keeps the first position.
        const __mmask64 now = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(255))) &
                              _mm512_test_epi8_mask(stop, stop) & ~stopped;
        stop_at = _mm512_mask_mov_epi8(stop_at, now, idx);
        stopped |= now;
      }
    }
    const __mmask64 right = _mm512_cmpgt_epu8_mask(x, thr) & _mm512_cmple_epu8_mask(x, high);
    // The row moves to 2 idx + 1, plus one more when it goes right, so idx stays at most 254
    // through seven levels.
    idx = _mm512_add_epi8(_mm512_add_epi8(idx, idx), one);
    idx = _mm512_mask_add_epi8(idx, right, idx, one);
  }
  alignas(64) uint8_t leaf_index[64];
  // After depth steps idx is on the last level, and subtracting that level's first position gives
  // leaf numbers 0 to 2^depth - 1.
  const uint32_t first_leaf = (1u << t.depth) - 1;
  _mm512_store_si512(leaf_index, _mm512_sub_epi8(idx, _mm512_set1_epi8(static_cast<char>(first_leaf))));
  if (Missing && stopped) {
    alignas(64) uint8_t stop_index[64];
    _mm512_store_si512(stop_index, stop_at);
    for (int g = 0; g < 8; ++g) {
      const __m512i li = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(leaf_index + 8 * g)));
      // A stopped lane's leaf value is replaced by the stop value of the position where it
      // stopped.
      __m512d v = lookup<8>(t.leaf, li);
      const __mmask8 lanes = static_cast<__mmask8>(stopped >> (8 * g));
      if (lanes) {
        const __m512i si = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(stop_index + 8 * g)));
        v = _mm512_mask_mov_pd(v, lanes, lookup<8>(t.stop_value, si));
      }
      acc[g] = _mm512_add_pd(acc[g], v);
    }
    return;
  }
  // The chunk count follows the leaf count: 16 leaves up to depth 4, then 32, 64 and 128.
  switch (t.depth) {
    case 0: case 1: case 2: case 3: case 4: add_leaves<1>(t, leaf_index, acc); break;
    case 5: add_leaves<2>(t, leaf_index, acc); break;
    case 6: add_leaves<4>(t, leaf_index, acc); break;
    default: add_leaves<8>(t, leaf_index, acc); break;
  }
}

KESTRUNE_AVX512_VBMI void sum_block(const SumPlan& plan, const uint8_t (*block)[64], bool missing, double* sums) {
  __m512d acc[8];
  for (int g = 0; g < 8; ++g) acc[g] = _mm512_set1_pd(plan.init);
  if (missing) {
    for (const SumTree& t : plan.trees) add_tree<true>(t, block, acc);
  } else {
    for (const SumTree& t : plan.trees) add_tree<false>(t, block, acc);
  }
  for (int g = 0; g < 8; ++g) _mm512_storeu_pd(sums + 8 * g, acc[g]);
}

KESTRUNE_AVX512_VBMI void sum_rows_impl(const SumPlan& plan, const uint8_t* cells, size_t n_rows, double* sums) {
  const size_t n_cols = plan.n_cols;
  alignas(64) uint8_t block[256][64];
  alignas(64) double out[64];
  for (size_t r0 = 0; r0 < n_rows; r0 += 64) {
    const size_t m = std::min<size_t>(64, n_rows - r0);
    // Transpose the block's cells to one vector per column, missing cells rewritten to 255.
    for (size_t i = 0; i < 64; ++i) {
      // Lanes past the end of a short final block repeat the block's first row so that they hold
      // real cells. Their sums are never copied out.
      const uint8_t* row = cells + (r0 + (i < m ? i : 0)) * n_cols;
      for (size_t k = 0; k < n_cols; ++k) block[k][i] = row[k];
    }
    bool any_missing = false;
    for (size_t k = 0; k < n_cols; ++k) {
      const __m512i v = _mm512_load_si512(block[k]);
      // Cells equal to the column's missing code become 255, the value the high bytes and stop
      // checks test. Blocks with no missing cell skip the stop checks.
      const __mmask64 missing = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(plan.missing_code[k])));
      any_missing |= missing != 0;
      _mm512_store_si512(block[k], _mm512_mask_mov_epi8(v, missing, _mm512_set1_epi8(static_cast<char>(255))));
    }
    // With no columns, column 0 is zeroed so any read of it sees defined bytes.
    if (n_cols == 0) std::memset(block[0], 0, 64);
    sum_block(plan, block, any_missing, out);
    std::copy_n(out, m, sums + r0);
  }
}

}  // namespace

bool supported() {
  static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512vbmi");
  return ok;
}

std::shared_ptr<const SumPlan> build_sum_plan(const PackedRuntime& rt) {
  // Plans cover only summed models: any boosted runtime, or a regression forest. A single tree
  // gets none.
  if (rt.classification && rt.combine != packed::Combine::Boosted) return nullptr;
  if (rt.combine == packed::Combine::Single) return nullptr;
  const size_t n_cols = rt.missing_code.size();
  // Column indices must fit a byte and the 256-column block, cells must leave 255 free for the
  // missing marker, and no oblique split may need raw values.
  if (n_cols > 255 || rt.max_cell > 254 || rt.needs_raw) return nullptr;
  auto plan = std::make_shared<SumPlan>();
  plan->n_cols = n_cols;
  plan->init = rt.combine == packed::Combine::Boosted ? rt.base_score : 0.0;
  for (uint16_t c : rt.missing_code) plan->missing_code.push_back(static_cast<uint8_t>(c));
  // Boosted plans stop at the shorter of the tree and weight lists.
  const size_t k = rt.combine == packed::Combine::Boosted ? std::min(rt.trees.size(), rt.weights.size()) : rt.trees.size();
  plan->trees.resize(k);
  for (size_t i = 0; i < k; ++i) {
    const Tree& t = rt.trees[i];
    // Boosted trees contribute their weight-scaled values, so the kernel only adds.
    const std::vector<double>& values = rt.combine == packed::Combine::Boosted ? t.weighted : t.values;
    // One tree that does not fit voids the whole plan.
    if (!CompleteBuilder(rt, t, values, plan->trees[i]).build()) return nullptr;
  }
  return plan;
}

void sum_rows(const SumPlan& plan, const uint8_t* cells, size_t n_rows, double* sums) {
  sum_rows_impl(plan, cells, n_rows, sums);
}

}  // namespace kestrune::simd
