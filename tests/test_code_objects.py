"""The code objects behind `__code__` of the seven functions, and the signatures they give."""

import inspect
import types

import pytest

import tarvo._algos.voduv.signal as sig

FILE_NAME = "tarvo/_algos/voduv/signal"
INIT_LOCALS = ("self", "data", "window_size", "times", "edge_mode", "axis")


def function(path):
    """The function object stored under a dotted path, read without binding."""
    owner, _, name = path.rpartition(".")
    return vars(getattr(sig, owner) if owner else sig)[name]


# path, co_name, first line, argument count, local names, (line, code units) per location entry
CODE_TABLE = [
    ("SmoothUtils.__init__", "__init__", 10, 6, INIT_LOCALS + ("max_window_size", "modes"),
     [(10, 4), (12, 8), (14, 7), (15, 8), (17, 3), (19, 6), (20, 4), (21, 8), (23, 3)]),
    ("Smooth.__init__", "__init__", 27, 6, INIT_LOCALS, [(27, 4), (28, 9)]),
    ("Smooth._smooth_base_", "_smooth_base_", 30, 3, ("self", "polyorder", "delta", "sm_data", "i"),
     [(30, 3), (32, 12), (33, 9), (35, 3), (36, 6), (37, 8), (38, 2), (39, 6), (40, 2)]),
    ("Smooth.savitzky_golay", "savitzky_golay", 42, 3, ("self", "polyorder", "delta", "sg_data"),
     [(42, 3), (44, 6), (46, 2)]),
    ("Smooth.moving_average", "moving_average", 48, 1, ("self", "ma_data"),
     [(48, 1), (50, 6), (52, 2)]),
    ("savitzky_golay", "savitzky_golay", 54, 7,
     ("data", "window_size", "times", "edge_mode", "polyorder", "delta", "axis"),
     [(54, 7), (91, 12)]),
    ("moving_average", "moving_average", 93, 5,
     ("data", "window_size", "times", "edge_mode", "axis"), [(93, 5), (124, 10)]),
]


@pytest.mark.parametrize("path, name, first_line, argcount, varnames, entries", CODE_TABLE,
                         ids=[row[0] for row in CODE_TABLE])
def test_code_object_table(path, name, first_line, argcount, varnames, entries):
    f = function(path)
    code = f.__code__
    assert type(code) is types.CodeType
    assert code is f.__code__ is f.func_code   # made once at load, not per read
    assert (code.co_name, code.co_qualname) == (name, name)
    assert code.co_firstlineno == first_line
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (argcount, 0, 0)
    assert code.co_varnames == varnames
    assert code.co_nlocals == len(varnames)
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS == 3
    assert code.co_filename == FILE_NAME

    # One location entry per code unit: the per-unit lines are exactly the table's.
    positions = list(code.co_positions())
    assert [p[0] for p in positions] == [line for line, count in entries for _ in range(count)]
    for line, end_line, column, end_column in positions:
        assert end_line == line
        assert isinstance(column, int) and isinstance(end_column, int) and column <= end_column

    # co_lines() merges them into one contiguous byte range per line, 2 bytes per code unit.
    ranges = list(code.co_lines())
    assert [line for _, _, line in ranges] == [line for line, _ in entries]
    assert [end - start for start, end, _ in ranges] == [2 * count for _, count in entries]
    assert [start for start, _, _ in ranges] == [0] + [end for _, end, _ in ranges[:-1]]

    # Never executed: zero code, twice the table's length plus 4, in whole pairs of code units.
    assert code.co_code == bytes((2 * len(code.co_linetable) + 4) // 4 * 4)
    assert (code.co_consts, code.co_names, code.co_freevars, code.co_cellvars) == ((),) * 4
    assert code.co_exceptiontable == b""


SIGNATURES = [
    ("SmoothUtils.__init__", "(self, data, window_size, times=1, edge_mode='interp', axis=None)"),
    ("Smooth.__init__", "(self, data, window_size, times=1, edge_mode='interp', axis=None)"),
    ("Smooth._smooth_base_", "(self, polyorder=2, delta=1)"),
    ("Smooth.savitzky_golay", "(self, polyorder=2, delta=1)"),
    ("Smooth.moving_average", "(self)"),
    ("savitzky_golay",
     "(data, window_size=5, times=1, edge_mode='interp', polyorder=2, delta=1, axis=0)"),
    ("moving_average", "(data, window_size=5, times=1, edge_mode='interp', axis=0)"),
]


@pytest.mark.parametrize("path, text", SIGNATURES, ids=[row[0] for row in SIGNATURES])
def test_signature(path, text):
    f = function(path)
    signature = inspect.signature(f)
    assert str(signature) == text
    params = list(signature.parameters.values())
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert [p.annotation for p in params] == [inspect.Parameter.empty] * len(params)
    assert signature.return_annotation is inspect.Signature.empty
    # The defaults shown are the very objects that __defaults__ reports, aligned to the end.
    defaults = f.__defaults__ or ()
    shown = [p.default for p in params if p.default is not inspect.Parameter.empty]
    assert len(shown) == len(defaults) and all(a is b for a, b in zip(shown, defaults))


def test_bound_method_signature_drops_self():
    s = object.__new__(sig.Smooth)
    assert str(inspect.signature(s.savitzky_golay)) == "(polyorder=2, delta=1)"
    assert str(inspect.signature(s.moving_average)) == "()"
    assert str(inspect.signature(sig.Smooth)) == (
        "(data, window_size, times=1, edge_mode='interp', axis=None)")
