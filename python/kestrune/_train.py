"""`kestrune.train`: the documented front door over the extension's `_core.train`.

The extension function binds, converts and checks every argument and does the work; this
layer adds what only Python does well: a signature and a docstring that `help()`, IDEs and
`inspect` show, and a one-line TypeError for a misspelt keyword (pybind11's own would list
every parameter and the repr of every argument, the whole data set included). The signature
and the Parameters section come from the extension's table of options (`_options`), so they
cannot drift from what the extension accepts.
"""

from __future__ import annotations

import inspect

from . import _core, _options
from ._messages import unexpected_keywords

_SIGNATURE = _options.signature(_options.TRAIN_OPTIONS)

# `verbose` and `callback` travel only when set: off is the extension's own default.
_SENT_WHEN_SET = {"verbose": False, "callback": None}


def train(*args, **kwargs):
    unknown = [name for name in kwargs if name not in _SIGNATURE.parameters and name not in _core_parameters()]
    if unknown:
        raise unexpected_keywords("train", unknown, _valid_names(), _options.PEER_NAMES)
    # A keyword the extension takes and the table does not list passes through unchanged.
    extra = {name: kwargs.pop(name) for name in list(kwargs) if name not in _SIGNATURE.parameters}
    try:
        bound = _SIGNATURE.bind(*args, **kwargs)
    except TypeError as error:
        raise TypeError(f"train() {error}") from None
    bound.apply_defaults()
    options = dict(bound.arguments)
    x, y = options.pop("x"), options.pop("y")
    for name, default in _SENT_WHEN_SET.items():
        if options[name] is default:
            del options[name]
    return _core.train(x, y, **options, **extra)


_DOC_HEAD = """\
Train a decision tree, a random forest or gradient-boosted trees.

Numeric features are turned into rank bins, and every feature gets shuffled
"canary" copies: a node stops growing when the best split candidates are
canaries, because the data then carries no more signal than noise would. So a
tree stops where the signal ends, with no depth or leaf-size tuning needed.

Some options apply to some algorithms only (`learning_rate` to boosting,
`compute_oob` to forests); one given to another algorithm raises ValueError,
and so does `alpha` with an objective other than "quantile".

"""

_DOC_TAIL = """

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
    names the option), an option given to an algorithm or objective it does
    not apply to, a combination the learners do not support (for example
    "id3" with regression), or bad data (ragged rows, non-finite targets, a
    sparse value other than 1).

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
>>> boosted = kestrune.train(x, y % 2 + (x[:, 0] > 2), algorithm="gbm", n_trees=10)
>>> boosted.predict_proba(x[:1]).shape
(1, 3)
"""

train.__doc__ = _DOC_HEAD + _options.parameters_section(_options.TRAIN_OPTIONS) + _DOC_TAIL
train.__signature__ = _SIGNATURE

_CORE_PARAMETERS = None


def _core_parameters():
    """The keywords the extension's train takes (read from its text signature once)."""
    global _CORE_PARAMETERS
    if _CORE_PARAMETERS is None:
        _CORE_PARAMETERS = frozenset(inspect.signature(_core.train).parameters)
    return _CORE_PARAMETERS


def _valid_names():
    return list(_SIGNATURE.parameters) + sorted(_core_parameters() - set(_SIGNATURE.parameters))
