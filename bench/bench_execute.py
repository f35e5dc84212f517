"""Time and peak memory of one BasicSimulator.execute call, phase by phase, each case
in a fresh interpreter.

    PYTHONPATH=<build>/lib /usr/bin/python3 bench/bench_execute.py phases [--big]
    PYTHONPATH=<build>/lib /usr/bin/python3 bench/bench_execute.py firstalloc

phases: H on every qubit of n = 20, 24, 26 qubits, with "mqubits" [0] and with the
full key set (n = 26 with full keys only with --big: it needs about 10 GiB). The
module reports its phases on standard error when VELTOR_TRACE_PHASES is set:
translate (sorting, parts and translation), simulate, extract (probabilities and
state vector out of the engine), pack, result (filling the Result); each with its wall
time and the peak resident size reached during that phase alone. "call" is the whole
call timed from Python without the trace; "peak" is the process's ru_maxrss after it,
"base" the resident size before the call.

firstalloc: a 24-qubit circuit of 50 or 1000 random gates run once in a fresh
interpreter, with and without huge-page advice on the state (VELTOR_STATE_HUGE_PAGES),
on one thread and on all threads.

Figures are medians of --repeat runs (default 3); the load average is printed beside
them, since other work on the machine disturbs both time and first-touch costs.
"""
import json
import os
import random
import statistics
import subprocess
import sys


def child(n, keys, gates, seed):
    import resource
    import time

    import igraph

    import veltor_backends

    rng = random.Random(seed)
    types, names, qubits = [4, 4], ["q_0_%d" % n, "c_0_1"], [None, None]
    edges, eq = [], []
    last = {q: 0 for q in range(n)}

    def op(name, qs):
        v = len(types)
        types.append(0)
        names.append(name)
        qubits.append(list(qs))
        for q in qs:
            edges.append((last[q], v))
            eq.append(q)
            last[q] = v

    if gates is None:
        for q in range(n):
            op("H", [q])
    else:
        for q in range(n):
            op("H", [q])
        for _ in range(gates - n):
            if rng.random() < 0.6:
                op(rng.choice(["H", "X", "S", "T"]), [rng.randrange(n)])
            else:
                op("CNOT", rng.sample(range(n), 2))
    g = igraph.Graph(n=len(types), edges=edges, directed=True)
    g["qnum"], g["cnum"] = n, 1
    g.vs["type"], g.vs["name"], g.vs["qubits"] = types, names, qubits
    g.es["qubit"] = eq
    capsule = getattr(g, "__graph_as_capsule")()
    options = {"mqubits": [0]} if keys == "mq0" else {}

    def rss_kib():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    base = rss_kib()
    sim = veltor_backends.BasicSimulator()
    t0 = time.perf_counter()
    result = sim.execute(capsule, options)
    call = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert len(result.probabilities) == (2 if keys == "mq0" else 2 ** n) or gates is not None
    print(json.dumps({"call_s": call, "peak_kib": peak, "base_kib": base}))


def run_child(args, env_extra):
    env = dict(os.environ)
    env.update(env_extra)
    env.setdefault("OMP_WAIT_POLICY", "passive")
    out = subprocess.run([sys.executable, __file__, "--child"] + [str(a) for a in args],
                         env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError("case %s failed: %s" % (args, (out.stderr.strip().splitlines() or ["?"])[-1]))
    phases = {}
    for line in out.stderr.splitlines():
        if line.startswith("veltor-phase "):
            f = line.split()
            phases[f[1]] = (float(f[2]), int(f[5]))
    return json.loads(out.stdout.strip().splitlines()[-1]), phases


def load():
    return os.getloadavg()[0]


def gib(kib):
    return kib / 1048576.0


def phases_mode(big, repeat):
    order = ["translate", "simulate", "extract", "options", "pack", "result"]
    cases = [(20, "mq0"), (20, "full"), (24, "mq0"), (24, "full"), (26, "mq0")]
    if big:
        cases.append((26, "full"))
    print("%-9s %-5s | %s | %8s %8s %8s | %5s" % (
        "case", "keys", " ".join("%17s" % p for p in order), "call s", "peak GiB", "base GiB", "load"))
    for n, keys in cases:
        runs, traced = [], []
        try:
            for _ in range(repeat):
                runs.append(run_child([n, keys, "-", 0], {})[0])
                traced.append(run_child([n, keys, "-", 0], {"VELTOR_TRACE_PHASES": "1"})[1])
        except RuntimeError as e:
            print("n=%-7d %-5s | %s | load %.1f" % (n, keys, e, load()), flush=True)
            continue
        cells = []
        for p in order:
            ms = statistics.median(t[p][0] for t in traced if p in t) if all(p in t for t in traced) else float("nan")
            hwm = statistics.median(t[p][1] for t in traced if p in t) if all(p in t for t in traced) else -1
            cells.append("%7.0fms %5.2fG" % (ms, gib(hwm)))
        print("n=%-7d %-5s | %s | %8.2f %8.2f %8.2f | %5.1f" % (
            n, keys, " ".join("%17s" % c for c in cells),
            statistics.median(r["call_s"] for r in runs),
            gib(statistics.median(r["peak_kib"] for r in runs)),
            gib(statistics.median(r["base_kib"] for r in runs)), load()), flush=True)


def firstalloc_mode(repeat):
    print("24 qubits, one execute in a fresh interpreter (median of %d)" % repeat)
    print("%6s %-8s %-10s %8s %9s %5s" % ("gates", "threads", "huge pages", "call s", "peak GiB", "load"))
    for gates in (50, 1000):
        for threads in ("1", "all"):
            for huge in ("1", "0"):
                env = {"VELTOR_STATE_HUGE_PAGES": huge}
                if threads == "1":
                    env["OMP_NUM_THREADS"] = "1"
                try:
                    runs = [run_child([24, "mq0", gates, 7], env)[0] for _ in range(repeat)]
                except RuntimeError as e:
                    print("%6d %-8s %-10s %s" % (gates, threads, huge, e), flush=True)
                    continue
                print("%6d %-8s %-10s %8.3f %9.2f %5.1f" % (
                    gates, threads, "advised" if huge == "1" else "plain",
                    statistics.median(r["call_s"] for r in runs),
                    gib(statistics.median(r["peak_kib"] for r in runs)), load()), flush=True)


def main():
    if sys.argv[1] == "--child":
        n, keys, gates, seed = sys.argv[2:6]
        child(int(n), keys, None if gates == "-" else int(gates), int(seed))
        return
    repeat = 3
    if "--repeat" in sys.argv:
        repeat = int(sys.argv[sys.argv.index("--repeat") + 1])
    if sys.argv[1] == "phases":
        phases_mode("--big" in sys.argv, repeat)
    elif sys.argv[1] == "firstalloc":
        firstalloc_mode(repeat)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
