"""Task inference for task="auto", target extraction and string class labels."""
import numpy as np
import pytest

from kestrune import _core

X2 = [[0.0], [1.0]]


class ListLike:
    """Exposes only the methods it is given, like the frames and arrays the module duck-types."""

    def __init__(self, **methods):
        for name, value in methods.items():
            setattr(self, name, (lambda v: (lambda: v))(value))

    def __iter__(self):
        return iter([0.0, 1.0])


@pytest.mark.parametrize(
    "y, task",
    [
        ([0, 1], "regression"),  # a plain list has neither to_pylist nor tolist
        ([True, False], "regression"),
        (np.array([0, 1]), "classification"),
        (np.array([0, 1], dtype=np.int32), "classification"),
        (np.array([True, False]), "classification"),
        (np.array([[0], [1]]), "classification"),
        (np.array([[0, 1]], dtype=np.int32), "classification"),
        (np.array([0.0, 1.0]), "regression"),  # whole floats are still floats
        (np.array([0.0, 1.0], dtype=np.float32), "regression"),
        (np.array([0, 1], dtype=np.uint8), "classification"),  # via tolist: a list of ints
        (np.array([0, 1], dtype=np.int16), "classification"),
        (np.array([0, 1], dtype=object), "classification"),
        (np.array([0.5, 1], dtype=object), "regression"),
        (np.array(["no", "yes"]), "classification"),
        (np.array(["no", "yes"], dtype=object), "classification"),
        (ListLike(to_pylist=["a", "b"]), "classification"),
        (ListLike(to_pylist=[["a"], ["b"]]), "classification"),
        (ListLike(to_pylist=[1, True]), "classification"),
        (ListLike(to_pylist=[1.0, 2.0]), "regression"),
        (ListLike(tolist=[[1], [0]]), "classification"),
        (ListLike(tolist=[1.0, 0.0]), "regression"),
    ],
)
def test_task_inference(y, task):
    assert _core.train(X2, y).task == task


@pytest.mark.parametrize(
    "make, task",
    [
        (lambda pd: pd.Series([0, 1]), "classification"),
        (lambda pd: pd.Series([0.0, 1.0]), "regression"),
        (lambda pd: pd.Series(["a", "b"]), "classification"),
    ],
)
def test_task_inference_pandas(make, task):
    pd = pytest.importorskip("pandas")
    assert _core.train(X2, make(pd)).task == task


def test_task_inference_pyarrow_and_polars():
    pa = pytest.importorskip("pyarrow")
    pl = pytest.importorskip("polars")
    assert _core.train(X2, pa.array([0, 1])).task == "classification"
    assert _core.train(X2, pa.array([0.0, 1.0])).task == "regression"
    assert _core.train(X2, pa.array(["a", "b"])).task == "classification"
    # A polars Series has neither to_pylist nor tolist, and is no NumPy array.
    assert _core.train(X2, pl.Series([0, 1])).task == "regression"


def test_plain_list_of_strings_is_not_labels():
    with pytest.raises(TypeError):
        _core.train(X2, ["no", "yes"])


def test_y_method_errors_propagate_unchanged():
    class Boom(Exception):
        pass

    class Y:
        def to_pylist(self):
            raise Boom("from the caller")

    with pytest.raises(Boom, match="from the caller"):
        _core.train(X2, Y())


def test_attribute_test_errors_other_than_attribute_error_propagate():
    class Y:
        def __getattr__(self, name):
            raise KeyError(name)

    with pytest.raises(KeyError):
        _core.train(X2, Y())


@pytest.mark.parametrize(
    "targets, task, message",
    [
        ([0.0, float("nan")], "regression", "Regression targets must be finite values. Found NaN at row 1."),
        ([float("inf"), 0.0], "regression", "Regression targets must be finite values. Found inf at row 0."),
        ([0.0, float("-inf")], "classification", "Classification targets must be finite values. Found -inf at row 1."),
        ([None, 1.0], "classification", "Classification targets must be finite values. Found NaN at row 0."),
    ],
)
def test_non_finite_targets(targets, task, message):
    with pytest.raises(ValueError) as info:
        _core.train(X2, targets, task=task)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "x, y",
    [
        ([], []),
        (np.empty((0, 3)), np.array([], dtype=np.int64)),
        (np.empty((0, 3)), np.array([])),
    ],
)
def test_empty_training_inputs(x, y):
    with pytest.raises(ValueError, match="^Cannot train on an empty target vector.$"):
        _core.train(x, y)


@pytest.mark.parametrize(
    "x, y, message",
    [
        ([[0.0], [1.0], [2.0]], [0.0, 1.0], "Mismatched lengths: X has 3 rows while y has 2 values."),
        ([[0.0, 1.0], [1.0]], [0.0, 1.0], "Ragged row at index 1: expected 2 columns, found 1."),
        ([[0.0], [1.0, 2.0], [3.0]], [0.0, 1.0, 2.0], "Ragged row at index 1: expected 1 columns, found 2."),
    ],
)
def test_table_errors_from_the_data_library(x, y, message):
    with pytest.raises(ValueError) as info:
        _core.train(x, y)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "y, message",
    [
        (np.zeros((2, 3)), "Target arrays must be one-dimensional or have a single row/column."),
        (np.array([["a", "b"], ["c", "d"]]), "Target arrays must be one-dimensional or have a single row/column."),
        (np.zeros((2, 2), dtype=np.int32), "Target arrays must be one-dimensional or have a single row/column."),
    ],
)
def test_target_shape_errors(y, message):
    with pytest.raises(ValueError) as info:
        _core.train([[0.0], [1.0]], y)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "y",
    [np.zeros((1, 4)), np.zeros((4, 1)), np.zeros(4, dtype=np.float32), [1, True, 2.5, 0]],
)
def test_target_vectors_of_four_values(y):
    # Four rows of X: any other target count would fail with the mismatch message.
    _core.train([[0.0], [1.0], [2.0], [3.0]], y, task="regression")


# Separable rows: feature value k belongs to the k-th label that appears.
LABEL_X = [[0.0], [1.0], [0.0], [2.0]] * 3


@pytest.mark.parametrize(
    "y, labels",
    [
        (np.array(["b", "a", "b", "c"] * 3), ["b", "a", "c"]),
        (np.array([["b"], ["a"], ["b"], ["c"]] * 3), ["b", "a", "c"]),
        (np.array([["b", "a", "b", "c"] * 3]), ["b", "a", "c"]),
        (np.array(["b", "a", "b", "c"] * 3, dtype=object), ["b", "a", "c"]),
    ],
)
def test_string_labels_round_trip(y, labels):
    model = _core.train(LABEL_X, y, canaries=0, bins=8)
    assert model.task == "classification"
    pred = model.predict(LABEL_X)
    assert pred.tolist() == ["b", "a", "b", "c"] * 3
    proba = model.predict_proba([[0.0], [1.0], [2.0]])
    # Columns follow the order of first appearance, not sorted order.
    np.testing.assert_array_equal(proba, np.eye(3))
    assert model.predict([[1.0]]).tolist() == [labels[1]]


def test_string_labels_from_pandas_and_pyarrow():
    pd = pytest.importorskip("pandas")
    pa = pytest.importorskip("pyarrow")
    for y in (pd.Series(["b", "a", "b", "c"] * 3), pa.array(["b", "a", "b", "c"] * 3)):
        model = _core.train(LABEL_X, y, canaries=0, bins=8)
        assert model.predict([[2.0], [0.0]]).tolist() == ["c", "b"]


def test_string_label_predictions_on_empty_input():
    model = _core.train(LABEL_X, np.array(["b", "a", "b", "c"] * 3), canaries=0, bins=8)
    out = model.predict(np.empty((0, 1)))
    assert out.shape == (0,)
    assert model.predict_proba(np.empty((0, 1))).shape == (0, 0)
