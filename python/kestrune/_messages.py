"""The one-line messages for calls that name an argument that does not exist.

Python's own message for an unknown keyword says nothing about what was meant, and
pybind11's lists every parameter and the repr of every argument (the whole data set
included). Both the Python functions of this package and the methods of the extension
module build their message here, so the wording is the same everywhere:

    train() got an unexpected keyword argument 'max_dept'. Did you mean 'max_depth'?
"""

from __future__ import annotations

import difflib
from collections.abc import Iterable, Mapping

# How alike two names must be (difflib's ratio) before one is offered for the other.
_CUTOFF = 0.6


def closest_name(name: str, valid: Iterable[str], aliases: Mapping[str, str] | None = None) -> str | None:
    """The valid name the caller most likely meant by ``name``, or None.

    A name that another library uses for the same thing (``aliases``, say ``n_estimators``
    for ``n_trees``) is answered first; otherwise the closest valid name by difflib's
    ratio, compared without regard to case.
    """
    if aliases and name in aliases:
        return aliases[name]
    by_lower = {}
    for candidate in valid:
        by_lower.setdefault(candidate.lower(), candidate)
    match = difflib.get_close_matches(name.lower(), list(by_lower), n=1, cutoff=_CUTOFF)
    return by_lower[match[0]] if match else None


def unexpected_keywords(
    function: str, names: Iterable[str], valid: Iterable[str], aliases: Mapping[str, str] | None = None
) -> TypeError:
    """The TypeError for keyword arguments that ``function`` does not take.

    Parameters
    ----------
    function : str
        The name the caller used, without parentheses ("train", "predict").
    names : iterable of str
        The unknown keywords, in the order the caller gave them.
    valid : iterable of str
        Every keyword the function takes.
    aliases : mapping of str to str, optional
        Names other libraries use for one of ``valid``.

    Returns
    -------
    TypeError
        One line that names each unknown keyword and, where one is close, the keyword
        the caller probably meant.
    """
    names = list(names)
    valid = list(valid)
    if not names:
        raise ValueError("unexpected_keywords needs at least one name")
    guesses = [closest_name(name, valid, aliases) for name in names]
    if len(names) == 1:
        message = f"{function}() got an unexpected keyword argument {names[0]!r}"
        if guesses[0] is not None:
            message += f". Did you mean {guesses[0]!r}?"
        return TypeError(message)
    parts = [
        f"{name!r} (did you mean {guess!r}?)" if guess is not None else repr(name)
        for name, guess in zip(names, guesses)
    ]
    return TypeError(f"{function}() got unexpected keyword arguments " + ", ".join(parts))
