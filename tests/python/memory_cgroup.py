"""Runs a child process inside a fresh memory cgroup with a limit of its own, so that
a test can fill a group with page cache or anonymous memory and see what the engine
and the kernel make of it, without touching the rest of the machine.

    from memory_cgroup import run_in_memory_cgroup
    out = run_in_memory_cgroup(512 << 20, [sys.executable, "-c", code], timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr   # -9: the kernel killed it

    # in the child:
    from memory_cgroup import group_figures
    limit, usage, file = group_figures()   # bytes, as the kernel counts them now

The group is made as root under the v1 memory controller (/sys/fs/cgroup/memory) or,
where /sys/fs/cgroup is a v2 hierarchy whose root hands out the memory controller,
there. The child joins it through a shell that then execs argv, so everything the
program allocates is charged to the group. The group is removed afterwards, whatever
happened. Where no group can be made (not root, no memory controller, a read-only
mount) the calling test is skipped with the reason.
"""
import collections
import contextlib
import errno
import itertools
import os
import signal
import subprocess
import time

import pytest

V1_MOUNT = "/sys/fs/cgroup/memory"
V2_MOUNT = "/sys/fs/cgroup"
GROUP_ENV = "VELTOR_TEST_CGROUP"   # the group's folder, in the child's environment

Figures = collections.namedtuple("Figures", "limit usage file")

serial = itertools.count()   # tells apart the groups one process makes


def read_text(path):
    with open(path) as f:
        return f.read()


def _hierarchy():
    """(mount, "v1" | "v2") under which a group with a memory limit can be made."""
    if os.geteuid() != 0:
        pytest.skip("making a memory cgroup needs root")
    if os.path.isfile(os.path.join(V1_MOUNT, "memory.limit_in_bytes")):
        return V1_MOUNT, "v1"
    try:
        if "memory" in read_text(os.path.join(V2_MOUNT, "cgroup.subtree_control")).split():
            return V2_MOUNT, "v2"
    except OSError:
        pass
    pytest.skip("no memory controller at %s (v1) nor handed out at %s (v2)" % (V1_MOUNT, V2_MOUNT))


def remove_group(path, seconds=10.0):
    """Removes an emptied group. A process leaves its group only once it is reaped, so
    rmdir may be refused briefly; processes that the child left behind are killed."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            os.rmdir(path)
            return
        except FileNotFoundError:
            return
        except OSError as e:
            if e.errno != errno.EBUSY or time.monotonic() > deadline:
                raise
        try:
            for pid in read_text(os.path.join(path, "cgroup.procs")).split():
                os.kill(int(pid), signal.SIGKILL)
        except (OSError, ValueError):
            pass
        time.sleep(0.05)


@contextlib.contextmanager
def memory_cgroup(limit):
    """A fresh group with a memory limit of `limit` bytes; yields its folder."""
    mount, version = _hierarchy()
    path = os.path.join(mount, "veltor-test-%d-%d" % (os.getpid(), next(serial)))
    try:
        os.mkdir(path)
    except OSError as e:
        pytest.skip("cannot make a memory cgroup under %s: %s" % (mount, e))
    try:
        with open(os.path.join(path, "memory.limit_in_bytes" if version == "v1" else "memory.max"), "w") as f:
            f.write(str(limit))
        yield path
    finally:
        remove_group(path)


def run_in_memory_cgroup(limit, argv, env=None, timeout=120):
    """Runs argv in a fresh group limited to `limit` bytes and returns its
    subprocess.CompletedProcess (text stdout and stderr); a negative returncode is the
    signal that ended it. `env` defaults to this process's environment."""
    with memory_cgroup(limit) as path:
        env = dict(os.environ if env is None else env, **{GROUP_ENV: path})
        join = 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"'
        # On a timeout, run kills the child and waits for it before raising.
        return subprocess.run(["/bin/sh", "-c", join, "sh", path] + list(argv), env=env,
                              capture_output=True, text=True, timeout=timeout)


def group_figures(path=None):
    """Figures(limit, usage, file) in bytes of the group at `path`, by default the one
    run_in_memory_cgroup started this process in; `file` is the page cache on the
    group's LRU lists (shared memory is not part of it)."""
    path = path or os.environ[GROUP_ENV]
    v1 = os.path.exists(os.path.join(path, "memory.limit_in_bytes"))
    limit = int(read_text(os.path.join(path, "memory.limit_in_bytes" if v1 else "memory.max")))
    usage = int(read_text(os.path.join(path, "memory.usage_in_bytes" if v1 else "memory.current")))
    stat = dict(line.split() for line in read_text(os.path.join(path, "memory.stat")).splitlines())
    prefix = "total_" if v1 else ""
    return Figures(limit, usage, int(stat[prefix + "inactive_file"]) + int(stat[prefix + "active_file"]))
