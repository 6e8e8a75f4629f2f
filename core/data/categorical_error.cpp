/*
 * Builds the message text for each TableCategoricalError kind, and checks the target smoothing
 * value. message switches on the kind and reads only the fields that kind's factory fills.
 * format_bytes scales the byte counts of the memory error into decimal units.
 */
#include "data/categorical_error.h"

#include <cmath>
#include <cstdio>

#include "common/format.h"

namespace kestrune {

namespace {

// "52.3 GB", "812.0 MB": decimal units with one digit after the point.
std::string format_bytes(double bytes) {
  static const char* const kUnits[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
  size_t unit = 0;
  // Example: 52,300,000,000 is divided three times, giving 52.3 GB. Values beyond the last unit
  // stay in EB.
  while (bytes >= 1000.0 && unit + 1 < std::size(kUnits)) {
    bytes /= 1000.0;
    ++unit;
  }
  char text[64];
  // Plain bytes print without decimals, for example "512 bytes".
  if (unit == 0) std::snprintf(text, sizeof text, "%.0f %s", bytes, kUnits[unit]);
  else std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  return text;
}

}  // namespace

// NaN and both infinities fail isfinite.
bool valid_target_smoothing(double s) { return std::isfinite(s) && s >= 0.0; }

std::string TableCategoricalError::message() const {
  switch (kind) {
    case Kind::EmptyRows: return "Categorical inputs cannot be empty.";
    case Kind::RaggedRow:
      return "Ragged row at index " + format_count(row) + ": expected " + format_count(expected) +
             " columns, found " + format_count(found) + ".";
    case Kind::TargetLengthMismatch:
      return "Categorical training rows/targets length mismatch: " + format_count(row) + " rows vs " +
             format_count(expected) + " targets.";
    case Kind::InvalidFeatureIndex:
      return "Invalid categorical feature index " + format_count(expected) + " for feature count " +
             format_count(found) + ".";
    case Kind::ColumnMismatch: return "Prediction columns do not match the categorical training columns.";
    case Kind::InvalidTargetSmoothing:
      return "target_smoothing must be finite and non-negative. Found " + format_float(value) + ".";
    case Kind::InvalidCategoryCode:
      return "Categorical column " + format_count(column) + " holds the code " + std::to_string(code) + " at row " +
             format_count(row) + ", outside its dictionary of " + format_count(found) + " texts.";
    case Kind::EncodedTableTooLarge:
      // Here `column` holds the category count, not a column index.
      return "Dummy encoding of column '" + name + "' (" + format_count(column) + " categories) needs " +
             format_bytes(needed_bytes) + " for " + format_count(row) + " rows, more than the " +
             format_bytes(available_bytes) +
             " of memory available; use categorical_strategy='target' or 'fisher'.";
  }
  // Reached only for a kind outside the enumerators, which gives an empty message.
  return {};
}

}  // namespace kestrune
