"""Documents of boosted models of every objective, from Python.

Multiclass (softmax) models are trained here. Poisson, absolute_error and quantile models
and the boosting tree settings are documents relabelled from a trained squared-error model
(ir_documents.as_objective) until train() takes the objective itself; the C++ suite
(test_ir_boosting.cpp) trains every objective and tree type.
"""
import json
import pickle

import numpy as np
import pytest

from kestrune import _core

import ir_documents

RNG = np.random.default_rng(41)
X = RNG.normal(size=(500, 4))
X[RNG.random(size=X.shape) < 0.1] = np.nan
X[:, 2] = RNG.integers(0, 2, size=500)  # a binary column: boolean splits
SCORE = np.nan_to_num(X[:, 0]) + 0.6 * np.nan_to_num(X[:, 1]) + 0.8 * X[:, 2]
QUERY = np.vstack([X[:80], np.full((2, 4), np.nan)])
SOFTMAX = "sum_tree_outputs_then_softmax"


def bands(k):
    return np.digitize(SCORE, np.quantile(SCORE, np.linspace(0, 1, k + 1)[1:-1])).astype(float)


MULTICLASS = {
    "softmax3_cart": dict(y=bands(3)),
    "softmax3_randomized": dict(y=bands(3), tree_type="randomized"),
    "softmax10_oblivious": dict(y=bands(10), tree_type="oblivious"),
    "softmax3_labels": dict(y=np.array(["low", "mid", "h\u00f6h"])[bands(3).astype(int)]),
}


def train_multiclass(name):
    options = dict(MULTICLASS[name])
    y = options.pop("y")
    return _core.train(X, y, task="classification", algorithm="gbm", n_trees=4, max_depth=3, canaries=0, seed=3,
                       **options)


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("name", sorted(MULTICLASS))
def test_multiclass_document_round_trips(name):
    model = train_multiclass(name)
    text = model.serialize()
    doc = json.loads(text)
    k = len(doc["output_schema"]["class_order"])
    aggregation = doc["model"]["aggregation"]
    assert aggregation["kind"] == SOFTMAX and doc["model"]["num_outputs"] == k
    assert aggregation["base_score"] is None and len(aggregation["base_scores"]) == k
    trees = len(doc["model"]["trees"])
    assert trees == model.tree_count and trees % k == 0 and trees >= k
    assert aggregation["tree_classes"] == [i % k for i in range(trees)]
    assert doc["training_metadata"]["objective"] == "softmax" and "alpha" not in doc["training_metadata"]
    back = _core.Model.deserialize(text)
    assert back.serialize() == text
    assert back.serialize(pretty=True) == model.serialize(pretty=True)
    assert same_bits(back.predict(QUERY), model.predict(QUERY))
    proba = model.predict_proba(QUERY)
    assert proba.shape == (len(QUERY), k)
    assert same_bits(back.predict_proba(QUERY), proba)
    assert same_bits(pickle.loads(pickle.dumps(model)).predict_proba(QUERY), proba)


@pytest.fixture(scope="module")
def squared_error():
    return _core.train(X, SCORE, task="regression", algorithm="gbm", n_trees=5, max_depth=3, canaries=0, seed=3)


OBJECTIVES = {
    "poisson": ("poisson", None, {}),
    "absolute_error": ("absolute_error", None, {}),
    "quantile": ("quantile", 0.3, {}),
    "quantile_with_settings": ("quantile", 0.9, dict(l2_regularization=0.0, min_child_weight=2.5,
                                                    min_gain_to_split=0.125, max_leaves=7)),
    "poisson_with_settings": ("poisson", None, dict(l2_regularization=3.0, max_leaves=2)),
    "squared_error_with_settings": ("squared_error", None, dict(min_child_weight=0.0)),
}


@pytest.mark.parametrize("name", sorted(OBJECTIVES))
def test_objective_document_round_trips(squared_error, name):
    objective, alpha, settings = OBJECTIVES[name]
    doc = ir_documents.as_objective(ir_documents.export(squared_error), objective, alpha, **settings)
    model = ir_documents.load(doc)
    text = model.serialize()
    assert json.loads(text) == doc
    assert _core.Model.deserialize(text).serialize() == text
    assert pickle.loads(pickle.dumps(model)).serialize() == text
    raw = squared_error.predict(QUERY)
    if objective == "poisson":  # the same raw scores, through exp
        np.testing.assert_allclose(model.predict(QUERY), np.exp(raw), rtol=1e-15)
    else:
        assert same_bits(model.predict(QUERY), raw)


def test_documents_of_todays_models_carry_no_new_member(squared_error):
    binary = _core.train(X, (SCORE > 0) * 1.0, task="classification", algorithm="gbm", n_trees=3, canaries=0)
    for model in (squared_error, binary):
        text = model.serialize()
        for member in ("base_scores", "tree_classes") + ir_documents.BOOSTING_SETTINGS:
            assert f'"{member}"' not in text


# ---- hostile edits of the new members ----

def aggregation(doc):
    return doc["model"]["aggregation"]


def metadata(doc):
    return doc["training_metadata"]


def set_in(get, **values):
    return lambda doc: get(doc).update(values)


HOSTILE = {
    "unknown_kind": ("softmax", set_in(aggregation, kind="sum_tree_outputs_then_tanh"),
                     r"^Unsupported aggregation kind: sum_tree_outputs_then_tanh\.$"),
    "regression_kind": ("softmax", set_in(aggregation, kind="sum_tree_outputs_then_exp"),
                        r"^Invalid aggregation: kind 'sum_tree_outputs_then_exp' does not fit a gbm classification "
                        r"model\.$"),
    "unknown_objective": ("poisson", set_in(metadata, objective="gamma"), r"^Unsupported objective: gamma\.$"),
    "softmax_for_regression": ("poisson", set_in(metadata, objective="softmax"),
                               r"^Invalid training metadata: objective 'softmax' does not fit a regression model\.$"),
    "poisson_without_exp": ("poisson", set_in(aggregation, kind="sum_tree_outputs"),
                            r"^Invalid training metadata: objective 'poisson' does not fit aggregation kind "
                            r"'sum_tree_outputs'\.$"),
    "alpha_above_one": ("quantile", set_in(metadata, alpha=1.5),
                        r"^Invalid training metadata: alpha must lie in \(0, 1\), found 1\.5\.$"),
    "alpha_for_poisson": ("poisson", set_in(metadata, alpha=0.5),
                          r"^Invalid training metadata: alpha is given for objective 'poisson'\.$"),
    "negative_l2": ("poisson", set_in(metadata, l2_regularization=-1.0),
                    r"^Invalid training metadata: l2_regularization must be finite and not negative, found -1\.$"),
    "one_leaf": ("quantile", set_in(metadata, max_leaves=1),
                 r"^Invalid training metadata: max_leaves must be at least 2, found 1\.$"),
    "one_output": ("softmax", set_in(lambda d: d["model"], num_outputs=1),
                   r"^Invalid aggregation: model\.num_outputs is 1 for a model of 3 outputs\.$"),
    "base_score_too": ("softmax", set_in(aggregation, base_score=0.0),
                       r"^Invalid aggregation: base_score must be null for softmax, whose base_scores has one per "
                       r"class\.$"),
    "no_base_scores": ("softmax", lambda d: aggregation(d).pop("base_scores"),
                       r"^Invalid aggregation: softmax needs base_scores, one per class\.$"),
    "base_scores_short": ("softmax", lambda d: aggregation(d)["base_scores"].pop(),
                          r"^Invalid aggregation: base_scores lists 2 scores for 3 classes\.$"),
    "base_score_null": ("softmax", lambda d: aggregation(d)["base_scores"].__setitem__(0, None),
                        r"^Invalid JSON: expected a number, found null at \$\.model\.aggregation\.base_scores\[0\]\.$"),
    "tree_classes_text": ("softmax", set_in(aggregation, tree_classes="0,1,2"),
                          r"^Invalid JSON: expected an array at \$\.model\.aggregation\.tree_classes\.$"),
    "tree_classes_reordered": ("softmax", lambda d: aggregation(d)["tree_classes"].sort(),
                               r"^Invalid aggregation: tree_classes\[1\] is 0, but tree 1 belongs to class 1\.$"),
    "tree_classes_short": ("softmax", lambda d: aggregation(d)["tree_classes"].pop(),
                           r"^Invalid aggregation: tree_classes lists \d+ classes for \d+ trees\.$"),
    "partial_round": ("softmax", lambda d: [d["model"]["trees"].pop(), aggregation(d)["tree_weights"].pop(),
                                            aggregation(d)["tree_classes"].pop()],
                      r"^Invalid aggregation: \d+ trees are not whole rounds of 3 classes\.$"),
    "fourth_class": ("softmax", lambda d: [d["output_schema"]["class_order"].append(9.0),
                                           d["model"].update(num_outputs=4)],
                     r"^Invalid aggregation: base_scores lists 3 scores for 4 classes\.$"),
    "base_scores_for_poisson": ("poisson", set_in(aggregation, base_scores=[0.0]),
                                r"^Invalid aggregation: base_scores is given for a model of one output\.$"),
    "objective_of_a_forest": ("forest", set_in(metadata, objective="poisson"),
                              r"^Invalid training metadata: objective is given for a rf model\.$"),
    "forest_as_boosting": ("forest", set_in(aggregation, kind="sum_tree_outputs"),
                           r"^Invalid aggregation: kind 'sum_tree_outputs' does not fit a rf regression model\.$"),
}


@pytest.fixture(scope="module")
def sources(squared_error):
    base = ir_documents.export(squared_error)
    forest = _core.train(X, SCORE, task="regression", algorithm="rf", n_trees=3, max_depth=3, canaries=0, seed=3)
    return {"softmax": ir_documents.export(train_multiclass("softmax3_cart")),
            "poisson": ir_documents.as_objective(base, "poisson"),
            "quantile": ir_documents.as_objective(base, "quantile", 0.5),
            "forest": ir_documents.export(forest)}


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_edits_are_refused_with_their_message(sources, name):
    source, edit, message = HOSTILE[name]
    doc = json.loads(json.dumps(sources[source]))
    ir_documents.load(doc)  # the unedited source reads
    edit(doc)
    with pytest.raises(ValueError, match=message):
        ir_documents.load(doc)
