"""Reading the circuit graph's attributes: names, number lists, edge numbers, single
values, graph-library errors, and that every failure leaves the interpreter running."""
import datetime
import re
import math

import igraph
import pytest

import veltor_backends
from circuit_graphs import (
    Circuit, printed_circuits, simulate as run, assert_simulator_works as bell_ok)

SIM = veltor_backends.BasicSimulator()
ERROR_FORM = r"^Error at (.+):(\d+) : {} - {}\.$"


def test_name_given_as_bytes_reads_as_its_text():
    c = Circuit(2, 0)
    c.register(b"q_0_2")
    c.gate(b"X", [1])
    assert run(c).probabilities == {"01": pytest.approx(1.0)}


def test_name_none_reads_as_the_text_None():
    c = Circuit(1, 0)
    c.register("q_0_1")
    c.call(None, [0])
    with pytest.raises(RuntimeError, match=r"^Composite gate \"None\" has no definition\.$"):
        run(c)
    bell_ok()


def test_name_whose_str_raises():
    class Bad:
        def __str__(self):
            raise ValueError("no text")

    c = Circuit(1, 0)
    c.register("q_0_1")
    c.gate(Bad(), [0])
    with pytest.raises(RuntimeError,
                       match=ERROR_FORM.format("error while calling PyObject_ConvertToCString", "Invalid value")):
        run(c)
    bell_ok()


def test_graph_without_name_attribute():
    g = igraph.Graph(directed=True)
    g["qnum"], g["cnum"] = 1, 0
    g.add_vertex(type=4)
    with pytest.raises(RuntimeError, match=ERROR_FORM.format("No such attribute", "Invalid value")) as info:
        run(g)
    file, line = re.match(ERROR_FORM.format(".*", ".*"), str(info.value)).groups()
    assert file.endswith("graph_attributes.h") and int(line) > 0
    bell_ok()




def test_list_attribute_only_on_some_vertices(capfd):
    c = Circuit(2, 0)
    c.register("q_0_2")
    v = c.gate("Rx", [0])        # no "params" on any vertex yet
    assert "params" not in c.graph.vs.attributes()
    capfd.readouterr()
    run(c, print_circuit=True)
    assert printed_circuits(capfd.readouterr().out) == [[[("Rx", 0, 65535, -1), ("I", 1, 65535, -1)]]]
    c.gate("Ry", [1], params=[math.pi])   # now the others read None: an empty list
    assert c.graph.vs[v]["params"] is None
    # (the Rx without an angle turns by -1 degree)
    assert run(c).probabilities["01"] == pytest.approx(1.0, abs=1e-3)


@pytest.mark.parametrize("params,expected", [
    (["1.5"], "85.9437"),   # float() accepts a numeric string
    ([True], "57.2958"),
])
def test_list_entries_read_through_float(capfd, params, expected):
    c = Circuit(1, 0)
    c.register("q_0_1")
    c.gate("Rx", [0], params=params)
    capfd.readouterr()
    run(c, print_circuit=True)
    assert f'"angle" : {expected}' in capfd.readouterr().out


@pytest.mark.parametrize("attr,value,exc,message", [
    ("qubits", (0,), TypeError, r"attribute \"qubits\" of vertex \d+ must be a list, not tuple"),
    ("qubits", 0, TypeError, r"must be a list, not int"),
    ("params", ["abc"], ValueError, r"could not convert string to float: 'abc'"),
    ("qubits", [None], TypeError, r"float\(\) argument must be"),
    ("cmp", "0", TypeError, r"must be real number, not str"),
    ("constant", "1", TypeError, r"must be real number, not str"),
    ("cmp", 1e30, OverflowError, r"value of \"cmp\" does not fit a 32-bit integer"),
    ("qubits", [float("nan")], OverflowError, r"value of \"qubits\" does not fit"),
])
def test_values_that_do_not_convert(attr, value, exc, message):
    c = Circuit(2, 1)
    c.register("q_0_2")
    c.register("c_0_1")
    v = c.gate("X", [0], cmp=0, constant=1, conbits=[0])
    c.graph.vs[v][attr] = value
    with pytest.raises(exc, match=message):
        run(c)
    bell_ok()


def test_clbit_values_in_ascending_edge_id_order_none_skipped():
    # The MEASURE's incoming edges are listed by source vertex, but "clbit" values are
    # taken in edge-id order: the edge from the later register was added first.
    c = Circuit(3, 2)
    c.register("q_0_3")
    c.register("c_0_1")      # vertex 1
    c.register("c_1_1")      # vertex 2
    c.gate("X", [0])
    m = c.vertex(type=0, name="MEASURE", qubits=[0, 1])
    c.edge(2, m, clbit=1)     # lower edge id, higher source
    c.edge(1, m, clbit=0)
    c.edge(0, m)              # "clbit" None: skipped
    # Qubit 0 (which is 1) went to classical bit 1: the X on qubit 2 fires.
    c.edge(m, c.gate("X", [2], cmp=0, constant=1, conbits=[1]))
    assert run(c).probabilities == {"101": pytest.approx(1.0)}


def test_missing_edge_attribute():
    c = Circuit(1, 1)
    c.register("q_0_1")
    c.register("c_0_1")
    c.vertex(type=0, name="MEASURE", qubits=[0])
    c.edge(0, 2)
    with pytest.raises(RuntimeError, match=ERROR_FORM.format("No such attribute", "Invalid value")):
        run(c)
    bell_ok()


@pytest.mark.parametrize("value,exc,message", [
    (None, TypeError, r"graph attribute \"qnum\" is missing"),
    ("2", TypeError, r"must be real number, not str"),
    (2**40, OverflowError, r"value of \"qnum\" does not fit"),
])
def test_qnum_read_as_a_number(value, exc, message):
    c = Circuit(None, 0)
    if value is not None:
        c.graph["qnum"] = value
    c.register("q_0_1")
    with pytest.raises(exc, match=message):
        run(c)
    bell_ok()


def test_qnum_float_truncated():
    c = Circuit(2.9, 0.0)
    c.register("q_0_2")
    c.gate("X", [1])
    assert run(c).probabilities == {"01": pytest.approx(1.0)}


def test_type_read_as_integer_by_the_decomposition():
    c = Circuit(1, 0)
    c.register("q_0_1")
    c.gate("X", [0], type=0.0)
    with pytest.raises(TypeError, match=r"'float' object cannot be interpreted as an integer"):
        run(c)
    bell_ok()


def test_type_missing_or_none_counts_as_gate():
    c = Circuit(1, 0)
    r = c.register("q_0_1")
    v = c.vertex(name="X", qubits=[0])   # "type" None
    c.edge(r, v)
    assert run(c).probabilities == {"1": pytest.approx(1.0)}


@pytest.mark.parametrize("edges,directed,message", [
    ([(0, 1), (1, 0)], True, "The graph has cycles; topological sorting is only possible in acyclic graphs"),
    ([(0, 1)], False, "Topological sorting does not make sense for undirected graphs"),
])
def test_graph_library_errors(edges, directed, message):
    g = igraph.Graph(edges=edges, directed=directed)
    g["qnum"], g["cnum"] = 1, 0
    g.vs["type"] = [4, 0]
    g.vs["name"] = ["q_0_1", "X"]
    g.vs["qubits"] = [None, [0]]
    with pytest.raises(RuntimeError, match=ERROR_FORM.format(re.escape(message), "Invalid value")):
        run(g)
    bell_ok()


def test_capsule_of_something_else():
    with pytest.raises(ValueError, match="PyCapsule_GetPointer called with incorrect name"):
        SIM.execute(datetime.datetime_CAPI, {})
    bell_ok()


def test_graph_outlives_nothing_it_lends():
    # Attribute objects are only borrowed: running twice and dropping the graph is clean.
    c = Circuit(1, 0)
    c.register("q_0_1")
    c.gate("X", [0])
    first = run(c).probabilities
    assert run(c).probabilities == first
    del c
    bell_ok()
