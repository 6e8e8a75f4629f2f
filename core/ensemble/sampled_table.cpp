#include "ensemble/sampled_table.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace kestrune {

DataView NoCanaryTable::resolve() const {
  DataView v = inner_.resolve();
  const size_t f = inner_.n_features();
  if (v.columns.size() > f) v.columns.resize(f);
  if (v.kinds.size() > f) v.kinds.resize(f);
  v.binned_count = v.columns.size();
  v.canaries = 0;
  return v;
}

DataView SampledTable::resolve() const {
  DataView v = inner_.resolve();
  if (v.row_map) {
    // A view of a view: compose the maps once, so hot loops still do one lookup per row.
    auto map = std::make_shared<std::vector<uint32_t>>(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) (*map)[i] = v.row_map[rows_[i]];
    v.row_map = map->data();
    v.keep_alive.push_back(std::move(map));
  } else {
    v.row_map = rows_.data();
  }
  v.n_rows = rows_.size();
  if (!weights_.empty()) {
    // The view reads weights by storage row: place each chosen row's weight there (the rows
    // hold no repeats, so no two share a slot).
    size_t storage = 0;
    for (size_t i = 0; i < rows_.size(); ++i) storage = std::max<size_t>(storage, size_t{v.row_map[i]} + 1);
    auto weights = std::make_shared<std::vector<double>>(storage, 0.0);
    for (size_t i = 0; i < rows_.size(); ++i) (*weights)[v.row_map[i]] = weights_[i];
    v.weights = weights->data();
    v.keep_alive.push_back(std::move(weights));
  }
  return v;
}

}  // namespace kestrune
