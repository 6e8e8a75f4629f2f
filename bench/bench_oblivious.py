"""Oblivious-tree benchmark: kestrune vs CatBoost, one depth-6 symmetric tree.

Trains one oblivious depth-6 tree on 1,000,000 x 20 synthetic float64 rows, for
classification and regression:

* kestrune: `kestrune.train(x, y, task=..., tree_type="oblivious", max_depth=6,
  physical_cores=2)` with its other defaults. The training table is built from
  the NumPy array inside `train`, so it is part of the time.
* CatBoost: `CatBoostClassifier` / `CatBoostRegressor(iterations=1, depth=6,
  border_count=128, thread_count=2, learning_rate=1.0)`; the Pool is built inside
  the timed region. learning_rate 1.0 only makes its single tree's hold-out score
  comparable (its default would shrink the tree towards the mean); it does not
  change the work done.

Each figure is the median of 3 runs. Wall time and process CPU time (all threads)
are both reported; on a shared, loaded machine the CPU time is the steadier one.
The target is kestrune / CatBoost <= 1.0 on training time.

    python bench/bench_oblivious.py
    python bench/bench_oblivious.py --rows 200000 --runs 1     # quick look
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np

TARGET_RATIO = 1.0
TRAIN_SEED = 20261213
TEST_SEED = TRAIN_SEED + 1


def make_data(rows: int, features: int, task: str, seed: int):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features))
    s = x[:, 0] + 0.8 * x[:, 1] * x[:, 2] + 0.5 * np.sin(2 * x[:, 3]) + 0.3 * (x[:, 4] > 0.5)
    s = s + rng.normal(scale=0.5, size=rows)
    if task == "classification":
        return x, (s > 0.2).astype(np.float64)
    return x, s


def timed(fn):
    w0, c0 = time.perf_counter(), time.process_time()
    out = fn()
    return out, time.perf_counter() - w0, time.process_time() - c0


def score(task, y, p):
    if task == "classification":
        return float(np.mean(p == y))
    return float(1.0 - np.mean((y - p) ** 2) / np.var(y))


def run_kestrune(task, x, y):
    import kestrune

    return kestrune.train(x, y, task=task, tree_type="oblivious", max_depth=6, physical_cores=2)


def run_catboost(task, x, y):
    from catboost import CatBoostClassifier, CatBoostRegressor, Pool

    params = dict(iterations=1, depth=6, border_count=128, thread_count=2, learning_rate=1.0, verbose=False,
                  allow_writing_files=False)
    model = CatBoostClassifier(**params) if task == "classification" else CatBoostRegressor(**params)
    model.fit(Pool(x, y))
    return model


def predict(name, task, model, x):
    p = model.predict(x)
    p = np.asarray(p, dtype=np.float64).reshape(-1)
    return p


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    print(f"oblivious depth-6 tree, {args.rows} x {args.features} float64, medians of {args.runs} runs")
    for task in ("classification", "regression"):
        x, y = make_data(args.rows, args.features, task, TRAIN_SEED)
        xt, yt = make_data(max(args.rows // 5, 1000), args.features, task, TEST_SEED)
        results = {}
        for name, fn in (("kestrune", run_kestrune), ("catboost", run_catboost)):
            walls, cpus, model = [], [], None
            for _ in range(args.runs):
                model, w, c = timed(lambda: fn(task, x, y))
                walls.append(w)
                cpus.append(c)
            quality = score(task, yt, predict(name, task, model, xt))
            results[name] = (statistics.median(walls), statistics.median(cpus), quality)
        metric = "accuracy" if task == "classification" else "R^2"
        print(f"\n{task}")
        for name, (w, c, q) in results.items():
            print(f"  {name:9s} train wall {w:7.3f} s   cpu {c:7.3f} s   hold-out {metric} {q:.4f}")
        for label, i in (("wall", 0), ("cpu", 1)):
            ratio = results["kestrune"][i] / results["catboost"][i]
            verdict = "PASS" if ratio <= TARGET_RATIO else "FAIL"
            print(f"  kestrune / catboost ({label}): {ratio:.3f}  target <= {TARGET_RATIO}  {verdict}")


if __name__ == "__main__":
    main()
