"""OptimizedModel from Python: the same answers as Model, the compiled artifact, pickling,
arguments, threads and fork."""

import copy
import os
import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest

import kestrune


def data(n=600, f=6, task="classification", seed=0, nan=0.0):
    """Rows and targets: two classes, four classes ("multiclass") or values."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, f))
    s = x[:, 0] - 0.8 * x[:, 1] + 0.5 * x[:, 2] * x[:, 3] + 0.3 * np.sin(3 * x[:, 4])
    if nan:
        x[rng.random(x.shape) < nan] = np.nan
    if task == "multiclass":
        return x, np.digitize(s, [-1.0, 0.0, 1.0]).astype(np.int64)
    return (x, (s > 0).astype(np.int64)) if task == "classification" else (x, s)


# Every model kind the runtime lowers: single trees of each shape, forests and boosting.
KINDS = {
    "dt cart": dict(),
    "dt oblivious": dict(tree_type="oblivious"),
    "dt oblique": dict(split_strategy="oblique"),
    "dt id3": dict(tree_type="id3"),
    "dt c45": dict(tree_type="c45"),
    "dt randomized": dict(tree_type="randomized"),
    "rf": dict(algorithm="rf", n_trees=12),
    "rf oblivious": dict(algorithm="rf", n_trees=8, tree_type="oblivious"),
    "gbm": dict(algorithm="gbm", n_trees=25),
    "gbm oblivious": dict(algorithm="gbm", n_trees=15, tree_type="oblivious"),
    "gbm oblique": dict(algorithm="gbm", n_trees=10, split_strategy="oblique"),
}
REGRESSION_KINDS = ["dt cart", "dt oblivious", "dt oblique", "rf", "gbm", "gbm oblivious"]
# Boosting of four classes: softmax, one tree per class and round.
MULTICLASS_KINDS = ["gbm", "gbm oblivious", "gbm oblique"]
CASES = ([(k, "classification") for k in KINDS] + [(k, "regression") for k in REGRESSION_KINDS]
         + [(k, "multiclass") for k in MULTICLASS_KINDS])

_models = {}


def trained(kind, task, nan):
    key = (kind, task, nan)
    if key not in _models:
        x, y = data(task=task, nan=nan)
        _models[key] = kestrune.train(x, y, task="classification" if task == "multiclass" else task, **KINDS[kind])
    return _models[key]


def assert_same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape and a.dtype == b.dtype
    assert np.array_equal(a, b, equal_nan=True), np.max(np.abs(a - b))


@pytest.mark.parametrize("kind, task", CASES, ids=[f"{k} {t}" for k, t in CASES])
@pytest.mark.parametrize("nan", [0.0, 0.1], ids=["complete", "nan"])
def test_predictions_equal_the_model_bit_for_bit(kind, task, nan):
    model = trained(kind, task, nan)
    x, _ = data(n=5000, task=task, seed=1, nan=nan)
    x[:3, 0] = np.inf  # +inf is a value for axis-aligned splits, missing for oblique ones
    x[3:6, 1] = -np.inf
    for cores in (1, 2):
        fast = model.optimize_inference(physical_cores=cores)
        for rows in (x[:1], x[:2], x[:255], x):
            assert_same(fast.predict(rows), model.predict(rows))
            if task != "regression":
                assert_same(fast.predict_proba(rows), model.predict_proba(rows))


def test_every_input_form_predicts_as_the_model():
    pd = pytest.importorskip("pandas")
    x, y = data(nan=0.05)
    names = [f"c{i}" for i in range(x.shape[1])]
    frame = pd.DataFrame(x, columns=names)
    model = kestrune.train(frame, y, algorithm="rf", n_trees=10)
    fast = model.optimize_inference()
    shuffled = frame[names[::-1]]
    for given in (frame, shuffled, {n: frame[n].to_numpy() for n in names}, kestrune.Table(frame), x.tolist()):
        assert_same(fast.predict(given), model.predict(given))
        assert_same(fast.predict_proba(given), model.predict_proba(given))
    binary = (np.random.default_rng(3).random((300, 5)) < 0.3).astype(np.float64)
    sp = pytest.importorskip("scipy.sparse")
    bmodel = kestrune.train(sp.csr_matrix(binary), (binary[:, 0] > 0).astype(np.int64), task="classification")
    bfast = bmodel.optimize_inference()
    assert_same(bfast.predict(sp.csr_matrix(binary)), bmodel.predict(sp.csr_matrix(binary)))


def test_a_table_of_another_width_is_refused_as_by_the_model():
    x, y = data()
    fast = trained("gbm", "classification", 0.0).optimize_inference()
    narrow = kestrune.Table(x[:, :3])
    with pytest.raises(ValueError) as optimized:
        fast.predict(narrow)
    with pytest.raises(ValueError) as plain:
        trained("gbm", "classification", 0.0).predict(narrow)
    assert str(optimized.value) == str(plain.value)


def test_it_answers_for_the_model_it_was_lowered_from():
    model = trained("gbm", "classification", 0.1)
    fast = model.optimize_inference(physical_cores=1)
    for name in ("algorithm", "task", "criterion", "tree_type", "n_trees", "canaries", "max_depth",
                 "min_samples_split", "min_samples_leaf", "max_features", "seed", "compute_oob", "bootstrap",
                 "oob_score", "learning_rate", "top_gradient_fraction", "other_gradient_fraction", "feature_names",
                 "objective", "alpha", "rounds_run", "stop_reason", "tree_count", "used_feature_count",
                 "used_feature_indices"):
        assert getattr(fast, name) == getattr(model, name), name
    assert fast.serialize() == model.serialize()
    assert fast.to_ir_json(pretty=True) == model.to_ir_json(pretty=True)
    assert fast.tree_structure(3) == model.tree_structure(3)
    assert fast.tree_node(0, tree_index=2) == model.tree_node(0, tree_index=2)
    assert fast.physical_cores == 1
    assert repr(fast).startswith("OptimizedModel(algorithm='gbm'") and "threads=1" in repr(fast)


@pytest.mark.parametrize("kind, task", CASES, ids=[f"{k} {t}" for k, t in CASES])
def test_compiled_artifact_and_pickle_round_trips_predict_the_same(kind, task):
    model = trained(kind, task, 0.1)
    fast = model.optimize_inference(physical_cores=2)
    x, _ = data(n=700, task=task, seed=2, nan=0.1)
    blob = fast.serialize_compiled()
    assert isinstance(blob, bytes) and blob[:4] == b"KRCA"
    copies = [kestrune.OptimizedModel.deserialize_compiled(blob),
              kestrune.OptimizedModel.deserialize_compiled(bytearray(blob), physical_cores=1),
              pickle.loads(pickle.dumps(fast)), copy.deepcopy(fast)]
    for other in copies:
        assert type(other) is kestrune.OptimizedModel
        assert other.serialize() == model.serialize()
        assert_same(other.predict(x), model.predict(x))
        assert other.serialize_compiled() == blob
    assert copies[1].physical_cores == 1
    assert pickle.loads(pickle.dumps(fast)).physical_cores == fast.physical_cores


def test_multiclass_boosting_gives_one_probability_per_class():
    model = trained("gbm", "multiclass", 0.1)
    x, _ = data(n=300, task="multiclass", seed=4, nan=0.1)
    fast = model.optimize_inference(physical_cores=2)
    p = np.asarray(fast.predict_proba(x))
    assert p.shape == (300, 4)
    assert np.allclose(p.sum(axis=1), 1.0)
    assert np.array_equal(np.asarray(fast.predict(x)), p.argmax(axis=1))  # labels 0 to 3


def test_categorical_multiclass_boosting_optimizes_and_round_trips():
    rng = np.random.default_rng(8)
    n = 600
    city = rng.choice(["oslo", "lima", "pune", "rome"], n)
    size = rng.standard_normal(n)
    rows = [[c, float(v)] for c, v in zip(city, size)]
    y = np.where(city == "oslo", 2, np.where(size > 0, 1, 0)) + (rng.random(n) < 0.1)
    model = kestrune.train(rows, y, algorithm="gbm", n_trees=8)
    assert type(model) is kestrune.CategoricalModel
    fast = model.optimize_inference(physical_cores=2)
    probe = rows[:7] + [["atlantis", 0.5], [None, float("nan")]]
    p = np.asarray(fast.predict_proba(probe))
    assert p.shape == (9, 4)
    assert_same(p, model.predict_proba(probe))
    assert_same(fast.predict(probe), model.predict(probe))
    back = type(fast).deserialize_compiled(fast.serialize_compiled())
    assert_same(back.predict_proba(probe), p)


def test_string_labels_survive_optimization_and_the_artifact():
    x, y = data()
    labels = np.array(["no", "yes"])[y]
    model = kestrune.train(x, labels, algorithm="gbm", n_trees=10)
    fast = model.optimize_inference()
    back = kestrune.OptimizedModel.deserialize_compiled(fast.serialize_compiled())
    for m in (fast, back, pickle.loads(pickle.dumps(fast))):
        assert list(m.predict(x[:50])) == list(model.predict(x[:50]))
        assert_same(m.predict_proba(x[:50]), model.predict_proba(x[:50]))


def test_missing_features_limits_missing_tests_and_refuses_missing_elsewhere():
    x, y = data(nan=0.0)
    model = kestrune.train(x, y, algorithm="rf", n_trees=10)
    fast = model.optimize_inference(missing_features=[2])
    probe, _ = data(n=200, seed=5)
    probe[::7, 2] = np.nan
    assert_same(fast.predict(probe), model.predict(probe))  # feature 2 may be missing
    used = [f for f in model.used_feature_indices if f != 2]
    probe[4, used[0]] = np.nan
    with pytest.raises(ValueError, match=f"f{used[0]}|{used[0]}") as e:
        fast.predict(probe)
    assert "missing" in str(e.value)
    # The artifact keeps the promise and its check.
    back = kestrune.OptimizedModel.deserialize_compiled(fast.serialize_compiled())
    with pytest.raises(ValueError):
        back.predict(probe)


@pytest.mark.parametrize(
    "kw, error, text",
    [
        (dict(physical_cores=0), ValueError, "Requested 0 physical cores"),
        (dict(physical_cores=-1), ValueError, "physical_cores"),
        (dict(physical_cores="2"), TypeError, "physical_cores"),
        (dict(missing_features="012"), TypeError, "missing_features"),
        (dict(missing_features=[0, -1]), ValueError, "missing_features"),
        (dict(missing_features=[99]), ValueError, "feature index 99"),
        (dict(missing_feature=[1]), TypeError, "missing_features"),
    ],
)
def test_optimize_inference_checks_its_arguments(kw, error, text):
    with pytest.raises(error, match=text):
        trained("dt cart", "classification", 0.0).optimize_inference(**kw)


def test_a_core_count_above_the_machine_is_reduced_and_predict_proba_needs_classification():
    fast = trained("dt cart", "regression", 0.0).optimize_inference(physical_cores=10_000)
    assert 1 <= fast.physical_cores <= os.cpu_count()
    with pytest.raises(ValueError, match="predict_proba is only available for classification models."):
        fast.predict_proba(data()[0])


@pytest.mark.parametrize(
    "blob, error, text",
    [
        (b"KRCA\x01\x00", ValueError, "too short: expected at least 8 bytes, found 6"),
        (b"\x01\x02\x03\x04\x01\x00\x01\x00", ValueError, r"magic bytes: \[1, 2, 3, 4\]"),
        (b"KRCA\x02\x00\x07\x00\xa0", ValueError, "Unsupported compiled artifact version: 2"),
        (b"KRCA\x01\x00\x01\x00", ValueError, "Failed to decode compiled artifact"),
        ("KRCA", TypeError, "serialized"),
    ],
)
def test_deserialize_compiled_refuses_what_is_not_an_artifact(blob, error, text):
    with pytest.raises(error, match=text):
        kestrune.OptimizedModel.deserialize_compiled(blob)


def test_deserialize_compiled_checks_the_core_count_after_reading():
    blob = trained("dt cart", "classification", 0.0).optimize_inference().serialize_compiled()
    with pytest.raises(ValueError, match="Requested 0 physical cores"):
        kestrune.OptimizedModel.deserialize_compiled(blob, physical_cores=0)


def test_it_cannot_be_made_directly():
    with pytest.raises(TypeError):
        kestrune.OptimizedModel()


def test_several_threads_predict_with_one_model_at_once():
    model = trained("rf", "classification", 0.1)
    fast = model.optimize_inference(physical_cores=2)
    x, _ = data(n=3000, seed=7, nan=0.1)
    expected = model.predict_proba(x)
    results, errors = [], []

    def work():
        try:
            for _ in range(5):
                results.append(fast.predict_proba(x))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 20
    for r in results:
        assert_same(r, expected)


CHILD = r"""
import os, sys
import numpy as np
import kestrune
rng = np.random.default_rng(0)
x = rng.standard_normal((5000, 6))
y = (x[:, 0] > 0).astype(np.int64)
fast = kestrune.train(x, y, algorithm="rf", n_trees=8).optimize_inference(physical_cores=2)
before = fast.predict(x)
pid = os.fork()
if pid == 0:
    ok = np.array_equal(fast.predict(x), before)
    os._exit(0 if ok else 3)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def test_a_child_forked_after_the_pool_was_made_still_predicts():
    proc = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
