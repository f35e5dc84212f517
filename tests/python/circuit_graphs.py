"""Builds circuit graphs with python-igraph for the tests.

    c = Circuit(qnum=2, cnum=1)
    c.register("q_0_2"); c.register("c_0_1")
    c.gate("H", [0]); c.gate("CNOT", [0, 1])
    c.measure([0], [0])
    c.gate("X", [1], cmp=0, constant=1, conbits=[0])     # conditioned on classical bit 0
    c.define("bell", [dict(name="H", qubits=[0]), dict(name="CNOT", qubits=[0, 1])])
    c.call("bell", [0, 1])
    capsule(c.graph)   # what execute takes; keep c (or c.graph) alive meanwhile

Every edge into a vertex comes from the last vertex that touched the same qubit
(attribute "qubit") or classical bit ("clbit" into a measurement, "conbit" into a
conditioned vertex). A qubit that no vertex touched yet is taken from the first
register declaration, so that the vertex still lies in that declaration's part.
"""
import igraph


def capsule(graph):
    """The graph's C structure as a capsule (the name is mangled inside classes)."""
    return getattr(graph, "__graph_as_capsule")()


class Circuit:
    """A circuit graph under construction; `graph` is the igraph.Graph itself."""

    def __init__(self, qnum=None, cnum=None, graph=None):
        self.graph = graph if graph is not None else igraph.Graph(directed=True)
        if qnum is not None:
            self.graph["qnum"] = qnum
        if cnum is not None:
            self.graph["cnum"] = cnum
        self.last = {}          # ("q"|"c", global id) -> last vertex that touched it
        self.first_register = None

    # -- raw access -------------------------------------------------------
    def vertex(self, **attrs):
        """Adds one vertex with the given attributes; returns its id."""
        self.graph.add_vertex(**attrs)
        return self.graph.vcount() - 1

    def edge(self, source, target, **attrs):
        """Adds one edge with the given attributes; returns its id."""
        self.graph.add_edge(source, target, **attrs)
        return self.graph.ecount() - 1

    # -- circuit vertices -------------------------------------------------
    def register(self, name, type=4):
        """A register declaration such as "q_0_3" (qubits) or "c_0_2" (classical bits)."""
        v = self.vertex(type=type, name=name)
        if self.first_register is None:
            self.first_register = v
        try:
            text = name.decode() if isinstance(name, bytes) else name
            kind = "q" if text[0] == "q" else "c"
            _, start, count = text[1:].split("_")[:3]
            for i in range(int(start), int(start) + int(count)):
                self.last[(kind, i)] = v
        except (ValueError, IndexError):
            pass
        return v

    def _from(self, kind, bit):
        return self.last.get((kind, bit), self.first_register)

    def _link_qubits(self, v, qubits):
        for q in qubits:
            src = self._from("q", q)
            if src is not None:
                self.edge(src, v, qubit=q)
            self.last[("q", q)] = v

    def _link_conbits(self, v, conbits):
        for c in conbits:
            src = self._from("c", c)
            if src is not None:
                self.edge(src, v, conbit=c)

    def gate(self, name, qubits, params=None, cmp=None, constant=None, conbits=(), type=0, **extra):
        """A gate (type 0) on global qubits; cmp/constant/conbits make it conditioned."""
        attrs = dict(type=type, name=name, qubits=list(qubits), **extra)
        if params is not None:
            attrs["params"] = list(params)
        if cmp is not None:
            attrs["cmp"] = cmp
        if constant is not None:
            attrs["constant"] = constant
        v = self.vertex(**attrs)
        self._link_qubits(v, qubits)
        self._link_conbits(v, conbits)
        return v

    def measure(self, qubits, clbits, **extra):
        """A "MEASURE" of qubits[k] into classical bit clbits[k] ("clbit" edges in order)."""
        v = self.vertex(type=0, name="MEASURE", qubits=list(qubits), **extra)
        self._link_qubits(v, qubits)
        for c in clbits:
            src = self._from("c", c)
            if src is None:
                src = self.first_register
            self.edge(src, v, clbit=c)
            self.last[("c", c)] = v
        return v

    def call(self, name, qubits, params=None, **kw):
        """A call (type 1) of a composite gate on global qubits with numeric params."""
        return self.gate(name, qubits, params=params, type=1, **kw)

    def define(self, name, body):
        """A definition: a vertex with "def" = name and its body, a list of dicts of
        vertex attributes ("qubits" are formal positions, "params" Python functions).
        Edges follow the formal qubits from the definition vertex. Returns
        (definition vertex, [body vertex ids])."""
        d = self.vertex(**{"def": name})
        last = {}
        ids = []
        for attrs in body:
            attrs = dict(attrs)
            attrs.setdefault("type", 0)
            v = self.vertex(**attrs)
            formal = attrs.get("qubits") or []
            for p in formal:
                self.edge(last.get(p, d), v, qubit=p)
                last[p] = v
            if not formal:
                self.edge(d, v)
            ids.append(v)
        return d, ids


def bell():
    """The two-qubit Bell circuit: H on qubit 0, then CNOT 0 -> 1."""
    c = Circuit(2, 0)
    c.register("q_0_2")
    c.gate("H", [0])
    c.gate("CNOT", [0, 1])
    return c


def hadamards(n):
    """An H on each of n qubits, with one classical bit declared: a state of n qubits
    and its probabilities, and next to nothing else."""
    c = Circuit(n, 1)
    c.register("q_0_%d" % n)
    c.register("c_0_1")
    for q in range(n):
        c.gate("H", [q])
    return c


def sweeps(n, rounds, qubit_vertices=False):
    """`rounds` rounds of H on each of n qubits, kept small as a graph: definitions
    nest by tens ("sweep1" is one round, "sweep10" ten of those, and so on), and the
    top level calls each size as often as that digit of `rounds` says. With
    qubit_vertices the register also holds "type" 5 vertices, so that the
    "parallel" path simulates its part."""
    c = Circuit(n, 0)
    register = c.register("q_0_%d" % n)
    if qubit_vertices:
        for _ in range(n):
            c.edge(register, c.vertex(type=5))
    add_sweeps(c, n, rounds)
    return c


def add_sweeps(c, n, rounds, prefix="sweep"):
    """Appends `rounds` rounds of H on qubits 0 .. n-1 to c, as sweeps() builds them;
    definitions named prefix + size are made once per graph, so parts of one size
    share them."""
    defined = set(c.graph.vs["def"]) if "def" in c.graph.vs.attributes() else set()
    every = list(range(n))
    if prefix + "1" not in defined:
        c.define(prefix + "1", [dict(name="H", qubits=[q]) for q in every])
    size = 1
    while size * 10 <= rounds:
        if prefix + str(size * 10) not in defined:
            c.define(prefix + str(size * 10), [dict(name=prefix + str(size), type=1, qubits=every)] * 10)
        size *= 10
    while size >= 1:
        for _ in range(rounds // size % 10):
            c.call(prefix + str(size), every)
        size //= 10


def parts(sizes, rounds=1, conditioned_x=False, few_gates=False):
    """One graph of independent parts for the "parallel" path, one per entry of
    `sizes`: (qubits, measured) or (qubits, measured, sweeps). Each part declares
    q_0_<qubits> with its qubit vertices (and c_0_<measured> with its classical-bit
    vertices), then has `rounds` rounds of H on every qubit, a chain of CNOTs and an
    Ry on each, then `sweeps` rounds of H built small (add_sweeps), then one
    "MEASURE" of its first `measured` qubits, so that the parts' branches split at
    the same step. With conditioned_x an X on its last qubit follows, conditioned on
    classical bit 0 being 1. With few_gates the rounds are one H on each measured
    qubit (on qubit 0 where none is measured) instead: a memory test that needs the
    blocks a part holds, not its gates, still has every amplitude written and the
    same branches, in a fraction of the time. The leading part is the first entry."""
    c = Circuit(1, 1)
    for size in sizes:
        qubits, measured = size[:2]
        sweep_rounds = size[2] if len(size) > 2 else 0
        c.last, c.first_register = {}, None
        q = c.register("q_0_%d" % qubits)
        for _ in range(qubits):
            c.edge(q, c.vertex(type=5))
        if measured:
            k = c.register("c_0_%d" % measured)
            c.edge(q, k)
            for _ in range(measured):
                c.edge(k, c.vertex(type=6))
        if few_gates:
            for i in range(max(measured, 1)):
                c.gate("H", [i])
        for _ in range(0 if few_gates else rounds):
            for i in range(qubits):
                c.gate("H", [i])
            for i in range(qubits - 1):
                c.gate("CNOT", [i, i + 1])
            for i in range(qubits):
                c.gate("Ry", [i], params=[0.3 * (i + 1)])
        if sweep_rounds:
            add_sweeps(c, qubits, sweep_rounds, prefix="q%d_sweep" % qubits)
        if measured:
            c.measure(list(range(measured)), list(range(measured)))
            if conditioned_x:
                c.gate("X", [qubits - 1], cmp=0, constant=1, conbits=[0])
    return c


def simulate(c, **options):
    """Runs a Circuit (or a bare graph) on "BasicSimulator" with these options."""
    import veltor_backends
    graph = c.graph if isinstance(c, Circuit) else c
    return veltor_backends.BasicSimulator().execute(capsule(graph), options)


def assert_simulator_works():
    """A call that must succeed after a failed one: the interpreter is intact."""
    assert set(simulate(bell()).probabilities) == {"00", "11"}


def printed_circuits(text):
    """The circuit texts that "print_circuit" wrote, each as a list of layers; a layer
    is a list of (gate name, qubit, qubit2, angle) tuples."""
    import json
    decoder = json.JSONDecoder()
    circuits, pos = [], 0
    text = text.strip()
    while pos < len(text):
        obj, end = decoder.raw_decode(text, pos)
        circuits.append([[(g["gate name"], g["qubit"], g["qubit2"], g["angle"]) for g in unit["circuit unit"]]
                         for unit in obj["circuit"]])
        pos = end
        while pos < len(text) and text[pos].isspace():
            pos += 1
    return circuits
