"""The README states measured figures only as bench/readme_figures.py makes them from the
benchmark reports in bench/results/."""

import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
readme_figures = pytest.importorskip("readme_figures")


def test_readme_matches_the_reports():
    text = readme_figures.README.read_text(encoding="utf-8")
    blocks = [m.group(2) for m in readme_figures.BLOCK.finditer(text)]
    assert sorted(blocks) == sorted(readme_figures.MAKERS)
    assert readme_figures.render(text) == text, (
        "README.md's figures differ from bench/results/: run bench/readme_figures.py")


@pytest.mark.parametrize("name, report, row_start", [
    ("savgol", "SAVGOL", "| 1-D 10 | `savitzky_golay(x, 5, times=1)` |"),
    ("scale", "SCALE", "| NumPy as is | `nearest` | 1 |"),
])
def test_a_changed_report_changes_the_readme(tmp_path, monkeypatch, name, report, row_start):
    """One figure of a report changed: the README's block follows it, and nothing else moves."""
    source = getattr(readme_figures, report)
    lines = source.read_text(encoding="utf-8").splitlines(keepends=True)
    i = next(i for i, line in enumerate(lines) if line.startswith(row_start))
    cells = lines[i].split("|")
    j = next(j for j, c in enumerate(cells) if c.strip().endswith((" µs", " ms", " s")))
    cells[j] = " 987.6 ms "
    lines[i] = "|".join(cells)
    changed = tmp_path / source.name
    changed.write_text("".join(lines), encoding="utf-8")

    readme = readme_figures.README.read_text(encoding="utf-8")
    before = readme_figures.MAKERS[name]()
    monkeypatch.setattr(readme_figures, report, changed)
    after = readme_figures.MAKERS[name]()
    assert "987.6 ms" in after and "987.6 ms" not in before
    rendered = readme_figures.render(readme)
    assert rendered.replace(after, before) == readme != rendered
