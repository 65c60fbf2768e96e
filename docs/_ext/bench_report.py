"""``.. bench-report:: path``: the headline of the last benchmark report, read at build time.

The report is the Markdown file that ``make bench`` writes. What is taken from it:

* its first paragraph after the title, which says which run wrote it;
* the headline table: the first table after a line ``<!-- headline -->`` when the report has
  one, else its first table, with the heading above it as the caption;
* its first image (``![text](file.png)``, relative to the report), unless the option
  ``:no-figure:`` is given.

``:section: heading`` takes the first table under the report's heading of that text instead.

``:columns: a, b, …`` keeps only the headline table's columns of those names, in that order (a
user's page leaves out the developers' columns, such as targets and verdicts); a name the table
lacks is left out with a note in the build's log.

A report that lacks a part gives a short note in its place rather than a failed build, so the
report's layout can change without the documentation having to follow at once.
"""

import re
import subprocess
from pathlib import Path

from docutils import nodes
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)

MARKER = "<!-- headline -->"
IMAGE = re.compile(r"!\[([^\]]*)\]\(([^)\s]+)\)")
INLINE = re.compile(r"(`[^`]+`|\*\*[^*]+\*\*|\*[^*\s][^*]*\*)")


def is_table_row(line):
    return line.strip().startswith("|")


def is_rule(line):
    cells = split_row(line)
    return bool(cells) and all(re.fullmatch(r":?-{1,}:?", c.strip()) for c in cells)


def split_row(line):
    text = line.strip()
    if text.startswith("|"):
        text = text[1:]
    if text.endswith("|") and not text.endswith("\\|"):
        text = text[:-1]
    return [c.strip().replace("\\|", "|") for c in re.split(r"(?<!\\)\|", text)]


def find_table(lines, start=0):
    """(caption, header cells, body rows) of the first table at or after `start`, or None."""
    heading = None
    for i in range(start):
        if lines[i].startswith("#"):
            heading = lines[i].lstrip("#").strip()
    for i in range(start, len(lines) - 1):
        if lines[i].startswith("#"):
            heading = lines[i].lstrip("#").strip()
        if is_table_row(lines[i]) and is_table_row(lines[i + 1]) and is_rule(lines[i + 1]):
            header = split_row(lines[i])
            body = []
            for line in lines[i + 2:]:
                if not is_table_row(line):
                    break
                row = split_row(line)
                body.append((row + [""] * len(header))[:len(header)])
            return heading, header, body
    return None


def provenance(lines):
    """The first paragraph after the title: which run wrote the report."""
    paragraph = []
    for line in lines:
        if line.startswith("#") or not line.strip():
            if paragraph:
                break
            continue
        if is_table_row(line) or IMAGE.match(line.strip()):
            break
        paragraph.append(line.strip())
    return " ".join(paragraph)


def inline(text):
    """Docutils nodes for a Markdown cell: `code`, **strong**, *emphasis*, plain text."""
    out = []
    for part in INLINE.split(text):
        if not part:
            continue
        if part.startswith("`"):
            out.append(nodes.literal(part, part[1:-1]))
        elif part.startswith("**"):
            out.append(nodes.strong(part, part[2:-2]))
        elif part.startswith("*") and part.endswith("*") and len(part) > 1:
            out.append(nodes.emphasis(part, part[1:-1]))
        else:
            out.append(nodes.Text(part))
    return out


def table_node(caption, header, body):
    table = nodes.table(classes=["bench-headline"])
    if caption:
        table += nodes.title(caption, "", *inline(caption))
    group = nodes.tgroup(cols=len(header))
    table += group
    for _ in header:
        group += nodes.colspec(colwidth=1)
    for section, rows in ((nodes.thead(), [header]), (nodes.tbody(), body)):
        for cells in rows:
            row = nodes.row()
            for cell in cells:
                row += nodes.entry("", nodes.paragraph("", "", *inline(cell)))
            section += row
        group += section
    return table


def git_origin(path):
    """'commit abc1234 of 2026-01-02', with a note when the file differs from it; or ''."""
    try:
        log = subprocess.run(["git", "log", "-1", "--format=%h %cs", "--", path.name],
                             cwd=path.parent, capture_output=True, text=True, timeout=10)
        if log.returncode or not log.stdout.strip():
            return ""
        commit, date = log.stdout.split()
        changed = subprocess.run(["git", "diff", "--quiet", "HEAD", "--", path.name],
                                 cwd=path.parent, capture_output=True, timeout=10).returncode
    except (OSError, ValueError, subprocess.SubprocessError):
        return ""
    text = f"as committed in {commit} on {date}"
    return text + (", with local changes since" if changed else "")


def select_columns(table, names):
    """The table with only the columns named, in the order named."""
    caption, header, body = table
    missing = [n for n in names if n not in header]
    if missing:
        logger.info("bench-report: the table has no column %s", ", ".join(missing))
    keep = [header.index(n) for n in names if n in header]
    return caption, [header[i] for i in keep], [[row[i] for i in keep] for row in body]


class BenchReport(SphinxDirective):
    required_arguments = 1
    option_spec = {"no-figure": lambda arg: True,
                   "section": lambda arg: (arg or "").strip(),
                   "columns": lambda arg: [c.strip() for c in arg.split(",") if c.strip()]}

    def note(self, text):
        logger.info("bench-report: %s", text)
        return nodes.note("", nodes.paragraph(text=text))

    def run(self):
        rel, report = self.env.relfn2path(self.arguments[0], self.env.docname)
        report = Path(report)
        self.env.note_dependency(str(report))
        shown = report.relative_to(Path(self.env.srcdir).parent).as_posix() \
            if report.is_relative_to(Path(self.env.srcdir).parent) else str(report)
        if not report.is_file():
            return [self.note(f"There is no benchmark report ({shown}) yet: run make bench.")]
        lines = report.read_text(encoding="utf-8").splitlines()
        title_end = next((i + 1 for i, l in enumerate(lines) if l.startswith("# ")), 0)

        intro = nodes.paragraph()
        intro += nodes.Text("From ")
        intro += nodes.literal(text=shown)
        origin = git_origin(report)
        intro += nodes.Text(", the report of the last make bench run"
                            + (f" ({origin})" if origin else "") + ". That run says of itself: ")
        said = provenance(lines[title_end:])
        intro += inline(said) if said else [nodes.emphasis(text="(nothing)")]
        out = [intro]

        start = next((i for i, l in enumerate(lines) if l.strip() == MARKER), title_end)
        if self.options.get("section"):
            heading = self.options["section"]
            start = next((i for i, l in enumerate(lines)
                          if l.startswith("#") and l.lstrip("#").strip() == heading), None)
            if start is None:
                return out + [self.note(f"The report has no section {heading!r}.")]
        table = find_table(lines, start)
        if table and "columns" in self.options:
            table = select_columns(table, self.options["columns"])
        out.append(table_node(*table) if table else self.note("The report has no table."))

        image = next((m for l in lines if (m := IMAGE.search(l))), None)
        if image and "no-figure" not in self.options:
            target = (report.parent / image.group(2)).resolve()
            if target.is_file():
                self.env.note_dependency(str(target))
                uri = "/" + (Path(rel).parent / image.group(2)).as_posix()
                figure = nodes.figure()
                figure += nodes.image(uri=uri, alt=image.group(1) or "benchmark figure")
                if image.group(1):
                    figure += nodes.caption(text=image.group(1))
                out.append(figure)
            else:
                out.append(self.note(f"The report's figure {image.group(2)} is missing."))
        return out


def setup(app):
    app.add_directive("bench-report", BenchReport)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
