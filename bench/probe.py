"""Builds and loads the measurement helper bench/_probe.c (into build/bench/, outside git).

`load()` returns the helper module, or None when no C compiler is at hand; the benchmarks then
fall back to measuring whole processes and skip object counts.
"""

import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "_probe.c"
BUILD = HERE.parent / "build" / "bench"
TARGET = BUILD / ("_probe" + sysconfig.get_config_var("EXT_SUFFIX"))


def build() -> Path | None:
    if TARGET.exists() and TARGET.stat().st_mtime >= SOURCE.stat().st_mtime:
        return TARGET
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if not compiler:
        return None
    BUILD.mkdir(parents=True, exist_ok=True)
    tmp = TARGET.with_suffix(".tmp")
    cmd = [compiler, "-O2", "-shared", "-fPIC", "-Wall",
           "-I", sysconfig.get_paths()["include"], str(SOURCE), "-o", str(tmp)]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(f"bench: building the probe failed:\n{done.stderr}")
        return None
    os.replace(tmp, TARGET)
    return TARGET


def load():
    if "_probe" in sys.modules:
        return sys.modules["_probe"]
    path = build()
    if path is None:
        return None
    spec = importlib.util.spec_from_file_location("_probe", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules["_probe"] = module
    return module
