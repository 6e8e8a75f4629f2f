"""Random-forest benchmark: kestrune vs scikit-learn.

100 trees of depth 12 on synthetic float64 data (classification by default):

* kestrune: `kestrune.train(x, y, algorithm="rf", n_trees=T, max_depth=D,
  physical_cores=2)` (building the training table is part of training).
* scikit-learn: RandomForestClassifier(n_estimators=T, max_depth=D, n_jobs=2).

Reported per library: wall time and process CPU time (all threads) of training
and of predicting the hold-out rows, and hold-out accuracy (R^2 for
regression). CPU time is the fair figure on a loaded machine. Peak memory is
measured in a fresh process: VmHWM after training, high-water mark reset just
before, minus the RSS before, relative to the float64 input matrix.

    python bench/bench_forest.py                      # 1M x 20, 100 trees, depth 12
    python bench/bench_forest.py --rows 200000 --trees 20   # smaller run

Hold-out scores are averaged over several forests per library (seeds 1.. for kestrune,
random_state 0.. for scikit-learn): one forest's score depends on its seed by about 0.01.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import statistics
import sys
import time

import numpy as np

TARGET_TRAIN_VS_SKLEARN = 0.25
TARGET_ACCURACY_GAP = 0.01
TARGET_PREDICT_VS_SKLEARN = 1.0
TARGET_PEAK_RSS_VS_INPUT = 3.0


def make_data(rows, features, task, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, features))
    f = np.sin(2.0 * x[:, 0]) + x[:, 1] * x[:, 2] + np.where(x[:, 3] > 0.0, x[:, 4], -x[:, 4])
    f += 0.5 * (x[:, 5] ** 2 - 1.0) + np.abs(x[:, 6]) - 0.8 + 0.5 * x[:, 7]
    f += 0.3 * rng.standard_normal(rows)
    if task == "classification":
        return x, (f > 0.0).astype(np.int64)
    return x, f


def fit(lib, x, y, task, a, seed=0):
    if lib == "kestrune":
        import kestrune

        return kestrune.train(x, y, algorithm="rf", task=task, n_trees=a.trees, max_depth=a.depth,
                              physical_cores=a.threads, seed=1 + seed)
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

    cls = RandomForestClassifier if task == "classification" else RandomForestRegressor
    return cls(n_estimators=a.trees, max_depth=a.depth, n_jobs=a.threads, random_state=seed).fit(x, y)


def score(task, y, p):
    if task == "classification":
        return float(np.mean(np.asarray(p) == y))
    p = np.asarray(p, dtype=float)
    return float(1.0 - np.sum((y - p) ** 2) / np.sum((y - y.mean()) ** 2))


def timed(fn):
    w0, c0 = time.perf_counter(), time.process_time()
    out = fn()
    return out, time.perf_counter() - w0, time.process_time() - c0


def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def memory_child(lib, a, queue):
    x, y = make_data(a.rows, a.features, a.task, 1)
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    before = rss("VmRSS:")
    fit(lib, x, y, a.task, a)
    queue.put((rss("VmHWM:") - before) / x.nbytes)


def measure_memory(lib, a):
    ctx = multiprocessing.get_context("spawn")
    q = ctx.Queue()
    p = ctx.Process(target=memory_child, args=(lib, a, q))
    p.start()
    p.join()
    return q.get() if not q.empty() else float("nan")


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--trees", type=int, default=100)
    ap.add_argument("--depth", type=int, default=12)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--task", default="classification", choices=["classification", "regression"])
    ap.add_argument("--libs", default="kestrune,sklearn")
    ap.add_argument("--no-memory", action="store_true")
    ap.add_argument("--kestrune-seeds", type=int, default=3, help="forests per library (scores are averaged)")
    ap.add_argument("--sklearn-seeds", type=int, default=2)
    ap.add_argument("--memory-libs", default="kestrune", help="libraries whose peak memory is measured")
    a = ap.parse_args(argv)
    x, y = make_data(a.rows, a.features, a.task, 1)
    xt, yt = make_data(a.rows, a.features, a.task, 2)
    print(f"{a.task}: {a.rows} x {a.features}, {a.trees} trees, depth {a.depth}, {a.threads} threads; "
          f"load average {os.getloadavg()[0]:.2f}")
    res = {}
    for lib in a.libs.split(","):
        # One forest's hold-out score moves by about 0.01 with its seed at 100 trees (single
        # depth-12 members range from 0.69 to 0.77 here), so scores are averaged over seeds;
        # times are medians over the same runs.
        seeds = a.kestrune_seeds if lib == "kestrune" else a.sklearn_seeds
        runs = []
        for seed in range(seeds):
            model, tw, tc = timed(lambda: fit(lib, x, y, a.task, a, seed))
            pred, pw, pc = timed(lambda: model.predict(xt))
            runs.append(dict(train_wall=tw, train_cpu=tc, pred_wall=pw, pred_cpu=pc, score=score(a.task, yt, pred)))
            del model
            print(f"  {lib:9s} seed {seed}: train {tw:8.2f}s wall {tc:8.2f}s cpu | predict {pw:6.2f}s wall "
                  f"{pc:6.2f}s cpu | score {runs[-1]['score']:.4f}", flush=True)
        r = {key: statistics.median(run[key] for run in runs) for key in runs[0] if key != "score"}
        r["score"] = statistics.mean(run["score"] for run in runs)
        if lib in a.memory_libs.split(",") and not a.no_memory:
            r["mem"] = measure_memory(lib, a)
        res[lib] = r
        print(f"  {lib:9s} median train {r['train_wall']:8.2f}s wall {r['train_cpu']:8.2f}s cpu | predict "
              f"{r['pred_wall']:6.2f}s wall {r['pred_cpu']:6.2f}s cpu | mean score {r['score']:.4f} over "
              f"{seeds} seed(s) | extra peak RSS {r.get('mem', float('nan')):.2f}x input", flush=True)
    if "kestrune" in res and "sklearn" in res:
        k, s = res["kestrune"], res["sklearn"]
        print(f"  train cpu ratio {k['train_cpu'] / s['train_cpu']:.3f} (target <= {TARGET_TRAIN_VS_SKLEARN}), "
              f"wall ratio {k['train_wall'] / s['train_wall']:.3f}")
        print(f"  mean score gap {s['score'] - k['score']:+.4f} (target <= {TARGET_ACCURACY_GAP})")
        print(f"  predict cpu ratio {k['pred_cpu'] / s['pred_cpu']:.3f}, wall ratio "
              f"{k['pred_wall'] / s['pred_wall']:.3f} (target <= {TARGET_PREDICT_VS_SKLEARN})")
        if "mem" in k:
            print(f"  kestrune extra peak RSS {k['mem']:.2f}x input (target <= {TARGET_PEAK_RSS_VS_INPUT})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
