// What the caller of a long training can ask of it while it runs: to stop at once, and to
// hear how far it got (and end it early, keeping what was built).
//
//   StopFlag       set by the caller (Ctrl-C, a callback that raised). The learners read it
//                  between nodes, hypothetical look-ahead nodes, oblique pairs, oblivious
//                  levels, forest trees and boosting rounds, and unwind by closing what they
//                  hold as leaves, so every structure stays well formed while it is discarded.
//                  Whoever sets it throws the result away: the training entry answers a
//                  stopped call with its "stopped" error, never with a partial model.
//   TrainObserver  told between boosting rounds and after every group of forest trees. It can
//                  end training early; then the model keeps what the reports counted.
//
// The flag travels inside the Parallel context (common/parallel.h), so it reaches every
// learner the way the thread count does; the observer is handed to the ensembles only.
// Reading the flag is one relaxed load, done at node granularity and never per row or cell.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <string_view>

namespace kestrune {

class StopFlag {
 public:
  bool requested() const noexcept { return flag_.load(std::memory_order_relaxed); }
  // Once set it stays set: a learner that saw it may have cut its work short, so every later
  // reader must see it too (the result is discarded).
  void request() noexcept { flag_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};

// One metric on one validation set after a boosting round. The texts live as long as the
// training call; a report's reader copies what it keeps.
struct EvalValue {
  std::string_view set;
  std::string_view metric;
  double value = 0.0;
};

// One progress report.
struct TrainProgress {
  size_t round = 0;    // boosting: rounds finished; forest: groups of trees finished (1-based)
  size_t trees = 0;    // trees the model holds if training ends here
  size_t n_trees = 0;  // trees asked for (boosting: the round count)
  // Boosting with validation sets: every set's metrics after this round, set by set, and
  // the round count of the best score so far under early stopping (0 without it).
  std::span<const EvalValue> evals;
  size_t best_iteration = 0;
};

class TrainObserver {
 public:
  virtual ~TrainObserver() = default;
  // Boosting: called on the thread that runs the rounds after round `p.round` kept its tree.
  // Forest: called by whichever worker completed trees [0, p.trees), in increasing order, while
  // the other workers go on (a report blocks the next report, not the training).
  // False ends training there and the model keeps `p.trees` trees.
  virtual bool report(const TrainProgress& p) = 0;
};

}  // namespace kestrune
