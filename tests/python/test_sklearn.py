"""The scikit-learn estimators of kestrune.sklearn."""

import ast
import copy
import inspect
import pathlib
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("sklearn", minversion="1.6")

import joblib  # noqa: E402  (comes with scikit-learn)
from sklearn.base import clone  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402
from sklearn.model_selection import GridSearchCV, cross_val_score  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402
from sklearn.utils import estimator_checks  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402

import kestrune  # noqa: E402
import kestrune.sklearn as ksk  # noqa: E402
from kestrune._options import BY_NAME  # noqa: E402

CLASSIFIERS = [ksk.DecisionTreeClassifier, ksk.RandomForestClassifier, ksk.GradientBoostingClassifier]
REGRESSORS = [ksk.DecisionTreeRegressor, ksk.RandomForestRegressor, ksk.GradientBoostingRegressor]
ALL = CLASSIFIERS + REGRESSORS
ALIASES = {"n_estimators": "n_trees", "random_state": "seed", "n_jobs": "physical_cores"}


def small(cls, **params):
    """An instance that trains fast: few trees or rounds for the ensembles."""
    if cls._algorithm == "rf":
        params.setdefault("n_estimators", 8)
    if cls._algorithm == "gbm":
        params.setdefault("n_estimators", 20)
    return cls(**params)


def data(n=200, features=5, seed=0, task="classification", missing=0.0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, features))
    signal = X[:, 0] + 0.5 * X[:, 1]
    y = (signal > 0).astype(np.int64) if task == "classification" else signal + 0.1 * rng.normal(size=n)
    if missing:
        X[rng.random(X.shape) < missing] = np.nan
    return X, y


# --- scikit-learn's own estimator checks -------------------------------------------


# Checks expected to fail, per estimator class: {check name: reason}. A new entry needs the
# reason it cannot pass.
EXPECTED_FAILED_CHECKS = {cls: {} for cls in ALL}
EXPECTED_FAILED_CHECKS[ksk.GradientBoostingRegressor]["check_regressors_train"] = (
    "the check sets alpha=0.01 on every regressor with an `alpha` (a linear model's penalty, it "
    "assumes); here alpha is the quantile of objective='quantile', and fit refuses it with the "
    "default objective, as train does (test_alpha_without_the_quantile_objective_is_refused_in_fit)"
)

_CANARY_SHUFFLE = (
    "the default canary columns are shuffles of the rows: k copies of a row land in k places, one row of "
    "weight k in one, so the canary stop and filter see other noise "
    "(test_weights_equal_repeated_rows_without_canaries runs the check with canaries=0)"
)
_BOOTSTRAP = (
    "a bootstrap draw of a row of weight k is one draw, of its k copies k independent draws (scikit-learn's "
    "own forests fail this check for the same reason)"
)
for _cls in ALL:
    for _check in ("check_sample_weight_equivalence_on_dense_data", "check_sample_weight_equivalence_on_sparse_data"):
        EXPECTED_FAILED_CHECKS[_cls][_check] = _BOOTSTRAP if _cls._algorithm == "rf" else _CANARY_SHUFFLE

# Without canaries, row or feature sampling, with leaves of one row allowed and a bin for each
# value (the automatic bin count follows the row count, which copies change), weights are
# repeated rows.
NO_SAMPLING = {
    "dt": {"canaries": 0, "bins": 128},
    "gbm": {"canaries": 0, "bins": 128, "max_features": "all", "top_gradient_fraction": 1.0, "other_gradient_fraction": 0.0,
            "min_samples_leaf": 1, "n_estimators": 20},
}


@pytest.mark.parametrize("cls", [cls for cls in ALL if cls._algorithm != "rf"], ids=lambda c: c.__name__)
@pytest.mark.parametrize("check", [estimator_checks.check_sample_weight_equivalence_on_dense_data,
                                   estimator_checks.check_sample_weight_equivalence_on_sparse_data],
                         ids=lambda c: c.__name__)
def test_weights_equal_repeated_rows_without_canaries(cls, check):
    if cls is ksk.GradientBoostingClassifier:
        # On the check's 15 rows of 30 columns, two columns part a node's rows alike in round 15,
        # so they gain the same in exact arithmetic; a gradient added once times k rounds unlike k
        # copies of it (1.6146141631455366 against ...364), and the other column wins.
        # test_weights.py holds boosting to repeated rows where no such tie can arise.
        pytest.xfail("a tie between two columns that rounding breaks either way")
    check(cls.__name__, cls(**NO_SAMPLING[cls._algorithm]))


@parametrize_with_checks(
    [small(cls) for cls in ALL], expected_failed_checks=lambda estimator: EXPECTED_FAILED_CHECKS[type(estimator)]
)
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)


# --- the module and its parameters ----------------------------------------------------


def test_import_kestrune_does_not_import_sklearn():
    code = (
        "import sys, kestrune; assert 'sklearn' not in sys.modules, 'kestrune imported sklearn';"
        "import kestrune.sklearn; assert 'sklearn' in sys.modules"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


# The options each algorithm takes (decided with the option table; test_options.py holds the
# table to the same decisions).
ONLY = {
    "dt": {"min_weight_fraction_leaf"},
    "rf": {"n_trees", "max_features", "compute_oob", "n_estimators", "min_weight_fraction_leaf"},
    "gbm": {"n_trees", "max_features", "learning_rate", "bootstrap", "top_gradient_fraction",
            "other_gradient_fraction", "objective", "alpha", "l2_regularization", "min_child_weight",
            "min_gain_to_split", "max_leaves", "early_stopping_rounds", "validation_fraction", "canary_patience",
            "n_estimators"},
}
RESTRICTED = set().union(*ONLY.values())


@pytest.mark.parametrize("cls", ALL)
def test_parameters_are_the_options_of_the_algorithm_plus_the_aliases(cls):
    train = inspect.signature(kestrune.train).parameters
    # The row weights and the validation sets are fit's data, as X and y are; class_weight is
    # only the classifiers'.
    fit_data = ("x", "y", "algorithm", "task", "sample_weight", "eval_set", "eval_sample_weight", "eval_names",
                "eval_metric") + (("class_weight",) if cls._task == "regression" else ())
    expected = {name: p.default for name, p in train.items() if name not in fit_data}
    expected.update(dict.fromkeys(ALIASES))
    expected = {name: default for name, default in expected.items()
                if name not in RESTRICTED or name in ONLY[cls._algorithm]}
    estimator = cls()
    assert estimator.get_params() == expected
    assert list(inspect.signature(cls).parameters) == list(expected)  # train's order, aliases last
    for name in inspect.signature(cls).parameters:
        assert inspect.signature(cls).parameters[name].kind is inspect.Parameter.KEYWORD_ONLY
    # The Parameters section documents exactly these, in the same order.
    section = re.search(r"Parameters\n\s*-+\n(.*?)\n\s*Attributes\n", cls.__doc__, re.S).group(1)
    assert re.findall(r"^    (\w+) : ", section, re.M) == list(expected)


STUB = pathlib.Path(ksk.__file__).with_suffix(".pyi")


@pytest.mark.parametrize("cls", ALL)
def test_the_stub_declares_each_constructor_as_the_class_takes_it(cls):
    # Type checkers and IDEs read the stub, not the generated constructors.
    (node,) = [n for n in ast.parse(STUB.read_text()).body if isinstance(n, ast.ClassDef) and n.name == cls.__name__]
    (init,) = [n for n in node.body if isinstance(n, ast.FunctionDef) and n.name == "__init__"]
    stubbed = [(a.arg, ast.literal_eval(d), ast.unparse(a.annotation))
               for a, d in zip(init.args.kwonlyargs, init.args.kw_defaults)]
    aliases = {alias.name: alias.annotation for alias in ksk._ALIASES}
    expected = [(name, p.default, ast.unparse(ast.parse(aliases.get(name) or BY_NAME[name].stub_annotation,
                                                        mode="eval")))
                for name, p in inspect.signature(cls).parameters.items()]
    assert stubbed == expected


@pytest.mark.parametrize("cls", ALL)
def test_constructor_stores_every_parameter_verbatim(cls):
    values = {name: object() for name in cls().get_params()}
    estimator = cls(**values)
    assert all(getattr(estimator, name) is value for name, value in values.items())
    assert all(estimator.get_params()[name] is value for name, value in values.items())


@pytest.mark.parametrize(
    "cls, kwargs, message",
    [
        (ksk.GradientBoostingClassifier, {"num_leaves": 31},
         "GradientBoostingClassifier() got an unexpected keyword argument 'num_leaves'. Did you mean 'max_leaves'?"),
        (ksk.GradientBoostingRegressor, {"reg_lambda": 1.0},
         "GradientBoostingRegressor() got an unexpected keyword argument 'reg_lambda'. "
         "Did you mean 'l2_regularization'?"),
        (ksk.GradientBoostingRegressor, {"lambda_l2": 1.0},
         "GradientBoostingRegressor() got an unexpected keyword argument 'lambda_l2'. "
         "Did you mean 'l2_regularization'?"),
        (ksk.GradientBoostingClassifier, {"min_sum_hessian_in_leaf": 1.0},
         "GradientBoostingClassifier() got an unexpected keyword argument 'min_sum_hessian_in_leaf'. "
         "Did you mean 'min_child_weight'?"),
        (ksk.GradientBoostingClassifier, {"min_split_gain": 0.1},
         "GradientBoostingClassifier() got an unexpected keyword argument 'min_split_gain'. "
         "Did you mean 'min_gain_to_split'?"),
        (ksk.GradientBoostingClassifier, {"gamma": 0.1},
         "GradientBoostingClassifier() got an unexpected keyword argument 'gamma'. Did you mean 'min_gain_to_split'?"),
        (ksk.GradientBoostingRegressor, {"loss": "quantile"},
         "GradientBoostingRegressor() got an unexpected keyword argument 'loss'. Did you mean 'objective'?"),
        (ksk.GradientBoostingRegressor, {"quantile_alpha": 0.9},
         "GradientBoostingRegressor() got an unexpected keyword argument 'quantile_alpha'. Did you mean 'alpha'?"),
        (ksk.RandomForestClassifier, {"max_dept": 3},
         "RandomForestClassifier() got an unexpected keyword argument 'max_dept'. Did you mean 'max_depth'?"),
        (ksk.DecisionTreeRegressor, {"random_stat": 3},
         "DecisionTreeRegressor() got an unexpected keyword argument 'random_stat'. Did you mean 'random_state'?"),
        # An option (or another library's name for one) that the class's algorithm does not take.
        (ksk.DecisionTreeClassifier, {"learning_rate": 0.1},
         "DecisionTreeClassifier() got an unexpected keyword argument 'learning_rate'; learning_rate applies to "
         "algorithm 'gbm' only (GradientBoostingClassifier, GradientBoostingRegressor)."),
        (ksk.DecisionTreeRegressor, {"n_estimators": 10},
         "DecisionTreeRegressor() got an unexpected keyword argument 'n_estimators'; n_trees applies to "
         "algorithms 'rf' and 'gbm' only (RandomForestClassifier, RandomForestRegressor, "
         "GradientBoostingClassifier, GradientBoostingRegressor)."),
        (ksk.RandomForestRegressor, {"num_leaves": 31},
         "RandomForestRegressor() got an unexpected keyword argument 'num_leaves'; max_leaves applies to "
         "algorithm 'gbm' only (GradientBoostingClassifier, GradientBoostingRegressor)."),
        (ksk.GradientBoostingClassifier, {"compute_oob": True},
         "GradientBoostingClassifier() got an unexpected keyword argument 'compute_oob'; compute_oob applies to "
         "algorithm 'rf' only (RandomForestClassifier, RandomForestRegressor)."),
        (ksk.RandomForestClassifier, {"task": "regression"},
         "RandomForestClassifier() got an unexpected keyword argument 'task'; the class sets task."),
        (ksk.GradientBoostingClassifier, {"max_dept": 3, "zzz": 1},
         "GradientBoostingClassifier() got unexpected keyword arguments 'max_dept' (did you mean 'max_depth'?), "
         "'zzz'"),
    ],
)
def test_unknown_constructor_keywords_name_the_option_meant(cls, kwargs, message):
    with pytest.raises(TypeError) as info:
        cls(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "params, message",
    [
        ({"max_depth": 0}, "max_depth must be at least 1."),
        ({"tree_type": "bogus"}, "Unsupported tree_type 'bogus'"),
        ({"n_estimators": 3, "n_trees": 3}, "n_estimators=3 and n_trees=3 were both given"),
        ({"random_state": 1, "seed": 2}, "random_state=1 and seed=2 were both given"),
        ({"n_jobs": 1, "physical_cores": 1}, "n_jobs=1 and physical_cores=1 were both given"),
        ({"random_state": -1}, "random_state must be a non-negative integer, got -1."),
        ({"random_state": "x"}, "random_state must be None, a non-negative integer"),
        ({"n_jobs": 0}, "n_jobs=0 asks for no cores"),
        ({"n_jobs": 1.5}, "n_jobs must be None or an integer"),
    ],
)
def test_bad_options_are_refused_in_fit_not_in_the_constructor(params, message):
    X, y = data(50)
    small(ksk.RandomForestClassifier, **params)  # the constructor only stores them
    estimator = small(ksk.RandomForestClassifier).fit(X, y).set_params(**params)
    with pytest.raises(ValueError, match=re.escape(message)):
        estimator.fit(X, y)
    # The failed fit leaves no model behind, not even the earlier one.
    with pytest.raises(NotFittedError):
        estimator.predict(X)


@pytest.mark.parametrize("cls", [ksk.RandomForestRegressor, ksk.GradientBoostingRegressor])
def test_aliases_train_the_same_model_as_kestrunes_names(cls):
    X, y = data(150, task="regression")
    by_alias = cls(n_estimators=6, random_state=11, n_jobs=1).fit(X, y)
    by_name = cls(n_trees=6, seed=11, physical_cores=1).fit(X, y)
    assert by_alias.model_.n_trees == by_name.model_.n_trees == 6
    assert by_alias.model_.seed == by_name.model_.seed == 11
    assert by_alias.model_.serialize() == by_name.model_.serialize()
    other_seed = cls(n_estimators=6, random_state=12).fit(X, y)
    assert other_seed.model_.serialize() != by_name.model_.serialize()


def test_random_state_generators_draw_a_reproducible_seed_per_fit():
    X, y = data(100, task="regression")
    first = ksk.RandomForestRegressor(n_estimators=4, random_state=np.random.RandomState(5)).fit(X, y)
    again = ksk.RandomForestRegressor(n_estimators=4, random_state=np.random.RandomState(5)).fit(X, y)
    assert first.model_.seed == again.model_.seed
    generator = np.random.default_rng(5)
    seeds = {ksk.RandomForestRegressor(n_estimators=4, random_state=generator).fit(X, y).model_.seed for _ in "ab"}
    assert len(seeds) == 2


@pytest.mark.parametrize(
    "params, expected",
    [
        ({}, {"physical_cores": None}),
        ({"n_jobs": 2}, {"physical_cores": 2}),
        ({"n_jobs": -1}, {"physical_cores": None}),
        ({"n_jobs": -2}, {"physical_cores": max(1, ksk._physical_core_count() - 1)}),
        ({"n_jobs": -1000}, {"physical_cores": 1}),
        ({"physical_cores": 1}, {"physical_cores": 1}),
        ({"verbose": 5, "callback": print}, {"verbose": 5, "callback": print}),
    ],
)
def test_options_handed_to_train(monkeypatch, params, expected):
    calls = []

    def spy(x, y, **options):
        calls.append(dict(options))
        options.pop("verbose", None), options.pop("callback", None)  # train may predate them
        return train(x, y, **options)

    train = kestrune.train
    monkeypatch.setattr(kestrune, "train", spy)
    X, y = data(40)
    ksk.DecisionTreeClassifier(**params).fit(X, y)
    (options,) = calls
    assert options["algorithm"] == "dt" and options["task"] == "classification"
    assert {name: options.get(name) for name in expected} == expected
    if "verbose" not in params:
        assert "verbose" not in options and "callback" not in options


# --- labels ------------------------------------------------------------------------------


LABELS = {
    "str": np.array(["cat", "dog", "emu"]),
    "object": np.array(["cat", "dog", "emu"], dtype=object),
    "int": np.array([-4, 7, 30]),
    "int32": np.array([2, 1, 0], dtype=np.int32),
    "uint8": np.array([9, 3, 200], dtype=np.uint8),
    "float": np.array([3.0, -2.0, 1e9]),  # whole numbers: scikit-learn reads others as continuous
    "bool": np.array([True, False]),
}


@pytest.mark.parametrize("cls", CLASSIFIERS)
@pytest.mark.parametrize("kind", LABELS)
def test_labels_round_trip_in_their_dtype(cls, kind):
    labels = LABELS[kind]
    n_classes = len(labels)
    X, _ = data(240)
    codes = (np.argsort(np.argsort(X[:, 0])) * n_classes) // len(X)  # class by rank of feature 0
    y = labels[codes]
    estimator = small(cls).fit(X, y)
    assert estimator.classes_.dtype == y.dtype
    np.testing.assert_array_equal(estimator.classes_, np.unique(labels))
    predicted = estimator.predict(X)
    assert predicted.dtype == y.dtype
    assert (predicted == y).mean() > 0.9
    proba = estimator.predict_proba(X)
    assert proba.shape == (len(X), n_classes)
    np.testing.assert_array_equal(estimator.classes_[proba.argmax(axis=1)], predicted)
    # The labels only name the classes: integer codes train the same model.
    by_code = small(cls).fit(X, np.searchsorted(np.unique(labels), y))
    np.testing.assert_array_equal(by_code.predict_proba(X), proba)


def test_boosting_classifier_takes_any_number_of_classes():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(300, 4))
    y = np.digitize(X[:, 0] + 0.5 * X[:, 1], [-0.8, 0.0, 0.8])  # four classes
    estimator = ksk.GradientBoostingClassifier(n_estimators=30)
    assert estimator.__sklearn_tags__().classifier_tags.multi_class
    scores = cross_val_score(estimator, X, y, cv=3)
    assert scores.min() > 0.7  # guessing scores about 0.25
    fitted = estimator.fit(X, y)
    np.testing.assert_array_equal(fitted.classes_, [0, 1, 2, 3])
    assert fitted.predict_proba(X).shape == (300, 4)
    assert fitted.model_.tree_count % 4 == 0  # one tree per class and round


def test_alpha_without_the_quantile_objective_is_refused_in_fit():
    X, y = data(80, task="regression")
    estimator = ksk.GradientBoostingRegressor(n_estimators=5, alpha=0.01)  # stored, not checked
    with pytest.raises(ValueError, match="^alpha applies to objective 'quantile' only"):
        estimator.fit(X, y)
    # What the skipped scikit-learn check does otherwise: fit on lists, predict one value per row.
    fitted = estimator.set_params(objective="quantile").fit(X.tolist(), y.tolist())
    assert fitted.predict(X).shape == y.shape
    assert fitted.model_.tree_count == 5


def test_boosting_classifier_refuses_a_single_class():
    X, _ = data(60)
    with pytest.raises(ValueError, match="Gradient boosting needs at least 2 classes"):
        ksk.GradientBoostingClassifier().fit(X, np.zeros(60, dtype=np.int64))


# --- scikit-learn's tools ---------------------------------------------------------------


@pytest.mark.parametrize("cls", ALL)
def test_clone_pipeline_and_cross_val_score(cls):
    task = "classification" if cls in CLASSIFIERS else "regression"
    X, y = data(300, task=task, missing=0.05)
    estimator = small(cls, max_depth=4)
    cloned = clone(estimator)
    assert cloned is not estimator and cloned.get_params() == estimator.get_params()
    cloned.fit(X, y)
    assert not hasattr(estimator, "model_")
    # Trees see only the order of each feature's values, which scaling keeps.
    pipeline = make_pipeline(StandardScaler(), estimator).fit(X, y)
    np.testing.assert_array_equal(pipeline.predict(X), cloned.predict(X))
    scores = cross_val_score(estimator, X, y, cv=3)
    assert scores.shape == (3,)
    assert scores.min() > (0.7 if task == "classification" else 0.2)  # well above guessing


def test_grid_search_with_two_jobs():
    X, y = data(150)
    search = GridSearchCV(
        ksk.RandomForestClassifier(n_estimators=4), {"max_depth": [1, 4], "n_estimators": [2, 4]}, cv=3, n_jobs=2
    ).fit(X, y)
    assert set(search.best_params_) == {"max_depth", "n_estimators"}
    assert search.best_estimator_.model_.n_trees == search.best_params_["n_estimators"]
    assert search.score(X, y) > 0.8


# --- input ---------------------------------------------------------------------------------


def test_named_frames_give_feature_names_and_match_the_array_fit():
    pd = pytest.importorskip("pandas")
    X, y = data(120, missing=0.1)
    names = ["age", "height", "weight", "income", "score"]
    frame = pd.DataFrame(X, columns=names)
    by_frame = small(ksk.RandomForestClassifier).fit(frame, y)
    by_array = small(ksk.RandomForestClassifier).fit(X, y)
    np.testing.assert_array_equal(by_frame.feature_names_in_, names)
    assert not hasattr(by_array, "feature_names_in_")
    assert by_frame.model_.feature_names == names
    np.testing.assert_array_equal(by_frame.predict_proba(frame), by_array.predict_proba(X))
    # The model on its own matches columns by name, in any order.
    shuffled = frame[names[::-1]]
    np.testing.assert_array_equal(by_frame.model_.predict_proba(shuffled), by_array.predict_proba(X))
    # The estimator follows scikit-learn's rule: same names, same order.
    with pytest.raises(ValueError, match="Feature names must be in the same order"):
        by_frame.predict(shuffled)
    restored = pickle.loads(pickle.dumps(by_frame))
    assert restored.model_.feature_names == names
    np.testing.assert_array_equal(restored.feature_names_in_, names)


def test_nullable_frame_columns_are_missing_values():
    pd = pytest.importorskip("pandas")
    X, y = data(100, missing=0.2)
    frame = pd.DataFrame({f"c{j}": pd.array(X[:, j], dtype="Float64") for j in range(X.shape[1])})
    frame["c0"] = frame["c0"].where(~np.isnan(X[:, 0]), pd.NA)
    assert frame["c0"].isna().sum() == np.isnan(X[:, 0]).sum() > 0
    by_frame = ksk.DecisionTreeClassifier().fit(frame, y)
    by_array = ksk.DecisionTreeClassifier().fit(X, y)
    np.testing.assert_array_equal(by_frame.predict_proba(frame), by_array.predict_proba(X))


def test_polars_frames():
    pl = pytest.importorskip("polars")
    X, y = data(100)
    frame = pl.DataFrame({f"c{j}": X[:, j] for j in range(X.shape[1])})
    estimator = ksk.DecisionTreeClassifier().fit(frame, y)
    assert list(estimator.feature_names_in_) == frame.columns
    np.testing.assert_array_equal(estimator.predict(frame), ksk.DecisionTreeClassifier().fit(X, y).predict(X))


@pytest.mark.parametrize("binary", [True, False], ids=["binary", "numeric"])
@pytest.mark.parametrize("fmt", ["csr_matrix", "csc_array", "coo_matrix"])
def test_sparse_input_predicts_as_its_dense_form(binary, fmt):
    sparse = pytest.importorskip("scipy.sparse")
    rng = np.random.default_rng(3)
    dense = (rng.random((150, 6)) < 0.3).astype(np.float64)
    if not binary:
        dense *= rng.integers(1, 4, size=dense.shape)
    y = (dense[:, 0] + dense[:, 1] > 1).astype(np.int64)
    X = getattr(sparse, fmt)(dense)
    by_sparse = small(ksk.RandomForestClassifier).fit(X, y)
    by_dense = small(ksk.RandomForestClassifier).fit(dense, y)
    np.testing.assert_array_equal(by_sparse.predict_proba(X), by_dense.predict_proba(dense))
    np.testing.assert_array_equal(by_sparse.predict_proba(dense), by_dense.predict_proba(X))
    assert X.nnz == np.count_nonzero(dense)  # the caller's matrix is left alone


@pytest.mark.parametrize("cls", ALL)
def test_infinities_are_extreme_values_and_nan_is_missing(cls):
    task = "classification" if cls in CLASSIFIERS else "regression"
    X, y = data(200, task=task, missing=0.1)
    with_inf, with_huge = X.copy(), X.copy()
    with_inf[X > 1.5], with_inf[X < -1.5] = np.inf, -np.inf
    with_huge[X > 1.5], with_huge[X < -1.5] = 1e300, -1e300
    by_inf = small(cls).fit(with_inf, y)
    by_huge = small(cls).fit(with_huge, y)
    np.testing.assert_array_equal(by_inf.predict(with_inf), by_huge.predict(with_huge))


def test_oob_score():
    X, y = data(150)
    forest = ksk.RandomForestClassifier(n_estimators=10, compute_oob=True).fit(X, y)
    assert forest.oob_score_ == forest.model_.oob_score
    assert 0.5 < forest.oob_score_ <= 1.0
    assert not hasattr(forest.set_params(compute_oob=False).fit(X, y), "oob_score_")


# --- pickling --------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", ALL)
def test_pickle_deepcopy_and_joblib_predict_bit_identically(cls, tmp_path):
    task = "classification" if cls in CLASSIFIERS else "regression"
    X, y = data(200, task=task, missing=0.1)
    if task == "classification":
        y = np.array(["no", "yes"])[y]
    estimator = small(cls).fit(X, y)
    X_new, _ = data(300, seed=1, missing=0.1)
    method = "predict_proba" if task == "classification" else "predict"
    expected = getattr(estimator, method)(X_new)
    path = tmp_path / "estimator.joblib"
    joblib.dump(estimator, path)
    for restored in (pickle.loads(pickle.dumps(estimator)), copy.deepcopy(estimator), joblib.load(path)):
        assert type(restored.model_) is type(estimator.model_)
        assert getattr(restored, method)(X_new).tobytes() == expected.tobytes()
        np.testing.assert_array_equal(restored.predict(X_new), estimator.predict(X_new))
        assert restored.model_.serialize() == estimator.model_.serialize()
        assert restored.get_params() == estimator.get_params()
    # The unfitted estimator and the fitted one's parameters survive as well.
    assert pickle.loads(pickle.dumps(clone(estimator))).get_params() == estimator.get_params()


def test_pickle_carries_only_the_model_document():
    X, y = data(80)
    estimator = ksk.DecisionTreeClassifier(max_depth=2).fit(X, y)
    state = estimator.__getstate__()
    assert "model_" not in state
    kind, text = state["_model_document"]
    assert kind == "Model" and text == estimator.model_.serialize()
    state["_model_document"] = ("os.system", text)
    with pytest.raises(ValueError, match="Unsupported pickled kestrune model 'os.system'"):
        ksk.DecisionTreeClassifier().__setstate__(state)
    state["_model_document"] = ("Model", "{not a model")
    with pytest.raises(ValueError, match="Invalid JSON"):
        ksk.DecisionTreeClassifier().__setstate__(state)
