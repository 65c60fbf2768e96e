"""The extension module's docstrings shown as the module has them, under checked signatures.

The module's docstrings are plain text (not reStructuredText), so autodoc shows them as
preformatted text, cleaned the way help() cleans them. The signature that autodoc shows for
each of the module's objects must be the one inspect.signature gives (methods without their
``self``); a difference is reported as a warning, which fails a ``-W`` build.
"""

import inspect

from sphinx.util import logging

MODULE = "tarvo._algos.voduv.signal"
logger = logging.getLogger(__name__)


def _ours(name):
    return name == MODULE or name.startswith(MODULE + ".")


def show_verbatim(app, what, name, obj, options, lines):
    if not _ours(name):
        return
    doc = getattr(obj, "__doc__", None) if what != "class" else obj.__dict__.get("__doc__")
    lines[:] = []
    if isinstance(doc, str) and doc.strip():
        lines += [".. code-block:: text", ""]
        lines += ["   " + line for line in inspect.cleandoc(doc).splitlines()]
        lines.append("")


def check_signature(app, what, name, obj, options, signature, return_annotation):
    if not _ours(name):
        return
    if what == "attribute" and inspect.isroutine(obj):
        logger.warning("autodoc shows the function %s as an attribute: name it with "
                       "automethod", name, type="autodoc")
        return
    if what not in ("function", "method", "class"):
        return
    expected = inspect.signature(obj)
    if what == "method":
        expected = expected.replace(parameters=list(expected.parameters.values())[1:])
    if signature != str(expected):
        logger.warning("autodoc shows %s%s, but inspect.signature gives %s",
                       name, signature, expected, type="autodoc")


def setup(app):
    app.connect("autodoc-process-docstring", show_verbatim)
    app.connect("autodoc-process-signature", check_signature)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
