// Parallel context: the thread count and the pool a call runs in, passed explicitly
// to every kernel (never global). Work is split by index and each task writes only
// its own output slot, so every result is independent of the thread count. It also
// carries the stop flag of the training call it serves (common/control.h), which the
// learners read between nodes; kernels never read it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/control.h"
#include "common/result.h"

namespace kestrune {

// Number of physical processor cores the operating system reports (at least 1).
size_t available_physical_cores();

class WorkerPool;  // a work-stealing pool with an exact worker count (oneTBB arena)

class Parallel {
 public:
  Parallel() = default;  // sequential
  explicit Parallel(size_t threads) : threads_(threads < 1 ? 1 : threads) {}

  size_t threads() const { return threads_; }
  bool parallel() const { return threads_ >= 2; }

  // Calls body(i) for i in [0, n). With 2 or more threads the calls run on the
  // current pool (the caller must be inside WorkerPool::run); otherwise in order.
  template <typename F>
  void for_each(size_t n, F&& body) const {
    if (!parallel() || n < 2) {
      for (size_t i = 0; i < n; ++i) body(i);
      return;
    }
    for_each_impl(n, std::function<void(size_t)>(std::ref(body)));
  }

  // Runs a() and b() (possibly at the same time) and returns when both are done.
  void invoke(const std::function<void()>& a, const std::function<void()>& b) const;

  // A context for nested work that must stay sequential (e.g. forest members, hypothetical
  // look-ahead nodes); it keeps the stop flag.
  Parallel sequential() const {
    Parallel p(1);
    p.stop_ = stop_;
    return p;
  }

  // The same context, answering to `stop` (null: nothing can stop it).
  Parallel with_stop(const StopFlag* stop) const {
    Parallel p = *this;
    p.stop_ = stop;
    return p;
  }
  // Whether the call this work serves has been asked to stop: one relaxed load, so learners
  // may ask at every node.
  bool stop_requested() const { return stop_ != nullptr && stop_->requested(); }

 private:
  void for_each_impl(size_t n, const std::function<void(size_t)>& body) const;
  size_t threads_ = 1;
  const StopFlag* stop_ = nullptr;
};

// A pool with exactly `threads` workers, alive for one training call or one optimized model.
class WorkerPool {
 public:
  static Result<std::unique_ptr<WorkerPool>, std::string> create(size_t threads);
  ~WorkerPool();
  size_t threads() const { return threads_; }
  // Runs job inside the pool (the caller blocks until it is done).
  void run(const std::function<void()>& job);

 private:
  explicit WorkerPool(size_t threads);
  size_t threads_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs job with a Parallel of `threads` (answering to `stop`): directly when threads < 2,
// otherwise inside a fresh pool of exactly `threads` workers that is shut down afterwards.
// Returns the pool's message when the pool cannot be built.
Result<Unit, std::string> run_with_parallelism(size_t threads, const std::function<void(const Parallel&)>& job,
                                               const StopFlag* stop = nullptr);

}  // namespace kestrune
