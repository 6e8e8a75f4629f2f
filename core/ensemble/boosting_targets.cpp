// Gradient boosting training: its error messages and the binary classification targets.
#include <algorithm>
#include <bit>
#include <vector>

#include "common/float_order.h"
#include "common/format.h"
#include "ensemble/boosting_train.h"

namespace kestrune {

std::string BoostingError::message() const {
  switch (kind) {
    case Kind::SecondOrderTree:
      return tree.message();
    case Kind::NonFiniteTarget:
      return "Boosting targets must be finite values. Found " + format_float(value) + " at row " + format_count(row) +
             ".";
    case Kind::UnsupportedClassCount:
      return "Gradient boosting currently supports binary classification only. Found " + format_count(count) +
             " classes.";
    case Kind::InvalidLearningRate:
      return "learning_rate must be finite and greater than 0. Found " + format_float(value) + ".";
    case Kind::InvalidTopGradientFraction:
      return "top_gradient_fraction must be in the interval (0, 1]. Found " + format_float(value) + ".";
    case Kind::InvalidOtherGradientFraction:
      return "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
             "other_gradient_fraction must be at most 1. Found " +
             format_float(value) + ".";
  }
  return tree.message();
}

Result<BinaryTargets, BoostingError> binary_classification_targets(const TableAccess& table) {
  const DataView view = table.resolve();
  const size_t n = view.n_rows;
  // Distinct bit patterns; a third one means the full count is needed for the message.
  std::vector<uint64_t> seen;
  bool more = false;
  for (size_t r = 0; r < n && !more; ++r) {
    const uint64_t bits = std::bit_cast<uint64_t>(view.target(r));
    if (std::find(seen.begin(), seen.end(), bits) != seen.end()) continue;
    if (seen.size() == 2) more = true;
    else seen.push_back(bits);
  }
  if (more || seen.size() != 2) {
    uint64_t count = seen.size();
    if (more) {
      std::vector<uint64_t> all(n);
      for (size_t r = 0; r < n; ++r) all[r] = std::bit_cast<uint64_t>(view.target(r));
      std::sort(all.begin(), all.end());
      count = static_cast<uint64_t>(std::unique(all.begin(), all.end()) - all.begin());
    }
    BoostingError e;
    e.kind = BoostingError::Kind::UnsupportedClassCount;
    e.count = count;
    return Err{e};
  }
  double a = std::bit_cast<double>(seen[0]), b = std::bit_cast<double>(seen[1]);
  if (total_less(b, a)) std::swap(a, b);
  BinaryTargets out;
  out.labels = {a, b};
  out.y.resize(n);
  const uint64_t first = std::bit_cast<uint64_t>(a);
  for (size_t r = 0; r < n; ++r) out.y[r] = std::bit_cast<uint64_t>(view.target(r)) == first ? 0.0 : 1.0;
  return out;
}

}  // namespace kestrune
