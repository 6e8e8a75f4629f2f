"""Gradient boosting through the Python entry: attributes, predictions, labels, errors, IR."""
import numpy as np
import pytest

import kestrune


def data(n=400, f=5, task="classification", seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, f))
    s = x[:, 0] - 0.8 * x[:, 1] + 0.5 * x[:, 2] * x[:, 3]
    if task == "classification":
        return x, (s > 0).astype(np.int64)
    return x, s


@pytest.mark.parametrize("task", ["classification", "regression"])
@pytest.mark.parametrize("tree_type", ["cart", "randomized", "oblivious"])
def test_attributes_and_fit(task, tree_type):
    x, y = data(task=task)
    m = kestrune.train(x, y, algorithm="gbm", task=task, tree_type=tree_type, n_trees=20, learning_rate=0.3,
                       max_depth=4, seed=5, max_features="all", canaries=0)
    assert (m.algorithm, m.task, m.criterion, m.tree_type) == ("gbm", task, "second_order", tree_type)
    assert m.n_trees == m.tree_count == 20
    assert (m.learning_rate, m.top_gradient_fraction, m.other_gradient_fraction) == (0.3, 0.2, 0.1)
    assert m.bootstrap is False and m.seed == 5 and m.max_depth == 4 and m.oob_score is None
    pred = np.asarray(m.predict(x))
    if task == "classification":
        assert set(np.unique(pred)) <= {0, 1}
        assert (pred == y).mean() > 0.85
        proba = np.asarray(m.predict_proba(x))
        assert proba.shape == (len(y), 2)
        np.testing.assert_allclose(proba.sum(axis=1), 1.0)
        assert np.array_equal(pred, (proba[:, 1] >= 0.5).astype(pred.dtype))
    else:
        assert np.mean((pred - y) ** 2) < 0.5 * np.var(y)
        with pytest.raises(ValueError, match="predict_proba is only available for classification models."):
            m.predict_proba(x)


def test_string_labels_and_defaults():
    x, y = data()
    labels = np.where(y == 1, "yes", "no")
    m = kestrune.train(x, labels, algorithm="gbm", n_trees=5)
    assert m.task == "classification"
    assert m.learning_rate == 0.1 and m.seed is None and m.n_trees <= 5
    assert set(m.predict(x)) <= {"yes", "no"}


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"top_gradient_fraction": 0.8, "other_gradient_fraction": 0.3},
         "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
         "other_gradient_fraction must be at most 1. Found 0.3."),
    ],
)
def test_setting_errors(kwargs, message):
    x, y = data(n=50)
    with pytest.raises(ValueError) as e:
        kestrune.train(x, y, algorithm="gbm", n_trees=2, **kwargs)
    assert str(e.value) == message


def test_three_classes_refused():
    x, _ = data(n=30)
    y = np.arange(30) % 3
    with pytest.raises(ValueError) as e:
        kestrune.train(x, y, algorithm="gbm", task="classification", n_trees=2)
    assert str(e.value) == "Gradient boosting currently supports binary classification only. Found 3 classes."


@pytest.mark.parametrize("task", ["classification", "regression"])
def test_ir_round_trip_and_threads(task):
    x, y = data(task=task, seed=2)
    kw = dict(algorithm="gbm", task=task, n_trees=8, max_depth=5, seed=11, bootstrap=True)
    one = kestrune.train(x, y, physical_cores=1, **kw)
    two = kestrune.train(x, y, physical_cores=2, **kw)
    assert one.serialize() == two.serialize()
    back = kestrune.Model.deserialize(one.serialize())
    assert back.serialize() == one.serialize()
    assert np.array_equal(np.asarray(back.predict(x)), np.asarray(one.predict(x)))
    assert back.bootstrap is True and back.learning_rate == one.learning_rate
