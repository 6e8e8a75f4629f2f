"""Oblique splits end to end: training from Python, predictions with missing values, IR round trip, threads."""
import json

import numpy as np
import pytest

import kestrune


def diagonal(task, seed=3, n=600, missing=0.08):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(n, 3))
    s = x[:, 0] - 0.8 * x[:, 1] + rng.normal(scale=0.05, size=n)
    if missing:
        x[rng.random(size=x.shape) < missing] = np.nan
    if task == "classification":
        return x, (s > 0.1).astype(float)
    return x, s


def oblique_nodes(model):
    return json.loads(model.to_ir_json()).__repr__().count("oblique_linear_combination")


@pytest.mark.parametrize("task, criterion", [
    ("classification", "gini"), ("classification", "entropy"), ("regression", "mean"), ("regression", "median"),
])
@pytest.mark.parametrize("tree_type", ["cart", "randomized"])
def test_oblique_trains_predicts_and_round_trips(task, criterion, tree_type):
    x, y = diagonal(task)
    m = kestrune.train(x, y, task=task, tree_type=tree_type, criterion=criterion, split_strategy="oblique",
                       max_depth=4)
    assert oblique_nodes(m) > 0
    p = m.predict(x)
    assert p.shape == (len(y),)
    if task == "classification":
        assert np.mean(p == y) > 0.8
        proba = m.predict_proba(x)
        np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    else:
        assert 1 - np.mean((p - y) ** 2) / np.var(y) > 0.6

    # The IR keeps every oblique field: predictions (missing values included) and the text itself
    # survive a round trip.
    text = m.serialize()
    assert "oblique_linear_splits" in text
    back = kestrune.Model.deserialize(text)
    np.testing.assert_array_equal(back.predict(x), p)
    if task == "classification":
        np.testing.assert_array_equal(back.predict_proba(x), m.predict_proba(x))
    assert back.serialize() == text


def test_oblique_beats_axis_aligned_cart_on_a_diagonal():
    x, y = diagonal("classification", missing=0.0)
    xt, yt = diagonal("classification", seed=4, missing=0.0)
    axis = kestrune.train(x, y, task="classification", tree_type="cart", max_depth=3)
    oblique = kestrune.train(x, y, task="classification", tree_type="cart", split_strategy="oblique", max_depth=3)
    assert np.mean(oblique.predict(xt) == yt) > np.mean(axis.predict(xt) == yt) + 0.03


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_same_tree_with_one_and_two_threads(task):
    x, y = diagonal(task, n=900)
    one = kestrune.train(x, y, task=task, split_strategy="oblique", max_depth=5, physical_cores=1)
    two = kestrune.train(x, y, task=task, split_strategy="oblique", max_depth=5, physical_cores=2)
    assert one.serialize() == two.serialize()


def test_row_missing_at_an_oblique_node_without_training_missing_values():
    # 64 rows on a grid, class 1 above the anti-diagonal: one oblique root, directions Node.
    g = np.array([(i, j) for i in range(8) for j in range(8)], dtype=float)
    y = (g[:, 0] + g[:, 1] > 7).astype(float)
    m = kestrune.train(g, y, task="classification", tree_type="cart", split_strategy="oblique", max_depth=1,
                       canaries=0)
    root = json.loads(m.to_ir_json())
    assert "oblique_linear_combination" in json.dumps(root)
    q = np.array([[np.nan, 3.0], [3.0, np.nan], [np.nan, np.nan], [7.0, 7.0], [0.0, 0.0]])
    proba = m.predict_proba(q)
    root_distribution = [36 / 64, 28 / 64]
    for r in range(3):  # stops at the root with its own distribution and class
        np.testing.assert_allclose(proba[r], root_distribution)
    np.testing.assert_array_equal(m.predict(q), [0.0, 0.0, 0.0, 1.0, 0.0])
    np.testing.assert_array_equal(proba[3], [0.0, 1.0])


def test_infinite_prediction_inputs_never_crash():
    x, y = diagonal("regression")
    m = kestrune.train(x, y, task="regression", split_strategy="oblique", max_depth=3)
    q = np.array([[np.inf, 0.0, 0.0], [-np.inf, np.inf, 0.0], [np.inf, np.inf, np.nan]])
    p = m.predict(q)
    assert p.shape == (3,)
    assert np.all(np.isfinite(p))


@pytest.mark.parametrize("algorithm", ["dt", "rf"])
def test_probabilities_follow_the_missing_directions_that_predict_follows(algorithm):
    # Rows missing one feature of an oblique split take its stored direction in both walks,
    # so the predicted class is always the most probable one.
    x, y = diagonal("classification", missing=0.3)
    ensemble = {"n_trees": 5, "max_features": "all"} if algorithm == "rf" else {}
    m = kestrune.train(x, y, task="classification", algorithm=algorithm, split_strategy="oblique", seed=2,
                       **ensemble)
    assert oblique_nodes(m) > 0
    holes = np.isnan(x).any(axis=1)
    proba = m.predict_proba(x[holes])
    assert np.array_equal(np.asarray(m.predict(x[holes])), np.array([0.0, 1.0])[proba.argmax(axis=1)])
