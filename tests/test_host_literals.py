"""No network call in the repository names a host: the tools reach Debian's archive only
through debootstrap's and apt's own defaults, so no registry host stands in the tree.

What counts as a network call: a shell's /dev/tcp or /dev/udp path, anywhere in the tracked
files, and a URL in the tools (tools/, the Makefile). A host given by a variable, or the
loopback interface of a local server, is not a literal host."""

import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DEV_NET = re.compile(r"/dev/(?:tcp|udp)/([^/\s'\"]+)")
URL = re.compile(r"\b[a-z][a-z0-9+.-]*://([^/\s'\"`:)]*)")
LOOPBACK = {"127.0.0.1", "localhost", "[::1]"}


def tracked(*paths):
    try:
        out = subprocess.run(["git", "ls-files", "-z", *paths], cwd=ROOT, check=True,
                             capture_output=True).stdout
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("needs git and a checkout")
    return [ROOT / p for p in out.decode().split("\0") if p]


def literal_hosts(text, pattern):
    """(line number, host) of each match whose host is written out, not a variable."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        for m in pattern.finditer(line):
            host = m.group(1)
            if host and not host.startswith(("$", "{")) and host not in LOOPBACK:
                found.append((number, host))
    return found


def read(path):
    try:
        return path.read_text(encoding="utf-8")
    except (UnicodeDecodeError, IsADirectoryError, FileNotFoundError):
        return ""


TCP = "/dev/" + "tcp/"   # split, so that this file's own cases are no network call


@pytest.mark.parametrize("text, pattern, hosts", [
    (f"exec 3<>{TCP}archive.example/80", DEV_NET, ["archive.example"]),
    (f'exec 3<>"{TCP}$host/80"', DEV_NET, []),
    ("curl -fsS https://mirror.example/dists/", URL, ["mirror.example"]),
    ('base = f"http://127.0.0.1:{port}"', URL, []),
    ("wget ${MIRROR:-x}://$host/", URL, []),
])
def test_what_counts_as_a_literal_host(text, pattern, hosts):
    assert [h for _, h in literal_hosts(text, pattern)] == hosts


def test_no_network_call_in_the_tree_names_a_host():
    found = [f"{p.relative_to(ROOT)}:{n}: /dev/…/{h}"
             for p in tracked() for n, h in literal_hosts(read(p), DEV_NET)]
    found += [f"{p.relative_to(ROOT)}:{n}: {h}"
              for p in tracked("tools", "Makefile") for n, h in literal_hosts(read(p), URL)]
    assert found == []
