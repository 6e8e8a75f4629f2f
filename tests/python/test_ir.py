"""IR text from Python: to_ir_json, serialize and Model.deserialize."""
import inspect
import json
import re

import numpy as np
import pytest

from kestrune import _core

import ir_documents

ATTRIBUTES = [
    "algorithm", "task", "criterion", "tree_type", "n_trees", "canaries", "max_depth",
    "min_samples_split", "min_samples_leaf", "max_features", "seed", "compute_oob", "bootstrap",
    "oob_score", "learning_rate", "top_gradient_fraction", "other_gradient_fraction", "tree_count",
    "used_feature_count", "used_feature_indices",
]


def noisy_data(seed, n=600, n_features=5):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, n_features))
    x[rng.random(size=x.shape) < 0.15] = np.nan  # missing values in every column
    x[:, 3] = rng.integers(0, 2, size=n)  # a binary column: boolean splits
    score = np.nan_to_num(x[:, 0]) + 0.5 * np.nan_to_num(x[:, 1]) + 0.3 * x[:, 3]
    return x, score + rng.normal(scale=0.3, size=n)


def classifier():
    x, score = noisy_data(1)
    y = np.digitize(score, [-0.5, 0.5]).astype(float) * 2.5  # classes 0, 2.5, 5
    return _core.train(x, y, task="classification", max_depth=6, canaries=1), x


def regressor():
    x, score = noisy_data(2)
    return _core.train(x, score, task="regression", max_depth=7, min_samples_leaf=3), x


def query_rows():
    x, _ = noisy_data(3, n=300)
    x[:7] = np.nan  # whole rows missing
    return x


MODELS = {"classification": classifier, "regression": regressor}


@pytest.fixture(scope="module", params=sorted(MODELS))
def trained(request):
    model, _ = MODELS[request.param]()
    return model


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def strip_strings(text):
    return re.sub(r'"(?:[^"\\]|\\.)*"', '""', text)


@pytest.mark.parametrize("pretty", [False, True])
def test_round_trip_predicts_bit_identically_and_rewrites_the_same_text(trained, pretty):
    text = trained.to_ir_json(pretty=pretty)
    back = _core.Model.deserialize(text)
    assert type(back) is _core.Model
    rows = query_rows()
    assert same_bits(back.predict(rows), trained.predict(rows))
    if trained.task == "classification":
        assert same_bits(back.predict_proba(rows), trained.predict_proba(rows))
    assert back.to_ir_json(pretty=pretty) == text
    assert back.to_ir_json(pretty=not pretty) == trained.to_ir_json(pretty=not pretty)
    for name in ATTRIBUTES:
        assert getattr(back, name) == getattr(trained, name), name


def test_compact_and_pretty_forms(trained):
    compact = trained.to_ir_json()
    pretty = trained.to_ir_json(pretty=True)
    assert trained.serialize() == compact and trained.serialize(pretty=False) == compact
    assert trained.serialize(pretty=True) == pretty
    assert not re.search(r"\s", strip_strings(compact))
    assert json.loads(pretty) == json.loads(compact)
    lines = pretty.split("\n")
    assert lines[0] == "{" and lines[1] == '  "ir_version": "1.0.0",' and lines[-1] == "}"
    assert all(re.match(r"^(  )*\S", line) for line in lines)
    doc = json.loads(compact)
    assert list(doc) == ["ir_version", "format_name", "producer", "model", "input_schema",
                         "output_schema", "inference_options", "preprocessing", "postprocessing",
                         "training_metadata", "integrity"]
    assert doc["model"]["task"] == trained.task


def test_exported_classes_and_leaves_match_the_model():
    model, _ = classifier()
    doc = json.loads(model.to_ir_json())
    assert doc["output_schema"]["class_order"] == [0.0, 2.5, 5.0]
    leaves = [n["leaf"] for n in doc["model"]["trees"][0]["nodes"] if n["kind"] == "leaf"]
    assert {(l["class_index"], l["class_value"]) for l in leaves} <= {(0, 0.0), (1, 2.5), (2, 5.0)}


@pytest.mark.parametrize("method, message", [
    ("to_ir_json", "IR export is not supported for models trained with string class labels."),
    ("serialize", "Serialization is not supported for models trained with string class labels."),
])
@pytest.mark.parametrize("pretty", [False, True])
def test_string_labels_are_refused(method, message, pretty):
    x = ir_documents.SMALL_X
    y = np.where(ir_documents.SMALL_Y > 0, "yes", "no")
    model = _core.train(x, y, canaries=0)
    with pytest.raises(ValueError) as err:
        getattr(model, method)(pretty=pretty)
    assert str(err.value) == message
    assert model.predict(x[:4]).tolist() == ["no", "no", "yes", "yes"]  # object unchanged


def test_deserialized_model_predicts_class_values_without_labels():
    model = ir_documents.small_classifier()
    back = _core.Model.deserialize(model.serialize())
    assert back.predict(ir_documents.SMALL_X[:4]).dtype == np.float64
    assert back.to_ir_json() == model.to_ir_json()  # no labels: export is allowed


@pytest.mark.parametrize("text", ["", "nope", "{", '{"ir_version": "1.0.0"', "[1, 2]", "null"])
def test_text_that_is_not_a_document_is_invalid_json(text):
    with pytest.raises(ValueError) as err:
        _core.Model.deserialize(text)
    assert str(err.value).startswith("Invalid JSON: ") and str(err.value).endswith(".")


def edit(doc, path, value):
    node = doc
    for key in path[:-1]:
        node = node[key]
    node[path[-1]] = value
    return doc


@pytest.mark.parametrize("path, value, message", [
    (("ir_version",), "1.0.1", "Unsupported IR version: 1.0.1."),
    (("format_name",), "other", "Unsupported IR format: other."),
    (("model", "supports_missing"), True,
     "Invalid inference options: missing values are not supported in IR v1."),
    (("training_metadata", "criterion"), "variance",
     "Invalid inference options: unsupported criterion 'variance'."),
])
def test_ir_errors_reach_python_with_their_text(path, value, message):
    doc = edit(ir_documents.export(ir_documents.small_classifier()), path, value)
    with pytest.raises(ValueError) as err:
        ir_documents.load(doc)
    assert str(err.value) == message


def test_dt_document_with_two_trees():
    doc = ir_documents.export(ir_documents.small_classifier())
    doc["model"]["trees"] *= 2
    with pytest.raises(ValueError, match=r"^Expected exactly one tree in the IR, found 2\.$"):
        ir_documents.load(doc)


@pytest.mark.parametrize("call, exc", [
    (lambda m: _core.Model.deserialize(b"{}"), TypeError),
    (lambda m: _core.Model.deserialize(None), TypeError),
    (lambda m: _core.Model.deserialize(), TypeError),
    (lambda m: _core.Model.deserialize("{}", "x"), TypeError),
    (lambda m: _core.Model.deserialize("\ud800"), UnicodeEncodeError),
    (lambda m: m.to_ir_json(pretty=1), TypeError),
    (lambda m: m.serialize(pretty="yes"), TypeError),
    (lambda m: m.to_ir_json(indent=2), TypeError),
])
def test_argument_errors(call, exc):
    model = ir_documents.small_classifier()
    with pytest.raises(exc):
        call(model)


def test_keyword_arguments_and_class_method():
    model = ir_documents.small_classifier()
    assert model.to_ir_json(pretty=np.bool_(True)) == model.to_ir_json(True)
    back = _core.Model.deserialize(serialized=model.serialize())
    assert back.serialize() == model.serialize()
    # Called on an instance, the class method still builds a new Model.
    assert model.deserialize(model.serialize()).serialize() == model.serialize()


@pytest.mark.parametrize("member, signature, text", [
    ("to_ir_json", "(pretty=False)", "to_ir_json($self, pretty=False)"),
    ("serialize", "(pretty=False)", "serialize($self, pretty=False)"),
    ("deserialize", "(serialized)", "deserialize($cls, serialized)"),
])
def test_signatures(member, signature, text):
    model = ir_documents.small_classifier()
    assert str(inspect.signature(getattr(model, member))) == signature
    descriptor = getattr(_core.Model, member)
    assert descriptor.__text_signature__ == text[len(member):]
    assert descriptor.__doc__ is None  # the text signature is the only documentation


def train_or_skip(*args, **kwargs):
    """Trains, skipping the test while the requested learner has not landed in the core."""
    try:
        return _core.train(*args, **kwargs)
    except ValueError as e:
        if "is not available yet" in str(e):
            pytest.skip(str(e))
        raise


@pytest.mark.parametrize("task", ["classification", "regression"])
@pytest.mark.parametrize("options", [
    {"tree_type": "id3"}, {"tree_type": "c45"}, {"tree_type": "oblivious"}, {"tree_type": "randomized"},
    {"split_strategy": "oblique"}, {"algorithm": "rf", "n_trees": 4}, {"algorithm": "gbm", "n_trees": 4},
])
def test_round_trip_of_every_learner(options, task):
    x, score = noisy_data(4)
    y = np.digitize(score, [0.0]).astype(float) if task == "classification" else score
    if options.get("tree_type") in ("id3", "c45") and task == "regression":
        pytest.skip("multiway trees are classification trees")
    model = train_or_skip(x, y, task=task, max_depth=5, canaries=0, **options)
    text = model.serialize()
    back = _core.Model.deserialize(text)
    rows = query_rows()
    assert same_bits(back.predict(rows), model.predict(rows))
    if task == "classification":
        assert same_bits(back.predict_proba(rows), model.predict_proba(rows))
    assert back.serialize() == text
    assert back.serialize(pretty=True) == model.serialize(pretty=True)
    for name in ATTRIBUTES:
        assert getattr(back, name) == getattr(model, name), name


def test_numeric_threshold_on_a_binary_feature_loads_losslessly_or_is_refused():
    model, _ = classifier()  # column 3 is binary
    doc = json.loads(model.to_ir_json())
    node = next(n for n in doc["model"]["trees"][0]["nodes"]
                if n["kind"] == "binary_branch" and n["split"]["split_type"] == "numeric_bin_threshold")
    node["split"].update(feature_index=3, feature_name="f3", threshold_bin=1)
    try:
        loaded = _core.Model.deserialize(json.dumps(doc))
    except ValueError:
        return  # refusing the document is sound
    again = _core.Model.deserialize(loaded.to_ir_json())
    rows = query_rows()
    rows[:, 3] = np.where(np.isnan(rows[:, 3]), np.nan, np.arange(len(rows)) % 2)
    assert same_bits(again.predict(rows), loaded.predict(rows))
