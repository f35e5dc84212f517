"""The simulator backend end to end: states, conditions after measurements, parts of the
graph, the options and their conversion errors, and the "parallel" path."""
import math

import pytest

import veltor_backends
from circuit_graphs import (
    Circuit, capsule, printed_circuits, simulate as run, bell, assert_simulator_works as bell_ok)

SIM = veltor_backends.BasicSimulator()
H = 1 / math.sqrt(2)


def test_bell_state():
    r = run(bell())
    assert r.probabilities == {"00": pytest.approx(0.5), "11": pytest.approx(0.5)}
    assert r.states == pytest.approx([H, 0, 0, H])
    assert r.counts == {"00": 512, "11": 512}


def test_ghz_state():
    c = Circuit(3, 0)
    c.register("q_0_3")
    c.gate("H", [0])
    c.gate("CNOT", [0, 1])
    c.gate("CNOT", [1, 2])
    r = run(c)
    assert r.probabilities == {"000": pytest.approx(0.5), "111": pytest.approx(0.5)}
    assert r.states == pytest.approx([H, 0, 0, 0, 0, 0, 0, H])


def test_measurement_gives_no_state_vector():
    c = bell()
    c.register("c_0_2")
    c.measure([0, 1], [0, 1])
    c.graph["cnum"] = 2
    r = run(c)
    assert r.states == []
    assert r.probabilities == {"00": pytest.approx(0.5), "11": pytest.approx(0.5)}


# Classical bit 0 reads 1 (qubit 0 set and measured); X on qubit 1 is conditioned on it.
@pytest.mark.parametrize("relation,constant,fires", [
    (0, 1, True), (0, 0, False),
    (1, 0, True), (1, 1, False),
    (2, 2, True), (2, 1, False),
    (3, 0, True), (3, 1, False),
    (4, 1, True), (4, 0, False),
    (5, 1, True), (5, 2, False),
    (6, 1, False), (-1, 1, False),
])
def test_x_after_measure_under_each_relation(relation, constant, fires):
    c = Circuit(2, 1)
    c.register("q_0_2")
    c.register("c_0_1")
    c.gate("X", [0])
    m = c.measure([0], [0])
    c.edge(m, c.gate("X", [1], cmp=relation, constant=constant, conbits=[0]))
    assert run(c).probabilities == {("11" if fires else "10"): pytest.approx(1.0)}


def test_condition_splits_by_branch():
    c = Circuit(2, 1)
    c.register("q_0_2")
    c.register("c_0_1")
    c.gate("H", [0])
    m = c.measure([0], [0])
    c.edge(m, c.gate("X", [1], cmp=0, constant=1, conbits=[0]))
    assert run(c).probabilities == {"00": pytest.approx(0.5), "11": pytest.approx(0.5)}


def two_parts(first_id_high=True):
    """Two weakly connected parts; the register of the second part added has the lower id."""
    c = Circuit(2, 0)
    c.vertex(type=7, name="pad")          # ids 0, 1 unrelated and unconnected
    c.vertex(type=7, name="pad")
    low = c.vertex(type=4, name="q_0_1")  # id 2
    x = c.vertex(type=0, name="X", qubits=[0])
    c.edge(low, x)
    c.vertex(type=7, name="pad")
    c.vertex(type=7, name="pad")
    c.vertex(type=7, name="pad")
    high = c.vertex(type=4, name="q_1_1")  # id 7
    z = c.vertex(type=0, name="Z", qubits=[1])
    c.edge(high, z)
    return c


def test_parts_ordered_by_their_smallest_declaration():
    # The part holding vertex 2 comes first: global 0 is local 0.
    assert run(two_parts()).probabilities == {"10": pytest.approx(1.0)}


def test_vertices_outside_every_part_are_not_run():
    c = bell()
    c.vertex(type=0, name="X", qubits=[1])   # no edge to any declaration
    assert set(run(c).probabilities) == {"00", "11"}


@pytest.mark.parametrize("with_type", [True, False])
def test_graph_without_declarations(with_type):
    c = Circuit(2, 0)
    if with_type:
        c.vertex(type=0, name="X", qubits=[0])
    else:
        c.vertex(name="X", qubits=[0])
    r = run(c)
    assert r.probabilities == {"00": 1.0}
    assert r.states == [1, 0, 0, 0]


def test_empty_options(capfd):
    c = bell()
    r = SIM.execute(capsule(c.graph), {})
    assert capfd.readouterr().out == ""
    assert sum(r.counts.values()) == 1024
    assert set(r.probabilities) == {"00", "11"}


class DictSubclass(dict):
    pass


@pytest.mark.parametrize("opts,counts", [
    ({"shots": True}, 1),
    ({"shots": 10}, 10),
    ({"shots": 0}, 0),
    ({"shots": -5}, 0),
    (DictSubclass(shots=6), 6),
])
def test_shots(opts, counts):
    c = Circuit(1, 0)
    c.register("q_0_1")
    r = SIM.execute(capsule(c.graph), opts)
    assert sum(r.counts.values()) == counts


@pytest.mark.parametrize("opts,message", [
    ({"shots": 2.0}, "Unable to cast Python instance of type <class 'float'>"),
    ({"shots": 2**40}, "Unable to cast Python instance of type <class 'int'>"),
    ({"shots": "3"}, "Unable to cast Python instance of type <class 'str'>"),
    ({"parallel": "yes"}, "Unable to cast Python instance of type <class 'str'>"),
    ({"print_circuit": [1]}, "Unable to cast Python instance of type <class 'list'>"),
    ({"mqubits": "02"}, "Unable to cast Python instance of type <class 'str'>"),
    ({"mqubits": [0.0]}, "Unable to cast Python instance of type <class 'float'>"),
    ({"mqubits": [2**40]}, "Unable to cast Python instance of type <class 'int'>"),
])
def test_option_conversion_errors(opts, message):
    with pytest.raises(RuntimeError, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
        run(bell(), **opts)
    bell_ok()


def test_mqubits_not_iterable():
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        run(bell(), mqubits=5)
    bell_ok()


@pytest.mark.parametrize("mqubits,keys", [
    ((2, 0, 2), {"00": 0.5, "11": 0.5}),
    ([0, 2], {"00": 0.5, "11": 0.5}),
    ({2}, {"0": 0.5, "1": 0.5}),
    (range(1, 2), {"0": 1.0}),
    ([], {"000": 0.5, "101": 0.5}),
    ([9], {"": 1.0}),
])
def test_mqubits(mqubits, keys):
    c = Circuit(3, 0)
    c.register("q_0_3")
    c.gate("H", [0])
    c.gate("CNOT", [0, 2])
    r = run(c, mqubits=mqubits)
    assert r.probabilities == pytest.approx(keys)


@pytest.mark.parametrize("value,parallel", [(None, False), (0, False), (0.0, False), (1, True), (2.5, True)])
def test_truth_values_of_parallel(capfd, value, parallel):
    c = Circuit(2, 0)
    r = c.register("q_0_1")
    c.edge(r, c.vertex(type=5))
    c.gate("X", [0])
    # Sequentially "qnum" 2 applies; in parallel the part's one qubit vertex.
    expected = {"1": 1.0} if parallel else {"10": 1.0}
    assert run(c, parallel=value).probabilities == pytest.approx(expected)


def test_print_circuit_before_a_bad_shots_value(capfd):
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="Unable to cast"):
        run(bell(), print_circuit=True, shots=1.5)
    assert len(printed_circuits(capfd.readouterr().out)) == 1


# ---- "parallel" ------------------------------------------------------------

def add_part(c, declaration, qubits, clbits, gates):
    """A weakly connected part: a declaration, its qubit and classical-bit vertices
    (types 5 and 6) and a chain of gates [(name, qubits)]."""
    r = c.vertex(type=4, name=declaration)
    for t, n in ((5, qubits), (6, clbits)):
        for _ in range(n):
            c.edge(r, c.vertex(type=t))
    prev = r
    for name, qs in gates:
        v = c.vertex(type=0, name=name, qubits=qs)
        c.edge(prev, v)
        prev = v
    return r


def test_parallel_runs_each_part_and_returns_the_first(capfd):
    c = Circuit(9, 0)
    add_part(c, "q_0_2", 2, 0, [("H", [0]), ("CNOT", [0, 1])])
    add_part(c, "q_0_3", 3, 1, [("X", [2])])
    add_part(c, "q_0_1", 1, 0, [("X", [0])])
    capfd.readouterr()
    r = run(c, parallel=True, print_circuit=True)
    texts = printed_circuits(capfd.readouterr().out)
    assert [len(t[0]) for t in texts] == [2, 3, 1]   # one text per part, in part order
    assert r.probabilities == {"00": pytest.approx(0.5), "11": pytest.approx(0.5)}
    assert r.states == pytest.approx([H, 0, 0, H])


def test_parallel_skips_parts_without_qubit_vertices():
    c = Circuit(9, 0)
    add_part(c, "q_0_2", 0, 0, [("X", [0])])
    add_part(c, "q_0_3", 3, 0, [("X", [1])])
    r = run(c, parallel=True)
    assert r.probabilities == {"010": pytest.approx(1.0)}


def test_parallel_drops_a_failing_later_part():
    c = Circuit(9, 0)
    add_part(c, "q_0_1", 1, 0, [("X", [0])])
    add_part(c, "q_0_1", 1, 0, [("X", [5])])            # undeclared: cannot be built
    add_part(c, "q_0_1", 1, 0, [("X", [0]), ("Foo", [0]), ("H", [0])])   # fails in its task
    assert run(c, parallel=True).probabilities == {"1": pytest.approx(1.0)}


def test_parallel_failure_of_the_leading_part(capfd):
    c = Circuit(9, 0)
    add_part(c, "q_0_1", 1, 0, [("X", [5])])
    add_part(c, "q_0_2", 2, 0, [("X", [0])])
    capfd.readouterr()
    with pytest.raises(IndexError, match=r"^unordered_map::at$"):
        run(c, parallel=True, print_circuit=True)
    assert len(printed_circuits(capfd.readouterr().out)) == 1   # the other part still ran
    bell_ok()


def test_parallel_failure_in_the_leading_task():
    c = Circuit(9, 0)
    add_part(c, "q_0_1", 1, 0, [("X", [0]), ("Foo", [0]), ("H", [0])])
    add_part(c, "q_0_2", 2, 0, [("X", [0])])
    with pytest.raises(RuntimeError, match=r"^std::exception$"):
        run(c, parallel=True)
    bell_ok()


def test_parallel_without_any_qubit_vertex():
    with pytest.raises(RuntimeError, match=r"^\"parallel\" found no part that holds a qubit vertex"):
        run(bell(), parallel=True)
    bell_ok()


def test_parallel_with_a_measurement_and_condition():
    c = Circuit(9, 9)
    add_part(c, "q_0_2", 2, 1, [])
    r = c.graph.vcount()
    c.vertex(type=4, name="c_0_1")
    c.edge(0, r)
    x = c.vertex(type=0, name="X", qubits=[0])
    c.edge(r, x)
    m = c.vertex(type=0, name="MEASURE", qubits=[0])
    c.edge(x, m)
    c.edge(r, m, clbit=0)
    y = c.vertex(type=0, name="X", qubits=[1], cmp=0, constant=1)
    c.edge(m, y, conbit=0)
    res = run(c, parallel=True)
    assert res.probabilities == {"11": pytest.approx(1.0)}
    assert res.states == []


def test_many_parts_in_parallel_match_sequential_runs():
    c = Circuit(9, 0)
    for k in range(6):
        add_part(c, "q_0_3", 3, 0, [("H", [k % 3]), ("CNOT", [k % 3, (k + 1) % 3])])
    r = run(c, parallel=True)
    assert r.probabilities == {"000": pytest.approx(0.5), "110": pytest.approx(0.5)}


def test_parallel_python_error_of_the_leading_part_survives_later_parts():
    # The leading part fails with a Python error; the later part calls Python functions
    # while being built, and the first error is still the one raised.
    c = Circuit(9, 0)
    add_part(c, "q_0_1", 1, 0, [("X", [0])])
    c.graph.vs[c.graph.vcount() - 1]["cmp"] = "not a number"
    add_part(c, "q_0_2", 2, 0, [])
    second = c.graph.vcount() - 1        # a qubit vertex of the second part
    calls = []
    c.define("B", [dict(name="Rx", qubits=[0], params=[lambda a: calls.append(a) or a], pindex=[0])])
    c.edge(second, c.vertex(type=1, name="B", qubits=[0], params=[1.0]))
    with pytest.raises(TypeError, match="must be real number, not str"):
        run(c, parallel=True)
    assert calls == [1.0]
    bell_ok()


@pytest.mark.parametrize("args", [
    lambda c: (c.graph, {}),                 # the graph itself instead of its capsule
    lambda c: (capsule(c.graph), []),        # a list instead of a dict
    lambda c: (capsule(c.graph),),           # the options missing
])
def test_arguments_refused_by_the_binding(args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        SIM.execute(*args(bell()))
    bell_ok()
