// CoreEncoder: the fitted preprocessing of a categorical model, the table encoder (dummy or
// target) or the Fisher encoder, and what a model needs to know about its encoded layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "categorical/fisher_encoder.h"
#include "common/result.h"
#include "data/categorical_encoder.h"

namespace kestrune {

using CoreEncoder = std::variant<TableCategoricalEncoder, FisherEncoder>;

// The raw columns into encoded rows. The table encoder is handed its own column names, so
// only too few columns fail there; the Fisher encoder needs exactly its raw column count.
// `extra_bytes_per_cell`: see TableCategoricalEncoder::transform_rows.
Result<EncodedColumns, TableCategoricalError> encode_columns(const CoreEncoder& encoder,
                                                             const CategoricalColumns& columns,
                                                             double extra_bytes_per_cell = 0.0);

size_t encoded_width(const CoreEncoder& encoder);
// The raw column of each encoded position, in layout order.
std::vector<uint64_t> encoded_layout(const CoreEncoder& encoder);
const std::vector<std::string>& encoder_column_names(const CoreEncoder& encoder);

// The encoded positions of the raw columns listed (ascending), plus every Fisher position,
// which is NaN for an unseen category whether or not its raw column was listed.
std::vector<size_t> encoded_missing_positions(const CoreEncoder& encoder, const std::vector<uint64_t>& raw_columns);

}  // namespace kestrune
