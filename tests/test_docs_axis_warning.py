"""Every smoothing function's reference entry opens with the warning about the default axis,
and what the warning says holds for the function it stands on."""

import importlib
import inspect
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "docs" / "_ext"))
axis_warning = importlib.import_module("axis_warning")

FUNCTIONS = [f"tarvo._algos.voduv.{module}.{name}" for module in ("signal", "chunked", "streaming")
             for name in ("savitzky_golay", "moving_average")]


def resolve(dotted):
    module, _, name = dotted.rpartition(".")
    if module.endswith("chunked"):
        pytest.importorskip("dask")
    return getattr(importlib.import_module(module), name)


@pytest.mark.parametrize("dotted", FUNCTIONS)
def test_each_entry_opens_with_the_warning_and_its_claim_holds(dotted):
    lines = axis_warning.snippet_lines(dotted)
    assert lines[0] == ".. warning::" and "axis=-1" in " ".join(lines)
    assert inspect.signature(resolve(dotted)).parameters["axis"].default == 0


def test_the_warnings_example_is_what_the_module_does():
    from tarvo._algos.voduv.signal import moving_average, savitzky_golay

    x = np.random.default_rng(0).normal(size=(3, 1000))
    assert np.abs(savitzky_golay(x, 21) - x).max() < 1e-12            # unchanged
    louder = x.copy()
    louder[2] += 10
    assert (moving_average(louder, 21)[0] != moving_average(x, 21)[0]).all()   # blended
    assert np.array_equal(moving_average(louder, 21, axis=-1)[0], moving_average(x, 21, axis=-1)[0])
    assert axis_warning.snippet_lines("tarvo._algos.voduv.signal.Smooth") == []
