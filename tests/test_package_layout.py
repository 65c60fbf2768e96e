"""The Python package's import floors: no module imports, however late, one that imports it.

Every import of the package's own modules counts, a function's own included (a circle
through a late import is a circle still), and so does a name taken from a module. The
engine's first-use proofs, which sit above the plans they test, reach them however the
engine is first imported.
"""

import ast
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PKG = ROOT / "tarvo" / "_algos" / "voduv"
PACKAGE = "tarvo._algos.voduv"


def module_name(path):
    parts = list(path.relative_to(PKG).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join([PACKAGE, *parts])


def modules():
    """{module name: path} of the package's Python sources."""
    return {module_name(path): path for path in sorted(PKG.rglob("*.py"))}


def imports_of(name, path, known):
    """The package's modules that the module `name` imports, anywhere in it."""
    is_package = path.name == "__init__.py"
    here = name if is_package else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = here
            for _ in range(node.level - 1):
                base = base.rpartition(".")[0]
            base = ".".join(filter(None, [base if node.level else "", node.module or ""]))
            # `from m import x` takes the submodule m.x where there is one, else a name of m.
            targets = [f"{base}.{alias.name}" if f"{base}.{alias.name}" in known else base
                       for alias in node.names]
        else:
            continue
        found.update(t for t in targets if t in known and t != name)
    return found


def test_no_module_of_the_package_is_in_an_import_circle():
    known = modules()
    graph = {name: imports_of(name, path, known) for name, path in known.items()}
    assert graph[f"{PACKAGE}._exact.proof"] >= {f"{PACKAGE}._exact.plan",
                                                f"{PACKAGE}._exact.vector"}
    state, circles = {}, []

    def visit(name, trail):
        state[name] = "open"
        for target in sorted(graph[name]):
            if state.get(target) == "open":
                circles.append(trail[trail.index(target):] + [target])
            elif target not in state:
                visit(target, trail + [target])
        state[name] = "done"

    for name in sorted(graph):
        if name not in state:
            visit(name, [name])
    assert circles == [], "\n".join(" -> ".join(circle) for circle in circles)


@pytest.mark.parametrize("first", ["_exact.plan", "_exact.vector", "_exact.short_runs",
                                   "streaming", "chunked.lines"])
def test_the_first_use_proofs_are_in_place_whichever_module_comes_first(first):
    script = (f"import {PACKAGE}.{first}\n"
              f"from {PACKAGE}._exact import plan, proof, vector\n"
              "assert plan._probe is proof._probe_all, plan._probe\n"
              "assert vector._probe is proof._first_difference, vector._probe\n"
              "assert plan.fast_path_proven()\n")
    if first.startswith("chunked"):
        pytest.importorskip("dask")
    done = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
