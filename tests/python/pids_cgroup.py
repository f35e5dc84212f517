"""Runs a child process inside a fresh pids cgroup with a limit of its own on tasks
(processes and threads), as containers set it, so that a test can see what the
engine makes of threads that cannot start, without touching the rest of the machine.

    from pids_cgroup import run_in_pids_cgroup
    out = run_in_pids_cgroup(12, [sys.executable, "-c", code], timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr

The group is made as root under the v1 pids controller (/sys/fs/cgroup/pids) or,
where /sys/fs/cgroup is a v2 hierarchy whose root hands out the pids controller,
there. The child joins it before it executes the program, so every thread it starts
counts. The group is removed afterwards, whatever happened. Where no group can be
made (not root, no pids controller, a read-only mount) the calling test is skipped
with the reason.
"""
import contextlib
import os
import subprocess

import pytest

from memory_cgroup import read_text, remove_group, serial

V1_MOUNT = "/sys/fs/cgroup/pids"
V2_MOUNT = "/sys/fs/cgroup"



def _hierarchy():
    """The mount under which a group with a pids limit can be made."""
    if os.geteuid() != 0:
        pytest.skip("making a pids cgroup needs root")
    # The v1 root group has no pids.max of its own, only its children do.
    if os.path.isfile(os.path.join(V1_MOUNT, "cgroup.procs")) and not os.path.exists(
            os.path.join(V1_MOUNT, "cgroup.subtree_control")):
        return V1_MOUNT
    try:
        if "pids" in read_text(os.path.join(V2_MOUNT, "cgroup.subtree_control")).split():
            return V2_MOUNT
    except OSError:
        pass
    pytest.skip("no pids controller at %s (v1) nor handed out at %s (v2)" % (V1_MOUNT, V2_MOUNT))


@contextlib.contextmanager
def pids_cgroup(limit):
    """A fresh group whose tasks number at most `limit`; yields its folder."""
    mount = _hierarchy()
    path = os.path.join(mount, "veltor-test-%d-%d" % (os.getpid(), next(serial)))
    try:
        os.mkdir(path)
    except OSError as e:
        pytest.skip("cannot make a pids cgroup under %s: %s" % (mount, e))
    try:
        if not os.path.isfile(os.path.join(path, "pids.max")):
            pytest.skip("a group under %s has no pids.max" % mount)
        with open(os.path.join(path, "pids.max"), "w") as f:
            f.write(str(limit))
        yield path
    finally:
        remove_group(path)


def run_in_pids_cgroup(limit, argv, env=None, timeout=120):
    """Runs argv in a fresh group of at most `limit` tasks and returns its
    subprocess.CompletedProcess (text stdout and stderr); a negative returncode is the
    signal that ended it. `env` defaults to this process's environment."""
    with pids_cgroup(limit) as path:
        procs = os.path.join(path, "cgroup.procs")

        def join():
            # Runs in the forked child before it executes argv: only a write, which
            # is safe there.
            with open(procs, "w") as f:
                f.write(str(os.getpid()))

        # On a timeout, run kills the child and waits for it before raising.
        return subprocess.run(list(argv), env=env, capture_output=True, text=True, timeout=timeout,
                              preexec_fn=join)
