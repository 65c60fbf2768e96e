"""Each figure that the plot directive draws notes, in its PNG, the size of its smallest text.

The note is the text chunk "Smallest text" ('22.2 px': the font size at the file's own pixels,
points times dots per inch over 72). tools/browsercheck.py multiplies it by the picture's
displayed width over its natural width to see whether the text can be read at each window
size. ``note()`` runs before every figure's code (conf.py's ``plot_pre_code``).
"""

import matplotlib.figure
import matplotlib.text

KEY = "Smallest text"


def smallest_text_points(figure):
    """The smallest font size (points) of the texts that a drawn figure shows: visible,
    not empty, and inside the figure."""
    renderer = figure.canvas.get_renderer()
    box = figure.bbox
    sizes = []
    for text in figure.findobj(matplotlib.text.Text):
        if not text.get_visible() or not text.get_text().strip():
            continue
        extent = text.get_window_extent(renderer)
        if extent.width > 0 and extent.overlaps(box):
            sizes.append(text.get_fontsize())
    return min(sizes) if sizes else None


def note():
    savefig = matplotlib.figure.Figure.savefig
    if getattr(savefig, "notes_text_size", False):
        return

    def with_note(self, fname, *args, **kwargs):
        if str(fname).lower().endswith(".png"):
            self.canvas.draw()   # tick labels get their text when drawn
            points = smallest_text_points(self)
            if points is not None:
                dpi = kwargs.get("dpi") or self.dpi
                dpi = self.dpi if dpi == "figure" else dpi
                metadata = dict(kwargs.pop("metadata", None) or {})
                metadata[KEY] = f"{points * float(dpi) / 72:.1f} px"
                kwargs["metadata"] = metadata
        return savefig(self, fname, *args, **kwargs)

    with_note.notes_text_size = True
    matplotlib.figure.Figure.savefig = with_note
