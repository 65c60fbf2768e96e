"""`make bench`, latency section: the chunked smoothing on a cluster whose links are slow.

    python3.14 bench/latency.py [--quick] [--delay-ms 5] [--json]

A scheduler and three workers (4 threads each) run as `dask scheduler` / `dask worker`
processes on loopback, and every link goes through a delaying TCP proxy (in a process of its
own, started from this script with ``--proxy``): one in front of the scheduler, which the
client and the workers connect to, and one in front of each worker, whose contact address it
is, so that client-scheduler, worker-scheduler and worker-worker traffic is delayed alike,
each direction by the same time (0 ms, then `--delay-ms`). Each chunk a proxy reads is
written on at its arrival time plus the delay, in order.

Cases, 1-D, 2·10⁶ points in blocks of 10⁵ on the workers (Dask input) or handed over as a
NumPy array: ordinary data, leading NaN (the first 3/4 of the data NaN), and entirely-NaN
data, each result gathered to the client and compared with the in-memory call. Per run:
the time from the call to the gathered result, the graphs the scheduler received (the
run's own, for NumPy input the call's, which says what a part lost with its worker computes,
and those that the all-NaN decision's tasks submit from the workers), the turns
of direction on the proxied connections (one request and its answer make two) and the bytes
through the proxies.

The report is printed (``--json``: the figures as JSON on stdout, for bench/run.py).
"""

import argparse
import asyncio
import contextlib
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import parts  # bench/, beside this script

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

POINTS, BLOCK = 2 * 10**6, 10**5
WINDOW, TIMES, MODE = 11, 2, "nearest"
WORKERS, THREADS = 3, 4


def _note(text):
    print(f"[latency] {text}", file=sys.stderr, flush=True)


# --- the proxy process -------------------------------------------------------------------------

class Proxies:
    """Delaying TCP proxies, {listening port: (host, port) of the target}, on one event loop.

    Each connection is forwarded in both directions; a chunk read at time t is written on at
    t + delay, after every chunk read before it in that direction. Counts, over all
    connections: the bytes forwarded and the turns (a chunk going the other way from the
    connection's previous one)."""

    def __init__(self, routes):
        self.routes = routes
        self.delay = 0.0
        self.bytes = 0
        self.turns = 0
        self.connections = 0

    async def start(self):
        self.servers = [await asyncio.start_server(
            lambda r, w, target=target: self.forward(r, w, target), "127.0.0.1", port)
            for port, target in self.routes.items()]

    async def forward(self, reader, writer, target):
        try:
            up_reader, up_writer = await asyncio.open_connection(*target)
        except OSError:
            writer.close()
            return
        self.connections += 1
        last = [None]
        await asyncio.gather(self.pump(reader, up_writer, "up", last),
                             self.pump(up_reader, writer, "down", last),
                             return_exceptions=True)

    async def pump(self, reader, writer, direction, last):
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue()

        async def deliver():
            try:
                while True:
                    due, data = await queue.get()
                    wait = due - loop.time()
                    if wait > 0:
                        await asyncio.sleep(wait)
                    if not data:
                        break
                    writer.write(data)
                    await writer.drain()
            except OSError:
                pass
            finally:
                writer.close()

        delivering = asyncio.create_task(deliver())
        try:
            while True:
                try:
                    data = await reader.read(1 << 20)
                except OSError:
                    data = b""
                if data:
                    self.bytes += len(data)
                    if last[0] != direction:
                        self.turns += 1
                        last[0] = direction
                await queue.put((loop.time() + self.delay, data))
                if not data:
                    break
        finally:
            await delivering


async def _serve_proxies(routes):
    """The proxy process: commands on stdin, one a line: "delay SECONDS", "stats"."""
    proxies = Proxies(routes)
    await proxies.start()
    loop = asyncio.get_running_loop()
    print("ready", flush=True)
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        command, *args = line.split()
        if command == "delay":
            proxies.delay = float(args[0])
            print("ok", flush=True)
        elif command == "stats":
            print(json.dumps({"bytes": proxies.bytes, "turns": proxies.turns,
                              "connections": proxies.connections}), flush=True)


class ProxyProcess:
    def __init__(self, routes):
        spec = ",".join(f"{port}={host}:{target}" for port, (host, target) in routes.items())
        self.process = subprocess.Popen([sys.executable, __file__, "--proxy", spec],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        assert self.process.stdout.readline().strip() == "ready"

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def set_delay(self, seconds):
        assert self.ask(f"delay {seconds}") == "ok"

    def stats(self):
        return json.loads(self.ask("stats"))

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


# --- the cluster -------------------------------------------------------------------------------

def _free_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def _wait_listening(port, timeout=60):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


@contextlib.contextmanager
def delayed_cluster():
    """(client, proxies): a scheduler and WORKERS workers of THREADS threads, each behind a
    delaying proxy, and a client connected through the scheduler's."""
    import distributed

    scheduler, proxy_s, *ports = _free_ports(2 + 2 * WORKERS)
    listen, contact = ports[:WORKERS], ports[WORKERS:]
    routes = {proxy_s: ("127.0.0.1", scheduler)}
    routes.update({c: ("127.0.0.1", w) for w, c in zip(listen, contact)})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), str(HERE)]))
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": env,
             "cwd": "/"}
    proxies = ProxyProcess(routes)
    processes = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                                   "--host", "127.0.0.1", "--port", str(scheduler),
                                   "--no-dashboard"], **quiet)]
    try:
        _wait_listening(scheduler)
        address = f"tcp://127.0.0.1:{proxy_s}"
        for w, c in zip(listen, contact):
            processes.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", address,
                 "--nthreads", str(THREADS), "--no-nanny", "--no-dashboard",
                 "--listen-address", f"tcp://127.0.0.1:{w}",
                 "--contact-address", f"tcp://127.0.0.1:{c}"], **quiet))
        # Straight to the workers, as the cluster page's figures are taken (a default client
        # sends NumPy input through the scheduler, as distributed's scatter does).
        with distributed.Client(address, timeout=60, direct_to_workers=True) as client:
            client.wait_for_workers(WORKERS, timeout=60)
            yield client, proxies
    finally:
        for process in processes[::-1]:
            process.terminate()
            process.wait(timeout=30)
        proxies.close()


def _count_graphs(dask_scheduler, on):
    """The graphs the scheduler has received since `on` was last true."""
    if on:
        if not hasattr(dask_scheduler, "_bench_graphs"):
            handler = dask_scheduler.stream_handlers["update-graph"]

            async def counted(*args, **kwargs):
                dask_scheduler._bench_graphs += 1
                return await handler(*args, **kwargs)
            dask_scheduler.stream_handlers["update-graph"] = counted
        dask_scheduler._bench_graphs = 0
    return dask_scheduler._bench_graphs


# --- the measurement ---------------------------------------------------------------------------

def _same(a, b):
    import numpy as np

    return (a.shape == b.shape and a.dtype == b.dtype
            and np.array_equal(np.isnan(a), np.isnan(b))
            and np.array_equal(a[~np.isnan(b)], b[~np.isnan(b)]))


def _inputs(client):
    """{case: (NumPy data, the same data held on the workers)}."""
    import dask.array as da
    import numpy as np

    made = da.random.default_rng(7).normal(size=POINTS, chunks=BLOCK)
    where = da.arange(POINTS, chunks=BLOCK)
    cases = {"ordinary": made,
             "leading NaN": da.where(where < 3 * POINTS // 4, np.nan, made),
             "entirely NaN": da.full(POINTS, np.nan, chunks=BLOCK)}
    out = {}
    for case, data in cases.items():
        held = client.persist(data)
        out[case] = (held.compute(), held)
    return out


def measure(args):
    import distributed

    from tarvo._algos.voduv import chunked, signal

    repeats = 2 if args.quick else 3
    delays = [args.delay_ms] if args.quick else [0.0, args.delay_ms]
    plan = [("ordinary", "Dask"), ("leading NaN", "Dask"), ("leading NaN", "NumPy"),
            ("entirely NaN", "NumPy"), ("entirely NaN", "Dask")]
    if args.quick:
        plan = [("ordinary", "Dask"), ("entirely NaN", "NumPy"), ("entirely NaN", "Dask")]
    out = {"points": POINTS, "block": BLOCK, "window": WINDOW, "times": TIMES, "mode": MODE,
           "workers": WORKERS, "threads": THREADS, "load_start": os.getloadavg(), "rows": []}
    with delayed_cluster() as (client, proxies):
        data = _inputs(client)
        expected = {case: signal.savitzky_golay(array, WINDOW, TIMES, MODE)
                    for case, (array, _) in data.items()}
        chunked.savitzky_golay(data["ordinary"][0][:10**4], WINDOW).compute()   # warm-up
        for delay in delays:
            proxies.set_delay(delay / 1e3)
            _note(f"{delay:g} ms each way on every link")
            for case, kind in plan:
                source = data[case][0] if kind == "NumPy" else data[case][1]
                runs = []
                for _ in range(repeats):
                    before = proxies.stats()
                    client.run_on_scheduler(_count_graphs, on=True)
                    started = time.perf_counter()
                    result = chunked.savitzky_golay(source, WINDOW, TIMES, MODE).compute()
                    elapsed = time.perf_counter() - started
                    graphs = client.run_on_scheduler(_count_graphs, on=False)
                    after = proxies.stats()
                    runs.append({"s": elapsed, "graphs": graphs,
                                 "turns": after["turns"] - before["turns"],
                                 "bytes": after["bytes"] - before["bytes"],
                                 "identical": bool(_same(result, expected[case]))})
                best = min(runs, key=lambda r: r["s"])
                out["rows"].append({"delay_ms": delay, "case": case, "input": kind,
                                    "best_s": best["s"], "runs": runs,
                                    "graphs": best["graphs"], "turns": best["turns"],
                                    "bytes": best["bytes"],
                                    "identical": all(r["identical"] for r in runs)})
                _note(f"  {case}, {kind}: {best['s'] * 1e3:.0f} ms, {best['graphs']} graphs")
        del data
    out["load_end"] = os.getloadavg()
    return out


def report(data, level="##"):
    lines = [f"{level} Latency: {data['workers']} workers × {data['threads']} threads behind "
             "delaying proxies", "",
             f"`chunked.savitzky_golay(x, {data['window']}, {data['times']}, "
             f"'{data['mode']}')` on {data['points']:.0e} points (Dask input: blocks of "
             f"{data['block']:.0e} held on the workers), `.compute()` to the client. Every "
             "link (client–scheduler, worker–scheduler, worker–worker) is delayed by the "
             "same time in each direction. *graphs*: received by the scheduler during the "
             "run (more than one: for NumPy input the call's own, which tells the scheduler "
             "what a part lost with its worker computes; the all-NaN decision's nested "
             "computes from the workers); "
             "*turns*: changes of direction on the proxied connections (a request and its "
             "answer make two; heartbeats included); *bytes*: through the proxies. Load "
             f"average {data['load_start'][0]:.1f} at the start, {data['load_end'][0]:.1f} "
             "at the end.", "",
             "| delay each way | data | input | time | graphs | turns | bytes | identical |",
             "|---|---|---|---|---|---|---|---|"]
    for r in data["rows"]:
        lines.append(f"| {r['delay_ms']:g} ms | {r['case']} | {r['input']} | "
                     f"{r['best_s'] * 1e3:.0f} ms | {r['graphs']} | {r['turns']} | "
                     f"{r['bytes'] / 1e6:.1f} MB | {'yes' if r['identical'] else 'NO'} |")
    lines.append("")
    return lines


def measure_in_subprocess(quick, env):
    """For bench/run.py: the figures of a run in a fresh process, whose progress shows."""
    return parts.measure_in_subprocess(__file__, quick, env)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="the delayed runs only, three cases, two runs each")
    parser.add_argument("--delay-ms", type=float, default=5.0)
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    parser.add_argument("--proxy", help=argparse.SUPPRESS)   # the proxy process itself
    args = parser.parse_args(argv)
    if args.proxy:
        routes = {}
        for item in args.proxy.split(","):
            port, target = item.split("=")
            host, target_port = target.rsplit(":", 1)
            routes[int(port)] = (host, int(target_port))
        asyncio.run(_serve_proxies(routes))
        return 0
    data = measure(args)
    if args.json:
        print(json.dumps(data))
    else:
        print("\n".join(report(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
