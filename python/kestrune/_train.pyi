# Types of kestrune.train; its docstring is built in _train.py from the extension's option
# table, and tests/python/test_docs.py holds these parameters (names, defaults, types) to it.
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Literal

from ._core import CategoricalModel, Model, _Features, _Targets

def train(
    x: _Features,
    y: _Targets | None = None,
    algorithm: Literal["dt", "rf", "gbm"] = "dt",
    task: Literal["regression", "classification", "auto"] = "auto",
    tree_type: Literal["id3", "c45", "cart", "randomized", "oblivious"] = "cart",
    split_strategy: Literal["axis_aligned", "oblique"] = "axis_aligned",
    builder: Literal["greedy", "lookahead", "beam", "optimal"] = "greedy",
    criterion: Literal["auto", "gini", "entropy", "mean", "median"] = "auto",
    canaries: int = 2,
    bins: int | Literal["auto"] | None = None,
    histogram_bins: int | Literal["auto"] | None = None,
    physical_cores: int | None = None,
    max_depth: int | None = None,
    min_samples_split: int | None = None,
    min_samples_leaf: int | None = None,
    lookahead_depth: int = 1,
    lookahead_top_k: int = 8,
    lookahead_weight: float = 1.0,
    beam_width: int = 4,
    n_trees: int | None = None,
    max_features: int | Literal["auto", "all", "sqrt", "third"] | None = None,
    seed: int | None = None,
    compute_oob: bool = False,
    learning_rate: float | None = None,
    bootstrap: bool = False,
    top_gradient_fraction: float | None = None,
    other_gradient_fraction: float | None = None,
    missing_value_strategy: Literal["heuristic", "optimal"] | Mapping[str, Literal["heuristic", "optimal"]] | None = None,
    filter: int | float | None = None,
    categorical_strategy: Literal["dummy", "one_hot", "target", "fisher"] | None = None,
    categorical_features: Literal["all"] | Sequence[int] | None = None,
    target_smoothing: float = 20.0,
    verbose: bool | int = False,
    callback: Callable[[Any], object] | None = None,
    objective: Literal["squared_error", "logloss", "softmax", "absolute_error", "quantile", "poisson"] | None = None,
    alpha: float | None = None,
    l2_regularization: float | None = None,
    min_child_weight: float | None = None,
    min_gain_to_split: float | None = None,
    max_leaves: int | None = None,
) -> Model | CategoricalModel: ...
