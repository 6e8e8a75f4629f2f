// How much of the target a categorical column explains, and a shuffled copy of a column to
// measure what the same number of categories explains by chance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/categorical_input.h"

namespace kestrune {

// Column `column` with its cells permuted as the canary copy `copy` of that column is (the
// seeded generator with seed column ^ (copy << 32) ^ (rows << 16) ^ 0xA11CE5EED); its
// dictionary is unchanged.
CategoricalColumn shuffled_feature_column(const CategoricalColumns& columns, uint64_t column, uint32_t copy);
// A copy of every column with `column` shuffled as above.
CategoricalColumns shuffled_feature_rows(const CategoricalColumns& columns, uint64_t column, uint32_t copy);

// Between-category variance of the smoothed category means: over the first
// min(rows, targets) cells, the targets of text cells grouped by category (sum S_k, count
// n_k); with prior = the mean of all targets and d_k = (s * prior + S_k) / (s + n_k) - prior,
// the sum of n_k * d_k^2 in ascending category order, divided by the number of targets.
// 0 with no rows, no targets or no category.
double category_signal_strength(const CategoricalColumn& col, size_t n_rows, const std::vector<double>& targets,
                                double smoothing);
double category_signal_strength(const CategoricalColumns& columns, const std::vector<double>& targets,
                                uint64_t column, double smoothing);
// category_signal_strength of shuffled_feature_column(columns, column, copy), without copying
// the column.
double shuffled_signal_strength(const CategoricalColumns& columns, const std::vector<double>& targets,
                                uint64_t column, uint32_t copy, double smoothing);

}  // namespace kestrune
