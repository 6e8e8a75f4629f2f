// Canary-informed smoothing: a column's categories are compared with a shuffled copy of the
// same column, whose between-category variance is what that many categories explain by chance.
#include <algorithm>
#include <cmath>

#include "categorical/categorical_model.h"
#include "data/categorical_signal.h"

namespace kestrune {

namespace {

constexpr double kNoSignal = 2.220446049250313e-16;  // 2^-52
constexpr double kMaxRatio = 4.0;

}  // namespace

std::map<uint64_t, double> canary_informed_target_smoothing(const CategoricalColumns& rows,
                                                            const std::vector<double>& targets,
                                                            const std::vector<uint64_t>& features,
                                                            double base_smoothing) {
  std::map<uint64_t, double> out;
  for (uint64_t c : features) {
    const double signal = category_signal_strength(rows, targets, c, base_smoothing);
    const double noise = shuffled_signal_strength(rows, targets, c, 0, base_smoothing);
    double r = noise / signal;
    if (r < 0.0) r = 0.0;
    // NaN (non-finite targets) counts as no signal: training then reports the targets.
    if (signal <= kNoSignal || r > kMaxRatio || std::isnan(r)) r = kMaxRatio;
    out[c] = base_smoothing + std::max(base_smoothing, 1.0) * r;
  }
  return out;
}

}  // namespace kestrune
