"""Mutated IR documents: every one must load and work, or fail with ValueError; none may
crash or hang the process.

The documents derive from real exports (cart classification and regression trained on data
with missing values, and every other learner this build ships: id3, oblivious, oblique,
forests, boosting; string class labels and column names) and from hand-built multiway and
oblivious trees. Each case applies one
to three seeded mutations (members deleted or written twice, numbers replaced by ids of other
nodes, out-of-range indices, huge, negative or fractional values, tags and strings swapped,
nodes swapped, cycles, list elements dropped or repeated, text truncated or garbled, bytes
that are not UTF-8). A document that loads must predict on a small matrix with missing
values, give probability rows that are finite, sum to 1 and agree with predict, describe its
trees, and write a text (and a pickle) that reads back into a model predicting the same bits.

The cases run in a child process so that a crash is reported as a failure with the case
that caused it rather than taking pytest down; the child logs each case before running it.
"""
import json
import math
import os
import pickle
import random
import subprocess
import sys

import numpy as np
import pytest

CASES = int(os.environ.get("KESTRUNE_IR_FUZZ_CASES", "3000"))
SEEDS = (20261212, 7)
TIMEOUT_SECONDS = 600  # a hang ends the child; the whole run takes seconds

HUGE = [2**64 - 1, 2**64, 2**63, 2**32, 2**32 - 1, 2**31, 65535, 65536, 10**30, 1e308, 1.5e19]
SMALL = [0, 1, 2, 3, -1, -2, 127, 128, 255, 256]
ODD = [0.5, 1.0, -0.0, 2.5, None, True, False, "", "0", "f0", [], {}, [0], {"a": 1}]
TAGS = ["node_tree", "oblivious_levels", "binary_branch", "leaf", "multiway_branch", "numeric_bin_threshold",
        "boolean_test", "oblique_linear_combination", "binned_value_multiway", "class_index",
        "regression_value", "numeric", "binary", "identity", "map_class_index_to_label", "left", "right", "node",
        "dt", "rf", "gbm", "classification", "regression", "id3", "c45", "cart", "randomized", "oblivious",
        "gini", "entropy", "mean", "median", "second_order", "auto", "1.0.0", "kestrune-ir", "x", "\u00e9\u4e2d",
        "\\", "\u0000", "\udc00", "yes", "no", "sum_tree_outputs", "sum_tree_outputs_then_sigmoid",
        "sum_tree_outputs_then_exp", "sum_tree_outputs_then_softmax", "squared_error", "logloss", "softmax",
        "absolute_error", "quantile", "poisson"]


# ---- documents ----

def source_documents():
    from kestrune import _core
    import ir_documents

    rng = np.random.default_rng(5)
    x = rng.normal(size=(400, 4))
    x[rng.random(size=x.shape) < 0.2] = np.nan
    x[:, 2] = rng.integers(0, 2, size=400)  # binary column: boolean tests
    score = np.nan_to_num(x[:, 0]) - np.nan_to_num(x[:, 1]) + x[:, 2]
    y_class = np.digitize(score, [-0.7, 0.7]).astype(float)
    sources = {
        "cart_classification": _core.train(x, y_class, task="classification", max_depth=5, canaries=0),
        "cart_regression": _core.train(x, score, task="regression", max_depth=5, canaries=0),
        "single_leaf": _core.train(x[:10], np.ones(10), task="classification", canaries=0),
        "string_labels": _core.train(x, np.array(["no", "yes", "maybe"])[y_class.astype(int)], max_depth=4,
                                     canaries=0),
        "named_columns": _core.train({f"c{i}": x[:, i] for i in range(4)}, y_class, task="classification",
                                     max_depth=3, canaries=0),
    }
    # Every other learner that this build ships (the rest are left out until they land).
    learners = {
        "id3_classification": dict(tree_type="id3", task="classification", y=y_class),
        "oblivious_classification": dict(tree_type="oblivious", task="classification", y=y_class),
        "oblivious_regression": dict(tree_type="oblivious", task="regression", y=score),
        "oblique_regression": dict(split_strategy="oblique", task="regression", y=score),
        "forest_classification": dict(algorithm="rf", n_trees=3, task="classification", y=y_class),
        "boosting_regression": dict(algorithm="gbm", n_trees=3, task="regression", y=score),
        "boosting_classification": dict(algorithm="gbm", n_trees=3, task="classification", y=(score > 0) * 1.0),
        "boosting_multiclass": dict(algorithm="gbm", n_trees=2, task="classification", y=y_class),
    }
    for name, options in learners.items():
        target = options.pop("y")
        try:
            sources[name] = _core.train(x, target, max_depth=4, canaries=0, **options)
        except ValueError as e:
            if "is not available yet" not in str(e):
                raise
    docs = {name: json.loads(m.to_ir_json()) for name, m in sources.items()}
    docs["hand_multiway"] = ir_documents.multiway_document()
    docs["hand_oblivious"] = ir_documents.oblivious_document(3)
    if "boosting_regression" in docs:  # objectives train() does not take yet, with the tree settings
        docs["boosting_quantile"] = ir_documents.as_objective(docs["boosting_regression"], "quantile", 0.75,
                                                              l2_regularization=0.5, max_leaves=4)
        docs["boosting_poisson"] = ir_documents.as_objective(docs["boosting_regression"], "poisson")
    for name, doc in list(docs.items()):  # every source must itself load
        _core.Model.deserialize(json.dumps(doc))
    return docs


def query_matrix(doc):
    """16 rows for a document's features: missing values everywhere, 0/1 in binary columns,
    ordinary, zero and huge values in numeric ones."""
    n_features = doc["input_schema"]["feature_count"]
    binary = {f["feature_index"] for f in doc["preprocessing"]["numeric_binning"]["features"]
              if f["kind"] == "binary"}
    rng = np.random.default_rng(11)
    x = rng.normal(size=(16, n_features))
    x[2] = 1e300
    x[1] = 0.0
    for f in binary:
        x[:, f] = rng.integers(0, 2, size=16)
    x[rng.random(size=x.shape) < 0.3] = np.nan
    x[0] = np.nan
    return x


# ---- mutations on the parsed document ----

class Dup:
    """A dict written with one member twice (the second copy holding `value`)."""

    def __init__(self, items, key, value):
        self.items, self.key, self.value = items, key, value


def dumps(value):
    if isinstance(value, Dup):
        members = [json.dumps(k) + ":" + dumps(v) for k, v in value.items.items()]
        members.append(json.dumps(value.key) + ":" + dumps(value.value))
        return "{" + ",".join(members) + "}"
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k) + ":" + dumps(v) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(dumps(v) for v in value) + "]"
    if isinstance(value, float) and not math.isfinite(value):
        return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")
    return json.dumps(value)


def paths(value, prefix=()):
    yield prefix
    if isinstance(value, dict):
        for k, v in value.items():
            yield from paths(v, prefix + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from paths(v, prefix + (i,))


def get(doc, path):
    for key in path:
        doc = doc[key]
    return doc


def put(doc, path, value):
    get(doc, path[:-1])[path[-1]] = value


def node_ids(doc):
    ids = []
    for tree in doc.get("model", {}).get("trees", []) if isinstance(doc.get("model"), dict) else []:
        if isinstance(tree, dict) and isinstance(tree.get("nodes"), list):
            ids += [n.get("node_id") for n in tree["nodes"] if isinstance(n, dict)]
    return [i for i in ids if isinstance(i, int)] or [0]


def new_number(r, old, doc):
    choice = r.random()
    if choice < 0.3:
        return r.choice(node_ids(doc)) + r.choice([0, 0, 1, -1])  # another node: cycles, sharing
    if choice < 0.5:
        return r.choice(HUGE) * r.choice([1, 1, -1])
    if choice < 0.75:
        return r.choice(SMALL)
    if choice < 0.85 and isinstance(old, (int, float)) and not isinstance(old, bool):
        return old + r.choice([0.5, 1, -1, 1e-9]) if isinstance(old, int) else -old
    return r.choice(ODD + [float("nan"), float("inf")])


def mutate(doc, r, describe, duplicates, within=()):
    """One mutation somewhere under the path `within` (mostly in the trees when it is empty)."""
    all_paths = [p for p in paths(doc) if p[:len(within)] == within]
    tree_paths = [] if within else [p for p in all_paths if p[:2] == ("model", "trees")]
    path = r.choice(tree_paths if tree_paths and r.random() < 0.75 else all_paths)
    if not path:
        return doc
    parent, key = get(doc, path[:-1]), path[-1]
    value = parent[key]
    op = r.random()
    if isinstance(value, bool) or value is None:
        new = r.choice([not value if isinstance(value, bool) else 0, None, 1, "true"])
        put(doc, path, new)
        describe.append(f"set {path} = {new!r}")
    elif isinstance(value, (int, float)):
        new = new_number(r, value, doc)
        put(doc, path, new)
        describe.append(f"set {path} = {new!r}")
    elif isinstance(value, str):
        new = r.choice(TAGS) if op < 0.8 else r.choice([5, None, [value], value + value])
        put(doc, path, new)
        describe.append(f"set {path} = {new!r}")
    elif isinstance(value, list):
        if not value or op < 0.15:
            new = [] if value else [r.choice(ODD)]
            put(doc, path, new)
            describe.append(f"set {path} = {new!r}")
        elif op < 0.4:
            i = r.randrange(len(value))
            del value[i]
            describe.append(f"delete {path}[{i}]")
        elif op < 0.65:
            i, j = r.randrange(len(value)), r.randrange(len(value))
            value.insert(j, json.loads(json.dumps(value[i])))
            describe.append(f"copy {path}[{i}] to {j}")
        elif op < 0.85:
            i, j = r.randrange(len(value)), r.randrange(len(value))
            value[i], value[j] = value[j], value[i]
            describe.append(f"swap {path}[{i}] {path}[{j}]")
        else:
            value.extend(json.loads(json.dumps(value)))
            describe.append(f"double {path}")
    elif isinstance(value, dict) and value:
        k = r.choice(list(value))
        if op < 0.45:
            del value[k]
            describe.append(f"delete {path + (k,)}")
        elif op < 0.7:
            other = r.choice(ODD + HUGE[:3] + [value[k]])
            duplicates.append((path, k, other))  # written when the text is made
            describe.append(f"duplicate {path + (k,)} as {other!r}")
        elif op < 0.85 and len(value) > 1:
            k2 = r.choice(list(value))
            value[k], value[k2] = value[k2], value[k]
            describe.append(f"exchange {path + (k,)} {path + (k2,)}")
        else:
            value["unknown_member"] = r.choice(ODD)
            describe.append(f"add unknown member at {path}")
    return doc


def mutate_text(text, r, describe):
    op = r.random()
    if op < 0.4:
        cut = r.randrange(len(text))
        describe.append(f"truncate at {cut}")
        return text[:cut]
    i = r.randrange(len(text))
    junk = r.choice(["", "{", "}", "[", "]", ",", ":", '"', "\\", "0", "-", "e", "9" * 30, "\u00ff", "\ufffd"])
    describe.append(f"replace char {i} by {junk!r}")
    return text[:i] + junk + text[i + 1:]


def build_case(sources, r):
    name = r.choice(sorted(sources))
    doc = json.loads(json.dumps(sources[name]))
    describe = [name]
    duplicates = []
    for _ in range(r.choice([1, 1, 2, 3])):
        if r.random() < 0.1:
            # Nodes exchange ids with their neighbours, or a node becomes its own child.
            trees = doc["model"].get("trees") if isinstance(doc.get("model"), dict) else None
            nodes = trees[0].get("nodes") if isinstance(trees, list) and trees and isinstance(trees[0], dict) else None
            if isinstance(nodes, list) and len(nodes) > 1 and all(isinstance(n, dict) for n in nodes):
                a, b = r.sample(range(len(nodes)), 2)
                if r.random() < 0.5:
                    nodes[a]["node_id"], nodes[b]["node_id"] = nodes[b].get("node_id"), nodes[a].get("node_id")
                    describe.append(f"swap node ids {a} {b}")
                elif isinstance(nodes[a].get("children"), dict):
                    nodes[a]["children"][r.choice(["left", "right"])] = nodes[a].get("node_id")
                    describe.append(f"node {a} its own child")
                continue
        names = doc.get("output_schema", {}).get("class_names") if isinstance(doc.get("output_schema"), dict) else None
        if isinstance(names, list) and r.random() < 0.4:  # string class labels: one per class, distinct, text
            doc = mutate(doc, r, describe, duplicates, within=("output_schema", "class_names"))
            continue
        doc = mutate(doc, r, describe, duplicates)
    for path, key, other in duplicates:
        try:
            target = get(doc, path)
        except (KeyError, IndexError, TypeError):
            continue  # a later mutation removed it
        if isinstance(target, dict) and key in target:
            if path:
                put(doc, path, Dup(target, key, other))
            else:
                doc = Dup(target, key, other)
    text = dumps(doc)
    if r.random() < 0.12:
        text = mutate_text(text, r, describe)
    if r.random() < 0.05 and text:
        # Bytes, as a file holds them, with one byte replaced (often no longer UTF-8).
        data = bytearray(text.encode())
        i = r.randrange(len(data))
        data[i] = r.choice([0x80, 0xC3, 0xED, 0xF4, 0xFF, 0x22, 0x5C])
        describe.append(f"bytes, byte {i} = {data[i]:#x}")
        return bytes(data), describe
    return text, describe


# ---- checks of one case ----

def same_bits(a, b):
    return np.asarray(a).tobytes() == np.asarray(b).tobytes()


def check_probabilities(model, doc, x, predictions):
    """Every probability row is finite, sums to 1 and agrees with predict: the predicted class
    holds the row's largest value, and is the first to hold it but for boosting (which
    predicts its second class on an even split)."""
    proba = model.predict_proba(x)
    assert np.isfinite(proba).all(), "non-finite probability"
    assert np.allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-12), "probability rows do not sum to 1"
    labels = doc["output_schema"]["class_names"] or doc["output_schema"]["class_order"]
    position = np.array([labels.index(p) for p in predictions])
    rows = np.arange(len(predictions))
    assert (proba[rows, position[rows]] == proba[rows].max(axis=1)).all(), "predict is not a most probable class"
    if doc["model"]["algorithm"] != "gbm":
        assert (position[rows] == proba[rows].argmax(axis=1)).all(), "predict is not the first most probable class"


def exercise(model):
    """Everything a loaded document must support."""
    from kestrune import _core

    doc = json.loads(model.to_ir_json())
    x = query_matrix(doc)
    if model.feature_names:
        x = {name: x[:, i] for i, name in enumerate(model.feature_names)}
    predictions = model.predict(x)
    if model.task == "classification":
        check_probabilities(model, doc, x, predictions)
    for t in range(model.tree_count):
        structure = model.tree_structure(t)
        model.tree_prediction_stats(t)
        if structure["representation"] == "node_tree":
            model.tree_node(0, t)
        else:
            model.tree_leaf(0, t)
    model.to_dataframe()
    again = _core.Model.deserialize(model.to_ir_json(pretty=True))
    assert again.to_ir_json() == model.to_ir_json(), "re-export differs"
    assert same_bits(again.predict(x), predictions), "reloaded model predicts differently"
    unpickled = pickle.loads(pickle.dumps(model))
    assert same_bits(unpickled.predict(x), predictions), "unpickled model predicts differently"


def run(seed, cases, log_path):
    from kestrune import _core

    sources = source_documents()
    r = random.Random(seed)
    loaded = rejected = 0
    with open(log_path, "w", buffering=1) as log:
        for case in range(cases):
            text, describe = build_case(sources, r)
            log.write(f"case {case}: {describe}\n")
            try:
                model = _core.Model.deserialize(text)
            except ValueError:
                rejected += 1
                continue
            exercise(model)
            loaded += 1
    print(json.dumps({"loaded": loaded, "rejected": rejected}))


# ---- the test ----

@pytest.mark.parametrize("seed", SEEDS)
def test_mutated_documents_load_or_raise_value_error(seed, tmp_path):
    log = tmp_path / "cases.log"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run(
        [sys.executable, "-X", "faulthandler", __file__, str(seed), str(CASES // len(SEEDS)), str(log)],
        capture_output=True, text=True, timeout=TIMEOUT_SECONDS, env=env, cwd=os.path.dirname(__file__))
    last = log.read_text().splitlines()[-1:] if log.exists() else []
    assert child.returncode == 0, f"last case {last}:\n{child.stderr[-4000:]}"
    counts = json.loads(child.stdout.strip().splitlines()[-1])
    # Both outcomes must really be exercised, or the mutations are too weak or too strong.
    assert counts["loaded"] > CASES // len(SEEDS) // 20 and counts["rejected"] > CASES // len(SEEDS) // 4, counts


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    run(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3])
