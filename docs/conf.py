"""Sphinx configuration of the documentation site (built by `make docs`)."""

import os
import sys
import tomllib
from pathlib import Path

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
# The module built in this checkout, the figure code shared with the demo, local extensions.
for path in (DOCS / "_ext", ROOT / "examples", ROOT):
    sys.path.insert(0, str(path))

# Autodoc would read the type stub signal.pyi in place of an extension module not yet
# imported; the reference is made from the built module itself.
os.environ["SPHINX_AUTODOC_IGNORE_NATIVE_MODULE_TYPE_STUBS"] = "1"
import tarvo._algos.voduv.signal  # noqa: E402

if not tarvo._algos.voduv.signal.__file__.endswith(".so"):
    raise RuntimeError("the documentation needs the built module: run make build")

project = "tarvo._algos.voduv.signal"
author = "tarvo-voduv-signal contributors"
copyright = "2026, " + author
with open(ROOT / "pyproject.toml", "rb") as f:
    release = version = tomllib.load(f)["project"]["version"]

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "matplotlib.sphinxext.plot_directive",
    "verbatim_docstrings",
    "readme_examples",
    "bench_report",
]

exclude_patterns = ["_build"]
templates_path = []
html_theme = "alabaster"
html_static_path = []
html_theme_options = {"page_width": "1100px", "body_max_width": "none"}
nitpicky = False

# The signatures are what inspect.signature gives; the module has no annotations.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
autoclass_content = "class"
autodoc_inherit_docstrings = False

# Figures of the guide: drawn while the documentation builds, by examples/smoothing_figures.py.
plot_include_source = False
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 100)]
plot_rcparams = {"savefig.bbox": "standard"}

doctest_global_setup = """
import numpy as np
np.set_printoptions(precision=4, suppress=True)
"""
