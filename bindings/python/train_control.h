// Long calls from Python: Ctrl-C, `verbose` lines and the `callback` of `train`.
//
// The calling thread holds the interpreter lock on entry. It hands the core work to a helper
// thread, releases the lock and waits in slices of 50 ms, or less when the work posts a
// progress report. Between slices it takes the lock back briefly to
//   - check for signals (PyErr_CheckSignals: Ctrl-C raises KeyboardInterrupt there),
//   - write `verbose` lines to sys.stderr and call the callback with an info dict.
// A signal or an exception raised by the callback sets the stop flag that the learners read
// between nodes, rounds and trees; the calling thread then waits until the work has unwound,
// joins the helper and raises that exception: no partial model, no thread left running. No
// Python object is touched off the calling thread.
//
//   calling thread            helper thread (and the training pool it runs)
//   -------------------       ---------------------------------------------
//   release the lock          core work ......... report(round) ..... done
//   wait 50 ms / report  <--------------------------'   |  waits for the
//   lock: signals, lines,                               |  answer when a
//         callback  --------- answer ------------------>'  callback is set
//   ...                                                 
//   join, lock, raise or return
//
// A callback's info dict (documented in the README):
//   {"algorithm": "gbm" | "rf", "round": int, "trees": int, "n_trees": int, "elapsed": float}
// "round" counts boosting rounds (forest: groups of trees) finished, "trees" the trees the model
// keeps if training ends there, "n_trees" the trees asked for, "elapsed" the seconds since
// `train` was called. Returning False (exactly) ends training and keeps those trees.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/control.h"

namespace kestrune::python {

namespace py = pybind11;

// `verbose` and `callback` of `train`, checked.
struct ProgressOptions {
  uint64_t every = 0;              // a line every this many reports; 0: no lines
  py::object callback = py::none();  // None: no callback
  bool verbose() const { return every > 0; }
  bool has_callback() const { return !callback.is_none(); }
};

// verbose: False/0 (off), True (1) or a non-negative integer; callback: None or a callable.
ProgressOptions parse_progress_options(py::handle verbose, py::handle callback);

class InterruptibleCall final : public TrainObserver {
 public:
  using Clock = std::chrono::steady_clock;

  // `algorithm` names the lines and the info dicts ("dt", "rf", "gbm"); `start` is when the
  // Python call began (the info's "elapsed" counts from it).
  InterruptibleCall(ProgressOptions progress, std::string algorithm, Clock::time_point start);
  InterruptibleCall(const InterruptibleCall&) = delete;
  InterruptibleCall& operator=(const InterruptibleCall&) = delete;
  ~InterruptibleCall() override;

  const StopFlag& stop() const { return stop_; }
  // The observer to hand to the core: null when neither lines nor a callback were asked for,
  // so training without them reports nothing.
  TrainObserver* observer() { return progress_.verbose() || progress_.has_callback() ? this : nullptr; }

  // Runs `work` with the interpreter lock released, on a helper thread while this thread
  // serves signals and reports (on this thread when no thread can be started). Throws the
  // exception that stopped the work (KeyboardInterrupt, the callback's) once it has returned,
  // and rethrows a C++ exception that escaped it. Call with the lock held.
  void run(const std::function<void()>& work);

  bool verbose() const { return progress_.verbose(); }
  // Whether the callback ended training before its last tree by returning False.
  bool callback_stopped() const { return callback_stopped_; }
  // With `verbose`, the last line: "[kestrune] {algorithm} {status} ({trees} trees, {s} s)".
  void final_line(const std::string& status, size_t trees) const;

  // Worker side (TrainObserver): queues the report for the calling thread; with a callback,
  // waits for its answer.
  bool report(const TrainProgress& p) override;

 private:
  struct Event {
    TrainProgress progress;
    double elapsed = 0.0;
    uint64_t seq = 0;
    // The report's validation values, copied: a report that is not waited for outlives them.
    struct Eval {
      std::string set, metric;
      double value = 0.0;
    };
    std::vector<Eval> evals;
  };

  double elapsed() const;
  void serve();                  // the waiting loop (interpreter lock released)
  void check_signals();          // interpreter lock held: Ctrl-C becomes the call's exception
  void handle(const Event& e);   // interpreter lock held: the line and the callback of a report
  void answer(uint64_t seq, bool go_on);
  void fail(py::error_already_set error, bool from_callback);  // mu_ held

  ProgressOptions progress_;
  std::string algorithm_;
  Clock::time_point start_;
  StopFlag stop_;

  std::mutex mu_;
  std::condition_variable wake_caller_;   // reports and the end of the work
  std::condition_variable wake_worker_;   // answers and stop requests
  std::vector<Event> events_;             // guarded by mu_
  bool done_ = false;                     // guarded by mu_
  uint64_t posted_ = 0;                   // guarded by mu_
  uint64_t answered_ = 0;                 // guarded by mu_
  bool go_on_ = true;                     // guarded by mu_: the last answer
  bool failed_ = false;                   // guarded by mu_: a signal or a callback error
  bool unserved_ = false;                 // guarded by mu_: the work runs on the calling thread

  // Calling thread only.
  std::optional<py::error_already_set> error_;
  bool error_from_callback_ = false;
  bool callback_stopped_ = false;
  std::exception_ptr escaped_;
};

}  // namespace kestrune::python
