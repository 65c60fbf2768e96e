"""The former name of the vector kernel's binding, :mod:`._exact.vector`, kept so that it resolves.

What named it before the engine had a package of its own still works: the documented
``_vector.forced_width()`` and the questions beside it. Nothing of the package imports it;
the names are the binding's own functions, not copies.
"""

from ._exact.vector import available, forced_width, widest, width, widths

__all__ = ["available", "widths", "width", "widest", "forced_width"]
