"""Sphinx configuration of the documentation site (built by `make docs`)."""

import os
import sys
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
release = version = tarvo._algos.voduv.__version__

extensions = [
    "xarray_links",
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "sphinx.ext.intersphinx",
    "matplotlib.sphinxext.plot_directive",
    "verbatim_docstrings",
    "axis_warning",
    "readme_examples",
    "bench_report",
    "bench_numbers",
    "figure_links",
]

exclude_patterns = ["_build", "_snippets"]
templates_path = []
html_theme = "alabaster"
html_static_path = ["_static"]
html_css_files = ["custom.css"]
html_js_files = ["dotted-names.js"]
# The page fills a 1280 px window; the fonts end in WenQuanYi Zen Hei, which has the glyphs of
# the module's Chinese docstrings (Debian's fonts-wqy-zenhei).
html_theme_options = {
    "page_width": "1240px",
    "sidebar_width": "250px",
    "body_max_width": "none",
    "font_family": "Georgia, 'WenQuanYi Zen Hei', serif",
    "head_font_family": "Georgia, 'WenQuanYi Zen Hei', serif",
    "code_font_family": "'DejaVu Sans Mono', 'WenQuanYi Zen Hei Mono', monospace",
    "code_font_size": "0.8em",
    "description": f"Savitzky–Golay and moving-average smoothing · version {release}",
}
nitpicky = False

# Links into the Python, NumPy, SciPy, Dask and distributed documentation, from the
# inventories that Debian's documentation packages install: the build reads no network. An
# inventory that is not installed is left out (its names then stay plain text).
_INVENTORIES = {
    "python": ("https://docs.python.org/3.14/", "/usr/share/doc/python3.14/html/objects.inv"),
    "numpy": ("https://numpy.org/doc/stable/", "/usr/share/doc/python-numpy/html/objects.inv"),
    "scipy": ("https://docs.scipy.org/doc/scipy/",
              "/usr/share/doc/python-scipy-doc/html/objects.inv"),
    "dask": ("https://docs.dask.org/en/stable/",
             "/usr/share/doc/python-dask-doc/html/objects.inv"),
    "distributed": ("https://distributed.dask.org/en/stable/",
                    "/usr/share/doc/python3-distributed/html/objects.inv"),
}
intersphinx_mapping = {name: (url, inventory) for name, (url, inventory) in _INVENTORIES.items()
                       if os.path.isfile(inventory)}
intersphinx_timeout = 5

# The signatures are what inspect.signature gives; the module has no annotations.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
autoclass_content = "class"
autodoc_inherit_docstrings = False

# Figures of the guide: drawn while the documentation builds, by examples/smoothing_figures.py.
plot_include_source = False
plot_html_show_source_link = False
plot_html_show_formats = False
# Drawn at twice the density they are shown at (figure_links halves their width on the page),
# so that the full-size picture a tap opens on a phone is legible.
plot_formats = [("png", 200)]
plot_rcparams = {"savefig.bbox": "standard"}
# Each figure notes the size of its smallest text in its file, which the browser check reads.
plot_pre_code = ("import numpy as np\nfrom matplotlib import pyplot as plt\n"
                 "import figure_text\nfigure_text.note()\n")

# Exception messages are compared too (Sphinx's default would ignore everything after the
# exception's name): the texts of the errors are part of what the pages document.
import doctest  # noqa: E402

doctest_default_flags = doctest.ELLIPSIS | doctest.DONT_ACCEPT_TRUE_FOR_1

doctest_global_setup = """
import numpy as np
np.set_printoptions(precision=4, suppress=True)
"""
