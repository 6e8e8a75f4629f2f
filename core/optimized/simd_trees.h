// Vector kernels for binary trees on processors with AVX-512 VBMI: 64 rows at a time, the
// first levels of every tree walked by byte shuffles.
//
// Glossary
//   block            64 rows of a chunk transposed to one 64-byte vector per column, missing
//                    cells rewritten to 255 (above every bin)
//   complete top     the first D <= 8 levels of a tree padded to the full binary tree: node i
//                    has children 2i+1 (not greater) and 2i+2 (greater); after D steps a row's
//                    index minus 2^D - 1 is its frontier slot (byte arithmetic: at D = 8 the
//                    index wraps, and the difference is still the slot). A leaf above level D
//                    becomes "pass-through" nodes (threshold 255: every row goes left) down to
//                    it. Levels 0 to 6 (nodes below 127) are looked up from two registers, the
//                    eighth level (nodes 127 to 254) from four.
//   high             "cell > threshold and cell <= high" sends a row right: high = 255 sends
//                    missing rows right, 254 left
//   level columns    the distinct columns tested on one level; a row's cell is picked from
//                    them by comparing its node's column
//   stop             a split whose missing rows take its own answer (direction Node): such a
//                    row keeps walking, but the first stop on its way is remembered and wins
//   frontier         the packed node a row at frontier slot k has reached
//
// Two uses:
//   sums     boosting and regression forests whose trees all fit in the complete top: each
//            row's sum stays in registers across a tile of trees (init, then + leaf per tree
//            in order: the additions Model makes). Boosting of K outputs sums one output at
//            a time over its own trees (k, k + K, ...): the same additions in the same order.
//            Tiles of trees go over every block of a chunk, so a tile's tables are read from
//            the core's own cache rather than once per block from memory (1000 depth-8 trees
//            hold about 3 MB of tables). Measured on an idle machine: 10 classes, 1000
//            depth-8 trees, 1.49 ns per row and tree on one thread.
//   payloads any axis-aligned binary tree: the complete top, then the scalar fixed-step walk
//            (kernels.cpp) from the frontier for the remaining levels
// A model qualifies when every cell fits a byte below 255 and it has at most 255 columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "optimized/packed.h"

namespace kestrune::simd {

inline constexpr uint32_t kMaxTopLevels = 8;

struct CompleteTop {
  uint32_t depth = 0;
  alignas(64) uint8_t column[256] = {};
  alignas(64) uint8_t threshold[256] = {};
  alignas(64) uint8_t high[256] = {};
  alignas(64) uint8_t stop[256] = {};  // 0xFF at a stop, else 0
  bool has_stops = false;
  uint32_t level_begin[kMaxTopLevels + 1] = {};  // level l's columns: level_columns[level_begin[l] .. level_begin[l + 1])
  std::vector<uint8_t> level_columns;
  uint32_t frontier[256] = {};
  uint32_t stop_node[256] = {};  // the stop leaf of a stop split
};

struct SumTree {
  CompleteTop top;
  alignas(64) double leaf[256] = {};        // per frontier slot (always a leaf here)
  alignas(64) double stop_value[256] = {};  // per stop split
};

struct WalkTree {
  CompleteTop top;
  uint32_t rest = 0;  // fixed steps of the flat walk from the frontier
};

struct Plan {
  size_t n_cols = 0;
  std::vector<uint8_t> missing_code;
  // Summed models whose every tree fits the top: `outputs` sums per row, sum k starting at
  // inits[k] and adding sum_trees[k], sum_trees[k + outputs], ...
  bool sums = false;
  size_t outputs = 1;
  std::vector<double> inits;
  std::vector<SumTree> sum_trees;
  // Per tree of the runtime: its top, or null.
  std::vector<std::unique_ptr<WalkTree>> walk_trees;
};

// Whether this processor runs the kernels.
bool supported();

// The plan of a runtime, or null when it does not qualify.
std::shared_ptr<const Plan> build_plan(const packed::PackedRuntime& rt);

// A chunk's rows in blocks.
struct Blocks {
  size_t n_blocks = 0;
  std::vector<uint8_t> cells;    // block b, column k: cells[(b * n_cols + k) * 64 ..]
  std::vector<uint8_t> missing;  // per block: whether some cell is missing
};
void make_blocks(const Plan& plan, const uint8_t* cells, size_t n_rows, Blocks& out);

// Sums of every row (plan.sums) into sums[0 .. n_rows * outputs), row-major; `scratch` holds
// the sums between tiles.
void sum_rows(const Plan& plan, const Blocks& blocks, size_t n_rows, double* sums, std::vector<double>& scratch);

// Frontier node of every row for one tree (then walked on by the caller).
void walk_tops(const WalkTree& tree, const Blocks& blocks, size_t n_cols, size_t n_rows, uint32_t* nodes);

}  // namespace kestrune::simd
