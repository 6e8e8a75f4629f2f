"""The Table class rules and the Model class: attributes, predictions, threads."""
import threading
import time

import numpy as np
import pytest

from kestrune import _core

def train_or_skip(*args, **kwargs):
    """Trains, skipping the test while the requested learner has not landed in the core."""
    try:
        return _core.train(*args, **kwargs)
    except ValueError as e:
        if "is not available yet" in str(e):
            pytest.skip(str(e))
        raise


X = np.array([[0.0, 5.0], [1.0, 3.0], [2.0, 1.0], [3.0, 4.0]] * 3)
Y = np.array([0, 0, 1, 1] * 3)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, ("dense", 12, 2, 2)),
        ({"canaries": 0}, ("dense", 12, 2, 0)),
        ({"canaries": 5, "bins": 4}, ("dense", 12, 2, 5)),
    ],
)
def test_table_attributes(kwargs, expected):
    t = _core.Table(X, Y, **kwargs)
    assert (t.kind, t.n_rows, t.n_features, t.canaries) == expected


def test_table_without_y_has_no_canaries_and_zero_targets():
    t = _core.Table(X, canaries=7)
    assert (t.n_rows, t.n_features, t.canaries) == (12, 2, 0)
    # All targets 0.0: auto resolves to classification with a single class.
    model = _core.train(t)
    assert model.task == "classification"
    assert model.predict(X).tolist() == [0.0] * 12


def test_table_kinds():
    assert _core.Table([[0.0, 1.0], [1.0, 0.0]], [0.0, 1.0]).kind == "sparse"
    assert _core.Table([[0.0, -0.0], [1.0, 0.0]], [0.0, 1.0]).kind == "dense"
    assert _core.Table(np.empty((0, 3)), []).kind == "sparse"


@pytest.mark.parametrize("y", [np.zeros(0), np.zeros((0, 1)), np.zeros(0, dtype=np.int64), []])
def test_empty_numeric_targets_are_not_string_targets(y):
    t = _core.Table(np.zeros((0, 3)), y)
    assert t.n_rows == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: _core.Table(X, ["a", "b"] * 6), None),
        (lambda t: _core.Table(X, np.array(["a", "b"] * 6)),
         "Table does not support string targets; pass raw inputs to train(...) instead."),
        (lambda t: _core.Table(t, bins=16), "bins must be omitted when x is already a Table."),
        (lambda t: _core.Table(t, Y), "y must be omitted when x is already a Table."),
        (lambda t: _core.train(t, Y), "y must be omitted when x is already a Table."),
        (lambda t: _core.train(t, bins=16), "bins must be omitted when x is already a Table."),
        (lambda t: _core.train(X), "task='auto' requires y unless x is already a Table."),
        (lambda t: _core.train(X, task="regression"), "y is required unless x is already a Table."),
        (lambda t: _core.Table(X, Y, bins=0), "Invalid bins value 0. Expected 'auto' or an integer between 1 and 128."),
    ],
)
def test_table_rules(call, message):
    t = _core.Table(X, Y.astype(np.float64))
    if message is None:
        with pytest.raises(TypeError):  # a plain list of strings fails float conversion
            call(t)
        return
    with pytest.raises(ValueError) as info:
        call(t)
    assert str(info.value) == message


def test_table_copy_and_auto_bins_are_accepted():
    t = _core.Table(X, Y.astype(np.float64), canaries=1)
    copy = _core.Table(t, bins="auto")
    assert (copy.kind, copy.n_rows, copy.n_features, copy.canaries) == ("dense", 12, 2, 1)
    a = _core.train(t, bins="auto")
    b = _core.train(copy, canaries=9)  # canaries ignored for a Table
    assert a.canaries == b.canaries == 1
    np.testing.assert_array_equal(a.predict(X), b.predict(X))
    # The Table is left unchanged and can be reused.
    assert _core.train(t).predict(X).tolist() == a.predict(X).tolist()


@pytest.mark.parametrize(
    "targets, task",
    [
        ([0.0, 1.0, 2.0, -3.0] * 3, "classification"),
        ([0.0, 1.0, 2.5, 3.0] * 3, "regression"),
        ([0.0, 1.0, 2.0, 2.0**63] * 3, "classification"),  # saturates to itself
        ([0.0, 1.0, 2.0, 2.0**64] * 3, "regression"),
    ],
)
def test_auto_task_of_a_table(targets, task):
    assert _core.train(_core.Table(X, targets)).task == task


def test_auto_task_of_a_table_with_nan_target_is_regression():
    t = _core.Table(X, [float("nan")] + [0.0] * 11)
    with pytest.raises(ValueError, match="^Regression targets must be finite values. Found NaN at row 0.$"):
        _core.train(t)


# ---------------------------------------------------------------------------------------
# Prediction on a Table. The training table itself is read through its bins; any other
# Table (built from other rows: its own bins, its own canary columns) predicts exactly as
# its rows do.

RNG = np.random.default_rng(8)
XT = RNG.normal(size=(1500, 4))
XT[RNG.random(XT.shape) < 0.03] = np.nan
YT = 3 * np.nan_to_num(XT[:, 0]) + 2 * np.sin(2 * np.nan_to_num(XT[:, 1])) + np.nan_to_num(XT[:, 2] * XT[:, 3])
XNEW = RNG.normal(size=(500, 4)) * 1.5


@pytest.fixture(scope="module", params=[("dt", "regression"), ("dt", "classification"), ("rf", "regression"),
                                        ("rf", "classification"), ("gbm", "regression"),
                                        ("gbm", "classification")],
                ids=lambda p: "-".join(p))
def table_model(request):
    algorithm, task = request.param
    y = YT if task == "regression" else (YT > 0).astype(np.int64)
    table = _core.Table(XT, y)
    model = _core.train(table, algorithm=algorithm, task=task, seed=2, n_trees=None if algorithm == "dt" else 10)
    return model, table


@pytest.mark.parametrize("build", [
    lambda x: _core.Table(x),
    lambda x: _core.Table(x, np.zeros(len(x)), canaries=3),
    lambda x: _core.Table(x, np.zeros(len(x)), bins=5),
    lambda x: _core.Table(x, np.zeros(len(x)), canaries=0, bins=128),
], ids=["no_targets", "canaries", "fixed_bins", "fixed_128"])
def test_a_table_predicts_like_its_rows(table_model, build):
    model, _ = table_model
    np.testing.assert_array_equal(model.predict(build(XNEW)), model.predict(XNEW))
    if model.task == "classification":
        np.testing.assert_array_equal(model.predict_proba(build(XNEW)), model.predict_proba(XNEW))


def test_the_training_table_predicts_like_its_rows(table_model):
    model, table = table_model
    np.testing.assert_array_equal(model.predict(table), model.predict(XT))
    # Re-binned for training: the table's own bins are not the model's.
    rebinned = _core.train(table, task=model.task, algorithm=model.algorithm, histogram_bins=6,
                           n_trees=None if model.algorithm == "dt" else 10)
    np.testing.assert_array_equal(rebinned.predict(table), rebinned.predict(XT))


@pytest.mark.parametrize("width", [1, 2, 3, 5])
def test_a_table_of_another_width_is_refused(table_model, width):
    model, _ = table_model
    for table in (_core.Table(XNEW[:, :1].repeat(width, axis=1)),
                  _core.Table(XNEW[:, :1].repeat(width, axis=1), np.zeros(500), canaries=2)):
        with pytest.raises(ValueError) as info:
            model.predict(table)
        assert str(info.value) == f"Inference input has {width} features, but the model expects 4."
        if model.task == "classification":
            with pytest.raises(ValueError, match="^Inference input has"):
                model.predict_proba(table)


def test_tables_keep_column_names():
    pd = pytest.importorskip("pandas")
    cols = ["a", "b", "c", "d"]
    table = _core.Table(pd.DataFrame(XT, columns=cols), YT)
    assert table.feature_names == cols and _core.Table(XT).feature_names is None
    model = _core.train(table, task="regression")
    assert model.feature_names == cols
    reordered = _core.Table(pd.DataFrame(XNEW[:, ::-1], columns=cols[::-1]))
    np.testing.assert_array_equal(model.predict(reordered), model.predict(XNEW))
    with pytest.raises(ValueError, match="^Missing required feature 'd'.$"):
        model.predict(_core.Table(pd.DataFrame(XNEW, columns=["a", "b", "c", "x"])))
    # A Table without names is read by position.
    np.testing.assert_array_equal(model.predict(_core.Table(XNEW)), model.predict(XNEW))


# ---------------------------------------------------------------------------------------
# Model.

def test_model_attributes_of_a_classification_tree():
    m = _core.train(X, Y, max_depth=3, min_samples_leaf=2, canaries=1)
    assert (m.algorithm, m.task, m.criterion, m.tree_type) == ("dt", "classification", "gini", "cart")
    assert (m.canaries, m.max_depth, m.min_samples_leaf, m.tree_count) == (1, 3, 2, 1)
    assert m.n_trees is None and m.seed is None and m.oob_score is None
    assert m.compute_oob is False and m.bootstrap is False
    assert m.learning_rate is None and m.top_gradient_fraction is None and m.other_gradient_fraction is None
    assert m.used_feature_indices == [0] and m.used_feature_count == 1
    assert isinstance(m.min_samples_split, (int, type(None)))
    assert isinstance(m.max_features, (int, type(None)))


@pytest.mark.parametrize(
    "kwargs, criterion, tree_type",
    [
        ({"tree_type": "id3"}, "entropy", "id3"),
        ({"criterion": "entropy"}, "entropy", "cart"),
        ({"task": "regression"}, "mean", "cart"),
        ({"task": "regression", "criterion": "median", "tree_type": "randomized"}, "median", "randomized"),
    ],
)
def test_model_reports_the_resolved_criterion(kwargs, criterion, tree_type):
    m = train_or_skip(X, Y, **kwargs)
    assert (m.criterion, m.tree_type) == (criterion, tree_type)


def test_predict_proba_shapes_and_errors():
    m = _core.train(X, Y, canaries=0)
    proba = m.predict_proba(X)
    assert proba.dtype == np.float64 and proba.shape == (12, 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert m.predict_proba(np.empty((0, 2))).shape == (0, 0)
    reg = _core.train(X, Y.astype(np.float64))
    with pytest.raises(ValueError, match="^predict_proba is only available for classification models.$"):
        reg.predict_proba(X)
    # Input errors come first.
    with pytest.raises(ValueError, match="^Ragged inference row"):
        reg.predict_proba([[1.0, 2.0], [1.0]])


def test_predictions_do_not_depend_on_the_thread_count():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(3000, 6))
    x[rng.random(x.shape) < 0.05] = np.nan
    y = (np.nan_to_num(x[:, 0]) + np.nan_to_num(x[:, 1]) * 0.5 > 0).astype(np.int64)
    for kwargs in ({}, {"task": "regression"}, {"histogram_bins": 8}, {"missing_value_strategy": "optimal"}):
        yy = y.astype(np.float64) + (x[:, 2] > 0) if kwargs.get("task") else y
        one = _core.train(x, yy, physical_cores=1, **kwargs)
        two = _core.train(x, yy, physical_cores=2, **kwargs)
        np.testing.assert_array_equal(one.predict(x), two.predict(x))
        assert one.used_feature_indices == two.used_feature_indices


def test_training_releases_the_interpreter_lock():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(200_000, 10))
    y = (x[:, 0] + x[:, 1] > 0).astype(np.int64)
    ticks = []
    done = threading.Event()

    def tick():
        # Each wake-up needs the interpreter lock; a sleeping thread costs no CPU, so the
        # count does not depend on how busy the machine is.
        while not done.is_set():
            time.sleep(0.001)
            ticks.append(1)

    before = len(ticks)
    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        _core.train(x, y, physical_cores=1)
        during = len(ticks) - before
    finally:
        done.set()
        ticker.join()
    # Held for the whole call, the ticker could wake only in the switch intervals around
    # it (a handful of ticks); released, it ticks throughout the training.
    assert during > 40


def test_models_are_shared_between_threads():
    m = _core.train(X, Y)
    expected = m.predict(X).tolist()
    results = []

    def work():
        for _ in range(50):
            results.append(m.predict(X).tolist() == expected)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(results) and len(results) == 200


@pytest.mark.parametrize("algorithm", ["dt", "rf", "gbm"])
@pytest.mark.parametrize("low, high, share", [(1.0, 2.0, 0.1), (5.1, 6.3, 0.3), (-1.0, 1.0, 0.45), (7.0, 9.0, 0.9)])
def test_a_two_valued_feature_is_used_whatever_its_shares(algorithm, low, high, share):
    # Rank bins once put both values of such a column in one bin when the low value was the
    # rarer one, so no model could split on it.
    rng = np.random.default_rng(3)
    n = 4000
    a = np.where(rng.random(n) < share, low, high)
    x = np.column_stack([a, rng.normal(size=n)])
    y = (a == low) * 1.0 + 0.1 * rng.normal(size=n)
    model = _core.train(x, y, algorithm=algorithm)
    r2 = 1 - np.mean((model.predict(x) - y) ** 2) / np.var(y)
    assert r2 > 0.85
