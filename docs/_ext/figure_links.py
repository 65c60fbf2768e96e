"""Figures that open at full size: each picture of a figure is drawn at half its pixel width
(sharp on a screen of twice the density) and links to its file, so that on a phone, where it
is shrunk to the width of the screen, a tap shows it whole and zoomable.

Sphinx links an image to its file when the image has a width; this gives every figure's
picture one, read from the file, and leaves the linking to Sphinx."""

from pathlib import Path

from docutils import nodes
from sphinx.util.images import get_image_size


def give_width(app, doctree, docname):
    for figure in doctree.findall(nodes.figure):
        for image in figure.findall(nodes.image):
            if any(key in image for key in ("width", "height", "scale")):
                continue
            if isinstance(image.parent, nodes.reference):
                continue
            size = get_image_size(str(Path(app.srcdir, image["uri"])))
            if size is not None:
                image["width"] = f"{size[0] // 2}px"


def setup(app):
    app.connect("doctree-resolved", give_width)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
