/*
 * Fits the table categorical encoder and applies it to columns. fit checks the inputs and picks
 * the categorical columns. It then records, per column, either the distinct texts (dummy) or a
 * smoothed target mean per text (target). transform_rows checks a table against the fitted names
 * and column count, allocates one zeroed column-major array of n_rows × encoded_width, and fills
 * it block by block: passthrough, then dummy, then target. A running position keeps the blocks in
 * encoded_layout order. The writers map each dictionary code to its encoded value once, then fill
 * the cells by array lookup.
 */
#include "data/categorical_encoder.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "common/system_memory.h"
#include "data/category_groups.h"

namespace kestrune {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Without a figure from the system: a bound that only keeps the sizes inside the address space.
constexpr uint64_t kUnknownMemory = uint64_t{1} << 47;

// The memory check of dummy blocks: the widest block names the column.
Result<Unit, TableCategoricalError> check_dummy_memory(const TableCategoricalEncoder& encoder, size_t n_rows,
                                                       double extra_bytes_per_cell) {
  // Only dummy encoding triggers the check. When it runs, the estimate still counts every encoded
  // column, passthrough and target included.
  if (encoder.dummy_specs.empty()) return Unit{};
  const uint64_t available = available_memory_bytes().value_or(kUnknownMemory);
  // Computed in double so a large product cannot wrap. Example: 1,000,000 rows × 1,001 columns × 8
  // bytes, with no extra, is about 8.0e9 bytes.
  const double needed = static_cast<double>(n_rows) * static_cast<double>(encoder.encoded_width()) *
                        (sizeof(double) + extra_bytes_per_cell);
  if (needed <= static_cast<double>(available)) return Unit{};
  const DummyFeatureSpec* widest = &encoder.dummy_specs.front();
  // The strict comparison keeps the first of several equally wide specs.
  for (const DummyFeatureSpec& spec : encoder.dummy_specs)
    if (spec.categories.size() > widest->categories.size()) widest = &spec;
  return Err(TableCategoricalError::encoded_table_too_large(raw_column_name(encoder.column_names, widest->column),
                                                            widest->categories.size(), n_rows, needed,
                                                            static_cast<double>(available)));
}

// per_code[i] = the position of dictionary[i] among `categories`, or categories.size().
std::vector<uint32_t> dummy_slots(const CategoricalColumn& col, const std::vector<std::string>& categories) {
  std::unordered_map<std::string_view, uint32_t> slot_of;
  slot_of.reserve(categories.size());
  // try_emplace keeps the first position if a text repeats. The keys are views into `categories`,
  // which outlives the map within this call.
  for (size_t k = 0; k < categories.size(); ++k) slot_of.try_emplace(categories[k], static_cast<uint32_t>(k));
  // Dictionary entries that are not among the fitted categories, such as texts unseen at fitting,
  // default to the unmatched slot K.
  std::vector<uint32_t> slots(col.dictionary.size(), static_cast<uint32_t>(categories.size()));
  for (size_t i = 0; i < col.dictionary.size(); ++i)
    if (auto it = slot_of.find(col.dictionary[i]); it != slot_of.end()) slots[i] = it->second;
  return slots;
}

// A dummy block of K + 1 columns starting at `block` (already zero): one 1.0 per row.
void write_dummy(const CategoricalColumn& col, size_t n_rows, const std::vector<std::string>& categories,
                 double* block) {
  const auto unmatched = static_cast<uint32_t>(categories.size());
  if (col.codes.empty()) {
    // With no codes there is no text cell, so every row's 1.0 goes to the unmatched column, which
    // starts at K * n_rows.
    std::fill(block + unmatched * n_rows, block + (unmatched + 1) * n_rows, 1.0);
    return;
  }
  const std::vector<uint32_t> slots = dummy_slots(col, categories);
  const int32_t* codes = col.codes.data();
  for (size_t r = 0; r < n_rows; ++r) {
    const auto code = static_cast<uint32_t>(codes[r]);
    // kNotText (-1) cast to uint32_t is 4294967295, never below slots.size(), so number and
    // missing cells reach the unmatched slot without their own branch.
    const uint32_t slot = code < slots.size() ? slots[code] : unmatched;
    // Slot k's column starts at k * n_rows. Example: n_rows 3, row 1 in slot 2 writes block[7].
    block[slot * n_rows + r] = 1.0;
  }
}

}  // namespace

std::vector<double> EncodedColumns::row(size_t r) const {
  std::vector<double> out(width);
  // Gathers with stride n_rows, one read per encoded column.
  for (size_t j = 0; j < width; ++j) out[j] = values[j * n_rows + r];
  return out;
}

RowBatch EncodedColumns::into_batch() && {
  // Rvalue-qualified: values is moved out, so this object's values are left moved-from.
  return RowBatch::owned_column_major(std::move(values), n_rows, width);
}

std::string raw_column_name(const std::vector<std::string>& column_names, uint64_t column) {
  if (column < column_names.size()) return column_names[column];
  // Example: column 7 with no name given yields "f7".
  return "f" + std::to_string(column);
}

Result<Unit, TableCategoricalError> check_fit_inputs(const CategoricalColumns& columns,
                                                     const std::vector<double>& targets, double target_smoothing,
                                                     const std::map<uint64_t, double>& overrides) {
  // Column checks come first, so an empty or ragged table is reported before a target length
  // mismatch.
  if (auto ok = validate_columns(columns); !ok) return ok;
  if (columns.n_rows != targets.size())
    return Err(TableCategoricalError::target_length_mismatch(columns.n_rows, targets.size()));
  if (!valid_target_smoothing(target_smoothing))
    return Err(TableCategoricalError::invalid_target_smoothing(target_smoothing));
  // Only override values are checked. A key takes effect only when fit later looks up a
  // categorical column it names.
  for (const auto& [column, s] : overrides)
    if (!valid_target_smoothing(s)) return Err(TableCategoricalError::invalid_target_smoothing(s));
  return Unit{};
}

Result<std::vector<uint64_t>, TableCategoricalError> resolve_categorical_features(
    const CategoricalColumns& columns, const std::optional<std::vector<uint64_t>>& features) {
  std::vector<uint64_t> out;
  if (features) {
    // Every index is checked in the caller's order before sorting, so the first bad one is
    // reported.
    for (uint64_t c : *features)
      if (c >= columns.n_cols()) return Err(TableCategoricalError::invalid_feature_index(c, columns.n_cols()));
    out = *features;
    std::sort(out.begin(), out.end());
    // Example: {3, 1, 3} becomes {1, 3}.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  for (size_t c = 0; c < columns.n_cols(); ++c) {
    const std::vector<int32_t>& codes = columns.columns[c].codes;
    // validate_columns lets codes run longer than n_rows, so only the first n_rows codes are
    // looked at.
    const size_t n = std::min(codes.size(), columns.n_rows);
    // A column with a dictionary whose codes are all kNotText has no text cell and stays
    // passthrough.
    if (std::any_of(codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(n), [](int32_t k) { return k >= 0; }))
      out.push_back(c);
  }
  return out;
}

std::vector<uint64_t> passthrough_columns(size_t n_cols, const std::vector<uint64_t>& categorical) {
  std::vector<uint64_t> out;
  for (uint64_t c = 0; c < n_cols; ++c)
    if (!std::binary_search(categorical.begin(), categorical.end(), c)) out.push_back(c);
  return out;
}

std::vector<std::string> distinct_categories(const CategoricalColumns& columns, uint64_t column) {
  const ColumnCategories categories = column_categories(columns.columns[column], columns.n_rows);
  std::vector<std::string> out;
  out.reserve(categories.size());
  // The categories hold string pointers, so each text is copied into the result.
  for (const std::string* text : categories.texts) out.push_back(*text);
  return out;
}

Result<TableCategoricalEncoder, TableCategoricalError> TableCategoricalEncoder::fit(
    const CategoricalColumns& columns, const std::vector<double>& targets, std::vector<std::string> column_names,
    const TableCategoricalConfig& config) {
  if (auto ok = check_fit_inputs(columns, targets, config.target_smoothing, config.smoothing_overrides); !ok)
    return Err(std::move(ok).error());
  auto categorical = resolve_categorical_features(columns, config.features);
  if (!categorical) return Err(std::move(categorical).error());

  TableCategoricalEncoder enc;
  enc.column_names = std::move(column_names);
  enc.passthrough = passthrough_columns(columns.n_cols(), *categorical);
  // Dummy fitting stores only the category lists. Targets are used just by the length check.
  if (config.strategy == TableCategoricalStrategy::Dummy) {
    for (uint64_t c : *categorical) enc.dummy_specs.push_back({distinct_categories(columns, c), c});
    return enc;
  }
  // The prior is the mean over all training targets, including rows whose cell is not text.
  const double prior = mean_of(targets);
  for (uint64_t c : *categorical) {
    const auto override_it = config.smoothing_overrides.find(c);
    const double s = override_it != config.smoothing_overrides.end() ? override_it->second : config.target_smoothing;
    const CategoricalColumn& col = columns.columns[c];
    const ColumnCategories categories = column_categories(col, columns.n_rows);
    const CategoryTargets groups = category_targets(col, categories, targets.data(), columns.n_rows);
    TargetFeatureSpec spec;
    spec.priors = {prior};
    spec.column = c;
    for (size_t k = 0; k < categories.size(); ++k)
      spec.mapping.emplace(*categories.texts[k],
                           std::vector<double>{(groups.sum[k] + s * prior) / (s + static_cast<double>(groups.count[k]))});
    enc.target_specs.push_back(std::move(spec));
  }
  return enc;
}

size_t TableCategoricalEncoder::encoded_width() const {
  size_t width = passthrough.size();
  // The +1 is the unmatched column.
  for (const DummyFeatureSpec& spec : dummy_specs) width += spec.categories.size() + 1;
  for (const TargetFeatureSpec& spec : target_specs) width += spec.priors.size();
  return width;
}

std::vector<uint64_t> TableCategoricalEncoder::encoded_layout() const {
  std::vector<uint64_t> out(passthrough);
  // Example: column 4 with categories {a, b} adds 4, 4, 4.
  for (const DummyFeatureSpec& spec : dummy_specs) out.insert(out.end(), spec.categories.size() + 1, spec.column);
  for (const TargetFeatureSpec& spec : target_specs) out.insert(out.end(), spec.priors.size(), spec.column);
  return out;
}

size_t TableCategoricalEncoder::columns_read() const {
  uint64_t last = 0;
  bool any = false;
  auto see = [&](uint64_t c) {
    // The flag lets the first column seen set `last`, so a read of column 0 alone still gives 1.
    last = any ? std::max(last, c) : c;
    any = true;
  };
  for (uint64_t c : passthrough) see(c);
  for (const DummyFeatureSpec& spec : dummy_specs) see(spec.column);
  for (const TargetFeatureSpec& spec : target_specs) see(spec.column);
  // Example: passthrough {0, 2} and a target spec on column 5 give 6.
  return any ? static_cast<size_t>(last) + 1 : 0;
}

Result<EncodedColumns, TableCategoricalError> TableCategoricalEncoder::transform_rows(
    const CategoricalColumns& columns, const std::vector<std::string>* names, double extra_bytes_per_cell) const {
  if (auto ok = validate_columns(columns, /*allow_empty=*/true); !ok) return Err(std::move(ok).error());
  // A null pointer skips the comparison. Otherwise names must match exactly, order included.
  if (names && *names != column_names) return Err(TableCategoricalError::column_mismatch());
  const size_t n = columns.n_rows;
  EncodedColumns out;
  out.n_rows = n;
  out.width = encoded_width();
  // Zero rows return width set and values empty, before the column-count and memory checks.
  if (n == 0) return out;
  // Fewer columns than columns_read would index past `columns`; trailing extra columns are never
  // read.
  if (columns.n_cols() < columns_read()) return Err(TableCategoricalError::column_mismatch());
  if (auto ok = check_dummy_memory(*this, n, extra_bytes_per_cell); !ok) return Err(std::move(ok).error());

  // The zero fill is needed because write_dummy writes only the 1.0s.
  out.values.assign(n * out.width, 0.0);
  size_t pos = 0;
  for (uint64_t c : passthrough) write_passthrough(columns.columns[c], n, out.column(pos++));
  for (const DummyFeatureSpec& spec : dummy_specs) {
    write_dummy(columns.columns[spec.column], n, spec.categories, out.column(pos));
    pos += spec.categories.size() + 1;
  }
  for (const TargetFeatureSpec& spec : target_specs) {
    const CategoricalColumn& col = columns.columns[spec.column];
    for (size_t j = 0; j < spec.priors.size(); ++j) {
      // The lambda is called once per dictionary entry for each prior. A text absent from the
      // mapping, or a list shorter than the priors, falls back to priors[j].
      const std::vector<double> per_code = values_per_code(col, [&](const std::string& text) {
        auto it = spec.mapping.find(text);
        return it != spec.mapping.end() && j < it->second.size() ? it->second[j] : spec.priors[j];
      });
      // Cells that are not text also get priors[j].
      write_mapped(col, n, per_code, spec.priors[j], out.column(pos++));
    }
  }
  return out;
}

void write_passthrough(const CategoricalColumn& col, size_t n_rows, double* out) {
  if (col.values.empty()) {
    // Without values no cell holds a number, so the whole column is NaN.
    std::fill(out, out + n_rows, kNaN);
    return;
  }
  const double* values = col.values.data();
  if (col.codes.empty()) {
    // Without codes no cell is text. Missing cells are already NaN in values.
    std::copy(values, values + n_rows, out);
    return;
  }
  const int32_t* codes = col.codes.data();
  for (size_t r = 0; r < n_rows; ++r) out[r] = codes[r] >= 0 ? kNaN : values[r];
}

void write_mapped(const CategoricalColumn& col, size_t n_rows, const std::vector<double>& per_code, double other,
                  double* out) {
  if (col.codes.empty()) {
    // With no codes every cell is a number or missing, so each row gets `other`.
    std::fill(out, out + n_rows, other);
    return;
  }
  const int32_t* codes = col.codes.data();
  const double* table = per_code.data();
  const size_t size = per_code.size();
  for (size_t r = 0; r < n_rows; ++r) {
    const auto code = static_cast<uint32_t>(codes[r]);
    // The same uint32_t cast sends kNotText to `other`.
    out[r] = code < size ? table[code] : other;
  }
}

std::vector<double> values_per_code(const CategoricalColumn& col,
                                    const std::function<double(const std::string&)>& value_of) {
  std::vector<double> out(col.dictionary.size());
  for (size_t i = 0; i < col.dictionary.size(); ++i) out[i] = value_of(col.dictionary[i]);
  return out;
}

}  // namespace kestrune
