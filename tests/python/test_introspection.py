"""Tree descriptions from Python: the tree_* records and to_dataframe."""
import builtins
import inspect
import json
import math
import sys

import numpy as np
import pytest

from kestrune import _core

import ir_documents as docs

COLUMNS = [
    "tree_index", "representation", "node_type", "node_index", "depth", "parent_index",
    "left_child", "right_child", "branch_bins", "branch_children", "split_feature",
    "split_feature_name", "split_type", "threshold_bin", "threshold_upper_bound", "operator",
    "leaf_value", "leaf_class_index", "leaf_label", "sample_count", "impurity", "gain",
    "variance", "class_counts",
]
STRUCTURE_KEYS = ["representation", "node_count", "internal_node_count", "leaf_count",
                  "actual_depth", "shortest_path", "longest_path", "average_path"]
STATS_KEYS = ["count", "unique_count", "min", "max", "mean", "std_dev", "histogram"]
STATS_KEYS_NODE = ["sample_count", "impurity", "gain", "class_counts", "variance"]


def rows_of(model, tree_index=None):
    return model.to_dataframe(tree_index).to_dicts()


# ---- records ----

def test_single_split_classifier_records():
    # f0 < 2 is class 0, f0 >= 2 class 1: one split at bin 1 and two pure leaves.
    model = docs.small_classifier()
    assert model.tree_structure() == {
        "representation": "node_tree", "node_count": 3, "internal_node_count": 1, "leaf_count": 2,
        "actual_depth": 1, "shortest_path": 1, "longest_path": 1, "average_path": 1.0}
    assert list(model.tree_structure()) == STRUCTURE_KEYS
    stats = model.tree_prediction_stats()
    assert list(stats) == STATS_KEYS
    assert stats == {"count": 2, "unique_count": 2, "min": 0.0, "max": 1.0, "mean": 0.5,
                     "std_dev": 0.5, "histogram": [{"prediction": 0.0, "count": 1},
                                                   {"prediction": 1.0, "count": 1}]}
    root_id = next(i for i in range(3) if model.tree_node(i)["kind"] == "binary_branch")
    root = model.tree_node(root_id)
    assert list(root)[:6] == ["kind", "node_id", "depth", "split", "children", "stats"]
    assert root["node_id"] == root_id and root["depth"] == 0
    assert root["split"] == {**root["split"], "split_type": "numeric_bin_threshold", "feature_index": 0,
                             "feature_name": "f0", "operator": "<=", "threshold_bin": 1,
                             "threshold_upper_bound": 1.0, "comparison_dtype": "uint16"}
    assert list(root["split"])[:6] == ["split_type", "feature_index", "feature_name", "operator",
                                      "threshold_bin", "threshold_upper_bound"]
    assert list(root["stats"]) == STATS_KEYS_NODE
    assert root["stats"]["sample_count"] == 24 and root["stats"]["class_counts"] == [12, 12]
    left = model.tree_node(root["children"]["left"])
    assert list(left) == ["kind", "node_id", "depth", "leaf", "stats"]
    assert left["leaf"] == {"prediction_kind": "class_index", "class_index": 0, "class_value": 0.0}
    assert left["stats"]["class_counts"] == [12, 0]
    leaves = [model.tree_leaf(i) for i in range(2)]
    assert [list(l) for l in leaves] == [["leaf_index", "leaf", "stats"]] * 2
    assert sorted(l["leaf"]["class_index"] for l in leaves) == [0, 1]


def test_regression_leaf_statistics_hand_computed():
    # Leaf values [2, 10, 2]: mean 14/3, std sqrt(128/9); histogram by text: "10" < "2".
    doc = docs.oblivious_document(2, values=[2.0, 10.0, 2.0, -0.0])
    model = docs.load(doc)
    stats = model.tree_prediction_stats()
    assert stats["count"] == 4 and stats["unique_count"] == 3
    assert [(h["prediction"], h["count"]) for h in stats["histogram"]] == [(-0.0, 1), (10.0, 1), (2.0, 2)]
    assert math.copysign(1.0, stats["histogram"][0]["prediction"]) == -1.0
    assert stats["min"] == -0.0 and stats["max"] == 10.0 and stats["mean"] == 3.5


def test_non_finite_values_become_none():
    # Targets near the float limit: the leaf mean and variance overflow to non-finite values.
    x = np.array([[0.0], [1.0], [2.0], [3.0]] * 3)
    model = _core.train(x, [1e308, -1e308, 1e308, 1.0] * 3, task="regression", canaries=0, max_depth=1)
    leaf = model.tree_node(0)
    assert leaf["leaf"] == {"prediction_kind": "regression_value", "value": None}
    assert leaf["stats"]["variance"] is None
    stats = model.tree_prediction_stats()
    assert (stats["count"], stats["min"], stats["mean"], stats["histogram"]) == (1, None, None,
                                                                              [{"prediction": None, "count": 1}])
    row = rows_of(model)[0]
    assert (row["leaf_value"], row["variance"], row["sample_count"]) == (None, None, 12)


@pytest.mark.parametrize("call, message", [
    (lambda m: m.tree_node(0, 1), "Tree index 1 is out of bounds for model with 1 trees."),
    (lambda m: m.tree_node(0, tree_index=1), "Tree index 1 is out of bounds for model with 1 trees."),
    (lambda m: m.tree_structure(5), "Tree index 5 is out of bounds for model with 1 trees."),
    (lambda m: m.tree_prediction_stats(tree_index=1), "Tree index 1 is out of bounds for model with 1 trees."),
    (lambda m: m.tree_node(3), "Node index 3 is out of bounds for tree with 3 nodes."),
    (lambda m: m.tree_leaf(2), "Leaf index 2 is out of bounds for tree with 2 leaves."),
    (lambda m: m.tree_level(0), "This tree uses node-tree representation; inspect nodes instead."),
    (lambda m: m.to_dataframe(1), "Tree index 1 is out of bounds for model with 1 trees."),
])
def test_node_tree_errors(call, message):
    with pytest.raises(ValueError) as err:
        call(docs.small_classifier())
    assert str(err.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda m: m.tree_node(0), "This tree uses oblivious-level representation; inspect levels or leaves instead."),
    (lambda m: m.tree_level(3), "Level index 3 is out of bounds for tree with 3 levels."),
    (lambda m: m.tree_leaf(8), "Leaf index 8 is out of bounds for tree with 8 leaves."),
])
def test_oblivious_tree_errors(call, message):
    with pytest.raises(ValueError) as err:
        call(docs.load(docs.oblivious_document(3)))
    assert str(err.value) == message


@pytest.mark.parametrize("call, exc", [
    (lambda m: m.tree_node(), TypeError),
    (lambda m: m.tree_node("0"), TypeError),
    (lambda m: m.tree_node(1.0), TypeError),
    (lambda m: m.tree_node(-1), ValueError),
    (lambda m: m.tree_structure(None), TypeError),
    (lambda m: m.tree_leaf(0, tree_index=-1), ValueError),
    (lambda m: m.to_dataframe("0"), TypeError),
    (lambda m: m.tree_level(level_index=0, leaf_index=0), TypeError),
])
def test_index_arguments(call, exc):
    with pytest.raises(exc):
        call(docs.small_classifier())


def test_oblivious_records():
    model = docs.load(docs.oblivious_document(3))
    assert model.tree_structure() == {
        "representation": "oblivious_levels", "node_count": 15, "internal_node_count": 7, "leaf_count": 8,
        "actual_depth": 3, "shortest_path": 3, "longest_path": 3, "average_path": 3.0}
    level = model.tree_level(1)
    assert list(level) == ["level", "split", "stats"] and level["level"] == 1
    assert list(level["split"]) == ["split_type", "feature_index", "feature_name", "operator", "threshold_bin",
                                    "threshold_upper_bound", "comparison_dtype", "bit_when_true",
                                    "bit_when_false"]
    assert model.tree_leaf(5) == {"leaf_index": 5, "leaf": {"prediction_kind": "regression_value", "value": 2.5},
                                  "stats": {"sample_count": 6, "impurity": None, "gain": None,
                                            "class_counts": None, "variance": 0.0}}


def test_multiway_structure_counts_unmatched_leaves():
    model = docs.load(docs.multiway_document())
    s = model.tree_structure()
    # Leaves: 0.missing (1), 1 (1), 2 (1), 3.missing (2), 4 (2), 5 (2).
    assert (s["leaf_count"], s["internal_node_count"], s["node_count"]) == (6, 2, 8)
    assert (s["shortest_path"], s["longest_path"], s["average_path"]) == (1, 2, 1.5)
    node = model.tree_node(0)
    assert list(node) == ["kind", "node_id", "depth", "split", "branches", "unmatched_leaf", "stats",
                          "missing_child"]
    assert node["branches"] == [{"bin": 0, "child": 1}, {"bin": 1, "child": 2}, {"bin": 3, "child": 3}]


@pytest.mark.parametrize("member, signature", [
    ("tree_structure", "(tree_index=0)"),
    ("tree_prediction_stats", "(tree_index=0)"),
    ("tree_node", "(node_index, tree_index=0)"),
    ("tree_level", "(level_index, tree_index=0)"),
    ("tree_leaf", "(leaf_index, tree_index=0)"),
    ("to_dataframe", "(tree_index=None)"),
])
def test_signatures(member, signature):
    assert str(inspect.signature(getattr(docs.small_classifier(), member))) == signature
    assert getattr(_core.Model, member).__text_signature__ == "($self, " + signature[1:]


# ---- to_dataframe ----

def check_parents(rows):
    ids = {r["node_index"]: r for r in rows}
    assert len(ids) == len(rows)
    roots = [r for r in rows if r["parent_index"] is None]
    assert len(roots) == 1 and roots[0]["depth"] == 0
    for r in rows:
        if r["parent_index"] is not None:
            parent = ids[r["parent_index"]]
            assert parent["node_type"] in ("split", "level")
            assert r["depth"] == parent["depth"] + 1


def test_cart_classifier_rows_with_labels():
    y = np.where(docs.SMALL_Y > 0, "high", "low")  # "low" first: class 0 is "low"
    model = _core.train(docs.SMALL_X, y, canaries=0, max_depth=2)
    frame = model.to_dataframe()
    assert frame.columns == COLUMNS and frame.height == 3
    rows = frame.to_dicts()
    check_parents(rows)
    split = next(r for r in rows if r["node_type"] == "split")
    assert split["parent_index"] is None
    assert (split["split_feature"], split["split_feature_name"], split["split_type"]) == (0, "f0",
                                                                                        "numeric_bin_threshold")
    assert (split["threshold_bin"], split["threshold_upper_bound"], split["operator"]) == (1, 1.0, "<=")
    assert split["leaf_value"] is None and split["branch_bins"] is None
    assert (split["sample_count"], split["impurity"], split["gain"], split["class_counts"]) == (24, 0.5, 0.5,
                                                                                              [12, 12])
    left, right = (next(r for r in rows if r["node_index"] == split[k]) for k in ("left_child", "right_child"))
    assert (left["leaf_label"], left["leaf_class_index"], left["leaf_value"]) == ("low", 0, 0.0)
    assert (right["leaf_label"], right["leaf_class_index"], right["leaf_value"]) == ("high", 1, 1.0)
    assert (left["class_counts"], right["class_counts"]) == ([12, 0], [0, 12])
    assert left["parent_index"] == right["parent_index"] == split["node_index"]
    assert left["split_type"] is None and left["left_child"] is None and left["variance"] is None


def test_regression_rows_match_records():
    x, y = docs.SMALL_X, docs.SMALL_Y * 3.5
    model = _core.train(np.vstack([x, x + 0.5]), np.concatenate([y, y + x[:, 1]]), canaries=0, max_depth=4)
    rows = rows_of(model)
    check_parents(rows)
    assert [r["node_index"] for r in rows] == [str(i) for i in range(len(rows))]
    for i, r in enumerate(rows):
        node = model.tree_node(i)
        assert r["depth"] == node["depth"] and r["sample_count"] == node["stats"]["sample_count"]
        assert r["variance"] == node["stats"]["variance"]
        if node["kind"] == "leaf":
            assert (r["node_type"], r["leaf_value"], r["leaf_class_index"]) == ("leaf", node["leaf"]["value"], None)
        else:
            assert (r["left_child"], r["right_child"]) == tuple(str(node["children"][k]) for k in ("left", "right"))
            assert r["threshold_bin"] == node["split"]["threshold_bin"]
    assert rows_of(model, 0) == rows


def test_multiway_rows():
    model = docs.load(docs.multiway_document())
    rows = rows_of(model)
    assert [(r["node_type"], r["node_index"], r["parent_index"], r["depth"]) for r in rows] == [
        ("split", "0", None, 0), ("unmatched_leaf", "0.missing", "0", 1),
        ("leaf", "1", "0", 1), ("leaf", "2", "0", 1),
        ("split", "3", "0", 1), ("unmatched_leaf", "3.missing", "3", 2),
        ("leaf", "4", "3", 2), ("leaf", "5", "3", 2)]
    check_parents(rows)
    split, unmatched = rows[0], rows[1]
    assert (split["branch_bins"], split["branch_children"]) == ([0, 1, 3], ["1", "2", "3"])
    assert (split["left_child"], split["right_child"], split["leaf_value"]) == (None, None, None)
    assert (split["split_feature"], split["split_feature_name"], split["split_type"],
            split["threshold_bin"], split["operator"]) == (0, "f0", "binned_value_multiway", None, None)
    assert (split["impurity"], split["gain"]) == (1.0, 0.75)
    # The unmatched leaf copies its node's counts, nothing else of its statistics.
    assert (unmatched["leaf_value"], unmatched["leaf_class_index"], unmatched["leaf_label"]) == (1.0, 1, None)
    assert (unmatched["sample_count"], unmatched["class_counts"]) == (24, [11, 13])
    assert (unmatched["impurity"], unmatched["gain"], unmatched["variance"]) == (None, None, None)
    assert unmatched["split_type"] is None and unmatched["branch_bins"] is None


@pytest.mark.parametrize("depth", [0, 1, 3])
def test_oblivious_rows(depth):
    rows = rows_of(docs.load(docs.oblivious_document(depth)))
    levels = [f"level_{k}" for k in range(depth)]
    expected = [("level", levels[k], k, levels[k - 1] if k else None) for k in range(depth)]
    expected += [("leaf", f"leaf_{i}", depth, levels[-1] if depth else None) for i in range(2 ** depth)]
    assert [(r["node_type"], r["node_index"], r["depth"], r["parent_index"]) for r in rows] == expected
    assert {r["representation"] for r in rows} == {"oblivious_levels"}
    for r in rows[:depth]:
        f = 0 if r["depth"] % 2 == 0 else 1
        assert (r["split_feature"], r["split_type"], r["threshold_bin"], r["operator"]) == (
            f, "numeric_bin_threshold", 1 - f, "<=")
        assert r["leaf_value"] is None and r["left_child"] is None
    for i, r in enumerate(rows[depth:]):
        assert (r["leaf_value"], r["sample_count"], r["split_type"]) == (i / 2, i + 1, None)


# ---- models trained with row weights (documents as such training writes them) ----

WEIGHTED_COLUMNS = COLUMNS + ["weight", "class_weights"]


def weighted_multiway_document():
    """multiway_document() with rows of class 0 weighing 0.5 and of class 1 weighing 2.0."""
    doc = docs.multiway_document()
    for node in doc["model"]["trees"][0]["nodes"]:
        zeros, ones = node["stats"]["class_counts"]
        node["stats"]["weight"] = zeros * 0.5 + ones * 2.0
        node["stats"]["class_weights"] = [zeros * 0.5, ones * 2.0]
    return doc


def weighted_oblivious_document(depth):
    """oblivious_document(depth) whose leaf i weighs (i + 1) / 4."""
    doc = docs.oblivious_document(depth)
    for leaf in doc["model"]["trees"][0]["leaves"]:
        leaf["stats"]["weight"] = (leaf["leaf_index"] + 1) / 4
    return doc


def test_weighted_records_show_counts_and_weights():
    doc = weighted_multiway_document()
    model = docs.load(doc)
    root = model.tree_node(0)
    assert list(root["stats"]) == STATS_KEYS_NODE + ["weight", "class_weights"]
    assert (root["stats"]["class_counts"], root["stats"]["weight"], root["stats"]["class_weights"]) == (
        [11, 13], 31.5, [5.5, 26.0])
    assert model.tree_leaf(0)["stats"] == model.tree_node(1)["stats"]
    written = json.loads(model.to_ir_json())["model"]["trees"][0]["nodes"]
    assert [n["stats"] for n in written] == [n["stats"] for n in doc["model"]["trees"][0]["nodes"]]
    leaf = docs.load(weighted_oblivious_document(2)).tree_leaf(3)["stats"]
    assert list(leaf) == STATS_KEYS_NODE + ["weight"] and leaf["weight"] == 1.0
    assert "weight" not in docs.load(weighted_oblivious_document(2)).tree_level(0)["stats"]


def test_weighted_rows_add_the_weight_columns():
    model = docs.load(weighted_multiway_document())
    frame = model.to_dataframe()
    assert frame.columns == WEIGHTED_COLUMNS
    rows = frame.to_dicts()
    by_id = {r["node_index"]: r for r in rows}
    assert (by_id["1"]["sample_count"], by_id["1"]["weight"], by_id["1"]["class_weights"]) == (6, 3.0, [3.0, 0.0])
    # The unmatched leaf copies its node's counts and weights, nothing else of its statistics.
    unmatched = by_id["3.missing"]
    assert (unmatched["class_counts"], unmatched["weight"], unmatched["class_weights"]) == ([0, 6], 12.0, [0.0, 12.0])
    assert unmatched["impurity"] is None
    assert model.to_dataframe(0).columns == WEIGHTED_COLUMNS

    rows = rows_of(docs.load(weighted_oblivious_document(2)))
    assert [(r["node_type"], r["weight"], r["class_weights"]) for r in rows] == [
        ("level", None, None), ("level", None, None),
        ("leaf", 0.25, None), ("leaf", 0.5, None), ("leaf", 0.75, None), ("leaf", 1.0, None)]


def test_weighted_rows_through_pyarrow(monkeypatch):
    pyarrow = pytest.importorskip("pyarrow")
    model = docs.load(weighted_multiway_document())
    expected = model.to_dataframe().to_dicts()
    monkeypatch.setitem(sys.modules, "polars", None)
    table = model.to_dataframe()
    assert table.column_names == WEIGHTED_COLUMNS and table.to_pylist() == expected


def test_rows_whose_first_hundred_lack_a_column_still_build():
    # 150 split rows come before every leaf row: the leaf columns must still be floats.
    frame = docs.load(docs.chain_document(150)).to_dataframe()
    assert frame.height == 301
    assert frame["leaf_value"].to_list()[150:] == [float(i) for i in range(151)]
    assert str(frame.schema["leaf_value"]) == "Float64"


def test_pyarrow_fallback_when_polars_is_missing(monkeypatch):
    pyarrow = pytest.importorskip("pyarrow")
    model = docs.load(docs.multiway_document())
    expected = model.to_dataframe().to_dicts()
    monkeypatch.setitem(sys.modules, "polars", None)  # import polars -> ImportError
    table = model.to_dataframe()
    assert isinstance(table, pyarrow.Table)
    assert table.column_names == COLUMNS
    assert table.to_pylist() == expected


def test_polars_import_errors_of_any_kind_fall_back(monkeypatch):
    pyarrow = pytest.importorskip("pyarrow")
    real_import = builtins.__import__

    def broken(name, *args, **kwargs):
        if name == "polars":
            raise RuntimeError("broken polars install")
        return real_import(name, *args, **kwargs)

    monkeypatch.delitem(sys.modules, "polars", raising=False)
    monkeypatch.setattr(builtins, "__import__", broken)
    assert isinstance(docs.small_classifier().to_dataframe(), pyarrow.Table)


def test_without_polars_and_pyarrow_the_error_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "polars", None)
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(ImportError, match=r"needs polars or pyarrow.*pip install polars"):
        docs.small_classifier().to_dataframe()


def test_frame_constructor_errors_propagate(monkeypatch):
    polars = pytest.importorskip("polars")

    def refuse(*args, **kwargs):
        raise KeyError("refused")

    monkeypatch.setattr(polars, "DataFrame", refuse)
    with pytest.raises(KeyError):
        docs.small_classifier().to_dataframe()


def train_or_skip(*args, **kwargs):
    """Trains, skipping the test while the requested learner has not landed in the core."""
    try:
        return _core.train(*args, **kwargs)
    except ValueError as e:
        if "is not available yet" in str(e):
            pytest.skip(str(e))
        raise


def check_node_tree_rows(model, rows, tree_index=0):
    """What every node-tree table satisfies, whatever grew it."""
    check_parents(rows)
    ids = {r["node_index"]: r for r in rows}
    for r in rows:
        if r["node_type"] == "split" and r["branch_children"] is not None:
            assert len(r["branch_bins"]) == len(r["branch_children"]) and r["left_child"] is None
            for child in r["branch_children"] + [r["node_index"] + ".missing"]:
                assert ids[child]["parent_index"] == r["node_index"]
        elif r["node_type"] == "split":
            assert ids[r["left_child"]]["parent_index"] == ids[r["right_child"]]["parent_index"] == r["node_index"]
        else:
            assert r["leaf_value"] is not None and r["split_type"] is None
    s = model.tree_structure(tree_index)
    leaves = [r for r in rows if r["node_type"] in ("leaf", "unmatched_leaf")]
    assert (s["leaf_count"], s["node_count"]) == (len(leaves), len(rows))
    assert s["actual_depth"] == max(r["depth"] for r in leaves)


@pytest.mark.parametrize("tree_type", ["id3", "c45"])
def test_trained_multiway_tree_rows(tree_type):
    rng = np.random.default_rng(4)
    x = rng.integers(0, 5, size=(300, 3)).astype(float)
    x[rng.random(size=x.shape) < 0.1] = np.nan
    y = np.array(["even", "odd"])[(np.nan_to_num(x[:, 0]) + (x[:, 1] > 2)).astype(int) % 2]
    model = train_or_skip(x, y, tree_type=tree_type, max_depth=4, canaries=0)
    rows = rows_of(model)
    check_node_tree_rows(model, rows)
    splits = [r for r in rows if r["node_type"] == "split"]
    assert splits and all(r["split_type"] == "binned_value_multiway" for r in splits)
    unmatched = [r for r in rows if r["node_type"] == "unmatched_leaf"]
    assert [r["node_index"] for r in unmatched] == [r["node_index"] + ".missing" for r in splits]
    assert {r["leaf_label"] for r in rows if r["leaf_value"] is not None} <= {"even", "odd"}
    for r in rows:
        if r["leaf_class_index"] is not None:
            assert r["leaf_label"] == ["even", "odd"][r["leaf_class_index"]]
    # Trained on the class values instead of their labels, the tree round-trips through the
    # IR text and gives the same table without labels.
    numeric = train_or_skip(x, (y == "odd").astype(float), task="classification", tree_type=tree_type,
                            max_depth=4, canaries=0)
    back = rows_of(_core.Model.deserialize(numeric.to_ir_json()))
    assert [dict(r, leaf_label=None) for r in rows] == back


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_trained_cart_tree_rows(task):
    rng = np.random.default_rng(8)
    x = rng.normal(size=(500, 4))
    x[rng.random(size=x.shape) < 0.15] = np.nan
    x[:, 3] = rng.integers(0, 2, size=500)
    y = np.nan_to_num(x[:, 0]) + x[:, 3]
    y = (y > 0.5).astype(float) if task == "classification" else y
    model = _core.train(x, y, task=task, max_depth=6, canaries=0)
    rows = rows_of(model)
    check_node_tree_rows(model, rows)
    split_types = {r["split_type"] for r in rows if r["node_type"] == "split"}
    assert split_types == {"numeric_bin_threshold", "boolean_test"}
    for r in rows:
        if r["split_type"] == "boolean_test":
            assert (r["split_feature"], r["threshold_bin"], r["operator"]) == (3, None, None)
    leaf_values = sorted(r["leaf_value"] for r in rows if r["node_type"] == "leaf")
    stats = model.tree_prediction_stats()
    assert stats["count"] == len(leaf_values) and (stats["min"], stats["max"]) == (leaf_values[0], leaf_values[-1])


def learner_data(seed=12, n=400):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[rng.random(size=x.shape) < 0.1] = np.nan
    score = np.nan_to_num(x[:, 0]) + np.nan_to_num(x[:, 1])
    return x, score


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_trained_oblivious_tree_rows(task):
    x, score = learner_data()
    y = (score > 0).astype(float) if task == "classification" else score
    model = train_or_skip(x, y, task=task, tree_type="oblivious", max_depth=3, canaries=0)
    s = model.tree_structure()
    d = s["actual_depth"]
    assert s["representation"] == "oblivious_levels" and s["leaf_count"] == 2 ** d
    rows = rows_of(model)
    levels = [f"level_{k}" for k in range(d)]
    assert [(r["node_type"], r["node_index"], r["parent_index"]) for r in rows] == (
        [("level", levels[k], levels[k - 1] if k else None) for k in range(d)]
        + [("leaf", f"leaf_{i}", levels[-1] if d else None) for i in range(2 ** d)])
    for k, r in enumerate(rows[:d]):
        level = model.tree_level(k)
        assert r["split_feature"] == level["split"]["feature_index"] and r["split_type"] == level["split"]["split_type"]
    for i, r in enumerate(rows[d:]):
        payload = model.tree_leaf(i)["leaf"]
        assert r["leaf_value"] == payload.get("value", payload.get("class_value"))


def test_trained_oblique_split_rows():
    x, score = learner_data(13)
    x = np.nan_to_num(x)
    y = (x[:, 0] - 0.7 * x[:, 1] > 0).astype(float)
    model = train_or_skip(x, y, task="classification", split_strategy="oblique", max_depth=3, canaries=0)
    rows = rows_of(model)
    check_node_tree_rows(model, rows)
    oblique = [r for r in rows if r["split_type"] == "oblique_linear_combination"]
    if not oblique:
        pytest.skip("the learner chose no oblique split on this data")
    for r in oblique:
        # Its IR split has plural feature members: only the type and operator are columns.
        assert (r["operator"], r["split_feature"], r["split_feature_name"], r["threshold_bin"]) == (
            "<=", None, None, None)


def test_forest_rows_cover_every_tree_in_order():
    x, score = learner_data(14)
    model = train_or_skip(x, (score > 0).astype(float), task="classification", algorithm="rf", n_trees=3,
                          max_depth=3, canaries=0)
    assert model.tree_count == 3
    rows = rows_of(model)
    per_tree = [rows_of(model, t) for t in range(3)]
    assert rows == per_tree[0] + per_tree[1] + per_tree[2]
    for t, tree_rows in enumerate(per_tree):
        assert {r["tree_index"] for r in tree_rows} == {t}
        check_node_tree_rows(model, tree_rows, t)
    with pytest.raises(ValueError, match=r"^Tree index 3 is out of bounds for model with 3 trees\.$"):
        model.to_dataframe(3)


@pytest.mark.parametrize("tree_type", ["cart", "oblivious"])
def test_multiclass_boosting_rows_cover_every_class_of_every_round(tree_type):
    """A softmax model grows one tree per class and round; the table holds each of them in
    model order, and the tree count says how many there are."""
    x, score = learner_data(15)
    y = np.digitize(score, [-0.7, 0.0, 0.7]).astype(float)  # four classes
    model = train_or_skip(x, y, task="classification", algorithm="gbm", n_trees=3, max_depth=3, canaries=0,
                          tree_type=tree_type)
    doc = json.loads(model.to_ir_json())
    count = model.tree_count
    assert count == len(doc["model"]["trees"]) and count % 4 == 0 and count >= 4
    rows = rows_of(model)
    assert sorted({r["tree_index"] for r in rows}) == list(range(count))
    per_tree = [rows_of(model, t) for t in range(count)]
    assert rows == [r for tree_rows in per_tree for r in tree_rows]
    for t in range(count):
        s = model.tree_structure(t)
        leaves = [r for r in per_tree[t] if r["node_type"] == "leaf"]
        assert s["leaf_count"] == len(leaves)
        if tree_type == "cart":
            check_node_tree_rows(model, per_tree[t], t)
    with pytest.raises(ValueError, match=rf"^Tree index {count} is out of bounds for model with {count} trees\.$"):
        model.tree_structure(count)
