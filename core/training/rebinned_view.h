// TrainingTableRef: the table view every learner reads during one training call.
//
//   borrowed   the caller's table, every operation forwarded unchanged
//   re-binned  numeric features (and their canaries) get fresh bins under another
//              NumericBins setting; binary columns and their canaries are forwarded
//
// Glossary
//   entry      the re-binned bins of one binned column, one per view row (u8 while the
//              cap fits a byte, which every valid setting does; u16 otherwise)
//   cap        numeric_bin_cap() of the setting: the bin of a missing value
//
// A canary entry is its source entry under the permutation the table gave that canary
// (canary_permutation), so a canary remains the same row shuffle of its source after
// re-binning. The view borrows the table and lives for one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/parallel.h"
#include "data/table.h"
#include "data/table_access.h"

namespace kestrune {

class TrainingTableRef final : public TableAccess {
 public:
  struct Entry {
    bool wide = false;          // u16 holds the bins (a cap above 255)
    std::vector<uint8_t> u8;    // used when the cap fits a byte
    std::vector<uint16_t> u16;  // otherwise
    uint16_t at(size_t r) const { return wide ? u16[r] : u8[r]; }
  };

  // The caller's table as it is.
  static TrainingTableRef borrowed(const TableAccess& table);
  // Numeric features re-binned under `bins`; per-feature work is split over `par`
  // (the result does not depend on it).
  static TrainingTableRef rebinned(const TableAccess& table, NumericBins bins, const Parallel& par = Parallel());

  bool is_rebinned() const { return bins_.has_value(); }
  // The re-binned bins of binned column c, or null when the column forwards to the table.
  const Entry* entry(size_t c) const { return c < entries_.size() ? entries_[c].get() : nullptr; }

  // TableAccess
  size_t n_rows() const override { return table_->n_rows(); }
  size_t n_features() const override { return table_->n_features(); }
  size_t canaries() const override { return table_->canaries(); }
  size_t numeric_bin_cap() const override { return bins_ ? bins_->cap() : table_->numeric_bin_cap(); }
  size_t binned_feature_count() const override { return table_->binned_feature_count(); }
  double feature_value(size_t f, size_t r) const override { return table_->feature_value(f, r); }
  bool is_missing(size_t f, size_t r) const override { return table_->is_missing(f, r); }
  bool is_binary_feature(size_t f) const override { return table_->is_binary_feature(f); }
  uint16_t binned_value(size_t f, size_t r) const override {
    const Entry* e = entry(f);
    return e ? e->at(r) : table_->binned_value(f, r);
  }
  std::optional<bool> binned_boolean_value(size_t f, size_t r) const override {
    return table_->binned_boolean_value(f, r);
  }
  BinnedColumnKind binned_column_kind(size_t f) const override { return table_->binned_column_kind(f); }
  bool is_binary_binned_feature(size_t f) const override { return table_->is_binary_binned_feature(f); }
  double target_value(size_t r) const override { return table_->target_value(r); }
  double weight_value(size_t r) const override { return table_->weight_value(r); }
  bool has_row_weights() const override { return table_->has_row_weights(); }
  std::vector<NumericBinBoundary> feature_boundaries(size_t f) const override;
  DataView resolve() const override;

 private:
  explicit TrainingTableRef(const TableAccess& table) : table_(&table) {}

  const TableAccess* table_;
  std::optional<NumericBins> bins_;
  std::vector<std::shared_ptr<const Entry>> entries_;              // one per binned column; null forwards
  std::vector<std::vector<NumericBinBoundary>> boundaries_;        // per real feature, re-binned ones only
};

// Bins of raw values under `bins`, by the view's rule: NaN to the cap; any other value to
// the first boundary whose upper bound is >= the value in the IEEE total order (bin_for_value).
// Fills `boundaries` with numeric_bin_boundaries(values, bins).
std::vector<uint16_t> rebin_values(std::span<const double> values, NumericBins bins,
                                   std::vector<NumericBinBoundary>* boundaries);

}  // namespace kestrune
