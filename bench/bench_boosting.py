"""Gradient boosting benchmark: kestrune vs LightGBM on synthetic binary or multiclass
classification.

Both libraries train the same number of rounds at the same depth and learning rate on a
fixed-seed float64 matrix and are scored on a hold-out set:

* kestrune: `kestrune.train(x, y, algorithm="gbm", task="classification", n_trees=T,
  max_depth=D, learning_rate=LR, physical_cores=P, max_features="all", canaries=C)`.
  Building the training table from the NumPy array happens inside `train`, so it is part
  of the training time.
* LightGBM: `max_depth=D, num_leaves=255, max_bin=127`, the same learning rate and rounds,
  `num_threads=P`, Dataset construction inside the timed region.

Times are reported as wall time and as process CPU time (user + system of this process),
which is the fairer figure on a loaded machine. Prediction is `Model.predict` on the
hold-out rows against LightGBM's `Booster.predict`. Peak memory is the growth of the
process's peak resident set size during kestrune training (VmHWM reset before the call),
relative to the float64 input.

Training runs `--repeats` times for each library, alternating, and the ratios are those of
the medians; cores busy is CPU time over wall time.

    python bench/bench_boosting.py                      # 1,000,000 x 28, 100 rounds, depth 8
    python bench/bench_boosting.py --rows 200000 --trees 30 --repeats 5
    python bench/bench_boosting.py --classes 10 --rows 500000   # softmax: 10 trees a round

With `--classes K` (K > 2) the target is K classes (quantiles of the same nonlinear score
plus noise), kestrune trains its default softmax objective and LightGBM `multiclass` with
`num_class=K`; the score is the hold-out accuracy and macro one-vs-rest AUC, and prediction
is timed for `Model.predict_proba`, `OptimizedModel.predict_proba` and LightGBM's
`Booster.predict` (probabilities), per row.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time

import numpy as np

TARGET_TRAIN_VS_LIGHTGBM = 1.5
TARGET_TRAIN_WALL_VS_LIGHTGBM = 0.8
TARGET_AUC_GAP = 0.005
TARGET_PREDICT_VS_LIGHTGBM = 1.0
TARGET_PEAK_RSS_VS_INPUT = 3.0


def make_data(rows: int, features: int, seed: int, classes: int = 2):
    """Nonlinear target over the first 8 features, the rest noise: binary, or `classes`
    classes by the quantiles of the noisy score."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, features))
    s = (
        x[:, 0] * x[:, 1]
        + np.sin(2.0 * x[:, 2])
        + 0.5 * x[:, 3] ** 2
        - x[:, 4]
        + 0.7 * np.abs(x[:, 5]) * x[:, 6]
        + 0.3 * x[:, 7]
    )
    if classes > 2:
        noisy = s + rng.logistic(size=rows)
        edges = np.quantile(noisy, np.linspace(0, 1, classes + 1)[1:-1])
        y = np.searchsorted(edges, noisy).astype(np.int64)
    else:
        p = 1.0 / (1.0 + np.exp(-(s - np.median(s))))
        y = (rng.random(rows) < p).astype(np.float64)
    x[rng.random(x.shape) < 0.01] = np.nan  # a few missing values
    return x, y


def multiclass_scores(y: np.ndarray, proba: np.ndarray) -> tuple[float, float]:
    from sklearn.metrics import roc_auc_score

    return float((np.argmax(proba, axis=1) == y).mean()), float(roc_auc_score(y, proba, multi_class="ovr"))


def auc(y: np.ndarray, score: np.ndarray) -> float:
    order = np.argsort(score, kind="mergesort")
    ranks = np.empty(len(score))
    ranks[order] = np.arange(1, len(score) + 1)
    # average ranks of ties
    sorted_scores = score[order]
    start = 0
    for end in range(1, len(score) + 1):
        if end == len(score) or sorted_scores[end] != sorted_scores[start]:
            if end - start > 1:
                ranks[order[start:end]] = (start + 1 + end) / 2.0
            start = end
    pos = y == 1
    n_pos, n_neg = pos.sum(), (~pos).sum()
    return float((ranks[pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg))


def timed(fn):
    w0, c0 = time.perf_counter(), time.process_time()
    out = fn()
    return out, time.perf_counter() - w0, time.process_time() - c0


def reset_peak_rss() -> None:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def rss_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=28)
    ap.add_argument("--trees", type=int, default=100)
    ap.add_argument("--depth", type=int, default=8)
    ap.add_argument("--learning-rate", type=float, default=0.1)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--canaries", type=int, default=0)
    ap.add_argument("--classes", type=int, default=2, help="2: binary (logloss); more: softmax")
    ap.add_argument("--skip-lightgbm", action="store_true")
    ap.add_argument("--repeats", type=int, default=3, help="training runs per library (medians are reported)")
    args = ap.parse_args()

    import kestrune

    if args.classes > 2:
        return multiclass(args)
    x, y = make_data(args.rows, args.features, 20261212)
    xt, yt = make_data(max(args.rows // 5, 1000), args.features, 20261213)
    input_mib = x.nbytes / 2**20
    print(f"data: {args.rows} x {args.features} float64 ({input_mib:.0f} MiB), hold-out {len(yt)} rows")
    print(f"rounds {args.trees}, depth {args.depth}, learning rate {args.learning_rate}, threads {args.threads}, "
          f"load average {os.getloadavg()[0]:.1f}")

    def train_kestrune():
        return kestrune.train(
            x, y, algorithm="gbm", task="classification", n_trees=args.trees, max_depth=args.depth,
            learning_rate=args.learning_rate, physical_cores=args.threads, max_features="all",
            canaries=args.canaries)

    lgb = None
    if not args.skip_lightgbm:
        import lightgbm as lgb

    params = dict(objective="binary", learning_rate=args.learning_rate, max_depth=args.depth, num_leaves=255,
                  max_bin=127, num_threads=args.threads, verbose=-1, deterministic=True)

    def train_lightgbm():
        ds = lgb.Dataset(x, label=y, params={"max_bin": 127, "verbose": -1})
        return lgb.train(params, ds, num_boost_round=args.trees)

    k_runs, l_runs = [], []
    extra_ratio = 0.0
    for i in range(max(args.repeats, 1)):
        if i == 0:
            reset_peak_rss()
            base = rss_kib("VmRSS:")
        model, k_wall, k_cpu = timed(train_kestrune)
        if i == 0:
            extra_ratio = (rss_kib("VmHWM:") - base) / 1024 / input_mib
        k_runs.append((k_wall, k_cpu))
        print(f"  run {i + 1}: kestrune wall {k_wall:6.2f}s cpu {k_cpu:6.2f}s", end="")
        if lgb is not None:
            booster, l_wall, l_cpu = timed(train_lightgbm)
            l_runs.append((l_wall, l_cpu))
            print(f"   LightGBM wall {l_wall:6.2f}s cpu {l_cpu:6.2f}s", end="")
        print(flush=True)
    k_wall = statistics.median(w for w, _ in k_runs)
    k_cpu = statistics.median(c for _, c in k_runs)
    kp, kp_wall, kp_cpu = timed(lambda: model.predict_proba(xt))
    _, kpred_wall, kpred_cpu = timed(lambda: model.predict(xt))
    k_auc = auc(yt, np.asarray(kp)[:, 1])
    print(f"kestrune  train wall {k_wall:7.2f}s cpu {k_cpu:7.2f}s ({k_cpu / k_wall:.2f} cores busy)  "
          f"trees {model.n_trees}  predict wall {kpred_wall:6.3f}s cpu {kpred_cpu:6.3f}s  AUC {k_auc:.4f}  "
          f"peak RSS growth {extra_ratio:.2f} x input")

    if lgb is None:
        return
    l_wall = statistics.median(w for w, _ in l_runs)
    l_cpu = statistics.median(c for _, c in l_runs)
    lp, _, _ = timed(lambda: booster.predict(xt, num_threads=args.threads))
    _, lpred_wall, lpred_cpu = timed(lambda: booster.predict(xt, num_threads=args.threads))
    l_auc = auc(yt, np.asarray(lp))
    print(f"LightGBM  train wall {l_wall:7.2f}s cpu {l_cpu:7.2f}s ({l_cpu / l_wall:.2f} cores busy)  "
          f"predict wall {lpred_wall:6.3f}s cpu {lpred_cpu:6.3f}s  AUC {l_auc:.4f}")
    print(f"ratios (medians of {len(k_runs)}): train wall {k_wall / l_wall:.2f} "
          f"(target <= {TARGET_TRAIN_WALL_VS_LIGHTGBM}), train cpu {k_cpu / l_cpu:.2f} "
          f"(target <= {TARGET_TRAIN_VS_LIGHTGBM}), predict cpu {kpred_cpu / max(lpred_cpu, 1e-9):.2f} "
          f"(target <= {TARGET_PREDICT_VS_LIGHTGBM}), AUC gap {l_auc - k_auc:+.4f} (target <= {TARGET_AUC_GAP}), "
          f"peak RSS {extra_ratio:.2f} (target <= {TARGET_PEAK_RSS_VS_INPUT})")


def multiclass(args) -> None:
    import kestrune

    k = args.classes
    x, y = make_data(args.rows, args.features, 20261212, k)
    xt, yt = make_data(max(args.rows // 5, 1000), args.features, 20261213, k)
    print(f"data: {args.rows} x {args.features} float64, {k} classes, hold-out {len(yt)} rows")
    print(f"rounds {args.trees} ({args.trees * k} trees), depth {args.depth}, learning rate {args.learning_rate}, "
          f"threads {args.threads}, load average {os.getloadavg()[0]:.1f}")

    def train_kestrune():
        return kestrune.train(x, y, algorithm="gbm", task="classification", n_trees=args.trees, max_depth=args.depth,
                              learning_rate=args.learning_rate, physical_cores=args.threads, max_features="all",
                              canaries=args.canaries)

    lgb = None
    if not args.skip_lightgbm:
        import lightgbm as lgb
    params = dict(objective="multiclass", num_class=k, learning_rate=args.learning_rate, max_depth=args.depth,
                  num_leaves=255, max_bin=127, num_threads=args.threads, verbose=-1, deterministic=True)

    def train_lightgbm():
        ds = lgb.Dataset(x, label=y, params={"max_bin": 127, "verbose": -1})
        return lgb.train(params, ds, num_boost_round=args.trees)

    k_runs, l_runs = [], []
    for i in range(max(args.repeats, 1)):
        model, k_wall, k_cpu = timed(train_kestrune)
        k_runs.append((k_wall, k_cpu))
        print(f"  run {i + 1}: kestrune wall {k_wall:6.2f}s cpu {k_cpu:6.2f}s", end="")
        if lgb is not None:
            booster, l_wall, l_cpu = timed(train_lightgbm)
            l_runs.append((l_wall, l_cpu))
            print(f"   LightGBM wall {l_wall:6.2f}s cpu {l_cpu:6.2f}s", end="")
        print(flush=True)
    k_wall = statistics.median(w for w, _ in k_runs)
    k_cpu = statistics.median(c for _, c in k_runs)
    n = len(yt)
    reps = 3
    kp = model.predict_proba(xt)
    k_pred = statistics.median(timed(lambda: model.predict_proba(xt))[1] for _ in range(reps))
    fast = model.optimize_inference(physical_cores=args.threads)
    fp = fast.predict_proba(xt)
    f_pred = statistics.median(timed(lambda: fast.predict_proba(xt))[1] for _ in range(reps))
    k_acc, k_auc = multiclass_scores(yt, np.asarray(kp))
    same = bool(np.array_equal(np.asarray(kp), np.asarray(fp)))
    print(f"kestrune  train wall {k_wall:7.2f}s cpu {k_cpu:7.2f}s ({k_cpu / k_wall:.2f} cores busy)  "
          f"trees {model.tree_count}  accuracy {k_acc:.4f}  AUC {k_auc:.4f}")
    print(f"          predict_proba {k_pred / n * 1e6:.3f} us/row (Model, one thread), "
          f"{f_pred / n * 1e6:.3f} us/row (OptimizedModel, {args.threads} threads; identical: {same})")
    if lgb is None:
        return
    l_wall = statistics.median(w for w, _ in l_runs)
    l_cpu = statistics.median(c for _, c in l_runs)
    lp = booster.predict(xt, num_threads=args.threads)
    l_pred = statistics.median(timed(lambda: booster.predict(xt, num_threads=args.threads))[1] for _ in range(reps))
    l_acc, l_auc = multiclass_scores(yt, np.asarray(lp))
    print(f"LightGBM  train wall {l_wall:7.2f}s cpu {l_cpu:7.2f}s ({l_cpu / l_wall:.2f} cores busy)  "
          f"accuracy {l_acc:.4f}  AUC {l_auc:.4f}  predict {l_pred / n * 1e6:.3f} us/row ({args.threads} threads)")
    print(f"ratios (medians of {len(k_runs)}): train wall {k_wall / l_wall:.2f} (target <= 0.8), "
          f"predict per row {k_pred / l_pred:.2f} (Model) and {f_pred / l_pred:.2f} (OptimizedModel) (target <= 0.2), "
          f"accuracy gap {l_acc - k_acc:+.4f}, AUC gap {l_auc - k_auc:+.4f}")


if __name__ == "__main__":
    main()
