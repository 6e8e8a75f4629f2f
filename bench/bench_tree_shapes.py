"""Tree shapes benchmark: accuracy and training cost of every single-tree shape.

Three measurements:

1. Hold-out accuracy on scikit-learn's bundled breast cancer, wine and digits data
   (one fixed stratified 70/30 split each) for kestrune's `id3`, `c45`, `cart`,
   `oblivious`, `cart` with `split_strategy="oblique"` and `cart` with
   `builder="lookahead", lookahead_depth=2`, and `cart` with and without oblique splits
   under the entropy criterion, beside scikit-learn's DecisionTreeClassifier at the
   same depth. kestrune runs with its defaults
   otherwise (two canary copies per feature stop noise splits).
2. Training time of each shape on 100,000 x 20 synthetic rows, as a ratio to greedy
   `cart`. Times are process CPU time (the machine may be shared), medians of a few
   runs, one training thread, so CPU time and wall time agree when the machine is idle.
3. `builder="optimal"` on 1,000 rows at depths 2, 3 and 4, without canaries and with the
   default two copies, on 1 and 2 threads (wall time): how the exhaustive search grows
   with depth and with the number of scored columns.

A shape whose learner is not part of this build prints "not available".

    python bench/bench_tree_shapes.py            # everything
    python bench/bench_tree_shapes.py --quick    # one timing run each
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np

import kestrune

DEPTH = 6
SPLIT_SEED = 0
SYNTH_ROWS = 100_000
SYNTH_FEATURES = 20
SYNTH_SEED = 20261212
OPTIMAL_ROWS = 1_000
OPTIMAL_DEPTHS = (2, 3, 4)

SHAPES = {
    "id3": {"tree_type": "id3"},
    "c45": {"tree_type": "c45"},
    "cart": {"tree_type": "cart"},
    "oblivious": {"tree_type": "oblivious"},
    "cart+oblique": {"tree_type": "cart", "split_strategy": "oblique"},
    # The oblique weight rule (difference of the two farthest class centroids) tends to peel
    # one class off per split; Gini rewards that more than entropy does, so both are shown.
    "cart entropy": {"tree_type": "cart", "criterion": "entropy"},
    "cart+oblique entropy": {"tree_type": "cart", "split_strategy": "oblique", "criterion": "entropy"},
    "cart+lookahead2": {"tree_type": "cart", "builder": "lookahead", "lookahead_depth": 2},
}


class NotAvailable(Exception):
    pass


def train(x, y, **kwargs):
    try:
        return kestrune.train(x, y, task="classification", **kwargs)
    except ValueError as e:
        if "not available yet" in str(e):
            raise NotAvailable(str(e)) from None
        raise


def datasets():
    from sklearn.datasets import load_breast_cancer, load_digits, load_wine
    from sklearn.model_selection import train_test_split

    out = {}
    for name, loader in (("breast_cancer", load_breast_cancer), ("wine", load_wine), ("digits", load_digits)):
        x, y = loader(return_X_y=True)
        # A column holding only 0 and 1 in the training part becomes a boolean column whose
        # inference then refuses a 2 (digits has such pixels). Shifting every value by 0.5
        # keeps all columns numeric and changes no rank bin, so no tree changes either.
        x = x + 0.5
        out[name] = train_test_split(x.astype(float), y, test_size=0.3, random_state=SPLIT_SEED, stratify=y)
    return out


def accuracy_table():
    from sklearn.tree import DecisionTreeClassifier

    data = datasets()
    names = list(data)
    print(f"Hold-out accuracy (max_depth={DEPTH}, stratified 70/30 split, seed {SPLIT_SEED})")
    print(f"{'model':<30}" + "".join(f"{n:>15}" for n in names))
    for shape, kwargs in SHAPES.items():
        cells = []
        for name in names:
            xtr, xte, ytr, yte = data[name]
            try:
                m = train(xtr, ytr, max_depth=DEPTH, **kwargs)
                cells.append(f"{np.mean(m.predict(xte) == yte):>15.4f}")
            except NotAvailable:
                cells.append(f"{'not available':>15}")
        print(f"{'kestrune ' + shape:<30}" + "".join(cells))
    cells = []
    for name in names:
        xtr, xte, ytr, yte = data[name]
        clf = DecisionTreeClassifier(max_depth=DEPTH, random_state=0).fit(xtr, ytr)
        cells.append(f"{clf.score(xte, yte):>15.4f}")
    print(f"{'scikit-learn DecisionTree':<30}" + "".join(cells))


def synthetic(rows, features, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features))
    score = x[:, 0] + 0.8 * x[:, 1] * x[:, 2] - 0.6 * np.abs(x[:, 3]) + 0.3 * rng.normal(size=rows)
    y = (score > 0).astype(float)
    return x, y


def cpu_time(fn, runs):
    times = []
    for _ in range(runs):
        t0 = time.process_time()
        fn()
        times.append(time.process_time() - t0)
    return statistics.median(times)


def wall_time(fn, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def timing_table(runs):
    x, y = synthetic(SYNTH_ROWS, SYNTH_FEATURES, SYNTH_SEED)
    print(f"\nTraining CPU time on {SYNTH_ROWS:,} x {SYNTH_FEATURES} rows (max_depth={DEPTH}, 1 thread, "
          f"median of {runs})")
    base = cpu_time(lambda: train(x, y, max_depth=DEPTH, physical_cores=1), runs)
    print(f"{'shape':<18}{'seconds':>10}{'vs cart':>10}")
    for shape, kwargs in SHAPES.items():
        if "criterion" in kwargs:
            continue  # the criterion variants are there for the accuracy table
        try:
            t = base if shape == "cart" else cpu_time(
                lambda: train(x, y, max_depth=DEPTH, physical_cores=1, **kwargs), runs)
            print(f"{shape:<18}{t:>10.3f}{t / base:>10.2f}")
        except NotAvailable:
            print(f"{shape:<18}{'not available':>20}")


def optimal_table(runs):
    x, y = synthetic(OPTIMAL_ROWS, SYNTH_FEATURES, SYNTH_SEED + 1)
    print(f"\nbuilder='optimal' (cart) on {OPTIMAL_ROWS:,} x {SYNTH_FEATURES} rows, wall time, median of {runs}")
    print("Every candidate column is looked ahead to max_depth, canary copies included, so the work per")
    print("level grows by about 2 x (scored columns): 40 with canaries=0, 120 with the default 2 copies.")
    print(f"{'canaries':<10}{'max_depth':<11}{'1 thread':>10}{'2 threads':>11}{'growth':>9}")
    for canaries in (0, 2):
        previous = None
        for depth in OPTIMAL_DEPTHS:
            # The default canaries at depth 4 take minutes: one run is enough to show it.
            n = 1 if (canaries and depth == OPTIMAL_DEPTHS[-1]) else runs
            times = []
            for cores in (1, 2):
                try:
                    times.append(wall_time(lambda: train(x, y, max_depth=depth, physical_cores=cores,
                                                         builder="optimal", canaries=canaries), n))
                except NotAvailable:
                    times = None
                    break
            if times is None:
                print(f"{canaries:<10}{depth:<11}{'not available':>21}")
                continue
            growth = f"{times[0] / previous:>9.1f}" if previous else f"{'':>9}"
            print(f"{canaries:<10}{depth:<11}{times[0]:>10.3f}{times[1]:>11.3f}{growth}")
            previous = times[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one timing run per measurement")
    parser.add_argument("--only", choices=("accuracy", "timing", "optimal"), help="run one measurement")
    args = parser.parse_args()
    runs = 1 if args.quick else 3
    if args.only in (None, "accuracy"):
        accuracy_table()
    if args.only in (None, "timing"):
        timing_table(runs)
    if args.only in (None, "optimal"):
        optimal_table(runs)


if __name__ == "__main__":
    main()
