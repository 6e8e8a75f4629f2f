/*
 * Creates an executor whose pool exists only for two or more threads and is tied to the process id
 * that built it. for_each() falls back to an in-order loop whenever there is no pool or the caller
 * is a different process, such as a forked child.
 */
#include "optimized/executor.h"

#include <unistd.h>

namespace kestrune {

Result<InferenceExecutor, std::string> InferenceExecutor::create(size_t threads) {
  InferenceExecutor e;
  e.threads_ = threads;
  e.owner_ = getpid();
  // With 0 or 1 threads there is no pool, and for_each() always runs sequentially.
  if (threads < 2) return e;
  auto pool = WorkerPool::create(threads);
  if (!pool.ok()) return Err(std::move(pool).error());
  const pid_t owner = e.owner_;
  // A forked child never destroys the parent's pool: its workers do not exist there.
  e.pool_ = std::shared_ptr<WorkerPool>(pool.value().release(), [owner](WorkerPool* p) {
    if (getpid() == owner) delete p;
  });
  return e;
}

bool InferenceExecutor::parallel() const { return pool_ != nullptr && getpid() == owner_; }

void InferenceExecutor::for_each(size_t n, const std::function<void(size_t)>& body) const {
  if (n < 2 || !parallel()) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  const Parallel par(threads_);
  pool_->run([&] { par.for_each(n, body); });
}

}  // namespace kestrune
