/*
 * Maps a categorical column's dictionary codes to dense category numbers, merging codes whose
 * texts are equal, and sums targets per category. column_categories must run first;
 * category_targets and ColumnCategories::of_row read its of_code table.
 */
#include "data/category_groups.h"

#include <string_view>
#include <unordered_map>

namespace kestrune {

ColumnCategories column_categories(const CategoricalColumn& col, size_t n_rows) {
  ColumnCategories out;
  if (col.codes.empty()) return out;
  // Marks codes that no scanned cell has used yet; the skip below relies on it, and the final pass
  // turns what remains into kNone.
  constexpr uint32_t kUnseen = ColumnCategories::kNone - 1;
  out.of_code.assign(col.dictionary.size(), kUnseen);
  std::unordered_map<std::string_view, uint32_t> by_text;
  for (size_t r = 0; r < n_rows; ++r) {
    const auto code = static_cast<uint32_t>(col.codes[r]);
    // Codes past the dictionary (number or missing cells) and codes already mapped are skipped, so
    // the string lookup runs once per distinct code.
    if (code >= out.of_code.size() || out.of_code[code] != kUnseen) continue;
    const std::string& text = col.dictionary[code];
    // Keys are views into the dictionary. Example: dictionary {"a", "b", "a"} with cells 2, 1, 0
    // gives code 2 category 0, code 1 category 1, and code 0 category 0, because its text is
    // already known.
    auto [it, fresh] = by_text.try_emplace(text, static_cast<uint32_t>(out.texts.size()));
    if (fresh) out.texts.push_back(&text);
    out.of_code[code] = it->second;
  }
  for (uint32_t& k : out.of_code)
    if (k == kUnseen) k = ColumnCategories::kNone;
  return out;
}

CategoryTargets category_targets(const CategoricalColumn& col, const ColumnCategories& categories,
                                 const double* targets, size_t n_rows) {
  CategoryTargets out;
  out.sum.assign(categories.size(), 0.0);
  out.count.assign(categories.size(), 0);
  for (size_t r = 0; r < n_rows; ++r) {
    const uint32_t k = categories.of_row(col, r);
    if (k == ColumnCategories::kNone) continue;
    out.sum[k] += targets[r];
    ++out.count[k];
  }
  return out;
}

double mean_of(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace kestrune
