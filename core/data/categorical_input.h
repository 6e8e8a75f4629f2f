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
};

}  // namespace kestrune
