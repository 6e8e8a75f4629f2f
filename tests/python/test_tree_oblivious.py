"""Oblivious trees end to end: training from Python, predictions, IR round trip, threads."""
import json

import numpy as np
import pytest

import kestrune


def data(task, seed=5, n=800):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    x[rng.random(size=x.shape) < 0.1] = np.nan  # missing values take bit 1
    x[:, 3] = rng.integers(0, 2, size=n)  # a boolean column
    s = np.nan_to_num(x[:, 0]) + 0.5 * np.nan_to_num(x[:, 1]) * np.nan_to_num(x[:, 2]) + 0.4 * x[:, 3]
    s = s + rng.normal(scale=0.2, size=n)
    if task == "classification":
        return x, np.digitize(s, [-0.5, 0.5]).astype(float)
    return x, s


@pytest.mark.parametrize("task, criterion", [
    ("classification", "gini"), ("classification", "entropy"), ("regression", "mean"), ("regression", "median"),
])
def test_oblivious_trains_predicts_and_round_trips(task, criterion):
    x, y = data(task)
    m = kestrune.train(x, y, task=task, tree_type="oblivious", criterion=criterion, max_depth=4)
    assert m.tree_type == "oblivious"
    p = m.predict(x)
    assert p.shape == (len(y),)
    if task == "classification":
        assert set(np.unique(p)) <= set(np.unique(y))
        assert np.mean(p == y) > 0.6
    else:
        assert 1 - np.mean((p - y) ** 2) / np.var(y) > 0.3

    assert json.loads(m.to_ir_json()) == json.loads(m.serialize())
    text = m.serialize()
    back = kestrune.Model.deserialize(text)
    np.testing.assert_array_equal(back.predict(x), p)
    assert back.serialize() == text  # byte-identical text
    if task == "classification":
        np.testing.assert_array_equal(back.predict_proba(x), m.predict_proba(x))
    assert "oblivious_levels" in text


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_oblivious_depth_three_has_eight_leaves(task):
    x, y = data(task, seed=9)
    m = kestrune.train(x, y, task=task, tree_type="oblivious", max_depth=3, canaries=0)
    s = m.tree_structure()
    assert s["representation"] == "oblivious_levels"
    assert (s["leaf_count"], s["internal_node_count"], s["node_count"]) == (8, 7, 15)
    levels = [m.tree_level(i) for i in range(3)]
    assert [lv["level"] for lv in levels] == [0, 1, 2]
    leaves = [m.tree_leaf(i) for i in range(8)]
    assert sum(leaf["stats"]["sample_count"] for leaf in leaves) == len(y)


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_oblivious_same_model_for_one_and_two_threads(task):
    x, y = data(task, seed=13, n=3000)
    a = kestrune.train(x, y, task=task, tree_type="oblivious", max_depth=5, physical_cores=1)
    b = kestrune.train(x, y, task=task, tree_type="oblivious", max_depth=5, physical_cores=2)
    assert a.serialize() == b.serialize()


def test_oblivious_with_oblique_split_is_rejected():
    x, y = data("regression")
    with pytest.raises(ValueError, match="Unsupported split strategy"):
        kestrune.train(x, y, task="regression", tree_type="oblivious", split_strategy="oblique")
