// ReweightedTable: a training view whose rows weigh what the caller says (class weights
// multiplied into the table's own row weights), every other operation forwarded unchanged.
// It borrows the inner view and lives for one training call.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "data/table_access.h"

namespace kestrune {

class ReweightedTable final : public TableAccess {
 public:
  // `weights`: one per inner row, finite and at least 0.
  ReweightedTable(const TableAccess& inner, std::vector<double> weights);

  size_t n_rows() const override { return inner_.n_rows(); }
  size_t n_features() const override { return inner_.n_features(); }
  size_t canaries() const override { return inner_.canaries(); }
  size_t numeric_bin_cap() const override { return inner_.numeric_bin_cap(); }
  size_t binned_feature_count() const override { return inner_.binned_feature_count(); }
  double feature_value(size_t f, size_t r) const override { return inner_.feature_value(f, r); }
  bool is_missing(size_t f, size_t r) const override { return inner_.is_missing(f, r); }
  bool is_binary_feature(size_t f) const override { return inner_.is_binary_feature(f); }
  uint16_t binned_value(size_t f, size_t r) const override { return inner_.binned_value(f, r); }
  std::optional<bool> binned_boolean_value(size_t f, size_t r) const override {
    return inner_.binned_boolean_value(f, r);
  }
  BinnedColumnKind binned_column_kind(size_t f) const override { return inner_.binned_column_kind(f); }
  bool is_binary_binned_feature(size_t f) const override { return inner_.is_binary_binned_feature(f); }
  double target_value(size_t r) const override { return inner_.target_value(r); }
  double weight_value(size_t r) const override { return (*weights_)[r]; }
  bool has_row_weights() const override { return true; }
  std::vector<NumericBinBoundary> feature_boundaries(size_t f) const override { return inner_.feature_boundaries(f); }
  DataView resolve() const override;

 private:
  const TableAccess& inner_;
  std::shared_ptr<const std::vector<double>> weights_;  // per inner row
};

}  // namespace kestrune
