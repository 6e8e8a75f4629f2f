import inspect
import subprocess
import sys

import pytest

from kestrune import _core

MODEL_CLASSES = ["Model", "OptimizedModel", "CategoricalModel", "CategoricalOptimizedModel"]


def test_all_lists_the_six_names_in_order():
    assert _core.__all__ == MODEL_CLASSES + ["Table", "train"]
    for name in _core.__all__:
        assert hasattr(_core, name)


@pytest.mark.parametrize("name", MODEL_CLASSES)
def test_model_classes_cannot_be_instantiated(name):
    with pytest.raises(TypeError):
        getattr(_core, name)()


@pytest.mark.parametrize(
    "obj, text",
    [
        (_core.Model.predict, "($self, x)"),
        (_core.Model.predict_proba, "($self, x)"),
        (_core.Table, "(x, y=None, canaries=2, bins=None, sample_weight=None)"),
    ],
)
def test_text_signatures(obj, text):
    # The signature line stays the text signature; the docstring follows it (test_docs.py).
    assert obj.__text_signature__ == text
    assert obj.__doc__


def test_train_signature_has_every_parameter_with_its_default():
    sig = inspect.signature(_core.train)
    expected = {
        "x": inspect.Parameter.empty, "y": None, "algorithm": "dt", "task": "auto", "tree_type": "cart",
        "split_strategy": "axis_aligned", "builder": "greedy", "criterion": "auto", "canaries": 2,
        "bins": None, "histogram_bins": None, "physical_cores": None, "max_depth": None,
        "min_samples_split": None, "min_samples_leaf": None, "lookahead_depth": 1, "lookahead_top_k": 8,
        "lookahead_weight": 1.0, "beam_width": 4, "n_trees": None, "max_features": None, "seed": None,
        "compute_oob": False, "learning_rate": None, "bootstrap": False, "top_gradient_fraction": None,
        "other_gradient_fraction": None, "missing_value_strategy": None, "filter": None,
        "categorical_strategy": None, "categorical_features": None, "target_smoothing": 20.0,
        "verbose": False, "callback": None, "objective": None, "alpha": None, "l2_regularization": None,
        "min_child_weight": None, "min_gain_to_split": None, "max_leaves": None, "sample_weight": None,
        "class_weight": None, "min_weight_fraction_leaf": None, "eval_set": None, "eval_sample_weight": None,
        "eval_names": None, "eval_metric": None, "early_stopping_rounds": None, "validation_fraction": None,
        "canary_patience": 1,
    }
    assert list(sig.parameters) == list(expected)
    for name, param in sig.parameters.items():
        assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert param.default == expected[name], name
    assert not _core.train.__doc__


def test_table_and_bound_method_signatures():
    assert str(inspect.signature(_core.Table)) == "(x, y=None, canaries=2, bins=None, sample_weight=None)"
    model = _core.train([[0.0], [1.0]], [0.0, 1.0])
    assert str(inspect.signature(model.predict)) == "(x)"
    assert str(inspect.signature(model.predict_proba)) == "(x)"


@pytest.mark.parametrize(
    "call",
    [
        lambda: _core.train(),
        lambda: _core.train([[0.0]], [0.0], bogus=1),
        lambda: _core.train([[0.0]], [0.0], x=[[1.0]]),
        lambda: _core.train(*([None] * 41)),
    ],
)
def test_argument_binding_errors_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_model_attributes_are_read_only():
    model = _core.train([[0.0], [1.0]], [0.0, 1.0])
    with pytest.raises(AttributeError):
        model.algorithm = "rf"


def test_import_loads_no_dataframe_library():
    code = (
        "import sys, kestrune\n"
        "bad = [m for m in ('pandas', 'polars', 'pyarrow', 'scipy', 'sklearn') if m in sys.modules]\n"
        "print(bad)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


@pytest.mark.parametrize(
    "use",
    [
        lambda m, t: m.algorithm,
        lambda m, t: m.used_feature_indices,
        lambda m, t: m.predict([[1.0]]),
        lambda m, t: m.predict_proba([[1.0]]),
        lambda m, t: t.n_rows,
        lambda m, t: _core.train(t),
        lambda m, t: _core.Table(t),
        lambda m, t: _core.train([[1.0]], [1.0]).predict(t),
    ],
)
def test_objects_made_without_initialisation_raise_instead_of_crashing(use):
    model = _core.Model.__new__(_core.Model)
    table = _core.Table.__new__(_core.Table)
    with pytest.raises(TypeError, match="object is not initialized"):
        use(model, table)


def test_reinitialising_a_table_leaves_it_unchanged():
    t = _core.Table([[1.0, 2.0]])
    t.__init__([[1.0], [2.0], [3.0]])
    assert (t.n_rows, t.n_features) == (1, 2)


def test_method_descriptors_check_their_receiver():
    with pytest.raises(TypeError):
        _core.Model.predict(3, [[1.0]])
    model = _core.train([[0.0], [1.0]], [0.0, 1.0])
    assert _core.Model.predict(model, [[1.0]]).tolist() == model.predict(x=[[1.0]]).tolist()
    with pytest.raises(TypeError):
        model.predict()
    with pytest.raises(TypeError):
        model.predict([[1.0]], [[2.0]])
    with pytest.raises(TypeError):
        model.predict(x=[[1.0]], y=1)
    with pytest.raises(TypeError):
        model.predict([[1.0]], x=[[1.0]])
