#include "training/reweighted_view.h"

#include <algorithm>
#include <utility>

namespace kestrune {

ReweightedTable::ReweightedTable(const TableAccess& inner, std::vector<double> weights)
    : inner_(inner), weights_(std::make_shared<const std::vector<double>>(std::move(weights))) {}

DataView ReweightedTable::resolve() const {
  DataView v = inner_.resolve();
  if (!v.row_map) {
    v.weights = weights_->data();
    v.keep_alive.push_back(weights_);
    return v;
  }
  // The view's weights are indexed by storage row: scatter them through the row map (a row
  // that appears twice has one weight: its weight follows its target).
  size_t storage = 0;
  for (size_t r = 0; r < v.n_rows; ++r) storage = std::max<size_t>(storage, v.row_map[r] + size_t{1});
  auto by_storage = std::make_shared<std::vector<double>>(storage, 0.0);
  for (size_t r = 0; r < v.n_rows; ++r) (*by_storage)[v.row_map[r]] = (*weights_)[r];
  v.weights = by_storage->data();
  v.keep_alive.push_back(std::move(by_storage));
  return v;
}

}  // namespace kestrune
