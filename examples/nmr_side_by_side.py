"""One circuit on the NMR device and on the local simulator, side by side.

The NMR backend talks to the device's task service; here that is the project's device
service emulator on loopback. Start it first, then give its port:
    build/bin/device_emulator --port 55444 --account demo:demo-secret &
    PYTHONPATH=build/lib /usr/bin/python3 examples/nmr_side_by_side.py 55444
"""
import sys

import igraph

import veltor_backends


def ghz_graph(n):
    """H on qubit 0, then a CNOT chain: the n-qubit GHZ state."""
    g = igraph.Graph(directed=True)
    g["qnum"] = n
    g["cnum"] = 0
    g.add_vertex(type=4, name="q_0_%d" % n)  # declares global qubits 0 .. n-1
    last = [0] * n                            # the vertex that last touched each qubit
    g.add_vertex(type=0, name="H", qubits=[0])
    g.add_edge(last[0], 1, qubit=0)
    last[0] = 1
    for q in range(1, n):
        v = g.vcount()
        g.add_vertex(type=0, name="CNOT", qubits=[q - 1, q])
        g.add_edge(last[q - 1], v, qubit=q - 1)
        g.add_edge(last[q], v, qubit=q)
        last[q - 1] = last[q] = v
    return g


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 55444
    g = ghz_graph(3)
    capsule = g.__graph_as_capsule()

    local = veltor_backends.BasicSimulator().execute(capsule, {"shots": 1000})
    device = veltor_backends.NMR().execute(capsule, {
        "ip": "127.0.0.1", "port": port, "username": "demo", "password": "demo-secret",
        "task_name": "ghz3", "task_desc": "three-qubit GHZ state", "shots": 1000})

    keys = sorted(set(local.probabilities) | set(device.probabilities))
    print("%-8s %-12s %-12s" % ("outcome", "simulator", "NMR"))
    for key in keys:
        print("%-8s %-12.6f %-12.6f" % (key, local.probabilities.get(key, 0.0),
                                         device.probabilities.get(key, 0.0)))
    print("simulator counts:", local.counts)
    print("NMR counts:      ", device.counts)


if __name__ == "__main__":
    main()
