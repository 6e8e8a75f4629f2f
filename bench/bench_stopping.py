"""Boosting's stopping rules on real data: the default canary stop against more patience,
no canaries, and validation early stopping, with LightGBM's defaults for reference.

The data sets, folds and scores are `bench_quality.py`'s (5-fold cross-validation, mean AUC
or R^2). Columns:

* `default`: `train(x, y, algorithm="gbm")`: at most 100 rounds, the canary stop ends
  boosting at the first round whose root a canary blocks.
* `patience 3`, `patience 5`: `canary_patience=3` / `5`: boosting ends after that many
  blocked rounds in a row; a blocked round adds no tree.
* `no canaries`: `canaries=0`: all 100 rounds.
* `validation`: `validation_fraction=0.1, early_stopping_rounds=20, n_trees=1000`: 10 % of
  the training rows held out (stratified for classification), stopping after 20 rounds
  without a better validation loss, the canary stop still active.
* `val, no canaries`: the same with `canaries=0`.
* `lightgbm`: `LGBM{Classifier,Regressor}(verbose=-1)`.

Each cell: mean score, then the median number of trees kept over the folds.

    python bench/bench_stopping.py
    python bench/bench_stopping.py --datasets pima,diabetes --folds 3
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_quality import LOADERS, load, predict_scores, score  # noqa: E402
from cv_common import cv_folds  # noqa: E402

VARIANTS = {
    "default": {},
    "patience 3": {"canary_patience": 3},
    "patience 5": {"canary_patience": 5},
    "no canaries": {"canaries": 0},
    "validation": {"validation_fraction": 0.1, "early_stopping_rounds": 20, "n_trees": 1000},
    "val, no canaries": {"validation_fraction": 0.1, "early_stopping_rounds": 20, "n_trees": 1000, "canaries": 0},
}


def lightgbm_fit(task, threads):
    import lightgbm as lgb

    cls = lgb.LGBMClassifier if task == "classification" else lgb.LGBMRegressor
    return lambda x, y: cls(verbose=-1, n_jobs=threads).fit(x, y)


def main(argv) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--datasets", default=",".join(LOADERS))
    ap.add_argument("--folds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    a = ap.parse_args(argv)
    warnings.filterwarnings("ignore", category=UserWarning)
    import kestrune

    print(f"{a.folds}-fold CV; load average {os.getloadavg()[0]:.2f}", flush=True)
    columns = list(VARIANTS) + ["lightgbm"]
    print("| data set | task | " + " | ".join(columns) + " |")
    print("|---|---|" + "---|" * len(columns))
    start = time.perf_counter()
    for name in [s.strip() for s in a.datasets.split(",") if s.strip()]:
        data = load(name, False)
        splits = cv_folds(data.task, data.y, a.folds)
        cells = []
        for column in columns:
            scores, trees = [], []
            for train_rows, test_rows in splits:
                x, y = data.x[train_rows], data.y[train_rows]
                if column == "lightgbm":
                    model = lightgbm_fit(data.task, a.threads)(x, y)
                    trees.append(model.booster_.num_trees())
                else:
                    model = kestrune.train(x, y, algorithm="gbm", task=data.task, **VARIANTS[column])
                    trees.append(model.tree_count)
                scores.append(score(data.task, data.y[test_rows], predict_scores(model, data.task, data.x[test_rows])))
            cells.append(f"{np.mean(scores):.4f} ({statistics.median(trees):.0f})")
        metric = "AUC" if data.task == "classification" else "R^2"
        print(f"| {name} | {metric} | " + " | ".join(cells) + " |", flush=True)
    print(f"\ntotal {time.perf_counter() - start:.0f} s; load average {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
