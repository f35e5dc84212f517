"""Python code that changes (or frees) the graph while "execute" runs: parameter
functions, and the conversions of attribute and option values that are user objects.
Each call must give exactly what the same call gives when that code changes nothing,
and the interpreter must stay intact."""
import datetime
import gc
import math

import pytest

import veltor_backends
from circuit_graphs import Circuit, assert_simulator_works, capsule
from nmr_emulator import Emulator


class Holder:
    """Keeps the only reference to the graph, so that a mutation can drop it."""

    def __init__(self, graph):
        self.graph = graph


# -- mutations: each may run many times during one call and never raises -----------

def delete_last_vertex(h):
    g = h.graph
    if g is not None and g.vcount() > 0:
        g.delete_vertices([g.vcount() - 1])


def add_vertices(h):
    if h.graph is not None:
        h.graph.add_vertices(3)


def delete_attributes(h):
    g = h.graph
    if g is None:
        return
    for name in ("type", "name", "qubits", "params", "pindex", "def", "cmp", "constant"):
        if name in g.vs.attributes():
            del g.vs[name]
    for name in ("qubit", "clbit", "conbit"):
        if name in g.es.attributes():
            del g.es[name]
    for name in ("qnum", "cnum"):
        if name in g.attributes():
            del g[name]


def replace_attributes(h):
    g = h.graph
    if g is None:
        return
    n = g.vcount()
    g.vs["qubits"] = [[7]] * n
    g.vs["name"] = ["Z"] * n
    g.vs["type"] = [9] * n
    g.vs["params"] = [None] * n
    g.es["qubit"] = [5] * g.ecount()
    g["qnum"] = 1


def replace_entries(h):
    # Entries replaced one by one inside the existing lists: the old entry objects (a
    # vertex's "params" list, say) are freed unless the call holds them.
    g = h.graph
    if g is None:
        return
    for v in g.vs:
        for name in ("params", "pindex", "qubits", "name", "type", "def"):
            if name in g.vs.attributes():
                v[name] = None
    for e in g.es:
        for name in ("qubit", "clbit", "conbit"):
            if name in g.es.attributes():
                e[name] = None


def delete_edges(h):
    if h.graph is not None:
        h.graph.delete_edges(list(range(h.graph.ecount())))


def delete_everything(h):
    if h.graph is not None:
        h.graph.delete_vertices(list(range(h.graph.vcount())))


def drop_graph(h):
    # The capsule holds no reference to the graph: this frees it and its igraph_t.
    h.graph = None
    gc.collect()


def nothing(h):
    pass


MUTATIONS = [delete_last_vertex, add_vertices, delete_attributes, replace_attributes,
             replace_entries, delete_edges, delete_everything, drop_graph]


class Value:
    """Stands for `value` in a graph or in the options; every conversion first runs the
    mutation on the holder."""

    def __init__(self, value, mutate, holder):
        self.value, self.mutate, self.holder = value, mutate, holder

    def _run(self):
        self.mutate(self.holder)

    def __float__(self):
        self._run()
        return float(self.value)

    def __index__(self):
        self._run()
        return int(self.value)

    __int__ = __index__

    def __bool__(self):
        self._run()
        return bool(self.value)

    def __str__(self):
        self._run()
        return str(self.value)


def outcome(call):
    """What a call gives: its result, or the type and text of its error."""
    try:
        return ("result", call())
    except Exception as error:   # the comparison shows any difference
        return ("error", type(error).__name__, str(error))


# -- the simulator ------------------------------------------------------------------

SIM_POINTS = ["qnum", "cnum", "type", "name", "qubits", "params", "pindex", "cmp", "constant",
              "def", "clbit", "conbit", "function", "function_result",
              "parallel", "print_circuit", "shots", "mqubits"]


def simulator_circuit(point, mutate):
    """A circuit with a measurement, a condition and a composite call, in which the value
    named by `point` is a Value; an unrelated vertex comes last."""
    h = Holder(None)
    c = Circuit()
    h.graph = c.graph

    def v(name, value):
        return Value(value, mutate, h) if point == name else value

    c.graph["qnum"] = v("qnum", 2)
    c.graph["cnum"] = v("cnum", 1)
    c.register("q_0_2", type=v("type", 4))
    c.register("c_0_1")
    c.gate(v("name", "H"), [v("qubits", 0)])
    c.gate("Rx", [1], params=[v("params", 0.5)])

    def f(a):
        mutate(h) if point == "function" else None
        return v("function_result", 2 * a)

    c.define(v("def", "R"), [dict(name="Rx", qubits=[0], params=[f], pindex=[v("pindex", 0)])])
    c.call("R", [1], params=[0.25])
    c.measure([0], [v("clbit", 0)])
    c.gate("X", [1], cmp=v("cmp", 0), constant=v("constant", 1), conbits=[v("conbit", 0)])
    c.vertex(name="unrelated")
    c.graph = None   # the holder keeps the only reference
    options = {"shots": v("shots", 100), "mqubits": [v("mqubits", 1), 0]}
    if point in ("parallel", "print_circuit"):
        options[point] = v(point, False)
    return h, options


def run_simulator(point, mutate):
    h, options = simulator_circuit(point, mutate)
    cap = capsule(h.graph)

    def call():
        r = veltor_backends.BasicSimulator().execute(cap, options)
        return r.probabilities, r.states, r.counts
    return outcome(call)


@pytest.mark.parametrize("mutate", MUTATIONS, ids=[m.__name__ for m in MUTATIONS])
@pytest.mark.parametrize("point", SIM_POINTS)
def test_simulator_works_from_the_graph_as_it_was(point, mutate):
    expected = run_simulator(point, nothing)
    assert expected[0] == "result"
    probabilities, _, counts = expected[1]
    assert sum(probabilities.values()) == pytest.approx(1.0)
    assert sum(counts.values()) == 100
    assert run_simulator(point, mutate) == expected
    assert_simulator_works()


@pytest.mark.parametrize("mutate", MUTATIONS, ids=[m.__name__ for m in MUTATIONS])
def test_simulator_parallel_parts(mutate):
    # The "parallel" path reads "type" once more to size each part.
    def run(m):
        h = Holder(None)
        c = Circuit(2, 0)
        h.graph = c.graph
        c.register("q_0_1")
        c.vertex(type=Value(5, m, h))   # the part's one qubit vertex
        c.edge(0, 1)
        c.gate("X", [0])
        c.vertex(name="unrelated")
        c.graph = None
        cap = capsule(h.graph)
        return outcome(lambda: veltor_backends.BasicSimulator().execute(cap, {"parallel": True}).probabilities)
    expected = run(nothing)
    assert expected == ("result", {"1": pytest.approx(1.0)})
    assert run(mutate) == expected
    assert_simulator_works()


def test_mqubits_emptied_by_an_element():
    class Emptying:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            mqubits.clear()
            return self.value

    mqubits = [Emptying(1)] + [Emptying(0) for _ in range(50)]
    c = Circuit(2, 0)
    c.register("q_0_2")
    c.gate("X", [0])
    r = veltor_backends.BasicSimulator().execute(capsule(c.graph), {"mqubits": mqubits})
    assert r.probabilities == {"10": pytest.approx(1.0)}
    assert_simulator_works()


# -- the NMR backend ------------------------------------------------------------------

NMR_POINTS = ["qnum", "type", "name", "qubit", "params", "pindex", "def", "function",
              "function_result", "port", "shots", "print_circuit", "mqubits"]


@pytest.fixture(scope="module")
def refusing():
    emulator = Emulator("--refuse-login")
    yield emulator
    emulator.stop()


def nmr_circuit(point, mutate, port):
    h = Holder(None)
    c = Circuit()
    h.graph = c.graph

    def v(name, value):
        return Value(value, mutate, h) if point == name else value

    c.graph["qnum"] = v("qnum", 2)
    c.register("q_0_2", type=v("type", 4))
    c.gate(v("name", "H"), [v("qubit", 0)])
    c.gate("Rx", [1], params=[v("params", 0.5)])

    def f(a):
        mutate(h) if point == "function" else None
        return v("function_result", 2 * a)

    c.define(v("def", "R"), [dict(name="Rx", qubits=[0], params=[f], pindex=[v("pindex", 0)])])
    c.call("R", [1], params=[0.25])
    c.gate("CNOT", [0, 1])
    c.vertex(name="unrelated")
    c.graph = None
    options = {"ip": "127.0.0.1", "port": v("port", port), "shots": v("shots", 10),
               "print_circuit": v("print_circuit", True), "mqubits": [v("mqubits", 1), 0]}
    return h, options


def run_nmr(point, mutate, emulator, capfd):
    """The call's outcome and what it printed (the program), against a device that
    refuses every login."""
    h, options = nmr_circuit(point, mutate, emulator.port)
    cap = capsule(h.graph)
    capfd.readouterr()
    result = outcome(lambda: veltor_backends.NMR().execute(cap, options))
    # Program lines start with '{' or '"'; the lines about the connection follow them.
    lines = []
    for line in capfd.readouterr().out.split("\n"):
        if not line.startswith(("{", '"')):
            break
        lines.append(line)
    return result, "\n".join(lines)


@pytest.mark.parametrize("mutate", MUTATIONS, ids=[m.__name__ for m in MUTATIONS])
@pytest.mark.parametrize("point", NMR_POINTS)
def test_nmr_works_from_the_graph_as_it_was(point, mutate, refusing, capfd):
    expected = run_nmr(point, nothing, refusing, capfd)
    assert expected[0] == ("error", "RuntimeError", "Login failed!")
    assert expected[1].startswith('{"gates":[') and '"type":"CNOT"' in expected[1]
    assert run_nmr(point, mutate, refusing, capfd) == expected
    assert_simulator_works()


def test_nmr_mqubits_emptied_by_an_element(refusing, capfd):
    class Emptying:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            mqubits.clear()
            return self.value

    mqubits = [Emptying(1)] + [Emptying(0) for _ in range(50)]
    c = Circuit(qnum=2)
    c.register("q_0_2")
    c.gate("X", [0])
    with pytest.raises(RuntimeError, match="^Login failed!$"):
        veltor_backends.NMR().execute(capsule(c.graph),
                                      refusing.options(print_circuit=True, mqubits=mqubits))
    assert '"measures":[1,1]}' in capfd.readouterr().out
    assert_simulator_works()


def test_nmr_option_errors_still_come_before_graph_errors():
    # The graph is read before the options, but its errors are raised after theirs.
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'float'>"):
        veltor_backends.NMR().execute(datetime.datetime_CAPI, {"port": 1.5})
    with pytest.raises(ValueError, match="PyCapsule_GetPointer called with incorrect name"):
        veltor_backends.NMR().execute(datetime.datetime_CAPI, {"port": 1})
    assert_simulator_works()


def test_nan_parameter_from_a_user_object(refusing, capfd):
    c = Circuit(qnum=1)
    c.register("q_0_1")
    c.gate("Rx", [0], params=[Value(math.nan, nothing, None)])
    with pytest.raises(ValueError, match="finite number"):
        veltor_backends.NMR().execute(capsule(c.graph), refusing.options(print_circuit=True))
    assert capfd.readouterr().out == ""
