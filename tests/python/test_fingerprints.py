"""Trained models must not change by accident.

Each configuration below trains on a fixed small data set and is reduced to a fingerprint:
the SHA-256 of its document text and of the bytes of its predictions (probabilities for a
classifier). The expected fingerprints are stored in data/fingerprints.json. A change meant
to alter training results re-records them with

    KESTRUNE_RECORD_FINGERPRINTS=1 python -m pytest tests/python/test_fingerprints.py

and says why in its commit; a change meant to keep them (a refactoring) must pass unchanged.
"""

import hashlib
import json
import os
from pathlib import Path

import numpy as np
import pytest

import kestrune

STORE = Path(__file__).parent / "data" / "fingerprints.json"


def _data(task: str, classes: int):
    rng = np.random.default_rng(20261213)
    x = rng.normal(size=(400, 6))
    x[:, 5] = np.round(x[:, 5])  # a feature with few distinct values
    x[rng.random(x.shape) < 0.05] = np.nan
    z = np.nan_to_num(x)
    s = z[:, 0] + 0.7 * z[:, 1] * z[:, 2] - 0.5 * z[:, 3] ** 2 + 0.3 * z[:, 5]
    if task == "regression":
        return x, s + 0.1 * rng.normal(size=len(s))
    edges = np.quantile(s, np.linspace(0, 1, classes + 1)[1:-1])
    return x, np.searchsorted(edges, s).astype(np.int64)


def _configs():
    out = {}

    def add(name, task="classification", classes=2, **kw):
        out[name] = (task, classes, kw)

    # Single trees: every tree type, builder and criterion.
    for tree_type in ("id3", "c45", "cart", "randomized", "oblivious"):
        add(f"dt-{tree_type}-cls2", tree_type=tree_type)
        add(f"dt-{tree_type}-cls3", classes=3, tree_type=tree_type)
    for tree_type in ("cart", "randomized", "oblivious"):
        add(f"dt-{tree_type}-reg", task="regression", tree_type=tree_type)
    for builder in ("lookahead", "beam", "optimal"):
        add(f"dt-cart-{builder}-cls3", classes=3, builder=builder, max_depth=4)
        add(f"dt-cart-{builder}-reg", task="regression", builder=builder, max_depth=4)
    for criterion in ("gini", "entropy"):
        add(f"dt-cart-{criterion}-cls10", classes=10, criterion=criterion)
    for criterion in ("mean", "median"):
        add(f"dt-cart-{criterion}-reg", task="regression", criterion=criterion)
    for strategy in ("heuristic", "optimal"):
        add(f"dt-cart-missing-{strategy}-cls2", missing_value_strategy=strategy)
        add(f"dt-cart-missing-{strategy}-reg", task="regression", missing_value_strategy=strategy)
    # Oblique splits.
    add("dt-oblique-cls2", split_strategy="oblique")
    add("dt-oblique-cls3", classes=3, split_strategy="oblique")
    add("dt-oblique-reg", task="regression", split_strategy="oblique")
    # Forests and boosting, with and without canaries, on one and two threads.
    for cores in (1, 2):
        for canaries in (0, 2):
            add(f"rf-cls3-c{canaries}-t{cores}", classes=3, algorithm="rf", n_trees=8, canaries=canaries,
                physical_cores=cores)
            add(f"rf-reg-c{canaries}-t{cores}", task="regression", algorithm="rf", n_trees=8, canaries=canaries,
                physical_cores=cores)
            add(f"gbm-cls2-c{canaries}-t{cores}", algorithm="gbm", n_trees=12, canaries=canaries,
                physical_cores=cores)
            add(f"gbm-reg-c{canaries}-t{cores}", task="regression", algorithm="gbm", n_trees=12,
                canaries=canaries, physical_cores=cores)
    add("rf-oblivious-cls10", classes=10, algorithm="rf", n_trees=5, tree_type="oblivious")
    add("rf-c45-cls3", classes=3, algorithm="rf", n_trees=5, tree_type="c45")
    add("rf-oblique-reg", task="regression", algorithm="rf", n_trees=5, split_strategy="oblique")
    add("gbm-oblivious-reg", task="regression", algorithm="gbm", n_trees=10, tree_type="oblivious")
    add("gbm-lookahead-cls2", algorithm="gbm", n_trees=6, builder="lookahead", max_depth=4)
    add("gbm-missing-optimal-reg", task="regression", algorithm="gbm", n_trees=6, missing_value_strategy="optimal")
    # Look-ahead of every learner (each has its own hooks into the one search).
    add("dt-id3-lookahead-cls3", classes=3, tree_type="id3", builder="lookahead", max_depth=4)
    add("dt-c45-beam-cls3", classes=3, tree_type="c45", builder="beam", max_depth=4)
    add("dt-oblivious-lookahead-cls3", classes=3, tree_type="oblivious", builder="lookahead", max_depth=4)
    add("dt-oblivious-beam-reg", task="regression", tree_type="oblivious", builder="beam", max_depth=4)
    add("gbm-beam-reg-t2", task="regression", algorithm="gbm", n_trees=4, builder="beam", max_depth=4,
        physical_cores=2)
    add("gbm-optimal-cls2", algorithm="gbm", n_trees=3, builder="optimal", max_depth=3)
    add("gbm-oblique-cls2", algorithm="gbm", n_trees=4, split_strategy="oblique", max_depth=4)
    add("dt-reg-t2", task="regression", physical_cores=2, max_depth=10)
    add("dt-cls10-t2", classes=10, physical_cores=2, max_depth=10)
    return out


CONFIGS = _configs()


def fingerprint(name: str) -> str:
    task, classes, kw = CONFIGS[name]
    x, y = _data(task, classes)
    model = kestrune.train(x, y, task=task, seed=7, **kw)
    h = hashlib.sha256(model.serialize().encode())
    out = model.predict_proba(x) if task == "classification" else model.predict(x)
    h.update(np.ascontiguousarray(out, dtype=np.float64).tobytes())
    return h.hexdigest()


def test_fingerprints_match_the_record():
    got = {name: fingerprint(name) for name in CONFIGS}
    if os.environ.get("KESTRUNE_RECORD_FINGERPRINTS"):
        STORE.write_text(json.dumps(got, indent=1, sort_keys=True) + "\n")
        pytest.skip("fingerprints recorded")
    want = json.loads(STORE.read_text())
    assert sorted(want) == sorted(got), "the configuration table and the record differ"
    changed = sorted(name for name in got if got[name] != want[name])
    assert not changed, f"trained models changed: {changed}"
