"""A composite gate whose parameters are Python functions of the caller's parameters.

The definition "entangle" acts on two formal qubits (positions in the caller's qubit
list) and takes two parameters (theta, phi):
    Ry(theta) on position 0, CNOT 0 -> 1, Rz(theta / 2 + phi) on position 1.
It is called on global qubits [1, 0] with theta = pi/3 and phi = pi/4, so the keys 00 and
11 come out at 0.75 and 0.25.

    PYTHONPATH=build/lib /usr/bin/python3 examples/composite.py
"""
import math

import igraph

import veltor_backends

g = igraph.Graph(directed=True)
g["qnum"] = 2
g["cnum"] = 0


def vertex(**attrs):
    g.add_vertex(**attrs)
    return g.vcount() - 1


# The definition: a vertex with "def", and the body reachable from it. It lies in a part
# of the graph of its own, without a register declaration.
definition = vertex(**{"def": "entangle"})
ry = vertex(type=0, name="Ry", qubits=[0], params=[lambda theta: theta], pindex=[0])
cnot = vertex(type=0, name="CNOT", qubits=[0, 1])
rz = vertex(type=0, name="Rz", qubits=[1], params=[lambda theta, phi: theta / 2 + phi], pindex=[0, 1])
g.add_edge(definition, ry, qubit=0)
g.add_edge(ry, cnot, qubit=0)
g.add_edge(definition, cnot, qubit=1)
g.add_edge(cnot, rz, qubit=1)

# The circuit: a register and one call (type 1) with actual qubits and parameters.
qreg = vertex(type=4, name="q_0_2")
call = vertex(type=1, name="entangle", qubits=[1, 0], params=[math.pi / 3, math.pi / 4])
g.add_edge(qreg, call, qubit=1)
g.add_edge(qreg, call, qubit=0)

result = veltor_backends.BasicSimulator().execute(g.__graph_as_capsule(), {"shots": 1000})
print("probabilities:", {k: round(p, 6) for k, p in result.probabilities.items()})
print("counts:", result.counts)
