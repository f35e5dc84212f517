"""GHZ state on n qubits (default 3): H on qubit 0, then a chain of CNOTs.

    PYTHONPATH=build/lib /usr/bin/python3 examples/ghz.py [n]
"""
import sys

import igraph

import veltor_backends

n = int(sys.argv[1]) if len(sys.argv) > 1 else 3
g = igraph.Graph(directed=True)
g["qnum"] = n
g["cnum"] = 0


def vertex(**attrs):
    g.add_vertex(**attrs)
    return g.vcount() - 1


qreg = vertex(type=4, name=f"q_0_{n}")
last = [qreg] * n  # the vertex that last touched each qubit


def gate(name, qubits):
    v = vertex(type=0, name=name, qubits=qubits)
    for q in qubits:
        g.add_edge(last[q], v, qubit=q)
        last[q] = v


gate("H", [0])
for q in range(n - 1):
    gate("CNOT", [q, q + 1])

result = veltor_backends.BasicSimulator().execute(g.__graph_as_capsule(), {})
print("probabilities:", result.probabilities)
print("counts:", result.counts)  # 1024 shots unless "shots" says otherwise
print("readings:", [result.get_random_reading() for _ in range(8)])

# "mqubits" keeps only the listed qubits in the keys; the others are summed out.
kept = veltor_backends.BasicSimulator().execute(g.__graph_as_capsule(), {"mqubits": [0, n - 1]})
print("qubits 0 and", n - 1, "only:", kept.probabilities)
