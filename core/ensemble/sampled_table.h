// Views that forest members train on. Both borrow their inner table and copy no rows.
//
//   NoCanaryTable  the inner table without its canary columns (they follow the real ones,
//                  so hiding them is a truncation of the column list)
//   SampledTable   chosen rows of the inner table, repeats allowed, in presentation order;
//                  resolve() turns them into the DataView row map, so learners read the
//                  inner table's own columns
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "data/table_access.h"

namespace kestrune {

class NoCanaryTable final : public TableAccess {
 public:
  explicit NoCanaryTable(const TableAccess& inner) : inner_(inner) {}

  size_t n_rows() const override { return inner_.n_rows(); }
  size_t n_features() const override { return inner_.n_features(); }
  size_t canaries() const override { return 0; }
  size_t numeric_bin_cap() const override { return inner_.numeric_bin_cap(); }
  size_t binned_feature_count() const override { return inner_.n_features(); }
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
  double weight_value(size_t r) const override { return inner_.weight_value(r); }
  bool has_row_weights() const override { return inner_.has_row_weights(); }
  std::vector<NumericBinBoundary> feature_boundaries(size_t f) const override { return inner_.feature_boundaries(f); }
  DataView resolve() const override;

 private:
  const TableAccess& inner_;
};

class SampledTable final : public TableAccess {
 public:
  // `rows` index the inner table's rows and must outlive the view.
  SampledTable(const TableAccess& inner, std::span<const uint32_t> rows) : inner_(inner), rows_(rows) {}

  std::span<const uint32_t> rows() const { return rows_; }

  size_t n_rows() const override { return rows_.size(); }
  size_t n_features() const override { return inner_.n_features(); }
  size_t canaries() const override { return inner_.canaries(); }
  size_t numeric_bin_cap() const override { return inner_.numeric_bin_cap(); }
  size_t binned_feature_count() const override { return inner_.binned_feature_count(); }
  double feature_value(size_t f, size_t r) const override { return inner_.feature_value(f, rows_[r]); }
  bool is_missing(size_t f, size_t r) const override { return inner_.is_missing(f, rows_[r]); }
  bool is_binary_feature(size_t f) const override { return inner_.is_binary_feature(f); }
  uint16_t binned_value(size_t f, size_t r) const override { return inner_.binned_value(f, rows_[r]); }
  std::optional<bool> binned_boolean_value(size_t f, size_t r) const override {
    return inner_.binned_boolean_value(f, rows_[r]);
  }
  BinnedColumnKind binned_column_kind(size_t f) const override { return inner_.binned_column_kind(f); }
  bool is_binary_binned_feature(size_t f) const override { return inner_.is_binary_binned_feature(f); }
  double target_value(size_t r) const override { return inner_.target_value(rows_[r]); }
  double weight_value(size_t r) const override { return inner_.weight_value(rows_[r]); }
  bool has_row_weights() const override { return inner_.has_row_weights(); }
  std::vector<NumericBinBoundary> feature_boundaries(size_t f) const override { return inner_.feature_boundaries(f); }
  DataView resolve() const override;

 private:
  const TableAccess& inner_;
  std::span<const uint32_t> rows_;
};

}  // namespace kestrune
