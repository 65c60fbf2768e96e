"""Helpers of the reliability checks: the host double, subprocess runs, hypothesis budgets."""

import gc
import importlib.util
import os
import subprocess
import sys
import textwrap
import types
import warnings
from pathlib import Path

from hypothesis import HealthCheck, settings

ROOT = Path(__file__).resolve().parents[2]
MODULE = "tarvo._algos.voduv.signal"
PREFIX = MODULE + "."

# Set by `make asan` for its pass over the suite against the sanitizer build.
SANITIZER_RUN = bool(os.environ.get("VODUV_SANITIZER_RUN"))


def _load_leakcheck():
    spec = importlib.util.spec_from_file_location("voduv_leakcheck", ROOT / "tools" / "leakcheck.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


leakcheck = _load_leakcheck()


def built_module_path():
    """The built module that this interpreter imports from the checkout (or the asan stage)."""
    return Path(importlib.util.find_spec(MODULE).origin)


def module_entries(exc):
    """(dotted name without the module prefix, line) of the module's traceback entries."""
    return [(name.removeprefix(PREFIX), line) for name, line in leakcheck.traceback_entries(exc)]


def run_script(code, *, pythonpath, timeout=300, python=None, env=None):
    """Runs `code` in a fresh interpreter whose only extra import path is `pythonpath`."""
    env = dict(os.environ, **(env or {}))
    env["PYTHONPATH"] = str(pythonpath)
    return subprocess.run([python or sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=env, cwd=pythonpath,
                          timeout=timeout)


def is_immortal(obj):
    return sys.getrefcount(obj) > 1 << 29


def check_outcome(call, objects):
    """Runs `call`: a result or an exception, never a SystemError, and no reference kept.

    Only growth counts: other references to shared objects (small ints, hypothesis's own
    bookkeeping) may go away meanwhile."""
    counts = [sys.getrefcount(o) for o in objects]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            result = call()
        except Exception as e:
            chain = e
            while chain is not None:
                assert not isinstance(chain, SystemError), repr(chain)
                chain = chain.__context__
            del chain
        else:
            del result
    after = [sys.getrefcount(o) for o in objects]
    if any(now > before for before, now in zip(counts, after)):
        gc.collect()
        after = [sys.getrefcount(o) for o in objects]
    kept = [(type(o).__name__, before, now) for o, before, now in zip(objects, counts, after)
            if now > before and not is_immortal(o)]
    assert not kept, f"references kept (type, before, after): {kept}"


def fuzz_settings(examples):
    """Hypothesis settings: `examples` in the regular run, derandomized so that it is the same
    run every time; VODUV_FUZZ_EXAMPLES=N (`make fuzz`) asks for N random examples instead."""
    common = dict(deadline=None, database=None,
                  suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much,
                                         HealthCheck.data_too_large])
    long_run = int(os.environ.get("VODUV_FUZZ_EXAMPLES", "0") or 0)
    if long_run:
        return settings(max_examples=long_run, derandomize=False, print_blob=True, **common)
    return settings(max_examples=examples, derandomize=True, **common)


class RecordedData:
    """What the recording host's axis_init hands back as the data."""
    shape = (4, 10)
    size = 40


class Recorder:
    """A host double that records what the module hands it, as module globals."""

    def __init__(self):
        self.log = []
        rec = self
        Data = RecordedData

        class Mask:
            def sum(self):
                return 0

        def axis_init(data, axis):
            rec.log.append(("axis_init", data, axis))
            return Data, 0

        def clip(window, low, high):
            rec.log.append(("clip", window, low, high))
            return window

        def isnan(data):
            return Mask()

        def full(shape, fill):
            raise AssertionError("no data is all NaN here")

        def savgol_filter(x, window, polyorder, **kwargs):
            rec.log.append(("savgol_filter", window, polyorder, tuple(kwargs.items())))
            return ("filtered", x)

        class VoduvError(Exception):
            def __init__(self, **kwargs):
                super().__init__(kwargs.get("errors"))
                rec.log.append(("VoduvError", tuple(kwargs)))

        self.Data = Data
        self.globals = dict(
            np=types.SimpleNamespace(clip=clip, isnan=isnan, full=full, nan=float("nan")),
            signal=types.SimpleNamespace(savgol_filter=savgol_filter),
            error=types.SimpleNamespace(VoduvError=VoduvError),
            axis_init=axis_init)


class Globals:
    """Installs module globals for a block and restores them afterwards."""

    def __init__(self, module, values):
        self.module = module
        self.values = values

    def __enter__(self):
        self.saved = {k: self.module.__dict__[k] for k in self.values}
        self.module.__dict__.update(self.values)
        return self

    def __exit__(self, *exc):
        self.module.__dict__.update(self.saved)
