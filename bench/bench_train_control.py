"""Training control benchmark: what Ctrl-C polling, `verbose` and `callback` cost.

`train` runs the core on a helper thread while the calling thread waits in short slices
and checks for signals; the learners read a stop flag between nodes, rounds and trees.
This script measures that the machinery costs nothing that shows:

1. Fingerprints: the SHA-256 of `serialize()` for a fixed set of models (every algorithm,
   builder and tree type, on 1 and 2 threads). `--save FILE` writes them, `--check FILE`
   compares against a file written by another build (for example the one before a change):
   training without interruption and without a callback stop must give the same documents.
2. Timing: median wall and process CPU time of a boosting run (200,000 x 28, 30 rounds,
   depth 8, as `bench_boosting.py` with fewer rows) and of a forest run (50,000 x 20,
   64 trees), with `verbose` and `callback` off, and with a callback that returns None on
   every round (the worst case: one hand-over to the calling thread per round) and with
   `verbose=True` (lines go to a throw-away stream). The "off" figure of one build against
   another shows the cost of the polling itself.
3. Per-call cost: a tiny training (200 x 5, depth 2, one thread) from a prebuilt Table and
   from arrays, in microseconds per call (best of five rounds of 500 calls). Running the work
   on a helper thread costs a thread start and two hand-overs between threads per call, which
   only such tiny trainings can see.

    python bench/bench_train_control.py --save before.json     # on the old build
    python bench/bench_train_control.py --check before.json    # on the new build
    python bench/bench_train_control.py --quick                # fingerprints + one timing run
"""

from __future__ import annotations

import argparse
import contextlib
import hashlib
import io
import json
import statistics
import sys
import time

import numpy as np

import kestrune

FINGERPRINT_CASES = {
    "dt cart greedy": dict(algorithm="dt", task="classification"),
    "dt cart lookahead": dict(algorithm="dt", task="classification", builder="lookahead", lookahead_depth=2),
    "dt cart beam": dict(algorithm="dt", task="classification", builder="beam", lookahead_depth=2),
    "dt cart optimal": dict(algorithm="dt", task="classification", builder="optimal", max_depth=3),
    "dt id3": dict(algorithm="dt", task="classification", tree_type="id3", max_depth=4),
    "dt c45 lookahead": dict(algorithm="dt", task="classification", tree_type="c45", max_depth=4,
                             builder="lookahead", lookahead_depth=2),
    "dt oblivious": dict(algorithm="dt", task="classification", tree_type="oblivious"),
    "dt oblivious lookahead": dict(algorithm="dt", task="classification", tree_type="oblivious",
                                   builder="lookahead", lookahead_depth=2),
    "dt oblique": dict(algorithm="dt", task="classification", split_strategy="oblique"),
    "dt randomized": dict(algorithm="dt", task="classification", tree_type="randomized"),
    "dt regression": dict(algorithm="dt", task="regression"),
    "dt regression lookahead": dict(algorithm="dt", task="regression", builder="lookahead", lookahead_depth=2),
    "dt regression oblivious": dict(algorithm="dt", task="regression", tree_type="oblivious"),
    "dt regression oblique": dict(algorithm="dt", task="regression", split_strategy="oblique"),
    "rf classification": dict(algorithm="rf", task="classification", n_trees=12, compute_oob=True),
    "rf regression c45-free": dict(algorithm="rf", task="regression", n_trees=12, tree_type="randomized"),
    "rf id3": dict(algorithm="rf", task="classification", n_trees=6, tree_type="id3", max_depth=4),
    "gbm classification": dict(algorithm="gbm", task="classification", n_trees=20),
    "gbm regression": dict(algorithm="gbm", task="regression", n_trees=20, bootstrap=True),
    "gbm oblivious": dict(algorithm="gbm", task="regression", n_trees=10, tree_type="oblivious"),
    "gbm lookahead": dict(algorithm="gbm", task="classification", n_trees=5, builder="lookahead",
                          lookahead_depth=2, max_depth=4),
    "gbm oblique": dict(algorithm="gbm", task="classification", n_trees=5, split_strategy="oblique"),
}


def fingerprint_data():
    rng = np.random.default_rng(20261214)
    x = rng.standard_normal((1500, 8))
    x[rng.random(x.shape) < 0.03] = np.nan
    s = np.nan_to_num(x[:, 0]) * np.nan_to_num(x[:, 1]) + np.sin(np.nan_to_num(x[:, 2])) - 0.5 * np.nan_to_num(x[:, 3])
    y_class = (s > 0).astype(np.int64)
    y_reg = s + 0.1 * rng.standard_normal(len(s))
    return x, y_class, y_reg


def fingerprints() -> dict[str, str]:
    x, y_class, y_reg = fingerprint_data()
    out = {}
    for name, kw in FINGERPRINT_CASES.items():
        y = y_class if kw["task"] == "classification" else y_reg
        for threads in (1, 2):
            model = kestrune.train(x, y, physical_cores=threads, **kw)
            out[f"{name} / {threads} threads"] = hashlib.sha256(model.serialize().encode()).hexdigest()
    return out


def make_boosting_data(rows: int, features: int, seed: int):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, features))
    s = x[:, 0] * x[:, 1] + np.sin(2.0 * x[:, 2]) + 0.5 * x[:, 3] ** 2 - x[:, 4]
    y = (rng.random(rows) < 1.0 / (1.0 + np.exp(-(s - np.median(s))))).astype(np.float64)
    return x, y


def timed(fn):
    w0, c0 = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - w0, time.process_time() - c0


def timing(runs: int) -> None:
    xb, yb = make_boosting_data(200_000, 28, 20261212)
    xf, yf = make_boosting_data(50_000, 20, 20261213)
    jobs = {
        "gbm 200000x28, 30 rounds": lambda **kw: kestrune.train(
            xb, yb, algorithm="gbm", task="classification", n_trees=30, max_depth=8, max_features="all",
            canaries=0, physical_cores=2, **kw),
        "rf 50000x20, 64 trees": lambda **kw: kestrune.train(
            xf, yf, algorithm="rf", task="classification", n_trees=64, physical_cores=2, **kw),
    }
    try:
        kestrune.train([[0.0], [1.0]], [0.0, 1.0], callback=lambda info: None)
        has_control = True
    except TypeError:  # a build without verbose/callback
        has_control = False
    modes = {"off": {}}
    if has_control:
        modes["callback returning None"] = {"callback": lambda info: None}
        modes["verbose=True"] = {"verbose": True}
    for name, job in jobs.items():
        for mode, kw in modes.items():
            walls, cpus = [], []
            for _ in range(runs):
                with contextlib.redirect_stderr(io.StringIO()):
                    w, c = timed(lambda: job(**kw))
                walls.append(w)
                cpus.append(c)
            print(f"{name:28s} {mode:24s} wall {statistics.median(walls):6.2f}s  cpu {statistics.median(cpus):6.2f}s"
                  f"  (median of {runs})")


def per_call() -> None:
    rng = np.random.default_rng(1)
    x = rng.standard_normal((200, 5))
    y = (x[:, 0] > 0).astype(np.int64)
    table = kestrune.Table(x, y)

    def best(fn, n=500):
        rounds = []
        for _ in range(5):
            w = time.perf_counter()
            for _ in range(n):
                fn()
            rounds.append((time.perf_counter() - w) / n * 1e6)
        return min(rounds)

    print(f"tiny training per call: from a Table {best(lambda: kestrune.train(table, max_depth=2, physical_cores=1)):.0f}"
          f" us, from arrays {best(lambda: kestrune.train(x, y, max_depth=2, physical_cores=1)):.0f} us")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--save", help="write the fingerprints to this JSON file")
    ap.add_argument("--check", help="compare the fingerprints with this JSON file")
    ap.add_argument("--quick", action="store_true", help="one timing run per case")
    ap.add_argument("--no-timing", action="store_true")
    args = ap.parse_args()

    prints = fingerprints()
    print(f"{len(prints)} fingerprints computed")
    if args.save:
        with open(args.save, "w") as f:
            json.dump(prints, f, indent=1, sort_keys=True)
    if args.check:
        with open(args.check) as f:
            before = json.load(f)
        differ = sorted(k for k in prints if before.get(k) != prints[k])
        missing = sorted(set(before) - set(prints))
        print(f"fingerprints: {len(prints) - len(differ)} equal, {len(differ)} differ, {len(missing)} missing")
        for k in differ + missing:
            print(f"  differs: {k}")
        if differ or missing:
            sys.exit(1)
    if not args.no_timing:
        timing(1 if args.quick else 5)
        per_call()


if __name__ == "__main__":
    main()
