"""Argument conversion, parsing and the order of the checks of train()."""
import math

import numpy as np
import pytest

from kestrune import _core

X = [[0.0, 5.0], [1.0, 3.0], [2.0, 1.0], [3.0, 4.0]]
Y = [0.0, 0.0, 1.0, 1.0]
BINS_TAIL = "Expected 'auto' or an integer between 1 and 128."


def raises(exc, message, **kwargs):
    with pytest.raises(exc) as info:
        _core.train(X, Y, **kwargs)
    assert str(info.value) == message
    return info


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"algorithm": "DT"}, "Unsupported algorithm 'DT'. Expected one of: dt, rf, gbm"),
        ({"task": "Auto"}, "Unsupported task 'Auto'. Expected one of: regression, classification, auto"),
        ({"tree_type": "tree"}, "Unsupported tree_type 'tree'. Expected one of: id3, c45, cart, randomized, oblivious"),
        ({"split_strategy": "axis"}, "Unsupported split_strategy 'axis'. Expected one of: axis_aligned, oblique"),
        ({"builder": "greed"}, "Unsupported builder 'greed'. Expected one of: greedy, lookahead, beam, optimal"),
        ({"criterion": "mse"}, "Unsupported criterion 'mse'. Expected one of: auto, gini, entropy, mean, median"),
        ({"categorical_strategy": "ordinal"},
         "Unsupported categorical_strategy 'ordinal'. Expected one of: dummy, target, fisher."),
        ({"missing_value_strategy": "best"},
         "Unsupported missing_value_strategy 'best'. Expected 'heuristic' or 'optimal'."),
        ({"max_features": "half"},
         "Unsupported max_features 'half'. Expected one of: auto, all, sqrt, third, or a positive integer"),
    ],
)
def test_unsupported_text_values(kwargs, message):
    raises(ValueError, message, **kwargs)


@pytest.mark.parametrize(
    "bins, exc, message",
    [
        (0, ValueError, "Invalid bins value 0. " + BINS_TAIL),
        (129, ValueError, "Invalid bins value 129. " + BINS_TAIL),
        (2**63, ValueError, "Invalid bins value 9223372036854775808. " + BINS_TAIL),
        (2**64, TypeError, "Unsupported bins value. " + BINS_TAIL),
        (-1, TypeError, "Unsupported bins value. " + BINS_TAIL),
        (2.5, TypeError, "Unsupported bins value. " + BINS_TAIL),
        ("max", ValueError, "Unsupported bins value 'max'. " + BINS_TAIL),
        ("Auto", ValueError, "Unsupported bins value 'Auto'. " + BINS_TAIL),
    ],
)
@pytest.mark.parametrize("name", ["bins", "histogram_bins"])
def test_bins_errors(name, bins, exc, message):
    raises(exc, message, **{name: bins})


@pytest.mark.parametrize("bins", [1, 128, "auto", None, True, np.int64(16)])
@pytest.mark.parametrize("name", ["bins", "histogram_bins"])
def test_bins_accepted(name, bins):
    _core.train(X, Y, **{name: bins})


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (0, ValueError, "filter must be a positive integer when provided as an int."),
        (1.0, ValueError, "filter must be a finite float in [0, 1) when provided as a float."),
        (-0.5, ValueError, "filter must be a finite float in [0, 1) when provided as a float."),
        (-3, ValueError, "filter must be a finite float in [0, 1) when provided as a float."),
        (math.nan, ValueError, "filter must be a finite float in [0, 1) when provided as a float."),
        (math.inf, ValueError, "filter must be a finite float in [0, 1) when provided as a float."),
        ("x", TypeError, "filter must be a positive integer, a float in [0, 1), or None."),
        ([1], TypeError, "filter must be a positive integer, a float in [0, 1), or None."),
    ],
)
def test_filter_errors(value, exc, message):
    raises(exc, message, filter=value)


@pytest.mark.parametrize("value", [None, 1, 3, 0.0, 0.25, 0.999, True])
def test_filter_accepted(value):
    _core.train(X, Y, filter=value)


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (-1, ValueError, "Unsupported max_features value. Expected one of: auto, all, sqrt, third, or a positive integer"),
        (0.5, ValueError, "Unsupported max_features value. Expected one of: auto, all, sqrt, third, or a positive integer"),
        ([2], ValueError, "Unsupported max_features value. Expected one of: auto, all, sqrt, third, or a positive integer"),
    ],
)
def test_max_features_errors(value, exc, message):
    raises(exc, message, max_features=value)


@pytest.mark.parametrize("value", [None, "auto", "all", "sqrt", "third", 0, 1, 7])
def test_max_features_accepted_by_boosting(value):
    _core.train(X, Y, algorithm="gbm", n_trees=2, max_features=value)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"max_depth": 0}, "max_depth must be at least 1."),
        ({"min_samples_split": 0}, "min_samples_split must be at least 1."),
        ({"min_samples_leaf": 0}, "min_samples_leaf must be at least 1."),
        ({"lookahead_depth": 0}, "lookahead_depth must be at least 1."),
        ({"lookahead_top_k": 0}, "lookahead_top_k must be at least 1."),
        ({"beam_width": 0}, "beam_width must be at least 1."),
        ({"lookahead_weight": -1.0}, "lookahead_weight must be a finite value greater than or equal to 0."),
        ({"lookahead_weight": math.nan}, "lookahead_weight must be a finite value greater than or equal to 0."),
        ({"lookahead_weight": math.inf}, "lookahead_weight must be a finite value greater than or equal to 0."),
        ({"learning_rate": 0.0}, "learning_rate must be a finite value greater than 0."),
        ({"learning_rate": -0.0}, "learning_rate must be a finite value greater than 0."),
        ({"learning_rate": math.inf}, "learning_rate must be a finite value greater than 0."),
        ({"top_gradient_fraction": 1.5},
         "top_gradient_fraction must be a finite value in the interval (0, 1]. Received 1.5."),
        ({"top_gradient_fraction": 0.0},
         "top_gradient_fraction must be a finite value in the interval (0, 1]. Received 0.0."),
        ({"other_gradient_fraction": math.nan},
         "other_gradient_fraction must be a finite value in the interval [0, 1). Received nan."),
        ({"other_gradient_fraction": 1.0},
         "other_gradient_fraction must be a finite value in the interval [0, 1). Received 1.0."),
    ],
)
def test_numeric_parameter_messages(kwargs, message):
    raises(ValueError, message, **kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"lookahead_weight": -0.0},
        {"lookahead_weight": 0},
        {"algorithm": "gbm", "top_gradient_fraction": 1.0, "other_gradient_fraction": 0.0},
        {"algorithm": "gbm", "learning_rate": 0.5},
        {"max_depth": 1, "min_samples_split": 1, "min_samples_leaf": 1},
    ],
)
def test_numeric_parameters_accepted(kwargs):
    _core.train(X, Y, **kwargs)


@pytest.mark.parametrize(
    "name, value",
    [
        ("algorithm", 1), ("task", None), ("criterion", b"gini"), ("canaries", 1.5), ("canaries", "2"),
        ("physical_cores", 2.0), ("max_depth", "3"), ("lookahead_depth", None), ("lookahead_weight", "1"),
        ("n_trees", 1.0), ("seed", "7"), ("compute_oob", 1), ("bootstrap", None), ("learning_rate", "0.1"),
        ("categorical_strategy", 3), ("target_smoothing", None),
    ],
)
def test_conversion_type_errors_name_the_argument(name, value):
    with pytest.raises(TypeError) as info:
        _core.train(X, Y, **{name: value})
    assert str(info.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize("name", ["canaries", "physical_cores", "max_depth", "beam_width", "seed", "n_trees"])
def test_negative_unsigned_values_raise_value_errors_naming_the_option(name):
    # Python's own OverflowError ("can't convert negative int to unsigned") named nothing.
    raises(ValueError, f"{name} must be a non-negative integer. Received -1.", **{name: -1})


def test_conversion_happens_before_any_parsing():
    # task is invalid text, but canaries cannot even be converted: the conversion error wins.
    with pytest.raises(TypeError, match="argument 'canaries'"):
        _core.train(X, Y, task="bogus", canaries="two")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        # step 1 (task) before step 3 (bins)
        ({"task": "bogus", "bins": 0}, "Unsupported task 'bogus'. Expected one of: regression, classification, auto"),
        # step 2 (categorical strategy) before step 3 (bins)
        ({"categorical_strategy": "x", "bins": 0},
         "Unsupported categorical_strategy 'x'. Expected one of: dummy, target, fisher."),
        # bins before algorithm
        ({"bins": 0, "algorithm": "x"}, "Invalid bins value 0. " + BINS_TAIL),
        # algorithm, tree_type, split_strategy, builder, criterion in that order
        ({"tree_type": "x", "algorithm": "y"}, "Unsupported algorithm 'y'. Expected one of: dt, rf, gbm"),
        ({"criterion": "x", "builder": "y"}, "Unsupported builder 'y'. Expected one of: greedy, lookahead, beam, optimal"),
        # criterion before the counts
        ({"criterion": "x", "max_depth": 0}, "Unsupported criterion 'x'. Expected one of: auto, gini, entropy, mean, median"),
        ({"min_samples_leaf": 0, "min_samples_split": 0}, "min_samples_split must be at least 1."),
        ({"beam_width": 0, "lookahead_weight": -1.0},
         "lookahead_weight must be a finite value greater than or equal to 0."),
        ({"max_features": "x", "beam_width": 0}, "beam_width must be at least 1."),
        ({"filter": 0, "max_features": -1},
         "Unsupported max_features value. Expected one of: auto, all, sqrt, third, or a positive integer"),
        ({"learning_rate": 0.0, "filter": 0}, "filter must be a positive integer when provided as an int."),
        ({"top_gradient_fraction": 2.0, "other_gradient_fraction": 2.0},
         "top_gradient_fraction must be a finite value in the interval (0, 1]. Received 2.0."),
        ({"missing_value_strategy": "x", "other_gradient_fraction": 2.0},
         "other_gradient_fraction must be a finite value in the interval [0, 1). Received 2.0."),
        ({"histogram_bins": 0, "missing_value_strategy": "x"},
         "Unsupported missing_value_strategy 'x'. Expected 'heuristic' or 'optimal'."),
    ],
)
def test_first_failing_step_decides(kwargs, message):
    raises(ValueError, message, **kwargs)


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ({"x1": "optimal"}, ValueError,
         "Invalid missing_value_strategy feature key 'x1'. Expected names like 'f0' or 'col_1'."),
        ({"f": "optimal"}, ValueError,
         "Invalid missing_value_strategy feature key 'f'. Expected names like 'f0' or 'col_1'."),
        ({"f-1": "optimal"}, ValueError,
         "Invalid missing_value_strategy feature key 'f-1'. Expected names like 'f0' or 'col_1'."),
        ({"f+": "optimal"}, ValueError,
         "Invalid missing_value_strategy feature key 'f+'. Expected names like 'f0' or 'col_1'."),
        ({"f1 ": "optimal"}, ValueError,
         "Invalid missing_value_strategy feature key 'f1 '. Expected names like 'f0' or 'col_1'."),
        ({"": "optimal"}, ValueError,
         "Invalid missing_value_strategy feature key ''. Expected names like 'f0' or 'col_1'."),
        ({"f18446744073709551616": "optimal"}, ValueError,
         "Invalid missing_value_strategy feature key 'f18446744073709551616'. Expected names like 'f0' or 'col_1'."),
        ({"f0": "best"}, ValueError, "Unsupported missing_value_strategy 'best'. Expected 'heuristic' or 'optimal'."),
        (["optimal"], TypeError,
         "missing_value_strategy must be 'heuristic', 'optimal', or a dict like {'col_1': 'optimal'}."),
        (1, TypeError,
         "missing_value_strategy must be 'heuristic', 'optimal', or a dict like {'col_1': 'optimal'}."),
    ],
)
def test_missing_value_strategy_errors(value, exc, message):
    raises(exc, message, missing_value_strategy=value)


@pytest.mark.parametrize("value", [{1: "optimal"}, {"f0": 1}])
def test_missing_value_strategy_non_text_key_or_value(value):
    with pytest.raises(TypeError):
        _core.train(X, Y, missing_value_strategy=value)


# X has 2 features and 2 canaries: 6 binned columns. An index at or beyond 6 reaches the
# training entry, whose message names the index each key maps to.
@pytest.mark.parametrize(
    "key, index",
    [("f6", 6), ("f+7", 7), ("col_7", 6), ("col_+9", 8), ("f18446744073709551615", 18446744073709551615)],
)
def test_missing_value_strategy_key_mapping(key, index):
    raises(
        ValueError,
        f"missing_value_strategy references feature {index}, but the training table only has 6 features.",
        missing_value_strategy={key: "optimal"},
    )


@pytest.mark.parametrize(
    "value",
    ["heuristic", "optimal", {}, {"col_0": "optimal", "col_1": "heuristic", "f5": "optimal"}],
)
def test_missing_value_strategy_accepted(value):
    _core.train(X, Y, missing_value_strategy=value)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"categorical_strategy": "dummy", "categorical_features": "some"}, ValueError,
         "categorical_features string form currently only supports 'all'."),
        ({"categorical_strategy": "target", "categorical_features": 3}, TypeError,
         "categorical_features must be None, 'all', or a list of integer feature indices."),
        ({"categorical_strategy": "fisher", "categorical_features": [0, "a"]}, TypeError,
         "categorical_features must be None, 'all', or a list of integer feature indices."),
        ({"categorical_strategy": "one_hot", "categorical_features": [-1]}, TypeError,
         "categorical_features must be None, 'all', or a list of integer feature indices."),
    ],
)
def test_categorical_features_parsing(kwargs, exc, message):
    raises(exc, message, **kwargs)


def test_categorical_road_requires_y():
    with pytest.raises(ValueError, match="^y is required unless x is already a Table.$"):
        _core.train(X, task="regression", categorical_strategy="dummy")


def test_training_errors_pass_through_as_value_errors():
    raises(ValueError, "Unsupported training configuration: task=Regression, tree_type=C45, criterion=Mean.",
           task="regression", tree_type="c45", criterion="mean")
    with pytest.raises(ValueError, match=r"^Requested 0 physical cores, but the available physical core count is \d+\.$"):
        _core.train(X, Y, physical_cores=0)


def test_physical_cores_above_the_machine_trains():
    _core.train(X, Y, physical_cores=1024)
