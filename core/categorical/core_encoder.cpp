/*
 * Forwards each encoder operation to whichever alternative CoreEncoder holds, and works out from
 * the encoded layout which encoded positions can be missing.
 */
#include "categorical/core_encoder.h"

#include <algorithm>

namespace kestrune {

Result<EncodedColumns, TableCategoricalError> encode_columns(const CoreEncoder& encoder,
                                                             const CategoricalColumns& columns,
                                                             double extra_bytes_per_cell) {
  // The table encoder is given a pointer to its own fitted names, so only too few columns can
  // fail; the Fisher path takes no names.
  if (const auto* table = std::get_if<TableCategoricalEncoder>(&encoder))
    return table->transform_rows(columns, &table->column_names, extra_bytes_per_cell);
  return std::get<FisherEncoder>(encoder).transform_rows(columns);
}

size_t encoded_width(const CoreEncoder& encoder) {
  return std::visit([](const auto& e) { return e.encoded_width(); }, encoder);
}

std::vector<uint64_t> encoded_layout(const CoreEncoder& encoder) {
  return std::visit([](const auto& e) { return e.encoded_layout(); }, encoder);
}

const std::vector<std::string>& encoder_column_names(const CoreEncoder& encoder) {
  return std::visit([](const auto& e) -> const std::vector<std::string>& { return e.column_names; }, encoder);
}

// Example: Fisher passthrough [0,2] and specs on 1 and 3 give layout [0,2,1,3] and first_rank 2,
// so raw_columns [2] yields [1,2,3]. For the table encoder first_rank is the layout size, so only
// listed columns count. The output is ascending because pos only grows.
std::vector<size_t> encoded_missing_positions(const CoreEncoder& encoder, const std::vector<uint64_t>& raw_columns) {
  // A sorted copy, because binary_search needs ascending input and the caller's vector stays
  // untouched.
  std::vector<uint64_t> listed(raw_columns);
  std::sort(listed.begin(), listed.end());
  const std::vector<uint64_t> layout = encoded_layout(encoder);
  const auto* fisher = std::get_if<FisherEncoder>(&encoder);
  const size_t first_rank = fisher ? fisher->passthrough.size() : layout.size();
  std::vector<size_t> out;
  for (size_t pos = 0; pos < layout.size(); ++pos)
    if (pos >= first_rank || std::binary_search(listed.begin(), listed.end(), layout[pos])) out.push_back(pos);
  return out;
}

}  // namespace kestrune
