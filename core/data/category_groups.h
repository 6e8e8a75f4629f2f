// The categories of one input column and the targets grouped by them: the counting that
// fitting, the Fisher ranks and the signal strength share.
//
// A column's dictionary may hold a text twice or texts no cell uses, so its codes are first
// mapped to categories: one string lookup per distinct code a cell uses, then plain array
// reads per cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data/categorical_input.h"

namespace kestrune {

struct ColumnCategories {
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> of_code;          // per dictionary code: its category, kNone when no cell uses it
  std::vector<const std::string*> texts;  // per category, in order of first appearance (into the dictionary)

  size_t size() const { return texts.size(); }
  // Category of cell r, kNone for a number or missing cell.
  uint32_t of_row(const CategoricalColumn& col, size_t r) const {
    if (col.codes.empty()) return kNone;
    const auto code = static_cast<uint32_t>(col.codes[r]);  // kNotText wraps to a value beyond of_code
    return code < of_code.size() ? of_code[code] : kNone;
  }
};

// The first n_rows cells of a checked column (validate_columns).
ColumnCategories column_categories(const CategoricalColumn& col, size_t n_rows);

// Per category: the sum of the targets of its cells, added in row order, and their count.
struct CategoryTargets {
  std::vector<double> sum;
  std::vector<uint64_t> count;
};
CategoryTargets category_targets(const CategoricalColumn& col, const ColumnCategories& categories,
                                 const double* targets, size_t n_rows);

// Arithmetic mean, the values added in order; 0 for none.
double mean_of(const std::vector<double>& values);

}  // namespace kestrune
