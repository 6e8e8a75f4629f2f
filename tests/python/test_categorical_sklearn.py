"""The scikit-learn estimators on frames with text and category columns: fit, predict,
Pipeline, cross-validation and pickling, with the frame handed to kestrune as it is."""
import pickle

import numpy as np
import pytest

pytest.importorskip("sklearn")
pd = pytest.importorskip("pandas")

from sklearn.model_selection import KFold, cross_val_score  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402
from sklearn.preprocessing import FunctionTransformer  # noqa: E402

import kestrune  # noqa: E402
from kestrune import sklearn as ks  # noqa: E402

_RNG = np.random.default_rng(5)
N = 300
_COLOR = _RNG.choice(["red", "green", "blue", "violet"], N)
_SIZE = _RNG.normal(size=N)
Y_CLASS = np.where((_COLOR == "red") | (_SIZE > 1.0), "yes", "no")
Y_VALUE = np.where(_COLOR == "red", 2.0, 0.0) + np.where(_COLOR == "blue", -1.0, 0.0) + 0.1 * _SIZE


def frame():
    return pd.DataFrame({
        "color": pd.Categorical(_COLOR),
        "shop": pd.Series(_RNG.choice(["a", "b", None], N), dtype=object),
        "size": _SIZE,
    })


def polars_frame():
    pl = pytest.importorskip("polars")
    return pl.from_pandas(frame())


ESTIMATORS = [
    (ks.DecisionTreeClassifier, Y_CLASS, {}),
    (ks.RandomForestClassifier, Y_CLASS, {"n_estimators": 10, "random_state": 0}),
    (ks.GradientBoostingClassifier, Y_CLASS, {"n_estimators": 20}),
    (ks.DecisionTreeRegressor, Y_VALUE, {}),
    (ks.RandomForestRegressor, Y_VALUE, {"n_estimators": 10, "random_state": 0}),
    (ks.GradientBoostingRegressor, Y_VALUE, {"n_estimators": 20}),
]


@pytest.mark.parametrize("make_frame", [frame, polars_frame], ids=["pandas", "polars"])
@pytest.mark.parametrize("cls, y, params", ESTIMATORS, ids=[c.__name__ for c, _, _ in ESTIMATORS])
def test_estimators_fit_and_predict_frames_with_text_columns(make_frame, cls, y, params):
    x = make_frame()
    est = cls(**params).fit(x, y)
    assert isinstance(est.model_, kestrune.CategoricalModel)
    assert list(est.feature_names_in_) == ["color", "shop", "size"]
    assert est.score(x, y) > 0.6  # accuracy or R²: the color column is learnt
    predicted = est.predict(x)
    if hasattr(est, "classes_"):
        assert set(predicted) <= set(est.classes_)
        assert est.predict_proba(x).shape == (N, 2)
    again = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(again.predict(x), predicted)


def test_pipeline_and_cross_validation():
    pipe = Pipeline([("same", FunctionTransformer(lambda x: x)), ("tree", ks.RandomForestClassifier(n_estimators=10))])
    scores = cross_val_score(pipe, frame(), Y_CLASS, cv=KFold(3, shuffle=True, random_state=0))
    assert scores.mean() > 0.8


def test_categorical_options_reach_train():
    est = ks.DecisionTreeClassifier(categorical_strategy="fisher", target_smoothing=5.0).fit(frame(), Y_CLASS)
    assert (est.model_.categorical_strategy, est.model_.target_smoothing) == ("fisher", 5.0)
    # categorical_features on numeric input takes the categorical road too
    numeric = pd.DataFrame({"code": _RNG.integers(0, 3, N).astype(float), "size": _SIZE})
    est = ks.DecisionTreeRegressor(categorical_features=[0]).fit(numeric, Y_VALUE)
    assert isinstance(est.model_, kestrune.CategoricalModel)
    np.testing.assert_array_equal(est.predict(numeric), est.model_.predict(numeric))


def test_prediction_wants_the_training_columns():
    est = ks.DecisionTreeClassifier().fit(frame(), Y_CLASS)
    with pytest.raises(ValueError, match="feature names"):
        est.predict(frame()[["size", "color", "shop"]])
