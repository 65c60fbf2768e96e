"""Shared fixtures: the module, recording stand-ins for its host names, fresh interpreters."""

import os
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest

import tarvo._algos.voduv.signal as signal_module

ROOT = Path(__file__).resolve().parent.parent


@pytest.fixture
def sig():
    return signal_module


class FakeArray:
    """Stands in for an array: `shape`, `size` and an identity for the call log."""

    def __init__(self, label, shape=(4, 10), size=None):
        self.label = label
        self.shape = shape
        self.size = 40 if size is None else size

    def __repr__(self):
        return f"<{self.label}>"


class FakeHost:
    """Recording versions of np, signal, axis_init and error, installed as module globals.

    `log` lists (name, args, kwargs) in call order. `nan_count` is what isnan(...).sum() gives.
    """

    def __init__(self):
        self.log = []
        self.data = FakeArray("data")
        self.nan_count = 0
        self.axis_result = None  # what axis_init returns; default (self.data, axis)
        host = self

        class Mask:
            def sum(self):
                host.log.append(("sum", (), {}))
                return host.nan_count

        def clip(*args, **kwargs):
            self.log.append(("clip", args, kwargs))
            return ("clipped", args[0])

        def isnan(*args, **kwargs):
            self.log.append(("isnan", args, kwargs))
            return Mask()

        def full(*args, **kwargs):
            self.log.append(("full", args, kwargs))
            return ("full", args[0])

        def savgol_filter(*args, **kwargs):
            self.log.append(("savgol_filter", args, kwargs))
            return ("filtered", args[0])

        def axis_init(*args, **kwargs):
            self.log.append(("axis_init", args, kwargs))
            if self.axis_result is not None:
                return self.axis_result
            return (self.data, 0 if args[1] is None else args[1])

        class VoduvError(Exception):
            def __init__(self, *args, **kwargs):
                host.log.append(("VoduvError", args, kwargs))
                super().__init__(kwargs.get("errors"))
                self.kwargs = kwargs

        self.nan = float("nan")
        self.np = types.SimpleNamespace(clip=clip, isnan=isnan, full=full, nan=self.nan)
        self.signal = types.SimpleNamespace(savgol_filter=savgol_filter)
        self.error = types.SimpleNamespace(VoduvError=VoduvError)
        self.axis_init = axis_init

    def names(self):
        return [entry[0] for entry in self.log]


@pytest.fixture
def fake_host(monkeypatch):
    host = FakeHost()
    for name in ("np", "signal", "error", "axis_init"):
        monkeypatch.setattr(signal_module, name, getattr(host, name))
    return host


def run_python(code, *args, python=None, env=None, cwd=None, timeout=300):
    """Runs `code` in a fresh interpreter with the checkout importable."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(
        [str(ROOT)] + ([full_env["PYTHONPATH"]] if full_env.get("PYTHONPATH") else []))
    full_env.update(env or {})
    return subprocess.run(
        [python or sys.executable, *args, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=full_env, cwd=cwd or ROOT, timeout=timeout)


@pytest.fixture
def python_run():
    return run_python


def take_every_watcher(kind):
    """Script text that takes every free watcher of `kind` ("dict" or "type") through
    _testcapi, so that the module, imported after it, finds none; `taken` lists them."""
    return f"""
import _testcapi
taken = []
while True:
    try:
        taken.append(_testcapi.add_{kind}_watcher(0))
    except Exception:
        break
assert taken, "no {kind} watcher could be taken"
"""
