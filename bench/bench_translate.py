"""Times the simulator backend's translation and simulation of circuit graphs.

    PYTHONPATH=<build>/lib /usr/bin/python3 bench/bench_translate.py

Translation alone is timed by ending each graph with a gate on a measured qubit: the
call then fails while cutting the layers, after every vertex has been translated and
before anything is simulated. Simulation time is the full call minus that.
Figures are the fastest of several runs, which is the least disturbed by other load on
the machine. OMP_NUM_THREADS sets the engine's thread count.
"""
import math
import random
import time

import igraph

import veltor_backends

SIM = veltor_backends.BasicSimulator()


class Builder:
    """Collects vertices and edges, then makes the igraph graph in one go (fast)."""

    def __init__(self, qnum, cnum):
        self.qnum, self.cnum = qnum, cnum
        self.attrs = {k: [] for k in ("type", "name", "qubits", "params", "pindex", "def")}
        self.edges, self.edge_qubit, self.edge_clbit = [], [], []
        self.last = {}

    def vertex(self, **a):
        for k in self.attrs:
            self.attrs[k].append(a.get(k))
        return len(self.attrs["type"]) - 1

    def edge(self, s, t, qubit=None, clbit=None):
        self.edges.append((s, t))
        self.edge_qubit.append(qubit)
        self.edge_clbit.append(clbit)

    def register(self, name):
        v = self.vertex(type=4, name=name)
        _, start, count = name[1:].split("_")
        for i in range(int(start), int(start) + int(count)):
            self.last[(name[0] == "q", i)] = v
        return v

    def op(self, qubits, **a):
        v = self.vertex(qubits=list(qubits), **a)
        for q in qubits:
            self.edge(self.last[(True, q)], v, qubit=q)
            self.last[(True, q)] = v
        return v

    def graph(self):
        g = igraph.Graph(n=len(self.attrs["type"]), edges=self.edges, directed=True)
        g["qnum"], g["cnum"] = self.qnum, self.cnum
        for k, values in self.attrs.items():
            g.vs[k] = values
        g.es["qubit"] = self.edge_qubit
        g.es["clbit"] = self.edge_clbit
        return g

    def poison(self):
        """Measure qubit 0 and act on it again: translation fails only at the end."""
        m = self.op([0], type=0, name="MEASURE")
        self.edge(self.last[(False, 0)], m, clbit=0)
        self.op([0], type=0, name="X")


def random_gates(b, count, rng):
    for _ in range(count):
        kind = rng.random()
        if kind < 0.4:
            b.op([rng.randrange(b.qnum)], type=0, name=rng.choice(["H", "X", "S", "T"]))
        elif kind < 0.6:
            b.op([rng.randrange(b.qnum)], type=0, name="Rz", params=[rng.uniform(-7, 7)])
        else:
            q0, q1 = rng.sample(range(b.qnum), 2)
            b.op([q0, q1], type=0, name="CNOT")


def flat_graph(qnum, gates, poison, seed=1):
    rng = random.Random(seed)
    b = Builder(qnum, 1)
    b.register(f"q_0_{qnum}")
    b.register("c_0_1")
    random_gates(b, gates, rng)
    if poison:
        b.poison()
    return b.graph(), gates


def scaled(k):
    return lambda a: a * k


def composite_graph(qnum, calls, body_gates, top_gates, poison, seed=2):
    """`calls` calls of one of 4 definitions (each of `body_gates` parameterised gates)."""
    rng = random.Random(seed)
    b = Builder(qnum, 1)
    b.register(f"q_0_{qnum}")
    b.register("c_0_1")
    for d in range(4):
        root = b.vertex(**{"def": f"block{d}"})
        prev = {0: root, 1: root}
        for k in range(body_gates):
            if k % 3 == 2:
                v = b.vertex(type=0, name="CNOT", qubits=[0, 1])
                b.edge(prev[0], v, qubit=0)
                b.edge(prev[1], v, qubit=1)
                prev = {0: v, 1: v}
            else:
                p = k % 2
                v = b.vertex(type=0, name="Rz", qubits=[p], params=[scaled(k)], pindex=[0])
                b.edge(prev[p], v, qubit=p)
                prev[p] = v
    per_call = top_gates // calls
    for _ in range(calls):
        random_gates(b, per_call, rng)
        q0, q1 = rng.sample(range(qnum), 2)
        b.op([q0, q1], type=1, name=f"block{rng.randrange(4)}", params=[rng.uniform(0, 3)])
    if poison:
        b.poison()
    return b.graph(), top_gates + calls * body_gates


def timed(graph, repeats, expect_failure):
    times = []
    capsule = getattr(graph, "__graph_as_capsule")()
    for _ in range(repeats):
        t0 = time.perf_counter()
        try:
            SIM.execute(capsule, {})
            assert not expect_failure
        except RuntimeError as e:
            assert expect_failure and "has been measured" in str(e), e
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    # Warm the heap with the largest graph first, so that first-touch page faults of a
    # growing heap do not land on whichever size happens to grow it.
    timed(flat_graph(20, 20000, poison=True)[0], 3, True)
    print("translation of a 20-qubit graph (fastest of 7 runs)")
    print(f"{'gates':>8} {'vertices':>9} {'total ms':>9} {'us/gate':>8}")
    per_gate = []
    for gates in (2500, 5000, 10000, 20000):
        g, n = flat_graph(20, gates, poison=True)
        t = timed(g, 7, True)
        per_gate.append(t / n * 1e6)
        print(f"{n:>8} {g.vcount():>9} {t * 1e3:>9.2f} {t / n * 1e6:>8.2f}")
    print(f"  per-gate time 20000 vs 2500: x{per_gate[-1] / per_gate[0]:.2f} (1.0 = linear)")

    g, n = flat_graph(20, 10000, poison=False)
    g_t, _ = flat_graph(20, 10000, poison=True)
    full = timed(g, 1, False)
    trans = timed(g_t, 3, True)
    print(f"\n20 qubits, {n} gates: translation {trans * 1e3:.1f} ms ({trans / n * 1e6:.2f} us/gate), "
          f"simulation {(full - trans):.2f} s ({(full - trans) / n * 1e6:.1f} us/gate), total {full:.2f} s")

    g, n = composite_graph(20, 100, 18, 1820, poison=False)
    g_t, _ = composite_graph(20, 100, 18, 1820, poison=True)
    full = timed(g, 1, False)
    trans = timed(g_t, 5, True)
    print(f"\n{g.vcount()}-vertex graph, 100 composite calls, {n} placed gates: translation "
          f"{trans * 1e3:.1f} ms ({trans / n * 1e6:.2f} us/placed gate), simulation {(full - trans):.2f} s, "
          f"total {full:.2f} s")

    print("\ncomposite calls: translation against the number of calls (18-gate bodies)")
    print(f"{'calls':>6} {'placed':>7} {'total ms':>9} {'us/gate':>8}")
    for calls in (100, 200, 400, 800):
        g_t, n = composite_graph(20, calls, 18, 18 * calls, poison=True)
        t = timed(g_t, 5, True)
        print(f"{calls:>6} {n:>7} {t * 1e3:>9.2f} {t / n * 1e6:>8.2f}")


if __name__ == "__main__":
    main()
