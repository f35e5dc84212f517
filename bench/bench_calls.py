"""Per-call cost of BasicSimulator.execute over many calls in one interpreter, each case
in fresh interpreters.

    /usr/bin/python3 bench/bench_calls.py [bell|parallel|mid|sizes|turns|all] [--repeat N]
        [--huge-pages on|off] [--lib DIR]...

bell: the Bell circuit, 2000 calls after 200 of warm-up, with the memory figure
measured (VELTOR_AVAILABLE_MEMORY unset: the engine reads it from the system) and
given (VELTOR_AVAILABLE_MEMORY=8G).
parallel: one "parallel" call on 300 parts of 3 qubits (H on each, a CNOT chain, Ry
on each), 20 calls after 2 of warm-up, measured and given.
mid: n = 16, 18, 20, 22 qubits with H on each, a CNOT chain, Ry on each, a
measurement of qubits 0 and 1 and an X on the last qubit conditioned on classical bit
0 (so that branches exist); once as one circuit without "parallel" ("seq"), once as 4
such parts with "parallel" ("par4"); 10 calls after 1 of warm-up, all outcome keys.
sizes: sequential 13-qubit calls (2 measured) whose freed blocks meet those of another
size: "fresh", 50 calls after 1 of warm-up in a fresh interpreter; "after par 4x16",
the same after one "parallel" call of four 16-qubit parts (2 measured each); "between
16", 5 rounds (after 1 of warm-up) of one 16-qubit call (3 measured) and ten 13-qubit
calls, timing the 13-qubit calls only. "x ref" is the row over "fresh".
turns: one "parallel" call on 16 parts of 16 qubits (3 measured each, then the
conditioned X: 8 branches of 1 MiB per part), 5 calls after 1 of warm-up, with
VELTOR_AVAILABLE_MEMORY=8G (every part fits at once), 20M and 12M (the parts take turns
within the figure); "cg64M" runs the interpreter in a fresh memory cgroup of 64 MiB with
the figure measured (tests/python/memory_cgroup.py: needs root and a memory controller,
else the row only says why it is missing). "x ref" is the row over "turns 8G".
The circuits are those of the tests (circuit_graphs.parts).

--huge-pages off sets VELTOR_STATE_HUGE_PAGES=0 in every interpreter (large blocks on
4 KiB pages, as on hosts whose transparent huge pages are "never"), on sets 1; by
default the kernel's setting holds.
--lib DIR: the folder that holds the module (default: PYTHONPATH, else build/lib).
Given more than once, each case runs in every build in turn, repeat by repeat, so that
the machine's drift falls on all of them alike; "x first" is a build's median over the
first build's.

"ms/call" is the loop's wall time over its timed calls. "growth MiB" is the peak
resident size reached during the loop above the resident size before it (VmHWM after
a reset through /proc/self/clear_refs, less VmRSS). Figures are medians of --repeat
fresh interpreters (default 3); "load" is the 1-minute load average after the case,
since other work on the machine disturbs the figures.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")
MID_SIZES = (16, 18, 20, 22)
CGROUP_MIB = 64


def status_kib(field):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))


def child(case, n, mode):
    import time
    sys.path.insert(0, TESTS)
    import veltor_backends
    from circuit_graphs import bell, capsule, parts

    sim = veltor_backends.BasicSimulator()

    def sequential(qubits, measured):
        c = parts([(qubits, measured)], conditioned_x=True)
        c.graph["qnum"], c.graph["cnum"] = qubits, measured   # what the sequential path reads
        return c

    other = None   # "between": the 16-qubit circuit before every ten timed calls
    if case == "bell":
        c, options, warm, timed = bell(), {}, 200, 2000
    elif case == "parallel":
        c, options, warm, timed = parts([(3, 0)] * 300), {"parallel": True}, 2, 20
    elif case == "mid":
        if mode == "par4":
            c, options = parts([(n, 2)] * 4, conditioned_x=True), {"parallel": True}
        else:
            c, options = sequential(n, 2), {}
        warm, timed = 1, 10
    elif case == "turns":
        c, options, warm, timed = parts([(n, 3)] * 16, conditioned_x=True), {"parallel": True}, 1, 5
    else:
        c, options, warm, timed = sequential(13, 2), {}, 1, 50
        if mode == "after":
            first = parts([(16, 2)] * 4, conditioned_x=True)
            sim.execute(capsule(first.graph), {"parallel": True})
        elif mode == "between":
            other = sequential(16, 3)
            warm, timed = 10, 50
    cap = capsule(c.graph)

    def loop(calls):
        """Seconds spent in `calls` calls of the case's circuit."""
        spent = 0.0
        for i in range(calls):
            if other is not None and i % 10 == 0:
                sim.execute(capsule(other.graph), {})
            t = time.perf_counter()
            sim.execute(cap, options)
            spent += time.perf_counter() - t
        return spent

    loop(warm)
    base = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    ms = loop(timed) * 1e3 / timed
    print(json.dumps({"ms": ms, "growth_kib": status_kib("VmHWM") - base}))


def run_once(case, n, mode, env_extra, lib, huge_pages):
    env = dict(os.environ, PYTHONPATH=lib)
    env.pop("VELTOR_AVAILABLE_MEMORY", None)
    env.pop("VELTOR_STATE_HUGE_PAGES", None)
    if huge_pages is not None:
        env["VELTOR_STATE_HUGE_PAGES"] = "1" if huge_pages == "on" else "0"
    env.update(env_extra)
    env.setdefault("OMP_WAIT_POLICY", "passive")
    argv = [sys.executable, __file__, "--child", case, str(n), mode]
    if mode == "cgroup":
        out = run_in_cgroup(argv, env)
    else:
        out = subprocess.run(argv, env=env, capture_output=True, text=True)
    if out.returncode < 0:
        raise RuntimeError("%s %s %s ended by signal %d" % (case, n, mode, -out.returncode))
    if out.returncode != 0:
        raise RuntimeError("%s %s %s failed: %s" % (case, n, mode, (out.stderr.strip().splitlines() or ["?"])[-1]))
    return json.loads(out.stdout.strip().splitlines()[-1])


def run_in_cgroup(argv, env):
    """argv in a fresh memory cgroup of CGROUP_MIB; RuntimeError where none can be made."""
    sys.path.insert(0, TESTS)
    try:
        import pytest
        from memory_cgroup import run_in_memory_cgroup
    except ImportError as e:
        raise RuntimeError("no memory cgroup: %s" % e)
    try:
        return run_in_memory_cgroup(CGROUP_MIB << 20, argv, env=env, timeout=600)
    except pytest.skip.Exception as e:   # memory_cgroup skips the calling test where no group can be made
        raise RuntimeError("no memory cgroup: %s" % e.msg)


def measure(row, libs, repeat, huge_pages):
    """Medians (ms per call, growth MiB) of one row in each build, interleaved."""
    label, case, n, mode, env_extra = row
    runs = {lib: [] for lib in libs}
    for _ in range(repeat):
        for lib in libs:
            runs[lib].append(run_once(case, n, mode, env_extra, lib, huge_pages))
    return [(statistics.median(r["ms"] for r in runs[lib]),
             statistics.median(r["growth_kib"] for r in runs[lib]) / 1024.0) for lib in libs]


def rows_of(which):
    """(label, case, n, mode, extra environment, label of the reference row or None)."""
    rows = []
    if which in ("bell", "all"):
        rows += [("bell measured", "bell", 0, "-", {}, None),
                 ("bell given", "bell", 0, "-", {"VELTOR_AVAILABLE_MEMORY": "8G"}, "bell measured")]
    if which in ("parallel", "all"):
        rows += [("300x3 measured", "parallel", 0, "-", {}, None),
                 ("300x3 given", "parallel", 0, "-", {"VELTOR_AVAILABLE_MEMORY": "8G"}, "300x3 measured")]
    if which in ("mid", "all"):
        rows += [("n=%d %s" % (n, mode), "mid", n, mode, {}, None) for n in MID_SIZES for mode in ("seq", "par4")]
    if which in ("sizes", "all"):
        rows += [("13 fresh", "sizes", 13, "fresh", {}, None),
                 ("13 after par 4x16", "sizes", 13, "after", {}, "13 fresh"),
                 ("13 between 16", "sizes", 13, "between", {}, "13 fresh")]
    if which in ("turns", "all"):
        rows += [("turns %s" % figure, "turns", 16, "-", {"VELTOR_AVAILABLE_MEMORY": figure},
                  None if figure == "8G" else "turns 8G") for figure in ("8G", "20M", "12M")]
        rows.append(("turns cg%dM" % CGROUP_MIB, "turns", 16, "cgroup", {}, "turns 8G"))
    return rows


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="bench_calls.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("which", nargs="?", default="all",
                        choices=("bell", "parallel", "mid", "sizes", "turns", "all"),
                        help="the cases to run (default: all)")
    parser.add_argument("--repeat", type=int, default=3, metavar="N",
                        help="fresh interpreters per row, whose medians are shown (default: 3)")
    parser.add_argument("--huge-pages", choices=("on", "off"), default=None,
                        help="VELTOR_STATE_HUGE_PAGES=1 or 0 in every interpreter (default: the kernel's setting)")
    parser.add_argument("--lib", action="append", default=[], metavar="DIR",
                        help="a folder holding the module; give it more than once to compare builds")
    return parser.parse_args(argv)


def main():
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    args = parse_arguments(sys.argv[1:])
    which, huge_pages, repeat = args.which, args.huge_pages, args.repeat
    default_lib = os.environ.get("PYTHONPATH") or os.path.join(HERE, "..", "build", "lib")
    libs = [os.path.abspath(d) for d in args.lib] or [os.path.abspath(default_lib)]
    print("medians of %d interpreters; huge pages %s" % (repeat, huge_pages or "as the kernel sets them"))
    for i, lib in enumerate(libs):
        print("build %d: %s" % (i + 1, lib))
    head = "%-18s" % "case"
    for i in range(len(libs)):
        head += " | %9s %7s %6s" % ("ms/call", "MiB", "x ref") + (" %7s" % "x first" if i else "")
    print(head + " | load")
    done = {}
    for label, case, n, mode, env_extra, ref in rows_of(which):
        try:
            figures = measure((label, case, n, mode, env_extra), libs, repeat, huge_pages)
        except RuntimeError as e:
            print("%-18s %s" % (label, e), flush=True)
            continue
        done[label] = figures
        line = "%-18s" % label
        for i, (ms, mib) in enumerate(figures):
            against = "%6.2f" % (ms / done[ref][i][0]) if ref in done else "%6s" % "-"
            line += " | %9.4f %7.1f %s" % (ms, mib, against)
            if i:
                line += " %7.2f" % (ms / figures[0][0])
        print(line + " | %.1f" % os.getloadavg()[0], flush=True)


if __name__ == "__main__":
    main()
