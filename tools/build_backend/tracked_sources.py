"""The build backend: scikit-build-core, with what it packages from the source tree limited to
files that git tracks.

pyproject.toml says which parts of the tree an sdist holds (the sources the build needs) and
what never goes in (builds, caches). In a git checkout this backend also leaves out every file
and folder that git does not track, ignored or not (a data file left in the checkout, a module
built in place), for the sdist and for the package files that a wheel copies from the tree.
Outside a checkout of its own (an unpacked sdist, a copy without .git) the tree is taken as it
is. Every other hook is scikit-build-core's own.
"""

import re
import subprocess
from pathlib import Path

from scikit_build_core import build as _backend
from scikit_build_core.build import *  # noqa: F403  (the hooks not wrapped here)

ROOT = Path(__file__).resolve().parents[2]
_SPECIAL = re.compile(r"([\\*?\[\]!#])")


def _untracked():
    """Paths (relative, "/" separated; folders end in "/") that git does not track, or None
    when ROOT is not the top of a git work tree or git cannot tell."""
    try:
        top = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--show-toplevel"],
                             capture_output=True, text=True, check=True).stdout.strip()
        if Path(top).resolve() != ROOT:
            return None
        listed = subprocess.run(
            ["git", "-C", str(ROOT), "ls-files", "--others", "--directory", "-z"],
            capture_output=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return [name.decode() for name in listed.split(b"\0") if name]


def _pattern(path):
    """A gitignore pattern that matches exactly this path from the root."""
    escaped = _SPECIAL.sub(r"\\\1", path)
    if escaped.endswith(" "):
        escaped = escaped[:-1] + "\\ "
    return "/" + escaped


def _settings(config_settings):
    """The config settings, with the untracked paths added to pyproject's sdist.exclude."""
    untracked = _untracked()
    if not untracked:
        return config_settings
    import tomllib

    with open(ROOT / "pyproject.toml", "rb") as f:
        configured = tomllib.load(f).get("tool", {}).get("scikit-build", {})
    settings = dict(config_settings or {})
    given = settings.get("sdist.exclude", configured.get("sdist", {}).get("exclude", []))
    given = given.split(";") if isinstance(given, str) else list(given)
    settings["sdist.exclude"] = given + [_pattern(path) for path in untracked]
    return settings


def build_sdist(sdist_directory, config_settings=None):
    return _backend.build_sdist(sdist_directory, _settings(config_settings))


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _backend.build_wheel(wheel_directory, _settings(config_settings),
                                metadata_directory)
