"""Messages for the common mistakes: misspelt keywords, out-of-range counts, string targets."""
import inspect

import numpy as np
import pytest

import kestrune
from kestrune import _core
from kestrune._messages import unexpected_keywords

X = np.array([[0.0, 5.0], [1.0, 3.0], [2.0, 1.0], [3.0, 4.0]] * 5)
Y = np.array([0, 0, 1, 1] * 5)
U64_MAX = 2**64 - 1


@pytest.fixture(scope="module")
def model():
    return kestrune.train(X, Y, canaries=0)


def message_of(exc_type, call):
    with pytest.raises(exc_type) as info:
        call()
    text = str(info.value)
    assert "\n" not in text
    return text


# --- misspelt and unknown keywords -------------------------------------------------------

@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"max_dept": 3}, "train() got an unexpected keyword argument 'max_dept'. Did you mean 'max_depth'?"),
        ({"Max_Depth": 3}, "train() got an unexpected keyword argument 'Max_Depth'. Did you mean 'max_depth'?"),
        ({"n_tree": 3}, "train() got an unexpected keyword argument 'n_tree'. Did you mean 'n_trees'?"),
        ({"canary": 1}, "train() got an unexpected keyword argument 'canary'. Did you mean 'canaries'?"),
        ({"callbak": print}, "train() got an unexpected keyword argument 'callbak'. Did you mean 'callback'?"),
        # names other libraries use for the same option
        ({"n_estimators": 10}, "train() got an unexpected keyword argument 'n_estimators'. Did you mean 'n_trees'?"),
        ({"random_state": 0}, "train() got an unexpected keyword argument 'random_state'. Did you mean 'seed'?"),
        ({"n_jobs": 2}, "train() got an unexpected keyword argument 'n_jobs'. Did you mean 'physical_cores'?"),
        ({"eta": 0.3}, "train() got an unexpected keyword argument 'eta'. Did you mean 'learning_rate'?"),
        ({"num_leaves": 31}, "train() got an unexpected keyword argument 'num_leaves'. Did you mean 'max_leaves'?"),
        ({"reg_lambda": 1.0},
         "train() got an unexpected keyword argument 'reg_lambda'. Did you mean 'l2_regularization'?"),
        ({"loss": "quantile"}, "train() got an unexpected keyword argument 'loss'. Did you mean 'objective'?"),
        ({"zzz": 1}, "train() got an unexpected keyword argument 'zzz'"),
        ({"max_dept": 3, "zzz": 1, "seeds": 2},
         "train() got unexpected keyword arguments 'max_dept' (did you mean 'max_depth'?), 'zzz', "
         "'seeds' (did you mean 'seed'?)"),
    ],
)
def test_unknown_train_keywords_are_named_in_one_line(kwargs, message):
    assert message_of(TypeError, lambda: kestrune.train(X, Y, **kwargs)) == message


def test_unknown_keyword_message_does_not_dump_the_data():
    big = np.zeros((5000, 3))
    text = message_of(TypeError, lambda: kestrune.train(big, np.zeros(5000), max_dept=3))
    assert len(text) < 120


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.predict(X=X), "predict() got an unexpected keyword argument 'X'. Did you mean 'x'?"),
        (lambda m: m.predict_proba(rows=X), "predict_proba() got an unexpected keyword argument 'rows'"),
        (lambda m: m.serialize(prety=True), "serialize() got an unexpected keyword argument 'prety'. Did you mean 'pretty'?"),
        (lambda m: m.tree_node(node_idx=0),
         "tree_node() got an unexpected keyword argument 'node_idx'. Did you mean 'node_index'?"),
        (lambda m: m.tree_structure(index=0),
         "tree_structure() got an unexpected keyword argument 'index'. Did you mean 'tree_index'?"),
        (lambda m: m.to_dataframe(tree_idx=0),
         "to_dataframe() got an unexpected keyword argument 'tree_idx'. Did you mean 'tree_index'?"),
        (lambda m: _core.Model.deserialize(serialised="{}"),
         "deserialize() got an unexpected keyword argument 'serialised'. Did you mean 'serialized'?"),
        (lambda m: kestrune.Table(X, Y, canary=1),
         "Table() got an unexpected keyword argument 'canary'. Did you mean 'canaries'?"),
        (lambda m: kestrune.Table(X, bin=4, canaries=0, zz=1),
         "Table() got unexpected keyword arguments 'bin' (did you mean 'bins'?), 'zz'"),
    ],
)
def test_unknown_method_keywords_are_named_in_one_line(model, call, message):
    assert message_of(TypeError, lambda: call(model)) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: kestrune.Table(),
        lambda: kestrune.Table(X, Y, 2, None, 5),
        lambda: kestrune.Table(X, x=X),
        lambda: kestrune.train(),
        lambda: kestrune.train(X, Y, y=Y),
    ],
)
def test_other_binding_errors_stay_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_table_binds_positional_and_keyword_arguments():
    by_position = kestrune.Table(X, Y.astype(float), 1, 8)
    by_keyword = kestrune.Table(bins=8, canaries=1, y=Y.astype(float), x=X)
    assert (by_position.n_rows, by_position.canaries) == (by_keyword.n_rows, by_keyword.canaries) == (20, 1)
    assert kestrune.Table(X).canaries == 0


def test_unexpected_keywords_helper_needs_a_name():
    with pytest.raises(ValueError):
        unexpected_keywords("f", [], ["a"])


# --- counts out of the unsigned range ----------------------------------------------------

UNSIGNED_OPTIONS = ["max_depth", "min_samples_split", "min_samples_leaf", "physical_cores", "n_trees", "seed",
                    "canaries", "lookahead_depth", "lookahead_top_k", "beam_width"]


@pytest.mark.parametrize("name", UNSIGNED_OPTIONS)
@pytest.mark.parametrize(
    "value, tail",
    [
        (-1, " must be a non-negative integer. Received -1."),
        (np.int64(-3), " must be a non-negative integer. Received -3."),
        (2**64, f" must be at most {U64_MAX}. Received {2**64}."),
    ],
)
def test_out_of_range_counts_name_the_option(name, value, tail):
    assert message_of(ValueError, lambda: kestrune.train(X, Y, **{name: value})) == name + tail


def test_an_integer_too_long_to_print_is_still_named():
    assert message_of(ValueError, lambda: kestrune.train(X, Y, seed=10**5000)) == f"seed must be at most {U64_MAX}."


@pytest.mark.parametrize("name, value", [("seed", U64_MAX), ("n_trees", 1), ("canaries", 0), ("max_depth", 1)])
def test_counts_at_the_ends_of_the_range_pass(name, value):
    kestrune.train(X, Y, algorithm="rf" if name == "n_trees" else "dt", **{name: value})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: kestrune.Table(X, Y.astype(float), canaries=-2), "canaries must be a non-negative integer. Received -2."),
        (lambda m: m.tree_node(-1), "node_index must be a non-negative integer. Received -1."),
        (lambda m: m.tree_leaf(0, tree_index=-1), "tree_index must be a non-negative integer. Received -1."),
        (lambda m: m.tree_structure(2**70), f"tree_index must be at most {U64_MAX}. Received {2**70}."),
    ],
)
def test_out_of_range_method_arguments_name_the_argument(model, call, message):
    assert message_of(ValueError, lambda: call(model)) == message


# --- string targets ----------------------------------------------------------------------

REGRESSION_ON_STRINGS = ("task='regression' needs numeric targets, but y holds strings (class labels); use "
                         "task='classification' or task='auto'.")


def string_targets():
    labels = ["no", "yes", "no", "yes"] * 5
    kinds = {"numpy": np.array(labels), "numpy_object": np.array(labels, dtype=object)}
    try:
        import pandas as pd
        kinds["pandas"] = pd.Series(labels)
    except ImportError:
        pass
    try:
        import pyarrow as pa
        kinds["pyarrow"] = pa.array(labels)
    except ImportError:
        pass
    return kinds


@pytest.mark.parametrize("kind", sorted(string_targets()))
def test_string_targets_refuse_regression(kind):
    y = string_targets()[kind]
    assert message_of(ValueError, lambda: kestrune.train(X, y, task="regression")) == REGRESSION_ON_STRINGS
    for task in ("auto", "classification"):
        assert set(kestrune.train(X, y, task=task).predict(X).tolist()) <= {"no", "yes"}


def test_string_targets_refuse_regression_with_sparse_features():
    sparse = pytest.importorskip("scipy.sparse")
    x = sparse.csr_matrix((X > 1.5).astype(float))
    y = string_targets()["numpy"]
    assert message_of(ValueError, lambda: kestrune.train(x, y, task="regression")) == REGRESSION_ON_STRINGS


@pytest.mark.parametrize("y", [["no", "yes"] * 10, ("no", "yes") * 10, [0.0, "1"] * 10])
def test_plain_lists_of_strings_say_how_to_pass_labels(y):
    text = message_of(TypeError, lambda: kestrune.train(X, y, task="classification"))
    assert text.startswith("y is a plain list of strings, which is read as numbers;")


def test_a_plain_list_failing_for_another_reason_keeps_its_error():
    with pytest.raises(TypeError) as info:
        kestrune.train(X, [object()] * 20)
    assert not str(info.value).startswith("y is")


# --- what the Python train hands to the extension ----------------------------------------

class RecordingCore:
    """Stands in for the extension module: records the call train() makes."""

    def __init__(self):
        self.calls = []

    def train(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "model"


@pytest.fixture
def recording_core(monkeypatch):
    import kestrune._train as train_module
    core = RecordingCore()
    monkeypatch.setattr(train_module, "_core", core)
    known = list(inspect.signature(_core.train).parameters) + ["future_option"]
    monkeypatch.setattr(train_module, "_CORE_PARAMETERS", frozenset(known))
    return core


def test_train_passes_every_option_on_by_keyword(recording_core):
    assert kestrune.train(X, Y, "rf", max_depth=3, seed=np.uint64(5)) == "model"
    ((args, kwargs),) = recording_core.calls
    assert args[0] is X and args[1] is Y
    assert kwargs["algorithm"] == "rf" and kwargs["max_depth"] == 3 and kwargs["seed"] == np.uint64(5)
    assert kwargs["canaries"] == 2 and kwargs["target_smoothing"] == 20.0
    assert "verbose" not in kwargs and "callback" not in kwargs  # off: the extension's own default


@pytest.mark.parametrize("kwargs", [{"verbose": True}, {"verbose": 0}, {"verbose": -1},
                                    {"callback": print}, {"callback": 3}])
def test_progress_options_pass_through_unchanged_when_set(recording_core, kwargs):
    kestrune.train(X, Y, **kwargs)
    ((_, sent),) = recording_core.calls
    (name, value), = kwargs.items()
    assert sent[name] is value  # the extension checks them and names them in its messages


def test_keywords_the_extension_takes_pass_through(recording_core):
    kestrune.train(X, Y, future_option=7)
    assert recording_core.calls[0][1]["future_option"] == 7
    with pytest.raises(TypeError, match="unexpected keyword argument 'future_optoin'. Did you mean 'future_option'"):
        kestrune.train(X, Y, future_optoin=7)
