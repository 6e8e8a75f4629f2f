// The threshold sweep every binary learner scores a column with, generic over its bin
// statistics. The occupied bins are walked in ascending order, the left side gathering their
// statistics; at each bin the learner tells whether both sides may become leaves and, if so,
// the split's score. The best score is kept, replaced only when the learner says a later one
// beats it, so on equal scores the lowest threshold wins.
//
// A randomized tree scores one drawn threshold: the sweep gathers the bins up to it and scores
// that one alone, whatever its value.
//
// Statistics policy (a learner's struct, holding its own left and right sides):
//   void add_left(uint16_t bin);   adds the bin's statistics to the left side
//   bool admissible();             settles the right side (node minus left) and whether both
//                                  sides may become leaves
//   double score();                the split's score, after admissible()
//   bool beats(double score, std::optional<double> best) const;
//   void taken();                  optional: the threshold just scored is the best so far (a
//                                  policy that chooses more than a score there keeps it)
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kestrune {

struct SweepBest {
  uint16_t threshold = 0;
  double score = 0.0;
};

template <typename Policy>
std::optional<SweepBest> sweep_thresholds(Policy& policy, std::span<const uint16_t> bins) {
  std::optional<SweepBest> best;
  for (uint16_t b : bins) {
    policy.add_left(b);
    if (!policy.admissible()) continue;
    const double s = policy.score();
    if (policy.beats(s, best ? std::optional<double>(best->score) : std::nullopt)) {
      best = SweepBest{b, s};
      if constexpr (requires { policy.taken(); }) policy.taken();
    }
  }
  return best;
}

// The split at `threshold` (one of `bins`), when admissible.
template <typename Policy>
std::optional<SweepBest> score_threshold(Policy& policy, std::span<const uint16_t> bins, uint16_t threshold) {
  for (uint16_t b : bins) {
    if (b > threshold) break;
    policy.add_left(b);
  }
  if (!policy.admissible()) return std::nullopt;
  const SweepBest best{threshold, policy.score()};
  if constexpr (requires { policy.taken(); }) policy.taken();
  return best;
}

}  // namespace kestrune
