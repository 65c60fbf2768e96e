"""tools/env's provisioning paths, without the network: a stand-in debootstrap and apt-get.

The stand-in debootstrap makes a tiny root (a shell, `env`, their libraries, and an `apt-get`
that knows a fixed catalogue and logs its calls), so every step of tools/env runs for real
(the lock, the temporary folder, unshare + chroot, the stamp) except the downloads. The
from-scratch provisioning against Debian's archive is `make fresh-check`, run by CI.
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

pytestmark = [
    pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0,
                       reason="provisioning a root needs root"),
    pytest.mark.skipif(shutil.which("unshare") is None or shutil.which("chroot") is None,
                       reason="needs unshare and chroot"),
    pytest.mark.skipif(bool(os.environ.get("VODUV_SANITIZER_RUN")),
                       reason="tools/env is checked by the regular run"),
]

NOTHING = ("/bin/sh", "-c", ":")   # a command the tiny root can run
CATALOGUE = "python3.14 python3-numpy cmake g++ gdb valgrind chromium"

FAKE_DEBOOTSTRAP = r"""#!/bin/sh
# A stand-in for debootstrap: a root with a shell, env, and an apt-get over a fixed catalogue.
set -e
r=$1
[ -z "$FAKE_DEBOOTSTRAP_FAIL" ] || { echo "E: Couldn't download packages: base-files"; exit 1; }
mkdir -p "$r/bin" "$r/usr/bin" "$r/proc" "$r/dev" "$r/sys" "$r/etc" "$r/var/lib/fake"
cp /bin/sh "$r/bin/sh"
cp /usr/bin/env "$r/usr/bin/env"
for bin in /bin/sh /usr/bin/env; do
    for lib in $(ldd "$bin" | grep -o '/[^ ]*'); do cp --parents "$lib" "$r"; done
done
cat >"$r/usr/bin/apt-get" <<'APT'
#!/bin/sh
echo "$*" >>/var/lib/fake/calls
[ "$1" = install ] || exit 0
shift
for p in "$@"; do
    case "$p" in -*) continue ;; esac
    case " @CATALOGUE@ " in
        *" $p "*) ;;
        *) echo "E: Unable to locate package $p"; exit 100 ;;
    esac
done
for p in "$@"; do case "$p" in -*) ;; *) : >"/var/lib/fake/$p" ;; esac; done
APT
printf '#!/bin/sh\nexit 0\n' >"$r/usr/bin/dpkg"
chmod +x "$r/usr/bin/apt-get" "$r/usr/bin/dpkg"
""".replace("@CATALOGUE@", CATALOGUE)


@pytest.fixture
def checkout(tmp_path):
    """A checkout that holds only tools/env and a package list of its own."""
    co = tmp_path / "checkout"
    (co / "tools").mkdir(parents=True)
    shutil.copy2(ROOT / "tools" / "env", co / "tools" / "env")
    fake = tmp_path / "debootstrap"
    fake.write_text(FAKE_DEBOOTSTRAP)
    fake.chmod(0o755)
    return co


def write_list(co, demo, test=()):
    (co / "tools" / "packages.txt").write_text(
        "# packages\n[demo]\n" + "".join(p + "\n" for p in demo)
        + "\n[test]\n# the tests\n" + "".join(p + "\n" for p in test))


def env_run(co, *command, sets=None, fail_debootstrap=False):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VODUV_IN_ENV", "PYTHON", "PYTHON_DBG", "VODUV_ENV_SETS")}
    env.update(VODUV_ENV_ROOT=str(co.parent / "root"), VODUV_ENV_NO_HOST="1",
               VODUV_ENV_DEBOOTSTRAP=str(co.parent / "debootstrap"))
    if sets:
        env["VODUV_ENV_SETS"] = sets
    if fail_debootstrap:
        env["FAKE_DEBOOTSTRAP_FAIL"] = "1"
    return subprocess.run([str(co / "tools" / "env"), *command], cwd=co, env=env,
                          capture_output=True, text=True, timeout=120)


def root_of(co):
    return co.parent / "root"


def installed(co):
    return sorted(p.name for p in (root_of(co) / "var/lib/fake").iterdir() if p.name != "calls")


def apt_calls(co):
    return (root_of(co) / "var/lib/fake/calls").read_text().splitlines()


def leftovers(co):
    return sorted(p.name for p in co.parent.iterdir() if p.name.startswith("root.tmp"))


def test_first_run_installs_the_named_sets_in_the_root_and_runs_the_command(checkout):
    write_list(checkout, ["python3.14", "cmake"], ["gdb"])
    r = env_run(checkout, "/bin/sh", "-c", 'echo "in $VODUV_IN_ENV at $PWD"', sets="demo")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"in root at {checkout}\n"
    assert installed(checkout) == ["cmake", "python3.14"]
    assert apt_calls(checkout) == ["install -y --no-install-recommends cmake python3.14", "clean"]
    assert leftovers(checkout) == []
    # every set (the default) adds the second set, and only it
    r = env_run(checkout, *NOTHING)
    assert r.returncode == 0, r.stderr
    assert installed(checkout) == ["cmake", "gdb", "python3.14"]
    assert apt_calls(checkout)[2:] == ["install -y --no-install-recommends gdb", "clean"]
    # nothing missing: apt is not called again, whichever sets are named
    assert env_run(checkout, *NOTHING, sets="demo").returncode == 0
    assert env_run(checkout, *NOTHING).returncode == 0
    assert len(apt_calls(checkout)) == 4


def test_a_changed_list_installs_only_what_is_missing(checkout):
    write_list(checkout, ["python3.14"], ["gdb"])
    assert env_run(checkout, *NOTHING).returncode == 0
    write_list(checkout, ["python3.14", "cmake"], ["valgrind"])   # gdb dropped, two added
    r = env_run(checkout, *NOTHING)
    assert r.returncode == 0, r.stderr
    assert "installing into the cached root: cmake valgrind" in r.stderr
    assert apt_calls(checkout)[-2:] == ["install -y --no-install-recommends cmake valgrind",
                                        "clean"]
    assert installed(checkout) == ["cmake", "gdb", "python3.14", "valgrind"]


@pytest.mark.parametrize("fail_debootstrap", [False, True], ids=["apt-get", "debootstrap"])
def test_a_failed_first_provisioning_says_why_and_leaves_no_root(checkout, fail_debootstrap):
    write_list(checkout, ["python3.14", "no-such-package"])
    r = env_run(checkout, *NOTHING, fail_debootstrap=fail_debootstrap)
    assert r.returncode == 1
    what = "debootstrap" if fail_debootstrap else "apt-get"
    tail = ("Couldn't download packages" if fail_debootstrap
            else "Unable to locate package no-such-package")
    assert tail in r.stderr
    assert f"tools/env: {what} failed" in r.stderr
    assert str(checkout / "tools" / "packages.txt") in r.stderr
    assert "No root was left behind." in r.stderr
    assert "to retry: tools/env /bin/sh -c :" in r.stderr
    assert not root_of(checkout).exists()
    assert leftovers(checkout) == []


def test_a_failed_update_keeps_the_root_and_its_stamp_and_is_tried_again(checkout):
    write_list(checkout, ["python3.14"])
    assert env_run(checkout, *NOTHING).returncode == 0
    stamp = (root_of(checkout) / ".voduv-packages").read_text()
    write_list(checkout, ["python3.14", "cmake", "no-such-package"])
    r = env_run(checkout, *NOTHING)
    assert r.returncode == 1
    assert "Unable to locate package no-such-package" in r.stderr
    assert "The root is as it was before" in r.stderr
    assert (root_of(checkout) / ".voduv-packages").read_text() == stamp
    # what was there still runs, and the next run with a good list tries again
    write_list(checkout, ["python3.14", "cmake"])
    r = env_run(checkout, "/bin/sh", "-c", "echo ok")
    assert (r.returncode, r.stdout) == (0, "ok\n"), r.stderr
    assert installed(checkout) == ["cmake", "python3.14"]


def test_an_interrupted_provisioning_is_cleaned_up_on_the_next_run(checkout):
    write_list(checkout, ["python3.14"])
    half = checkout.parent / "root.tmp.AbC123"
    (half / "usr" / "bin").mkdir(parents=True)
    (checkout.parent / "root.tmp.AbC123.log").write_text("half a log\n")
    r = env_run(checkout, *NOTHING)
    assert r.returncode == 0, r.stderr
    assert f"removing an interrupted provisioning at {half}" in r.stderr
    assert leftovers(checkout) == []
    assert installed(checkout) == ["python3.14"]


def test_an_unknown_set_is_refused(checkout):
    write_list(checkout, ["python3.14"])
    r = env_run(checkout, *NOTHING, sets="demo docs")
    assert r.returncode == 1
    assert "has no set [docs]" in r.stderr
    assert not root_of(checkout).exists()


def test_the_callers_folder_and_script_are_visible_at_their_own_paths(checkout, tmp_path):
    """A user's script outside the checkout runs from any folder, against the checkout."""
    write_list(checkout, ["python3.14"])
    scripts, work = tmp_path / "home" / "analysis", tmp_path / "elsewhere"
    scripts.mkdir(parents=True)
    work.mkdir()
    (scripts / "data.txt").write_text("from beside the script\n")
    (scripts / "run.sh").write_text('read line <"${0%/*}/data.txt"\n'
                                    'echo "$line|$PWD|$PYTHONPATH" >out.txt\n'
                                    'echo "$line|$PWD|$PYTHONPATH"\n')
    env = {k: v for k, v in os.environ.items()
           if k not in ("VODUV_IN_ENV", "PYTHON", "PYTHON_DBG", "VODUV_ENV_SETS")}
    env.update(VODUV_ENV_ROOT=str(root_of(checkout)), VODUV_ENV_NO_HOST="1",
               VODUV_ENV_DEBOOTSTRAP=str(tmp_path / "debootstrap"))
    r = subprocess.run([str(checkout / "tools" / "env"), "/bin/sh", str(scripts / "run.sh")],
                       cwd=work, env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"from beside the script|{work}|{checkout}\n"
    assert (work / "out.txt").read_text() == r.stdout      # written into the caller's folder
    # system folders are never mounted over: a command run from /usr runs in the checkout
    r = subprocess.run([str(checkout / "tools" / "env"), "/bin/sh", "-c", 'echo "$PWD"'],
                       cwd="/usr", env=env, capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stdout) == (0, f"{checkout}\n"), r.stderr


@pytest.mark.parametrize("user_config", [False, True], ids=["own-config", "user-config"])
def test_the_users_own_places_are_the_hosts(checkout, tmp_path, user_config):
    """A script reads a file of a folder it was not given and writes to ~ and /tmp: all of it
    is on the host. System folders stay the root's, the host's user site-packages are never
    read, and caches and configuration stay in the root unless the user's are asked for."""
    write_list(checkout, ["python3.14"])
    home, data, scripts = tmp_path / "home", tmp_path / "data", tmp_path / "scripts"
    for d in (home, data, scripts):
        d.mkdir()
    (data / "m.csv").write_text("1,2,3\n")
    out_tmp = Path("/tmp") / f"voduv-env-check-{os.getpid()}-{user_config}"
    (scripts / "run.sh").write_text(
        f'read line <"{data}/m.csv"\n'
        'echo "$line" >"$HOME/from-home.txt"\n'
        f'echo "$line" >"{out_tmp}"\n'
        '[ -e /etc/passwd ] && echo "etc: host" || echo "etc: root"\n'
        'echo "home: $HOME"\n'
        'echo "nousersite: $PYTHONNOUSERSITE"\n'
        'echo "cache: ${XDG_CACHE_HOME:-user}"\n')
    env = {k: v for k, v in os.environ.items()
           if k not in ("VODUV_IN_ENV", "PYTHON", "PYTHON_DBG", "VODUV_ENV_SETS",
                        "VODUV_ENV_USER_CONFIG")}
    env.update(VODUV_ENV_ROOT=str(root_of(checkout)), VODUV_ENV_NO_HOST="1",
               VODUV_ENV_DEBOOTSTRAP=str(tmp_path / "debootstrap"), HOME=str(home))
    if user_config:
        env["VODUV_ENV_USER_CONFIG"] = "1"
    try:
        r = subprocess.run([str(checkout / "tools" / "env"), "/bin/sh", str(scripts / "run.sh")],
                           cwd="/usr", env=env, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        assert (home / "from-home.txt").read_text() == "1,2,3\n"
        assert out_tmp.read_text() == "1,2,3\n"
    finally:
        out_tmp.unlink(missing_ok=True)
    cache = "user" if user_config else "/var/lib/tarvo-voduv/home/.cache"
    assert r.stdout.splitlines() == ["etc: root", f"home: {home}", "nousersite: 1",
                                     f"cache: {cache}"]
    # Nothing of it went into the root: what the command wrote is only on the host.
    assert list(root_of(checkout).rglob("from-home.txt")) == []
    assert not (root_of(checkout) / "tmp" / out_tmp.name).exists()


@pytest.mark.skipif(shutil.which("git") is None or shutil.which("make") is None,
                    reason="needs git and make")
@pytest.mark.parametrize("ci, status", [("", 77), ("true", 1)], ids=["skip", "CI"])
def test_fresh_check_sees_an_unreachable_archive_in_the_first_provisioning_step(
        tmp_path, ci, status):
    """The reachability of the archive is the first provisioning step itself (debootstrap,
    which only downloads): its failure is a skip, or a failure under CI=true."""
    fake = tmp_path / "debootstrap"
    fake.write_text(FAKE_DEBOOTSTRAP)
    fake.chmod(0o755)
    env = {k: v for k, v in os.environ.items()
           if k not in ("VODUV_IN_ENV", "PYTHON", "PYTHON_DBG", "VODUV_ENV_SETS", "CI")}
    env.update(VODUV_ENV_DEBOOTSTRAP=str(fake), FAKE_DEBOOTSTRAP_FAIL="1")
    if ci:
        env["CI"] = ci
    r = subprocess.run([str(ROOT / "tools" / "fresh-check")], env=env, capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == status, r.stderr
    assert "Couldn't download packages" in r.stderr
    assert ("FAILED: the first provisioning step" if ci else "skipped") in r.stderr
