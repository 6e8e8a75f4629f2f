// Raw input of the categorical models: columns whose cells are text, numbers or missing.
//
// Held column by column so that a data frame column (a pandas category column, an arrow
// dictionary array, a text column) arrives as integer codes into its own small dictionary
// instead of one string per cell. A cell is exactly one of
//   Text     codes[r] >= 0, the text dictionary[codes[r]]
//   Number   codes[r] == kNotText (or no codes), values[r] a number
//   Missing  codes[r] == kNotText (or no codes), values[r] NaN (or no values)
// The dictionary may hold texts no row uses, and in any order; only the cells decide which
// categories a column has and in which order they first appear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "data/categorical_error.h"

namespace kestrune {

// One cell, for callers that build input row by row.
struct CategoricalValue {
  struct Missing {
    bool operator==(const Missing&) const = default;
  };
  std::variant<Missing, double, std::string> cell;  // Missing, Number, Text

  static CategoricalValue missing() { return {Missing{}}; }
  static CategoricalValue number(double v) { return {v}; }
  static CategoricalValue text(std::string s) { return {std::move(s)}; }
  bool is_text() const { return std::holds_alternative<std::string>(cell); }
  bool operator==(const CategoricalValue&) const = default;
};

using CategoricalRow = std::vector<CategoricalValue>;

// The text of a Text cell, else nothing.
inline const std::string* category_key(const CategoricalValue& v) { return std::get_if<std::string>(&v.cell); }

struct CategoricalColumn {
  static constexpr int32_t kNotText = -1;
  std::vector<int32_t> codes;           // empty: no text cell in the column
  std::vector<std::string> dictionary;  // texts the codes point at
  std::vector<double> values;           // empty: every non-text cell is missing

  bool has_codes() const { return !codes.empty(); }
  bool is_text(size_t r) const { return !codes.empty() && codes[r] >= 0; }
  // NaN for text and missing cells.
  double number(size_t r) const {
    if (is_text(r) || values.empty()) return std::numeric_limits<double>::quiet_NaN();
    return values[r];
  }
};

// Equally long columns; n_rows is kept for inputs without columns.
struct CategoricalColumns {
  size_t n_rows = 0;
  std::vector<CategoricalColumn> columns;

  size_t n_cols() const { return columns.size(); }

  // From rows of cells, each column's dictionary in order of first appearance. No rows is
  // EmptyRows; a row whose length differs from the first row's is RaggedRow.
  static Result<CategoricalColumns, TableCategoricalError> from_rows(const std::vector<CategoricalRow>& rows);
  // Back to cells (tests, and callers that want rows).
  CategoricalValue cell(size_t r, size_t c) const;
};

// The checks every reader of columns makes before it indexes them: no rows is EmptyRows
// (unless `allow_empty`); a column whose codes or values are neither absent nor n_rows long
// is RaggedRow at the first row it lacks; a code below kNotText or beyond the column's
// dictionary is InvalidCategoryCode.
Result<Unit, TableCategoricalError> validate_columns(const CategoricalColumns& columns, bool allow_empty = false);

}  // namespace kestrune
