"""Gradient boosting through the Python entry: attributes, predictions, labels, errors, IR."""
import json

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


def test_one_class_refused():
    x, _ = data(n=30)
    y = np.zeros(30, dtype=np.int64)
    with pytest.raises(ValueError) as e:
        kestrune.train(x, y, algorithm="gbm", task="classification", n_trees=2)
    assert str(e.value) == "Gradient boosting needs at least 2 classes. Found 1 classes."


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


# ---- rounds run, stop reason and repr ----

STOP = ("round 1: the canary filter blocked the root with every real feature as a candidate "
        "(noise beats every real feature)")


def noise_model(**kw):
    """A target no feature explains, with many canary copies: round 1 stops training."""
    rng = np.random.default_rng(3)
    x = rng.integers(0, 1000, size=(60, 1)).astype(float)
    y = rng.integers(0, 2, size=60)
    return kestrune.train(x, y, algorithm="gbm", task="classification", n_trees=5, canaries=40, **kw)


def test_informative_features_outside_the_sample_do_not_end_training():
    # 20 features, 8 informative: the default sample of 4 features per node often holds none
    # of them, and a canary then blocks the root. Such a round keeps a single leaf.
    from sklearn.datasets import make_classification

    x, y = make_classification(2000, 20, n_informative=8, random_state=0)
    m = kestrune.train(x[:1500], y[:1500], algorithm="gbm", seed=0, n_trees=40)
    assert m.max_features == 4
    assert m.tree_count == m.n_trees == m.rounds_run == 40 and m.stop_reason is None
    leaves = sum(m.tree_structure(t)["leaf_count"] == 1 for t in range(m.tree_count))
    assert 0 < leaves < 40
    assert (np.asarray(m.predict(x[1500:])) == y[1500:]).mean() > 0.85


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_one_side_sample_too_small_to_beat_noise_does_not_end_training(seed):
    # 100 rows: a round's one-side sample holds 28 of them, few enough for a canary column to
    # beat the real features at the root by chance (this used to end training after 1 to 5
    # trees at 0.51-0.74 accuracy). The round is fitted again on every row instead.
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(2100, 5))
    y = (x[:, 0] + 0.5 * x[:, 1] > 0).astype(int)
    m = kestrune.train(x[:100], y[:100], algorithm="gbm")
    assert m.tree_count > 50
    assert (np.asarray(m.predict(x[100:])) == y[100:]).mean() > 0.9


def test_a_model_that_ends_early_says_when_and_why():
    m = noise_model()
    assert (m.tree_count, m.n_trees, m.rounds_run, m.stop_reason) == (0, 0, 1, STOP)
    assert repr(m) == f"Model(algorithm='gbm', task='classification', tree_type='cart', tree_count=0, " \
                      f"rounds_run=1, stop_reason={STOP!r})"
    doc = json.loads(m.to_ir_json())
    assert list(doc["training_metadata"])[-2:] == ["rounds_run", "stop_reason"]
    back = kestrune.Model.deserialize(m.serialize())
    assert (back.rounds_run, back.stop_reason, repr(back)) == (1, STOP, repr(m))


@pytest.mark.parametrize(
    "kw, expected",
    [
        (dict(algorithm="dt", task="classification"),
         "Model(algorithm='dt', task='classification', tree_type='cart', tree_count=1)"),
        (dict(algorithm="rf", task="regression", tree_type="randomized", n_trees=3),
         "Model(algorithm='rf', task='regression', tree_type='randomized', tree_count=3)"),
        (dict(algorithm="gbm", task="regression", tree_type="oblivious", n_trees=4, max_features="all", canaries=0),
         "Model(algorithm='gbm', task='regression', tree_type='oblivious', tree_count=4, rounds_run=4)"),
    ],
)
def test_repr_of_every_model_kind(kw, expected):
    x, y = data(task=kw["task"])
    m = kestrune.train(x, y, **kw)
    assert repr(m) == expected
    if kw["algorithm"] != "gbm":
        assert m.rounds_run is None and m.stop_reason is None


def test_documents_without_the_stop_members_and_hostile_values():
    m = noise_model()
    doc = json.loads(m.to_ir_json())
    md = doc["training_metadata"]
    del md["rounds_run"], md["stop_reason"]  # a document written before they existed
    old = kestrune.Model.deserialize(json.dumps(doc))
    assert (old.rounds_run, old.stop_reason) == (None, None)
    assert repr(old) == "Model(algorithm='gbm', task='classification', tree_type='cart', tree_count=0)"
    for bad in ({"rounds_run": -1}, {"rounds_run": 2**64}, {"rounds_run": "1"}, {"stop_reason": 5},
                {"stop_reason": ["x"]}):
        with pytest.raises(ValueError, match="Invalid JSON"):
            kestrune.Model.deserialize(json.dumps({**doc, "training_metadata": {**md, **bad}}))
    # Any text loads, but not a lone surrogate escape: it is no UTF-8 text, and the model
    # could not be written (or pickled) again.
    text = json.dumps({**doc, "training_metadata": {**md, "rounds_run": 7, "stop_reason": "x"}})
    odd = kestrune.Model.deserialize(text.replace('"stop_reason": "x"', '"stop_reason": "a\\u00e9\\n"'))
    assert odd.rounds_run == 7 and odd.stop_reason == "a\u00e9\n"
    assert repr(odd).endswith(f"rounds_run=7, stop_reason={odd.stop_reason!r})")
    with pytest.raises(ValueError, match="^Invalid JSON: string is not valid UTF-8 at offset"):
        kestrune.Model.deserialize(text.replace('"stop_reason": "x"', '"stop_reason": "a\\udc00\\n"'))


# ---- missing values follow their training path ----

@pytest.mark.parametrize("stored", [None, "node", "left"])
def test_missing_rows_follow_the_direction_the_split_stores(stored):
    # The missing rows carry a target of their own: the root puts them alone on its right,
    # and prediction sends them there. A document that stores another direction keeps it.
    x = np.array([[float(i)] for i in range(10)] + [[np.nan]] * 5)
    y = np.array([0.0] * 10 + [10.0] * 5)
    m = kestrune.train(x, y, algorithm="gbm", task="regression", n_trees=1, learning_rate=1.0, max_depth=1,
                       canaries=0, top_gradient_fraction=1.0, other_gradient_fraction=0.0)
    doc = json.loads(m.to_ir_json())
    root = doc["model"]["trees"][0]["nodes"][0]
    assert root["split"]["missing_direction"] == "right"
    if stored is not None:
        root["split"]["missing_direction"] = stored
        m = kestrune.Model.deserialize(json.dumps(doc))
    base = doc["model"]["aggregation"]["base_score"]
    nodes = doc["model"]["trees"][0]["nodes"]
    value = {"right": nodes[root["children"]["right"]]["leaf"]["value"],
             "left": nodes[root["children"]["left"]]["leaf"]["value"],
             "node": root["prediction"]["value"]}[stored or "right"]
    pred = np.asarray(m.predict(x))
    np.testing.assert_array_equal(pred[10:], base + value)
    if stored is None:
        np.testing.assert_allclose(pred, y, atol=1.5)  # both sides fitted


@pytest.mark.parametrize("task, kwargs, objective, alpha", [
    ("regression", {}, "squared_error", None),
    ("classification", {}, "logloss", None),
    ("regression", {"objective": "quantile", "alpha": 0.25}, "quantile", 0.25),
    ("regression", {"objective": "poisson"}, "poisson", None),
])
def test_objective_attributes(task, kwargs, objective, alpha):
    x, y = data(task=task, n=80)
    if objective == "poisson":
        y = np.abs(np.round(y))
    m = kestrune.train(x, y, algorithm="gbm", task=task, n_trees=3, **kwargs)
    assert (m.objective, m.alpha) == (objective, alpha)
    back = kestrune.Model.deserialize(m.serialize())
    assert (back.objective, back.alpha) == (objective, alpha)
    forest = kestrune.train(x, y, algorithm="rf", task=task, n_trees=2)
    assert (forest.objective, forest.alpha) == (None, None)
