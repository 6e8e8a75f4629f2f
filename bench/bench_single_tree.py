"""Single-tree benchmark: kestrune vs scikit-learn vs LightGBM.

Trains one depth-limited tree per library on synthetic float64 data and times
training and prediction, for classification and regression:

* kestrune: `kestrune.train(x, y, task=..., max_depth=D)` with its defaults
  (cart, 2 canary copies per feature). Building the training table from the
  NumPy array happens inside `train`, so it is part of the training time.
* scikit-learn: DecisionTreeClassifier / DecisionTreeRegressor(max_depth=D).
* LightGBM: one boosting round, learning_rate 1, max_depth D, num_leaves 255,
  max_bin 127, min_data_in_leaf 1, no bagging or feature sampling. The
  Dataset is constructed inside the timed region.

Times are medians over several runs in this process. Peak memory is measured
separately, each measurement in a freshly spawned process that makes its own
data: resident set size just before training vs. the process's peak resident
set size just after (VmHWM, with the high-water mark reset right before the
call), relative to the float64 input matrix (rows x features x 8 bytes).

    python bench/bench_single_tree.py            # 100k and 1M rows
    python bench/bench_single_tree.py --quick    # 100k rows, 3 runs
    bash scripts/bench.sh --quick                # installs what it needs first
"""

from __future__ import annotations

import argparse
import gc
import multiprocessing
import os
import platform
import resource
import statistics
import sys
import time
from dataclasses import dataclass, field

import numpy as np

TASKS = ("classification", "regression")
LIBRARIES = ("kestrune", "sklearn", "lightgbm")
LABELS = {"kestrune": "kestrune", "sklearn": "scikit-learn", "lightgbm": "LightGBM"}
REFERENCE_ROWS = 1_000_000
TRAIN_SEED = 20261212
TEST_SEED = TRAIN_SEED + 1
INFORMATIVE_FEATURES = 8

# Targets from the issue that motivated this benchmark (checked at 1M rows).
TARGET_TRAIN_VS_SKLEARN = 0.2  # classification training, kestrune / scikit-learn
TARGET_TRAIN_VS_LIGHTGBM = 1.5  # classification training, kestrune / LightGBM
TARGET_PREDICT_VS_SKLEARN = 1.0  # prediction, kestrune / scikit-learn
TARGET_PEAK_RSS_VS_INPUT = 3.0  # extra peak RSS while training / float64 input


# --------------------------------------------------------------------------
# Data


def make_data(rows: int, features: int, task: str, seed: int):
    """A fixed-seed data set with a nonlinear target, so that depth matters.

    Features are standard normal; the first eight carry signal through sines,
    products, a sign-dependent interaction, squares and absolute values; the
    rest are noise. Classification thresholds the noisy signal at 0 (about
    half of the rows in each class).
    """
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, features))  # float64, C-contiguous
    f = np.sin(2.0 * x[:, 0])
    f += x[:, 1] * x[:, 2]
    f += np.where(x[:, 3] > 0.0, x[:, 4], -x[:, 4])
    f += 0.5 * (x[:, 5] ** 2 - 1.0)
    f += np.abs(x[:, 6]) - 0.8
    f += 0.5 * x[:, 7]
    f += 0.3 * rng.standard_normal(rows)
    if task == "classification":
        return x, (f > 0.0).astype(np.int64)
    return x, f


# --------------------------------------------------------------------------
# The three libraries behind one interface: fit(x, y) -> model,
# predict(model, x) -> 1-D array of labels or values.


@dataclass
class Settings:
    depth: int
    threads: int | None


def fit_kestrune(x, y, task, s: Settings):
    import kestrune

    kwargs = {"task": task, "max_depth": s.depth}
    if s.threads is not None:
        kwargs["physical_cores"] = s.threads
    return kestrune.train(x, y, **kwargs)


def predict_kestrune(model, x, task):
    return np.asarray(model.predict(x))


def fit_sklearn(x, y, task, s: Settings):
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

    cls = DecisionTreeClassifier if task == "classification" else DecisionTreeRegressor
    return cls(max_depth=s.depth, random_state=0).fit(x, y)


def predict_sklearn(model, x, task):
    return model.predict(x)


def lightgbm_params(task, s: Settings):
    params = {
        "objective": "binary" if task == "classification" else "regression",
        "learning_rate": 1.0,
        "max_depth": s.depth,
        "num_leaves": 255,
        "max_bin": 127,
        "min_data_in_leaf": 1,
        "min_sum_hessian_in_leaf": 0.0,
        "bagging_fraction": 1.0,
        "bagging_freq": 0,
        "feature_fraction": 1.0,
        "verbose": -1,
        "seed": 0,
    }
    if s.threads is not None:
        params["num_threads"] = s.threads
    return params


def fit_lightgbm(x, y, task, s: Settings):
    import lightgbm as lgb

    params = lightgbm_params(task, s)
    dataset = lgb.Dataset(x, label=y, params={"max_bin": params["max_bin"], "verbose": -1})
    return lgb.train(params, dataset, num_boost_round=1)


def predict_lightgbm(model, x, task):
    raw = model.predict(x)
    return (raw > 0.5).astype(np.int64) if task == "classification" else raw


FIT = {"kestrune": fit_kestrune, "sklearn": fit_sklearn, "lightgbm": fit_lightgbm}
PREDICT = {"kestrune": predict_kestrune, "sklearn": predict_sklearn,
           "lightgbm": predict_lightgbm}


def score(task, y_true, y_pred) -> float:
    if task == "classification":
        return float(np.mean(y_pred.astype(np.float64) == y_true.astype(np.float64)))
    residual = np.sum((y_true - y_pred) ** 2)
    total = np.sum((y_true - y_true.mean()) ** 2)
    return float(1.0 - residual / total)


# --------------------------------------------------------------------------
# Timing (this process)


@dataclass
class Timing:
    train_s: float
    predict_s: float
    score: float
    train_runs: list[float] = field(default_factory=list)


def time_library(lib, task, data, s: Settings, repeats: int) -> Timing:
    x_train, y_train, x_test, y_test = data
    train_runs, predict_runs = [], []
    model = predicted = None
    for _ in range(repeats):
        model = None
        gc.collect()
        start = time.perf_counter()
        model = FIT[lib](x_train, y_train, task, s)
        train_runs.append(time.perf_counter() - start)
    for _ in range(repeats):
        start = time.perf_counter()
        predicted = PREDICT[lib](model, x_test, task)
        predict_runs.append(time.perf_counter() - start)
    if predicted.shape != y_test.shape:
        raise RuntimeError(f"{lib} predicted shape {predicted.shape}, expected {y_test.shape}")
    return Timing(statistics.median(train_runs), statistics.median(predict_runs),
                  score(task, y_test, predicted), train_runs)


# --------------------------------------------------------------------------
# Peak memory (a fresh spawned process per measurement)


def current_rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        resident_pages = int(f.read().split()[1])
    return resident_pages * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes() -> int:
    """The resident high-water mark of this process's memory (VmHWM).

    Not getrusage's ru_maxrss: that one also keeps the high-water mark of the
    parent's address space that a spawned child inherited through fork+exec,
    and it is not lowered by reset_peak_rss.
    """
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux


def reset_peak_rss() -> bool:
    """Resets the kernel's resident high-water mark of this process (Linux 4.0+),
    so that VmHWM afterwards reports the peak of what follows only."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def memory_child(lib, task, rows, features, s: Settings) -> dict:
    """Runs in a fresh process: make the data, then train once."""
    # Import the library and warm it up on a tiny problem first, so that
    # loading shared libraries does not count as training memory.
    tiny_x, tiny_y = make_data(256, features, task, seed=1)
    FIT[lib](tiny_x, tiny_y, task, s)
    x, y = make_data(rows, features, task, TRAIN_SEED)
    del tiny_x, tiny_y
    gc.collect()
    reset_peak_rss()
    rss_before = current_rss_bytes()
    peak_before = peak_rss_bytes()
    model = FIT[lib](x, y, task, s)
    peak_after = peak_rss_bytes()
    del model
    return {
        "input_bytes": x.nbytes,
        "rss_before": rss_before,
        "peak_before": peak_before,
        "peak_after": peak_after,
    }


def measure_memory(lib, task, rows, features, s: Settings) -> dict:
    ctx = multiprocessing.get_context("spawn")
    with ctx.Pool(processes=1, maxtasksperchild=1) as pool:
        return pool.apply(memory_child, (lib, task, rows, features, s))


# --------------------------------------------------------------------------
# Reporting


def fmt_s(seconds: float) -> str:
    return f"{seconds:.4f}" if seconds < 1 else f"{seconds:.3f}"


def fmt_ratio(num: float | None, den: float | None) -> str:
    if num is None or den is None or den <= 0:
        return "-"
    return f"{num / den:.3f}x"


def print_timings(task, rows, repeats, timings: dict[str, Timing]) -> None:
    metric = "accuracy" if task == "classification" else "R^2"
    runs = f"median of {repeats} runs" if repeats > 1 else "1 run"
    print(f"\n== {task}, {rows:,} rows ({runs}) ==")
    print(f"  {'library':<14}{'train s':>10}{'predict s':>11}{'hold-out ' + metric:>19}")
    for lib, t in timings.items():
        print(f"  {LABELS[lib]:<14}{fmt_s(t.train_s):>10}{fmt_s(t.predict_s):>11}"
              f"{t.score:>19.4f}")
    k = timings.get("kestrune")
    if k is None:
        return
    for peer in ("sklearn", "lightgbm"):
        p = timings.get(peer)
        if p is not None:
            print(f"  kestrune/{LABELS[peer]}: train {fmt_ratio(k.train_s, p.train_s)}, "
                  f"predict {fmt_ratio(k.predict_s, p.predict_s)}")


def print_memory(results: list[tuple[str, str, int, dict]]) -> None:
    print("\n== peak memory while training (fresh process per row) ==")
    print("  extra = peak RSS (VmHWM after the call, high-water mark reset just")
    print("  before it) - RSS just before the call; input = the float64 feature matrix;")
    print("  '<=' marks a peak that did not rise above the earlier high-water mark,")
    print("  which happens only where the reset is unavailable.")
    print(f"  {'library':<14}{'task':<16}{'rows':>11}{'input MB':>10}{'before MB':>11}"
          f"{'peak MB':>9}{'extra/input':>13}")
    for lib, task, rows, m in results:
        mb = 1024.0 * 1024.0
        bound = "<=" if m["peak_after"] <= m["peak_before"] else ""
        print(f"  {LABELS[lib]:<14}{task:<16}{rows:>11,}{m['input_bytes'] / mb:>10.1f}"
              f"{m['rss_before'] / mb:>11.1f}{m['peak_after'] / mb:>9.1f}"
              f"{bound + format(extra_ratio(m), '.2f') + 'x':>13}")


def extra_ratio(m: dict) -> float:
    return (m["peak_after"] - m["rss_before"]) / m["input_bytes"]


def check_line(name: str, value: float | None, limit: float) -> bool | None:
    if value is None:
        print(f"  SKIP  {name}: not measured")
        return None
    ok = value <= limit
    print(f"  {'PASS' if ok else 'FAIL'}  {name}: {value:.3f}x (target <= {limit}x)")
    return ok


def print_checks(all_timings, memory, sizes) -> bool:
    rows = REFERENCE_ROWS if REFERENCE_ROWS in sizes else max(sizes)
    note = "" if rows == REFERENCE_ROWS else (
        f" -- indicative only: the targets are set at {REFERENCE_ROWS:,} rows")
    print(f"\n== checks at {rows:,} rows{note} ==")

    def ratio(task, peer, kind):
        t = all_timings.get((task, rows), {})
        if "kestrune" not in t or peer not in t:
            return None
        return getattr(t["kestrune"], kind) / getattr(t[peer], kind)

    outcomes = [
        check_line("classification training, kestrune / scikit-learn",
                   ratio("classification", "sklearn", "train_s"), TARGET_TRAIN_VS_SKLEARN),
        check_line("classification training, kestrune / LightGBM (Dataset included)",
                   ratio("classification", "lightgbm", "train_s"), TARGET_TRAIN_VS_LIGHTGBM),
    ]
    for task in TASKS:
        outcomes.append(check_line(f"{task} predict, kestrune / scikit-learn",
                                   ratio(task, "sklearn", "predict_s"),
                                   TARGET_PREDICT_VS_SKLEARN))
    for lib, task, n, m in memory:
        if lib == "kestrune" and n == rows:
            outcomes.append(check_line(
                f"{task} training extra peak RSS / float64 input",
                extra_ratio(m), TARGET_PEAK_RSS_VS_INPUT))
    return all(o is not False for o in outcomes)


def print_load(when: str) -> None:
    """Other work on the machine skews every time above; say how much there was."""
    try:
        one, five, _ = os.getloadavg()
    except OSError:
        return
    busy = ""
    if one > 0.5 * (os.cpu_count() or 1) + 1:
        busy = " (busy: other processes compete for the CPUs)"
    print(f"Load average {when}: {one:.2f} (1 min), {five:.2f} (5 min){busy}")


def library_versions(libs) -> str:
    parts = []
    for lib in libs:
        module = {"kestrune": "kestrune", "sklearn": "sklearn", "lightgbm": "lightgbm"}[lib]
        try:
            from importlib.metadata import version

            dist = {"sklearn": "scikit-learn"}.get(lib, module)
            parts.append(f"{LABELS[lib]} {version(dist)}")
        except Exception:  # noqa: BLE001 - informational only
            parts.append(LABELS[lib])
    return ", ".join(parts)


# --------------------------------------------------------------------------


def parse_args(argv):
    p = argparse.ArgumentParser(description="Single-tree benchmark: kestrune, "
                                "scikit-learn and LightGBM.")
    p.add_argument("--quick", action="store_true",
                   help="100,000 rows only, 3 runs each (about a minute)")
    p.add_argument("--sizes", type=int, nargs="+", default=None,
                   help="training row counts (default: 100000 1000000)")
    p.add_argument("--repeats", type=int, default=None,
                   help="runs per measurement (default: 5 up to 100k rows, 3 above)")
    p.add_argument("--features", type=int, default=20, help="feature count (default 20)")
    p.add_argument("--depth", type=int, default=8, help="maximum depth (default 8)")
    p.add_argument("--tasks", nargs="+", choices=TASKS, default=list(TASKS))
    p.add_argument("--libs", nargs="+", choices=LIBRARIES, default=list(LIBRARIES))
    p.add_argument("--threads", type=int, default=None,
                   help="threads for kestrune (physical_cores) and LightGBM (num_threads); "
                        "default: each library's own default")
    p.add_argument("--no-memory", action="store_true", help="skip the peak memory runs")
    p.add_argument("--strict", action="store_true", help="exit 1 if a check fails")
    args = p.parse_args(argv)
    if args.sizes is None:
        args.sizes = [100_000] if args.quick else [100_000, REFERENCE_ROWS]
    if args.features < INFORMATIVE_FEATURES:
        p.error(f"--features must be at least {INFORMATIVE_FEATURES}")
    return args


def main(argv) -> int:
    args = parse_args(argv)
    libs = list(args.libs)
    if "lightgbm" in libs:
        try:
            import lightgbm  # noqa: F401
        except ImportError:
            print("LightGBM is not installed; skipping it (pip install lightgbm).")
            libs.remove("lightgbm")
    s = Settings(depth=args.depth, threads=args.threads)

    print(f"Single-tree benchmark: depth {args.depth}, {args.features} features, "
          f"synthetic float64 data (seeds {TRAIN_SEED}/{TEST_SEED}), "
          f"hold-out set as large as the training set.")
    print(f"{library_versions(libs)}; Python {platform.python_version()}, "
          f"NumPy {np.__version__}, {os.cpu_count()} logical CPUs.")
    settings = {
        "kestrune": "kestrune: defaults (cart, 2 canaries), table construction inside train.",
        "sklearn": "scikit-learn: single-threaded.",
        "lightgbm": "LightGBM: 1 round, learning_rate 1, num_leaves 255, max_bin 127, "
                    "min_data_in_leaf 1, no bagging, Dataset construction timed.",
    }
    print(" ".join(settings[lib] for lib in libs))
    print("Threads: " + ("library defaults" if args.threads is None
                         else f"{args.threads} for kestrune and LightGBM"))
    print_load("at start")

    all_timings: dict[tuple[str, int], dict[str, Timing]] = {}
    for rows in args.sizes:
        repeats = args.repeats or (5 if rows <= 100_000 else 3)
        for task in args.tasks:
            x_train, y_train = make_data(rows, args.features, task, TRAIN_SEED)
            x_test, y_test = make_data(rows, args.features, task, TEST_SEED)
            data = (x_train, y_train, x_test, y_test)
            timings = {lib: time_library(lib, task, data, s, repeats) for lib in libs}
            all_timings[(task, rows)] = timings
            print_timings(task, rows, repeats, timings)
            del data, x_train, y_train, x_test, y_test

    memory = []
    if not args.no_memory:
        for rows in args.sizes:
            for task in args.tasks:
                for lib in libs:
                    memory.append((lib, task, rows,
                                   measure_memory(lib, task, rows, args.features, s)))
        print_memory(memory)

    ok = print_checks(all_timings, memory, args.sizes)
    print_load("at end")
    return 1 if (args.strict and not ok) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
