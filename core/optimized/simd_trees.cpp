/*
 * Builds and runs the AVX-512 kernels declared in simd_trees.h. build_plan turns each tree of a
 * packed runtime into a CompleteTop through TopBuilder. When every summed tree fits the top, it
 * keeps them as SumTrees with leaf and stop values; node trees also become WalkTrees with the
 * flat-walk depth left below the top. make_blocks must run first: it transposes a chunk into
 * 64-lane column vectors, rewrites missing cells to 255 and flags blocks holding any. sum_rows
 * then runs tiles of trees over every block, carrying per-output sums in scratch, and walk_tops
 * reports each row's frontier or stop node for one tree.
 */
#include "optimized/simd_trees.h"

// GCC 12's AVX-512 headers start some intrinsics from an undefined vector and then warn that
// it may be used uninitialized (it is not).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace kestrune::simd {

namespace {

using packed::Node;
using packed::NodeKind;
using packed::PackedRuntime;
using packed::Tree;

// Eight levels reach node index 254, the highest a byte index can hold, which is why the eighth
// level needs four-register lookups.
constexpr uint32_t kMaxLevels = kMaxTopLevels;

// The complete top of a tree. For a node tree `frontier` holds packed node indices; for an
// oblivious tree (all its levels, at most 7) it holds leaf payloads.
class TopBuilder {
 public:
  TopBuilder(const PackedRuntime& rt, const Tree& t, CompleteTop& out) : rt_(rt), t_(t), out_(out) {}

  bool build() {
    // Every slot starts as a pass-through node: no byte is above threshold 255, so rows at slots
    // that split never writes always go left.
    std::fill(std::begin(out_.threshold), std::end(out_.threshold), uint8_t{255});
    std::fill(std::begin(out_.high), std::end(out_.high), uint8_t{255});
    if (t_.oblivious) {
      if (t_.level_columns.size() > kMaxLevels) return false;
      out_.depth = static_cast<uint32_t>(t_.level_columns.size());
      oblivious();
    } else {
      if (t_.flat.empty()) return false;
      // A node tree deeper than eight levels is cut at eight; its frontier then holds branch nodes
      // that frontier_payload rejects for sums, while walk_tops hands them to the flat walk.
      out_.depth = std::min(kMaxLevels, depth(t_.root, 0));
      if (!node(t_.root, 0, 0)) return false;
    }
    level_lists();
    return true;
  }

 private:
  // Levels below node i over its two children (a stop is no level), capped past the top.
  uint32_t depth(uint32_t i, uint32_t level) {
    const Node& n = t_.nodes[i];
    // Leaves and stop targets add no level, and recursion ends at the cap, so the result is at
    // most kMaxLevels.
    if (n.kind != NodeKind::Branch || level >= kMaxLevels) return 0;
    return 1 + std::max(depth(n.child[0], level + 1), depth(n.child[1], level + 1));
  }

  void split(uint32_t pos, uint32_t column, uint16_t t, bool missing_right) {
    out_.column[pos] = static_cast<uint8_t>(column);
    // Clamping to 254 keeps any larger threshold meaning "no real cell goes right", because cells
    // are at most 254 and only the rewritten missing value 255 can exceed it.
    out_.threshold[pos] = static_cast<uint8_t>(std::min<uint16_t>(t, 254));
    // Missing cells arrive as 255, so with high 254 the test cell <= high fails and they go left;
    // with 255 they pass and go right.
    out_.high[pos] = missing_right ? 255 : 254;
    used_[pos] = true;
  }

  bool node(uint32_t i, uint32_t pos, uint32_t level) {
    const Node& n = t_.nodes[i];
    const uint32_t d = out_.depth;
    // At the last level the packed node is recorded by its slot; for example at depth 3, positions
    // 7 to 14 fill frontier slots 0 to 7.
    if (level == d) {
      out_.frontier[pos - ((1u << d) - 1)] = i;
      return true;
    }
    // A leaf above the last level repeats itself down both children without marking used_, so
    // every slot under it records the same leaf and its threshold stays 255.
    if (n.kind == NodeKind::Leaf)  // pass-through
      return node(i, 2 * pos + 1, level + 1) && node(i, 2 * pos + 2, level + 1);
    if (n.kind != NodeKind::Branch) return false;
    const uint32_t col = n.a;
    const uint16_t code = rt_.missing_code[col];
    // A cell that is not missing must never meet the node's own missing test.
    if (n.missing_bin != code && n.missing_bin <= rt_.max_cell) return false;
    // A missing cell goes to a child, or stops here.
    const uint32_t target = code == n.missing_bin ? n.child[2] : n.child[code > n.threshold ? 1 : 0];
    // A target equal to child[0] (and not child[1]) sends missing rows left, a target equal to
    // child[1] sends them right, and any other target makes this a stop, whose rows walk on to the
    // right until the stop value replaces the leaf.
    bool right = true;
    if (target == n.child[0] && target != n.child[1]) {
      right = false;
    } else if (target != n.child[1]) {
      out_.stop[pos] = 0xFF;
      out_.stop_node[pos] = target;
      out_.has_stops = true;
    }
    split(pos, col, n.threshold, right);
    return node(n.child[0], 2 * pos + 1, level + 1) && node(n.child[1], 2 * pos + 2, level + 1);
  }

  // Oblivious levels compare a missing cell as a bin: it goes right when its code is above
  // the level's threshold.
  void oblivious() {
    const uint32_t d = out_.depth;
    for (uint32_t l = 0; l < d; ++l) {
      const uint32_t col = t_.level_columns[l];
      const uint16_t t = t_.level_thresholds[l];
      // Every node of level l, positions 2^l - 1 through 2^(l+1) - 2, gets the level's one column
      // and threshold; level 2, for example, fills positions 3 to 6.
      for (uint32_t pos = (1u << l) - 1; pos < (2u << l) - 1; ++pos) split(pos, col, t, rt_.missing_code[col] > t);
    }
    // In an oblivious tree the frontier slot itself is the leaf payload, so frontier_payload
    // returns it unchanged.
    for (uint32_t k = 0; k < (1u << d); ++k) out_.frontier[k] = k;
  }

  void level_lists() {
    out_.level_columns.clear();
    for (uint32_t l = 0; l < out_.depth; ++l) {
      out_.level_begin[l] = static_cast<uint32_t>(out_.level_columns.size());
      std::vector<uint8_t> cols;
      for (uint32_t pos = (1u << l) - 1; pos < (2u << l) - 1; ++pos)
        if (used_[pos]) cols.push_back(out_.column[pos]);
      std::sort(cols.begin(), cols.end());
      cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
      // These nodes keep threshold 255, so whichever column's cell is loaded, the comparison still
      // sends the row left.
      if (cols.empty()) cols.push_back(0);  // only pass-through nodes: any column will do
      out_.level_columns.insert(out_.level_columns.end(), cols.begin(), cols.end());
    }
    // The closing entry lets walk_level find the end of the deepest level's list.
    out_.level_begin[out_.depth] = static_cast<uint32_t>(out_.level_columns.size());
  }

  const PackedRuntime& rt_;
  const Tree& t_;
  CompleteTop& out_;
  // Indexed by node position, 0 to 254, and set only by split, so level_lists ignores columns of
  // pass-through slots.
  bool used_[256] = {};
};

// Leaf payload of a frontier entry, when the whole tree fits the top.
bool frontier_payload(const Tree& t, uint32_t f, uint32_t* payload) {
  // Oblivious frontier entries are already payloads; a node tree's entry counts only when it is a
  // leaf, which fails for tops cut from deeper trees.
  if (t.oblivious) {
    *payload = f;
    return true;
  }
  const Node& n = t.nodes[f];
  if (n.kind != NodeKind::Leaf) return false;
  *payload = n.a;
  return true;
}

// Fails when the tree does not fit the top or a payload lies outside values; build_plan then drops
// sums for the whole model.
bool make_sum_tree(const PackedRuntime& rt, const Tree& t, const std::vector<double>& values, SumTree& out) {
  if (!TopBuilder(rt, t, out.top).build()) return false;
  for (uint32_t k = 0; k < (1u << out.top.depth); ++k) {
    uint32_t p = 0;
    if (!frontier_payload(t, out.top.frontier[k], &p) || p >= values.size()) return false;
    out.leaf[k] = values[p];
  }
  // Stop values are stored by the stop's node position, which is what walk_level records in
  // stop_at.
  for (uint32_t pos = 0; pos < 255; ++pos) {
    if (!out.top.stop[pos]) continue;
    uint32_t p = 0;
    if (!frontier_payload(t, out.top.stop_node[pos], &p) || p >= values.size()) return false;
    out.stop_value[pos] = values[p];
  }
  return true;
}

// Fixed steps of the flat walk from node i to its leaf (binary layouts only move forward).
std::vector<uint32_t> flat_depths(const Tree& t) {
  std::vector<uint32_t> depth(t.flat.size(), 0);
  // Walking backwards computes every child before its parent, which holds because children sit at
  // higher indices; a leaf points child[0] at itself and keeps depth 0.
  for (size_t i = t.flat.size(); i-- > 0;) {
    const packed::FlatNode& f = t.flat[i];
    if (f.child[0] == i) continue;  // a leaf
    depth[i] = 1 + std::max({depth[f.child[0]], depth[f.child[1]], depth[f.child[2]]});
  }
  return depth;
}

#define KESTRUNE_AVX512_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Entries idx (bytes) of a 256-entry byte table: two-register shuffles, and for an index of
// 128 or more (bit 7, which the shuffle ignores) the upper half.
KESTRUNE_AVX512_VBMI inline __m512i byte_lookup(const uint8_t* table, __m512i idx, bool upper) {
  // The two-register shuffle uses only the low seven bits of each index, covering entries 0 to
  // 127.
  const __m512i lo = _mm512_permutex2var_epi8(_mm512_load_si512(table), idx, _mm512_load_si512(table + 64));
  if (!upper) return lo;
  const __m512i hi = _mm512_permutex2var_epi8(_mm512_load_si512(table + 128), idx, _mm512_load_si512(table + 192));
  // Bit 7 picks the upper table: index 200 reads entry 72 of both halves and keeps the upper one,
  // entry 200.
  return _mm512_mask_mov_epi8(lo, _mm512_movepi8_mask(idx), hi);
}

// One level of the walk: the row's cell at its node's column, the stop bookkeeping, and the
// step to a child. `upper`: the level's nodes reach 128 (the eighth level).
template <bool Missing>
KESTRUNE_AVX512_VBMI inline __m512i walk_level(const CompleteTop& t, const uint8_t* block, uint32_t l, __m512i idx,
                                               bool upper, __m512i* stop_at, __mmask64* stopped) {
  const __m512i col = byte_lookup(t.column, idx, upper);
  const __m512i thr = byte_lookup(t.threshold, idx, upper);
  const __m512i high = byte_lookup(t.high, idx, upper);
  const uint8_t* cols = t.level_columns.data() + t.level_begin[l];
  const uint8_t* end = t.level_columns.data() + t.level_begin[l + 1];
  // The lanes start with the first listed column; each later column overwrites only the lanes
  // whose node tests it.
  __m512i x = _mm512_loadu_si512(block + 64 * size_t{*cols});
  for (const uint8_t* q = cols + 1; q < end; ++q)
    x = _mm512_mask_mov_epi8(x, _mm512_cmpeq_epi8_mask(col, _mm512_set1_epi8(static_cast<char>(*q))),
                             _mm512_loadu_si512(block + 64 * size_t{*q}));
  if constexpr (Missing) {
    if (t.has_stops) {
      const __m512i stop = byte_lookup(t.stop, idx, upper);
      // A lane stops here only if its cell was rewritten as missing, its node is a stop and it has
      // not already stopped, so stop_at keeps the first stop on the path.
      const __mmask64 now =
          _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(255))) & _mm512_test_epi8_mask(stop, stop) & ~*stopped;
      *stop_at = _mm512_mask_mov_epi8(*stop_at, now, idx);
      *stopped |= now;
    }
  }
  const __mmask64 right = _mm512_cmpgt_epu8_mask(x, thr) & _mm512_cmple_epu8_mask(x, high);
  const __m512i one = _mm512_set1_epi8(1);
  // The child index is 2i+1, plus one more for lanes going right; at the eighth level 2 * 254 + 2
  // wraps to 254 as a byte.
  idx = _mm512_add_epi8(_mm512_add_epi8(idx, idx), one);
  return _mm512_mask_add_epi8(idx, right, idx, one);
}

// The walk of one block through a complete top. Returns the frontier slot per lane (bytes)
// and, with `Missing`, the first stop per lane.
template <bool Missing>
KESTRUNE_AVX512_VBMI inline __m512i walk_top(const CompleteTop& t, const uint8_t* block, __m512i* stop_at,
                                             __mmask64* stopped) {
  __m512i idx = _mm512_setzero_si512();
  const uint32_t low = std::min<uint32_t>(t.depth, 7);
  for (uint32_t l = 0; l < low; ++l) idx = walk_level<Missing>(t, block, l, idx, false, stop_at, stopped);
  if (t.depth > 7) idx = walk_level<Missing>(t, block, 7, idx, true, stop_at, stopped);
  // Subtracting 2^D - 1 in byte arithmetic gives the slot even after wrapping: at D = 8 the first
  // node 255 becomes slot 0, and 254 becomes slot 255.
  return _mm512_sub_epi8(idx, _mm512_set1_epi8(static_cast<char>((1u << t.depth) - 1)));
}

// Values of eight rows (their indices in li) from a table of 16 * G entries.
template <int G>
KESTRUNE_AVX512_VBMI inline __m512d lookup(const double* table, __m512i li) {
  if constexpr (G > 8) {
    return _mm512_i64gather_pd(li, table, 8);  // one gather in place of sixteen shuffles and blends
  } else {
    // The permute uses the low four bits of each index for one of 16 entries; group j (index >> 4)
    // then replaces the lanes of its own 16-entry block, so index 37 reads table[32 + 5].
    __m512d v = _mm512_permutex2var_pd(_mm512_load_pd(table), li, _mm512_load_pd(table + 8));
    if constexpr (G > 1) {
      const __m512i group = _mm512_srli_epi64(li, 4);
      for (int j = 1; j < G; ++j) {
        const __m512d w =
            _mm512_permutex2var_pd(_mm512_load_pd(table + 16 * j), li, _mm512_load_pd(table + 16 * j + 8));
        v = _mm512_mask_mov_pd(v, _mm512_cmpeq_epi64_mask(group, _mm512_set1_epi64(j)), w);
      }
    }
    return v;
  }
}

KESTRUNE_AVX512_VBMI inline __m512i lanes_of(const uint8_t* bytes, int g) {
  // Zero-extends the eight slot bytes of group g into 64-bit indices for one vector of eight rows.
  return _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + 8 * g)));
}

template <int G>
KESTRUNE_AVX512_VBMI inline void add_leaves(const SumTree& t, const uint8_t* slot, __m512d* acc) {
  for (int g = 0; g < 8; ++g) acc[g] = _mm512_add_pd(acc[g], lookup<G>(t.leaf, lanes_of(slot, g)));
}

template <bool Missing>
KESTRUNE_AVX512_VBMI inline void add_tree(const SumTree& t, const uint8_t* block, __m512d* acc) {
  __m512i stop_at = _mm512_setzero_si512();
  __mmask64 stopped = 0;
  alignas(64) uint8_t slot[64];
  _mm512_store_si512(slot, walk_top<Missing>(t.top, block, &stop_at, &stopped));
  // Only blocks with stopped lanes take this path; gathers reach all 256 leaf slots and stop
  // positions, and a stopped lane's stop value replaces its leaf.
  if (Missing && stopped) {
    alignas(64) uint8_t stop_index[64];
    _mm512_store_si512(stop_index, stop_at);
    for (int g = 0; g < 8; ++g) {
      __m512d v = lookup<16>(t.leaf, lanes_of(slot, g));
      const __mmask8 lanes = static_cast<__mmask8>(stopped >> (8 * g));
      if (lanes) v = _mm512_mask_mov_pd(v, lanes, lookup<16>(t.stop_value, lanes_of(stop_index, g)));
      acc[g] = _mm512_add_pd(acc[g], v);
    }
    return;
  }
  // A depth-D top has 2^D leaves, so depth 4 or less fits 16 entries (G = 1), and each further
  // level doubles G until depth 8 falls back to a gather.
  switch (t.top.depth) {
    case 0: case 1: case 2: case 3: case 4: add_leaves<1>(t, slot, acc); break;
    case 5: add_leaves<2>(t, slot, acc); break;
    case 6: add_leaves<4>(t, slot, acc); break;
    case 7: add_leaves<8>(t, slot, acc); break;
    default: add_leaves<16>(t, slot, acc); break;
  }
}

// Trees per tile: about 3 KB of tables each at depth 8, so a tile and a chunk's blocks stay
// in a core's cache while the tile goes over the chunk.
constexpr size_t kTileTrees = 64;

KESTRUNE_AVX512_VBMI void sum_rows_impl(const Plan& plan, const Blocks& blocks, size_t n_rows, double* sums,
                                        std::vector<double>& scratch) {
  const size_t outputs = plan.outputs, n_trees = plan.sum_trees.size(), n_blocks = blocks.n_blocks;
  // Output o's sums of block b at scratch[(o * n_blocks + b) * 64 ..].
  scratch.resize(std::max<size_t>(outputs * n_blocks, 1) * 64);
  for (size_t o = 0; o < outputs; ++o) {
    // Output o owns trees o, o + K, o + 2K, ...; with 10 trees and 3 outputs that is 4, 3 and 3
    // trees.
    const size_t first = o, per_output = n_trees > o ? (n_trees - o + outputs - 1) / outputs : 0;
    // The tile == 0 condition forces one pass, so an output with no trees still writes its init to
    // every row.
    for (size_t tile = 0; tile == 0 || tile < per_output; tile += kTileTrees) {
      const size_t end = std::min(per_output, tile + kTileTrees);
      for (size_t b = 0; b < n_blocks; ++b) {
        const uint8_t* block = blocks.cells.data() + b * plan.n_cols * 64;
        double* acc_mem = scratch.data() + (o * n_blocks + b) * 64;
        __m512d acc[8];
        for (int g = 0; g < 8; ++g)
          acc[g] = tile == 0 ? _mm512_set1_pd(plan.inits[o]) : _mm512_loadu_pd(acc_mem + 8 * g);
        // Blocks without a missing cell skip the stop bookkeeping, since a stop only applies to a
        // missing cell.
        if (blocks.missing[b]) {
          for (size_t j = tile; j < end; ++j) add_tree<true>(plan.sum_trees[first + j * outputs], block, acc);
        } else {
          for (size_t j = tile; j < end; ++j) add_tree<false>(plan.sum_trees[first + j * outputs], block, acc);
        }
        for (int g = 0; g < 8; ++g) _mm512_storeu_pd(acc_mem + 8 * g, acc[g]);
      }
    }
  }
  for (size_t b = 0; b < n_blocks; ++b) {
    // Only the block's m real rows are copied; the padding lanes of the last block are dropped.
    const size_t r0 = b * 64, m = std::min<size_t>(64, n_rows - r0);
    for (size_t o = 0; o < outputs; ++o) {
      const double* acc_mem = scratch.data() + (o * n_blocks + b) * 64;
      for (size_t i = 0; i < m; ++i) sums[(r0 + i) * outputs + o] = acc_mem[i];
    }
  }
}

KESTRUNE_AVX512_VBMI void walk_tops_impl(const WalkTree& tree, const Blocks& blocks, size_t n_cols, size_t n_rows,
                                         uint32_t* nodes) {
  const CompleteTop& t = tree.top;
  alignas(64) uint8_t slot[64], stop_index[64];
  for (size_t b = 0; b < blocks.n_blocks; ++b) {
    const uint8_t* block = blocks.cells.data() + b * n_cols * 64;
    __m512i stop_at = _mm512_setzero_si512();
    __mmask64 stopped = 0;
    const __m512i s = blocks.missing[b] ? walk_top<true>(t, block, &stop_at, &stopped)
                                        : walk_top<false>(t, block, &stop_at, &stopped);
    _mm512_store_si512(slot, s);
    _mm512_store_si512(stop_index, stop_at);
    const size_t r0 = b * 64, m = std::min<size_t>(64, n_rows - r0);
    // A stopped lane reports the stop's node in place of its frontier node.
    for (size_t i = 0; i < m; ++i)
      nodes[r0 + i] = (stopped >> i) & 1 ? t.stop_node[stop_index[i]] : t.frontier[slot[i]];
  }
}

KESTRUNE_AVX512_VBMI void make_blocks_impl(const Plan& plan, const uint8_t* cells, size_t n_rows, Blocks& out) {
  const size_t n_cols = plan.n_cols;
  // Rows are grouped 64 per block, rounding up: 130 rows make three blocks, the last holding two
  // real rows.
  out.n_blocks = (n_rows + 63) / 64;
  out.cells.resize(std::max<size_t>(out.n_blocks * n_cols, 1) * 64);
  out.missing.assign(out.n_blocks, 0);
  for (size_t b = 0; b < out.n_blocks; ++b) {
    uint8_t* block = out.cells.data() + b * n_cols * 64;
    const size_t r0 = b * 64, m = std::min<size_t>(64, n_rows - r0);
    for (size_t i = 0; i < 64; ++i) {
      // Lanes past the last row repeat the block's first row, so every lane holds cells from a
      // real row.
      const uint8_t* row = cells + (r0 + (i < m ? i : 0)) * n_cols;
      for (size_t k = 0; k < n_cols; ++k) block[k * 64 + i] = row[k];
    }
    bool any = false;
    for (size_t k = 0; k < n_cols; ++k) {
      const __m512i v = _mm512_loadu_si512(block + k * 64);
      // A cell equal to its column's missing code becomes 255, above every real bin, and the block
      // is flagged as holding a missing cell.
      const __mmask64 missing = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(plan.missing_code[k])));
      any |= missing != 0;
      _mm512_storeu_si512(block + k * 64, _mm512_mask_mov_epi8(v, missing, _mm512_set1_epi8(static_cast<char>(255))));
    }
    out.missing[b] = any ? 1 : 0;
  }
}

}  // namespace

bool supported() {
  // The processor check runs once, on the first call, and its result is cached.
  static const bool ok = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512vbmi");
  return ok;
}

std::shared_ptr<const Plan> build_plan(const PackedRuntime& rt) {
  const size_t n_cols = rt.missing_code.size();
  // Column indices and cells must fit a byte, and 255 is kept for missing cells.
  if (n_cols > 255 || rt.max_cell > 254 || rt.needs_raw) return nullptr;
  auto plan = std::make_shared<Plan>();
  plan->n_cols = n_cols;
  for (uint16_t c : rt.missing_code) plan->missing_code.push_back(static_cast<uint8_t>(c));
  const bool boosted = rt.combine == packed::Combine::Boosted;
  const bool summed = boosted || (rt.combine == packed::Combine::Forest && !rt.classification);
  if (summed) {
    // A boosted model sums only trees that have a weight, using each tree's weighted leaves; a
    // regression forest sums all trees' plain values.
    const size_t k = boosted ? std::min(rt.trees.size(), rt.weights.size()) : rt.trees.size();
    plan->outputs = boosted ? rt.outputs : 1;
    plan->inits = boosted ? rt.base_scores : std::vector<double>{0.0};
    plan->sum_trees.resize(k);
    plan->sums = true;
    // The first tree that does not fit ends the loop, and the sums path is dropped for the whole
    // model.
    for (size_t i = 0; i < k && plan->sums; ++i) {
      const Tree& t = rt.trees[i];
      plan->sums = make_sum_tree(rt, t, boosted ? t.weighted : t.values, plan->sum_trees[i]);
    }
    if (!plan->sums) plan->sum_trees.clear();
  }
  bool any_walk = false;
  plan->walk_trees.resize(rt.trees.size());
  for (size_t i = 0; i < rt.trees.size(); ++i) {
    const Tree& t = rt.trees[i];
    if (t.oblivious || t.flat.empty()) continue;
    auto w = std::make_unique<WalkTree>();
    if (!TopBuilder(rt, t, w->top).build()) continue;
    const std::vector<uint32_t> depth = flat_depths(t);
    // rest is the largest number of flat-walk steps left from any frontier node, the number of
    // fixed steps the walk after the top takes.
    for (uint32_t k = 0; k < (1u << w->top.depth); ++k) w->rest = std::max(w->rest, depth[w->top.frontier[k]]);
    plan->walk_trees[i] = std::move(w);
    any_walk = true;
  }
  // A model with neither summed trees nor any walkable top gets no plan.
  if (!plan->sums && !any_walk) return nullptr;
  return plan;
}

void make_blocks(const Plan& plan, const uint8_t* cells, size_t n_rows, Blocks& out) {
  make_blocks_impl(plan, cells, n_rows, out);
}

void sum_rows(const Plan& plan, const Blocks& blocks, size_t n_rows, double* sums, std::vector<double>& scratch) {
  sum_rows_impl(plan, blocks, n_rows, sums, scratch);
}

void walk_tops(const WalkTree& tree, const Blocks& blocks, size_t n_cols, size_t n_rows, uint32_t* nodes) {
  walk_tops_impl(tree, blocks, n_cols, n_rows, nodes);
}

}  // namespace kestrune::simd
