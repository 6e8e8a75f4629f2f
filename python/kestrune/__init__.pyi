# Type stubs of the kestrune package; docstrings are in the modules (help(), inspect).
from ._core import (
    CategoricalModel as CategoricalModel,
    CategoricalOptimizedModel as CategoricalOptimizedModel,
    Model as Model,
    OptimizedModel as OptimizedModel,
    Table as Table,
)
from ._train import train as train

__version__: str
__all__: list[str]
