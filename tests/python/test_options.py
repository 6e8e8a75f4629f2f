"""The table of train's options: what is derived from it agrees with it, the extension checks
every numeric option at both ends of its declared range, and an option given to an algorithm
(or objective) it does not apply to is refused by name."""
import ast
import inspect
import math
import pathlib
import re
import types

import numpy as np
import pytest

import kestrune
from kestrune import _core
from kestrune._options import ALGORITHMS, BY_NAME, TRAIN_OPTIONS

X = [[0.0, 5.0], [1.0, 3.0], [2.0, 1.0], [3.0, 4.0], [4.0, 2.0], [5.0, 0.0]]
Y = [0.0, 0.0, 1.0, 1.0, 0.0, 1.0]
CATEGORICAL_X = [["a", 1.0], ["b", 2.0], ["a", 3.0], ["c", 4.0], ["b", 5.0], ["c", 6.0]]
NUMERIC = [o for o in TRAIN_OPTIONS if o.range is not None]
RESTRICTED = [o for o in TRAIN_OPTIONS if set(o.algorithms) != set(ALGORITHMS)]


def ids(options):
    return [o.name for o in options]


# --- the table itself ------------------------------------------------------------------------


def test_the_export_is_read_only():
    assert isinstance(_core._train_options, tuple)
    entry = _core._train_options[0]
    assert isinstance(entry, types.MappingProxyType)
    with pytest.raises(TypeError):
        entry["default"] = 3


def test_the_table_names_every_parameter_once_with_inputs_first():
    names = [o.name for o in TRAIN_OPTIONS]
    assert len(set(names)) == len(names)
    assert names[:2] == ["x", "y"] and [o.kind for o in TRAIN_OPTIONS[:2]] == ["input", "input"]
    assert TRAIN_OPTIONS[0].required and not any(o.required for o in TRAIN_OPTIONS[1:])


@pytest.mark.parametrize(
    "name, algorithms, objectives",
    [
        ("learning_rate", ("gbm",), None), ("bootstrap", ("gbm",), None), ("top_gradient_fraction", ("gbm",), None),
        ("other_gradient_fraction", ("gbm",), None), ("objective", ("gbm",), None), ("alpha", ("gbm",), ("quantile",)),
        ("l2_regularization", ("gbm",), None), ("min_child_weight", ("gbm",), None),
        ("min_gain_to_split", ("gbm",), None), ("max_leaves", ("gbm",), None), ("compute_oob", ("rf",), None),
        ("eval_set", ("gbm",), None), ("early_stopping_rounds", ("gbm",), None), ("validation_fraction", ("gbm",), None),
        ("canary_patience", ("gbm",), None),
        ("n_trees", ("rf", "gbm"), None), ("max_features", ("rf", "gbm"), None), ("seed", ALGORITHMS, None),
        ("max_depth", ALGORITHMS, None), ("filter", ALGORITHMS, None),
    ],
)
def test_applicability_is_declared_as_decided(name, algorithms, objectives):
    assert (BY_NAME[name].algorithms, BY_NAME[name].objectives) == (algorithms, objectives)


@pytest.mark.parametrize(
    "name, text",
    [
        ("top_gradient_fraction", "in (0, 1]"), ("other_gradient_fraction", "in [0, 1)"), ("alpha", "in (0, 1)"),
        ("learning_rate", "finite and greater than 0"), ("l2_regularization", "finite and at least 0"),
        ("min_child_weight", "finite and at least 0"), ("min_gain_to_split", "finite and at least 0"),
        ("max_leaves", "at least 2"), ("max_depth", "at least 1"), ("canaries", "0 or more"),
    ],
)
def test_ranges_as_decided(name, text):
    assert BY_NAME[name].range_text == text


@pytest.mark.parametrize("option", NUMERIC, ids=ids(NUMERIC))
def test_every_documented_range_is_the_declared_one(option):
    # The docs state the range the extension checks, in the same words everywhere.
    assert option.range_text in option.summary + " " + option.details


# --- what is derived from it -------------------------------------------------------------


def test_the_extensions_text_signature_is_the_tables():
    parameters = inspect.signature(_core.train).parameters
    assert list(parameters) == [o.name for o in TRAIN_OPTIONS]
    for option in TRAIN_OPTIONS:
        expected = inspect.Parameter.empty if option.required else option.default
        assert parameters[option.name].default == expected, option.name
        assert type(parameters[option.name].default) is type(expected), option.name


def test_trains_signature_is_the_tables():
    parameters = inspect.signature(kestrune.train).parameters
    assert [(p.name, p.default, p.kind) for p in parameters.values()] == [
        (o.name, inspect.Parameter.empty if o.required else o.default, inspect.Parameter.POSITIONAL_OR_KEYWORD)
        for o in TRAIN_OPTIONS
    ]


def documented_entries(doc):
    """(name, type line) of each entry of a numpydoc Parameters section."""
    section = re.search(r"Parameters\n-+\n(.*?)(?:\n\n[A-Z][a-z ]+\n-+\n|\Z)", doc, re.S).group(1)
    return re.findall(r"^(\w+) : (.*)$", section, re.M)


def type_line(option):
    if option.required:
        return option.numpydoc_type
    if option.default is None:
        return option.numpydoc_type + ", optional"
    default = f'"{option.default}"' if isinstance(option.default, str) else repr(option.default)
    return f"{option.numpydoc_type}, default {default}"


def test_trains_docstring_documents_the_table():
    doc = inspect.getdoc(kestrune.train)
    assert documented_entries(doc) == [(o.name, type_line(o)) for o in TRAIN_OPTIONS]
    flat = " ".join(doc.split())
    for option in RESTRICTED:
        assert f'{option.name} : ' in doc
        # The entry ends by naming the algorithms that take the option.
        quoted = " or ".join(f'"{a}"' for a in option.algorithms)
        assert f"Only with algorithm {quoted}." in flat, option.name
    assert 'Only with objective "quantile".' in flat


STUB = pathlib.Path(kestrune.__file__).parent / "_train.pyi"


def test_the_train_stub_declares_the_tables_names_defaults_and_types():
    (func,) = [n for n in ast.parse(STUB.read_text()).body if isinstance(n, ast.FunctionDef)]
    args = func.args.args
    defaults = [None] * (len(args) - len(func.args.defaults)) + list(func.args.defaults)
    stubbed = [
        (a.arg, inspect.Parameter.empty if d is None else ast.literal_eval(d), ast.unparse(a.annotation))
        for a, d in zip(args, defaults)
    ]
    expected = [
        (o.name, inspect.Parameter.empty if o.required else o.default,
         ast.unparse(ast.parse(o.stub_annotation, mode="eval")))
        for o in TRAIN_OPTIONS
    ]
    assert stubbed == expected


TEXT_OPTIONS = [o for o in TRAIN_OPTIONS if o.kind == "text"]
# Messages that predate the table and list the values their own way.
OWN_MESSAGES = {"categorical_strategy"}


@pytest.mark.parametrize("option", TEXT_OPTIONS, ids=ids(TEXT_OPTIONS))
def test_text_options_accept_exactly_the_declared_choices(option):
    for choice in option.choices:
        extra = {"algorithm": "gbm"} if option.name == "objective" else {}
        try:
            _core.train(X, Y, **extra, **{option.name: choice})
        except ValueError as error:  # a combination the learners refuse is fine; the value is not
            assert not str(error).startswith(f"Unsupported {option.name} "), choice
    with pytest.raises(ValueError) as info:
        _core.train(X, Y, **{"algorithm": "gbm" if option.name == "objective" else "dt", option.name: "bogus"})
    if option.name not in OWN_MESSAGES:
        assert str(info.value) == f"Unsupported {option.name} 'bogus'. Expected one of: {', '.join(option.choices)}"


# --- range checks at the ends ------------------------------------------------------------------

# Settings that let a value inside the range train, beside the option under test.
COMPANIONS = {
    "top_gradient_fraction": {"other_gradient_fraction": 0.0},
    "other_gradient_fraction": {"top_gradient_fraction": 1e-300},
    "alpha": {"objective": "quantile"},
    "early_stopping_rounds": {"validation_fraction": 0.5},
}


def context(option):
    """train's keywords for a quick run of an algorithm the option applies to."""
    algorithm = next(a for a in ("dt", "gbm", "rf") if a in option.algorithms)
    kwargs = {"algorithm": algorithm, **COMPANIONS.get(option.name, {})}
    if algorithm != "dt" and option.name != "n_trees":
        kwargs["n_trees"] = 2
    return kwargs


def interval_text(low, high, low_open, high_open):
    end = lambda v: str(int(v)) if float(v).is_integer() else repr(v)  # noqa: E731
    return f"{'(' if low_open else '['}{end(low)}, {end(high)}{')' if high_open else ']'}"


def range_message(option, value):
    """The extension's message for a value outside the option's range."""
    low, high, low_open, high_open = option.range
    if option.kind == "count":
        return f"{option.name} must be at least {low}." + (f" Received {value}." if low > 1 else "")
    if math.isinf(high):
        return f"{option.name} must be a finite value greater than {'' if low_open else 'or equal to '}{int(low)}."
    return (f"{option.name} must be a finite value in the interval {interval_text(*option.range)}. "
            f"Received {value!r}.")


def boundary_cases(option):
    """(value, inside the range) at and around both ends, and the non-finite values."""
    low, high, low_open, high_open = option.range
    if option.kind == "count":  # the upper end is the unsigned conversion's (test_messages.py)
        return [(low, True)] + ([(low - 1, False)] if low > 0 else [])
    def end(value, is_open, outwards):
        # The end itself, the float just outside, and for an open end the float just inside.
        cases = [(value, not is_open), (math.nextafter(value, outwards), False)]
        return cases + [(math.nextafter(value, -outwards), True)] if is_open else cases

    cases = end(low, low_open, -math.inf)
    cases += end(high, high_open, math.inf) if math.isfinite(high) else [(1e300, True), (math.inf, False)]
    return cases + [(math.nan, False), (-math.inf, False)]


RANGE_CASES = [(o, value, inside) for o in NUMERIC for value, inside in boundary_cases(o)]


@pytest.mark.parametrize("option, value, inside", RANGE_CASES,
                         ids=[f"{o.name}={v!r}" for o, v, _ in RANGE_CASES])
def test_range_ends(option, value, inside):
    y = np.array(Y) * 3.0 if option.name == "alpha" else Y  # quantiles of a regression
    call = lambda: _core.train(X, y, **context(option), **{option.name: value})  # noqa: E731
    if inside:
        call()
        return
    with pytest.raises(ValueError) as info:
        call()
    if option.checked_by == "table":
        assert str(info.value) == range_message(option, value)


@pytest.mark.parametrize("name", ["physical_cores", "target_smoothing"])
def test_options_checked_elsewhere_are_declared_so(name):
    # physical_cores: the core's message names the machine's core count; target_smoothing: the
    # encoders' message, shared with the document reader.
    assert BY_NAME[name].checked_by in ("core", "parser")


# --- applicability -------------------------------------------------------------------------------


def given_value(option):
    """A value other than the default, inside the option's range."""
    if option.kind == "flag":
        return not option.default
    if option.kind == "count":
        return max(option.range[0], 2)
    if option.kind == "real":
        low, high = option.range[:2]
        return (low + high) / 2 if math.isfinite(high) else low + 0.5
    if option.kind == "text":
        return next(c for c in option.choices if c != option.default)
    return {"max_features": "all", "eval_set": (X, Y), "eval_sample_weight": [None], "eval_names": ["v"],
            "eval_metric": "l2"}[option.name]


APPLICABILITY_CASES = [(o, a) for o in RESTRICTED for a in ALGORITHMS if a not in o.algorithms]


def refusal(option, algorithm):
    quoted = " and ".join(f"'{a}'" for a in option.algorithms)
    plural = "s" if len(option.algorithms) > 1 else ""
    return (f"{option.name} applies to algorithm{plural} {quoted} only; it was given with "
            f"algorithm='{algorithm}'.")


@pytest.mark.parametrize("road", ["numeric", "categorical"])
@pytest.mark.parametrize("option, algorithm", APPLICABILITY_CASES,
                         ids=[f"{o.name}-{a}" for o, a in APPLICABILITY_CASES])
def test_an_option_given_to_another_algorithm_is_refused_by_name(option, algorithm, road):
    x = X if road == "numeric" else CATEGORICAL_X
    with pytest.raises(ValueError) as info:
        kestrune.train(x, np.array(Y), algorithm=algorithm, **{option.name: given_value(option)})
    assert str(info.value) == refusal(option, algorithm)


@pytest.mark.parametrize("option, algorithm", APPLICABILITY_CASES,
                         ids=[f"{o.name}-{a}" for o, a in APPLICABILITY_CASES])
def test_an_option_left_at_its_default_is_not_given(option, algorithm):
    kwargs = {"n_trees": 2} if algorithm != "dt" and option.name != "n_trees" else {}
    kestrune.train(X, np.array(Y), algorithm=algorithm, **kwargs, **{option.name: option.default})


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "alpha applies to objective 'quantile' only; it was given without an objective (the task's default "
             "applies)."),
        ({"objective": "poisson"}, "alpha applies to objective 'quantile' only; it was given with "
                                   "objective='poisson'."),
        ({"objective": "logloss"}, "alpha applies to objective 'quantile' only; it was given with "
                                   "objective='logloss'."),
        # The algorithm is the first thing an option has to fit.
        ({"algorithm": "rf", "objective": "quantile"},
         "objective applies to algorithm 'gbm' only; it was given with algorithm='rf'."),
    ],
)
@pytest.mark.parametrize("road", ["numeric", "categorical"])
def test_alpha_needs_the_quantile_objective(kwargs, message, road):
    x = X if road == "numeric" else CATEGORICAL_X
    with pytest.raises(ValueError) as info:
        kestrune.train(x, Y, **{"algorithm": "gbm", **kwargs}, alpha=0.3)
    assert str(info.value) == message


def test_quantile_boosting_fits_the_requested_quantile():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(400, 2))
    y = x[:, 0] + rng.normal(size=400)
    fitted = {}
    for alpha in (0.1, 0.9):
        model = kestrune.train(x, y, algorithm="gbm", objective="quantile", alpha=alpha, n_trees=60, canaries=0)
        fitted[alpha] = np.mean(y <= model.predict(x))
    assert fitted[0.1] < 0.3 and fitted[0.9] > 0.7
