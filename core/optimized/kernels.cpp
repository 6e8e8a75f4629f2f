/*
 * Turns a chunk of binned cells into predictions in two stages: each tree first gives every row a
 * payload (a leaf or node index), and the payloads are then folded into results. A payload comes
 * from one of three walks: a bit index for oblivious trees, a lockstep walk over the flat layout,
 * or walk_row for any node kind. predict_chunk walks chunks under sixteen rows one row at a time.
 * Above that it may use the vector plan (byte cells only) to give each tree's start nodes, or the
 * whole sums. The Scratch buffers are resized per call and reused between chunks.
 */
#include "optimized/kernels.h"

#include <algorithm>
#include <type_traits>

#include "loss/link.h"
#include "predict/forest.h"    // argmax_total_order
#include "vocabulary/walk_rules.h"

namespace kestrune::kernels {

using packed::FlatNode;
using packed::Node;
using packed::NodeKind;
using packed::PackedRuntime;
using packed::Tree;

// Oblivious trees build their index level by level, with level 0 as the highest bit; three levels
// testing 1, 0, 1 give 0b101 = 5. Other trees follow child indices from the root until a leaf,
// whose `a` is the payload.
template <typename T>
uint32_t walk_row(const Tree& t, const PackedRuntime& rt, const T* row, const double* raw) {
  if (t.oblivious) {
    uint32_t index = 0;
    for (size_t l = 0; l < t.level_columns.size(); ++l)
      index = index * 2 + (row[t.level_columns[l]] > t.level_thresholds[l] ? 1u : 0u);
    return index;
  }
  const Node* nodes = t.nodes.data();
  uint32_t i = t.root;
  for (;;) {
    const Node& n = nodes[i];
    switch (n.kind) {
      case NodeKind::Leaf:
        return n.a;
      case NodeKind::Branch: {
        const uint32_t b = row[n.a];
        // The missing test comes before the threshold, so a missing bin that lies above the
        // threshold still takes child[2].
        i = b == n.missing_bin ? n.child[2] : n.child[b > n.threshold ? 1 : 0];
        break;
      }
      case NodeKind::Multiway: {
        const packed::MultiwaySplit& m = t.multiways[n.child[0]];
        const uint32_t b = row[n.a];
        // Missing rows go to m.missing only when the split has a missing target. Bins past the
        // lookup table, or listed as kNone, take the fallback.
        if (m.missing != packed::kNone && b == m.missing_bin) i = m.missing;
        else if (b < m.lookup.size() && m.lookup[b] != packed::kNone) i = m.lookup[b];
        else i = m.fallback;
        break;
      }
      case NodeKind::Oblique: {
        const packed::ObliqueSplit& o = t.obliques[n.a];
        // The trained rule: a column is missing when its cell is the missing code.
        unsigned mask = 0;
        double x0 = 0.0, x1 = 0.0;
        // Only columns whose cell is not the missing code read the raw array. A missing column
        // keeps 0.0 and sets bit 1 (first feature) or bit 2 (second) of the mask passed to
        // oblique_step.
        if (row[o.choice.features[0]] == rt.missing_code[o.choice.features[0]]) mask |= 1u;
        else x0 = raw[o.choice.features[0]];
        if (row[o.choice.features[1]] == rt.missing_code[o.choice.features[1]]) mask |= 2u;
        else x1 = raw[o.choice.features[1]];
        const Step step = oblique_step(o.choice, mask, x0, x1);
        // Any step other than Left or Right ends at o.stop.
        i = step == Step::Left ? o.left : step == Step::Right ? o.right : o.stop;
        break;
      }
    }
  }
}

namespace {

// Rows walked in lockstep so that their dependent load chains overlap.
constexpr size_t kLanes = 16;

// `lanes` rows from r0 walked together `steps` steps, from the root or from start[r].
template <typename T, size_t Lanes>
inline void flat_group(const Tree& t, const ChunkCells<T>& c, size_t r0, size_t lanes, const uint32_t* start,
                       uint32_t steps, uint32_t* out) {
  const FlatNode* flat = t.flat.data();
  uint32_t idx[Lanes];
  const T* row[Lanes];
  for (size_t l = 0; l < Lanes; ++l) {
    // In a partial group the unused lanes repeat row r0, so their loads stay within the chunk.
    // Their results are never written out.
    const size_t r = r0 + (l < lanes ? l : 0);
    idx[l] = start ? start[r] : t.root;
    row[l] = c.cells + r * c.n_cols;
  }
  // Every lane takes exactly `steps` steps. A lane that reaches a leaf early stays there, because
  // leaves point to themselves.
  for (uint32_t s = 0; s < steps; ++s) {
    for (size_t l = 0; l < Lanes; ++l) {
      const FlatNode& nd = flat[idx[l]];
      const uint32_t b = row[l][nd.column];
      uint32_t side = b > nd.threshold ? 1u : 0u;
      side = b == nd.missing_bin ? 2u : side;
      idx[l] = nd.child[side];
    }
  }
  // Only the `lanes` real rows are stored. The final node index is mapped to its payload through
  // flat_payload.
  for (size_t l = 0; l < lanes; ++l) out[r0 + l] = t.flat_payload[idx[l]];
}

template <typename T>
void flat_payloads(const Tree& t, const ChunkCells<T>& c, const uint32_t* start, uint32_t steps, uint32_t* out) {
  const size_t n = c.n_rows;
  size_t r0 = 0;
  // For example, n = 23 gives one group of sixteen, one group of four, and three single rows.
  for (; r0 + kLanes <= n; r0 += kLanes) flat_group<T, kLanes>(t, c, r0, kLanes, start, steps, out);
  // The tail in groups of four, then one by one: a single row walks alone.
  for (; r0 + 4 <= n; r0 += 4) flat_group<T, 4>(t, c, r0, 4, start, steps, out);
  for (; r0 < n; ++r0) flat_group<T, 1>(t, c, r0, 1, start, steps, out);
}

template <typename T>
void oblivious_payloads(const Tree& t, const ChunkCells<T>& c, uint32_t* out) {
  const size_t n = c.n_rows, stride = c.n_cols;
  // Zeroed first because each level doubles the index and adds its bit, column by column across
  // all rows. This gives the same index as walk_row's oblivious branch.
  std::fill(out, out + n, 0u);
  for (size_t l = 0; l < t.level_columns.size(); ++l) {
    const T* col = c.cells + t.level_columns[l];
    const uint32_t threshold = t.level_thresholds[l];
    for (size_t r = 0; r < n; ++r) out[r] = out[r] * 2 + (col[r * stride] > threshold ? 1u : 0u);
  }
}

}  // namespace

template <typename T>
void tree_payloads(const Tree& t, const PackedRuntime& rt, const ChunkCells<T>& c, uint32_t* out) {
  // Oblivious trees come first. A built flat layout is walked `depth` steps from the root. Any
  // other tree falls back to walk_row per row, with the raw row pointer or null.
  if (t.oblivious) return oblivious_payloads(t, c, out);
  if (!t.flat.empty()) return flat_payloads(t, c, nullptr, t.depth, out);
  for (size_t r = 0; r < c.n_rows; ++r)
    out[r] = walk_row(t, rt, c.cells + r * c.n_cols, c.raw ? c.raw + r * c.n_cols : nullptr);
}

// Results from each row's sums of tree outputs: a regression forest's single sum before the
// division, or a boosted runtime's `outputs` raw scores per row (row-major), which go through
// the runtime's link as Model's do.
void finish_sums(const PackedRuntime& rt, const double* acc, size_t n, bool proba, double* out) {
  // Only forest regression reaches this branch, since forest classifiers average their probability
  // rows themselves. For example, four trees summing to 10 give 2.5.
  if (rt.combine == packed::Combine::Forest) {
    const double members = static_cast<double>(rt.trees.size());
    for (size_t r = 0; r < n; ++r) out[r] = acc[r] / members;
  } else if (!rt.classification) {
    link_values(rt.link, acc, n, out);
  } else if (proba) {
    link_probabilities(rt.link, acc, n, rt.outputs, out);
  } else {
    link_labels(rt.link, acc, n, rt.outputs, rt.labels.data(), out);
  }
}

// Boosted raw scores of one row from its payloads: output k starts at base_scores[k] and adds
// trees k, k + K, k + 2K, ... in order.
void boosted_row(const PackedRuntime& rt, const uint32_t* p, double* acc) {
  // acc receives base_scores and then the trees' pre-multiplied leaf values. Only the first
  // min(trees, weights) trees count. With K = 3, tree 4 adds to output 1.
  const size_t outputs = rt.outputs;
  std::copy(rt.base_scores.begin(), rt.base_scores.end(), acc);
  const size_t k = std::min(rt.trees.size(), rt.weights.size());
  if (outputs == 1) {
    double sum = acc[0];
    for (size_t i = 0; i < k; ++i) sum += rt.trees[i].weighted[p[i]];
    acc[0] = sum;
    return;
  }
  for (size_t i = 0, o = 0; i < k; ++i) {
    acc[o] += rt.trees[i].weighted[p[i]];
    if (++o == outputs) o = 0;
  }
}

// Payloads of one row in every tree. Trees of the flat form walk sixteen at a time in lockstep
// (a lone row has no other rows to overlap its load chains with, but its trees are
// independent); the others walk alone.
template <typename T>
void row_payloads(const PackedRuntime& rt, const T* row, const double* raw, uint32_t* out) {
  // Each pass gathers up to sixteen flat trees. Trees without a flat layout are walked at once
  // while gathering, so they do not take a lane. `which` remembers each lane's tree index.
  constexpr size_t kGroup = 16;
  const size_t n_trees = rt.trees.size();
  size_t i = 0;
  while (i < n_trees) {
    size_t lanes = 0;
    uint32_t idx[kGroup], which[kGroup];
    const FlatNode* flat[kGroup];
    uint32_t steps = 0;
    for (; i < n_trees && lanes < kGroup; ++i) {
      const Tree& t = rt.trees[i];
      if (t.flat.empty()) {
        out[i] = walk_row(t, rt, row, raw);
        continue;
      }
      which[lanes] = static_cast<uint32_t>(i);
      flat[lanes] = t.flat.data();
      idx[lanes] = t.root;
      // Lanes step as far as the deepest tree in the group. Shallower trees idle on their
      // self-pointing leaves.
      steps = std::max(steps, t.depth);
      ++lanes;
    }
    for (uint32_t s = 0; s < steps; ++s) {
      for (size_t l = 0; l < lanes; ++l) {
        const FlatNode& nd = flat[l][idx[l]];
        const uint32_t b = row[nd.column];
        uint32_t side = b > nd.threshold ? 1u : 0u;
        side = b == nd.missing_bin ? 2u : side;
        idx[l] = nd.child[side];
      }
    }
    for (size_t l = 0; l < lanes; ++l) out[which[l]] = rt.trees[which[l]].flat_payload[idx[l]];
  }
}

// A few rows, one at a time: every tree's payload, then the same sums as the chunk loop below.
template <typename T>
void predict_few_rows(const PackedRuntime& rt, const ChunkCells<T>& c, bool proba, double* out, Scratch& s) {
  const size_t n_trees = rt.trees.size();
  s.payloads.resize(n_trees);
  uint32_t* p = s.payloads.data();
  const size_t w = rt.width;
  for (size_t r = 0; r < c.n_rows; ++r) {
    row_payloads(rt, c.cells + r * c.n_cols, c.raw ? c.raw + r * c.n_cols : nullptr, p);
    // Probability output uses `width` doubles per row; everything else uses one double per row.
    double* o = proba ? out + r * w : out + r;
    switch (rt.combine) {
      case packed::Combine::Single: {
        const Tree& t = rt.trees.front();
        if (!rt.classification) *o = t.values[p[0]];
        else if (proba) std::copy_n(t.probs.data() + static_cast<size_t>(p[0]) * w, w, o);
        else *o = rt.labels[t.argmax[p[0]]];
        break;
      }
      case packed::Combine::Forest: {
        const double members = static_cast<double>(n_trees);
        if (!rt.classification) {
          double acc = 0.0;
          for (size_t i = 0; i < n_trees; ++i) acc += rt.trees[i].values[p[i]];
          finish_sums(rt, &acc, 1, proba, o);
          break;
        }
        s.acc.assign(w, 0.0);
        for (size_t i = 0; i < n_trees; ++i) {
          const Tree& t = rt.trees[i];
          const size_t k = std::min(w, t.width);
          // Each tree adds only its first min(width, tree width) entries. The sums are divided by
          // the member count before the label is chosen with argmax_total_order.
          for (size_t j = 0; j < k; ++j) s.acc[j] += t.probs[static_cast<size_t>(p[i]) * t.width + j];
        }
        for (double& v : s.acc) v /= members;
        if (proba) std::copy_n(s.acc.data(), w, o);
        else *o = rt.labels[argmax_total_order(s.acc.data(), w)];
        break;
      }
      case packed::Combine::Boosted: {
        s.acc.resize(rt.outputs);
        boosted_row(rt, p, s.acc.data());
        finish_sums(rt, s.acc.data(), 1, proba, o);
        break;
      }
    }
  }
}

// Below this many rows a chunk is walked row by row (the batch loops pay per group of rows).
constexpr size_t kFewRows = 16;

template <typename T>
void predict_chunk(const PackedRuntime& rt, const ChunkCells<T>& c, bool proba, double* out, Scratch& s,
                   const simd::Plan* vec) {
  const size_t n = c.n_rows;
  // Short chunks skip the group loops and the vector setup entirely.
  if (n < kFewRows) return predict_few_rows(rt, c, proba, out, s);
  // The vector plan reads byte cells, so for u16 cells it is dropped at compile time.
  if constexpr (!std::is_same_v<T, uint8_t>) vec = nullptr;
  if (vec) {
    // The blocks are built once per chunk and shared by the vector sums and by every tree's vector
    // top.
    simd::make_blocks(*vec, reinterpret_cast<const uint8_t*>(c.cells), n, s.blocks);
    if (vec->sums) {
      s.acc.resize(n * rt.outputs);
      simd::sum_rows(*vec, s.blocks, n, s.acc.data(), s.tiles);
      finish_sums(rt, s.acc.data(), n, proba, out);
      return;
    }
  }
  s.payloads.resize(n);
  uint32_t* p = s.payloads.data();
  // Payloads of tree i: through its vector top and the flat walk from there, when it has one.
  auto tree_payloads = [&](const Tree& t, const PackedRuntime&, const ChunkCells<T>&, uint32_t* out_p) {
    const size_t i = static_cast<size_t>(&t - rt.trees.data());
    if (vec && vec->walk_trees[i]) {
      s.starts.resize(n);
      simd::walk_tops(*vec->walk_trees[i], s.blocks, c.n_cols, n, s.starts.data());
      flat_payloads(t, c, s.starts.data(), vec->walk_trees[i]->rest, out_p);
      return;
    }
    // The qualified name reaches the namespace function, not this lambda.
    kernels::tree_payloads(t, rt, c, out_p);
  };
  switch (rt.combine) {
    case packed::Combine::Single: {
      const Tree& t = rt.trees.front();
      tree_payloads(t, rt, c, p);
      if (!rt.classification) {
        for (size_t r = 0; r < n; ++r) out[r] = t.values[p[r]];
      } else if (proba) {
        const size_t w = rt.width;
        for (size_t r = 0; r < n; ++r) std::copy_n(t.probs.data() + static_cast<size_t>(p[r]) * w, w, out + r * w);
      } else {
        for (size_t r = 0; r < n; ++r) out[r] = rt.labels[t.argmax[p[r]]];
      }
      return;
    }
    case packed::Combine::Forest: {
      const double members = static_cast<double>(rt.trees.size());
      if (!rt.classification) {
        s.acc.assign(n, 0.0);
        double* acc = s.acc.data();
        for (const Tree& t : rt.trees) {
          tree_payloads(t, rt, c, p);
          const double* v = t.values.data();
          // Each row's sum gathers trees in order, starting from 0, as the header describes for
          // forests.
          for (size_t r = 0; r < n; ++r) acc[r] += v[p[r]];
        }
        finish_sums(rt, acc, n, proba, out);
        return;
      }
      const size_t w = rt.width;
      s.acc.assign(n * w, 0.0);
      double* acc = s.acc.data();
      for (const Tree& t : rt.trees) {
        tree_payloads(t, rt, c, p);
        const size_t tw = t.width, k = std::min(w, tw);
        const double* probs = t.probs.data();
        // This is the general loop below unrolled for two-class trees; the additions and their
        // order are the same.
        if (k == 2 && tw == 2) {
          for (size_t r = 0; r < n; ++r) {
            acc[2 * r] += probs[2 * size_t{p[r]}];
            acc[2 * r + 1] += probs[2 * size_t{p[r]} + 1];
          }
          continue;
        }
        for (size_t r = 0; r < n; ++r)
          for (size_t j = 0; j < k; ++j) acc[r * w + j] += probs[static_cast<size_t>(p[r]) * tw + j];
      }
      // The division happens once, after every tree has been added.
      for (size_t q = 0; q < n * w; ++q) acc[q] /= members;
      if (proba) {
        std::copy_n(acc, n * w, out);
      } else {
        for (size_t r = 0; r < n; ++r) out[r] = rt.labels[argmax_total_order(acc + r * w, w)];
      }
      return;
    }
    case packed::Combine::Boosted: {
      // Output-major sums (output k's rows at acc[k * n ..]), so each tree adds to one
      // contiguous run; several outputs are turned row-major for the link.
      const size_t outputs = rt.outputs;
      s.acc.resize(n * outputs);
      double* acc = s.acc.data();
      for (size_t o = 0; o < outputs; ++o) std::fill_n(acc + o * n, n, rt.base_scores[o]);
      const size_t k = std::min(rt.trees.size(), rt.weights.size());
      // Tree i adds to output i mod K. With K = 2 and n = 3, output 1 of row 1 sits at acc[4] and
      // moves to rows[3] below.
      for (size_t i = 0, o = 0; i < k; ++i) {
        const Tree& t = rt.trees[i];
        tree_payloads(t, rt, c, p);
        const double* wv = t.weighted.data();
        double* a = acc + o * n;
        for (size_t r = 0; r < n; ++r) a[r] += wv[p[r]];
        if (++o == outputs) o = 0;
      }
      // With one output, output-major and row-major are the same layout.
      if (outputs == 1) return finish_sums(rt, acc, n, proba, out);
      s.rows.resize(n * outputs);
      for (size_t o = 0; o < outputs; ++o)
        for (size_t r = 0; r < n; ++r) s.rows[r * outputs + o] = acc[o * n + r];
      finish_sums(rt, s.rows.data(), n, proba, out);
      return;
    }
  }
}

// Explicit instantiations for the two cell widths that input conversion produces.
template uint32_t walk_row<uint8_t>(const Tree&, const PackedRuntime&, const uint8_t*, const double*);
template uint32_t walk_row<uint16_t>(const Tree&, const PackedRuntime&, const uint16_t*, const double*);
template void tree_payloads<uint8_t>(const Tree&, const PackedRuntime&, const ChunkCells<uint8_t>&, uint32_t*);
template void tree_payloads<uint16_t>(const Tree&, const PackedRuntime&, const ChunkCells<uint16_t>&, uint32_t*);
template void predict_chunk<uint8_t>(const PackedRuntime&, const ChunkCells<uint8_t>&, bool, double*, Scratch&,
                                     const simd::Plan*);
template void predict_chunk<uint16_t>(const PackedRuntime&, const ChunkCells<uint16_t>&, bool, double*, Scratch&,
                                      const simd::Plan*);

}  // namespace kestrune::kernels
