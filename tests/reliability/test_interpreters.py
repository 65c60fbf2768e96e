"""Other interpreters and failed imports, each in a fresh process.

Most runs use a package tree with the pure-Python host double and a copy of the built module,
so that subinterpreters (which NumPy refuses) can import the host package and reach the module.
"""

import pytest

from .support import ROOT, run_script

REFUSED = ("ImportError: Interpreter change detected - this module can only be loaded into one "
           "interpreter per process.")

# Runs in a subinterpreter: reports what importing the module gives.
SUB_IMPORT = '''
import os
try:
    import tarvo._algos.voduv.signal as m
except ImportError as e:
    os.write(1, f"ImportError: {e}\\n".encode())
else:
    os.write(1, f"imported {type(m.savitzky_golay).__name__}\\n".encode())
'''


def assert_ran(result):
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result.stdout.splitlines()


def test_legacy_subinterpreter_is_refused_and_the_main_one_keeps_the_module(host_tree):
    lines = assert_ran(run_script(f"""
        import sys, _interpreters
        import tarvo._algos.voduv as host
        import tarvo._algos.voduv.signal as sig
        iid = _interpreters.create("legacy")
        _interpreters.exec(iid, {SUB_IMPORT!r})
        _interpreters.exec(iid, {SUB_IMPORT!r})
        _interpreters.destroy(iid)
        sys.modules.pop("tarvo._algos.voduv.signal")
        import tarvo._algos.voduv.signal as again
        print(again is sig, type(again.savitzky_golay(host.Array())).__name__)
        """, pythonpath=host_tree))
    assert lines == [REFUSED, REFUSED, "True Array"]


def test_legacy_subinterpreter_that_loads_first_keeps_the_main_one_out(host_tree):
    # The first interpreter to create the module owns it for the life of the process.
    lines = assert_ran(run_script(f"""
        import _interpreters
        iid = _interpreters.create("legacy")
        _interpreters.exec(iid, {SUB_IMPORT!r})
        _interpreters.destroy(iid)
        exec({SUB_IMPORT!r})
        """, pythonpath=host_tree))
    assert lines == ["imported voduv_function", REFUSED]


@pytest.mark.parametrize("main_first", [True, False], ids=["after-main", "before-main"])
def test_isolated_subinterpreter_gets_an_import_error(host_tree, main_first):
    lines = assert_ran(run_script(f"""
        from concurrent import interpreters
        if {main_first}:
            import tarvo._algos.voduv.signal
        interp = interpreters.create()
        interp.exec({SUB_IMPORT!r})
        interp.close()
        print("main interpreter still runs")
        """, pythonpath=host_tree))
    assert len(lines) == 2 and lines[0].startswith("ImportError: "), lines
    assert "subinterpreters" in lines[0] or "Interpreter change" in lines[0], lines
    assert lines[1] == "main interpreter still runs"


def test_failed_host_import_leaves_the_module_importable(host_tree):
    """Missing host name, then a host submodule that raises, then the fixed host: the import
    after each failure runs exec again, and the one after the fix gives a working module."""
    lines = assert_ran(run_script("""
        import importlib, pathlib, sys, traceback
        import tarvo._algos.voduv as host
        NAME = "tarvo._algos.voduv.signal"
        axis_init = host.axis_init
        folder = pathlib.Path(host.__file__).parent

        def attempt():
            try:
                m = importlib.import_module(NAME)
            except Exception as e:
                entries = [(f.name, f.lineno) for f in traceback.extract_tb(e.__traceback__)
                           if f.filename == "tarvo/_algos/voduv/signal"]
                print(type(e).__name__, e, entries, NAME in sys.modules)
                return None
            return m

        del host.axis_init
        attempt()
        (folder / "axis_init.py").write_text("raise LookupError('host submodule is broken')")
        importlib.invalidate_caches()
        attempt()
        (folder / "axis_init.py").unlink()
        importlib.invalidate_caches()
        sys.modules.pop("tarvo._algos.voduv.axis_init", None)
        calls = []
        def counting_axis_init(data, axis=None):
            calls.append(axis)
            return axis_init(data, axis)
        host.axis_init = counting_axis_init
        m = attempt()
        print(m.axis_init is counting_axis_init, type(m.moving_average(host.Array())).__name__,
              calls)
        sys.modules.pop(NAME)
        print(attempt() is m)
        """, pythonpath=host_tree))
    assert lines == [
        "ImportError cannot import name axis_init "
        "[('init tarvo._algos.voduv.signal', 6)] False",
        "LookupError host submodule is broken [('init tarvo._algos.voduv.signal', 6)] False",
        "True Array [0]",
        "True",
    ]


def test_real_host_missing_a_name_then_restored():
    # The package imports the module as its last step; a None in sys.modules halts that
    # import (the package then keeps SciPy's module as `signal`), so the module loads below.
    lines = assert_ran(run_script("""
        import sys
        import numpy as np, scipy.signal
        sys.modules["tarvo._algos.voduv.signal"] = None
        import tarvo._algos.voduv as host
        del sys.modules["tarvo._algos.voduv.signal"]
        saved = host.axis_init
        del host.axis_init
        try:
            import tarvo._algos.voduv.signal
        except ImportError as e:
            print(e)
        host.axis_init = saved
        import tarvo._algos.voduv.signal as m
        x = np.cos(np.linspace(0.0, 3.0, 25))
        print(np.array_equal(m.savitzky_golay(x, 7),
                             scipy.signal.savgol_filter(x, 7, 2, delta=1, mode="interp", axis=0)))
        """, pythonpath=ROOT))
    assert lines == ["cannot import name axis_init", "True"]

