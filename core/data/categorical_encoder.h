// The table categorical encoder: learns from training columns and targets which columns are
// categorical and how to encode each one, as dummy (one-hot) columns or as one smoothed
// target-mean column, and turns training or prediction columns into 64-bit floats.
//
// Encoded row layout, in this order (the positions a model trained on it reads):
//
//   [ passthrough columns ][ dummy spec 0: cat 0 .. cat K-1, unmatched ][ dummy spec 1 ... ]
//   [ target spec 0: one value per prior ][ target spec 1 ... ]
//
// A passthrough cell is its number (NaN for text or missing); a dummy block has a 1.0 at the
// cell's category, or at "unmatched" for an unknown text, a number or a missing cell; a
// target block holds the category's smoothed mean, or the priors for anything else.
//
// Input arrives column by column (categorical_input.h). Each column's dictionary codes are
// mapped to encoded values once, with one string lookup per dictionary entry, and the cells
// are then filled from arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "data/categorical_error.h"
#include "data/categorical_input.h"
#include "data/row_batch.h"

namespace kestrune {

enum class TableCategoricalStrategy : uint8_t { Dummy, Target };

struct TableCategoricalConfig {
  std::optional<std::vector<uint64_t>> features;  // column indices; absent: every column holding text
  double target_smoothing = 20.0;                 // finite, not negative
  std::map<uint64_t, double> smoothing_overrides;  // per column, consulted before target_smoothing
  TableCategoricalStrategy strategy = TableCategoricalStrategy::Target;
};

struct DummyFeatureSpec {
  std::vector<std::string> categories;  // order of first appearance in the training rows
  uint64_t column = 0;
  bool operator==(const DummyFeatureSpec&) const = default;
};

struct TargetFeatureSpec {
  std::vector<double> priors;  // the mean of all training targets (one value)
  uint64_t column = 0;
  std::map<std::string, std::vector<double>, std::less<>> mapping;  // each list as long as priors
  bool operator==(const TargetFeatureSpec&) const = default;
};

// Encoded rows held column by column: value (r, j) is values[j * n_rows + r].
struct EncodedColumns {
  size_t n_rows = 0;
  size_t width = 0;
  std::vector<double> values;

  double* column(size_t j) { return values.data() + j * n_rows; }
  std::vector<double> row(size_t r) const;
  // The values as a column-major batch, without copying them.
  RowBatch into_batch() &&;
};

struct TableCategoricalEncoder {
  std::vector<std::string> column_names;  // as given at fitting; may be empty
  std::vector<uint64_t> passthrough;      // non-categorical columns, ascending
  std::vector<DummyFeatureSpec> dummy_specs;    // ascending column
  std::vector<TargetFeatureSpec> target_specs;  // ascending column
  bool operator==(const TableCategoricalEncoder&) const = default;

  static Result<TableCategoricalEncoder, TableCategoricalError> fit(const CategoricalColumns& columns,
                                                                    const std::vector<double>& targets,
                                                                    std::vector<std::string> column_names,
                                                                    const TableCategoricalConfig& config);

  // Zero rows give an empty result. Given names must equal the fitted names; columns fewer than
  // the encoder reads are ColumnMismatch, extra trailing columns are ignored. With dummy specs,
  // the encoded values and `extra_bytes_per_cell` more per encoded cell (a caller's own copy)
  // must fit in the memory available, else EncodedTableTooLarge.
  Result<EncodedColumns, TableCategoricalError> transform_rows(const CategoricalColumns& columns,
                                                               const std::vector<std::string>* column_names,
                                                               double extra_bytes_per_cell = 0.0) const;

  // Values per encoded row.
  size_t encoded_width() const;
  // The raw column of every encoded position, in layout order.
  std::vector<uint64_t> encoded_layout() const;
  // Columns a row must have for the encoder to read it: one past the largest column it reads.
  size_t columns_read() const;
};

// ---- the pieces fitting is made of (also used by the categorical model) ----

// Fitting's checks 1-3, in order: EmptyRows / RaggedRow / InvalidCategoryCode, then
// TargetLengthMismatch, then InvalidTargetSmoothing for target_smoothing or any override.
Result<Unit, TableCategoricalError> check_fit_inputs(const CategoricalColumns& columns,
                                                     const std::vector<double>& targets, double target_smoothing,
                                                     const std::map<uint64_t, double>& overrides);

// Ascending, repeat-free column indices: the listed ones (InvalidFeatureIndex for the first
// that is not below the column count), or every column with at least one text cell.
Result<std::vector<uint64_t>, TableCategoricalError> resolve_categorical_features(
    const CategoricalColumns& columns, const std::optional<std::vector<uint64_t>>& features);

// Every column index below the column count that is not in `categorical` (ascending).
std::vector<uint64_t> passthrough_columns(size_t n_cols, const std::vector<uint64_t>& categorical);

// The distinct texts of a column in order of first appearance.
std::vector<std::string> distinct_categories(const CategoricalColumns& columns, uint64_t column);

// ---- per-column writers (shared with the Fisher encoding) ----

// out[r] = the cell's number, NaN for a text or missing cell.
void write_passthrough(const CategoricalColumn& col, size_t n_rows, double* out);
// out[r] = per_code[code] for a text cell, `other` for a number or missing cell.
void write_mapped(const CategoricalColumn& col, size_t n_rows, const std::vector<double>& per_code, double other,
                  double* out);
// per_code[i] = value_of(dictionary[i]); one lookup per dictionary entry.
std::vector<double> values_per_code(const CategoricalColumn& col,
                                    const std::function<double(const std::string&)>& value_of);

// The name of a raw column in messages: its caller's name when there is one, else "f{c}".
std::string raw_column_name(const std::vector<std::string>& column_names, uint64_t column);

}  // namespace kestrune
