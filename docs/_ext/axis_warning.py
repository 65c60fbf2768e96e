"""The warning about the default axis, at the top of every smoothing function's reference entry.

The functions of ``signal`` and ``chunked`` smooth along axis 0 by default and clip the window
to that axis's length without a word, where SciPy's filter smooths along the last axis: on the
most common 2-D layout, ``(channels, samples)``, that gives wrong results and no error. Each of
their entries, and those of the streaming functions, opens with ``_snippets/axis-warning.rst``
(``_snippets/axis-warning-streaming.rst`` for a stream), placed above the docstring.
"""

from pathlib import Path

SNIPPETS = Path(__file__).resolve().parent.parent / "_snippets"
PACKAGE = "tarvo._algos.voduv"
FUNCTIONS = ("savitzky_golay", "moving_average")
SNIPPET_OF = {
    **{f"{PACKAGE}.{module}.{f}": "axis-warning.rst"
       for module in ("signal", "chunked") for f in FUNCTIONS},
    **{f"{PACKAGE}.streaming.{f}": "axis-warning-streaming.rst" for f in FUNCTIONS},
}


def snippet_lines(name):
    """The warning's reStructuredText for the object of that dotted name, or []."""
    snippet = SNIPPET_OF.get(name)
    if snippet is None:
        return []
    text = (SNIPPETS / snippet).read_text(encoding="utf-8")
    lines = [line for line in text.splitlines() if not line.startswith(".. ") or
             line.startswith(".. warning::")]
    while lines and not lines[0].strip():
        del lines[0]
    return [*lines, ""]


def add_warning(app, what, name, obj, options, lines):
    if what == "function":
        lines[:0] = snippet_lines(name)


def setup(app):
    # After the extension that shows the module's docstrings verbatim (default priority).
    app.connect("autodoc-process-docstring", add_warning, priority=900)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
