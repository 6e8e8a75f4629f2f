"""Model document size: kestrune's JSON document against LightGBM's and XGBoost's saved models.

Three models, each trained with the same shape settings in every library:

* forest: 100 trees of depth at most 8, binary classification (kestrune `algorithm="rf"`,
  LightGBM `boosting_type="rf"` with `num_leaves=256`, XGBoost `XGBRFClassifier`);
* boosting: 100 rounds of depth at most 6, binary classification (kestrune
  `algorithm="gbm"`, `LGBMClassifier(max_depth=6, num_leaves=64)`, `XGBClassifier(max_depth=6)`);
* one depth-3 tree on breast cancer (426 training rows x 30 features, kestrune only; LightGBM and
  XGBoost do not save single trees, scikit-learn's pickle is shown instead).

For every saved model: its bytes, its bytes gzip-compressed (level 6), its node count (splits
and leaves) and the bytes per node. kestrune's document is the compact text of `serialize()`,
which is also what a pickle holds; LightGBM's is `save_model` text, XGBoost's `save_model` JSON
and UBJSON. Then kestrune's document is broken down: the bytes of each member (its name,
value and separator) summed over every place the member occurs, and the bytes by kind of
token (member names, punctuation, float texts, integer texts, strings, null/true/false).

    python bench/bench_document_size.py                  # 20,000 rows x 20 features
    python bench/bench_document_size.py --rows 100000
"""

from __future__ import annotations

import argparse
import collections
import gzip
import json
import math
import os
import pickle
import platform
import sys
import tempfile

import numpy as np

import kestrune

SEED = 20261212


def make_data(rows: int, features: int, seed: int):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, features))
    f = np.sin(2.0 * x[:, 0]) + x[:, 1] * x[:, 2] + np.where(x[:, 3] > 0.0, x[:, 4], -x[:, 4])
    f += 0.5 * (x[:, 5] ** 2 - 1.0) + np.abs(x[:, 6]) - 0.8 + 0.5 * x[:, 7]
    f += 0.3 * rng.standard_normal(rows)
    return x, (f > 0.0).astype(np.int64)


def gz(data: bytes) -> int:
    return len(gzip.compress(data, compresslevel=6, mtime=0))


# ---- sizes of saved models ----

def kestrune_entry(model) -> dict:
    text = model.serialize().encode("utf-8")
    nodes = sum(model.tree_structure(t)["node_count"] for t in range(model.tree_count))
    return {"bytes": len(text), "gzip": gz(text), "nodes": nodes, "trees": model.tree_count,
            "pickle": len(pickle.dumps(model, protocol=pickle.HIGHEST_PROTOCOL))}


def lightgbm_entry(booster) -> dict:
    text = booster.model_to_string().encode("utf-8")
    frame = booster.trees_to_dataframe()
    return {"bytes": len(text), "gzip": gz(text), "nodes": len(frame), "trees": booster.num_trees()}


def xgboost_entries(model) -> list[tuple[str, dict]]:
    out = []
    frame = model.get_booster().trees_to_dataframe()
    with tempfile.TemporaryDirectory() as tmp:
        for suffix in ("json", "ubj"):
            path = os.path.join(tmp, "model." + suffix)
            model.save_model(path)
            with open(path, "rb") as f:
                data = f.read()
            out.append((suffix, {"bytes": len(data), "gzip": gz(data), "nodes": len(frame),
                                 "trees": int(frame["Tree"].nunique())}))
    return out


def row(name: str, e: dict) -> str:
    extra = f"  pickle {e['pickle'] / 1e6:8.3f} MB" if "pickle" in e else ""
    return (f"  {name:<24} {e['bytes'] / 1e6:8.3f} MB  gzip {e['gzip'] / 1e6:7.3f} MB  "
            f"{e['trees']:4d} trees {e['nodes']:7d} nodes  {e['bytes'] / max(e['nodes'], 1):6.1f} B/node"
            f"  gzip {e['gzip'] / max(e['nodes'], 1):5.1f} B/node{extra}")


# ---- where the bytes of a document go ----

def member_bytes(value) -> int:
    return len(json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False).encode("utf-8"))


def token_tally(value, out: collections.Counter) -> None:
    """Bytes by kind of token; the kinds add up to the compact text's length."""
    if isinstance(value, dict):
        out["punctuation"] += 2 + max(len(value) - 1, 0) + len(value)  # braces, commas, colons
        for k, v in value.items():
            out["member names"] += member_bytes(k)
            token_tally(v, out)
    elif isinstance(value, list):
        out["punctuation"] += 2 + max(len(value) - 1, 0)
        for v in value:
            token_tally(v, out)
    elif isinstance(value, bool) or value is None:
        out["null/true/false"] += member_bytes(value)
    elif isinstance(value, float):
        out["float texts"] += len(json.dumps(value))
    elif isinstance(value, int):
        out["integer texts"] += len(str(value))
    else:
        out["strings"] += member_bytes(value)


def path_tally(value, path: str, out: collections.Counter) -> None:
    """Bytes of `"name":value,` per member path (list positions written as [])."""
    if isinstance(value, dict):
        for k, v in value.items():
            p = f"{path}.{k}" if path else k
            out[p] += member_bytes(k) + 1 + member_bytes(v) + 1
            path_tally(v, p, out)
    elif isinstance(value, list):
        for v in value:
            path_tally(v, path + "[]", out)


def float_texts(value, out: list) -> None:
    if isinstance(value, dict):
        for v in value.values():
            float_texts(v, out)
    elif isinstance(value, list):
        for v in value:
            float_texts(v, out)
    elif isinstance(value, float) and not isinstance(value, bool):
        out.append(value)


def breakdown(name: str, model, depth_limit: int = 5, shown: int = 14) -> None:
    text = model.serialize()
    doc = json.loads(text)
    total = len(text.encode("utf-8"))
    print(f"\n{name}: {total:,} bytes")
    tokens = collections.Counter()
    token_tally(doc, tokens)
    recount = sum(tokens.values())
    print("  by token kind" + ("" if recount == total else f" (re-encoded: {recount:,} bytes)") + ":")
    for kind, n in tokens.most_common():
        print(f"    {kind:<18} {n:>12,}  {100 * n / total:5.1f}%")
    floats = []
    float_texts(doc, floats)
    if floats:
        lengths = [len(json.dumps(v)) for v in floats]
        whole = sum(1 for v in floats if math.isfinite(v) and v == int(v))
        print(f"    ({len(floats):,} floats, {np.mean(lengths):.1f} characters each on average, "
              f"{whole:,} of them whole numbers)")
    paths = collections.Counter()
    path_tally(doc, "", paths)
    print("  by member (name, value and separator, summed over all its places):")
    for level in range(1, depth_limit + 1):
        rows = [(p, n) for p, n in paths.items() if p.count(".") == level - 1 and n >= 0.005 * total]
        for p, n in sorted(rows, key=lambda r: -r[1])[:shown]:
            print(f"    {p:<52} {n:>12,}  {100 * n / total:5.1f}%")


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=20_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--skip-peers", action="store_true", help="kestrune only")
    args = ap.parse_args(argv)

    print(f"Model document size (Python {platform.python_version()}, NumPy {np.__version__}, "
          f"{platform.machine()}); 1 MB = 10^6 bytes")
    x, y = make_data(args.rows, args.features, SEED)
    print(f"data: {args.rows:,} x {args.features} float64, binary classification")
    models = {}

    print("\nforest: 100 trees, depth <= 8")
    forest = kestrune.train(x, y, algorithm="rf", task="classification", n_trees=100, max_depth=8,
                            physical_cores=args.threads, seed=1)
    models["forest"] = forest
    print(row("kestrune", kestrune_entry(forest)))
    if not args.skip_peers:
        import lightgbm as lgb
        import xgboost as xgb

        features = max(1, round(math.sqrt(args.features)))
        lf = lgb.LGBMClassifier(boosting_type="rf", n_estimators=100, max_depth=8, num_leaves=256,
                                bagging_fraction=0.632, bagging_freq=1, feature_fraction_bynode=features / args.features,
                                n_jobs=args.threads, verbose=-1, random_state=1).fit(x, y)
        print(row("LightGBM (text)", lightgbm_entry(lf.booster_)))
        xf = xgb.XGBRFClassifier(n_estimators=100, max_depth=8, subsample=0.632,
                                 colsample_bynode=features / args.features, n_jobs=args.threads,
                                 random_state=1).fit(x, y)
        for suffix, e in xgboost_entries(xf):
            print(row(f"XGBoost ({suffix})", e))

    print("\nboosting: 100 rounds, depth <= 6, learning rate 0.1")
    boosted = kestrune.train(x, y, algorithm="gbm", task="classification", n_trees=100, max_depth=6,
                             learning_rate=0.1, physical_cores=args.threads, seed=1)
    models["boosting"] = boosted
    print(row("kestrune", kestrune_entry(boosted)))
    if not args.skip_peers:
        lb = lgb.LGBMClassifier(n_estimators=100, max_depth=6, num_leaves=64, learning_rate=0.1,
                                n_jobs=args.threads, verbose=-1, random_state=1).fit(x, y)
        print(row("LightGBM (text)", lightgbm_entry(lb.booster_)))
        xb = xgb.XGBClassifier(n_estimators=100, max_depth=6, learning_rate=0.1, n_jobs=args.threads,
                               random_state=1).fit(x, y)
        for suffix, e in xgboost_entries(xb):
            print(row(f"XGBoost ({suffix})", e))

    from sklearn.datasets import load_breast_cancer
    from sklearn.model_selection import train_test_split
    from sklearn.tree import DecisionTreeClassifier

    bx, by = load_breast_cancer(return_X_y=True)
    bx_train, _, by_train, _ = train_test_split(bx, by, random_state=0)  # 426 rows
    print(f"\nsingle tree: depth <= 3 on breast cancer, {len(bx_train)} x {bx.shape[1]}")
    tree = kestrune.train(bx_train, by_train, task="classification", max_depth=3)
    models["breast cancer tree"] = tree
    print(row("kestrune", kestrune_entry(tree)))
    sk = DecisionTreeClassifier(max_depth=3, random_state=0).fit(bx_train, by_train)
    data = pickle.dumps(sk, protocol=pickle.HIGHEST_PROTOCOL)
    print(row("scikit-learn (pickle)", {"bytes": len(data), "gzip": gz(data), "nodes": sk.tree_.node_count,
                                        "trees": 1}))

    for name, model in models.items():
        breakdown(f"kestrune {name}", model)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
