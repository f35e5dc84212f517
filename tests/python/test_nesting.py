"""Deeply nested composite definitions, in both backends and on a thread with a small
stack, and the order in which definition lookup reads the "def" entries."""
import threading

import igraph
import pytest

import veltor_backends
from circuit_graphs import Circuit, assert_simulator_works, capsule
from nmr_emulator import Emulator


def chain(depth, last_calls_first=False):
    """A graph whose call of d0 goes through `depth` definitions: the body of d<i> calls
    d<i+1>, and the body of the last one is X on its qubit (or a call of d0 again).
    Built in bulk: adding vertices one by one would take minutes at this size."""
    n = 2 + 2 * depth   # register, call, then (definition, body vertex) per level
    g = igraph.Graph(n=n, directed=True)
    g["qnum"] = 1
    g["cnum"] = 0
    types, names, defs, qubits = [4, 1], ["q_0_1", "d0"], [None, None], [None, [0]]
    edges = [(0, 1)]
    for i in range(depth):
        d, b = 2 + 2 * i, 3 + 2 * i
        last = i == depth - 1
        defs += ["d%d" % i, None]
        types += [None, 0 if last and not last_calls_first else 1]
        names += [None, ("d0" if last_calls_first else "X") if last else "d%d" % (i + 1)]
        qubits += [None, [0]]
        edges.append((d, b))
    g.add_edges(edges)
    g.vs["type"], g.vs["name"], g.vs["def"], g.vs["qubits"] = types, names, defs, qubits
    g.es["qubit"] = [0] * len(edges)
    return g


@pytest.fixture(scope="module")
def refusing():
    emulator = Emulator("--refuse-login")
    yield emulator
    emulator.stop()


def run_simulator(g):
    return veltor_backends.BasicSimulator().execute(capsule(g), {}).probabilities


def nmr_program(g, emulator, capfd):
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="^Login failed!$"):
        veltor_backends.NMR().execute(capsule(g), emulator.options(print_circuit=True))
    lines = []   # the program's lines start with '{' or '"'; the connection's lines follow
    for line in capfd.readouterr().out.split("\n"):
        if not line.startswith(("{", '"')):
            break
        lines.append(line)
    return "\n".join(lines)


X_PROGRAM = ('{"gates":[{"angle":0,"controlQubit":-1,"controlQubit2":-1,"delay":0,'
             '"qubitIndex":0,"timeslot":0,"type":"X"}]}')


@pytest.mark.parametrize("depth", [1, 2, 100_000])
def test_deep_chain_simulator(depth):
    assert run_simulator(chain(depth)) == {"1": pytest.approx(1.0)}
    assert_simulator_works()


@pytest.mark.parametrize("depth", [1, 2, 100_000])
def test_deep_chain_nmr(depth, refusing, capfd):
    assert nmr_program(chain(depth), refusing, capfd) == X_PROGRAM
    assert_simulator_works()


def on_small_stack(function):
    """Runs `function` on a thread with a 256 KiB stack; returns what it returned or
    raises what it raised."""
    outcome = {}

    def target():
        try:
            outcome["value"] = function()
        except BaseException as error:
            outcome["error"] = error

    previous = threading.stack_size(256 * 1024)
    try:
        thread = threading.Thread(target=target)
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def test_deep_chain_on_a_small_stack(refusing, capfd):
    g = chain(20_000)
    assert on_small_stack(lambda: run_simulator(g)) == {"1": pytest.approx(1.0)}
    assert on_small_stack(lambda: nmr_program(g, refusing, capfd)) == X_PROGRAM
    assert_simulator_works()


def test_deep_cycle_is_refused_in_both_backends(refusing, capfd):
    g = chain(10_000, last_calls_first=True)
    message = r'^Composite gate "d0" calls itself \(directly or through other definitions\)\.$'
    with pytest.raises(RuntimeError, match=message):
        run_simulator(g)
    with pytest.raises(RuntimeError, match=message):
        veltor_backends.NMR().execute(capsule(g), refusing.options(print_circuit=True))
    assert capfd.readouterr().out == ""
    assert_simulator_works()


def test_nested_steps_carry_over_to_the_caller(capfd):
    # The last step of a nested expansion counts for the call that contains it: the H
    # after the nested call comes after the nested X, not beside it.
    from circuit_graphs import printed_circuits
    c = Circuit(2, 0)
    c.register("q_0_2")
    c.define("inner", [dict(name="X", qubits=[0]), dict(name="X", qubits=[0])])
    c.define("outer", [dict(name="inner", qubits=[0], type=1), dict(name="CNOT", qubits=[0, 1])])
    c.call("outer", [0, 1])
    capfd.readouterr()
    veltor_backends.BasicSimulator().execute(capsule(c.graph), {"print_circuit": True})
    (circuit,) = printed_circuits(capfd.readouterr().out)
    assert [[g[0] for g in layer if g[0] != "I"] for layer in circuit] == [["X"], ["X"], ["CNOT"]]


# -- definition lookup ------------------------------------------------------------------

class Text:
    """A "def" entry read through str(); records each reading, and raises for `bad`."""

    def __init__(self, text, seen, bad=False):
        self.text, self.seen, self.bad = text, seen, bad

    def __str__(self):
        self.seen.append(self.text)
        if self.bad:
            raise KeyError("unreadable definition name")
        return self.text


def lookup_circuit(seen, bad_above):
    # Definitions, by vertex id: "other" (unreadable), "N" (X), "M" (H), then a call of N.
    c = Circuit(qnum=1, cnum=0)
    c.register("q_0_1")
    if bad_above:
        c.define("N", [dict(name="X", qubits=[0])])
        c.define(Text("other", seen, bad=True), [dict(name="Z", qubits=[0])])
    else:
        c.define(Text("other", seen, bad=True), [dict(name="Z", qubits=[0])])
        c.define(Text("N", seen), [dict(name="X", qubits=[0])])
    c.define(Text("M", seen), [dict(name="H", qubits=[0])])
    c.call("N", [0])
    c.call("N", [0])
    c.call("N", [0])
    return c


def test_lookup_stops_at_the_first_match_simulator():
    seen = []
    c = lookup_circuit(seen, bad_above=False)
    assert run_simulator(c.graph) == {"1": pytest.approx(1.0)}   # X three times
    assert seen == ["M", "N"]   # highest id first; the entry below N is never read


def test_lookup_stops_at_the_first_match_nmr(refusing, capfd):
    seen = []
    c = lookup_circuit(seen, bad_above=False)
    assert nmr_program(c.graph, refusing, capfd).count('"type":"X"') == 3
    assert seen == ["M", "N"]


@pytest.mark.parametrize("backend", ["simulator", "nmr"])
def test_unreadable_entry_above_the_match_fails(backend, refusing):
    c = lookup_circuit([], bad_above=True)
    with pytest.raises(KeyError, match="unreadable definition name"):
        if backend == "simulator":
            run_simulator(c.graph)
        else:
            veltor_backends.NMR().execute(capsule(c.graph), refusing.options())
    assert_simulator_works()
