// TableCategoricalError: the error of the table categorical encoder and of the categorical
// input columns it reads, with its fixed messages.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

struct TableCategoricalError {
  enum class Kind : uint8_t {
    EmptyRows,               // "Categorical inputs cannot be empty."
    RaggedRow,               // row, expected, found
    TargetLengthMismatch,    // rows, targets
    InvalidFeatureIndex,     // index, count
    ColumnMismatch,          // "Prediction columns do not match the categorical training columns."
    InvalidTargetSmoothing,  // value
    // An input column whose codes point outside its own dictionary (a fault of the code that
    // built the columns, never of a caller's data): column, row, code, count (dictionary size).
    InvalidCategoryCode,
    // The dummy-encoded table would not fit in memory: the widest column by name, its
    // category count, the rows, the estimated and the available bytes.
    EncodedTableTooLarge,
  };
  Kind kind = Kind::EmptyRows;
  uint64_t row = 0;       // RaggedRow, InvalidCategoryCode; TargetLengthMismatch: rows; EncodedTableTooLarge: rows
  uint64_t expected = 0;  // RaggedRow; TargetLengthMismatch: targets; InvalidFeatureIndex: index
  uint64_t found = 0;     // RaggedRow; InvalidFeatureIndex: count; InvalidCategoryCode: dictionary size
  int64_t code = 0;       // InvalidCategoryCode
  uint64_t column = 0;    // InvalidCategoryCode; EncodedTableTooLarge: category count
  double value = 0.0;     // InvalidTargetSmoothing
  double needed_bytes = 0.0, available_bytes = 0.0;  // EncodedTableTooLarge
  std::string name;       // EncodedTableTooLarge: the column's name

  std::string message() const;

  static TableCategoricalError empty_rows() { return {}; }
  static TableCategoricalError ragged_row(uint64_t row, uint64_t expected, uint64_t found) {
    TableCategoricalError e;
    e.kind = Kind::RaggedRow;
    e.row = row;
    e.expected = expected;
    e.found = found;
    return e;
  }
  static TableCategoricalError target_length_mismatch(uint64_t rows, uint64_t targets) {
    TableCategoricalError e;
    e.kind = Kind::TargetLengthMismatch;
    e.row = rows;
    e.expected = targets;
    return e;
  }
  static TableCategoricalError invalid_feature_index(uint64_t index, uint64_t count) {
    TableCategoricalError e;
    e.kind = Kind::InvalidFeatureIndex;
    e.expected = index;
    e.found = count;
    return e;
  }
  static TableCategoricalError column_mismatch() {
    TableCategoricalError e;
    e.kind = Kind::ColumnMismatch;
    return e;
  }
  static TableCategoricalError invalid_target_smoothing(double value) {
    TableCategoricalError e;
    e.kind = Kind::InvalidTargetSmoothing;
    e.value = value;
    return e;
  }
  static TableCategoricalError invalid_category_code(uint64_t column, uint64_t row, int64_t code, uint64_t size) {
    TableCategoricalError e;
    e.kind = Kind::InvalidCategoryCode;
    e.column = column;
    e.row = row;
    e.code = code;
    e.found = size;
    return e;
  }
  static TableCategoricalError encoded_table_too_large(std::string name, uint64_t categories, uint64_t rows,
                                                       double needed_bytes, double available_bytes) {
    TableCategoricalError e;
    e.kind = Kind::EncodedTableTooLarge;
    e.name = std::move(name);
    e.column = categories;
    e.row = rows;
    e.needed_bytes = needed_bytes;
    e.available_bytes = available_bytes;
    return e;
  }
};

// The smoothing check every strategy makes: finite and not negative (negative zero passes).
bool valid_target_smoothing(double s);

}  // namespace kestrune
