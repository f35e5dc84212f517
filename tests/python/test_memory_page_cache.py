"""The memory check inside a real memory cgroup: the group's page cache, which the
kernel drops before it kills anything, counts as free; its processes' heaps and
shared memory do not, so a simulation that cannot fit is still a MemoryError and
not a kill. Each case runs a child interpreter in a fresh group of 640 MiB."""
import os
import sys
import textwrap

import pytest

from memory_cgroup import run_in_memory_cgroup

TESTS = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20
LIMIT = 640 * MiB
STATE = 128 * MiB   # 23 qubits; the call also holds 64 MiB of probabilities

CHILD = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, %r)
    from circuit_graphs import Circuit, simulate
    from memory_cgroup import group_figures

    MiB = 1 << 20

    def ghz(n):
        c = Circuit(n, 0)
        c.register("q_0_%%d" %% n)
        c.gate("H", [0])
        for q in range(1, n):
            c.gate("CNOT", [0, q])
        return c

    def outcome(n):
        return sorted((k, round(p, 9)) for k, p in simulate(ghz(n), mqubits=[0, n - 1]).probabilities.items())

    def report(what):
        f = group_figures()
        print(what, f.limit, f.usage, f.file, flush=True)

    outcome(3)   # loads everything a call needs
""") % TESTS


def figures(out, what):
    """(limit, usage, file) that the child printed after `what`."""
    line = next(l for l in out.splitlines() if l.startswith(what + " "))
    return [int(x) for x in line.split()[1:]]


def run(body, *args):
    out = run_in_memory_cgroup(LIMIT, [sys.executable, "-c", CHILD + textwrap.dedent(body)] + list(args))
    # -9 is the kernel's out-of-memory kill.
    assert out.returncode == 0, "exit %d\n%s%s" % (out.returncode, out.stdout, out.stderr)
    return out.stdout


def fstype(path):
    """The type of the filesystem that holds `path`, from /proc/self/mountinfo."""
    path, best, kind = os.path.realpath(path), "", None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            mount = fields[4].replace("\\040", " ")
            if (path == mount or path.startswith(mount.rstrip("/") + "/")) and len(mount) >= len(best):
                best, kind = mount, fields[fields.index("-") + 1]
    return kind


def disk_folder(tmp_path):
    """A folder on a disk filesystem with room for the cached file: page cache there
    can be dropped, while a file in tmpfs is shared memory that cannot."""
    for folder in (str(tmp_path), os.environ.get("VELTOR_BIN_DIR"), TESTS):
        if folder and os.path.isdir(folder) and fstype(folder) not in ("tmpfs", "ramfs", None):
            st = os.statvfs(folder)
            if st.f_bavail * st.f_frsize > 2048 * MiB:
                return folder
    pytest.skip("no folder on a disk filesystem with 2 GiB free")


def test_a_group_full_of_page_cache_still_runs_a_simulation(tmp_path):
    # 528 MiB of clean page cache and the interpreter leave under 128 MiB of the limit
    # unused, too little for the state unless the cache counts as free.
    cached = os.path.join(disk_folder(tmp_path), "page-cache-%d.bin" % os.getpid())
    try:
        out = run("""
            chunk = b"\\x5a" * MiB
            with open(sys.argv[1], "wb") as f:
                for _ in range(528):
                    f.write(chunk)
                f.flush()
                os.fsync(f.fileno())   # clean pages, which the kernel drops without writing
            report("cached")
            print("outcome", outcome(23))
        """, cached)
    finally:
        if os.path.exists(cached):
            os.remove(cached)
    limit, usage, file = figures(out, "cached")
    assert file >= 256 * MiB, out
    assert limit - usage < STATE, "the group is not full enough to need its cache:\n" + out
    assert "outcome [('00', 0.5), ('11', 0.5)]" in out, out


def test_a_group_full_of_anonymous_and_shared_memory_refuses_a_simulation():
    # 100 MiB of shared memory, then heap until under 96 MiB are left: neither can be
    # dropped, so the state does not fit. A reader that counted the shared part as
    # cache would let the state in, and the kernel would kill the child.
    out = run("""
        shared = os.memfd_create("veltor-test")
        with open(shared, "wb", closefd=False) as f:
            for _ in range(100):
                f.write(b"\\x02" * MiB)
        heap = []
        while len(heap) < 64:
            g = group_figures()
            if g.limit - (g.usage - min(g.usage, g.file)) < 96 * MiB:
                break
            heap.append(b"\\x01" * (8 * MiB))
        report("anonymous")
        try:
            outcome(23)
            print("no error")
        except MemoryError as e:
            print("MemoryError:", e)
        print("after", outcome(12))
    """)
    limit, usage, file = figures(out, "anonymous")
    assert limit - (usage - min(usage, file)) < STATE, out
    assert "MemoryError: a state of 23 qubits and 0 classical bits needs 128.0 MiB" in out, out
    assert "after [('00', 0.5), ('11', 0.5)]" in out, out
