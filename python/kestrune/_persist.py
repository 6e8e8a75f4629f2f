"""Model files: ``save`` and ``load`` of ``Model`` and ``CategoricalModel``.

A model file holds the model's compact JSON document (UTF-8), gzip-compressed when the
file name ends in ``.gz``. Loading reads it back with the class's ``deserialize``, the
same validating reader that unpickling uses, so a file is never trusted beyond what that
reader accepts. Pickling itself is ``__reduce__`` in the extension module.
"""

import gzip
import os
import zlib

from ._core import CategoricalModel, Model

_GZIP_MAGIC = b"\x1f\x8b"
# A fixed header time keeps the compressed file a function of the model alone.
_GZIP_MTIME = 0
_GZIP_LEVEL = 6


def _fspath(path):
    try:
        return os.fspath(path)
    except TypeError:
        raise TypeError(
            f"argument 'path': expected a str or os.PathLike object, not '{type(path).__name__}'") from None


def _is_gzip_name(path):
    suffix = b".gz" if isinstance(path, bytes) else ".gz"
    return path.lower().endswith(suffix)


def save(self, path):
    """Write the model to a file as its compact JSON document.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write (replaced if it exists). A name ending in ``.gz`` writes the
        document gzip-compressed, typically 5 to 10 times smaller.

    Raises
    ------
    TypeError
        If ``path`` is not a str or os.PathLike object.
    OSError
        If the file cannot be written.

    Examples
    --------
    >>> model.save("model.json.gz")
    >>> same = type(model).load("model.json.gz")
    """
    path = _fspath(path)
    data = self.serialize().encode("utf-8")
    if _is_gzip_name(path):
        data = gzip.compress(data, compresslevel=_GZIP_LEVEL, mtime=_GZIP_MTIME)
    with open(path, "wb") as f:
        f.write(data)


def load(cls, path):
    """Read a model written by ``save`` (or any file holding a model document of this class).

    Parameters
    ----------
    path : str or os.PathLike
        The file to read. It is decompressed as gzip when its name ends in ``.gz`` or its
        content starts with the gzip header.

    Returns
    -------
    Model or CategoricalModel
        A model of the class ``load`` is called on that predicts exactly as the saved one
        did.

    Raises
    ------
    ValueError
        If the file is not valid gzip where gzip is expected, or does not hold a valid
        model document (not JSON, truncated, or refused by the document checks); the
        message names the file.
    TypeError
        If ``path`` is not a str or os.PathLike object.
    OSError
        If the file cannot be read.
    """
    path = _fspath(path)
    shown = os.fsdecode(path)
    with open(path, "rb") as f:
        data = f.read()
    if _is_gzip_name(path) or data[:2] == _GZIP_MAGIC:
        try:
            data = gzip.decompress(data)
        except (OSError, EOFError, zlib.error) as e:
            raise ValueError(f"Cannot read a model from '{shown}': not a valid gzip file ({e}).") from None
    try:
        return cls.deserialize(data)
    except ValueError as e:
        raise ValueError(f"Cannot read a model from '{shown}': {e}") from None


def _install(cls):
    """Gives cls its own save and load (so help() names the class)."""

    def cls_save(self, path):
        return save(self, path)

    def cls_load(c, path):
        return load(c, path)

    for function, original in ((cls_save, save), (cls_load, load)):
        function.__name__ = original.__name__
        function.__doc__ = original.__doc__
        function.__qualname__ = f"{cls.__name__}.{original.__name__}"
        function.__module__ = original.__module__
    cls.save = cls_save
    cls.load = classmethod(cls_load)


for _cls in (Model, CategoricalModel):
    _install(_cls)
