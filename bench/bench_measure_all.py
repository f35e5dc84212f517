"""Time and peak memory of measuring every qubit of an n-qubit state, each case in a
fresh interpreter: 2^n branches of 2^n amplitudes at the end.

    PYTHONPATH=<build>/lib /usr/bin/python3 bench/bench_measure_all.py [n ...]

Defaults to n = 10, 12, 13, 14 (14 needs about 4.5 GiB). A case that the engine
refuses for want of memory prints the MemoryError instead.
"""
import os
import subprocess
import sys

CHILD = """
import resource, sys, time
sys.path.insert(0, %(tests)r)
from circuit_graphs import Circuit, simulate
n = %(n)d
c = Circuit(n, n)
c.register("q_0_%%d" %% n)
c.register("c_0_%%d" %% n)
for q in range(n):
    c.gate("H", [q])
for q in range(n):
    c.measure([q], [q])
t = time.perf_counter()
try:
    r = simulate(c, mqubits=[0])
    outcome = "ok %%s" %% sorted(r.probabilities.items())
except MemoryError as e:
    outcome = "MemoryError: %%s" %% e
print("%%.2f %%.2f %%s" %% (time.perf_counter() - t,
      resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1048576.0, outcome))
"""


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [10, 12, 13, 14]
    tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python")
    print("%3s %8s %9s %5s  %s" % ("n", "call s", "peak GiB", "load", "result"))
    for n in sizes:
        out = subprocess.run([sys.executable, "-c", CHILD % {"tests": tests, "n": n}],
                             capture_output=True, text=True)
        line = out.stdout.strip() or (out.stderr.strip().splitlines() or ["exit %d" % out.returncode])[-1]
        f = line.split(" ", 2)
        if len(f) == 3 and out.returncode == 0:
            print("%3d %8s %9s %5.1f  %s" % (n, f[0], f[1], os.getloadavg()[0], f[2][:90]), flush=True)
        else:
            print("%3d failed (exit %d): %s" % (n, out.returncode, line[:120]), flush=True)


if __name__ == "__main__":
    main()
