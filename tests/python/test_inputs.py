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
    [[[0.0, "a"]], [["1.5"]], [[[1.0]]], 5, {"a": [1.0]}],
)
def test_unconvertible_training_values_raise_type_error(x):
    with pytest.raises(TypeError):
        _core.train(x, [0.0])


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
