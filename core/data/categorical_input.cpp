/*
 * Turns row-by-row input into column form and checks column-form input before readers index it.
 * from_rows checks the row lengths, then builds each column's codes and dictionary, numbering
 * texts in order of first appearance. cell turns a column cell back into a value. validate_columns
 * checks array lengths first, then code ranges.
 */
#include "data/categorical_input.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace kestrune {

Result<CategoricalColumns, TableCategoricalError> CategoricalColumns::from_rows(const std::vector<CategoricalRow>& rows) {
  if (rows.empty()) return Err(TableCategoricalError::empty_rows());
  // The first row's length fixes the column count, so the check starts at row 1.
  const size_t n_cols = rows.front().size();
  for (size_t r = 1; r < rows.size(); ++r)
    if (rows[r].size() != n_cols) return Err(TableCategoricalError::ragged_row(r, n_cols, rows[r].size()));
  CategoricalColumns out;
  out.n_rows = rows.size();
  out.columns.resize(n_cols);
  for (size_t c = 0; c < n_cols; ++c) {
    CategoricalColumn& col = out.columns[c];
    // The keys view strings inside `rows`, which outlive the map within this call.
    std::unordered_map<std::string_view, int32_t> code_of;
    for (size_t r = 0; r < rows.size(); ++r) {
      const CategoricalValue& v = rows[r][c];
      if (const std::string* text = category_key(v)) {
        // codes are allocated only at the first text cell, so a column with no text keeps empty
        // codes. The other rows stay kNotText.
        if (col.codes.empty()) col.codes.assign(rows.size(), CategoricalColumn::kNotText);
        // Example: texts "a", "b", "a" give codes 0, 1, 0 and dictionary {a, b}.
        auto [it, fresh] = code_of.try_emplace(*text, static_cast<int32_t>(col.dictionary.size()));
        if (fresh) col.dictionary.push_back(*text);
        col.codes[r] = it->second;
      } else if (const double* number = std::get_if<double>(&v.cell)) {
        // values are also allocated lazily, filled with NaN, so missing cells need no write.
        if (col.values.empty()) col.values.assign(rows.size(), std::numeric_limits<double>::quiet_NaN());
        col.values[r] = *number;
      }
    }
  }
  return out;
}

CategoricalValue CategoricalColumns::cell(size_t r, size_t c) const {
  const CategoricalColumn& col = columns[c];
  if (col.is_text(r)) return CategoricalValue::text(col.dictionary[static_cast<size_t>(col.codes[r])]);
  const double v = col.number(r);
  // v == v is false only for NaN, so a NaN number comes back as Missing.
  return v == v ? CategoricalValue::number(v) : CategoricalValue::missing();
}

Result<Unit, TableCategoricalError> validate_columns(const CategoricalColumns& columns, bool allow_empty) {
  const size_t n = columns.n_rows;
  if (n == 0 && !allow_empty) return Err(TableCategoricalError::empty_rows());
  // The first row some column lacks, and how many columns that row then has.
  size_t short_row = n;
  for (const CategoricalColumn& col : columns.columns) {
    if (!col.codes.empty() && col.codes.size() < short_row) short_row = col.codes.size();
    if (!col.values.empty() && col.values.size() < short_row) short_row = col.values.size();
  }
  if (short_row < n) {
    size_t found = 0;
    for (const CategoricalColumn& col : columns.columns) {
      const bool codes_ok = col.codes.empty() || col.codes.size() > short_row;
      const bool values_ok = col.values.empty() || col.values.size() > short_row;
      // Counts the columns whose present arrays still reach row short_row.
      found += codes_ok && values_ok;
    }
    return Err(TableCategoricalError::ragged_row(short_row, columns.n_cols(), found));
  }
  for (size_t c = 0; c < columns.n_cols(); ++c) {
    const CategoricalColumn& col = columns.columns[c];
    if (col.codes.empty() || n == 0) continue;
    // One pass for the range; the cell is looked for only when the range is wrong.
    const auto [lo, hi] = std::minmax_element(col.codes.begin(), col.codes.begin() + static_cast<std::ptrdiff_t>(n));
    // One pass finds the extremes. A code below kNotText, or at or past the dictionary size,
    // fails. hi < 0 means the column has no text cell.
    const bool in_range = *lo >= CategoricalColumn::kNotText && (*hi < 0 || static_cast<size_t>(*hi) < col.dictionary.size());
    if (in_range) continue;
    // A second pass runs only to name the first bad row and code in the error.
    for (size_t r = 0; r < n; ++r) {
      const int32_t code = col.codes[r];
      if (code < CategoricalColumn::kNotText || (code >= 0 && static_cast<size_t>(code) >= col.dictionary.size()))
        return Err(TableCategoricalError::invalid_category_code(c, r, code, col.dictionary.size()));
    }
  }
  return Unit{};
}

}  // namespace kestrune
