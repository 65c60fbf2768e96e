"""The typed public API: the stubs signal.pyi, chunked.pyi and streaming.pyi, and py.typed.

Three checks. mypy, run on sample code against the package laid out as an installed
distribution, must accept correct use and flag misuse; the stubs must agree with the
modules on names, parameters, defaults (and, for the extension, docstrings); and what
completion offers, statically and through ``dir()``, is only what users call.
"""

import ast
import importlib.util
import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PKG = ROOT / "tarvo" / "_algos" / "voduv"
STUB = PKG / "signal.pyi"

GOOD_USE = '''
from typing import Any, assert_type

import numpy as np
from numpy.typing import NDArray

import tarvo._algos.voduv.signal as sig
from tarvo._algos.voduv.signal import (
    Smooth, SmoothUtils, axis_init, error, moving_average, savitzky_golay)

x = np.linspace(0.0, 1.0, 50) + np.random.default_rng(0).normal(0, 0.1, 50)
grid = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]

assert_type(savitzky_golay(x), NDArray[Any])
assert_type(moving_average(x), NDArray[Any])
savitzky_golay(x, 7, 2, "mirror", 3, 0.5, -1)
savitzky_golay(data=grid, window_size=3, times=0, edge_mode="wrap", polyorder=1, delta=2,
               axis=None)
moving_average(grid, np.int64(3), axis=1, edge_mode="nearest")
moving_average(x, 9, 3, "interp", None)

s = Smooth(x, 11)
assert_type(s, Smooth)
assert_type(s.savitzky_golay(), NDArray[Any])
assert_type(s.savitzky_golay(3, delta=0.1), NDArray[Any])
assert_type(s.moving_average(), NDArray[Any])
assert_type(s._smooth_base_(polyorder=1), NDArray[Any])
Smooth(data=x, window_size=5, times=2, edge_mode="mirror", axis=0)
SmoothUtils(x, 5, 1, "interp", None)
base: SmoothUtils = s


class Clipped(Smooth):
    def _smooth_base_(self, polyorder: Any = 2, delta: float = 1) -> NDArray[Any]:
        out = super()._smooth_base_(polyorder, delta)
        width: int = self._axis
        return np.clip(out, 0.0, 1.0) if width >= 0 else self._data


try:
    Smooth(x, 5, edge_mode="interp")
except error.VoduvError as exc:
    rejected: Any = exc.errors
    allowed: Any = exc.all_sels
    problem: ValueError = exc

data, axis = axis_init(grid, None)
assert_type(data, NDArray[Any])
assert_type(axis, int)
assert_type(sig.np.pi, float)
sig.signal.savgol_filter(x, 5, 2)
'''

# The README's forms: the package attribute, alone and beside the other submodules.
GOOD_ATTRIBUTE_USE = '''
from typing import Any, assert_type

import numpy as np
from numpy.typing import NDArray

import tarvo._algos.voduv as voduv
from tarvo._algos.voduv import signal

x = np.zeros(10)
assert_type(signal.savitzky_golay(x, 7, edge_mode="mirror"), NDArray[Any])
assert_type(voduv.signal.moving_average(x, 3), NDArray[Any])
assert_type(signal.Smooth(x, 5).savitzky_golay(), NDArray[Any])
'''

# The chunked and streaming forms: results typed as what they are, not Any.
GOOD_FORMS_USE = '''
from typing import Any, assert_type

import numpy as np
import xarray as xr
from dask.array.core import Array
from numpy.typing import NDArray

from tarvo._algos.voduv import chunked, streaming

x = np.zeros(100)
assert_type(chunked.savitzky_golay(x, 7, edge_mode="nearest"), Array)


def lazy(dx: Array) -> None:
    assert_type(chunked.moving_average(dx, 5, times=2, axis=-1), Array)



cube = xr.DataArray(np.zeros((10, 3)), dims=("time", "band"))
assert_type(chunked.savitzky_golay(cube, 5, axis="time"), xr.DataArray)
assert_type(chunked.moving_average(cube, 3), xr.DataArray)

stream = streaming.savitzky_golay(11, times=2, edge_mode="nearest")
assert_type(stream, streaming.Stream)
assert_type(stream.push(x), NDArray[Any])
assert_type(stream.close(), NDArray[Any])
assert_type(stream.lag, int | None)
assert_type(stream.closed, bool)
assert_type(streaming.moving_average(5), streaming.Stream)
for piece in streaming.smooth([x, x], 5):
    assert_type(piece, NDArray[Any])
'''

MISUSE_FORMS = '''
import numpy as np
from tarvo._algos.voduv import chunked, streaming

x = np.zeros(10)
chunked.savitzky_golay(x, edge_mode="reflect")  # E: call-overload
chunked.moving_average(x, times=2.5)  # E: call-overload
chunked.savitzky_golay(x, axis="time")  # E: call-overload
chunked.bisect  # E: attr-defined
streaming.savitzky_golay(5, edge_mode="wrap")  # E: arg-type
streaming.moving_average("5")  # E: arg-type
streaming.savitzky_golay().push(x).lag  # E: attr-defined
streaming.math  # E: attr-defined
'''

# Every line marked "# E: <code>" must get exactly that mypy error code; no other line may
# get any error.
MISUSE = '''
import numpy as np
from tarvo._algos.voduv.signal import Smooth, axis_init, error, moving_average, savitzky_golay

x = np.zeros(10)
savitzky_golay()  # E: call-arg
savitzky_golay(window_size=7)  # E: call-arg
savitzky_golay(x, 5, 1, "interp", 2, 1, 0, 9)  # E: call-arg
moving_average(x, 5, 1, "interp", 0, 1)  # E: call-arg
moving_average(x, polyorder=2)  # E: call-arg
savitzky_golay(x, edge_mode="bad")  # E: arg-type
moving_average(x, edge_mode="Mirror")  # E: arg-type
savitzky_golay(x, 2.5)  # E: arg-type
savitzky_golay(x, axis="0")  # E: arg-type
Smooth(x)  # E: call-arg
Smooth(x, 5).moving_average(1)  # E: call-arg
Smooth(x, 5).smooth()  # E: attr-defined
text: str = moving_average(x)  # E: assignment
axis_init(x, 1.5)  # E: arg-type
error.VoduvError("bad")  # E: call-arg
'''

# The same misuse through the package attribute, which at run time is SciPy's module until
# the extension has loaded: type checkers must still see the extension.
MISUSE_ATTRIBUTE = '''
import numpy as np
import tarvo._algos.voduv as voduv
from tarvo._algos.voduv import signal

x = np.zeros(10)
signal.savitzky_golay(x, edge_mode="reflect")  # E: arg-type
signal.savitzky_golay(x, 2.5)  # E: arg-type
signal.moving_average(x, polyorder=2)  # E: call-arg
voduv.signal.moving_average(x, polyorder=2)  # E: call-arg
'''


def mypy_command():
    """The mypy entry point of this interpreter, or None when mypy is not installed."""
    try:
        import mypy  # noqa: F401
    except ImportError:
        return None
    return [sys.executable, "-m", "mypy"]


def install_for_type_checkers(site, *, marker=True):
    """Copy what a wheel installs for type checkers (no extension module: mypy never
    reads it) into the site directory site."""
    for path in (ROOT / "tarvo").rglob("*"):
        if path.suffix in (".py", ".pyi", ".typed"):
            if path.name == "py.typed" and not marker:
                continue
            target = site / path.relative_to(ROOT)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, target)
    return site


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    """Run mypy --strict on source text; return its report.

    By default the package is laid out as an installed distribution in a private site
    directory (found through PYTHONPATH, so py.typed decides whether mypy reads it);
    with site=None the checkout itself is put on MYPYPATH and checked as source.
    """
    command = mypy_command()
    if command is None:
        pytest.skip("mypy is not installed in this environment")
    base = tmp_path_factory.mktemp("mypy")
    installed = install_for_type_checkers(base / "site")

    def run(name, sources, *, site=installed):
        """sources: {file stem: text}, checked together in one mypy run."""
        samples = []
        for stem, text in sources.items():
            samples.append(base / f"{stem}.py")
            samples[-1].write_text(text, encoding="utf-8")
        env = dict(os.environ)
        env.pop("MYPYPATH", None)
        env.pop("PYTHONPATH", None)
        if site is None:
            env["MYPYPATH"] = str(ROOT)
        else:
            env["PYTHONPATH"] = str(site)
        cache = base / f"cache-{name}"   # one per run: the same module names at other paths
        done = subprocess.run(
            [*command, "--strict", "--no-error-summary", "--show-error-codes",
             "--cache-dir", str(cache), *map(str, samples)],
            cwd=base, env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode in (0, 1), done.stdout + done.stderr
        return done.stdout

    return run


def error_lines(output, filename):
    """{line: [codes]} of the errors that mypy reported in filename."""
    found = {}
    for match in re.finditer(rf"^{re.escape(filename)}:(\d+): error: .*\[([\w-]+)\]$",
                             output, re.M):
        found.setdefault(int(match[1]), []).append(match[2])
    return found


def have_forms():
    return all(importlib.util.find_spec(m) is not None for m in ("dask", "xarray"))


@pytest.fixture(scope="module")
def samples_report(mypy_run):
    sources = {"good_use": GOOD_USE, "good_attribute_use": GOOD_ATTRIBUTE_USE,
               "misuse": MISUSE, "misuse_attribute": MISUSE_ATTRIBUTE}
    if have_forms():
        sources.update(good_forms_use=GOOD_FORMS_USE, misuse_forms=MISUSE_FORMS)
    return mypy_run("samples", sources)


def needs_forms(stem):
    marks = [pytest.mark.skipif(not have_forms(), reason="needs Dask and xarray")] \
        if stem.endswith("forms") or stem == "good_forms_use" else []
    return pytest.param(stem, marks=marks)


@pytest.mark.parametrize("stem", [needs_forms(s) for s in ("good_use", "good_attribute_use",
                                                            "good_forms_use")])
def test_mypy_accepts_correct_use(samples_report, stem):
    assert not error_lines(samples_report, f"{stem}.py"), samples_report
    assert f"{stem}.py" not in samples_report, samples_report


@pytest.mark.parametrize("stem, source", [
    ("misuse", MISUSE), ("misuse_attribute", MISUSE_ATTRIBUTE),
    pytest.param("misuse_forms", MISUSE_FORMS,
                 marks=pytest.mark.skipif(not have_forms(), reason="needs Dask and xarray"))],
    ids=["from-signal-import", "package-attribute", "chunked-and-streaming"])
def test_mypy_flags_misuse(samples_report, stem, source):
    output = samples_report
    expected = {number: [line.rsplit("# E: ", 1)[1]]
                for number, line in enumerate(source.splitlines(), 1) if "# E: " in line}
    assert error_lines(output, f"{stem}.py") == expected, output


def test_mypy_without_py_typed_sees_nothing(mypy_run, tmp_path):
    """Guards the marker itself: the same use without it is an untyped import."""
    site = install_for_type_checkers(tmp_path / "site", marker=False)
    output = mypy_run("no_marker", {"no_marker": "from tarvo._algos.voduv.signal import Smooth\n"},
                      site=site)
    assert "import-untyped" in output, output


def test_stub_and_host_package_pass_strict_mypy(mypy_run):
    """Errors inside an installed package are hidden, so check the sources themselves."""
    source = "import tarvo._algos.voduv.signal\nimport tarvo._algos.voduv.streaming\n"
    if importlib.util.find_spec("dask") is not None:
        source += "import tarvo._algos.voduv.chunked\n"
    output = mypy_run("host", {"host": source}, site=None)
    assert "error:" not in output, output


def test_chunked_implementation_passes_strict_mypy(tmp_path):
    """chunked.pyi is what an importer's mypy reads; the implementation behind it is checked
    as a file of its own, as it was before it had a stub."""
    command = mypy_command()
    if command is None or importlib.util.find_spec("dask") is None:
        pytest.skip("needs mypy and Dask")
    env = dict(os.environ, MYPYPATH=str(ROOT))
    env.pop("PYTHONPATH", None)
    done = subprocess.run(
        [*command, "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(tmp_path / "cache"), str(PKG / "chunked" / "__init__.py")],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


# --- the stub against the built module -------------------------------------------------------

def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def stub_functions():
    """{dotted name: ast function node} of the seven functions and methods."""
    found = {}
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[f"{node.name}.{item.name}"] = item
    return found


def stub_parameters(node):
    args = node.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg), node.name
    defaults = [ast.literal_eval(d) for d in args.defaults]
    names = [a.arg for a in args.args]
    padded = [inspect.Parameter.empty] * (len(names) - len(defaults)) + defaults
    return list(zip(names, padded))


def runtime_parameters(function):
    """[(name, default)] of a runtime function, every one positional-or-keyword."""
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):
        signature = None
    if signature is not None:
        kinds = {p.kind for p in signature.parameters.values()}
        assert kinds <= {inspect.Parameter.POSITIONAL_OR_KEYWORD}, signature
        return [(p.name, p.default) for p in signature.parameters.values()]
    code = getattr(function, "__code__", None)
    if code is None:
        pytest.skip(f"{function!r} has neither a signature nor a __code__ yet")
    assert code.co_posonlyargcount == 0 and code.co_kwonlyargcount == 0
    names = list(code.co_varnames[:code.co_argcount])
    defaults = list(function.__defaults__ or ())
    padded = [inspect.Parameter.empty] * (len(names) - len(defaults)) + defaults
    return list(zip(names, padded))


@pytest.fixture(scope="module")
def module():
    try:
        import tarvo._algos.voduv.signal as module
    except ImportError as exc:
        pytest.skip(f"extension module not importable (make build): {exc}")
    return module


def runtime_function(module, dotted):
    owner, _, name = dotted.rpartition(".")
    return getattr(module, owner).__dict__[name] if owner else getattr(module, name)


EXPECTED = {
    "SmoothUtils.__init__": [("self", inspect.Parameter.empty), ("data", inspect.Parameter.empty),
                             ("window_size", inspect.Parameter.empty), ("times", 1),
                             ("edge_mode", "interp"), ("axis", None)],
    "Smooth._smooth_base_": [("self", inspect.Parameter.empty), ("polyorder", 2), ("delta", 1)],
    "Smooth.moving_average": [("self", inspect.Parameter.empty)],
    "savitzky_golay": [("data", inspect.Parameter.empty), ("window_size", 5), ("times", 1),
                       ("edge_mode", "interp"), ("polyorder", 2), ("delta", 1), ("axis", 0)],
    "moving_average": [("data", inspect.Parameter.empty), ("window_size", 5), ("times", 1),
                       ("edge_mode", "interp"), ("axis", 0)],
}
EXPECTED["Smooth.__init__"] = EXPECTED["SmoothUtils.__init__"]
EXPECTED["Smooth.savitzky_golay"] = EXPECTED["Smooth._smooth_base_"]


def test_stub_declares_the_seven_functions_as_documented():
    # Independent of the build: the stub itself must carry the documented interface.
    assert {name: stub_parameters(node) for name, node in stub_functions().items()} == EXPECTED


@pytest.mark.parametrize("dotted", sorted(EXPECTED))
def test_stub_matches_runtime_parameters(module, dotted):
    stub = stub_parameters(stub_functions()[dotted])
    runtime = runtime_parameters(runtime_function(module, dotted))
    assert [n for n, _ in stub] == [n for n, _ in runtime]
    for (name, stub_default), (_, runtime_default) in zip(stub, runtime):
        assert type(stub_default) is type(runtime_default) and stub_default == runtime_default, name


def test_stub_names_match_runtime_names(module):
    tree = stub_tree()
    top = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top.add(node.name)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            top.update(alias.asname for alias in node.names if alias.asname)
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
    public = {name for name in vars(module) if not name.startswith("_")}
    assert {name for name in top if not name.startswith("_")} == public
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            cls = getattr(module, node.name)
            stub_methods = {i.name for i in node.body if isinstance(i, ast.FunctionDef)}
            runtime_methods = {n for n, v in vars(cls).items() if callable(v)}
            assert stub_methods == runtime_methods, node.name
            bases = [getattr(module, b.id) for b in node.bases]
            assert cls.__bases__ == (tuple(bases) or (object,))


def normalised(doc):
    if doc is None:
        return None
    return "\n".join(line.rstrip() for line in inspect.cleandoc(doc).splitlines())


def test_stub_docstrings_match_runtime(module):
    tree = stub_tree()
    assert normalised(ast.get_docstring(tree, clean=False)) == normalised(module.__doc__)
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            cls = getattr(module, node.name)
            assert normalised(ast.get_docstring(node, clean=False)) == normalised(cls.__doc__)
    for dotted, node in stub_functions().items():
        runtime = runtime_function(module, dotted)
        assert normalised(ast.get_docstring(node, clean=False)) == normalised(runtime.__doc__), dotted


@pytest.mark.parametrize("name", ["signal", "streaming", "chunked"])
def test_stubtest_finds_no_difference(module, tmp_path, name):
    """mypy's own stub checker, run against the imported module."""
    try:
        import mypy.stubtest  # noqa: F401
    except ImportError:
        pytest.skip("mypy's stubtest is not installed in this environment")
    if name == "chunked" and not have_forms():
        pytest.skip("needs Dask and xarray")
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n", encoding="utf-8")
    env = dict(os.environ, MYPYPATH=str(ROOT), PYTHONPATH=str(ROOT))
    allowed = []
    if name == "chunked":
        # The package's own modules are checked too, against their sources, where mypy names
        # a class made inside a function (the cluster's checks, sent by value) Name@line.
        allowlist = tmp_path / "allowlist.txt"
        allowlist.write_text("tarvo\\._algos\\.voduv\\.chunked\\..*@\\d+\n", encoding="utf-8")
        allowed = ["--allowlist", str(allowlist)]
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", f"tarvo._algos.voduv.{name}",
         "--mypy-config-file", str(config), *allowed],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


# --- what completion offers --------------------------------------------------------------------

PUBLIC = {
    "tarvo._algos.voduv": {"np", "signal", "error", "axis_init", "VoduvError", "__version__"},
    "tarvo._algos.voduv.chunked": {"savitzky_golay", "moving_average"},
    "tarvo._algos.voduv.streaming": {"Stream", "savitzky_golay", "moving_average", "smooth"},
}
SOURCE_OF = {"tarvo._algos.voduv": PKG / "__init__.py", "tarvo._algos.voduv.chunked":
             PKG / "chunked" / "__init__.pyi", "tarvo._algos.voduv.streaming": PKG / "streaming.pyi"}


def bound_names(body, stub):
    """The public names that a module's top level binds (in if/else and try blocks too). In a
    stub an import binds a name only as ``import x as x`` (the typing rule for re-exports)."""
    names = set()
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update((a.asname or a.name).split(".")[0] for a in node.names
                         if not stub or a.asname == a.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            names.update(t.id for t in targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.If):
            names |= bound_names(node.body + node.orelse, stub)
        elif isinstance(node, ast.Try):
            names |= bound_names(node.body + node.orelse + node.finalbody
                                 + [n for h in node.handlers for n in h.body], stub)
    return {n for n in names if not n.startswith("_")}


@pytest.mark.parametrize("name", sorted(PUBLIC))
def test_completion_offers_only_what_users_call(name):
    """What an editor reads (the stub, or the package's source) and what ``dir()`` gives at
    run time (interactive completion) hold no public name beyond the module's own."""
    source = SOURCE_OF[name]
    tree = ast.parse(source.read_text(encoding="utf-8"))
    assert bound_names(tree.body, source.suffix == ".pyi") == PUBLIC[name] - {"__version__"}
    if name.endswith("chunked") and importlib.util.find_spec("dask") is None:
        return
    module = importlib.import_module(name)
    assert set(module.__all__) == PUBLIC[name]
    shown = {n for n in dir(module) if not n.startswith("_")}
    # The package also holds its submodules once they are imported: users call those.
    submodules = {"chunked", "streaming"} if name == "tarvo._algos.voduv" else set()
    assert shown - submodules == PUBLIC[name] - {"__version__"}
