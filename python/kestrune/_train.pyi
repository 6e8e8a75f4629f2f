# Types of kestrune.train; its docstring is in _train.py.
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Literal

from ._core import CategoricalModel, Model, _Features, _Targets

_Bins = int | Literal["auto"]
_MissingValueStrategy = Literal["heuristic", "optimal"]

def train(
    x: _Features,
    y: _Targets | None = None,
    algorithm: Literal["dt", "rf", "gbm"] = "dt",
    task: Literal["auto", "classification", "regression"] = "auto",
    tree_type: Literal["cart", "randomized", "oblivious", "id3", "c45"] = "cart",
    split_strategy: Literal["axis_aligned", "oblique"] = "axis_aligned",
    builder: Literal["greedy", "lookahead", "beam", "optimal"] = "greedy",
    criterion: Literal["auto", "gini", "entropy", "mean", "median"] = "auto",
    canaries: int = 2,
    bins: _Bins | None = None,
    histogram_bins: _Bins | None = None,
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
    missing_value_strategy: _MissingValueStrategy | Mapping[str, _MissingValueStrategy] | None = None,
    filter: int | float | None = None,
    categorical_strategy: Literal["dummy", "one_hot", "target", "fisher"] | None = None,
    categorical_features: Literal["all"] | Sequence[int] | None = None,
    target_smoothing: float = 20.0,
    verbose: bool | int = False,
    callback: Callable[[Any], object] | None = None,
) -> Model | CategoricalModel: ...
