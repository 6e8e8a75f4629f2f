#include "ensemble/sampled_table.h"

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
  return v;
}

}  // namespace kestrune
