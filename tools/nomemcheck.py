#!/usr/bin/env python3
"""Allocation-failure sweep for tarvo._algos.voduv.signal and its kernel module (_correlate).

    python3.14 tools/nomemcheck.py [--rounds N] [--jobs N] [-k TEXT] [--exclude TEXT] [--list] [-v]

Every call path fails its allocations one at a time: allocation number k, for k = 1, 2, ...
until the call makes fewer than k allocations (`_testcapi.set_nomemory`). For every k the call
must not crash, must not raise SystemError (an error returned without an exception, or a result
with one), and must give the correct result, a MemoryError or the exception it raises without
the fault (where the fault meets the frame of a traceback entry, that exception without the
entry); the same call made again without the fault must then give the correct result.

The call paths are those of the leak hunt (tools/leakcheck.py, with its pure-Python host
double, so that neither NumPy nor SciPy runs while allocations fail), and paths that need a
process of their own for every k: the import (with the host package loaded) and the first
failures, which make the code objects of the traceback entries. Each of those runs in a process
forked from one where the module has not been imported yet.

Under the debug interpreter the sweep of each path repeats for `rounds` measured rounds after the
checked one; a path leaks when every measured round grows `sys.gettotalrefcount()` or the
allocated blocks, as in the leak hunt. (The fresh-process paths are not counted: a process that
ran a path once differs from one that ran it with a fault by what the interpreter caches on the
way, and the same code runs counted in the warm paths.)

Exit status: 0 when every path passes, 1 when one fails, 2 when the sweep cannot run, 3 when the
interpreter has no `_testcapi.set_nomemory`.
"""

import argparse
import array
import ctypes
import gc
import importlib
import mmap
import os
import struct
import sys
import tempfile
import types
import warnings
from pathlib import Path

import leakcheck as lc

MODULE = lc.MODULE
DEBUG = hasattr(sys, "gettotalrefcount")
PROBE = 64        # bytes(PROBE) makes exactly one allocation
PROBES = 256      # how many fewer allocations than the k before a call may make
LIMIT = 200_000   # a path that allocates without end is a failure of its own

try:
    import _testcapi
    set_nomemory, remove_mem_hooks = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
except (ImportError, AttributeError):
    set_nomemory = remove_mem_hooks = None


# --- one faulted call -----------------------------------------------------------------------

def faulted(call, k):
    """Runs `call` with allocation number k failing. Returns (result, error, spent): `spent` is
    False when the call made fewer than k allocations (one of the probes then met the fault).
    The number a call makes varies a little from one call to the next, so one probe is not
    enough."""
    result = error = None
    probes = iter(range(PROBES))  # made now: the loop below must not allocate
    set_nomemory(k - 1, k)
    try:
        result = call()
    except BaseException as e:  # noqa: B036 - every outcome is classified below
        error = e
    spent = True
    for _ in probes:
        try:
            bytes(PROBE)
        except MemoryError:
            spent = False
            break
    remove_mem_hooks()
    return result, error, spent


def unfaulted(call):
    """The outcome of `call` without a fault."""
    try:
        return outcome(call(), None)
    except BaseException as e:  # noqa: B036
        out = outcome(None, e)
        drop_tracebacks(e)
        return out


def key(value):
    """What makes two results the same: the host double's arrays by shape and NaN count, the
    module's objects by type and attributes."""
    if isinstance(value, (tuple, list)):
        return (type(value).__name__, tuple(key(v) for v in value))
    if type(value).__name__ == "Array" and hasattr(value, "nan_count"):
        return ("Array", value.shape, value.nan_count)
    if isinstance(value, (int, float, str, bytes, bool, type(None))):
        return value
    if type(value).__name__ == "module":
        return ("module", value.__name__)
    fields = getattr(value, "__dict__", None)
    if isinstance(fields, dict) and type(value).__module__ == MODULE:
        return (type(value).__qualname__, tuple(sorted((k, key(v)) for k, v in fields.items())))
    return type(value).__qualname__


def outcome(result, error):
    if error is None:
        return ("returned", key(result))
    try:
        text = str(error)
    except Exception as e:  # an exception whose message cannot be made is a finding too
        text = f"<str() raised {type(e).__name__}>"
    return ("raised", type(error).__qualname__, text, tuple(lc.traceback_entries(error)))


def system_error(error):
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        if isinstance(error, SystemError):
            return error
        error = error.__cause__ or error.__context__
    return None


def out_of_memory(error):
    """A MemoryError, or ctypes reporting one while it converted the arguments of a raw vector
    call (the leak hunt's way to pass any keyword-name tuple): the fault then hit the harness,
    before the module was called."""
    if isinstance(error, MemoryError):
        return True
    return (isinstance(error, ctypes.ArgumentError) and isinstance(error.__context__, MemoryError)
            or isinstance(error, ctypes.ArgumentError) and ": MemoryError" in str(error))


def drop_tracebacks(error):
    """Breaks the cycles through the frames of the tracebacks once the outcome is taken. The
    collector reclaims them, but CPython leaks part of such a cycle when it holds a MemoryError
    and more than a handful of them wait for collection (pure-Python calls as much as these), so
    they go at once."""
    seen = set()
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        error.__traceback__ = None
        error = error.__cause__ or error.__context__


def show(out):
    return f"{out[1]}: {out[2]}" if out[0] == "raised" else f"returned {out[1]!r}"


def is_subsequence(part, whole):
    rest = iter(whole)
    return all(item in rest for item in part)


def same_but_entries(got, expected):
    """The exception it raises without the fault, with some of its traceback entries missing:
    an entry whose frame cannot be made is not added (the exception itself propagates)."""
    return (got[0] == "raised" and expected[0] == "raised" and got[:3] == expected[:3]
            and is_subsequence(got[3], expected[3]))


def judge(k, expected, result, error, after):
    """Problems with the faulted outcome (result, error) and the unfaulted one of the call
    after it; `expected` holds both outcomes without the fault."""
    problems = []
    bad = system_error(error)
    got = outcome(result, error)
    if bad is not None:
        problems.append(f"allocation {k}: SystemError: {bad}")
    elif got != expected[0] and not out_of_memory(error) and not same_but_entries(got, expected[0]):
        problems.append(f"allocation {k}: {show(got)} (without the fault: {show(expected[0])})")
    if after != expected[1]:
        problems.append(f"allocation {k}: the call made again {show(after)} "
                        f"(expected: {show(expected[1])})")
    return problems


# --- the call paths ---------------------------------------------------------------------------

class Row:
    """A call path. `call` runs under the fault, then `after` (the same call unless given)
    without it; `prepare` runs unfaulted before every faulted call, to empty what the call fills
    (a cache, say); `host` maps module globals to values installed for the path (lc.DELETE
    removes one). `counted=False` leaves a path out of the leak count (its problems are checked
    all the same). A `fresh` row runs every k in a new process forked from one that has the host
    package but not the module: `setup()` runs there unfaulted and returns the call (or the pair
    call, after)."""

    def __init__(self, name, call=None, *, after=None, host=None, prepare=None, setup=None,
                 counted=True):
        self.name = name
        self.counted = counted
        self.call = call
        self.after = after or call
        self.host = host or {}
        self.prepare = prepare
        self.setup = setup


def imported():
    return importlib.import_module(MODULE)


def reimport():
    sys.modules.pop(MODULE, None)
    return imported()


def fresh_rows(host):
    """Paths that need a process where the module has never run them."""
    A = host.Array

    def first_failure(make):
        def setup():
            sig = imported()
            return make(sig)
        return setup

    def first_calls(sig):
        return lambda: (sig.savitzky_golay(A()), sig.moving_average(A(), 3, 2), sig.Smooth(A(), 3))

    def import_then_call():
        return first_calls(imported())()

    return [
        Row("import with the host package loaded, then import again and call",
            setup=lambda: (imported, import_then_call)),
        Row("first calls after the import", setup=first_failure(first_calls)),
        Row("first bad edge mode (code objects made)", setup=first_failure(
            lambda sig: lambda: sig.savitzky_golay(A(), 5, 1, "bad"))),
        Row("first binding error", setup=first_failure(
            lambda sig: lambda: sig.moving_average(A(), 5, nope=1))),
        Row("first method binding error", setup=first_failure(
            lambda sig: lambda: sig.Smooth(A(), 5).savitzky_golay(1, 2, 3))),
        Row("first failing host call", setup=first_failure(
            lambda sig, odd=types.SimpleNamespace(shape=5, size=5, nan_count=0):
            lambda: sig.savitzky_golay(odd, 5))),
    ]


def warm_rows(sig, host):
    """The leak hunt's call paths, and what it leaves to others."""
    # CPython's pickle and copy leak when their allocations fail, for plain Python functions
    # as much as for these: the module's part of them, __reduce__, is counted in its own rows.
    rows = [Row(p.name, p.op, host=p.host, counted=not p.name.startswith("pickle and copy"))
            for p in lc.build_paths(sig, host)]
    # The kernel module's calls, where it was built beside the module (a copy is in the tree).
    if lc.find_debug_module(Path(host.__file__).parent, lc.KERNEL_NAME) is not None:
        kernel = importlib.import_module(f"{lc.PACKAGE}.{lc.KERNEL_NAME}")
        rows += [Row(p.name, p.op, host=p.host) for p in lc.kernel_paths(kernel)]
    A = host.Array
    data = A()
    S, U = sig.Smooth, sig.SmoothUtils
    obj = S(data, 5, 2)
    np_module = types.ModuleType("np")  # a real module, as the host package's np is
    vars(np_module).update(vars(sig.np))

    def set_again(name):
        """Stores a module global again: whatever was remembered of it is to be looked up anew."""
        def prepare():
            sig.__dict__[name] = sig.__dict__[name]
        return prepare

    def touch(cls):
        """Changes a class and changes it back: what was remembered of it (and of its
        subclasses) is to be found out anew."""
        def prepare():
            cls.nomemcheck_mark = None
            del cls.nomemcheck_mark
        return prepare

    rows += [
        Row("savitzky_golay times 1", lambda: sig.savitzky_golay(data, 5, 1)),
        Row("moving_average times 3 by keyword", lambda: sig.moving_average(data, times=3)),
        Row("Smooth(...).savitzky_golay(), all NaN",
            lambda: S(A(nan_count=27), 5, 3).savitzky_golay()),
        Row("bad edge mode through Smooth", lambda: S(data, 5, 1, "bad").moving_average()),
        # (Not a comprehension: the debug interpreter fails an assertion when a list
        # comprehension's allocation fails, whatever it calls.)
        Row("repr", lambda: (repr(sig.savitzky_golay), repr(S.moving_average))),
        Row("__reduce__", lambda: S.savitzky_golay.__reduce__()),
        Row("repeated import after del sys.modules[...]", reimport),
        Row("importlib.reload", lambda: importlib.reload(sig)),
        # Calls right after what they depend on changed, so that what a call remembers is
        # filled again with the fault.
        Row("savitzky_golay after np is stored again", lambda: sig.savitzky_golay(data),
            prepare=set_again("np")),
        Row("moving_average after Smooth is stored again", lambda: sig.moving_average(data),
            prepare=set_again("Smooth")),
        Row("obj.savitzky_golay() after Smooth changed", lambda: obj.savitzky_golay(),
            prepare=touch(S)),
        Row("Smooth(...) after SmoothUtils changed", lambda: S(data, 5), prepare=touch(U)),
        Row("obj.moving_average() after SmoothUtils changed", lambda: obj.moving_average(),
            prepare=touch(U)),
        Row("savitzky_golay after Smooth changed", lambda: sig.savitzky_golay(data, 5, 2),
            prepare=touch(S)),
        Row("savitzky_golay through host modules after np.clip is stored again",
            lambda: sig.savitzky_golay(data), host=dict(np=np_module),
            prepare=lambda: setattr(np_module, "clip", np_module.clip)),
    ]
    return rows


# --- function attributes kept across faults ---------------------------------------------------

WRITABLE = ("__dict__", "__doc__", "__name__", "__qualname__", "__defaults__", "__kwdefaults__",
            "__annotations__", "__module__")


def snapshot(sig):
    return [(f, {a: getattr(f, a) for a in WRITABLE}, dict(f.__dict__))
            for _, f, *_ in lc.function_rows(sig)]


def put_back(saved):
    """A path that sets an attribute and fails before setting it back leaves it changed: the
    sweep restores it, so that the paths after it see the functions as they were."""
    with warnings.catch_warnings(action="ignore"):
        for f, attrs, content in saved:
            for a, v in [(a, v) for a, v in attrs.items() if getattr(f, a) is not v]:
                setattr(f, a, v)
            if f.__dict__ != content:
                f.__dict__.clear()
                f.__dict__.update(content)


# --- sweeping one path -----------------------------------------------------------------------

def totals():
    lc.cleanup()
    return sys.gettotalrefcount(), lc.allocated_blocks()


class Progress:
    """Shared with the parent process: the path and the k in progress, so that a crash can be
    placed."""

    def __init__(self):
        self.map = mmap.mmap(-1, 16)

    def set(self, k, row=None):
        if row is None:
            struct.pack_into("q", self.map, 8, k)
        else:
            struct.pack_into("qq", self.map, 0, row, k)

    def get(self):
        return struct.unpack_from("qq", self.map, 0)


def sweep(row, expected, progress, restore=None):
    """One pass over k = 1, 2, ... Returns (allocation points, problems)."""
    problems = []
    call, after, prepare = row.call, row.after, row.prepare
    for k in range(1, LIMIT):
        if prepare:
            prepare()
        gc.collect()  # empties the free lists: every object the call makes is allocated
        progress.set(k)
        result, error, spent = faulted(call, k)
        if not spent:
            return k - 1, problems
        problems += judge(k, expected, result, error, unfaulted(after))
        drop_tracebacks(error)
        del result, error
        if restore:
            put_back(restore)
        if len(problems) >= 5:
            return k, problems + ["(stopped after five problems)"]
    return LIMIT, problems + [f"still allocating after {LIMIT} allocations"]


def sweep_warm(row, sig, rounds, progress):
    saved_functions = snapshot(sig)
    saved = lc.install(sig, row.host)
    try:
        if row.prepare:
            row.prepare()
        expected = (unfaulted(row.call), unfaulted(row.after))
        points, problems = sweep(row, expected, progress, saved_functions)
        if problems or not DEBUG or not rounds:
            return points, problems
        # Preallocated, and no objects made between the readings: the bookkeeping cancels out.
        refs = array.array("q", bytes(8 * rounds))
        blocks = array.array("q", bytes(8 * rounds))
        more, found = [], []
        after_refs = after_blocks = 0
        lc.cleanup()
        before_refs, before_blocks = sys.gettotalrefcount(), lc.allocated_blocks()
        # Two rounds without a sweep first, so that the readings themselves are in place.
        for r in range(-2, rounds):
            if r >= 0:
                found = sweep(row, expected, progress, saved_functions)[1]
                if found:  # a failure already: the count no longer matters
                    more += found
            lc.cleanup()
            after_refs, after_blocks = sys.gettotalrefcount(), lc.allocated_blocks()
            if r >= 0:
                refs[r], blocks[r] = after_refs - before_refs, after_blocks - before_blocks
            before_refs, before_blocks = after_refs, after_blocks
        problems += more
        if not row.counted:
            return points, problems
        if lc.leaks(refs):
            problems.append(f"total refcount grows in every round of the sweep {refs}")
        if lc.leaks(blocks):
            problems.append(f"allocated blocks grow in every round of the sweep {blocks}")
        return points, problems
    finally:
        lc.restore(sig, saved)
        put_back(saved_functions)


# --- processes -------------------------------------------------------------------------------

def forked(work):
    """Runs work(write) in a forked child, `write` sending a line to this process.
    Returns (pid, read end of the pipe). The child exits with status 0 whatever work() does
    (an exception of its own is reported as a line), so any other end is a crash, a sanitizer
    report among them."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)

        def write(line):
            os.write(w, (line + "\n").encode())

        try:
            work(write)
        except BaseException as e:  # noqa: B036
            write(f"! the sweep itself failed: {type(e).__name__}: {e}")
        os._exit(0)
    os.close(w)
    return pid, r


def collect(pid, r):
    """(lines written by the child, None or how it died)."""
    chunks = []
    while chunk := os.read(r, 65536):
        chunks.append(chunk)
    os.close(r)
    _, status = os.waitpid(pid, 0)
    lines = b"".join(chunks).decode(errors="replace").splitlines()
    if os.WIFSIGNALED(status):
        return lines, f"killed by signal {os.WTERMSIG(status)}"
    if os.WEXITSTATUS(status):
        return lines, f"exited with status {os.WEXITSTATUS(status)}"
    return lines, None


def run_warm(args, report):
    """The warm paths in one child process, started again after a path that crashes it."""
    start = 0
    progress = Progress()
    while True:
        def work(write, start=start):
            sig = imported()
            rows = warm_rows(sig, sys.modules[lc.PACKAGE])
            gc.disable()
            gc.freeze()  # what exists now is never collected: collections cost next to nothing
            for i, row in enumerate(rows[start:], start):
                if not lc.selected(row.name, args):
                    continue
                write(f"> {i}\t{row.name}")
                progress.set(0, i)
                points, problems = sweep_warm(row, sig, args.rounds, progress)
                write(repr((row.name, points, problems)))

        lines, death = collect(*forked(work))
        begun = None
        for line in lines:
            if line.startswith("> "):
                begun = line[2:].split("\t", 1)
            elif line.startswith("("):
                report(*eval(line))  # noqa: S307 - written by our own child
            elif line:
                report("the sweep", 0, [line])
        if death is None:
            return
        if begun is None:
            report("the sweep", 0, [f"CRASH before the first path: {death}"])
            return
        _, k = progress.get()
        report(begun[1], k, [f"CRASH at allocation {k}: {death}"])
        start = int(begun[0]) + 1


def fresh_child(row, k):
    """The child that runs `row` with allocation k failing (k = 0: without a fault)."""
    def work(write):
        gc.disable()
        made = row.setup()
        call, after = made if isinstance(made, tuple) else (made, made)
        gc.collect()  # empties the free lists, as in the warm sweep
        if k == 0:
            first, spent = unfaulted(call), True
        else:
            result, error, spent = faulted(call, k)
            bad = system_error(error)
            first = ("SystemError", str(bad)) if bad is not None else (
                "MemoryError" if out_of_memory(error) else outcome(result, error))
            drop_tracebacks(error)
            del result, error
        again = unfaulted(after)
        write(repr((first, spent, again)))
    return work


def run_fresh(row, args):
    """Returns (allocation points, problems)."""
    lines, death = collect(*forked(fresh_child(row, 0)))
    if death or len(lines) != 1:
        return 0, [f"CRASH without a fault: {death}", *lines]
    reference, _, reference_after = eval(lines[0])  # noqa: S307
    problems = []
    k = 1
    while k < LIMIT:
        batch = [(k + i, *forked(fresh_child(row, k + i))) for i in range(args.jobs)]
        points = None
        for kk, pid, r in batch:
            lines, death = collect(pid, r)
            if points is not None:
                continue
            if death:
                problems.append(f"CRASH at allocation {kk}: {death}")
                continue
            if len(lines) != 1 or not lines[0].startswith("("):
                problems.append(f"allocation {kk}: {lines}")
                continue
            first, spent, again = eval(lines[0])  # noqa: S307
            if not spent:
                points = kk - 1
                continue
            if first[0] == "SystemError":
                problems.append(f"allocation {kk}: SystemError: {first[1]}")
            elif (first != "MemoryError" and first != reference
                  and not same_but_entries(first, reference)):
                problems.append(f"allocation {kk}: {show(first)} (without the fault: "
                                f"{show(reference)})")
            if again != reference_after:
                problems.append(f"allocation {kk}: the call made again {show(again)} "
                                f"(expected: {show(reference_after)})")
        if points is not None:
            return points, problems
        if len(problems) >= 5:
            return k, problems + ["(stopped after five problems)"]
        k += args.jobs
    return LIMIT, problems + [f"still allocating after {LIMIT} allocations"]


# --- driver ------------------------------------------------------------------------------------

def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--package-dir", default=str(lc.DEFAULT_PACKAGE_DIR),
                        help="directory holding the module built for this interpreter "
                             "(default: the checkout's package directory)")
    parser.add_argument("--rounds", type=int, default=2,
                        help="measured rounds per path under the debug interpreter (2)")
    parser.add_argument("--jobs", type=int, default=4,
                        help="fresh-process paths: processes at a time (4)")
    parser.add_argument("-k", dest="select", action="append", default=[],
                        help="only paths whose name contains TEXT (repeatable)")
    parser.add_argument("--exclude", action="append", default=[],
                        help="leave out paths whose name contains TEXT (repeatable)")
    parser.add_argument("--list", action="store_true", help="list the paths and exit")
    parser.add_argument("-v", "--verbose", action="store_true",
                        help="also list passing paths with their allocation points")
    args = parser.parse_args(argv)

    if set_nomemory is None:
        print("nomemcheck: this interpreter's _testcapi has no set_nomemory/remove_mem_hooks "
              "(or there is no _testcapi): allocation failures cannot be injected",
              file=sys.stderr)
        return 3
    module_path = lc.find_debug_module(args.package_dir)
    if module_path is None:
        print(f"nomemcheck: no build of the module for this interpreter in {args.package_dir}",
              file=sys.stderr)
        return 2

    failed = False
    paths = 0
    points_total = 0

    def report(name, points, problems):
        nonlocal failed, paths, points_total
        paths += 1
        points_total += points
        for problem in problems:
            print(f"FAIL {name}: {problem}", flush=True)
        failed |= bool(problems)
        if args.verbose and not problems:
            print(f"ok   {name}: {points} allocations", flush=True)

    with tempfile.TemporaryDirectory(prefix="voduv-nomemcheck-") as tmp:
        tree = Path(tmp)
        lc.build_host_tree(tree, module_path)
        sys.path.insert(0, str(tree))
        host = importlib.import_module(lc.PACKAGE)  # loaded here; the module is not
        fresh = fresh_rows(host)
        if args.list:
            for row in fresh:
                print(row.name)

            def names(write):
                for row in warm_rows(imported(), host):
                    write(row.name)

            print("\n".join(collect(*forked(names))[0]))
            return 0
        for row in fresh:
            if lc.selected(row.name, args):
                report(row.name, *run_fresh(row, args))
        run_warm(args, report)

    kind = "debug" if DEBUG else "release"
    verdict = "FAILURES" if failed else "all passed"
    print(f"nomemcheck ({kind}): {paths} paths, {points_total} allocation points: {verdict}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
