// Rank binning of numeric columns, shared by the table builder and the public binning
// functions declared in table.h.
//
// Glossary
//   key        total_order_ukey(v): an unsigned integer whose order is the IEEE total order;
//              equal keys are bitwise-equal values
//   N, D, B    non-NaN values, distinct values among them, bins in use
//   run        the occurrences of one distinct value in sorted order; its start s is the
//              number of values below it, its index g the number of distinct values below it
//   x_b        for b = 1 .. B-1, the largest key whose bin is below b. Bins never decrease
//              along the sorted order, so the bin of a key is the number of x_b below it:
//              one branchless search over at most 127 keys per row.
//
// Finding x_b needs no full sort in the common case. Auto: x_b is the value at sorted
// position ceil(b*N/B) - 1, an order statistic (radix selection, O(N)). Fixed: x_b is the
// distinct value of index ceil(b*(D-1)/(B-1)) - 1 (a hash table when D <= 128, a radix sort
// of the keys otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/table.h"

namespace kestrune::binning {

struct BinPlan {
  std::vector<uint64_t> thresholds;  // x_1 .. x_{B-1}, padded with UINT64_MAX to a power of two (>= 128)
  std::vector<NumericBinBoundary> boundaries;
  uint16_t largest_bin = 0;  // largest bin any non-NaN value takes (0 when none)
  uint64_t non_missing = 0;  // N
};

// Reusable work buffers (one per worker), so large columns do not fault fresh pages each time.
struct Scratch {
  std::vector<uint64_t> keys;
  std::vector<uint64_t> other;
};

BinPlan plan_numeric_bins(std::span<const double> values, NumericBins bins, Scratch* scratch = nullptr);

// out[r] = bin of values[r] under the plan; NaN rows take `missing`.
void apply_plan(const BinPlan& plan, std::span<const double> values, uint16_t missing, uint8_t* out);
void apply_plan(const BinPlan& plan, std::span<const double> values, uint16_t missing, uint16_t* out);

// The numeric binned column of values (U8 when every row's bin fits, else U16), filling
// `boundaries` when given.
BinnedFeatureColumn bin_numeric_column(std::span<const double> values, NumericBins bins,
                                       std::vector<NumericBinBoundary>* boundaries, Scratch* scratch = nullptr);

// Every value is NaN, +0.0 or +1.0 (an empty column counts).
bool is_dense_binary_compatible(std::span<const double> values);
// Boolean codes: +1.0 -> 1, +0.0 -> 0, NaN -> 2. Only for binary-compatible values.
void boolean_codes(std::span<const double> values, uint8_t* out);

}  // namespace kestrune::binning
