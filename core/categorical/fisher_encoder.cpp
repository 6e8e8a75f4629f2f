/*
 * Fits and applies the Fisher encoding. fit computes each categorical column's smoothed target
 * mean per category, and fisher_ranks turns those means into dense ranks held in one spec per
 * column. transform_rows copies the passthrough columns and then replaces each category by its
 * stored rank.
 */
#include "categorical/fisher_encoder.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "common/float_order.h"
#include "data/category_groups.h"

namespace kestrune {

std::map<std::string, double, std::less<>> fisher_ranks(const std::vector<const std::string*>& texts,
                                                        const std::vector<double>& means) {
  std::vector<uint32_t> order(texts.size());
  std::iota(order.begin(), order.end(), 0u);
  // Equal means fall back to text order, so the ranks do not depend on the order in which
  // categories were first seen. Example: texts x, y, z with means 0.5, 0.1, 0.5 give y=0, x=1,
  // z=2.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int by_mean = total_compare(means[a], means[b]);
    return by_mean != 0 ? by_mean < 0 : *texts[a] < *texts[b];
  });
  std::map<std::string, double, std::less<>> ranks;
  // The rank is the sorted position k; if a text repeats, emplace keeps its first rank.
  for (size_t k = 0; k < order.size(); ++k) ranks.emplace(*texts[order[k]], static_cast<double>(k));
  return ranks;
}

FisherEncoder FisherEncoder::fit(const CategoricalColumns& columns, const std::vector<double>& targets,
                                 std::vector<std::string> column_names, const std::vector<uint64_t>& categorical,
                                 const std::map<uint64_t, double>& smoothing, double target_smoothing) {
  FisherEncoder enc;
  enc.raw_column_count = columns.n_cols();
  enc.column_names = std::move(column_names);
  enc.passthrough = passthrough_columns(columns.n_cols(), categorical);
  const double prior = mean_of(targets);
  // Rows beyond either the columns or the targets are ignored.
  const size_t n = std::min(columns.n_rows, targets.size());
  for (uint64_t c : categorical) {
    const auto it = smoothing.find(c);
    const double s = it != smoothing.end() ? it->second : target_smoothing;
    const CategoricalColumn& col = columns.columns[c];
    const ColumnCategories categories = column_categories(col, n);
    const CategoryTargets groups = category_targets(col, categories, targets.data(), n);
    std::vector<double> means(categories.size());
    for (size_t k = 0; k < categories.size(); ++k)
      means[k] = (groups.sum[k] + s * prior) / (s + static_cast<double>(groups.count[k]));
    enc.specs.push_back({c, fisher_ranks(categories.texts, means)});
  }
  return enc;
}

std::vector<uint64_t> FisherEncoder::encoded_layout() const {
  std::vector<uint64_t> out(passthrough);
  for (const FisherFeatureSpec& spec : specs) out.push_back(spec.column);
  return out;
}

Result<EncodedColumns, TableCategoricalError> FisherEncoder::transform_rows(const CategoricalColumns& columns) const {
  if (auto ok = validate_columns(columns, /*allow_empty=*/true); !ok) return Err(std::move(ok).error());
  const size_t n = columns.n_rows;
  EncodedColumns out;
  out.n_rows = n;
  out.width = encoded_width();
  // The width is set first, so an empty input still reports the encoded width. The column count is
  // only checked when there are rows.
  if (n == 0) return out;
  if (columns.n_cols() != raw_column_count) return Err(TableCategoricalError::column_mismatch());
  out.values.resize(n * out.width);
  size_t pos = 0;
  for (uint64_t c : passthrough) write_passthrough(columns.columns[c], n, out.column(pos++));
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (const FisherFeatureSpec& spec : specs) {
    const CategoricalColumn& col = columns.columns[spec.column];
    // A text the fit never saw maps to NaN, the value the model reads as missing.
    const std::vector<double> per_code = values_per_code(col, [&](const std::string& text) {
      auto it = spec.ranks.find(text);
      return it != spec.ranks.end() ? it->second : kNaN;
    });
    write_mapped(col, n, per_code, kNaN, out.column(pos++));
  }
  return out;
}

}  // namespace kestrune
