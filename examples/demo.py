"""kestrune demo: single CART trees beside scikit-learn's decision trees.

Trains classification trees on the breast cancer data set and regression
trees on the diabetes data set (both ship with scikit-learn, nothing is
downloaded), and prints hold-out accuracy / R^2 with training and prediction
times for kestrune and scikit-learn at the same maximum depth. Then ensembles,
optimized inference (the same predictions, faster) and a frame with a text
column.

Run it with `bash scripts/demo.sh` (installs everything first) or, once
kestrune is installed, `python examples/demo.py [--depths 3 5 8]`.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from dataclasses import dataclass
from typing import Callable

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.metrics import accuracy_score, r2_score
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import kestrune

SPLIT_SEED = 42  # fixed hold-out split, so every run shows the same numbers
TEST_FRACTION = 0.25
TIMING_REPEATS = 5  # the data sets are tiny: report the median of a few runs


@dataclass
class Split:
    name: str
    x_train: np.ndarray
    x_test: np.ndarray
    y_train: np.ndarray
    y_test: np.ndarray


@dataclass
class Result:
    library: str
    depth: int
    score: float
    train_ms: float
    predict_ms: float
    leaves: int | None


def load_split(loader: Callable, name: str, stratify: bool) -> Split:
    x, y = loader(return_X_y=True)
    x = np.ascontiguousarray(x, dtype=np.float64)
    x_train, x_test, y_train, y_test = train_test_split(
        x,
        y,
        test_size=TEST_FRACTION,
        random_state=SPLIT_SEED,
        stratify=y if stratify else None,
    )
    return Split(name, x_train, x_test, y_train, y_test)


def median_ms(fn: Callable[[], object]) -> tuple[float, object]:
    """Runs fn TIMING_REPEATS times; returns the median time in ms and the last result."""
    times = []
    result = None
    for _ in range(TIMING_REPEATS):
        start = time.perf_counter()
        result = fn()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times), result


def leaf_count(model) -> int | None:
    if hasattr(model, "get_n_leaves"):  # scikit-learn
        return int(model.get_n_leaves())
    try:  # kestrune: introspection of tree 0
        return int(model.tree_structure()["leaf_count"])
    except (AttributeError, NotImplementedError):
        return None


def evaluate(library, depth, split, fit, score_fn) -> Result:
    """fit() returns a fitted model with a predict(x) method."""
    train_ms, model = median_ms(fit)
    predict_ms, predicted = median_ms(lambda: model.predict(split.x_test))
    predicted = np.asarray(predicted)
    if predicted.shape != split.y_test.shape:
        raise RuntimeError(
            f"{library}: predict returned shape {predicted.shape}, "
            f"expected {split.y_test.shape}"
        )
    score = score_fn(split.y_test, predicted)
    return Result(library, depth, score, train_ms, predict_ms, leaf_count(model))


def classification(split: Split, depths: list[int]) -> list[Result]:
    results = []
    for depth in depths:
        results.append(
            evaluate(
                "kestrune",
                depth,
                split,
                lambda: kestrune.train(
                    split.x_train,
                    split.y_train,
                    task="classification",
                    tree_type="cart",
                    max_depth=depth,
                ),
                accuracy_score,
            )
        )
        results.append(
            evaluate(
                "scikit-learn",
                depth,
                split,
                lambda: DecisionTreeClassifier(max_depth=depth, random_state=0).fit(
                    split.x_train, split.y_train
                ),
                accuracy_score,
            )
        )
    return results


def regression(split: Split, depths: list[int]) -> list[Result]:
    results = []
    for depth in depths:
        results.append(
            evaluate(
                "kestrune",
                depth,
                split,
                lambda: kestrune.train(
                    split.x_train,
                    split.y_train,
                    task="regression",
                    tree_type="cart",
                    max_depth=depth,
                ),
                r2_score,
            )
        )
        results.append(
            evaluate(
                "scikit-learn",
                depth,
                split,
                lambda: DecisionTreeRegressor(max_depth=depth, random_state=0).fit(
                    split.x_train, split.y_train
                ),
                r2_score,
            )
        )
    return results


def print_table(title: str, split: Split, metric: str, results: list[Result]) -> None:
    rows, cols = split.x_train.shape
    print(f"\n{title}: {split.name}, {rows} training rows x {cols} features, "
          f"{len(split.y_test)} hold-out rows")
    header = (f"  {'library':<13}{'depth':>6}{'leaves':>8}{metric:>10}"
              f"{'train ms':>11}{'predict ms':>12}")
    print(header)
    print("  " + "-" * (len(header) - 2))
    for r in results:
        leaves = "-" if r.leaves is None else str(r.leaves)
        print(f"  {r.library:<13}{r.depth:>6}{leaves:>8}{r.score:>10.4f}"
              f"{r.train_ms:>11.2f}{r.predict_ms:>12.3f}")


def ir_round_trip(split: Split, depth: int) -> None:
    """Saves a classifier as IR JSON text, reloads it and inspects the reloaded tree."""
    model = kestrune.train(split.x_train, split.y_train, task="classification",
                           tree_type="cart", max_depth=depth)
    text = model.serialize()
    reloaded = kestrune.Model.deserialize(text)
    same = np.array_equal(model.predict(split.x_test), reloaded.predict(split.x_test))
    print(f"\nIR round trip: depth-{depth} classifier saved as {len(text)} characters of JSON, "
          f"reloaded predictions identical: {same}")
    print(f"  tree_structure(): {reloaded.tree_structure()}")
    frame = reloaded.to_dataframe()
    columns = ["node_type", "node_index", "depth", "parent_index", "split_feature",
               "threshold_upper_bound", "leaf_value", "sample_count"]
    print(f"  to_dataframe(): {len(frame)} rows x {len(frame.columns)} columns; first rows:")
    head = frame.select(columns)  # a polars DataFrame, or a pyarrow Table without polars
    print(head.head(5) if hasattr(head, "head") else head.slice(0, 5))


def ensembles(split: Split, task: str) -> list[Result]:
    """A random forest and a boosted model beside scikit-learn's and (when installed) LightGBM's."""
    from sklearn.ensemble import (HistGradientBoostingClassifier, HistGradientBoostingRegressor,
                                  RandomForestClassifier, RandomForestRegressor)
    classify = task == "classification"
    score_fn = accuracy_score if classify else r2_score
    x, y = split.x_train, split.y_train
    rf = RandomForestClassifier if classify else RandomForestRegressor
    hgb = HistGradientBoostingClassifier if classify else HistGradientBoostingRegressor
    runs = [
        ("kestrune rf", 8, lambda: kestrune.train(x, y, task=task, algorithm="rf", n_trees=100,
                                                  max_depth=8, seed=SPLIT_SEED)),
        ("sklearn rf", 8, lambda: rf(n_estimators=100, max_depth=8, random_state=SPLIT_SEED).fit(x, y)),
        ("kestrune gbm", 4, lambda: kestrune.train(x, y, task=task, algorithm="gbm", n_trees=100,
                                                   max_depth=4, learning_rate=0.1, seed=SPLIT_SEED)),
        ("sklearn hgb", 4, lambda: hgb(max_iter=100, max_depth=4, learning_rate=0.1,
                                       random_state=SPLIT_SEED).fit(x, y)),
    ]
    try:
        import lightgbm
        lgbm = lightgbm.LGBMClassifier if classify else lightgbm.LGBMRegressor
        runs.append(("LightGBM", 4, lambda: lgbm(n_estimators=100, max_depth=4, learning_rate=0.1,
                                                 verbose=-1).fit(x, y)))
    except ImportError:
        pass
    return [evaluate(name, depth, split, fit, score_fn) for name, depth, fit in runs]


def optimized_inference(split: Split) -> None:
    """A boosted model lowered for inference: the same predictions, a fraction of the time."""
    model = kestrune.train(split.x_train, split.y_train, algorithm="gbm", n_trees=100, seed=SPLIT_SEED)
    fast = model.optimize_inference()
    x = np.repeat(split.x_test, 200, axis=0)
    model_ms, expected = median_ms(lambda: model.predict_proba(x))
    fast_ms, got = median_ms(lambda: fast.predict_proba(x))
    row = split.x_test[:1]
    row_us = median_ms(lambda: [fast.predict(row) for _ in range(1000)])[0]
    same = np.array_equal(np.asarray(expected), np.asarray(got))
    artifact = fast.serialize_compiled()
    print(f"\nOptimized inference: {model.tree_count}-tree boosted model, {len(x):,} rows")
    print(f"  Model.predict_proba {model_ms:8.1f} ms; OptimizedModel {fast_ms:6.1f} ms "
          f"({model_ms / fast_ms:.1f}x faster), identical: {same}")
    print(f"  one row through Python: {row_us:.1f} us; compiled artifact {len(artifact) / 1e3:.0f} kB")


def text_columns() -> None:
    """A polars frame with a text column trains a CategoricalModel with the default encoding."""
    import polars as pl

    rng = np.random.default_rng(SPLIT_SEED)
    n = 4000
    cities = np.array(["Oslo", "Lima", "Pune", "Kyiv", "Quito", "Accra"])
    city = cities[rng.integers(0, len(cities), n)]
    size = rng.normal(size=n)
    effect = dict(zip(cities, [1.5, -1.0, 0.5, 0.0, -0.5, 1.0]))
    score = np.array([effect[c] for c in city]) + size + rng.normal(scale=0.7, size=n)
    frame = pl.DataFrame({"city": city, "size": size})
    y = (score > 0).astype(np.int64)
    train_rows, test_rows = slice(0, 3000), slice(3000, n)
    model = kestrune.train(frame[train_rows], y[train_rows], algorithm="gbm", seed=SPLIT_SEED)
    accuracy = accuracy_score(y[test_rows], model.predict(frame[test_rows]))
    same = kestrune.CategoricalModel.deserialize(model.serialize())
    identical = np.array_equal(same.predict_proba(frame[test_rows]), model.predict_proba(frame[test_rows]))
    print(f"\nText column: {type(model).__name__} ({model.categorical_strategy} encoding) on a polars "
          f"frame {list(frame.columns)}, hold-out accuracy {accuracy:.4f}; reloaded from its document: "
          f"identical predictions {identical}")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--depths", type=int, nargs="+", default=[3, 5, 8],
                        help="maximum tree depths to compare (default: 3 5 8)")
    args = parser.parse_args(argv)

    print(f"kestrune demo (Python {sys.version.split()[0]}, NumPy {np.__version__})")
    print(f"Hold-out split: {int(TEST_FRACTION * 100)}% test, random_state={SPLIT_SEED}; "
          f"times are medians of {TIMING_REPEATS} runs.")
    print("kestrune trains with its defaults (2 canary copies per feature, "
          "training table built inside train).")

    cancer = load_split(load_breast_cancer, "breast cancer", stratify=True)
    print_table("Classification trees (cart)", cancer, "accuracy",
                classification(cancer, args.depths))

    diabetes = load_split(load_diabetes, "diabetes", stratify=False)
    print_table("Regression trees (cart)", diabetes, "R^2",
                regression(diabetes, args.depths))

    ir_round_trip(cancer, min(args.depths))

    print_table("Ensembles (100 trees)", cancer, "accuracy", ensembles(cancer, "classification"))
    print_table("Ensembles (100 trees)", diabetes, "R^2", ensembles(diabetes, "regression"))

    optimized_inference(cancer)
    text_columns()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
