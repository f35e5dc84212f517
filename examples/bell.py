"""Bell pair on the local simulator: H on qubit 0, then CNOT with control 0 and target 1.

Run with the build's lib/ folder on PYTHONPATH:
    PYTHONPATH=build/lib /usr/bin/python3 examples/bell.py
"""
import igraph

import veltor_backends

g = igraph.Graph(directed=True)
g["qnum"] = 2  # qubits of the circuit
g["cnum"] = 0  # classical bits of the circuit


def vertex(**attrs):
    g.add_vertex(**attrs)
    return g.vcount() - 1


qreg = vertex(type=4, name="q_0_2")                # declares global qubits 0 and 1
h = vertex(type=0, name="H", qubits=[0])
cnot = vertex(type=0, name="CNOT", qubits=[0, 1])  # control first, then target

# Each edge carries one qubit from the vertex that last touched it.
g.add_edge(qreg, h, qubit=0)
g.add_edge(h, cnot, qubit=0)
g.add_edge(qreg, cnot, qubit=1)

result = veltor_backends.BasicSimulator().execute(g.__graph_as_capsule(), {"shots": 1000})
print("probabilities:", result.probabilities)
print("states:", [complex(round(a.real, 6), round(a.imag, 6)) for a in result.states])
print("counts:", result.counts)
print("one reading:", result.get_random_reading())
