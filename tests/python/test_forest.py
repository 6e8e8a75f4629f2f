"""Random forests through the Python entry: attributes, predictions, labels, errors, IR."""
import numpy as np
import pytest

import kestrune


def data(n=300, f=6, task="classification", seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, f))
    s = x[:, 0] + 0.5 * x[:, 1] * x[:, 2]
    if task == "classification":
        return x, (s > 0).astype(np.int64) + (s > 1).astype(np.int64)
    return x, s


@pytest.mark.parametrize(
    "task, criterion, max_features",
    [("classification", "gini", 2), ("regression", "mean", 2)],
)
def test_attributes_and_oob(task, criterion, max_features):
    x, y = data(task=task)
    m = kestrune.train(x, y, algorithm="rf", n_trees=12, compute_oob=True, seed=3, max_depth=6)
    assert (m.algorithm, m.task, m.criterion, m.tree_type) == ("rf", task, criterion, "cart")
    assert (m.n_trees, m.tree_count, m.max_features, m.seed) == (12, 12, max_features, 3)
    assert m.compute_oob is True and m.bootstrap is False
    assert m.canaries == 0 and m.max_depth == 6
    assert m.learning_rate is None
    assert isinstance(m.oob_score, float)
    assert (0.5 < m.oob_score <= 1.0) if task == "classification" else (0.0 < m.oob_score <= 1.0)
    assert m.used_feature_indices == sorted(set(m.used_feature_indices))


def test_predictions_follow_the_averaged_probabilities():
    x, y = data()
    m = kestrune.train(x, y, algorithm="rf", n_trees=8, seed=1)
    p = m.predict_proba(x)
    assert p.shape == (len(x), 3)
    np.testing.assert_allclose(p.sum(axis=1), 1.0)
    pred = np.asarray(m.predict(x))
    np.testing.assert_array_equal(pred, np.array([0, 1, 2])[np.argmax(p, axis=1)])
    assert np.mean(pred == y) > 0.9


def test_string_labels_and_no_seed():
    x, y = data()
    labels = np.array(["low", "mid", "top"], dtype=object)[y]
    m = kestrune.train(x, labels.astype(str), algorithm="rf", n_trees=5)
    assert m.seed is None and m.oob_score is None and m.compute_oob is False
    assert set(m.predict(x)) <= {"low", "mid", "top"}


def test_threads_do_not_change_the_forest():
    x, y = data(task="regression")
    a = kestrune.train(x, y, algorithm="rf", n_trees=6, seed=9, physical_cores=1, compute_oob=True)
    b = kestrune.train(x, y, algorithm="rf", n_trees=6, seed=9, physical_cores=2, compute_oob=True)
    assert a.serialize() == b.serialize()


def test_regression_forest_refuses_probabilities_and_zero_trees():
    x, y = data(task="regression")
    m = kestrune.train(x, y, algorithm="rf", n_trees=3)
    with pytest.raises(ValueError, match=r"^predict_proba is only available for classification models\.$"):
        m.predict_proba(x)
    with pytest.raises(ValueError, match=r"^n_trees must be at least 1\.$"):
        kestrune.train(x, y, algorithm="rf", n_trees=0, max_features=0)


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_ir_round_trip(task):
    x, y = data(task=task)
    m = kestrune.train(x, y, algorithm="rf", n_trees=5, compute_oob=True, seed=4)
    text = m.serialize()
    back = kestrune.Model.deserialize(text)
    assert back.serialize() == text
    np.testing.assert_array_equal(np.asarray(back.predict(x)), np.asarray(m.predict(x)))
    assert (back.n_trees, back.oob_score, back.seed, back.algorithm) == (5, m.oob_score, 4, "rf")


@pytest.mark.parametrize("strategy", ["heuristic", "optimal"])
def test_regression_forest_on_missing_values_tracks_its_clean_twin(strategy):
    # Each node samples a third of the features; a member whose root sees only noise columns
    # with missing cells must still split (a missing-value column used to score below 0 and
    # leave such members as single leaves, dragging the forest towards the mean).
    rng = np.random.default_rng(0)
    x = rng.standard_normal((2000, 10))
    y = 2 * x[:, 0] + np.sin(2 * x[:, 1]) + rng.normal(0, 0.2, len(x))
    holed = x.copy()
    holed[rng.random(x.shape) < 0.02] = np.nan

    def r2(features):
        m = kestrune.train(features[:1500], y[:1500], algorithm="rf", n_trees=20, task="regression", seed=1,
                           missing_value_strategy=strategy)
        pred = np.asarray(m.predict(features[1500:]))
        return 1 - np.sum((y[1500:] - pred) ** 2) / np.sum((y[1500:] - y[1500:].mean()) ** 2), m

    clean, _ = r2(x)
    holey, model = r2(holed)
    assert clean > 0.85
    assert holey > clean - 0.05
    assert min(model.tree_structure(i)["node_count"] for i in range(model.tree_count)) > 1
