"""Pickling, copying and files: every model travels as its document and comes back
predicting the same bits; string class labels travel with it (output_schema.class_names)."""
import copy
import gzip
import io
import json
import os
import pathlib
import pickle
import pickletools

import numpy as np
import pytest

import kestrune
from kestrune import _core

import ir_documents

RNG = np.random.default_rng(17)
X = RNG.normal(size=(300, 4))
X[RNG.random(size=X.shape) < 0.1] = np.nan  # missing values reach every split kind
X[:, 2] = RNG.integers(0, 2, size=300)  # a binary column: boolean splits
SCORE = np.nan_to_num(X[:, 0]) - np.nan_to_num(X[:, 1]) + 0.8 * X[:, 2]
Y3 = np.digitize(SCORE, [-0.6, 0.6]).astype(float)  # three classes
WORDS = np.array(["low", "caf\u00e9 \u4e2d", ""])  # non-ASCII and empty labels
QUERY = np.vstack([X[:40], np.full((2, 4), np.nan)])

KINDS = {
    "cart_classification": dict(y=Y3, task="classification"),
    "cart_regression": dict(y=SCORE, task="regression"),
    "id3_multiway": dict(y=Y3, task="classification", tree_type="id3"),
    "oblivious_classification": dict(y=Y3, task="classification", tree_type="oblivious"),
    "oblivious_regression": dict(y=SCORE, task="regression", tree_type="oblivious"),
    "oblique_regression": dict(y=SCORE, task="regression", split_strategy="oblique"),
    "forest_classification": dict(y=Y3, task="classification", algorithm="rf", n_trees=4),
    "forest_regression": dict(y=SCORE, task="regression", algorithm="rf", n_trees=4),
    "boosting_classification": dict(y=(SCORE > 0) * 1.0, task="classification", algorithm="gbm", n_trees=5),
    "boosting_regression": dict(y=SCORE, task="regression", algorithm="gbm", n_trees=5),
    "labels_tree": dict(y=WORDS[Y3.astype(int)]),
    "labels_forest": dict(y=WORDS[Y3.astype(int)], algorithm="rf", n_trees=4),
    "labels_boosting": dict(y=np.where(SCORE > 0, "yes", "no"), algorithm="gbm", n_trees=5),
    "boosting_multiclass": dict(y=Y3, task="classification", algorithm="gbm", n_trees=4),
    "boosting_multiclass_oblivious": dict(y=Y3, task="classification", algorithm="gbm", n_trees=4,
                                          tree_type="oblivious"),
    "labels_boosting_multiclass": dict(y=WORDS[Y3.astype(int)], algorithm="gbm", n_trees=4),
    # Documents of objectives train() does not take yet: a squared-error model relabelled.
    "boosting_poisson": dict(y=SCORE, task="regression", algorithm="gbm", n_trees=5, objective=("poisson", None)),
    "boosting_quantile": dict(y=SCORE, task="regression", algorithm="gbm", n_trees=5, objective=("quantile", 0.25),
                              settings=dict(l2_regularization=0.5, max_leaves=6)),
    "feature_names": dict(y=Y3, task="classification", names=["age", "h\u00f6he", "flag", "x y"]),
}


def train(kind):
    options = dict(KINDS[kind])
    y, names = options.pop("y"), options.pop("names", None)
    objective, settings = options.pop("objective", None), options.pop("settings", {})
    x = {name: X[:, i] for i, name in enumerate(names)} if names else X
    model = _core.train(x, y, max_depth=4, canaries=0, **options)
    if objective:
        model = ir_documents.load(ir_documents.as_objective(ir_documents.export(model), *objective, **settings))
    return model


@pytest.fixture(scope="module", params=sorted(KINDS))
def model(request):
    return train(request.param)


def query(model):
    if model.feature_names:
        return {name: QUERY[:, i] for i, name in enumerate(model.feature_names)}
    return QUERY


def assert_same_model(back, model):
    assert type(back) is _core.Model
    assert back.serialize() == model.serialize()
    assert back.feature_names == model.feature_names
    x = query(model)
    a, b = model.predict(x), back.predict(x)
    assert a.dtype == b.dtype and a.tolist() == b.tolist()
    if a.dtype == np.float64:
        assert a.tobytes() == b.tobytes()
    if model.task == "classification":
        assert back.predict_proba(x).tobytes() == model.predict_proba(x).tobytes()


def joblib_round_trip(m, compress):
    joblib = pytest.importorskip("joblib")
    buffer = io.BytesIO()
    joblib.dump(m, buffer, compress=compress)
    buffer.seek(0)
    return joblib.load(buffer)


def file_round_trip(m, tmp_path, name):
    m.save(tmp_path / name)
    return kestrune.Model.load(str(tmp_path / name))


ROUND_TRIPS = {
    "pickle_default": lambda m, tmp: pickle.loads(pickle.dumps(m)),
    "pickle_protocol_0": lambda m, tmp: pickle.loads(pickle.dumps(m, protocol=0)),
    "pickle_highest": lambda m, tmp: pickle.loads(pickle.dumps(m, protocol=pickle.HIGHEST_PROTOCOL)),
    "copy": lambda m, tmp: copy.copy(m),
    "deepcopy": lambda m, tmp: copy.deepcopy(m),
    "deepcopy_in_a_list": lambda m, tmp: copy.deepcopy([m, m])[1],
    "joblib": lambda m, tmp: joblib_round_trip(m, 0),
    "joblib_compressed": lambda m, tmp: joblib_round_trip(m, 3),
    "file": lambda m, tmp: file_round_trip(m, tmp, "model.json"),
    "file_gzip": lambda m, tmp: file_round_trip(m, tmp, "model.json.gz"),
    "bytes": lambda m, tmp: _core.Model.deserialize(m.serialize().encode()),
    "bytearray_pretty": lambda m, tmp: _core.Model.deserialize(bytearray(m.serialize(pretty=True).encode())),
    "memoryview": lambda m, tmp: _core.Model.deserialize(memoryview(m.serialize().encode())),
}


@pytest.mark.parametrize("way", sorted(ROUND_TRIPS))
def test_round_trips_give_the_same_model(model, way, tmp_path):
    assert_same_model(ROUND_TRIPS[way](model, tmp_path), model)


def test_a_pickle_names_only_the_document_reader(model):
    """Unpickling a model calls Model.deserialize on the document and nothing else."""
    data = pickle.dumps(model, protocol=pickle.HIGHEST_PROTOCOL)
    strings = [arg for op, arg, _ in pickletools.genops(data) if isinstance(arg, str)]
    globals_ = [op.name for op, _, _ in pickletools.genops(data) if "GLOBAL" in op.name or op.name == "INST"]
    assert globals_ == ["STACK_GLOBAL", "STACK_GLOBAL"]
    assert strings[:5] == ["builtins", "getattr", "kestrune._core", "Model", "deserialize"]
    assert strings[5] == model.serialize()
    assert model.__reduce__() == (_core.Model.deserialize, (model.serialize(),))


def test_a_tampered_pickle_meets_the_validating_reader():
    model = train("cart_classification")
    doc = json.loads(model.serialize())
    doc["model"]["trees"][0]["nodes"][0]["node_id"] = 99

    class Tampered:  # pickles exactly as a Model whose document was edited
        def __reduce__(self):
            return _core.Model.deserialize, (json.dumps(doc),)

    with pytest.raises(ValueError, match="^Invalid tree node: "):
        pickle.loads(pickle.dumps(Tampered()))


def test_an_uninitialised_model_does_not_pickle():
    with pytest.raises(TypeError, match="not initialized"):
        pickle.dumps(_core.Model.__new__(_core.Model))


# ---- string class labels ----

def test_string_labels_are_written_as_class_names():
    model = train("labels_forest")
    doc = json.loads(model.serialize())
    assert doc["output_schema"]["class_order"] == [0.0, 1.0, 2.0]
    assert doc["output_schema"]["class_names"] == list(dict.fromkeys(KINDS["labels_forest"]["y"].tolist()))
    assert list(doc["output_schema"])[-1] == "class_names"
    back = _core.Model.deserialize(model.serialize())
    assert back.predict(QUERY).tolist() == model.predict(QUERY).tolist()
    assert set(back.predict(QUERY).tolist()) <= set(WORDS.tolist())
    # Readers that do not know the member predict the class values.
    del doc["output_schema"]["class_names"]
    plain = _core.Model.deserialize(json.dumps(doc))
    assert plain.predict(QUERY).dtype == np.float64
    names = json.loads(model.serialize())["output_schema"]["class_names"]
    assert [names[int(v)] for v in plain.predict(QUERY)] == model.predict(QUERY).tolist()
    assert json.loads(train("cart_classification").serialize())["output_schema"]["class_names"] is None


def edit(doc, change):
    doc = json.loads(json.dumps(doc))
    change(doc)
    return doc


def set_names(names):
    return lambda d: d["output_schema"].__setitem__("class_names", names)


def on_regression(d):
    regression = json.loads(train("cart_regression").serialize())
    regression["output_schema"]["class_names"] = d["output_schema"]["class_names"]
    d.clear()
    d.update(regression)


def shifted_classes(d):
    # Class values 1 and 2 instead of 0 and 1 (boosted leaves hold scores, not classes).
    d["output_schema"]["class_order"] = [1.0, 2.0]
    d["postprocessing"]["steps"][0]["labels"] = [1.0, 2.0]
    d["training_metadata"]["class_labels"] = [1.0, 2.0]


@pytest.mark.parametrize("change, message", [
    (set_names(["no"]), "Invalid inference options: output_schema.class_names lists 1 names for 2 classes."),
    (set_names(["no", "yes", "x"]), "Invalid inference options: output_schema.class_names lists 3 names for 2 classes."),
    (set_names(["yes", "yes"]), "Invalid inference options: output_schema.class_names repeats the name 'yes'."),
    (set_names(["no", 1]), "Invalid JSON: expected a string at $.output_schema.class_names[1]."),
    (set_names("no"), "Invalid JSON: expected an array at $.output_schema.class_names."),
    (set_names({"no": 0}), "Invalid JSON: expected an array at $.output_schema.class_names."),
    (set_names(["no", "\udc00"]), "Invalid JSON: string is not valid UTF-8 at offset "),
    (on_regression, "Invalid inference options: output_schema.class_names is given for a regression model."),
    (shifted_classes, "Invalid inference options: output_schema.class_names needs the class values 0, 1, 2, ... in "
                      "class order, but class 0 has the value 1."),
])
def test_hostile_class_names_are_refused(change, message):
    doc = edit(json.loads(train("labels_boosting").serialize()), change)
    with pytest.raises(ValueError) as err:
        _core.Model.deserialize(json.dumps(doc))
    assert str(err.value).startswith(message)


def test_null_class_names_give_class_values():
    doc = edit(json.loads(train("labels_boosting").serialize()), set_names(None))
    assert _core.Model.deserialize(json.dumps(doc)).predict(QUERY).dtype == np.float64


# ---- files ----

@pytest.mark.parametrize("name, gzipped", [("m.json", False), ("m.kestrune", False), ("m.json.gz", True),
                                           ("M.JSON.GZ", True), ("m.gz", True)])
@pytest.mark.parametrize("as_type", [str, pathlib.Path, os.fsencode])
def test_save_writes_the_document_gzipped_by_suffix(tmp_path, name, gzipped, as_type):
    model = train("labels_tree")
    path = as_type(os.path.join(tmp_path, name))
    assert model.save(path) is None
    data = (tmp_path / name).read_bytes()
    assert (data[:2] == b"\x1f\x8b") == gzipped
    assert (gzip.decompress(data) if gzipped else data) == model.serialize().encode()
    model.save(path)
    assert (tmp_path / name).read_bytes() == data  # the same model writes the same file
    assert_same_model(_core.Model.load(path), model)


def test_load_reads_gzip_by_content_and_a_byte_order_mark(tmp_path):
    model = train("cart_regression")
    (tmp_path / "zipped.json").write_bytes(gzip.compress(model.serialize().encode()))
    (tmp_path / "bom.json").write_bytes(b"\xef\xbb\xbf" + model.serialize(pretty=True).encode())
    for name in ("zipped.json", "bom.json"):
        assert_same_model(kestrune.Model.load(tmp_path / name), model)


def truncated_gzip(text):
    data = gzip.compress(text.encode())
    return data[:len(data) // 2]


BAD_FILES = {
    "empty.json": (lambda text: b"", "Invalid JSON: "),
    "words.json": (lambda text: b"not a model", "Invalid JSON: "),
    "other.json": (lambda text: b'{"a": [1, 2]}', "Invalid JSON: missing member 'ir_version' at $."),
    "truncated.json": (lambda text: text[:len(text) // 2].encode(), "Invalid JSON: "),
    "latin1.json": (lambda text: text.replace('"cart"', '"c\u00e4rt"').encode("latin-1"),
                    "Invalid JSON: string is not valid UTF-8 at offset "),
    "plain.json.gz": (lambda text: text.encode(), "not a valid gzip file"),
    "truncated.json.gz": (truncated_gzip, "not a valid gzip file"),
    "garbage.json.gz": (lambda text: b"\x1f\x8b" + bytes(range(256)) * 4, "not a valid gzip file"),
    "zipped_junk.json.gz": (lambda text: gzip.compress(b"\x00\xff junk"), "Invalid JSON: "),
    "pickle.json": (lambda text: pickle.dumps([1, 2]), "Invalid JSON: "),
}


@pytest.mark.parametrize("name", sorted(BAD_FILES))
def test_bad_files_raise_value_error_naming_the_file(tmp_path, name):
    make, message = BAD_FILES[name]
    path = tmp_path / name
    path.write_bytes(make(train("cart_regression").serialize()))
    with pytest.raises(ValueError) as err:
        _core.Model.load(path)
    assert str(err.value).startswith(f"Cannot read a model from '{path}': ")
    assert message in str(err.value)


@pytest.mark.parametrize("call, exc, message", [
    (lambda m, tmp: m.save(3), TypeError, "argument 'path': expected a str or os.PathLike object, not 'int'"),
    (lambda m, tmp: _core.Model.load(None), TypeError, "argument 'path': expected a str or os.PathLike object, "
                                                       "not 'NoneType'"),
    (lambda m, tmp: _core.Model.load(tmp / "missing.json"), FileNotFoundError, "missing.json"),
    (lambda m, tmp: m.save(tmp / "no_such_dir" / "m.json"), FileNotFoundError, "no_such_dir"),
    (lambda m, tmp: _core.Model.deserialize(3), TypeError,
     "argument 'serialized': 'int' object cannot be converted to 'str' or 'bytes'"),
    (lambda m, tmp: _core.Model.deserialize(memoryview(m.serialize().encode())[::2]), TypeError,
     "argument 'serialized': a memoryview must be contiguous"),
])
def test_argument_errors(tmp_path, call, exc, message):
    with pytest.raises(exc) as err:
        call(train("cart_regression"), tmp_path)
    assert message in str(err.value)
