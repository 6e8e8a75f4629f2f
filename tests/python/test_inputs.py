"""Every kind of feature input, for training and for prediction."""
import numpy as np
import pytest

from kestrune import _core

# Four numeric features with a few distinct values each, plus a binary feature.
RNG = np.random.default_rng(7)
XN = np.column_stack([RNG.integers(0, 6, 60), RNG.integers(0, 3, 60), RNG.normal(size=60).round(1),
                      RNG.integers(0, 2, 60)]).astype(np.float64)
YN = (XN[:, 0] + XN[:, 3] > 3).astype(np.int64)


@pytest.fixture(scope="module")
def reference():
    model = _core.train(XN, YN, canaries=0)
    return model, model.predict(XN)


def pandas():
    return pytest.importorskip("pandas")


def polars():
    return pytest.importorskip("polars")


def pyarrow():
    return pytest.importorskip("pyarrow")


def scipy_sparse():
    return pytest.importorskip("scipy.sparse")


class PyDictOnly:
    def __init__(self, columns):
        self.columns = columns

    def to_pydict(self):
        return self.columns


class PyListOnly:
    def __init__(self, rows):
        self.rows = rows

    def to_pylist(self):
        return self.rows


MATRIX_KINDS = {
    "c_float64": lambda x: np.ascontiguousarray(x),
    "f_float64": lambda x: np.asfortranarray(x),
    "strided_view": lambda x: np.repeat(x, 2, axis=1)[:, ::2],
    "reversed_view": lambda x: x[::-1][::-1],
    "transposed": lambda x: np.ascontiguousarray(x.T).T,
    "int64": lambda x: x.astype(np.int64) if np.all(x == np.round(x)) else x,
    "float32_iterated": lambda x: x.astype(np.float32).astype(np.float64).astype(np.float32),
    "object": lambda x: x.astype(object),
    "list_of_lists": lambda x: x.tolist(),
    "tuple_of_tuples": lambda x: tuple(tuple(r) for r in x.tolist()),
    "generator_rows": lambda x: (iter(r) for r in x.tolist()),
    "to_pydict": lambda x: PyDictOnly({f"c{j}": x[:, j].tolist() for j in range(x.shape[1])}),
    "to_pylist": lambda x: PyListOnly(x.tolist()),
    "pandas": lambda x: pandas().DataFrame(x, columns=[f"c{j}" for j in range(x.shape[1])]),
    "polars": lambda x: polars().DataFrame({f"c{j}": x[:, j] for j in range(x.shape[1])}),
    "polars_lazy": lambda x: polars().DataFrame({f"c{j}": x[:, j] for j in range(x.shape[1])}).lazy(),
    "pyarrow": lambda x: pyarrow().table({f"c{j}": x[:, j] for j in range(x.shape[1])}),
}


def exact(x):
    """XN with its normal column rounded so that float32 holds every value exactly."""
    return x


@pytest.mark.parametrize("kind", list(MATRIX_KINDS))
def test_training_inputs_agree_with_numpy(kind, reference):
    model, expected = reference
    x = XN.copy()
    if kind == "float32_iterated":
        x[:, 2] = np.round(x[:, 2] * 4) / 4  # exact in float32
        ref = _core.train(x, YN, canaries=0).predict(x)
    else:
        ref = expected
    trained = _core.train(MATRIX_KINDS[kind](x), YN, canaries=0)
    np.testing.assert_array_equal(trained.predict(x), ref)


@pytest.mark.parametrize("kind", list(MATRIX_KINDS))
def test_prediction_inputs_agree_with_numpy(kind, reference):
    model, expected = reference
    x = XN.copy()
    if kind == "float32_iterated":
        x[:, 2] = np.round(x[:, 2] * 4) / 4
    np.testing.assert_array_equal(model.predict(MATRIX_KINDS[kind](x)), model.predict(x))


def test_numpy_views_are_read_in_logical_order():
    # Training on a view must see the view's values, not the base buffer's.
    base = np.arange(24, dtype=np.float64).reshape(4, 6)
    view = base[::-1, 1::2]  # negative row stride, column stride 2
    assert view.tolist() == [[19, 21, 23], [13, 15, 17], [7, 9, 11], [1, 3, 5]]
    t = _core.Table(view, [0.0, 1.0, 2.0, 3.0], canaries=0, bins=8)
    direct = _core.Table(np.array(view.tolist()), [0.0, 1.0, 2.0, 3.0], canaries=0, bins=8)
    m1 = _core.train(t, task="regression", min_samples_leaf=1)
    m2 = _core.train(direct, task="regression", min_samples_leaf=1)
    probe = [[19.0, 21.0, 23.0], [1.0, 3.0, 5.0], [10.0, 12.0, 14.0]]
    np.testing.assert_array_equal(m1.predict(probe), m2.predict(probe))


def test_bool_and_int32_matrices():
    xb = np.array([[True, False], [False, True], [True, True], [False, False]] * 3)
    y = np.array([1, 0, 1, 0] * 3)
    m = _core.train(xb, y, canaries=0)
    assert _core.Table(xb, y).kind == "sparse"  # only 0 and 1
    np.testing.assert_array_equal(m.predict(xb.astype(np.int32)), m.predict(xb.astype(np.float64)))
    np.testing.assert_array_equal(m.predict(xb), y.astype(np.float64))


def test_unequal_columns_from_to_pydict():
    with pytest.raises(ValueError, match="^Column-oriented input must contain equally sized columns.$"):
        _core.train(PyDictOnly({"a": [1.0, 2.0], "b": [3.0]}), [0.0, 1.0])


def test_to_pydict_columns_become_rows():
    t = _core.Table(PyDictOnly({"a": [1.0, 2.0], "b": [3.0, 4.0]}), [0.0, 1.0])
    assert (t.n_rows, t.n_features) == (2, 2)


def test_to_pydict_must_return_a_dict():
    with pytest.raises(TypeError):
        _core.train(PyDictOnly([[1.0]]), [0.0])


def test_caller_object_errors_propagate_unchanged():
    class Boom(Exception):
        pass

    class Frame:
        def to_numpy(self):
            raise Boom("no numpy today")

    with pytest.raises(Boom):
        _core.train(Frame(), [0.0])


@pytest.mark.parametrize(
    "x",
    [[[[1.0]]], 5, {1: [1.0]}],
)
def test_unconvertible_training_values_raise_type_error(x):
    with pytest.raises(TypeError):
        _core.train(x, [0.0])


# Text cells are categories: such input trains a categorical model (test_categorical.py).
@pytest.mark.parametrize("x", [[[0.0, "a"]], [["1.5"]], {"a": ["x"]}])
def test_text_training_values_train_a_categorical_model(x):
    assert isinstance(_core.train(x, [0.0]), _core.CategoricalModel)


def test_none_and_bool_cells():
    t = _core.Table([[None, True], [1.0, False]], [0.0, 1.0])
    assert t.kind == "dense"  # NaN makes it dense


# ---------------------------------------------------------------------------------------
# Prediction-only input forms.

@pytest.fixture(scope="module")
def two_feature_model():
    x = np.array([[0.0, 10.0], [1.0, 20.0], [2.0, 30.0], [3.0, 40.0]] * 4)
    y = np.array([0.0, 1.0, 2.0, 3.0] * 4)
    return _core.train(x, y, canaries=0, task="regression", bins=8)


@pytest.mark.parametrize(
    "x",
    [
        [2.0, 30.0],
        [[2.0, 30.0]],
        np.array([2.0, 30.0]),
        np.array([2.0, 30.0], dtype=np.float32),
        {"f0": [2.0], "f1": [30.0]},
        {"f0": 2.0, "f1": 30.0},
        {"f1": np.array([30.0]), "f0": (2.0,)},
    ],
)
def test_single_row_forms(two_feature_model, x):
    assert two_feature_model.predict(x).tolist() == [2.0]


@pytest.mark.parametrize(
    "x, message",
    [
        ({"f0": [1.0], "x": [2.0]}, "Missing required feature 'f1'."),
        ({"f0": [1.0], "f1": [2.0], "f2": [3.0]}, "Unexpected feature 'f2'."),
        ({"f0": [1.0, 2.0, 3.0], "f1": [2.0, 3.0]}, "Feature 'f1' has 2 values, expected 3."),
        ([[1.0, 2.0], [3.0]], "Ragged inference row at index 1: expected 2 columns, found 1."),
        ([[1.0, 2.0, 3.0]], "Ragged inference row at index 0: expected 2 columns, found 3."),
        ({"f0": [1.0], "f1": [2.0], "f2": [3.0], "f3": [4.0]}, "Unexpected feature 'f2'."),
        ({1: [1.0]}, "Ragged inference row at index 0: expected 2 columns, found 1."),  # keys read as one row
    ],
)
def test_prediction_errors_from_the_core(two_feature_model, x, message):
    with pytest.raises(ValueError) as info:
        two_feature_model.predict(x)
    assert str(info.value) == message


@pytest.mark.parametrize("x", [object(), {"f0": "ab"}, "abc", None, 3.5])
def test_uninterpretable_prediction_input(two_feature_model, x):
    with pytest.raises(TypeError) as info:
        two_feature_model.predict(x)
    assert str(info.value) == "Input could not be interpreted as rows or named columns."


def test_prediction_on_empty_input(two_feature_model):
    out = two_feature_model.predict(np.empty((0, 2)))
    assert out.dtype == np.float64 and out.shape == (0,)
    assert two_feature_model.predict([]).shape == (0,)


def test_predict_returns_a_writable_float64_array(two_feature_model):
    out = two_feature_model.predict([[0.0, 10.0], [3.0, 40.0]])
    assert out.dtype == np.float64 and out.flags["C_CONTIGUOUS"]
    out[0] = 5.0  # owned by the array, safe to write
    assert out.tolist() == [5.0, 3.0]


def test_prediction_on_a_table_reads_its_bins():
    x = np.array([[0.0, 10.0], [1.0, 20.0], [2.0, 30.0], [3.0, 40.0]] * 4)
    table = _core.Table(x, [0.0, 1.0, 2.0, 3.0] * 4, canaries=1, bins=8)
    model = _core.train(table)
    assert model.task == "classification"
    np.testing.assert_array_equal(model.predict(table), model.predict(x))
    np.testing.assert_array_equal(model.predict_proba(table), model.predict_proba(x))
    without_y = _core.Table(x, bins=8)
    assert (without_y.canaries, without_y.kind) == (0, "dense")
    np.testing.assert_array_equal(model.predict(without_y), model.predict(x))


# ---------------------------------------------------------------------------------------
# Sparse matrices.

class FakeSparse:
    """The attributes a SciPy sparse matrix offers to the converters."""

    def __init__(self, shape, data, rows, cols):
        self.shape, self.data, self._nz = shape, data, (rows, cols)

    def getnnz(self):
        return len(self.data)

    def nonzero(self):
        return self._nz


@pytest.mark.parametrize(
    "sparse, message",
    [
        (FakeSparse((3, 2, 1), [1.0], [0], [0]), "Sparse inputs must be two-dimensional."),
        (FakeSparse((3, 2), [1.0, 2.0], [0, 2], [1, 1]),
         "SparseTable requires binary sparse inputs with stored values equal to 1."),
        (FakeSparse((3, 2), [1.0, 0.0], [0, 2], [1, 1]),
         "SparseTable requires binary sparse inputs with stored values equal to 1."),
        (FakeSparse((3, 2), [1.0, 1.0], [0, 3], [1, 1]), "Sparse input indices are out of bounds."),
        (FakeSparse((3, 2), [1.0, 1.0], [0, 1], [1, 2]), "Sparse input indices are out of bounds."),
        (FakeSparse((3, 2), [1.0, 1.0], [0], [1, 1]), "Sparse input metadata is inconsistent."),
        (FakeSparse((3, 2), [1.0], [0, 1], [1, 1]), "Sparse input metadata is inconsistent."),
        (FakeSparse((3, 2), [1.0], [-1], [1]), "Sparse indices must be non-negative."),
        (FakeSparse((3, 2), [1.0], np.array([-1]), np.array([1], dtype=np.int32)),
         "Sparse indices must be non-negative."),
    ],
)
def test_sparse_input_errors(sparse, message):
    with pytest.raises(ValueError) as info:
        _core.Table(sparse)
    assert str(info.value) == message


def test_sparse_shape_must_be_integers():
    with pytest.raises(TypeError):
        _core.Table(FakeSparse("ab", [1.0], [0], [0]))


def test_sparse_columns_from_nonzero():
    # Column 0 empty, column 1 holds rows 0 and 2.
    t = _core.Table(FakeSparse((3, 2), np.array([1.0, 1.0]), np.array([0, 2]), np.array([1, 1])), [0.0, 1.0, 0.0])
    assert (t.kind, t.n_rows, t.n_features, t.canaries) == ("sparse", 3, 2, 2)


def test_scipy_sparse_training_and_prediction():
    sp = scipy_sparse()
    dense = np.array([[1, 0, 1], [0, 1, 0], [1, 1, 0], [0, 0, 1]] * 4, dtype=np.float64)
    y = np.array([1, 0, 1, 0] * 4)
    for fmt in (sp.csr_matrix, sp.csc_matrix, sp.coo_matrix):
        model = _core.train(fmt(dense), y, canaries=0)
        np.testing.assert_array_equal(model.predict(fmt(dense)), model.predict(dense))
        np.testing.assert_array_equal(model.predict(dense), y.astype(np.float64))


def test_scipy_sparse_with_explicit_zero_is_refused():
    sp = scipy_sparse()
    m = sp.csr_matrix((np.array([1.0, 0.0]), (np.array([0, 1]), np.array([0, 0]))), shape=(2, 1))
    with pytest.raises(ValueError, match="stored values equal to 1"):
        _core.Table(m, [0.0, 1.0])


# ---------------------------------------------------------------------------------------
# Polars lazy frames are predicted in batches of 10000 rows.

class LazyFrame:
    """Looks like a polars LazyFrame to the module; records every slice it serves."""

    def __init__(self, x):
        self.x, self.slices = x, []

    def slice(self, offset, length):
        self.slices.append((offset, length))
        return _Collectable(self.x[offset:offset + length])

    def collect(self):
        return self.x


LazyFrame.__module__ = "polars.lazyframe.frame"


class _Collectable:
    def __init__(self, x):
        self.x = x

    def collect(self):
        return self.x


@pytest.mark.parametrize(
    "rows, slices",
    [
        (25000, [(0, 10000), (10000, 10000), (20000, 10000)]),
        (10000, [(0, 10000), (10000, 10000)]),
        (0, [(0, 10000)]),
    ],
)
def test_lazy_frames_are_predicted_in_batches(two_feature_model, rows, slices):
    x = np.column_stack([np.arange(rows) % 4, (np.arange(rows) % 4 + 1) * 10.0]).astype(np.float64)
    frame = LazyFrame(x)
    out = two_feature_model.predict(frame)
    assert frame.slices == slices
    np.testing.assert_array_equal(out, two_feature_model.predict(x) if rows else np.empty(0))
    proba_frame = LazyFrame(x)
    assert two_feature_model.predict(proba_frame).shape == (rows,)


def test_real_polars_lazy_frame_of_25000_rows():
    pl = polars()
    x = np.column_stack([np.arange(25000) % 4, (np.arange(25000) % 4 + 1) * 10.0]).astype(np.float64)
    y = x[:, 0].astype(np.int64)
    model = _core.train(x, y, canaries=0, bins=8)
    lazy = pl.DataFrame({"a": x[:, 0], "b": x[:, 1]}).lazy()
    np.testing.assert_array_equal(model.predict(lazy), model.predict(x))
    np.testing.assert_array_equal(model.predict_proba(lazy), model.predict_proba(x))


def test_lazy_frame_errors_pass_through(two_feature_model):
    class Boom(Exception):
        pass

    class BrokenLazy(LazyFrame):
        def slice(self, offset, length):
            raise Boom("slice failed")

    BrokenLazy.__name__ = "LazyFrame"
    BrokenLazy.__module__ = "polars.lazyframe.frame"
    with pytest.raises(Boom):
        two_feature_model.predict(BrokenLazy(np.zeros((1, 2))))


@pytest.mark.parametrize(
    "make",
    [
        lambda x: x.astype(">f8"),  # byte-swapped: not float64-equivalent, cast instead
        lambda x: x.astype(np.float16).astype(np.float64),  # control: plain float64
        lambda x: _misaligned(x),  # cannot be borrowed: copied value by value
    ],
)
def test_unusual_float64_layouts(make):
    x = np.array([[0.0, 10.0], [1.0, 20.0], [2.0, 30.0], [3.0, 40.0]] * 4)
    y = np.array([0.0, 1.0, 2.0, 3.0] * 4)
    model = _core.train(x, y, canaries=0, task="regression", bins=8)
    np.testing.assert_array_equal(model.predict(make(x)), y)
    np.testing.assert_array_equal(_core.train(make(x), y, canaries=0, task="regression", bins=8).predict(x), y)


def _misaligned(x):
    """The same values in a buffer that starts one byte past an 8-byte boundary."""
    raw = np.zeros(x.size * 8 + 1, dtype=np.uint8)
    buf = np.frombuffer(raw.data, dtype=np.uint8, count=x.size * 8, offset=1)
    out = np.lib.stride_tricks.as_strided(buf.view(np.float64), shape=x.shape, strides=(x.shape[1] * 8, 8))
    raw[1:] = np.ascontiguousarray(x).view(np.uint8).ravel()
    assert out.ctypes.data % 8 == 1
    return out


# ---------------------------------------------------------------------------------------
# Column names. A model trained on named columns (a dict, a pandas, polars or pyarrow frame)
# keeps the names and matches named input by name, in any order; arrays and lists of rows
# are read by position as always.

COLS = ["age", "income", "height", "weight"]
XR = np.random.default_rng(11).normal(size=(400, 4))
YR = 3 * XR[:, 0] + np.sin(2 * XR[:, 1]) + XR[:, 2] * XR[:, 3]


def frame(kind, x, names):
    columns = {n: x[:, j] for j, n in enumerate(names)}
    if kind == "dict":
        return columns
    if kind == "to_pydict":
        return PyDictOnly({n: c.tolist() for n, c in columns.items()})
    if kind == "pandas":
        return pandas().DataFrame(columns)
    if kind == "polars":
        return polars().DataFrame(columns)
    if kind == "polars_lazy":
        return polars().DataFrame(columns).lazy()
    return pyarrow().table(columns)


FRAME_KINDS = ["dict", "to_pydict", "pandas", "polars", "polars_lazy", "pyarrow"]


@pytest.fixture(scope="module", params=["dt", "rf", "gbm"])
def named_model(request):
    model = _core.train(frame("dict", XR, COLS), YR, algorithm=request.param, task="regression", seed=3,
                        n_trees=None if request.param == "dt" else 10)
    return model, model.predict(XR)


@pytest.mark.parametrize("kind", FRAME_KINDS)
def test_named_input_is_matched_by_name_in_any_order(named_model, kind):
    model, expected = named_model
    assert model.feature_names == COLS
    order = [2, 0, 3, 1]
    shuffled = frame(kind, XR[:, order], [COLS[j] for j in order])
    np.testing.assert_array_equal(model.predict(frame(kind, XR, COLS)), expected)
    np.testing.assert_array_equal(model.predict(shuffled), expected)
    # Positional input is read by position, as before.
    np.testing.assert_array_equal(model.predict(XR.tolist()), expected)


@pytest.mark.parametrize("kind", FRAME_KINDS)
def test_training_on_named_columns_of_every_kind(kind):
    model = _core.train(frame(kind, XR, COLS), YR, task="regression")
    assert model.feature_names == COLS
    np.testing.assert_array_equal(model.predict(XR), _core.train(XR, YR, task="regression").predict(XR))


def test_feature_order_is_the_order_of_the_columns():
    # Insertion order of a dict, column order of a frame: the same model as the matrix of
    # the columns in that order.
    x = XR[:, [3, 1, 0, 2]]
    names = [COLS[j] for j in (3, 1, 0, 2)]
    by_dict = _core.train({n: x[:, j] for j, n in enumerate(names)}, YR, task="regression")
    by_array = _core.train(x, YR, task="regression")
    assert by_dict.feature_names == names and by_array.feature_names is None
    np.testing.assert_array_equal(by_dict.predict(x), by_array.predict(x))
    assert by_dict.serialize() == by_array.serialize().replace(
        '"accepts_feature_names":false,"feature_names":null',
        '"accepts_feature_names":true,"feature_names":' + str(names).replace("'", '"').replace(" ", ""))


@pytest.mark.parametrize("kind", ["dict", "pandas", "polars", "pyarrow"])
@pytest.mark.parametrize(
    "names, message",
    [
        (["age", "income", "height"], "Missing required feature 'weight'."),
        (["age", "salary", "height", "weight"], "Missing required feature 'income'."),
        (["weight", "age", "extra", "income", "height"], "Unexpected feature 'extra'."),
        (["f0", "f1", "f2", "f3"], "Missing required feature 'age'."),
    ],
)
def test_absent_or_unknown_names_are_refused(named_model, kind, names, message):
    model, _ = named_model
    x = np.zeros((2, len(names)))
    with pytest.raises(ValueError) as info:
        model.predict(frame(kind, x, names))
    assert str(info.value) == message


def test_duplicate_and_non_string_column_names():
    pd = pandas()
    x = XR[:, :2]
    dup = pd.DataFrame(x, columns=["a", "a"])
    with pytest.raises(ValueError, match="^Duplicate feature 'a'.$"):
        _core.train(dup, YR, task="regression")
    with pytest.raises(ValueError, match="^Duplicate feature 'a'.$"):
        _core.Table(dup)
    with pytest.raises(TypeError, match="^Column names mix strings and other types"):
        _core.train(pd.DataFrame(x, columns=[0, "b"]), YR, task="regression")
    # pandas' default integer labels name nothing: such a model reads frames by position.
    unnamed = _core.train(pd.DataFrame(x), YR, task="regression")
    assert unnamed.feature_names is None
    np.testing.assert_array_equal(unnamed.predict(pd.DataFrame(x[:, ::-1], columns=["q", "r"])),
                                  unnamed.predict(x[:, ::-1]))
    # A named model refuses a frame of duplicate or non-string labels that do not match.
    named = _core.train(pd.DataFrame(x, columns=["a", "b"]), YR, task="regression")
    with pytest.raises(ValueError, match="^Duplicate feature 'a'.$"):
        named.predict(pd.DataFrame(x, columns=["a", "a"]))
    with pytest.raises(ValueError, match="^Missing required feature 'a'.$"):
        named.predict(pd.DataFrame(x))
    # Names are text: a label that is not a str is matched by its str().
    ints = _core.train(pd.DataFrame(x, columns=["1", "2"]), YR, task="regression")
    np.testing.assert_array_equal(ints.predict(pd.DataFrame(x[:, ::-1], columns=[2, 1])), ints.predict(x))


def test_a_dict_is_always_read_as_named_columns():
    # Keys made of digits once passed for a row of values.
    x = np.array([[1.0], [2.0], [3.0], [4.0]] * 3)
    model = _core.train({"7": x[:, 0]}, x[:, 0], task="regression", canaries=0)
    assert model.predict({"7": [2.0, 4.0]}).tolist() == [2.0, 4.0]
    assert model.predict({"7": 3.0}).tolist() == [3.0]


def test_a_model_trained_on_arrays_reads_frames_by_position(reference):
    model, expected = reference
    assert model.feature_names is None
    renamed = pandas().DataFrame(XN, columns=["z", "y", "x", "w"])
    np.testing.assert_array_equal(model.predict(renamed), expected)


def test_names_survive_serialization_and_pickle_free_round_trip(named_model):
    model, expected = named_model
    back = _core.Model.deserialize(model.serialize(pretty=True))
    assert back.feature_names == COLS
    assert back.serialize() == model.serialize()
    np.testing.assert_array_equal(back.predict(frame("pandas", XR[:, ::-1], COLS[::-1])), expected)
    with pytest.raises(ValueError, match="^Unexpected feature 'f4'.$"):
        back.predict({**{n: [1.0] for n in COLS}, "f4": [1.0]})


def test_named_predict_proba_and_string_labels():
    y = np.where(YR > 0, "high", "low")
    model = _core.train(frame("dict", XR, COLS), y)
    shuffled = frame("pandas", XR[:, ::-1], COLS[::-1])
    np.testing.assert_array_equal(model.predict(shuffled), model.predict(XR))
    np.testing.assert_array_equal(model.predict_proba(shuffled), model.predict_proba(XR))


def test_lazy_frames_in_batches_are_matched_by_name():
    pl = polars()
    x = np.random.default_rng(5).normal(size=(25000, 4))
    model = _core.train(frame("dict", x, COLS), x[:, 0] - x[:, 3], task="regression")
    lazy = pl.DataFrame({n: x[:, j] for j, n in reversed(list(enumerate(COLS)))}).lazy()
    np.testing.assert_array_equal(model.predict(lazy), model.predict(x))


# ---------------------------------------------------------------------------------------
# A feature that held only 0 and 1 in training takes any number at prediction, routed as a
# numeric feature trained on {0, 1} would: v <= 0 false, v > 0 true, NaN missing.

ODD = np.array([-0.0, 0.0, 1.0, 2.0, 3.0, -3.0, 0.5, 1e-300, np.inf, -np.inf, np.nan])


def as_boolean(v):
    return np.where(np.isnan(v), np.nan, (v > 0).astype(np.float64))


@pytest.mark.parametrize("algorithm", ["dt", "rf", "gbm"])
@pytest.mark.parametrize("kind", ["rows", "dict", "pandas", "table"])
def test_binary_features_route_any_number(algorithm, kind):
    rng = np.random.default_rng(2)
    x = np.column_stack([rng.normal(size=600), rng.integers(0, 2, 600), rng.integers(0, 2, 600)]).astype(float)
    y = (x[:, 0] + 2 * x[:, 1] - x[:, 2] > 0.5).astype(np.int64)
    model = _core.train({"a": x[:, 0], "b": x[:, 1], "c": x[:, 2]}, y, algorithm=algorithm, seed=1,
                        n_trees=None if algorithm == "dt" else 8, canaries=0)
    assert model.used_feature_indices == [0, 1, 2]
    probe = np.column_stack([np.resize(rng.normal(size=len(ODD)), len(ODD) ** 2),
                             np.repeat(ODD, len(ODD)), np.tile(ODD, len(ODD))])
    routed = np.column_stack([probe[:, 0], as_boolean(probe[:, 1]), as_boolean(probe[:, 2])])

    def predict(x):
        named = {"a": x[:, 0], "b": x[:, 1], "c": x[:, 2]}
        if kind == "rows":
            return model.predict(x), model.predict_proba(x)
        if kind == "dict":
            return model.predict(named), model.predict_proba(named)
        if kind == "pandas":
            return model.predict(pandas().DataFrame(named)), model.predict_proba(pandas().DataFrame(named))
        return model.predict(_core.Table(x)), model.predict_proba(_core.Table(x))

    for got, want in zip(predict(probe), predict(routed)):
        np.testing.assert_array_equal(got, want)


def test_cross_validation_with_a_count_column_that_is_binary_in_one_fold():
    # A count column whose low values all land in the training folds: it holds only 0 and 1
    # there and 2 to 4 in the held-out fold, which used to raise.
    rng = np.random.default_rng(4)
    counts = np.minimum(rng.poisson(0.8, 3000), 4).astype(float)
    x = np.column_stack([rng.normal(size=3000), counts])
    y = (x[:, 0] + counts > 1.0).astype(np.int64)
    folds = np.array_split(np.argsort(counts, kind="stable"), 3)
    for algorithm in ("dt", "rf", "gbm"):
        test = folds[2]
        train = np.concatenate(folds[:2])
        assert set(counts[train]) == {0.0, 1.0} and counts[test].max() > 1
        model = _core.train(x[train], y[train], algorithm=algorithm, seed=1, n_trees=None if algorithm == "dt" else 8)
        p = model.predict(x[test])
        np.testing.assert_array_equal(p, model.predict(np.column_stack([x[test, 0], np.ones(len(test))])))
