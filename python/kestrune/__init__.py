"""kestrune: tree ensembles with a fast C++ core.

Train with :func:`train` (a decision tree, a random forest or gradient-boosted
trees), predict with the :class:`Model` it returns, and bin data once for several
runs with :class:`Table`. ``help(kestrune.train)`` lists every option.
"""

from ._core import (  # noqa: F401
    CategoricalModel,
    CategoricalOptimizedModel,
    Model,
    OptimizedModel,
    Table,
    train,
)
from . import _core
from . import _persist  # noqa: F401  (Model.save and Model.load)

__all__ = list(_core.__all__)

from ._train import train  # noqa: E402,F811  the documented train over _core.train
from ._version import __version__  # noqa: E402  written at build time from pyproject.toml
