"""Row weights and class weights from Python: where they enter, what they refuse, and how
class weights turn into row weights."""

import numpy as np
import pandas as pd
import pytest

import kestrune
import kestrune.sklearn as ksk

ALGORITHMS = ("dt", "rf", "gbm")


def data(n=300, seed=0, classes=2):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    score = X[:, 0] + 0.5 * X[:, 1] + 0.3 * rng.normal(size=n)
    y = np.digitize(score, np.quantile(score, np.linspace(0, 1, classes + 1)[1:-1])).astype(np.int64)
    return X, y


def trees(algorithm):
    """Few trees for the ensembles, nothing for a single tree."""
    return {} if algorithm == "dt" else {"n_trees": 5}


def same_model(a, b, X):
    if a.task == "classification":
        np.testing.assert_array_equal(a.predict_proba(X), b.predict_proba(X))
    np.testing.assert_array_equal(a.predict(X), b.predict(X))


# --- bad weights ---------------------------------------------------------------------------

BAD_WEIGHTS = [
    (np.ones(299), ValueError, "sample_weight has 299 values, but X has 300 rows."),
    (np.r_[np.ones(7), np.nan, np.ones(292)], ValueError,
     "sample_weight must hold finite values of at least 0. Found NaN at row 7."),
    (np.r_[np.ones(3), np.inf, np.ones(296)], ValueError,
     "sample_weight must hold finite values of at least 0. Found inf at row 3."),
    (np.r_[np.ones(3), -np.inf, np.ones(296)], ValueError,
     "sample_weight must hold finite values of at least 0. Found -inf at row 3."),
    (np.r_[np.ones(12), -0.5, np.ones(287)], ValueError,
     "sample_weight must hold finite values of at least 0. Found -0.5 at row 12."),
    (np.zeros(300), ValueError, "sample_weight must hold at least one positive value; every weight is zero."),
    ("heavy", TypeError, "sample_weight must be an array-like of numbers, not a str."),
]


@pytest.mark.parametrize("weights, error, message", BAD_WEIGHTS)
def test_bad_weights_are_refused_naming_the_first_bad_row(weights, error, message):
    X, y = data()
    with pytest.raises(error) as info:
        kestrune.train(X, y, sample_weight=weights)
    assert str(info.value) == message
    if error is ValueError:
        with pytest.raises(ValueError) as info:
            kestrune.Table(X, y, sample_weight=weights)
        assert str(info.value) == message
        with pytest.raises(ValueError):
            ksk.DecisionTreeClassifier().fit(X, y, sample_weight=weights)


def test_weights_with_a_table_are_refused_rather_than_dropped():
    X, y = data()
    w = np.linspace(0.5, 2.0, len(y))
    with pytest.raises(ValueError, match=r"sample_weight must be omitted when x is already a Table"):
        kestrune.train(kestrune.Table(X, y), sample_weight=w)
    with pytest.raises(ValueError, match=r"sample_weight needs y"):
        kestrune.Table(X, sample_weight=w)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_a_weighted_table_trains_as_weighted_raw_input(algorithm):
    X, y = data()
    w = np.random.default_rng(1).uniform(0.0, 3.0, len(y))
    direct = kestrune.train(X, y, algorithm=algorithm, sample_weight=w, **trees(algorithm))
    tabled = kestrune.train(kestrune.Table(X, y, sample_weight=w), algorithm=algorithm, **trees(algorithm))
    same_model(direct, tabled, X)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_unit_weights_give_the_unweighted_model(algorithm):
    X, y = data()
    plain = kestrune.train(X, y, algorithm=algorithm, **trees(algorithm))
    same_model(plain, kestrune.train(X, y, algorithm=algorithm, **trees(algorithm), sample_weight=np.ones(len(y))), X)


def test_weights_change_the_boosted_model():
    X, y = data()
    w = np.where(y == 1, 5.0, 1.0)
    plain = kestrune.train(X, y, algorithm="gbm", n_trees=5)
    weighted = kestrune.train(X, y, algorithm="gbm", n_trees=5, sample_weight=w)
    assert weighted.predict_proba(X)[:, 1].mean() > plain.predict_proba(X)[:, 1].mean()


# --- class weights ----------------------------------------------------------------------------


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_class_weights_are_row_weights_by_class(algorithm):
    X, y = data(classes=3)
    counts = np.bincount(y)
    balanced = len(y) / (3 * counts)
    cases = [
        ("balanced", balanced[y]),
        ({2: 4.0, 0: 0.5}, np.array([0.5, 1.0, 4.0])[y]),
    ]
    w = np.random.default_rng(2).uniform(0.5, 1.5, len(y))
    for class_weight, by_class in cases:
        a = kestrune.train(X, y, algorithm=algorithm, **trees(algorithm), class_weight=class_weight, sample_weight=w)
        b = kestrune.train(X, y, algorithm=algorithm, **trees(algorithm), sample_weight=w * by_class)
        same_model(a, b, X)


def test_class_weights_name_string_labels():
    X, y = data()
    labels = np.array(["no", "yes"])[y]
    a = kestrune.train(X, labels, algorithm="gbm", n_trees=5, class_weight={"yes": 3.0})
    b = kestrune.train(X, labels, algorithm="gbm", n_trees=5, sample_weight=np.where(y == 1, 3.0, 1.0))
    same_model(a, b, X)


@pytest.mark.parametrize(
    "y_kind, class_weight, error, message",
    [
        ("int", {5: 1.0}, ValueError, "class_weight names the class 5, which y does not hold."),
        ("str", {"maybe": 1.0}, ValueError, "class_weight names the class 'maybe', which y does not hold."),
        ("str", {1: 1.0}, ValueError, "class_weight names the class 1, which y does not hold."),
        ("int", {1: -1.0}, ValueError, "class_weight must hold finite values of at least 0. Found -1 for class 1."),
        ("int", "even", ValueError,
         "Unsupported class_weight 'even'. Expected 'balanced' or a dict from class label to weight."),
        ("int", [1.0, 2.0], TypeError, "class_weight must be None, 'balanced' or a dict from class label to weight."),
        ("int", {0: 0.0, 1: 0.0}, ValueError, None),
        ("float", "balanced", ValueError, "class_weight applies to classification only."),
    ],
)
def test_bad_class_weights_are_refused(y_kind, class_weight, error, message):
    X, y = data()
    target = {"int": y, "str": np.array(["no", "yes"])[y], "float": X[:, 0]}[y_kind]
    with pytest.raises(error) as info:
        kestrune.train(X, target, class_weight=class_weight)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("algorithm", ("dt", "rf"))
def test_a_class_of_weight_zero_stays_a_class(algorithm):
    X, y = data(classes=3)
    model = kestrune.train(X, y, algorithm=algorithm, **trees(algorithm), class_weight={2: 0.0})
    proba = model.predict_proba(X)
    assert proba.shape == (len(y), 3)
    assert np.all(proba[:, 2] == 0.0)


def test_categorical_training_reads_weights():
    X, y = data()
    frame = pd.DataFrame({"a": X[:, 0], "b": X[:, 1], "c": pd.Categorical(np.where(X[:, 2] > 0, "u", "v"))})
    w = np.where(y == 1, 5.0, 1.0)
    plain = kestrune.train(frame, y, algorithm="gbm", n_trees=5)
    weighted = kestrune.train(frame, y, algorithm="gbm", n_trees=5, sample_weight=w)
    balanced = kestrune.train(frame, y, algorithm="gbm", n_trees=5, class_weight={1: 5.0})
    assert isinstance(weighted, kestrune.CategoricalModel)
    assert weighted.predict_proba(frame)[:, 1].mean() > plain.predict_proba(frame)[:, 1].mean()
    np.testing.assert_array_equal(weighted.predict_proba(frame), balanced.predict_proba(frame))
    with pytest.raises(ValueError, match="sample_weight has 3 values, but X has 300 rows."):
        kestrune.train(frame, y, sample_weight=[1.0, 2.0, 3.0])


# --- estimators ---------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [ksk.DecisionTreeClassifier, ksk.RandomForestClassifier,
                                 ksk.GradientBoostingClassifier])
def test_estimator_class_weights_name_the_callers_labels(cls):
    X, y = data(classes=3)
    labels = np.array([10, 20, 30])[y]
    params = {} if cls is ksk.DecisionTreeClassifier else {"n_estimators": 5}
    a = cls(class_weight={30: 4.0, 10: 0.5}, **params).fit(X, labels)
    b = cls(**params).fit(X, labels, sample_weight=np.array([0.5, 1.0, 4.0])[y])
    np.testing.assert_array_equal(a.predict_proba(X), b.predict_proba(X))
    with pytest.raises(ValueError, match=r"class_weight names the class 40, which y does not hold."):
        cls(class_weight={40: 1.0}, **params).fit(X, labels)


def test_regressors_take_sample_weight_but_not_class_weight():
    X, _ = data()
    y = X[:, 0] * 2.0
    model = ksk.GradientBoostingRegressor(n_estimators=5).fit(X, y, sample_weight=np.full(len(y), 2.0))
    assert model.predict(X).shape == (len(y),)
    with pytest.raises(TypeError, match="class_weight applies to classifiers only"):
        ksk.GradientBoostingRegressor(class_weight="balanced")
    with pytest.raises(TypeError, match="give sample_weight to fit"):
        ksk.GradientBoostingRegressor(sample_weight=np.ones(3))


# --- integer weights are duplicated rows --------------------------------------------------------
#
# With no canaries and no row or feature sampling, a row of weight k trains as k copies of the
# row. The features take few values, so every value keeps a bin of its own whether the table
# holds the copies or not (binning reads values, not weights). Targets are whole numbers, so a
# tree's sums are exact and the weighted tree is bit-identical to the copied one. Boosting's
# gradient sums round differently when a row's gradient is added once times k or k times, and
# two splits of different columns that part a node's rows alike gain the same in exact
# arithmetic, so a rounding difference may pick the other one: its cases train on one column.
# Forests are left out: a bootstrap draw of a row of weight k is one draw, of its k copies k
# independent ones.

EQUIVALENT = [
    ("dt", "classification", {}),
    ("dt", "classification", {"criterion": "entropy"}),
    ("dt", "classification", {"tree_type": "id3"}),
    ("dt", "classification", {"tree_type": "c45"}),
    ("dt", "classification", {"tree_type": "oblivious"}),
    ("dt", "classification", {"split_strategy": "oblique"}),
    ("dt", "classification", {"builder": "lookahead"}),
    ("dt", "classification", {"builder": "beam"}),
    ("dt", "classification", {"builder": "optimal", "max_depth": 3}),
    ("dt", "regression", {}),
    ("dt", "regression", {"criterion": "median"}),
    ("dt", "regression", {"tree_type": "oblivious"}),
    ("dt", "regression", {"split_strategy": "oblique"}),
    ("dt", "regression", {"builder": "lookahead"}),
    ("dt", "regression", {"builder": "beam"}),
    ("dt", "regression", {"builder": "optimal", "max_depth": 3}),
    ("gbm", "classification", {}),
    ("gbm", "classification", {"objective": "softmax"}),
    ("gbm", "regression", {}),
    ("gbm", "regression", {"objective": "absolute_error"}),
    ("gbm", "regression", {"objective": "quantile", "alpha": 0.8}),
    ("gbm", "regression", {"objective": "poisson"}),
]
NO_SAMPLING = {"dt": {}, "gbm": {"n_trees": 10, "max_features": "all", "top_gradient_fraction": 1.0, "min_samples_leaf": 1,
                                 "other_gradient_fraction": 0.0}}


def small_valued(n=120, seed=3, task="classification", missing=0.05):
    rng = np.random.default_rng(seed)
    X = rng.integers(0, 12, size=(n, 3)).astype(float)
    X[rng.random(X.shape) < missing] = np.nan
    signal = np.nan_to_num(X[:, 0]) - np.nan_to_num(X[:, 1]) * 0.5 + rng.normal(size=n)
    if task == "classification":
        y = (signal > np.median(signal)).astype(np.int64)
    else:
        y = np.round(np.abs(signal) * 2.0) + 1.0
    return X, y


@pytest.mark.parametrize("algorithm, task, options", EQUIVALENT,
                         ids=[f"{a}-{t}-{'-'.join(f'{k}={v}' for k, v in o.items()) or 'default'}"
                              for a, t, o in EQUIVALENT])
def test_integer_weights_train_as_duplicated_rows(algorithm, task, options):
    # An oblique regression split scores the missing rows of both its columns on a path whose
    # sums round differently with weights, and near-equal candidates then part ways: the
    # oblique cases train on complete rows.
    missing = 0.0 if options.get("split_strategy") == "oblique" else 0.05
    X, y = small_valued(task=task, missing=missing)
    columns = slice(0, 1) if algorithm == "gbm" else slice(None)
    X = X[:, columns]
    k = np.random.default_rng(4).integers(1, 4, size=len(y))
    options = {**NO_SAMPLING[algorithm], **options, "canaries": 0}
    weighted = kestrune.train(X, y, algorithm=algorithm, task=task, sample_weight=k.astype(float), **options)
    copied = kestrune.train(np.repeat(X, k, axis=0), np.repeat(y, k), algorithm=algorithm, task=task, **options)
    grid = np.vstack([X, small_valued(seed=9, task=task, missing=missing)[0][:, columns]])
    if missing == 0.0:
        # An oblique direction comes from weighted covariances, which round unlike the copies'
        # sums: the hyperplanes agree on every training row but may tilt by an ulp, which moves
        # new points that lie on them.
        grid = X
    method = "predict_proba" if task == "classification" else "predict"
    np.testing.assert_allclose(getattr(weighted, method)(grid), getattr(copied, method)(grid), rtol=0, atol=1e-12)
