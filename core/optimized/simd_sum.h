// Vector kernel for summed regression trees (boosting, regression forests) on processors with
// AVX-512 VBMI: 64 rows at a time, every tree walked by byte shuffles, the rows' sums kept in
// registers across all trees.
//
// Glossary
//   complete layout  a tree of depth D <= 7 padded to the full binary tree: node i has
//                    children 2i+1 (not greater) and 2i+2 (greater); after D steps a row's
//                    index minus 2^D - 1 is its leaf. A leaf above the last level becomes
//                    "pass-through" nodes (threshold 255: every row goes left) down to it.
//   high             a missing cell is rewritten to 255, above every bin; "bin > threshold
//                    and bin <= high" sends a row right, so high = 255 sends missing rows
//                    right and 254 sends them left
//   level columns    the distinct columns tested on one level; a row's cell is picked from
//                    them by comparing its node's column
//   stop             a split whose missing rows take its own value (direction Node): such a
//                    row keeps walking (right), but the first stop on its way is remembered
//                    and its value replaces the leaf's
//
// A model qualifies when every cell fits a byte below 255 and every summed tree is binary and
// axis-aligned (or oblivious) with depth <= 7. Sums are formed exactly as the scalar loop
// forms them: init, then + (weight * value) per tree in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "optimized/packed.h"

namespace kestrune::simd {

struct SumTree {
  uint32_t depth = 0;
  alignas(64) uint8_t column[128] = {};
  alignas(64) uint8_t threshold[128] = {};
  alignas(64) uint8_t high[128] = {};
  alignas(64) uint8_t stop[128] = {};  // 0xFF at a stop, else 0
  alignas(64) double leaf[128] = {};  // added to the row's sum
  alignas(64) double stop_value[128] = {};  // added instead, per stop node
  bool has_stops = false;
  uint32_t level_begin[9] = {};       // level l's columns: level_columns[level_begin[l] .. level_begin[l + 1])
  std::vector<uint8_t> level_columns;
};

struct SumPlan {
  std::vector<SumTree> trees;
  double init = 0.0;  // boosting: base score; forests: 0
  std::vector<uint8_t> missing_code;
  size_t n_cols = 0;
};

// Whether this processor runs the kernel.
bool supported();

// The plan for a Boosted or regression Forest runtime, or null when it does not qualify.
std::shared_ptr<const SumPlan> build_sum_plan(const packed::PackedRuntime& rt);

// Sums of n_rows rows of byte cells (row-major, n_cols per row) into sums[0 .. n_rows).
// Requires supported().
void sum_rows(const SumPlan& plan, const uint8_t* cells, size_t n_rows, double* sums);

}  // namespace kestrune::simd
