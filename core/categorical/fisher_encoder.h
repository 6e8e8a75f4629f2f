// The Fisher encoding: each category of a column replaced by the rank of its smoothed target
// mean, so that a tree splitting on the rank groups categories with similar targets.
//
// Encoded row layout: [ passthrough columns ][ one rank per Fisher spec ]. A category the
// mapping lacks, a number and a missing cell all encode as NaN, which the model treats as
// missing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"
#include "data/categorical_encoder.h"
#include "data/categorical_input.h"

namespace kestrune {

struct FisherFeatureSpec {
  uint64_t column = 0;
  std::map<std::string, double, std::less<>> ranks;  // category -> 0.0, 1.0, ...
  bool operator==(const FisherFeatureSpec&) const = default;
};

struct FisherEncoder {
  uint64_t raw_column_count = 0;
  std::vector<std::string> column_names;
  std::vector<uint64_t> passthrough;     // ascending
  std::vector<FisherFeatureSpec> specs;  // ascending column
  bool operator==(const FisherEncoder&) const = default;

  // `categorical` resolved and ascending; `smoothing` per column, else `target_smoothing`.
  // The inputs are checked (check_fit_inputs).
  static FisherEncoder fit(const CategoricalColumns& columns, const std::vector<double>& targets,
                           std::vector<std::string> column_names, const std::vector<uint64_t>& categorical,
                           const std::map<uint64_t, double>& smoothing, double target_smoothing);

  // Zero rows give an empty result; otherwise the column count must be the raw column count
  // (ColumnMismatch).
  Result<EncodedColumns, TableCategoricalError> transform_rows(const CategoricalColumns& columns) const;

  size_t encoded_width() const { return passthrough.size() + specs.size(); }
  std::vector<uint64_t> encoded_layout() const;
};

// The ranks of categories with these smoothed means: ascending under the IEEE total order,
// equal means in ascending text order.
std::map<std::string, double, std::less<>> fisher_ranks(const std::vector<const std::string*>& texts,
                                                        const std::vector<double>& means);

}  // namespace kestrune
