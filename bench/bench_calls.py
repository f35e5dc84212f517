"""Per-call cost of BasicSimulator.execute over many calls in one interpreter, each case
in a fresh interpreter.

    PYTHONPATH=<build>/lib /usr/bin/python3 bench/bench_calls.py [bell|parallel|mid|all] [--repeat N]

bell: the Bell circuit, 2000 calls after 200 of warm-up.
parallel: one "parallel" call on 300 parts of 3 qubits (H on each, a CNOT chain, Ry
on each), 20 calls after 2 of warm-up.
mid: n = 16, 18, 20, 22 qubits with H on each, a CNOT chain, Ry on each, a
measurement of qubits 0 and 1 and an X on the last qubit conditioned on classical bit
0 (so that branches exist); once as one circuit without "parallel" ("seq"), once as 4
such parts with "parallel" ("par4"); 10 calls after 1 of warm-up, all outcome keys.
The parts are those of the tests (circuit_graphs.parts).

"ms/call" is the loop's wall time over its calls. "measured" runs with
VELTOR_AVAILABLE_MEMORY unset (the engine reads the memory figure from the system),
"given" with VELTOR_AVAILABLE_MEMORY=8G; "ratio" is measured over given. "growth MiB"
is the peak resident size reached during the loop above the resident size before it
(VmHWM after a reset through /proc/self/clear_refs, less VmRSS). Figures are medians
of --repeat fresh interpreters (default 3); "load" is the 1-minute load average after
the case, since other work on the machine disturbs the figures.
"""
import json
import os
import statistics
import subprocess
import sys

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python")
CASES = {"bell": (200, 2000), "parallel": (2, 20), "mid": (1, 10)}
MID_SIZES = (16, 18, 20, 22)


def status_kib(field):
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))


def child(case, n, mode):
    import time
    sys.path.insert(0, TESTS)
    import veltor_backends
    from circuit_graphs import bell, capsule, parts

    if case == "bell":
        c, options = bell(), {}
    elif case == "parallel":
        c, options = parts([(3, 0)] * 300), {"parallel": True}
    else:
        c = parts([(n, 2)] * (4 if mode == "par4" else 1), conditioned_x=True)
        c.graph["qnum"], c.graph["cnum"] = n, 2   # what the sequential path reads
        options = {"parallel": True} if mode == "par4" else {}
    warm, calls = CASES[case]
    sim, cap = veltor_backends.BasicSimulator(), capsule(c.graph)
    for _ in range(warm):
        sim.execute(cap, options)
    base = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    t0 = time.perf_counter()
    for _ in range(calls):
        sim.execute(cap, options)
    ms = (time.perf_counter() - t0) * 1e3 / calls
    print(json.dumps({"ms": ms, "growth_kib": status_kib("VmHWM") - base}))


def run(case, n, mode, given, repeat):
    """Medians of (ms per call, growth MiB) over `repeat` fresh interpreters."""
    env = dict(os.environ)
    env.pop("VELTOR_AVAILABLE_MEMORY", None)
    if given:
        env["VELTOR_AVAILABLE_MEMORY"] = "8G"
    env.setdefault("OMP_WAIT_POLICY", "passive")
    runs = []
    for _ in range(repeat):
        out = subprocess.run([sys.executable, __file__, "--child", case, str(n), mode],
                             env=env, capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError("%s %s %s failed: %s" % (case, n, mode, (out.stderr.strip().splitlines() or ["?"])[-1]))
        runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
    return (statistics.median(r["ms"] for r in runs),
            statistics.median(r["growth_kib"] for r in runs) / 1024.0)


def compare(case, label, repeat):
    """One row: the same case with the memory figure measured and given."""
    try:
        m_ms, m_mib = run(case, 0, "-", False, repeat)
        g_ms, g_mib = run(case, 0, "-", True, repeat)
    except RuntimeError as e:
        print("%-16s %s" % (label, e), flush=True)
        return
    print("%-16s %12.4f %12.4f %7.1f %10.1f %10.1f %5.1f" % (
        label, m_ms, g_ms, m_ms / g_ms, m_mib, g_mib, os.getloadavg()[0]), flush=True)


def main():
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        return
    which = sys.argv[1] if len(sys.argv) > 1 else "all"
    if which not in ("bell", "parallel", "mid", "all"):
        raise SystemExit(__doc__)
    repeat = 3
    if "--repeat" in sys.argv:
        repeat = int(sys.argv[sys.argv.index("--repeat") + 1])
    print("medians of %d interpreters" % repeat)
    if which in ("bell", "parallel", "all"):
        print("%-16s %12s %12s %7s %10s %10s %5s" % (
            "case", "measured ms", "given ms", "ratio", "meas MiB", "given MiB", "load"))
        if which in ("bell", "all"):
            compare("bell", "bell x%d" % CASES["bell"][1], repeat)
        if which in ("parallel", "all"):
            compare("parallel", "300x3 parallel", repeat)
    if which in ("mid", "all"):
        print("%-16s %12s %10s %5s   (memory figure measured)" % ("case", "ms/call", "growth MiB", "load"))
        for n in MID_SIZES:
            for mode in ("seq", "par4"):
                try:
                    ms, mib = run("mid", n, mode, False, repeat)
                except RuntimeError as e:
                    print("n=%-3d %-10s %s" % (n, mode, e), flush=True)
                    continue
                print("n=%-3d %-10s %12.2f %10.1f %5.1f" % (n, mode, ms, mib, os.getloadavg()[0]), flush=True)


if __name__ == "__main__":
    main()
