"""Optimized inference benchmark: `OptimizedModel` against `Model` and the peers' predictors.

Every library predicts the same rows with a model of the same shape, trained in this run:

1. Batch: a 300-tree depth-6 boosted binary classifier on 200,000 x 20 (probabilities of
   every row). kestrune `Model.predict_proba`, `OptimizedModel.predict_proba` on 1 and 2
   threads, XGBoost `inplace_predict` (1 thread), LightGBM `Booster.predict` (1 thread)
   and, for reference, the same LightGBM model compiled to a shared library with treelite
   (tl2cgen, 1 thread). Reported in ns per row and tree.
2. One row through Python: a 100-tree boosted model, `predict` of a (1, 20) array, in
   microseconds per call.
3. Forest: a 100-tree depth-12 forest, 1,000,000 rows, 2 threads: `OptimizedModel.predict`
   against `Model.predict`.
4. Files: the compiled artifact's size and load time beside the JSON document's.
5. Multiclass: 10 classes, 100 rounds of depth 8 (1000 trees), 500,000 x 28 rows, 2 threads:
   `OptimizedModel.predict_proba` against LightGBM `Booster.predict` (`num_leaves` 255,
   `max_depth` 8, both trained on the same rows), in microseconds per row.

Every figure is the median of several runs; ratios are formed from medians.

    python bench/bench_runtime.py              # the figures of the issue
    python bench/bench_runtime.py --quick      # smaller sets, for a smoke run
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time

import numpy as np

import kestrune

GOAL_NS_PER_ROW_TREE = 2.5
GOAL_VS_XGBOOST = 0.15
GOAL_TWO_THREADS_SPEEDUP = 1.8
GOAL_ONE_ROW_US = 5.0
GOAL_FOREST_VS_MODEL = 0.3
GOAL_MULTICLASS_VS_LIGHTGBM = 0.2


def make_data(rows: int, features: int, seed: int):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, features))
    s = x[:, 0] * x[:, 1] + np.sin(2.0 * x[:, 2]) + 0.5 * x[:, 3] ** 2 - x[:, 4] + 0.3 * x[:, 5] * x[:, 6]
    y = (rng.random(rows) < 1.0 / (1.0 + np.exp(-(s - np.median(s))))).astype(np.int64)
    return x, y


def median_time(fn, runs: int) -> float:
    fn()  # warm
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def line(name: str, seconds: float, rows: int, trees: int, ref: float | None = None) -> float:
    ns = seconds / (rows * trees) * 1e9
    extra = f"  {seconds / ref:5.2f}x kestrune Model" if ref else ""
    print(f"  {name:38s} {seconds * 1e3:9.1f} ms  {ns:6.2f} ns/row.tree{extra}")
    return ns


def batch(rows: int, trees: int, runs: int) -> None:
    x, y = make_data(rows, 20, 1)
    print(f"Batch: {trees}-tree depth-6 boosted classifier, {rows:,} x 20 (probabilities)")
    model = kestrune.train(x, y, algorithm="gbm", n_trees=trees, max_depth=6, canaries=0, max_features="all",
                           seed=1)
    assert model.tree_count == trees, model
    opt1 = model.optimize_inference(physical_cores=1)
    opt2 = model.optimize_inference(physical_cores=2)
    ref = np.asarray(model.predict_proba(x))
    assert np.array_equal(np.asarray(opt1.predict_proba(x)), ref)
    assert np.array_equal(np.asarray(opt2.predict_proba(x)), ref)
    t_model = median_time(lambda: model.predict_proba(x), runs)
    t1 = median_time(lambda: opt1.predict_proba(x), runs)
    t2 = median_time(lambda: opt2.predict_proba(x), runs)
    line("kestrune Model (1 thread)", t_model, rows, trees)
    ns1 = line("kestrune OptimizedModel, 1 thread", t1, rows, trees, t_model)
    line("kestrune OptimizedModel, 2 threads", t2, rows, trees, t_model)

    peers = {}
    try:
        import xgboost as xgb

        booster = xgb.train({"max_depth": 6, "objective": "binary:logistic", "nthread": 1, "tree_method": "hist"},
                            xgb.DMatrix(x, label=y), num_boost_round=trees)
        booster.set_param({"nthread": 1})
        peers["XGBoost inplace_predict, 1 thread"] = median_time(lambda: booster.inplace_predict(x), runs)
    except ImportError:
        print("  (xgboost not installed)")
    lgb_booster = None
    try:
        import lightgbm as lgb

        lgb_booster = lgb.train({"objective": "binary", "max_depth": 6, "num_leaves": 63, "num_threads": 1,
                                 "verbose": -1}, lgb.Dataset(x, label=y), num_boost_round=trees)
        peers["LightGBM predict, 1 thread"] = median_time(lambda: lgb_booster.predict(x, num_threads=1), runs)
    except ImportError:
        print("  (lightgbm not installed)")
    if lgb_booster is not None:
        try:
            import tl2cgen
            import treelite

            tl_model = treelite.frontend.from_lightgbm(lgb_booster)
            with tempfile.TemporaryDirectory() as tmp:
                lib = os.path.join(tmp, "model.so")
                tl2cgen.export_lib(tl_model, toolchain="gcc", libpath=lib, params={"parallel_comp": 2})
                predictor = tl2cgen.Predictor(lib, nthread=1)
                dmat = tl2cgen.DMatrix(x)
                peers["treelite (tl2cgen) LightGBM, 1 thread"] = median_time(lambda: predictor.predict(dmat), runs)
        except ImportError:
            print("  (treelite / tl2cgen not installed)")
    for name, t in peers.items():
        line(name, t, rows, trees, t_model)
    xgb_t = peers.get("XGBoost inplace_predict, 1 thread")
    print(f"  goal: <= {GOAL_NS_PER_ROW_TREE} ns/row.tree on 1 thread: {ns1:.2f}"
          f" {'met' if ns1 <= GOAL_NS_PER_ROW_TREE else 'MISSED'}")
    if xgb_t:
        r = t1 / xgb_t
        print(f"  goal: <= {GOAL_VS_XGBOOST}x XGBoost on 1 thread: {r:.3f}x {'met' if r <= GOAL_VS_XGBOOST else 'MISSED'}")
    s = t1 / t2
    print(f"  goal: 2 threads >= {GOAL_TWO_THREADS_SPEEDUP}x 1 thread: {s:.2f}x"
          f" {'met' if s >= GOAL_TWO_THREADS_SPEEDUP else 'MISSED'}")


def one_row(runs: int) -> None:
    x, y = make_data(20_000, 20, 2)
    model = kestrune.train(x, y, algorithm="gbm", n_trees=100, max_depth=6, canaries=0, max_features="all", seed=2)
    opt = model.optimize_inference()
    row = x[:1].copy()

    def per_call(fn, n=2000):
        best = []
        for _ in range(runs):
            t = time.perf_counter()
            for _ in range(n):
                fn(row)
            best.append((time.perf_counter() - t) / n * 1e6)
        return statistics.median(best)

    print(f"One row through Python: {model.tree_count}-tree boosted classifier, (1, 20) array")
    m = per_call(model.predict)
    o = per_call(opt.predict)
    print(f"  kestrune Model.predict                 {m:7.2f} us/call")
    print(f"  kestrune OptimizedModel.predict        {o:7.2f} us/call  goal <= {GOAL_ONE_ROW_US} us:"
          f" {'met' if o <= GOAL_ONE_ROW_US else 'MISSED'}")


def forest(train_rows: int, rows: int, runs: int) -> None:
    x, y = make_data(train_rows, 20, 3)
    xp, _ = make_data(rows, 20, 4)
    print(f"Forest: 100-tree depth-12 forest, {rows:,} x 20, 2 threads")
    model = kestrune.train(x, y, algorithm="rf", n_trees=100, max_depth=12, seed=3)
    opt = model.optimize_inference(physical_cores=2)
    assert np.array_equal(np.asarray(opt.predict(xp[:10_000])), np.asarray(model.predict(xp[:10_000])))
    t_model = median_time(lambda: model.predict(xp), runs)
    t_opt = median_time(lambda: opt.predict(xp), runs)
    print(f"  kestrune Model.predict                 {t_model * 1e3:9.1f} ms")
    r = t_opt / t_model
    print(f"  kestrune OptimizedModel.predict        {t_opt * 1e3:9.1f} ms  {r:.3f}x Model,"
          f" goal <= {GOAL_FOREST_VS_MODEL}x: {'met' if r <= GOAL_FOREST_VS_MODEL else 'MISSED'}")
    files(model, opt, runs)


def files(model, opt, runs: int) -> None:
    text = model.serialize()
    blob = opt.serialize_compiled()
    t_json = median_time(lambda: kestrune.Model.deserialize(text), runs)
    t_bin = median_time(lambda: kestrune.OptimizedModel.deserialize_compiled(blob), runs)
    t_json_opt = median_time(lambda: kestrune.Model.deserialize(text).optimize_inference(), runs)
    print(f"Files ({model.tree_count}-tree forest):")
    print(f"  JSON document          {len(text.encode()) / 1e6:8.2f} MB, load {t_json * 1e3:8.1f} ms"
          f" (load + optimize_inference {t_json_opt * 1e3:.1f} ms)")
    print(f"  compiled artifact      {len(blob) / 1e6:8.2f} MB, load {t_bin * 1e3:8.1f} ms")


def decile_data(rows: int, seed: int):
    """28 normal features; the class is the decile of a signal of the first eight."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, 28))
    s = (x[:, 0] * x[:, 1] + np.sin(2.0 * x[:, 2]) + 0.5 * x[:, 3] ** 2 - x[:, 4] + 0.3 * x[:, 5] * x[:, 6]
         + 0.4 * x[:, 7] + 0.3 * rng.standard_normal(rows))
    return x, np.searchsorted(np.quantile(s, np.linspace(0.1, 0.9, 9)), s).astype(np.int64)


def multiclass(train_rows: int, rows: int, runs: int) -> None:
    x, y = decile_data(train_rows, 5)
    xp, _ = decile_data(rows, 6)
    print(f"Multiclass: 10 classes, 100 rounds of depth 8, trained on {train_rows:,} rows, {rows:,} x 28"
          " predicted, 2 threads (probabilities)")
    t = time.perf_counter()
    model = kestrune.train(x, y, algorithm="gbm", n_trees=100, max_depth=8, canaries=0, max_features="all", seed=5,
                           physical_cores=2)
    print(f"  kestrune trained {model.tree_count} trees in {time.perf_counter() - t:.1f} s")
    opt = model.optimize_inference(physical_cores=2)
    assert np.array_equal(np.asarray(opt.predict_proba(xp[:20_000])), np.asarray(model.predict_proba(xp[:20_000])))
    t_opt = median_time(lambda: opt.predict_proba(xp), runs)
    us = t_opt / rows * 1e6
    print(f"  kestrune OptimizedModel.predict_proba  {t_opt * 1e3:9.1f} ms  {us:7.3f} us/row"
          f"  {t_opt / (rows * model.tree_count) * 1e9:6.2f} ns/row.tree")
    try:
        import lightgbm as lgb
    except ImportError:
        print("  (lightgbm not installed)")
        return
    t = time.perf_counter()
    booster = lgb.train({"objective": "multiclass", "num_class": 10, "max_depth": 8, "num_leaves": 255,
                         "num_threads": 2, "verbose": -1}, lgb.Dataset(x, label=y), num_boost_round=100)
    print(f"  LightGBM trained {booster.num_trees()} trees in {time.perf_counter() - t:.1f} s")
    t_lgb = median_time(lambda: booster.predict(xp, num_threads=2), runs)
    print(f"  LightGBM Booster.predict               {t_lgb * 1e3:9.1f} ms  {t_lgb / rows * 1e6:7.3f} us/row")
    r = t_opt / t_lgb
    print(f"  goal: <= {GOAL_MULTICLASS_VS_LIGHTGBM}x LightGBM per row on 2 threads: {r:.3f}x"
          f" {'met' if r <= GOAL_MULTICLASS_VS_LIGHTGBM else 'MISSED'}")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sets and fewer runs")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", choices=["batch", "one_row", "forest", "multiclass"], help="one section alone")
    args = ap.parse_args()
    runs = 2 if args.quick else args.runs
    quick = args.quick
    sections = {
        "batch": lambda: batch(20_000 if quick else 200_000, 300, runs),
        "one_row": lambda: one_row(runs),
        "forest": lambda: forest(20_000, 100_000, runs) if quick else forest(200_000, 1_000_000, runs),
        "multiclass": lambda: multiclass(20_000, 50_000, runs) if quick else multiclass(100_000, 500_000, runs),
    }
    for name, run in sections.items():
        if args.only in (None, name):
            run()


if __name__ == "__main__":
    main()
