/*
 * Implements core-count detection and the oneTBB-backed execution behind Parallel and WorkerPool.
 * run_with_parallelism builds a pool of the requested size and runs the job inside its arena. The
 * job's Parallel::for_each and invoke calls then spread their work over that arena.
 */
#include "common/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <exception>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace kestrune {

size_t available_physical_cores() {
  // Count distinct (physical id, core id) pairs; fall back to the logical count.
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::set<std::pair<int, int>> cores;
  // /proc/cpuinfo lists one block per logical CPU, each ending in a blank line. physical id
  // carries over between blocks, while core id is reset after each one. Example: two sockets of
  // four cores with two threads each give 16 blocks and 8 distinct pairs.
  if (cpuinfo) {
    std::string line;
    int physical = 0, core = -1;
    while (std::getline(cpuinfo, line)) {
      auto value = [&]() { return std::stoi(line.substr(line.find(':') + 1)); };
      if (line.rfind("physical id", 0) == 0) physical = value();
      else if (line.rfind("core id", 0) == 0) core = value();
      else if (line.empty() && core >= 0) {
        cores.insert({physical, core});
        core = -1;
      }
    }
    // The last block may lack a trailing blank line.
    if (core >= 0) cores.insert({physical, core});
  }
  size_t n = cores.size();
  size_t logical = std::thread::hardware_concurrency();
  if (n == 0) n = logical;
  // hardware_concurrency returns 0 when it is unknown, and then no clamp applies.
  if (logical > 0 && n > logical) n = logical;
  return n < 1 ? 1 : n;
}

void Parallel::for_each_impl(size_t n, const std::function<void(size_t)>& body) const {
  // A grain size of 1 lets oneTBB split the range down to single indices.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) body(i);
  });
}

void Parallel::invoke(const std::function<void()>& a, const std::function<void()>& b) const {
  if (!parallel()) {
    a();
    b();
    return;
  }
  tbb::parallel_invoke(a, b);
}

struct WorkerPool::Impl {
  // One slot is kept for the thread that calls run(), so the arena asks oneTBB for
  // threads - 1 workers: asking for more than the machine allows makes oneTBB print a
  // warning on stderr.
  explicit Impl(size_t threads) : arena(static_cast<int>(threads), 1) {}
  tbb::task_arena arena;
};

WorkerPool::WorkerPool(size_t threads) : threads_(threads), impl_(std::make_unique<Impl>(threads)) {}
WorkerPool::~WorkerPool() = default;

Result<std::unique_ptr<WorkerPool>, std::string> WorkerPool::create(size_t threads) {
  try {
    auto pool = std::unique_ptr<WorkerPool>(new WorkerPool(threads));
    // Initializing here makes a failure to build the arena surface from create as an error instead
    // of from run.
    pool->impl_->arena.initialize();
    return pool;
  } catch (const std::exception& e) {
    return Err{std::string(e.what())};
  }
}

void WorkerPool::run(const std::function<void()>& job) { impl_->arena.execute(job); }

Result<Unit, std::string> run_with_parallelism(size_t threads, const std::function<void(const Parallel&)>& job,
                                               const StopFlag* stop) {
  if (threads < 2) {
    job(Parallel(1).with_stop(stop));
    return Unit{};
  }
  auto pool = WorkerPool::create(threads);
  if (!pool.ok()) return Err{pool.error()};
  const Parallel ctx = Parallel(threads).with_stop(stop);
  (*pool)->run([&] { job(ctx); });
  return Unit{};
}

}  // namespace kestrune
