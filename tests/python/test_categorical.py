"""Categorical models from Python: every input kind gives the same cells, hence the same model,
and every way a categorical model travels (documents, files, pickles, optimized and compiled
forms) predicts the same bits."""
import copy
import json
import math
import pickle

import numpy as np
import pytest

import kestrune
from kestrune import _core

pd = pytest.importorskip("pandas")

STRATEGIES = ["dummy", "one_hot", "target", "fisher"]

# A text column with a signal, a text column without, a numeric column; missing cells of
# every kind (None and NaN in text columns, NaN and None in the numeric one).
_RNG = np.random.default_rng(11)
N = 240
COLORS = ["red", "green", "blue", "violet"]
COLOR = [str(c) for c in _RNG.choice(COLORS, N)]
CITY = [str(c) for c in _RNG.choice(["Oslo", "Lima", "Pune"], N)]
XNUM = [float(v) for v in _RNG.normal(size=N)]
Y = np.array([int(c in ("red", "blue") or v > 1.0) for c, v in zip(COLOR, XNUM)], dtype=np.int64)
for i in range(0, N, 17):
    COLOR[i] = None
for i in range(5, N, 23):
    COLOR[i] = float("nan")
for i in range(3, N, 19):
    CITY[i] = None
for i in range(0, N, 13):
    XNUM[i] = float("nan")
for i in range(7, N, 29):
    XNUM[i] = None
NAMES = ["color", "city", "x"]


def _none_for_nan(cells):
    return [None if isinstance(v, float) and math.isnan(v) else v for v in cells]


def _floats(cells):
    return np.array([np.nan if v is None else v for v in cells], dtype=np.float64)


def _rows():
    return [[c, t, v] for c, t, v in zip(COLOR, CITY, XNUM)]


def _pandas(kind):
    if kind == "category":
        text = lambda cells: pd.Categorical(_none_for_nan(cells))  # noqa: E731
    elif kind == "object":
        text = lambda cells: pd.Series(cells, dtype=object)  # noqa: E731
    else:
        text = lambda cells: pd.array(_none_for_nan(cells), dtype="string")  # noqa: E731
    return pd.DataFrame({"color": text(COLOR), "city": text(CITY), "x": _floats(XNUM)})


def _polars(kind, lazy=False):
    pl = pytest.importorskip("polars")
    dtype = {"categorical": pl.Categorical, "enum": pl.Enum(COLORS + ["Oslo", "Lima", "Pune"]), "string": pl.String}[kind]
    frame = pl.DataFrame(
        {
            "color": pl.Series(_none_for_nan(COLOR), dtype=dtype),
            "city": pl.Series(CITY, dtype=dtype),
            "x": pl.Series(XNUM, dtype=pl.Float64),  # None: a null, NaN: a NaN
        }
    )
    return frame.lazy() if lazy else frame


def _arrow(kind):
    pa = pytest.importorskip("pyarrow")

    def text(cells):
        arr = pa.array(_none_for_nan(cells), type=pa.string())
        return arr.dictionary_encode() if kind == "dictionary" else arr

    return pa.table({"color": text(COLOR), "city": text(CITY), "x": pa.array(XNUM, type=pa.float64())})


INPUTS = {
    "rows": _rows,
    "numpy_object": lambda: np.array(_rows(), dtype=object),
    "dict_of_lists": lambda: {"color": list(COLOR), "city": list(CITY), "x": list(XNUM)},
    "pandas_category": lambda: _pandas("category"),
    "pandas_object": lambda: _pandas("object"),
    "pandas_string": lambda: _pandas("string"),
    "polars_categorical": lambda: _polars("categorical"),
    "polars_enum": lambda: _polars("enum"),
    "polars_string": lambda: _polars("string"),
    "polars_lazy": lambda: _polars("categorical", lazy=True),
    "pyarrow_dictionary": lambda: _arrow("dictionary"),
    "pyarrow_string": lambda: _arrow("string"),
}

_REFERENCE = {}


def reference(strategy):
    """Predictions and probabilities of the model trained on plain rows."""
    if strategy not in _REFERENCE:
        model = kestrune.train(_rows(), Y, categorical_strategy=strategy)
        _REFERENCE[strategy] = (model.predict(_rows()), model.predict_proba(_rows()))
    return _REFERENCE[strategy]


def roundtrips(model, tmp_path):
    """Every way a categorical model travels, each a model of its own."""
    model.save(tmp_path / "m.json")
    model.save(tmp_path / "m.json.gz")
    fast = model.optimize_inference(physical_cores=1)
    return {
        "deserialize": kestrune.CategoricalModel.deserialize(model.serialize()),
        "deserialize_pretty": kestrune.CategoricalModel.deserialize(model.to_ir_json(pretty=True)),
        "load": kestrune.CategoricalModel.load(tmp_path / "m.json"),
        "load_gz": kestrune.CategoricalModel.load(tmp_path / "m.json.gz"),
        "pickle": pickle.loads(pickle.dumps(model)),
        "deepcopy": copy.deepcopy(model),
        "optimized": fast,
        "optimized_threads": model.optimize_inference(physical_cores=2),
        "compiled": kestrune.CategoricalOptimizedModel.deserialize_compiled(fast.serialize_compiled()),
        "optimized_pickle": pickle.loads(pickle.dumps(fast)),
    }


@pytest.mark.parametrize("strategy", STRATEGIES)
@pytest.mark.parametrize("kind", sorted(INPUTS))
def test_every_input_kind_and_every_roundtrip_predict_the_same(kind, strategy, tmp_path):
    x = INPUTS[kind]()
    model = kestrune.train(x, Y, categorical_strategy=strategy)
    assert isinstance(model, kestrune.CategoricalModel)
    predictions, probabilities = reference(strategy)
    np.testing.assert_array_equal(model.predict(x), predictions)
    np.testing.assert_array_equal(model.predict_proba(x), probabilities)
    for name, other in roundtrips(model, tmp_path).items():
        np.testing.assert_array_equal(other.predict(x), predictions, err_msg=name)
        np.testing.assert_array_equal(other.predict_proba(x), probabilities, err_msg=name)


def test_the_model_learns_the_signal():
    model = kestrune.train(_pandas("category"), Y)
    assert np.mean(model.predict(_pandas("category")) == Y) > 0.9


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_an_unseen_category_predicts_like_a_missing_cell(strategy):
    model = kestrune.train(_pandas("object"), Y, categorical_strategy=strategy)
    seen = pd.DataFrame({"color": ["red", "mauve", None], "city": ["Oslo", "Oslo", "Oslo"], "x": [0.0, 0.0, 0.0]})
    proba = model.predict_proba(seen)
    np.testing.assert_array_equal(proba[1], proba[2])


# ---------------------------------------------------------------------------------------
# Which road train takes


def _numeric_frame():
    return pd.DataFrame({"a": _floats(XNUM), "b": np.arange(N, dtype=np.float64)})


@pytest.mark.parametrize(
    "make_x, kwargs, expected",
    [
        (_numeric_frame, {}, kestrune.Model),
        (lambda: np.array([[1.0, None]] * N, dtype=object), {}, kestrune.Model),  # objects, no text
        (lambda: [[1.0, 2.0]] * N, {}, kestrune.Model),
        (_numeric_frame, {"categorical_strategy": "dummy"}, kestrune.CategoricalModel),
        (_numeric_frame, {"categorical_features": []}, kestrune.CategoricalModel),  # was silently ignored
        (_numeric_frame, {"categorical_features": [1]}, kestrune.CategoricalModel),
        (lambda: _pandas("category"), {}, kestrune.CategoricalModel),
        (lambda: _pandas("object"), {}, kestrune.CategoricalModel),
        (lambda: _pandas("string"), {}, kestrune.CategoricalModel),
        (lambda: _polars("string"), {}, kestrune.CategoricalModel),
        (lambda: _polars("enum", lazy=True), {}, kestrune.CategoricalModel),
        (lambda: _arrow("dictionary"), {}, kestrune.CategoricalModel),
        (lambda: np.array([["a", "b"]] * N), {}, kestrune.CategoricalModel),
        (_rows, {}, kestrune.CategoricalModel),
        (lambda: {"c": ["x", "y"] * (N // 2), "n": list(range(N))}, {}, kestrune.CategoricalModel),
    ],
)
def test_train_takes_the_categorical_road_for_text_input_or_categorical_options(make_x, kwargs, expected):
    model = kestrune.train(make_x(), Y, **kwargs)
    assert type(model) is expected


def test_the_default_strategy_is_target_encoding():
    model = kestrune.train(_pandas("category"), Y)
    assert model.categorical_strategy == "target"
    assert model.categorical_features == [0, 1]
    assert model.target_smoothing == 20.0


def test_categorical_model_attributes_and_repr():
    model = kestrune.train(_pandas("category"), Y, categorical_strategy="one_hot", algorithm="rf", n_trees=3, seed=4)
    assert (model.algorithm, model.task, model.criterion, model.tree_type, model.n_trees) == (
        "rf", "classification", "gini", "cart", 3)
    assert (model.seed, model.tree_count, model.categorical_strategy) == (4, 3, "dummy")
    assert model.feature_names == NAMES
    assert repr(model) == (
        "CategoricalModel(algorithm='rf', task='classification', tree_type='cart', tree_count=3, "
        "categorical_strategy='dummy')")
    fast = model.optimize_inference(physical_cores=1)
    assert (fast.algorithm, fast.tree_count, fast.feature_names, fast.physical_cores) == ("rf", 3, NAMES, 1)
    assert repr(fast).startswith("CategoricalOptimizedModel(algorithm='rf'")


@pytest.mark.parametrize("cls", [kestrune.CategoricalModel, kestrune.CategoricalOptimizedModel])
def test_categorical_classes_cannot_be_instantiated(cls):
    with pytest.raises(TypeError):
        cls()


# ---------------------------------------------------------------------------------------
# Cells


@pytest.mark.parametrize(
    "cells, categories, dtype",
    [
        # bool and numbers are numbers; "1" is a text; None, NaN and pandas.NA are missing
        ([True, 1.0, "1", None, float("nan"), pd.NA, 2, np.float32(0.5)], ["1"], "string"),
        ([b"raw", "raw", "b", "raw"], ["raw", "b"], "string"),
        ([1, 2.5, None, True], [], "float64"),
    ],
)
def test_cell_reading(cells, categories, dtype):
    x = [[c] for c in cells]
    model = kestrune.train(x, np.arange(len(cells)) % 2, categorical_strategy="dummy", categorical_features=[0])
    section = json.loads(model.serialize())["preprocessing"]["categorical"]
    assert section["encoder"]["dummy_specs"][0]["categories"] == categories
    assert section["raw_features"][0]["dtype"] == dtype


def test_categories_come_from_the_cells_not_the_declared_categories():
    # pandas declares z, a, b and c; the rows use b and a, in that order, and a missing cell.
    column = pd.Categorical(["b", "a", None, "b"], categories=["z", "a", "b", "c"])
    model = kestrune.train(pd.DataFrame({"c": column}), np.array([0, 1, 0, 1]), categorical_strategy="dummy")
    spec = json.loads(model.serialize())["preprocessing"]["categorical"]["encoder"]["dummy_specs"][0]
    assert spec["categories"] == ["b", "a"]


def test_polars_categories_reach_the_right_rows_whatever_the_physical_codes():
    pl = pytest.importorskip("polars")
    # Categories made earlier in the process shift this column's physical codes.
    pl.Series(["q", "w", "e", "r", "t"], dtype=pl.Categorical)
    column = pl.Series(["t", "x", None, "q", "x"], dtype=pl.Categorical)
    frame = pl.DataFrame({"c": column})
    model = kestrune.train(frame, np.array([0, 1, 0, 1, 1]), categorical_strategy="dummy")
    spec = json.loads(model.serialize())["preprocessing"]["categorical"]["encoder"]["dummy_specs"][0]
    assert spec["categories"] == ["t", "x", "q"]
    np.testing.assert_array_equal(model.predict(frame), model.predict([["t"], ["x"], [None], ["q"], ["x"]]))


def test_chunked_arrow_columns_with_their_own_dictionaries():
    pa = pytest.importorskip("pyarrow")
    chunks = pa.chunked_array([pa.array(["b", "a"]).dictionary_encode(), pa.array(["a", None, "c"]).dictionary_encode()])
    model = kestrune.train(pa.table({"c": chunks}), np.array([0, 1, 1, 0, 1]), categorical_strategy="dummy")
    spec = json.loads(model.serialize())["preprocessing"]["categorical"]["encoder"]["dummy_specs"][0]
    assert spec["categories"] == ["b", "a", "c"]


# ---------------------------------------------------------------------------------------
# String class labels


def test_string_class_labels_survive_every_roundtrip(tmp_path):
    labels = np.where(Y == 1, "yes", "no")
    model = kestrune.train(_pandas("category"), labels)
    x = _pandas("category")
    predicted = model.predict(x)
    assert set(predicted) == {"yes", "no"}
    assert np.mean(predicted == labels) > 0.9
    for name, other in roundtrips(model, tmp_path).items():
        np.testing.assert_array_equal(other.predict(x), predicted, err_msg=name)


# ---------------------------------------------------------------------------------------
# Errors


def _train_rows(rows, **kwargs):
    return kestrune.train(rows, np.arange(len(rows)) % 2, **kwargs)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: _train_rows([["a"], ["b"]], categorical_strategy="ordinal"), ValueError,
         "Unsupported categorical_strategy 'ordinal'. Expected one of: dummy, target, fisher."),
        (lambda: _train_rows([["a"], ["b"]], categorical_features="some"), ValueError,
         "categorical_features string form currently only supports 'all'."),
        (lambda: _train_rows([["a"], ["b"]], categorical_features=["0"]), TypeError,
         "categorical_features must be None, 'all', or a list of integer feature indices."),
        (lambda: _train_rows([["a", 1.0], ["b", 2.0]], categorical_features=[5]), ValueError,
         "Invalid categorical feature index 5 for feature count 2."),
        (lambda: _train_rows([["a", 1.0], ["b", 2.0, 3.0]]), ValueError,
         "Ragged row at index 1: expected 2 columns, found 3."),
        (lambda: _train_rows([["a", 1.0], ["b"]]), ValueError,
         "Ragged row at index 1: expected 2 columns, found 1."),
        (lambda: kestrune.train([], [], categorical_strategy="target"), ValueError,
         "Categorical inputs cannot be empty."),
        (lambda: kestrune.train([["a"], ["b"]], [1.0], categorical_strategy="target"), ValueError,
         "Categorical training rows/targets length mismatch: 2 rows vs 1 targets."),
        (lambda: _train_rows([["a"], [object()]]), TypeError,
         "Categorical inputs must contain strings, booleans, numbers, or missing values."),
        (lambda: _train_rows([["a"], [10**400]]), TypeError,
         "Categorical inputs must contain strings, booleans, numbers, or missing values."),
        (lambda: _train_rows([["a"], [[1]]]), TypeError,
         "Categorical inputs must contain strings, booleans, numbers, or missing values."),
        (lambda: kestrune.train({"a": ["x", "y"], "b": ["z"]}, np.array([0, 1])), ValueError,
         "Column-oriented input must contain equally sized columns."),
        (lambda: kestrune.train([["a"], ["b"]], categorical_strategy="target", task="regression"), ValueError,
         "y is required unless x is already a Table."),
    ],
)
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("strategy", [None, *STRATEGIES])
@pytest.mark.parametrize("value, shown", [(-5.0, "-5"), (float("nan"), "NaN"), (float("inf"), "inf"),
                                          (-float("inf"), "-inf"), (-0.25, "-0.25")])
def test_target_smoothing_is_checked_for_every_strategy_before_reading_the_input(strategy, value, shown):
    class Unreadable:
        def __array__(self, *args, **kwargs):
            raise AssertionError("the input was read before the arguments were checked")

    with pytest.raises(ValueError) as info:
        kestrune.train(Unreadable(), Y, categorical_strategy=strategy, target_smoothing=value)
    assert str(info.value) == f"target_smoothing must be finite and non-negative. Found {shown}."


@pytest.mark.parametrize("value", [0.0, -0.0, 1e300])
def test_target_smoothing_edges_that_pass(value):
    kestrune.train(_rows(), Y, categorical_strategy="fisher", target_smoothing=value)


def test_prediction_errors_are_value_errors_with_the_core_text():
    model = kestrune.train(_pandas("object"), Y, categorical_strategy="target")
    renamed = _pandas("object").rename(columns={"city": "town"})
    with pytest.raises(ValueError) as info:
        model.predict(renamed)
    assert str(info.value) == (
        "Prediction columns do not match the categorical training columns: missing 'city'; not in training 'town'.")
    # The same columns in another order are matched by name.
    shuffled = _pandas("object")[["x", "color", "city"]]
    np.testing.assert_array_equal(model.predict(shuffled), model.predict(_pandas("object")))
    # A model trained on rows reads a frame by position.
    by_position = kestrune.train(_rows(), Y, categorical_strategy="target")
    np.testing.assert_array_equal(by_position.predict(renamed), by_position.predict(_rows()))
    with pytest.raises(TypeError, match="^Categorical inputs must contain"):
        model.predict([[object(), "Oslo", 1.0]])


def test_a_text_column_given_to_a_numeric_model_is_named():
    model = kestrune.train(_numeric_frame(), Y)
    frame = _numeric_frame()
    frame["b"] = frame["b"].astype(object)
    frame.loc[4, "b"] = "oops"
    message = r"^Column 'b' holds text \('oops' in row 4\), but a Model reads numbers only"
    with pytest.raises(TypeError, match=message):
        model.predict(frame)
    with pytest.raises(TypeError, match=message):
        model.predict({"a": list(frame["a"]), "b": list(frame["b"])})
    with pytest.raises(TypeError, match=r"^Column f1 holds text \('oops' in row 4\)"):
        model.predict(frame.to_numpy())


def test_missing_features_of_optimize_inference_are_raw_columns():
    model = kestrune.train(_pandas("category"), Y, categorical_strategy="dummy")
    fast = model.optimize_inference(missing_features=[0, 2])
    np.testing.assert_array_equal(fast.predict(_pandas("category")), model.predict(_pandas("category")))
    with pytest.raises(ValueError, match="^missing_features holds feature index 3, but the model has 3 features.$"):
        model.optimize_inference(missing_features=[3])
    with pytest.raises(TypeError):
        model.optimize_inference(missing_features="0")


def test_documents_of_the_wrong_class_are_refused():
    plain = kestrune.train(_numeric_frame(), Y)
    with pytest.raises(ValueError, match="categorical transform metadata is missing"):
        kestrune.CategoricalModel.deserialize(plain.serialize())
    with pytest.raises(ValueError, match="^Invalid JSON"):
        kestrune.CategoricalModel.deserialize("{")
    with pytest.raises(ValueError):
        kestrune.CategoricalOptimizedModel.deserialize_compiled(b"KRCA")
