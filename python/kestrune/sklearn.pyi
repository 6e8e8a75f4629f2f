# Types of kestrune.sklearn; the docstrings are built in sklearn.py from the extension's option
# table, and tests/python/test_sklearn.py holds these constructors (names, defaults, types) to
# the estimators' parameters.
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Literal, Self

import numpy as np
import numpy.typing as npt
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin

from . import CategoricalModel, Model

__all__: list[str]

class _KestruneEstimator(BaseEstimator):
    model_: Model | CategoricalModel
    n_features_in_: int
    feature_names_in_: npt.NDArray[Any]

class _Classifier(ClassifierMixin, _KestruneEstimator):
    classes_: npt.NDArray[Any]
    def fit(self, X: Any, y: Any, sample_weight: Any | None = None) -> Self: ...
    def predict(self, X: Any) -> npt.NDArray[Any]: ...
    def predict_proba(self, X: Any) -> npt.NDArray[np.float64]: ...

class _Regressor(RegressorMixin, _KestruneEstimator):
    def fit(self, X: Any, y: Any, sample_weight: Any | None = None) -> Self: ...
    def predict(self, X: Any) -> npt.NDArray[np.float64]: ...

class DecisionTreeClassifier(_Classifier):
    def __init__(
        self,
        *,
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
        seed: int | None = None,
        missing_value_strategy: Literal["heuristic", "optimal"] | Mapping[str, Literal["heuristic", "optimal"]] | None = None,
        filter: int | float | None = None,
        categorical_strategy: Literal["dummy", "one_hot", "target", "fisher"] | None = None,
        categorical_features: Literal["all"] | Sequence[int] | None = None,
        target_smoothing: float = 20.0,
        verbose: bool | int = False,
        callback: Callable[[Any], object] | None = None,
        class_weight: Literal["balanced"] | Mapping[Any, float] | None = None,
        min_weight_fraction_leaf: float | None = None,
        random_state: int | np.random.RandomState | np.random.Generator | None = None,
        n_jobs: int | None = None,
    ) -> None: ...

class DecisionTreeRegressor(_Regressor):
    def __init__(
        self,
        *,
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
        seed: int | None = None,
        missing_value_strategy: Literal["heuristic", "optimal"] | Mapping[str, Literal["heuristic", "optimal"]] | None = None,
        filter: int | float | None = None,
        categorical_strategy: Literal["dummy", "one_hot", "target", "fisher"] | None = None,
        categorical_features: Literal["all"] | Sequence[int] | None = None,
        target_smoothing: float = 20.0,
        verbose: bool | int = False,
        callback: Callable[[Any], object] | None = None,
        min_weight_fraction_leaf: float | None = None,
        random_state: int | np.random.RandomState | np.random.Generator | None = None,
        n_jobs: int | None = None,
    ) -> None: ...

class RandomForestClassifier(_Classifier):
    oob_score_: float
    def __init__(
        self,
        *,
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
        missing_value_strategy: Literal["heuristic", "optimal"] | Mapping[str, Literal["heuristic", "optimal"]] | None = None,
        filter: int | float | None = None,
        categorical_strategy: Literal["dummy", "one_hot", "target", "fisher"] | None = None,
        categorical_features: Literal["all"] | Sequence[int] | None = None,
        target_smoothing: float = 20.0,
        verbose: bool | int = False,
        callback: Callable[[Any], object] | None = None,
        class_weight: Literal["balanced"] | Mapping[Any, float] | None = None,
        min_weight_fraction_leaf: float | None = None,
        n_estimators: int | None = None,
        random_state: int | np.random.RandomState | np.random.Generator | None = None,
        n_jobs: int | None = None,
    ) -> None: ...

class RandomForestRegressor(_Regressor):
    oob_score_: float
    def __init__(
        self,
        *,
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
        missing_value_strategy: Literal["heuristic", "optimal"] | Mapping[str, Literal["heuristic", "optimal"]] | None = None,
        filter: int | float | None = None,
        categorical_strategy: Literal["dummy", "one_hot", "target", "fisher"] | None = None,
        categorical_features: Literal["all"] | Sequence[int] | None = None,
        target_smoothing: float = 20.0,
        verbose: bool | int = False,
        callback: Callable[[Any], object] | None = None,
        min_weight_fraction_leaf: float | None = None,
        n_estimators: int | None = None,
        random_state: int | np.random.RandomState | np.random.Generator | None = None,
        n_jobs: int | None = None,
    ) -> None: ...

class GradientBoostingClassifier(_Classifier):
    def fit(
        self,
        X: Any,
        y: Any,
        *,
        eval_set: tuple[Any, Any] | Sequence[tuple[Any, Any]] | None = None,
        eval_sample_weight: Sequence[Any] | None = None,
        eval_names: Sequence[str] | None = None,
        eval_metric: str | Sequence[str] | None = None,
        early_stopping_rounds: int | None = None,
    ) -> Self: ...
    best_iteration_: int | None
    best_score_: float | None
    evals_result_: dict[str, dict[str, list[float]]] | None
    def __init__(
        self,
        *,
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
        class_weight: Literal["balanced"] | Mapping[Any, float] | None = None,
        early_stopping_rounds: int | None = None,
        validation_fraction: float | None = None,
        canary_patience: int = 1,
        n_estimators: int | None = None,
        random_state: int | np.random.RandomState | np.random.Generator | None = None,
        n_jobs: int | None = None,
    ) -> None: ...

class GradientBoostingRegressor(_Regressor):
    def fit(
        self,
        X: Any,
        y: Any,
        *,
        eval_set: tuple[Any, Any] | Sequence[tuple[Any, Any]] | None = None,
        eval_sample_weight: Sequence[Any] | None = None,
        eval_names: Sequence[str] | None = None,
        eval_metric: str | Sequence[str] | None = None,
        early_stopping_rounds: int | None = None,
    ) -> Self: ...
    best_iteration_: int | None
    best_score_: float | None
    evals_result_: dict[str, dict[str, list[float]]] | None
    def __init__(
        self,
        *,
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
        early_stopping_rounds: int | None = None,
        validation_fraction: float | None = None,
        canary_patience: int = 1,
        n_estimators: int | None = None,
        random_state: int | np.random.RandomState | np.random.Generator | None = None,
        n_jobs: int | None = None,
    ) -> None: ...
