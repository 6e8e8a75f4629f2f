"""`kestrune.train`: the documented front door over the extension's `_core.train`.

The extension function converts and checks every argument and does the work; this layer
adds what only Python does well: a signature and a docstring that `help()`, IDEs and
`inspect` show, and a one-line TypeError for a misspelt keyword (pybind11's own lists
every parameter and the repr of every argument, the whole data set included). Defaults
here equal the extension's, and a test holds them equal.
"""

from __future__ import annotations

import inspect

from . import _core
from ._messages import unexpected_keywords

# Names other libraries use for a train option, answered before difflib's guess.
_PEER_NAMES = {
    "n_estimators": "n_trees",
    "num_boost_round": "n_trees",
    "num_iterations": "n_trees",
    "num_trees": "n_trees",
    "iterations": "n_trees",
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
    "objective": "task",
    "oob_score": "compute_oob",
}


def train(
    x,
    y=None,
    algorithm="dt",
    task="auto",
    tree_type="cart",
    split_strategy="axis_aligned",
    builder="greedy",
    criterion="auto",
    canaries=2,
    bins=None,
    histogram_bins=None,
    physical_cores=None,
    max_depth=None,
    min_samples_split=None,
    min_samples_leaf=None,
    lookahead_depth=1,
    lookahead_top_k=8,
    lookahead_weight=1.0,
    beam_width=4,
    n_trees=None,
    max_features=None,
    seed=None,
    compute_oob=False,
    learning_rate=None,
    bootstrap=False,
    top_gradient_fraction=None,
    other_gradient_fraction=None,
    missing_value_strategy=None,
    filter=None,
    categorical_strategy=None,
    categorical_features=None,
    target_smoothing=20.0,
    verbose=False,
    callback=None,
    **options,
):
    """Train a decision tree, a random forest or gradient-boosted trees.

    Numeric features are turned into rank bins, and every feature gets shuffled
    "canary" copies: a node stops growing when the best split candidates are
    canaries, because the data then carries no more signal than noise would. So a
    tree stops where the signal ends, with no depth or leaf-size tuning needed.

    Parameters
    ----------
    x : array-like, mapping of columns, data frame, sparse matrix or Table
        The features, one row per sample. Accepted: NumPy arrays (2-D), lists of
        rows, dicts of named columns (string keys, in insertion order), pandas,
        polars (also lazy) and pyarrow frames, SciPy sparse matrices whose stored
        values are all 1 (binary features), or a :class:`Table`. NaN, None, a
        null of a frame and ``pandas.NA`` (nullable ``Float64``, ``Int64`` and
        ``boolean`` columns too) are missing values. String column names are
        kept and matched by name at prediction. Text and category columns are
        encoded (see `categorical_strategy`).
    y : array-like or series, optional
        The targets, one per row: numbers, or class labels as strings (a NumPy
        string or object array, or a pandas, polars or pyarrow series; a plain
        list is read as numbers). Required unless `x` is a :class:`Table`, and
        must then be omitted.
    algorithm : {"dt", "rf", "gbm"}, default "dt"
        "dt" a single decision tree, "rf" a random forest (bootstrap samples,
        features sampled at every node, probabilities averaged), "gbm" gradient
        boosting of second-order trees (regression, or binary classification).
    task : {"auto", "classification", "regression"}, default "auto"
        "auto" decides from `y`: integer, boolean or string targets given as an
        array or a series train a classifier; floating-point targets and plain
        Python lists train a regressor. With a :class:`Table` and no `y`, the
        task is classification when every target is a whole number. String
        targets with "regression" raise ValueError.
    tree_type : {"cart", "randomized", "oblivious", "id3", "c45"}, default "cart"
        "cart": binary threshold splits. "randomized": one threshold drawn at
        random per candidate feature (drawn from the node's rows, so the same
        data gives the same tree). "oblivious": every node of a level tests the
        same feature and threshold (at most 20 levels). "id3" and "c45":
        multiway splits with one branch per bin, classification only (c45
        scores by gain ratio). Gradient boosting takes "cart", "randomized" and
        "oblivious".
    split_strategy : {"axis_aligned", "oblique"}, default "axis_aligned"
        "oblique" also tries a weighted sum of two features at every node; only
        with tree types "cart" and "randomized".
    builder : {"greedy", "lookahead", "beam", "optimal"}, default "greedy"
        How a node ranks its candidate splits. "greedy" by their own score;
        "lookahead" and "beam" add the weighted value of the best splits their
        children could make, `lookahead_depth` levels ahead; "optimal" searches
        every candidate down to `max_depth` (cost grows by about twice the
        number of scored columns per level: small data and depths only).
    criterion : {"auto", "gini", "entropy", "mean", "median"}, default "auto"
        Impurity measure. "auto": "entropy" for id3 and c45, "gini" for other
        classification trees, "mean" for regression, and the second-order
        gain for gradient boosting (which takes no other). Classification takes
        "gini" and "entropy"; regression "mean" and "median".
    canaries : int, default 2
        Shuffled copies made of each feature, 0 or more. 0 turns the noise
        check off, so trees grow until `max_depth` or the leaf sizes stop
        them; each copy adds one scored column per feature.
    bins : int or "auto", optional
        Rank bins per numeric feature: None or "auto" choose up to 128 from the
        data; an int from 1 to 128 fixes the count. Must be omitted when `x` is
        a :class:`Table` (its bins are set).
    histogram_bins : int or "auto", optional
        Re-bin the numeric features for this training run only: an int from 1
        to 128, or "auto". None (the default) trains on the table's own bins.
    physical_cores : int, optional
        Worker threads for training, at least 1. None uses every physical core;
        a larger count is lowered to the cores available. Results are the same
        for every count.
    max_depth : int, optional
        Deepest level a tree may reach, at least 1. None means 8.
    min_samples_split : int, optional
        Fewest rows a node needs to be split, at least 1. None means 2.
    min_samples_leaf : int, optional
        Fewest rows each child of a split must keep, at least 1. None means 1.
    lookahead_depth : int, default 1
        Levels the "lookahead" and "beam" builders look ahead, at least 1.
    lookahead_top_k : int, default 8
        Candidates of a node that the look-ahead builders value by their
        children, at least 1 (the others keep their own score).
    lookahead_weight : float, default 1.0
        Weight of the children's value in a candidate's rank, finite and at
        least 0.
    beam_width : int, default 4
        Candidates per hypothetical node that the "beam" builder keeps, at least
        1 (checked for every builder).
    n_trees : int, optional
        Forest size, or the number of boosting rounds, at least 1. None means
        1000 trees for "rf" and 100 rounds for "gbm". A single tree ignores it.
    max_features : int or {"auto", "all", "sqrt", "third"}, optional
        Features sampled as split candidates at each node of a forest member
        or boosted tree: "auto" (None) is the square root of the feature count for
        classification and a third of it for regression, "all" every feature,
        "sqrt" and "third" as named, an int that many (at most all; at least 1
        for a forest). A single tree ignores it and scores every feature.
    seed : int, optional
        Seed of the random draws of forests and boosting (bootstrap samples,
        feature samples, one-side sampling), 0 to 2**64 - 1. None uses a fixed
        default seed, so results repeat either way. A single tree ignores it:
        its only draws come from the data itself.
    compute_oob : bool, default False
        Random forests: score every row with the trees that did not sample it
        and report the result as ``model.oob_score`` (accuracy for
        classification, R² for regression).
    learning_rate : float, optional
        Gradient boosting: shrinkage of each tree's output, finite and greater
        than 0. None means 0.1.
    bootstrap : bool, default False
        Gradient boosting: train each round on a bootstrap sample of the rows.
    top_gradient_fraction : float, optional
        Gradient boosting, one-side sampling: the share of rows with the largest
        gradients that every round keeps, in (0, 1]. None means 0.2.
    other_gradient_fraction : float, optional
        Gradient boosting, one-side sampling: the share of the remaining rows
        drawn at random (and weighted up) for each round, in [0, 1), with
        top + other at most 1. None means 0.1.
    missing_value_strategy : {"heuristic", "optimal"} or dict, optional
        Where rows missing a split's feature go. "heuristic" (None) picks the
        threshold on the rows that have a value, then sends the missing rows to
        the better side; "optimal" scores every threshold with both sides. A
        dict sets it per column, keyed "f0", "f1", ... (from 0) or "col_1",
        "col_2", ... (from 1); unlisted columns use "heuristic".
    filter : int or float, optional
        The canary rule. None means 1: a node splits only when its best
        candidate is a real feature. An int n >= 1 takes the best real feature
        among the top n candidates (more permissive). A float v in [0, 1) looks
        at the top (1 - v) share of the candidates.
    categorical_strategy : {"target", "dummy", "one_hot", "fisher"}, optional
        Encoding of categorical (text) columns; training then returns a
        :class:`CategoricalModel`, which encodes raw cells the same way at
        prediction. "target": each category becomes the smoothed mean target of
        its training rows; "dummy" (or "one_hot"): one 0/1 column per category
        plus one for unseen, numeric and missing cells; "fisher": each category
        becomes the rank of its smoothed mean target. None picks "target" when
        `x` has text or category columns (pandas ``category``, ``object`` or
        ``string``, polars ``Categorical``, ``Enum`` or ``String``, pyarrow
        dictionary or string columns, NumPy text or object arrays, rows holding
        text) or when `categorical_features` is given, and trains a plain
        :class:`Model` otherwise.
    categorical_features : "all" or list of int, optional
        Which columns are categorical ("all" or [] for every column). None
        takes every column holding at least one text cell.
    target_smoothing : float, default 20.0
        Smoothing of the "target" and "fisher" encodings: a category's mean is
        pulled towards the overall mean as if `target_smoothing` more rows held
        that mean. Finite and at least 0. Each column's smoothing is raised
        further when its categories explain little more than a shuffled copy
        of the column does.
    verbose : bool or int, default False
        Progress on standard error. False or 0: silent (and free). True or a
        positive int N: one line every N boosting rounds (or per group of forest
        trees), then a final line with the reason training stopped. A negative
        int or another type raises.
    callback : callable, optional
        Called on the calling thread, between boosting rounds or groups of
        forest trees, with one small record describing the training so far.
        Returning exactly False stops training early and keeps what was built;
        an exception raised inside it propagates out of `train` and no model is
        returned. A value that is not callable raises TypeError.

    Returns
    -------
    Model or CategoricalModel
        The trained model: a :class:`CategoricalModel` on the categorical road
        (see `categorical_strategy`), a :class:`Model` otherwise.

    Raises
    ------
    TypeError
        An unknown keyword (the message names it and the option probably
        meant), an argument of the wrong type (the message names it), or an
        input no converter can read.
    ValueError
        An option out of its range or an unsupported text value (the message
        names the option), a combination the learners do not support (for
        example "id3" with regression), or bad data (ragged rows, non-finite
        targets, a sparse value other than 1).

    See Also
    --------
    Table : training data binned once, for several training runs.
    Model : the trained model, its predictions and its description.

    Examples
    --------
    >>> import numpy as np
    >>> import kestrune
    >>> x = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 1.0], [3.0, 0.0]] * 10)
    >>> y = np.array([0, 0, 1, 1] * 10)
    >>> model = kestrune.train(x, y, canaries=0)
    >>> model.task
    'classification'
    >>> model.predict([[2.5, 0.0]]).tolist()
    [1.0]
    >>> forest = kestrune.train(x, y, algorithm="rf", n_trees=20, seed=7)
    >>> forest.tree_count
    20
    """
    if options:
        unknown = [name for name in options if name not in _core_parameters()]
        if unknown:
            raise unexpected_keywords("train", unknown, _valid_names(), _PEER_NAMES)
    # verbose and callback travel only when set: off is the extension's own default.
    if verbose is not False:
        options["verbose"] = verbose
    if callback is not None:
        options["callback"] = callback
    return _core.train(
        x,
        y,
        algorithm=algorithm,
        task=task,
        tree_type=tree_type,
        split_strategy=split_strategy,
        builder=builder,
        criterion=criterion,
        canaries=canaries,
        bins=bins,
        histogram_bins=histogram_bins,
        physical_cores=physical_cores,
        max_depth=max_depth,
        min_samples_split=min_samples_split,
        min_samples_leaf=min_samples_leaf,
        lookahead_depth=lookahead_depth,
        lookahead_top_k=lookahead_top_k,
        lookahead_weight=lookahead_weight,
        beam_width=beam_width,
        n_trees=n_trees,
        max_features=max_features,
        seed=seed,
        compute_oob=compute_oob,
        learning_rate=learning_rate,
        bootstrap=bootstrap,
        top_gradient_fraction=top_gradient_fraction,
        other_gradient_fraction=other_gradient_fraction,
        missing_value_strategy=missing_value_strategy,
        filter=filter,
        categorical_strategy=categorical_strategy,
        categorical_features=categorical_features,
        target_smoothing=target_smoothing,
        **options,
    )


# The signature callers see: every documented option, without the catch-all that only
# exists to turn an unknown keyword into a readable message (or to pass on an option the
# extension has and this layer does not list).
_SIGNATURE = inspect.signature(train)
train.__signature__ = _SIGNATURE.replace(
    parameters=[p for p in _SIGNATURE.parameters.values() if p.kind is not inspect.Parameter.VAR_KEYWORD]
)

_CORE_PARAMETERS = None


def _core_parameters():
    """The keywords the extension's train takes (read from its text signature once)."""
    global _CORE_PARAMETERS
    if _CORE_PARAMETERS is None:
        _CORE_PARAMETERS = frozenset(inspect.signature(_core.train).parameters)
    return _CORE_PARAMETERS


def _valid_names():
    return list(train.__signature__.parameters) + sorted(_core_parameters() - set(train.__signature__.parameters))
