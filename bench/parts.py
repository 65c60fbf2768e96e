"""How bench/run.py runs a part of the benchmark: the part's own script in a fresh process."""

import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def measure_in_subprocess(script, quick, env, *extra):
    """The figures that `script --json` prints, run with `env` from the checkout's root.

    Its progress goes to stderr, which shows; a failure raises, naming the script.
    """
    script = Path(script).resolve()
    done = subprocess.run([sys.executable, str(script), "--json",
                           *(["--quick"] if quick else []), *extra],
                          stdout=subprocess.PIPE, text=True, env=env, cwd=ROOT)
    if done.returncode:
        raise RuntimeError(f"bench/{script.name} failed (its output is above)")
    return json.loads(done.stdout)
