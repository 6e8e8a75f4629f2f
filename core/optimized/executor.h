// InferenceExecutor: the optimized model's worker pool (present only with 2 or more threads).
//
// The pool belongs to the process that built it: after `fork` the child has none of its
// workers, so the executor notices the changed process id and runs everything on the calling
// thread there (results do not depend on the thread count), and never tears the pool down in
// the child. Several threads may run work through one executor at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/parallel.h"
#include "common/result.h"

namespace kestrune {

class InferenceExecutor {
 public:
  // threads >= 2: a pool of exactly that many workers; otherwise none. Error: the pool
  // builder's message.
  static Result<InferenceExecutor, std::string> create(size_t threads);

  size_t threads() const { return threads_; }
  // Whether body may run in parallel here: a pool exists and this is the process that built it.
  bool parallel() const;
  // Calls body(i) for every i in [0, n): on the pool when parallel() and n >= 2, otherwise in
  // order on the calling thread. Each call must write only its own outputs.
  void for_each(size_t n, const std::function<void(size_t)>& body) const;

 private:
  size_t threads_ = 1;
  std::shared_ptr<WorkerPool> pool_;
  pid_t owner_ = 0;
};

}  // namespace kestrune
