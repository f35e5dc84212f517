"""Composite gates: finding the definition, body order, qubit substitution, parameter
functions, conditions of calls, nesting, and the expansion's errors."""
import pytest

from circuit_graphs import Circuit, printed_circuits, simulate as run


def gates(c, capfd):
    """The gates other than identities of the printed circuit, layer by layer."""
    capfd.readouterr()
    run(c, print_circuit=True)
    (circuit,) = printed_circuits(capfd.readouterr().out)
    return [[g for g in layer if g[0] != "I"] for layer in circuit]


def bell_ok():
    c = Circuit(2, 0)
    c.register("q_0_2")
    c.define("bell", [dict(name="H", qubits=[0]), dict(name="CNOT", qubits=[0, 1])])
    c.call("bell", [0, 1])
    assert set(run(c).probabilities) == {"00", "11"}


def test_body_qubits_are_positions_in_the_callers_list(capfd):
    c = Circuit(4, 0)
    c.register("q_2_4")   # globals 2..5 -> local 0..3
    c.define("N", [dict(name="H", qubits=[0]), dict(name="CNOT", qubits=[0, 1])])
    c.call("N", [5, 2])
    assert gates(c, capfd) == [[("H", 3, 65535, -1)], [("CNOT", 3, 0, -1)]]


def test_definition_with_highest_vertex_id_wins(capfd):
    c = Circuit(1, 0)
    c.register("q_0_1")
    c.define("N", [dict(name="X", qubits=[0])])
    c.define("N", [dict(name="H", qubits=[0])])
    c.define("other", [dict(name="Z", qubits=[0])])
    c.call("N", [0])
    assert gates(c, capfd) == [[("H", 0, 65535, -1)]]


def test_definition_name_read_as_text():
    c = Circuit(1, 0)
    c.register("q_0_1")
    c.define(b"N", [dict(name="X", qubits=[0])])   # bytes read as their text
    c.call("N", [0])
    assert run(c).probabilities == {"1": pytest.approx(1.0)}


def test_parameter_function_gives_the_angle(capfd):
    c = Circuit(1, 0)
    c.register("q_0_1")
    c.define("R", [dict(name="Rx", qubits=[0], params=[lambda a: 2 * a], pindex=[0])])
    c.call("R", [0], params=[0.5])
    assert gates(c, capfd) == [[("Rx", 0, 65535, 57.2958)]]


def test_parameter_function_arguments():
    seen = []

    def f(a):
        seen.append(("f", a))
        return 0.0

    def g(a, b):
        seen.append(("g", a, b))
        return 0.0

    def whole(ps):
        seen.append(("whole", ps))
        return 0.0

    def none():
        seen.append(("none",))
        return 0.0

    c = Circuit(2, 0)
    c.register("q_0_2")
    c.define("P", [
        dict(name="Rx", qubits=[0], params=[f, g], pindex=[0, 1, 0]),
        dict(name="Ry", qubits=[1], params=[whole], pindex=[-1]),
        dict(name="Rz", qubits=[0], params=[none]),
        dict(name="CNOT", qubits=[0, 1], params=[none], pindex=[]),  # called though unused
    ])
    c.call("P", [0, 1], params=[1.5, 2.5])
    run(c)
    # Independent body vertices may come in any order; the functions of one vertex in theirs.
    assert sorted(seen, key=repr) == sorted(
        [("f", 1.5), ("g", 2.5, 1.5), ("whole", [1.5, 2.5]), ("none",), ("none",)], key=repr)
    assert seen.index(("f", 1.5)) + 1 == seen.index(("g", 2.5, 1.5))
    assert all(type(x) is float for entry in seen for x in entry[1:] if not isinstance(x, list))
    assert all(type(x) is float for x in next(e for e in seen if e[0] == "whole")[1])


def test_conditioned_call_overrides_body_conditions():
    # Classical bit 0 reads 0. The call asks for 1, so nothing of its body runs, not even
    # the body gate whose own condition (== 0) would hold, nor the nested call's gate.
    c = Circuit(3, 1)
    c.register("q_0_3")
    c.register("c_0_1")
    m = c.measure([0], [0])
    c.define("inner", [dict(name="X", qubits=[0])])
    d, body = c.define("B", [dict(name="X", qubits=[0], cmp=0, constant=0),
                             dict(name="inner", qubits=[1], type=1)])
    c.edge(d, body[0], conbit=0)
    call = c.call("B", [1, 2], cmp=0, constant=1, conbits=[0])
    c.edge(m, call)
    assert run(c).probabilities == {"000": pytest.approx(1.0)}
    # The same call asking for 0 runs the whole body.
    c.graph.vs[call]["constant"] = 0
    assert run(c).probabilities == {"011": pytest.approx(1.0)}


def test_unconditioned_call_keeps_body_conditions():
    c = Circuit(2, 8)
    c.register("q_0_2")
    c.register("c_5_2")   # globals 5, 6 -> local 0, 1
    c.gate("X", [0])
    m = c.measure([0], [6])
    d, body = c.define("B", [dict(name="X", qubits=[0], cmp=0, constant=1)])
    c.edge(d, body[0], conbit=6)
    c.edge(m, c.call("B", [1]))
    assert run(c).probabilities == {"11": pytest.approx(1.0)}
    c.graph.es[c.graph.get_eid(d, body[0])]["conbit"] = 4   # not declared
    with pytest.raises(IndexError, match=r"^unordered_map::at$"):
        run(c)
    bell_ok()


def test_nested_call_substitutes_twice(capfd):
    c = Circuit(5, 0)
    c.register("q_0_5")
    c.define("inner", [dict(name="CNOT", qubits=[0, 1])])
    c.define("outer", [dict(name="inner", qubits=[1, 0], type=1)])
    c.call("outer", [3, 4])
    assert gates(c, capfd) == [[("CNOT", 4, 3, -1)]]


def test_body_order_follows_reachability(capfd):
    c = Circuit(2, 0)
    c.register("q_0_2")
    d = c.vertex(**{"def": "B"})
    x = c.vertex(type=0, name="X", qubits=[0])
    h = c.vertex(type=0, name="H", qubits=[0])
    cn = c.vertex(type=0, name="CNOT", qubits=[0, 1])
    # Edges added so that vertex ids disagree with the order the edges impose.
    c.edge(d, cn)
    c.edge(h, cn)
    c.edge(x, h)
    c.edge(d, x)
    c.call("B", [0, 1])
    assert gates(c, capfd) == [[("X", 0, 65535, -1)], [("H", 0, 65535, -1)], [("CNOT", 0, 1, -1)]]


def test_empty_definition_places_nothing():
    c = Circuit(1, 0)
    c.register("q_0_1")
    c.define("E", [])
    c.call("E", [0])
    assert run(c).probabilities == {"0": 1.0}


def test_measure_in_a_body_counts_as_measured():
    c = Circuit(1, 1)
    c.register("q_0_1")
    c.register("c_0_1")
    c.define("B", [dict(name="MEASURE", qubits=[0]), dict(name="X", qubits=[0])])
    c.call("B", [0])
    with pytest.raises(RuntimeError, match=r"^Qubit 0 has been measured\.$"):
        run(c)
    bell_ok()


def test_measure_in_a_body_writes_no_classical_bit():
    # It is given no classical bit; the engine refuses it rather than write out of range.
    c = Circuit(1, 1)
    c.register("q_0_1")
    c.register("c_0_1")
    c.define("B", [dict(name="MEASURE", qubits=[0])])
    c.call("B", [0])
    with pytest.raises(IndexError, match="classical bit"):
        run(c)
    bell_ok()


def raises(exc):
    def f(*args):
        raise exc("from the parameter function")
    return f


def _f1(a):
    return a


def _f2(a, b):
    return a + b


FAILURES = [
    # (what, definitions [(name, body)], call (name, qubits, params), exception, message regex)
    ("unknown name", [("A", [dict(name="X", qubits=[0])])], ("Z", [0], None),
     RuntimeError, r"^Composite gate \"Z\" has no definition\.$"),
    ("self call", [("A", [dict(name="A", qubits=[0], type=1)])], ("A", [0], None),
     RuntimeError, r"^Composite gate \"A\" calls itself \(directly or through other definitions\)\.$"),
    ("mutual recursion", [("A", [dict(name="B", qubits=[0], type=1)]),
                          ("B", [dict(name="A", qubits=[0], type=1)])], ("A", [0], None),
     RuntimeError, r"calls itself"),
    ("formal position beyond the caller's qubits", [("A", [dict(name="X", qubits=[2])])], ("A", [0, 1], None),
     IndexError, r"^Qubit position 2 in the body of \"A\" is outside the caller's 2 qubits\.$"),
    ("negative formal position", [("A", [dict(name="X", qubits=[-1])])], ("A", [0], None),
     IndexError, r"outside the caller's 1 qubits"),
    ("pindex beyond the caller's parameters",
     [("A", [dict(name="Rx", qubits=[0], params=[_f1], pindex=[3])])], ("A", [0], [1.0]),
     IndexError, r"^Parameter index 3 is outside the caller's 1 parameters\.$"),
    ("pindex too short for the arities",
     [("A", [dict(name="Rx", qubits=[0], params=[_f1, _f2], pindex=[0, 1])])], ("A", [0], [1.0, 2.0]),
     RuntimeError, r"^Something is wrong with callee parameters\.$"),
    ("pindex empty", [("A", [dict(name="Rx", qubits=[0], params=[_f1])])], ("A", [0], [1.0]),
     RuntimeError, r"^Something is wrong with callee parameters\.$"),
    ("parameter not a function", [("A", [dict(name="Rx", qubits=[0], params=[abs], pindex=[0])])],
     ("A", [0], [1.0]), TypeError, r"must be a Python function, not builtin_function_or_method"),
    ("parameter is a number", [("A", [dict(name="Rx", qubits=[0], params=[1.0], pindex=[0])])],
     ("A", [0], [1.0]), TypeError, r"must be a Python function, not float"),
    ("function raises", [("A", [dict(name="Rx", qubits=[0], params=[raises(KeyError)], pindex=[0])])],
     ("A", [0], [1.0]), KeyError, r"from the parameter function"),
    ("function returns text", [("A", [dict(name="Rx", qubits=[0], params=[lambda a: "x"], pindex=[0])])],
     ("A", [0], [1.0]), TypeError, r"must be real number, not str"),
    ("undeclared actual qubit", [("A", [dict(name="X", qubits=[0])])], ("A", [9], None),
     IndexError, r"^unordered_map::at$"),
    ("gate refused for its qubit count", [("A", [dict(name="H", qubits=[0, 1])])], ("A", [0, 1], None),
     RuntimeError, r"^std::exception$"),
    ("body gate without qubits", [("A", [dict(name="X", qubits=[])])], ("A", [0], None),
     RuntimeError, r"names no qubit"),
]


@pytest.mark.parametrize("what,defs,call,exc,message", FAILURES, ids=[f[0] for f in FAILURES])
def test_expansion_failures(what, defs, call, exc, message):
    c = Circuit(2, 0)
    c.register("q_0_2")
    for name, body in defs:
        c.define(name, body)
    name, qubits, params = call
    c.call(name, qubits, params=params)
    with pytest.raises(exc, match=message):
        run(c)
    bell_ok()


def test_same_definition_called_many_times():
    c = Circuit(2, 0)
    c.register("q_0_2")
    c.define("flip", [dict(name="X", qubits=[0])])
    for _ in range(7):
        c.call("flip", [1])
    assert run(c).probabilities == {"01": pytest.approx(1.0)}


def test_parameter_function_that_rewrites_the_graph():
    # The call works from what it read of the graph when it started: attribute lists that
    # Python code replaces or deletes meanwhile change nothing (test_graph_mutation.py
    # covers the other ways of changing the graph).
    c = Circuit(2, 0)
    c.register("q_0_2")
    calls = []

    def vandal(a):
        calls.append(a)
        n = c.graph.vcount()
        c.graph.vs["qubits"] = [[0]] * n
        if "name" in c.graph.vs.attributes():
            del c.graph.vs["name"]
        c.graph.vs["params"] = [None] * n
        return a

    c.define("B", [dict(name="Rx", qubits=[0], params=[vandal], pindex=[0]),
                   dict(name="X", qubits=[1])])
    c.call("B", [0, 1], params=[0.0])
    c.call("B", [0, 1], params=[0.0])
    assert run(c).probabilities == {"00": pytest.approx(1.0)}   # X twice on qubit 1
    assert calls == [0.0, 0.0]
    bell_ok()
