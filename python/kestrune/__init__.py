"""kestrune: tree ensembles with a fast C++ core."""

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
