// Prediction loops over one chunk of converted rows.
//
// A chunk's rows are walked tree by tree: each tree gives every row a payload, and the
// payloads are folded into the row's result in tree order, with the very additions Model
// makes (forests: 0 + t0 + t1 + ... then / count; boosting, per output k of K:
// base_k + w_k*t_k + w_{k+K}*t_{k+K} + ...; the products w*t are taken once per leaf, which
// gives the same bits), and boosted scores go through the model's link (loss/link.h). So a
// row's result never depends on which chunk it is in, nor on the thread that walks it.
//
// Tree walks, fastest first:
//   vector     with AVX-512 VBMI, 64 rows through a tree's first eight levels (simd_trees.h),
//              then the flat walk from there; summed models keep the sums in registers
//   flat       axis-aligned binary trees: rows in lockstep groups, a fixed `depth` steps of
//              child[missing ? 2 : bin > threshold] (leaves point to themselves); a lone row
//              walks sixteen trees in lockstep instead
//   oblivious  one bit per level
//   walk_row   the naive twin: any node kind, one row at a time (oblique, multiway)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "optimized/packed.h"
#include "optimized/simd_trees.h"

namespace kestrune::kernels {

template <typename T>
struct ChunkCells {
  const T* cells = nullptr;   // row-major, n_cols per row
  const double* raw = nullptr;  // row-major raw values (oblique columns only), or null
  size_t n_rows = 0;
  size_t n_cols = 0;
};

// Payload of one row (the reference walk).
template <typename T>
uint32_t walk_row(const packed::Tree& t, const packed::PackedRuntime& rt, const T* row, const double* raw);

// Payload of every chunk row for one tree.
template <typename T>
void tree_payloads(const packed::Tree& t, const packed::PackedRuntime& rt, const ChunkCells<T>& c, uint32_t* out);

// Per-thread buffers of the chunk loop.
struct Scratch {
  std::vector<uint32_t> payloads;
  std::vector<uint32_t> starts;
  std::vector<double> acc;
  std::vector<double> rows;   // boosted scores of several outputs, row-major
  std::vector<double> tiles;  // the vector sums between tiles of trees
  simd::Blocks blocks;
};

// Results of every chunk row: predictions (out[r]) or probability rows (out[r * width ..]).
// `vec`: the runtime's vector plan (byte cells only), or null for the scalar loops alone.
template <typename T>
void predict_chunk(const packed::PackedRuntime& rt, const ChunkCells<T>& c, bool proba, double* out, Scratch& s,
                   const simd::Plan* vec = nullptr);

}  // namespace kestrune::kernels
