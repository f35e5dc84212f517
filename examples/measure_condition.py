"""Measurement and a classically conditioned gate: qubit 0 is put in superposition and
measured into classical bit 0; X acts on qubit 1 only in the branch where that bit is 1,
so qubit 1 ends up equal to qubit 0.

    PYTHONPATH=build/lib /usr/bin/python3 examples/measure_condition.py
"""
import igraph

import veltor_backends

EQUAL = 0  # relations: 0 ==, 1 !=, 2 <, 3 >, 4 <=, 5 >=

g = igraph.Graph(directed=True)
g["qnum"] = 2
g["cnum"] = 1


def vertex(**attrs):
    g.add_vertex(**attrs)
    return g.vcount() - 1


qreg = vertex(type=4, name="q_0_2")  # global qubits 0 and 1
creg = vertex(type=4, name="c_0_1")  # global classical bit 0 (any first letter but q)
h = vertex(type=0, name="H", qubits=[0])
measure = vertex(type=0, name="MEASURE", qubits=[0])
x = vertex(type=0, name="X", qubits=[1], cmp=EQUAL, constant=1)

g.add_edge(qreg, h, qubit=0)
g.add_edge(h, measure, qubit=0)
g.add_edge(creg, measure, clbit=0)   # the classical bit that receives the outcome
g.add_edge(qreg, x, qubit=1)
g.add_edge(measure, x, conbit=0)     # the classical bit that the condition reads

result = veltor_backends.BasicSimulator().execute(g.__graph_as_capsule(), {"shots": 100})
print("probabilities:", result.probabilities)
print("states:", result.states, "(empty: the circuit measures)")
print("counts:", result.counts)
