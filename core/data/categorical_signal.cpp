/*
 * Measures how much of a target a categorical column explains, and builds shuffled canary copies
 * of a column so that strength can be compared with what chance gives. A shuffled copy gathers
 * cells through canary_permutation, seeded from the row count, the copy and the column, so
 * shuffled_feature_column and shuffled_signal_strength see the same cell order for the same
 * arguments. signal_strength groups targets by category through column_categories. It then adds
 * the count-weighted squared gaps between smoothed category means and the overall mean.
 */
#include "data/categorical_signal.h"

#include <algorithm>
#include <numeric>

#include "data/category_groups.h"
#include "data/table.h"

namespace kestrune {

namespace {

template <typename T>
std::vector<T> permuted(const std::vector<T>& items, const std::vector<uint32_t>& perm) {
  // A column whose codes or values vector is empty keeps it empty instead of reading from it;
  // otherwise every entry of perm must index into items.
  if (items.empty()) return {};
  std::vector<T> out(perm.size());
  for (size_t i = 0; i < perm.size(); ++i) out[i] = items[perm[i]];
  return out;
}

}  // namespace

CategoricalColumn shuffled_feature_column(const CategoricalColumns& columns, uint64_t column, uint32_t copy) {
  const CategoricalColumn& col = columns.columns[column];
  // Shuffling the cells equals gathering them through the shuffled identity (canary.h).
  const std::vector<uint32_t> perm = canary_permutation(columns.n_rows, copy, static_cast<uint32_t>(column));
  CategoricalColumn out;
  // Only cells move: codes still point into the same dictionary, so no remapping is needed.
  out.dictionary = col.dictionary;
  out.codes = permuted(col.codes, perm);
  out.values = permuted(col.values, perm);
  return out;
}

CategoricalColumns shuffled_feature_rows(const CategoricalColumns& columns, uint64_t column, uint32_t copy) {
  // Every column is copied, then the one shuffled column replaces its copy.
  CategoricalColumns out = columns;
  out.columns[column] = shuffled_feature_column(columns, column, copy);
  return out;
}

namespace {

// The signal strength of the column read through `perm` (cell i is the column's cell perm[i]),
// or as it is without one.
double signal_strength(const CategoricalColumn& col, size_t n_rows, const std::vector<double>& targets,
                       double smoothing, const std::vector<uint32_t>* perm) {
  if (n_rows == 0 || targets.empty()) return 0.0;
  // Only the first n cells are paired with targets; cells or targets past that are never grouped.
  const size_t n = std::min(n_rows, targets.size());
  // Categories of every cell a permuted read can reach; those it does not reach count 0.
  const ColumnCategories categories = column_categories(col, perm ? n_rows : n);
  if (categories.size() == 0) return 0.0;
  std::vector<double> sum(categories.size(), 0.0);
  std::vector<uint64_t> count(categories.size(), 0);
  for (size_t i = 0; i < n; ++i) {
    // Target i is paired with the category of source cell perm[i]; number and missing cells map to
    // kNone and are skipped.
    const uint32_t k = categories.of_row(col, perm ? (*perm)[i] : i);
    if (k == ColumnCategories::kNone) continue;
    sum[k] += targets[i];
    ++count[k];
  }
  const double prior = mean_of(targets);
  std::vector<uint32_t> order(categories.size());
  std::iota(order.begin(), order.end(), 0u);
  // Adding in text order, not first-appearance order, makes the floating-point sum independent of
  // which cell a category first showed up in, so a shuffled read of the same categories adds in
  // the same order.
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return *categories.texts[a] < *categories.texts[b]; });
  double total = 0.0;
  for (uint32_t k : order) {
    if (count[k] == 0) continue;
    const double n_k = static_cast<double>(count[k]);
    // Example: smoothing 2, prior 0.5, a category with 3 targets summing to 3 gives (1 + 3) / 5 =
    // 0.8, so d = 0.3 and the term is 3 * 0.09 = 0.27.
    const double d = (smoothing * prior + sum[k]) / (smoothing + n_k) - prior;
    total += n_k * d * d;
  }
  return total / static_cast<double>(targets.size());
}

}  // namespace

double category_signal_strength(const CategoricalColumn& col, size_t n_rows, const std::vector<double>& targets,
                                double smoothing) {
  return signal_strength(col, n_rows, targets, smoothing, nullptr);
}

double shuffled_signal_strength(const CategoricalColumns& columns, const std::vector<double>& targets,
                                uint64_t column, uint32_t copy, double smoothing) {
  // Same permutation as shuffled_feature_column, read through a pointer so the column itself is
  // never copied.
  const std::vector<uint32_t> perm = canary_permutation(columns.n_rows, copy, static_cast<uint32_t>(column));
  return signal_strength(columns.columns[column], columns.n_rows, targets, smoothing, &perm);
}

double category_signal_strength(const CategoricalColumns& columns, const std::vector<double>& targets,
                                uint64_t column, double smoothing) {
  return category_signal_strength(columns.columns[column], columns.n_rows, targets, smoothing);
}

}  // namespace kestrune
