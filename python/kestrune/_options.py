"""The parameters of :func:`kestrune.train`, as the extension declares them.

The extension holds the one table of train's parameters (name, kind, default, range, the
algorithms and objectives each applies to, and its documentation) and checks every call
against it; ``_core._train_options`` exports it read-only. This module reads it once and
derives what Python shows: the signature and the numpydoc Parameters section of
:func:`kestrune.train`, and the parameters and docs of the scikit-learn estimators. Nothing
here restates an option, so a new option needs only its table entry.
"""

from __future__ import annotations

import inspect
import textwrap
from dataclasses import dataclass

from . import _core

ALGORITHMS = ("dt", "rf", "gbm")

# Names other libraries use for a train option, offered before difflib's guess when a keyword
# is unknown.
PEER_NAMES = {
    "n_estimators": "n_trees",
    "num_boost_round": "n_trees",
    "num_iterations": "n_trees",
    "num_trees": "n_trees",
    "iterations": "n_trees",
    "max_iter": "n_trees",
    "random_state": "seed",
    "random_seed": "seed",
    "n_jobs": "physical_cores",
    "nthread": "physical_cores",
    "num_threads": "physical_cores",
    "thread_count": "physical_cores",
    "eta": "learning_rate",
    "max_bin": "bins",
    "max_bins": "bins",
    "border_count": "bins",
    "min_child_samples": "min_samples_leaf",
    "min_data_in_leaf": "min_samples_leaf",
    "colsample_bytree": "max_features",
    "feature_fraction": "max_features",
    "oob_score": "compute_oob",
    "loss": "objective",
    "loss_function": "objective",
    "quantile_alpha": "alpha",
    "reg_lambda": "l2_regularization",
    "lambda_l2": "l2_regularization",
    "l2_leaf_reg": "l2_regularization",
    "min_sum_hessian_in_leaf": "min_child_weight",
    "min_split_gain": "min_gain_to_split",
    "gamma": "min_gain_to_split",
    "num_leaves": "max_leaves",
    "max_leaf_nodes": "max_leaves",
}

# Width of the wrapped doc lines, indentation included.
_WIDTH = 79


@dataclass(frozen=True)
class TrainOption:
    """One parameter of train, as the extension's table declares it."""

    name: str
    kind: str  # "input", "text", "count", "real", "flag" or "object"
    required: bool
    default: object
    range: tuple | None  # (low, high, low_open, high_open)
    range_text: str | None  # "at least 1", "finite and at least 0", "in (0, 1]"
    checked_by: str | None  # "table", "parser" or "core"
    algorithms: tuple[str, ...]
    objectives: tuple[str, ...] | None  # None: every objective
    choices: tuple[str, ...] | None
    doc_type: str | None
    annotation: str | None
    unset: object  # the core's value when the option is None
    summary: str
    details: str

    @property
    def numpydoc_type(self):
        if self.doc_type:
            return self.doc_type
        if self.choices:
            return "{" + ", ".join(f'"{c}"' for c in self.choices) + "}"
        return {"count": "int", "real": "float", "flag": "bool"}[self.kind]

    @property
    def stub_annotation(self):
        """The type the stubs give the parameter."""
        if self.annotation:
            return self.annotation
        if self.choices:
            base = "Literal[" + ", ".join(f'"{c}"' for c in self.choices) + "]"
        else:
            base = {"count": "int", "real": "float", "flag": "bool"}[self.kind]
        return base + " | None" if self.default is None and not self.required else base

    def applies_to(self, algorithm):
        return algorithm in self.algorithms

    def restriction(self):
        """The sentence that says which algorithms and objectives take the option, or ""."""
        sentences = []
        if set(self.algorithms) != set(ALGORITHMS):
            sentences.append(f"Only with algorithm {_either(self.algorithms)}.")
        if self.objectives is not None:
            sentences.append(f"Only with objective {_either(self.objectives)}.")
        return " ".join(sentences)

    def doc_entry(self, indent="", *, restrictions=True):
        """The numpydoc entry: "name : type, default" and the wrapped description."""
        if self.required:
            head = f"{self.name} : {self.numpydoc_type}"
        elif self.default is None:
            head = f"{self.name} : {self.numpydoc_type}, optional"
        else:
            head = f"{self.name} : {self.numpydoc_type}, default {_literal(self.default)}"
        body = " ".join(part for part in (self.summary, self.details, restrictions and self.restriction()) if part)
        return indent + head + "\n" + wrap(body, indent + "    ")


def _literal(value):
    return f'"{value}"' if isinstance(value, str) else repr(value)


def _either(names):
    quoted = [f'"{name}"' for name in names]
    return quoted[0] if len(quoted) == 1 else ", ".join(quoted[:-1]) + " or " + quoted[-1]


def wrap(text, indent):
    """One paragraph, wrapped at the docstrings' width."""
    return textwrap.fill(
        text, width=_WIDTH, initial_indent=indent, subsequent_indent=indent, break_long_words=False,
        break_on_hyphens=False,
    )


def parameters_section(options, indent="", *, restrictions=True):
    """A numpydoc Parameters section listing ``options`` in their order."""
    lines = [indent + "Parameters", indent + "----------"]
    lines += [option.doc_entry(indent, restrictions=restrictions) for option in options]
    return "\n".join(lines)


def signature(options, *, kind=inspect.Parameter.POSITIONAL_OR_KEYWORD):
    """The signature of a function taking ``options`` (with their defaults) as ``kind``."""
    return inspect.Signature(
        [
            inspect.Parameter(
                option.name, kind, default=inspect.Parameter.empty if option.required else option.default
            )
            for option in options
        ]
    )


TRAIN_OPTIONS = tuple(TrainOption(**entry) for entry in _core._train_options)
BY_NAME = {option.name: option for option in TRAIN_OPTIONS}
