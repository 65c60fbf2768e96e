"""Installable from every source: the checkout, its sdist, and the debug interpreter.

Each route ends in a venv outside the checkout that imports the installed module and calls it.
The wheels come from trees that hold stale in-tree builds of both ABIs (the checkout after
`make build build-debug`; the unpacked sdist gets planted ones and loses its .gitignore), so a
wheel that picked one up instead of the module CMake built for its interpreter fails here.
The sdist is made from a git work tree of the checkout's tracked files with untracked ones
planted beside them (a data file, a stray module and source file, a built module, caches):
it must hold exactly the tracked files of the parts that the build needs.
"""

import os
import platform
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "tarvo/_algos/voduv"
# The parts of the checkout that the build reads (everything else stays out of an sdist).
BUILD_PARTS = ("CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE", "src/", "tarvo/",
               "tools/build_backend/")
# Untracked files planted in the work tree the sdist is made from.
UNTRACKED = ("survey-data.bin", f"{PACKAGE}/scratch.py", "src/frame/scratch.cpp",
             "scratch/notes.txt", f"{PACKAGE}/__pycache__/error.cpython-314.pyc")
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
# The module suffixes of the release and the debug interpreter (this platform's tags).
ABI_SUFFIXES = {SUFFIX.replace("-314d-", "-314-"), SUFFIX.replace("-314-", "-314d-")}
STALE = b"stale in-tree build, must not be packaged"
DEBUG_PYTHON = os.environ.get("PYTHON_DBG") or shutil.which("python3.14-dbg")

# `make asan` runs the suite again against its sanitizer build; these routes build and install
# modules of their own, which that build has no part in.
pytestmark = pytest.mark.skipif(bool(os.environ.get("VODUV_SANITIZER_RUN")),
                                reason="packaging is checked by the regular run")


def run(*args, cwd=None, timeout=900):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, cwd=cwd,
                          env=env, timeout=timeout)


def built(result):
    if result.returncode and "No module named pip" in result.stderr:
        pytest.skip("pip is not available for this interpreter")
    assert result.returncode == 0, result.stdout + result.stderr
    return result


def pip_wheel(python, source, out):
    built(run(python, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-q",
              "-w", out, source))
    (path,) = Path(out).glob("*.whl")
    return path


def make_venv(python, where):
    """A venv that sees the system's NumPy and SciPy (nothing is fetched)."""
    built(run(python, "-m", "venv", "--system-site-packages", where, timeout=300))
    return Path(where) / "bin" / "python"


CALL = ("from tarvo._algos.voduv import signal as m, __version__; import numpy as np;"
        "print(m.__file__);"
        "print(m.moving_average(np.arange(8.0)).round(6).tolist());"
        "print(__version__)")


def project_version():
    import tomllib

    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]["version"]


def assert_works_outside(python, venv, cwd):
    result = run(python, "-c", CALL, cwd=cwd, timeout=300)
    assert result.returncode == 0, result.stderr
    location, values, version = result.stdout.splitlines()
    assert location.startswith(str(venv))
    assert values == str([float(v) for v in range(8)])
    # No pyproject.toml beside an installed package: the version is the installed metadata's.
    assert version == project_version()
    return Path(location)


# The package's compiled modules: the extension, and on x86-64 the chunked and streaming
# forms' kernel.
MODULES = ["_correlate", "signal"] if platform.machine() in ("x86_64", "AMD64") else ["signal"]


def assert_only_fresh_modules(paths, suffix, read):
    """`paths` are the package's modules, CMake's builds with this `suffix`."""
    assert sorted(Path(path).name for path in paths) == [name + suffix for name in MODULES]
    for path in paths:
        assert Path(path).parent.as_posix().endswith(PACKAGE)
        assert read(path).startswith(b"\x7fELF")


# --- the sdist ---------------------------------------------------------------------------------

def tracked_files(tree):
    """The files that git tracks in tree (its index), or None where tree is no git checkout."""
    if shutil.which("git") is None or not (tree / ".git").exists():
        return None
    listed = run("git", "-C", tree, "ls-files", "-z")
    if listed.returncode:
        return None
    return {name for name in listed.stdout.split("\0") if name and (tree / name).is_file()}


@pytest.fixture(scope="module")
def tracked():
    files = tracked_files(ROOT)
    if files is None:
        pytest.skip("the checkout is not a git work tree (or git is missing)")
    return files


@pytest.fixture(scope="module")
def work_tree(tracked, tmp_path_factory):
    """A git work tree holding the checkout's tracked files, with untracked ones beside them:
    those of UNTRACKED and the checkout's built modules."""
    tree = tmp_path_factory.mktemp("work-tree")
    for name in tracked:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, tree / name)
    built(run("git", "init", "-q", tree))
    built(run("git", "-C", tree, "add", "-A"))
    for name in UNTRACKED:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_bytes(os.urandom(1 << 20) if name.endswith(".bin") else b"x = 1\n")
    for module in (ROOT / PACKAGE).glob("signal.cpython-*.so"):
        shutil.copy2(module, tree / PACKAGE / module.name)
    assert tracked_files(tree) == tracked
    return tree


@pytest.fixture(scope="module")
def sdist(work_tree, tmp_path_factory):
    out = tmp_path_factory.mktemp("sdist")
    result = run(sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", out,
                 work_tree, cwd=out)
    if result.returncode and "No module named build" in result.stderr:
        pytest.skip("the build frontend is not available for this interpreter")
    built(result)
    (path,) = out.glob("*.tar.gz")
    return path


@pytest.fixture(scope="module")
def sdist_names(sdist):
    with tarfile.open(sdist) as tar:
        names = tar.getnames()
    top = {n.split("/", 1)[0] for n in names}
    assert len(top) == 1, top
    return {n.split("/", 1)[1] for n in names if "/" in n}


def test_sdist_has_the_sources_and_metadata(sdist_names, sdist):
    sources = {p.relative_to(ROOT).as_posix() for p in (ROOT / "src").rglob("*") if p.is_file()}
    assert sources and sources <= sdist_names
    assert {"CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE", "PKG-INFO",
            f"{PACKAGE}/__init__.py", f"{PACKAGE}/error.py", f"{PACKAGE}/signal.pyi",
            f"{PACKAGE}/chunked/__init__.pyi", f"{PACKAGE}/streaming.pyi",
            f"{PACKAGE}/py.typed"} <= sdist_names
    with tarfile.open(sdist) as tar:
        (info,) = [m for m in tar.getmembers() if m.name.endswith("/PKG-INFO")]
        pkg_info = tar.extractfile(info).read().decode()
    assert "License-Expression: MIT" in pkg_info
    assert "License-File: LICENSE" in pkg_info


def test_sdist_holds_exactly_the_tracked_files_the_build_needs(sdist_names, tracked):
    expected = {name for name in tracked if name.startswith(BUILD_PARTS)}
    assert sdist_names - {"PKG-INFO"} == expected
    assert not sdist_names & set(UNTRACKED)
    # Namespace packages: nothing of the wheel claims the folders tarvo and tarvo/_algos.
    assert "tarvo/__init__.py" not in sdist_names
    assert "tarvo/_algos/__init__.py" not in sdist_names


@pytest.mark.parametrize("unwanted", [
    "build/", "dist/", "demo-output/", "docs/_build/", ".git/", "__pycache__/",
    ".pytest_cache/", ".hypothesis/", ".mypy_cache/", ".so"])
def test_sdist_leaves_out_builds_and_caches(sdist_names, unwanted):
    if unwanted.endswith("/"):
        hits = [n for n in sdist_names
                if n.startswith(unwanted) or f"/{unwanted}" in n]
    else:
        hits = [n for n in sdist_names if n.endswith(unwanted)]
    assert hits == []


@pytest.fixture(scope="module")
def sdist_tree(sdist, tmp_path_factory):
    """The unpacked sdist with stale modules of both ABIs in the package and no .gitignore."""
    where = tmp_path_factory.mktemp("unpacked")
    with tarfile.open(sdist) as tar:
        tar.extractall(where, filter="data")
    (tree,) = where.iterdir()
    (tree / ".gitignore").unlink(missing_ok=True)
    for suffix in ABI_SUFFIXES:
        (tree / PACKAGE / f"signal{suffix}").write_bytes(STALE)
    return tree


# --- wheels and installs -----------------------------------------------------------------------

@pytest.fixture(scope="module", params=["checkout", "sdist"])
def wheel(request, tmp_path_factory):
    # The work tree stands for the checkout: the same tracked files, and untracked ones.
    source = request.getfixturevalue("work_tree" if request.param == "checkout" else "sdist_tree")
    return pip_wheel(sys.executable, source, tmp_path_factory.mktemp("wheel"))


def test_wheel_contents(wheel, tracked):
    archive = zipfile.ZipFile(wheel)
    names = set(archive.namelist())
    package = {n for n in names if n.startswith("tarvo/")}
    assert {f"{PACKAGE}/__init__.py", f"{PACKAGE}/error.py", f"{PACKAGE}/signal.pyi",
            f"{PACKAGE}/chunked/__init__.pyi", f"{PACKAGE}/streaming.pyi",
            f"{PACKAGE}/py.typed"} <= package
    # The tracked files of the package, and the modules CMake built: no untracked file of the
    # tree, and no __init__.py of the namespace folders tarvo and tarvo/_algos.
    modules = [n for n in package if n.endswith(".so")]
    assert package - set(modules) == {n for n in tracked if n.startswith("tarvo/")}
    assert_only_fresh_modules(modules, SUFFIX, archive.read)
    assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names)


def test_installed_module_works_outside_the_checkout(wheel, tmp_path):
    venv = tmp_path / "venv"
    python = make_venv(sys.executable, venv)
    built(run(python, "-m", "pip", "install", "--no-deps", "-q", wheel, timeout=300))
    assert_works_outside(python, venv, tmp_path)
    # tarvo and tarvo._algos are namespace packages: another distribution's part of tarvo,
    # on another path entry, imports beside this one.
    other = tmp_path / "other-distribution" / "tarvo" / "other"
    other.mkdir(parents=True)
    (other / "__init__.py").write_text("NAME = 'other'\n")
    result = subprocess.run(
        [python, "-c", "import tarvo, tarvo._algos, tarvo.other\n"
         "from tarvo._algos.voduv import signal\n"
         "import tarvo._algos.voduv.signal as explicit\n"
         "print(tarvo.__file__, tarvo._algos.__file__, tarvo.other.NAME, signal is explicit,"
         " type(signal.moving_average).__name__)"],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
        env=dict(os.environ, PYTHONPATH=str(other.parent.parent)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["None", "None", "other", "True", "voduv_function"]


@pytest.mark.skipif(not DEBUG_PYTHON, reason="no debug interpreter python3.14-dbg")
def test_debug_interpreter_installs_from_the_checkout(tmp_path):
    """`pip install --no-build-isolation .` run by a debug interpreter's venv."""
    venv = tmp_path / "venv"
    python = make_venv(DEBUG_PYTHON, venv)
    built(run(python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "-q", ".",
              cwd=ROOT))
    suffix = run(python, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))")
    suffix = suffix.stdout.strip()
    assert "-314d-" in suffix
    location = assert_works_outside(python, venv, tmp_path)
    modules = [str(m) for m in location.parent.glob("*.so")]
    assert_only_fresh_modules(modules, suffix, lambda path: Path(path).read_bytes())
