#include "train_control.h"

#include "common/format.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "errors.h"

namespace kestrune::python {

namespace {

// How long the calling thread waits between signal checks. Ctrl-C is answered within this
// slice plus the time the learners take to reach their next node.
constexpr std::chrono::milliseconds kSlice{50};

// sys.stderr, as Python code writes to it (so notebooks and capture tools see the lines).
void write_line(const std::string& line) { PySys_FormatStderr("%s\n", line.c_str()); }

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", s);
  return buf;
}

}  // namespace

ProgressOptions parse_progress_options(py::handle verbose, py::handle callback) {
  ProgressOptions out;
  if (PyBool_Check(verbose.ptr())) {
    out.every = verbose.ptr() == Py_True ? 1 : 0;
  } else if (!PyFloat_Check(verbose.ptr()) && PyIndex_Check(verbose.ptr())) {
    py::object value = py::reinterpret_steal<py::object>(PyNumber_Index(verbose.ptr()));
    if (!value) raise_pending();
    const int negative = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) raise_pending();
    if (negative) {
      raise_value_error("verbose must be True, False or a non-negative integer. Received " +
                        std::string(py::str(value)) + ".");
    }
    const unsigned long long n = PyLong_AsUnsignedLongLong(value.ptr());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();  // larger than any round count: only the last line
      out.every = std::numeric_limits<uint64_t>::max();
    } else {
      out.every = n;
    }
  } else {
    raise_type_error("verbose must be True, False or a non-negative integer, not " + type_name(verbose) + ".");
  }
  if (!callback.is_none()) {
    if (!PyCallable_Check(callback.ptr()))
      raise_type_error("callback must be a callable or None, not " + type_name(callback) + ".");
    out.callback = py::reinterpret_borrow<py::object>(callback);
  }
  return out;
}

InterruptibleCall::InterruptibleCall(ProgressOptions progress, std::string algorithm, Clock::time_point start)
    : progress_(std::move(progress)), algorithm_(std::move(algorithm)), start_(start) {}

InterruptibleCall::~InterruptibleCall() = default;

double InterruptibleCall::elapsed() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

void InterruptibleCall::run(const std::function<void()>& work) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = false;
  }
  {
    py::gil_scoped_release release;
    // The work, with whatever it throws kept for this thread to rethrow, then marked done.
    auto guarded = [&] {
      try {
        work();
      } catch (...) {
        escaped_ = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
      }
      wake_caller_.notify_all();
    };
    std::thread helper;
    try {
      helper = std::thread(guarded);
    } catch (const std::system_error&) {
      // No thread to spare: the work runs here and Ctrl-C waits for it, as it would without
      // this machinery. Reports are not waited for (nobody could answer them); their lines
      // and callback calls are made when the work returns.
    }
    if (helper.joinable()) {
      try {
        serve();
      } catch (...) {
        // Serving failed on this side (not the work, not the callback): stop the work and
        // wait for it, so no thread outlives the call.
        {
          std::lock_guard<std::mutex> lock(mu_);
          failed_ = true;
          stop_.request();
        }
        wake_worker_.notify_all();
        helper.join();
        throw;
      }
      helper.join();
    } else {
      {
        std::lock_guard<std::mutex> lock(mu_);
        unserved_ = true;
      }
      guarded();
    }
  }
  // Reports queued by work that ran without a helper thread.
  std::vector<Event> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(events_);
  }
  for (const Event& e : left) handle(e);
  // A signal that arrived as the work ended still counts: Ctrl-C was pressed during the call.
  check_signals();
  if (escaped_) std::rethrow_exception(std::exchange(escaped_, nullptr));
  if (error_) {
    const std::string what = py::str(error_->type().attr("__name__"));
    final_line(error_from_callback_ ? "stopped: the callback raised " + what + "; no model"
                                    : "stopped: interrupted (" + what + "); no model",
               std::numeric_limits<size_t>::max());
    py::error_already_set e = std::move(*error_);
    error_.reset();
    throw e;
  }
}

void InterruptibleCall::serve() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_caller_.wait_for(lock, kSlice, [&] { return done_ || !events_.empty(); });
    std::vector<Event> batch;
    batch.swap(events_);
    const bool finished = done_;
    // The last signal check is run()'s, once it holds the interpreter lock again.
    if (finished && batch.empty()) return;
    lock.unlock();
    {
      py::gil_scoped_acquire gil;
      for (const Event& e : batch) handle(e);
      check_signals();
    }
    lock.lock();
  }
}

void InterruptibleCall::check_signals() {
  if (PyErr_CheckSignals() != 0) {
    std::lock_guard<std::mutex> guard(mu_);
    fail(py::error_already_set(), false);
  }
}

void InterruptibleCall::handle(const Event& e) {
  bool go_on = true;
  bool skip = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    skip = failed_;
  }
  if (skip) {
    answer(e.seq, false);
    return;
  }
  const TrainProgress& p = e.progress;
  if (progress_.verbose() && p.round % progress_.every == 0) {
    if (algorithm_ == "gbm") {
      std::string metrics;
      for (const Event::Eval& v : e.evals) metrics += ", " + v.set + " " + v.metric + " " + format_float(v.value);
      write_line("[kestrune] gbm round " + std::to_string(p.round) + "/" + std::to_string(p.n_trees) + ": " +
                 std::to_string(p.trees) + " trees" + metrics + ", " + seconds(e.elapsed) + " s");
    } else {
      write_line("[kestrune] " + algorithm_ + " trees " + std::to_string(p.trees) + "/" + std::to_string(p.n_trees) +
                 ": " + seconds(e.elapsed) + " s");
    }
  }
  if (progress_.has_callback()) {
    try {
      py::dict info;
      info["algorithm"] = algorithm_;
      info["round"] = p.round;
      info["trees"] = p.trees;
      info["n_trees"] = p.n_trees;
      info["elapsed"] = e.elapsed;
      if (!e.evals.empty()) {
        // Boosting with validation sets: {set: {metric: value}} after this round, and the
        // best round so far (1-based) under early stopping.
        py::dict evals;
        for (const Event::Eval& v : e.evals) {
          const py::str set(v.set);
          if (!evals.contains(set)) evals[set] = py::dict();
          py::dict metrics = evals[set].cast<py::dict>();
          metrics[py::str(v.metric)] = v.value;
        }
        info["evals"] = evals;
        if (p.best_iteration > 0) info["best_iteration"] = p.best_iteration - 1;
      }
      py::object result = progress_.callback(info);
      if (result.ptr() == Py_False) {
        go_on = false;
        callback_stopped_ = p.trees < p.n_trees;  // after the last report nothing is cut short
      }
    } catch (py::error_already_set& err) {
      std::lock_guard<std::mutex> guard(mu_);
      fail(std::move(err), true);
      go_on = false;
    }
  }
  answer(e.seq, go_on);
}

void InterruptibleCall::answer(uint64_t seq, bool go_on) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (seq > answered_) {
      answered_ = seq;
      go_on_ = go_on;
    }
  }
  wake_worker_.notify_all();
}

void InterruptibleCall::fail(py::error_already_set error, bool from_callback) {
  if (failed_) return;  // the first exception is the one raised
  failed_ = true;
  error_ = std::move(error);
  error_from_callback_ = from_callback;
  stop_.request();
  wake_worker_.notify_all();
}

bool InterruptibleCall::report(const TrainProgress& p) {
  std::unique_lock<std::mutex> lock(mu_);
  if (failed_) return false;
  Event e;
  e.progress = p;
  e.progress.evals = {};
  for (const EvalValue& v : p.evals) e.evals.push_back({std::string(v.set), std::string(v.metric), v.value});
  e.elapsed = elapsed();
  e.seq = ++posted_;
  events_.push_back(e);
  wake_caller_.notify_all();
  if (!progress_.has_callback() || unserved_) return true;  // lines only: nothing to wait for
  wake_worker_.wait(lock, [&] { return answered_ >= e.seq || failed_; });
  return answered_ >= e.seq ? go_on_ : false;
}

void InterruptibleCall::final_line(const std::string& status, size_t trees) const {
  if (!progress_.verbose()) return;
  std::string line = "[kestrune] " + algorithm_ + " " + status + " (";
  if (trees != std::numeric_limits<size_t>::max())
    line += std::to_string(trees) + (trees == 1 ? " tree, " : " trees, ");
  write_line(line + seconds(elapsed()) + " s)");
}

}  // namespace kestrune::python
