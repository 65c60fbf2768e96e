"""Exceptions of the ``tarvo._algos.voduv`` package."""

import reprlib
from typing import Any

__all__ = ["VoduvError", "MASKED_ARRAY_MESSAGE"]

# Why masked arrays are refused, and how to proceed: smoothing only the data of a masked array
# would average the masked values as if they were valid. Shared by the in-memory and the chunked
# forms, so that both refuse with the same TypeError.
MASKED_ARRAY_MESSAGE = (
    "cannot smooth a masked array: its masked values would be smoothed as if they were valid. "
    "Fill them first, for example data.filled(np.nan) for floating-point data (integer data "
    "needs a float copy first: data.astype(float).filled(np.nan)), or select the valid part "
    "(data.compressed() for 1-D data)")

class _NotGiven:
    """Marks a keyword that was not given, so that ``errors=None`` (None was the
    rejected value) stays distinguishable from no ``errors`` at all."""

    __slots__ = ()

    def __repr__(self) -> str:  # what help() and signatures show
        return "<not given>"


_MISSING = _NotGiven()

# Keeps messages readable when the rejected value has a huge repr.
_short = reprlib.Repr(maxstring=80, maxother=80, maxlist=10, maxtuple=10)


def _describe(errors: Any, all_sels: Any) -> str:
    if errors is _MISSING:
        message = "unsupported value"
    else:
        message = f"unsupported value {_short.repr(errors)}"
    if all_sels is not _MISSING:
        try:
            choices = ", ".join(_short.repr(sel) for sel in all_sels)
        except TypeError:  # not iterable: show it as it is
            choices = _short.repr(all_sels)
        message += f"; choose one of {choices}"
    return message


def _rebuild(cls: "type[VoduvError]", given: dict[str, Any],
             state: dict[str, Any]) -> "VoduvError":
    """Unpickling helper: construct ``cls`` from the keywords it was given."""
    exc = cls(**given)
    exc.__dict__.update(state)
    return exc


class VoduvError(ValueError):
    """A value outside the allowed set of choices.

    Raised by :mod:`tarvo._algos.voduv.signal` for an edge mode other than
    ``'mirror'``, ``'nearest'``, ``'wrap'`` and ``'interp'``::

        VoduvError(errors='bad', all_sels=['mirror', 'nearest', 'wrap', 'interp'])
        -> unsupported value 'bad'; choose one of 'mirror', 'nearest', 'wrap', 'interp'

    Both arguments are keyword-only and optional:

    ``errors``
        the rejected value, kept unchanged as the attribute ``errors``
        (None when it was not given; ``errors=None`` means None itself was
        rejected, and the message then says ``unsupported value None``).
    ``all_sels``
        the allowed values, kept unchanged (the very object) as the
        attribute ``all_sels`` (None when not given); the message lists
        their ``repr`` in the given order.

    With no arguments the message is just ``unsupported value``. The class
    derives from :class:`ValueError`, so ``except ValueError`` catches it.
    Instances pickle and copy with both attributes and any extra instance
    attributes (such as ``__notes__``).
    """

    errors: Any
    all_sels: Any

    def __init__(self, *, errors: Any = _MISSING, all_sels: Any = _MISSING) -> None:
        super().__init__(_describe(errors, all_sels))
        given: dict[str, Any] = {}
        if errors is not _MISSING:
            given["errors"] = errors
        if all_sels is not _MISSING:
            given["all_sels"] = all_sels
        self._given = given
        self.errors = None if errors is _MISSING else errors
        self.all_sels = None if all_sels is _MISSING else all_sels

    def __reduce__(self) -> tuple[Any, ...]:
        # BaseException's own reduce would call the class with the message as
        # a positional argument, which this keyword-only signature refuses.
        return (_rebuild, (type(self), self._given, dict(self.__dict__)))
