"""Nulls of data-frame libraries are missing values, exactly like NaN.

pandas' nullable dtypes (Float64, Int64, boolean) hold pandas.NA, which has no float value;
polars and pyarrow hold nulls. A model trained or asked on any of them must equal the one
trained or asked on the same float64 data with NaN in those cells.
"""
import math

import numpy as np
import pytest

import kestrune

RNG = np.random.default_rng(11)
N = 80
A = RNG.normal(size=N).round(2)
B = RNG.integers(0, 5, N).astype(np.float64)
C = RNG.integers(0, 2, N).astype(np.float64)
for column, step in ((A, 7), (B, 5), (C, 9)):
    column[::step] = np.nan
Y = ((np.nan_to_num(A) > 0) ^ (np.nan_to_num(B) > 2)).astype(np.int64)
NAMES = ["a", "b", "c"]


def pandas():
    return pytest.importorskip("pandas")


def float_frame():
    return pandas().DataFrame({"a": A, "b": B, "c": C})


def nullable_frame():
    pd = pandas()
    return pd.DataFrame({
        "a": pd.array([None if math.isnan(v) else v for v in A], dtype="Float64"),
        "b": pd.array([None if math.isnan(v) else int(v) for v in B], dtype="Int64"),
        "c": pd.array([None if math.isnan(v) else bool(v) for v in C], dtype="boolean"),
    })


def polars_frame():
    pl = pytest.importorskip("polars")
    return pl.DataFrame({
        "a": pl.Series([None if math.isnan(v) else v for v in A], dtype=pl.Float64),
        "b": pl.Series([None if math.isnan(v) else int(v) for v in B], dtype=pl.Int64),
        "c": pl.Series([None if math.isnan(v) else bool(v) for v in C], dtype=pl.Boolean),
    })


def pyarrow_table():
    pa = pytest.importorskip("pyarrow")
    return pa.table({
        "a": pa.array([None if math.isnan(v) else v for v in A], type=pa.float64()),
        "b": pa.array([None if math.isnan(v) else int(v) for v in B], type=pa.int64()),
        "c": pa.array([None if math.isnan(v) else bool(v) for v in C], type=pa.bool_()),
    })


def nullable_columns():
    frame = nullable_frame()
    return {name: frame[name] for name in NAMES}


def rows_with_pandas_na():
    pd = pandas()
    return [[pd.NA if math.isnan(v) else v for v in row] for row in np.column_stack([A, B, C])]


NULL_INPUTS = {
    "pandas_nullable": nullable_frame,
    "pandas_nullable_columns_dict": nullable_columns,
    "polars_nulls": polars_frame,
    "pyarrow_nulls": pyarrow_table,
}


@pytest.fixture(scope="module")
def reference():
    model = kestrune.train(float_frame(), Y, canaries=0)
    return model, model.predict(float_frame())


@pytest.mark.parametrize("algorithm", ["dt", "rf"])
@pytest.mark.parametrize("kind", sorted(NULL_INPUTS))
def test_training_on_nulls_equals_training_on_nan(kind, algorithm):
    options = {"canaries": 0, "algorithm": algorithm, **({"n_trees": 5} if algorithm == "rf" else {})}
    expected = kestrune.train(float_frame(), Y, **options).serialize()
    assert kestrune.train(NULL_INPUTS[kind](), Y, **options).serialize() == expected


def test_rows_holding_pandas_na_train_as_nan():
    expected = kestrune.train(np.column_stack([A, B, C]), Y, canaries=0).serialize()
    assert kestrune.train(rows_with_pandas_na(), Y, canaries=0).serialize() == expected


@pytest.mark.parametrize("kind", sorted(NULL_INPUTS))
def test_prediction_on_nulls_equals_prediction_on_nan(reference, kind):
    model, expected = reference
    assert model.predict(NULL_INPUTS[kind]()).tolist() == expected.tolist()
    assert np.array_equal(model.predict_proba(NULL_INPUTS[kind]()), model.predict_proba(float_frame()))


def test_prediction_on_rows_and_single_cells_holding_pandas_na(reference):
    model, expected = reference
    pd = pandas()
    positional = kestrune.train(np.column_stack([A, B, C]), Y, canaries=0)
    assert positional.predict(rows_with_pandas_na()).tolist() == expected.tolist()
    one_row = {"a": pd.NA, "b": 3, "c": pd.NA}
    assert model.predict(one_row).tolist() == model.predict({"a": np.nan, "b": 3.0, "c": np.nan}).tolist()
    for i in (0, 7, 9):  # a series is one row; rows 0, 7 and 9 hold NA
        assert model.predict(nullable_frame().iloc[i]).tolist() == expected[i:i + 1].tolist()
    series = pd.Series([pd.NA, 2, pd.NA], dtype="Int64")
    assert model.predict(series).tolist() == model.predict(np.array([np.nan, 2.0, np.nan])).tolist()


@pytest.mark.parametrize(
    "make_y, task",
    [
        (lambda pd: pd.Series(Y, dtype="Int64"), "classification"),
        (lambda pd: pd.Series(Y.astype(bool), dtype="boolean"), "classification"),
        (lambda pd: pd.Series(Y.astype(float), dtype="Float64"), "regression"),
    ],
)
def test_nullable_target_series_train_like_numpy_targets(make_y, task):
    pd = pandas()
    y = make_y(pd)
    model = kestrune.train(float_frame(), y, canaries=0)
    assert model.task == task
    expected = kestrune.train(float_frame(), Y if task == "classification" else Y.astype(float), task=task,
                              canaries=0)
    assert model.serialize() == expected.serialize()


def test_a_missing_target_is_reported_as_nan():
    pd = pandas()
    y = pd.Series([0.5] * N, dtype="Float64")
    y[3] = pd.NA
    with pytest.raises(ValueError, match=r"^Regression targets must be finite values\. Found NaN at row 3\.$"):
        kestrune.train(float_frame(), y)


def test_other_values_without_a_float_still_fail():
    with pytest.raises(TypeError):
        kestrune.train([[1.0, object()]], [1.0])
