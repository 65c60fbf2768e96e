"""``.. readme-examples::``: the README's Python code blocks, shown and run as doctests.

Each fenced block marked ``python`` in README.md becomes a ``testcode`` block of the doctest
group ``readme``, so the doctest builder runs the README's examples as they are written.
"""

import re
from pathlib import Path

from docutils import nodes
from sphinx.util.docutils import SphinxDirective

README = Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.M | re.S)


def python_blocks(text):
    return [m.group(1) for m in FENCE.finditer(text)]


class ReadmeExamples(SphinxDirective):
    has_content = False

    def run(self):
        self.env.note_dependency(str(README))
        blocks = python_blocks(README.read_text(encoding="utf-8"))
        if not blocks:
            return [self.state.document.reporter.warning(
                "README.md has no python code block", line=self.lineno)]
        rst = []
        for block in blocks:
            rst += [".. testcode:: readme", ""]
            rst += [("   " + line).rstrip() for line in block.splitlines()]
            rst.append("")
        container = nodes.container()
        container += self.parse_text_to_nodes("\n".join(rst))
        return container.children


def setup(app):
    app.add_directive("readme-examples", ReadmeExamples)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
