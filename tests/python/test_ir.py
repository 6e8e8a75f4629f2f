"""IR text from Python: to_ir_json, serialize and Model.deserialize."""
import inspect
import json
import re

import numpy as np
import pytest

import kestrune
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


@pytest.mark.parametrize("pretty", [False, True])
def test_string_labels_travel_in_the_document(pretty):
    x = ir_documents.SMALL_X
    y = np.where(ir_documents.SMALL_Y > 0, "yes", "no")
    model = _core.train(x, y, canaries=0)
    text = model.to_ir_json(pretty=pretty)
    assert model.serialize(pretty=pretty) == text
    doc = json.loads(text)
    assert doc["output_schema"]["class_order"] == [0.0, 1.0]
    assert doc["output_schema"]["class_names"] == ["no", "yes"]
    back = _core.Model.deserialize(text)
    assert back.predict(x[:4]).tolist() == ["no", "no", "yes", "yes"]
    assert back.to_ir_json(pretty=pretty) == text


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


def weighted_classifier_document():
    """small_classifier()'s document as training with row weights writes it: every row of
    class 1 weighs 0.25, so the split's rows {12, 12} weigh {12.0, 3.0}."""
    doc = ir_documents.export(ir_documents.small_classifier())
    for node in doc["model"]["trees"][0]["nodes"]:
        zeros, ones = node["stats"]["class_counts"]
        node["stats"]["weight"] = zeros + ones * 0.25
        node["stats"]["class_weights"] = [float(zeros), ones * 0.25]
        if node["kind"] == "binary_branch":
            node["prediction"] = ir_documents.class_leaf(0)  # the heavier class
    # Probabilities from class weights need a reader that knows them.
    doc["ir_version"] = "1.1.0"
    doc["integrity"]["compatibility"]["minimum_runtime_version"] = "1.1.0"
    return doc


@pytest.mark.parametrize("pretty", [False, True])
def test_weighted_document_round_trips_byte_identically(pretty):
    doc = weighted_classifier_document()
    text = ir_documents.load(doc).to_ir_json(pretty=pretty)
    assert json.loads(text) == doc
    assert ir_documents.load(json.loads(text)).to_ir_json(pretty=pretty) == text
    assert '"variance":null,"weight":15.0,"class_weights":[12.0,3.0]}' in ir_documents.load(doc).to_ir_json()


def test_weighted_training_writes_weights_and_the_version_its_reader_needs():
    x = np.array([[0.0], [1.0], [2.0], [3.0]] * 10)
    y = np.array([0, 0, 1, 1] * 10)
    w = np.linspace(0.5, 2.0, len(y))
    classifier = json.loads(kestrune.train(x, y, canaries=0, sample_weight=w).to_ir_json())
    regressor = json.loads(kestrune.train(x, y * 1.5, canaries=0, sample_weight=w).to_ir_json())
    plain = json.loads(kestrune.train(x, y, canaries=0).to_ir_json())
    assert (classifier["ir_version"], regressor["ir_version"], plain["ir_version"]) == ("1.1.0", "1.0.0", "1.0.0")
    root = next(n["stats"] for n in classifier["model"]["trees"][0]["nodes"] if n["depth"] == 0)
    assert root["weight"] == pytest.approx(w.sum()) and root["class_weights"] == pytest.approx(
        [w[y == 0].sum(), w[y == 1].sum()])
    assert "weight" in regressor["model"]["trees"][0]["nodes"][0]["stats"]
    assert "weight" not in plain["model"]["trees"][0]["nodes"][0]["stats"]


def weighted_regressor_document():
    """small_regressor()'s document with every row weighing 0.75."""
    doc = ir_documents.export(ir_documents.small_regressor())
    for node in doc["model"]["trees"][0]["nodes"]:
        node["stats"]["weight"] = node["stats"]["sample_count"] * 0.75
    return doc


@pytest.mark.parametrize("make", [weighted_classifier_document, weighted_regressor_document])
def test_weighted_models_compile_and_their_artifact_keeps_the_document(make):
    model = ir_documents.load(make())
    fast = model.optimize_inference(physical_cores=1)
    blob = fast.serialize_compiled()
    back = type(fast).deserialize_compiled(blob)
    assert back.serialize() == model.serialize()
    assert '"weight":' in back.serialize() and back.serialize_compiled() == blob
    x = np.vstack([ir_documents.SMALL_X, [[np.nan, np.nan]]])
    assert np.array_equal(np.asarray(back.predict(x)), np.asarray(model.predict(x)))


def first_leaf_stats(doc):
    return next(n["stats"] for n in doc["model"]["trees"][0]["nodes"] if n["kind"] == "leaf")


def split_node(doc):
    return next(n for n in doc["model"]["trees"][0]["nodes"] if n["kind"] == "binary_branch")


def unweigh_last_node(doc):
    stats = doc["model"]["trees"][0]["nodes"][-1]["stats"]  # the first node read decides
    del stats["weight"], stats["class_weights"]


@pytest.mark.parametrize("edit, message", [
    (unweigh_last_node, "records no weights while other nodes of the model do."),
    (lambda d: first_leaf_stats(d).update(weight=-1.0), "must be finite and not negative, found -1."),
    (lambda d: first_leaf_stats(d).update(class_weights=[1.0]), "have 1 entries, expected 2."),
    (lambda d: first_leaf_stats(d).update(class_weights=[1.0, None]), "expected a number, found null at"),
    (lambda d: split_node(d).update(prediction=ir_documents.class_leaf(1)),
     "is not the class its class weights predict (0)."),
])
def test_malformed_weights_are_refused_with_their_text(edit, message):
    doc = weighted_classifier_document()
    edit(doc)
    with pytest.raises(ValueError) as err:
        ir_documents.load(doc)
    assert message in str(err.value)


def test_dt_document_with_two_trees():
    doc = ir_documents.export(ir_documents.small_classifier())
    doc["model"]["trees"] *= 2
    with pytest.raises(ValueError, match=r"^Expected exactly one tree in the IR, found 2\.$"):
        ir_documents.load(doc)


@pytest.mark.parametrize("call, exc", [
    (lambda m: _core.Model.deserialize(b"{}"), ValueError),  # bytes are read as UTF-8 text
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
    assert descriptor.__doc__  # the docstring follows the text signature (test_docs.py)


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


# ---- import checks on every model kind ----

def trained_kinds():
    """Every model kind with a split-bearing tree, trained on data whose column 3 is binary."""
    x, score = noisy_data(5)
    two = (score > 0).astype(float)
    three = np.digitize(score, [-0.5, 0.5]).astype(float)
    return {
        "dt": _core.train(x, three, task="classification", max_depth=5, canaries=0),
        "dt_oblivious": _core.train(x, three, task="classification", tree_type="oblivious", max_depth=4, canaries=0),
        "dt_id3": _core.train(x, three, task="classification", tree_type="id3", max_depth=4, canaries=0),
        "rf": _core.train(x, three, task="classification", algorithm="rf", n_trees=3, max_depth=5, seed=1),
        "rf_oblivious": _core.train(x, three, task="classification", algorithm="rf", n_trees=3,
                                    tree_type="oblivious", max_depth=4, seed=1),
        "rf_regression": _core.train(x, score, task="regression", algorithm="rf", n_trees=3, max_depth=5, seed=1,
                                     max_features="all"),
        "gbm": _core.train(x, two, task="classification", algorithm="gbm", n_trees=3, max_depth=3, canaries=0),
        "gbm_regression": _core.train(x, score, task="regression", algorithm="gbm", n_trees=3, max_depth=3,
                                      canaries=0),
        "gbm_oblivious": _core.train(x, score, task="regression", algorithm="gbm", n_trees=3, tree_type="oblivious",
                                     max_depth=3, canaries=0),
    }


KINDS = trained_kinds()
CLASSIFIERS = sorted(k for k, m in KINDS.items() if m.task == "classification")


def nodes_of(tree):
    """Every node record of a tree with its stats: nodes, or oblivious leaves."""
    return tree["nodes"] if tree["representation"] == "node_tree" else tree["leaves"]


def last_tree(doc):
    return doc["model"]["trees"][-1]


def numeric_split_on_binary_feature(doc):
    tree = last_tree(doc)
    splits = ([n["split"] for n in tree["nodes"] if n["kind"] == "binary_branch"]
              if tree["representation"] == "node_tree" else [level["split"] for level in tree["levels"]])
    splits = [s for s in splits if s["split_type"] == "numeric_bin_threshold"]
    if not splits:
        return None
    splits[0].update(feature_index=3, feature_name="f3", threshold_bin=1)
    return r"^Invalid tree node: numeric threshold 1 of .* tests binary feature 3\.$"


def class_counts_overflow(doc):
    stats = next(n["stats"] for n in nodes_of(last_tree(doc)) if n["stats"]["class_counts"])
    stats["class_counts"] = [2**63] * 2 + [0] * (len(stats["class_counts"]) - 2)
    return r"^Invalid tree node: class counts of .* add up to more than 18446744073709551615\.$"


def class_against_counts(payload):
    """Gives the first node whose `payload` ("leaf", or a split's "prediction") has counts a
    class other than the one they predict."""
    def edit(doc):
        for n in nodes_of(last_tree(doc)):
            answer, counts = n.get(payload), n["stats"]["class_counts"]
            if answer and counts and sum(counts) > 0:
                other = (counts.index(max(counts)) + 1) % len(counts)
                answer.update(class_index=other, class_value=doc["output_schema"]["class_order"][other])
                return rf"^Invalid tree node: class index {other} of .* is not the class its counts predict \(\d+\)\.$"
        return None
    return edit


def has_class_leaves(model):
    return model.task == "classification" and model.algorithm != "gbm"


EDITS = {  # edit, and the models it applies to
    "binary_threshold": (numeric_split_on_binary_feature, lambda m: m.tree_type != "id3"),
    "class_counts_overflow": (class_counts_overflow, has_class_leaves),
    "leaf_class_against_counts": (class_against_counts("leaf"), has_class_leaves),
    "split_class_against_counts": (class_against_counts("prediction"),
                                   lambda m: has_class_leaves(m) and m.tree_type not in ("id3", "oblivious")),
}


@pytest.mark.parametrize("kind, edit", [
    (kind, edit) for kind in sorted(KINDS) for edit, (_, applies) in EDITS.items() if applies(KINDS[kind])
])
def test_every_import_check_runs_on_every_member_of_every_kind(kind, edit):
    doc = json.loads(KINDS[kind].to_ir_json())
    ir_documents.load(doc)
    pattern = EDITS[edit][0](doc)
    assert pattern, f"{kind} has no tree to edit for {edit}"
    with pytest.raises(ValueError, match=pattern):
        ir_documents.load(doc)


# A bin threshold on a binary feature was refused in a single tree but loaded in a forest,
# whose probabilities then changed after a round trip.
def test_forest_with_a_numeric_threshold_on_a_binary_feature_is_refused():
    doc = json.loads(KINDS["rf"].to_ir_json())
    for tree in doc["model"]["trees"]:
        for n in tree["nodes"]:
            if n["kind"] == "binary_branch" and n["split"]["split_type"] == "boolean_test":
                s = n["split"]
                n["split"] = {"split_type": "numeric_bin_threshold", "feature_index": s["feature_index"],
                              "feature_name": s["feature_name"], "operator": "<=", "threshold_bin": 1,
                              "threshold_upper_bound": None, "comparison_dtype": "uint16",
                              "missing_direction": s["missing_direction"]}
    with pytest.raises(ValueError, match="tests binary feature 3"):
        ir_documents.load(doc)


# ---- probability rows of documents that load ----

def expect_distributions_that_agree_with_predict(model, rows):
    proba, pred = model.predict_proba(rows), model.predict(rows)
    labels = np.array(json.loads(model.to_ir_json())["output_schema"]["class_order"])
    assert np.isfinite(proba).all()
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    position = np.searchsorted(labels, pred)
    assert (labels[position] == pred).all()
    chosen = proba[np.arange(len(rows)), position]
    assert (chosen == proba.max(axis=1)).all()  # boosting predicts its second class on an even split
    if model.algorithm != "gbm":
        assert (position == proba.argmax(axis=1)).all()


def set_counts(value):
    def edit(doc):
        for tree in doc["model"]["trees"]:
            for n in nodes_of(tree):
                counts = n["stats"]["class_counts"]
                n["stats"]["class_counts"] = value(counts) if counts is not None else None
    return edit


@pytest.mark.parametrize("counts, edit", [
    ("as_written", lambda doc: None),
    ("absent", set_counts(lambda c: None)),
    ("zero", set_counts(lambda c: [0] * len(c))),
    ("huge", set_counts(lambda c: [k * (2**63 // max(sum(c), 1)) + (k > 0) for k in c])),  # sums near 2^63
])
@pytest.mark.parametrize("kind", CLASSIFIERS)
def test_probability_rows_are_distributions_that_agree_with_predict(kind, counts, edit):
    doc = json.loads(KINDS[kind].to_ir_json())
    edit(doc)
    model = ir_documents.load(doc)
    expect_distributions_that_agree_with_predict(model, query_rows())


def test_a_row_stopping_at_a_split_without_counts_takes_the_split_prediction():
    # With no class counts left in the document, the split's "prediction" payload is all
    # that says which class a row stopping there gets; predict and predict_proba follow it.
    doc = json.loads(KINDS["dt"].to_ir_json())
    set_counts(lambda c: None)(doc)
    tree = doc["model"]["trees"][0]
    root = next(n for n in tree["nodes"] if n["node_id"] == tree["root_node_id"])
    root["split"]["missing_direction"] = "node"
    labels = doc["output_schema"]["class_order"]
    for k in (1, 2):
        root["prediction"].update(class_index=k, class_value=labels[k])
        model = ir_documents.load(doc)
        row = np.full((1, 5), np.nan)
        assert model.predict(row)[0] == labels[k]
        assert model.predict_proba(row)[0].tolist() == [1.0 if i == k else 0.0 for i in range(len(labels))]


# ---- JSON text ----

@pytest.mark.parametrize("number", ["99e307", "1.8e308", "-1.8e308", "1.7976931348623159e308"])
def test_numbers_beyond_the_float_range_are_invalid_json(number):
    text = KINDS["gbm_regression"].to_ir_json()
    doc = json.loads(text)
    leaf = next(n["leaf"] for n in last_tree(doc)["nodes"] if n["kind"] == "leaf")
    marker = json.dumps(leaf, separators=(",", ":"))
    assert marker in text
    edited = text.replace(marker, marker.replace(json.dumps(leaf["value"]), number, 1), 1)
    with pytest.raises(ValueError, match=rf"^Invalid JSON: number {re.escape(number)} does not fit a 64-bit "
                                         rf"float at offset \d+\.$"):
        _core.Model.deserialize(edited)


def test_floats_written_by_python_read_back_bit_for_bit():
    rng = np.random.default_rng(8)
    values = rng.integers(0, 2**64, size=5000, dtype=np.uint64).view(np.float64)
    weights = values[np.isfinite(values)].tolist() + [5e-324, -0.0, 1.7976931348623157e308, 0.1, 1e23]
    doc = json.loads(KINDS["gbm_regression"].to_ir_json())
    tree = doc["model"]["trees"][0]
    for n in tree["nodes"]:  # outputs of 0: any weights keep the sum of outputs finite
        n["leaf" if n["kind"] == "leaf" else "prediction"]["value"] = 0.0
    doc["model"]["trees"] = [tree] * len(weights)
    doc["model"]["aggregation"]["tree_weights"] = weights
    back = json.loads(ir_documents.load(doc).to_ir_json())["model"]["aggregation"]["tree_weights"]
    assert np.array(back).tobytes() == np.array(weights).tobytes()


@pytest.mark.parametrize("where", ["top", "model", "node", "unknown member"])
def test_duplicate_members_are_invalid_json(where):
    text = KINDS["dt"].to_ir_json()
    edits = {
        "top": ('{"ir_version":"1.0.0",', '{"ir_version":"1.0.0","ir_version":"1.0.0",',
                "'ir_version' at $"),
        "model": ('"algorithm":"dt",', '"algorithm":"rf","algorithm":"dt",', "'algorithm' at $.model"),
        "node": ('"kind":"leaf",', '"kind":"leaf","kind":"leaf",', "'kind' at $.model.trees[0].nodes[0]"),
        "unknown member": ('{"ir_version"', '{"note":[{"a":1,"a":2}],"ir_version"', "'a' at $.note[0]"),
    }
    old, new, named = edits[where]
    with pytest.raises(ValueError) as err:
        _core.Model.deserialize(text.replace(old, new, 1))
    assert str(err.value) == f"Invalid JSON: duplicate member {named}."
