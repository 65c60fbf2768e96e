"""Checks that the plain-Python module is a fair comparison point: run against a recording host,
it makes the same host calls in the same order as the extension, returns the same objects,
raises the same exception types and reports the same traceback lines.

Used by run.py before measuring; `check(extension, plain)` returns a list of differences.
Exception texts are compared too, except where the plain module relies on the interpreter's own
wording (unpacking a result of the wrong length, "not enough values to unpack ...").
"""

import types


class _Array:
    def __init__(self, label, shape=(4, 10), size=40):
        self.label, self.shape, self.size = label, shape, size

    def __repr__(self):
        return f"<{self.label}>"


class RecordingHost:
    """np, signal, error and axis_init that log every call as (name, args, kwargs)."""

    def __init__(self):
        self.log = []
        self.nan_count = 0
        self.axis_result = None
        self.data = _Array("data")
        host = self

        class Mask:
            def sum(self, *args, **kwargs):
                host.log.append(("sum", args, kwargs))
                return host.nan_count

        def record(name, result):
            def call(*args, **kwargs):
                host.log.append((name, args, tuple(kwargs.items())))
                return result(*args)
            return call

        class VoduvError(ValueError):
            def __init__(self, *args, **kwargs):
                host.log.append(("VoduvError", args, tuple(kwargs.items())))
                super().__init__(kwargs.get("errors"))

        self.VoduvError = VoduvError
        self.np = types.SimpleNamespace(
            clip=record("clip", lambda w, lo, hi: ("clipped", w, hi)),
            isnan=record("isnan", lambda d: Mask()),
            full=record("full", lambda shape, nan: ("full", shape)),
            nan=float("nan"))
        self.signal = types.SimpleNamespace(
            savgol_filter=record("savgol_filter", lambda d, w, p: ("filtered", d)))
        self.error = types.SimpleNamespace(VoduvError=VoduvError)
        self.axis_init = record(
            "axis_init",
            lambda d, a: self.axis_result if self.axis_result is not None
            else (self.data, 1 if a is None else a))

    def install(self, module):
        for name in ("np", "signal", "error", "axis_init"):
            setattr(module, name, getattr(self, name))


def _cases(x):
    """(label, host set-up, call) triples; each call gets the module."""
    plain = lambda host: None

    def all_nan(host):
        host.nan_count = 40

    def triple(host):
        host.axis_result = (host.data, 0, 0)

    def single(host):
        host.axis_result = [host.data]

    return [
        ("savitzky_golay(x)", plain, lambda m: m.savitzky_golay(x)),
        ("savitzky_golay(x, window_size=7, edge_mode='wrap')", plain,
         lambda m: m.savitzky_golay(x, window_size=7, edge_mode="wrap")),
        ("savitzky_golay(x, 3, 2, 'mirror', 3, 0.5, 1)", plain,
         lambda m: m.savitzky_golay(x, 3, 2, "mirror", 3, 0.5, 1)),
        ("savitzky_golay(x, times=0)", plain, lambda m: m.savitzky_golay(x, times=0)),
        ("savitzky_golay(x), all NaN", all_nan, lambda m: m.savitzky_golay(x)),
        ("savitzky_golay(x, edge_mode='bad')", plain,
         lambda m: m.savitzky_golay(x, edge_mode="bad", polyorder=99)),
        ("savitzky_golay(x, times='2')", plain, lambda m: m.savitzky_golay(x, times="2")),
        ("moving_average(x)", plain, lambda m: m.moving_average(x)),
        ("moving_average(x, axis=None, times=3)", plain,
         lambda m: m.moving_average(x, axis=None, times=3)),
        ("moving_average(x, edge_mode=None)", plain, lambda m: m.moving_average(x, edge_mode=None)),
        ("Smooth(x, 5).moving_average()", plain, lambda m: m.Smooth(x, 5).moving_average()),
        ("Smooth(x, 5, 2).savitzky_golay(3)", plain, lambda m: m.Smooth(x, 5, 2).savitzky_golay(3)),
        ("Smooth(x, 5)._smooth_base_(1, 2)", plain, lambda m: m.Smooth(x, 5)._smooth_base_(1, 2)),
        ("SmoothUtils(x, 5, edge_mode='nearest').__dict__", plain,
         lambda m: sorted(vars(m.SmoothUtils(x, 5, edge_mode="nearest")).items())),
        ("axis_init gives three values", triple, lambda m: m.savitzky_golay(x)),
        ("axis_init gives one value", single, lambda m: m.moving_average(x)),
    ]


def _run(module, setup, call):
    host = RecordingHost()
    host.install(module)
    setup(host)
    try:
        outcome = ("returned", call(module))
        tb_lines = None
    except Exception as exc:
        outcome = ("raised", type(exc).__name__ if not isinstance(exc, host.VoduvError)
                   else "VoduvError", str(exc))
        tb_lines, tb = [], exc.__traceback__.tb_next  # skip _run's own frame
        while tb is not None:
            tb_lines.append((tb.tb_frame.f_code.co_name.rsplit(".", 1)[-1], tb.tb_lineno))
            tb = tb.tb_next
    return host.log, outcome, tb_lines


def _interpreter_wording(outcome):
    return outcome[0] == "raised" and outcome[1] == "ValueError" and "unpack" in outcome[2]


def check(extension, plain):
    saved = {name: (getattr(extension, name), getattr(plain, name))
             for name in ("np", "signal", "error", "axis_init")}
    problems = []
    try:
        for label, setup, call in _cases(_Array("x")):
            got = [_run(module, setup, call) for module in (extension, plain)]
            (log_e, out_e, tb_e), (log_p, out_p, tb_p) = got
            if repr(log_e) != repr(log_p):
                problems.append(f"{label}: host calls differ:\n  {log_e}\n  {log_p}")
            if _interpreter_wording(out_e) and _interpreter_wording(out_p):
                out_e, out_p = out_e[:2], out_p[:2]
            if repr(out_e) != repr(out_p):
                problems.append(f"{label}: outcome differs: {out_e!r} vs {out_p!r}")
            if tb_e != tb_p:
                problems.append(f"{label}: traceback differs: {tb_e} vs {tb_p}")
    finally:
        for name, (e, p) in saved.items():
            setattr(extension, name, e)
            setattr(plain, name, p)
    return problems


def case_count():
    return len(_cases(None))
