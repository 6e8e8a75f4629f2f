// Binning of raw row values with AVX-512: the first boundary whose upper bound is >= v, found
// as the count of bounds below v in two vector steps.
//
//   group      eight consecutive bounds (the list padded with +inf to whole groups)
//   splitter   the last bound of a group: a group lies wholly below v when its splitter does
//
// count = 8 * (splitters below v) + (bounds below v in the next group), so the bin is
// bins[count], bins[size] being the last bound's bin: exactly the in-order scan's answer for
// ascending bounds. Numeric features with at most 128 ascending bounds qualify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "data/row_batch.h"
#include "data/table_access.h"

namespace kestrune::simd {

struct FastBinner {
  alignas(64) double splitter[16] = {};
  alignas(64) double bounds[136] = {};
  uint16_t bins[137] = {};
  uint16_t missing = 0;
  bool binary = false;
};

// Binners of every column, or null when some column does not qualify or the processor lacks
// the instructions.
std::shared_ptr<const std::vector<FastBinner>> make_fast_binners(const std::vector<FeaturePreprocessing>& columns);

// Cells of rows [r0, r1) of a rectangular batch (column k read from batch column cols[k]).
void bin_rows(const std::vector<FastBinner>& binners, const RowBatch& rows, const size_t* cols, size_t r0, size_t r1,
              uint8_t* cells);

}  // namespace kestrune::simd
