"""The module as Python sees it: import, classes, argument checks and how native failures
turn into Python exceptions."""
import gc
import importlib
import sys

import igraph
import pytest

import veltor_backends
from circuit_graphs import Circuit, capsule

BACKENDS = [veltor_backends.BasicSimulator, veltor_backends.NMR]


def empty_circuit():
    """Two qubits, no vertices: the simulator runs identities only."""
    return Circuit(qnum=2, cnum=0)


def test_doc_and_classes():
    assert veltor_backends.__doc__ == "Veltor Backends"
    for name in ("BasicSimulator", "NMR", "Result"):
        cls = getattr(veltor_backends, name)
        assert isinstance(cls, type)
        assert cls.__doc__ is None
    public = [n for n in dir(veltor_backends) if not n.startswith("_")]
    assert sorted(public) == ["BasicSimulator", "NMR", "Result"]


def test_second_import_returns_the_first_module():
    first = sys.modules.pop("veltor_backends")
    try:
        again = importlib.import_module("veltor_backends")
        assert again is first
        assert again.Result is veltor_backends.Result
        assert importlib.reload(again) is first
        assert again.BasicSimulator().execute  # classes still usable
    finally:
        sys.modules["veltor_backends"] = first


@pytest.mark.parametrize("backend", BACKENDS, ids=lambda b: b.__name__)
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda ex, c: ex(c.graph, {}), id="graph-instead-of-capsule"),
        pytest.param(lambda ex, c: ex(capsule(c.graph), [("shots", 1)]), id="list-instead-of-dict"),
        pytest.param(lambda ex, c: ex(capsule(c.graph), None), id="none-instead-of-dict"),
        pytest.param(lambda ex, c: ex(capsule(c.graph), options={}), id="options-by-keyword"),
        pytest.param(lambda ex, c: ex(capsule(c.graph)), id="missing-options"),
        pytest.param(lambda ex, c: ex(capsule(c.graph), {}, {}), id="extra-argument"),
        pytest.param(lambda ex, c: ex(None, {}), id="none-instead-of-capsule"),
    ],
)
def test_execute_refuses_wrong_arguments(backend, call):
    c = empty_circuit()
    with pytest.raises(TypeError, match="incompatible function arguments") as info:
        call(backend().execute, c)
    assert "arg0: capsule, arg1: dict" in str(info.value)


def test_execute_accepts_dict_subclass():
    class Options(dict):
        pass

    c = empty_circuit()
    result = veltor_backends.BasicSimulator().execute(capsule(c.graph), Options(shots=4))
    assert result.probabilities == {"00": 1.0}
    assert result.counts == {"00": 4}


def cyclic():
    c = empty_circuit()
    c.register("q_0_2")
    a = c.vertex(type=0, name="H", qubits=[0])
    b = c.vertex(type=0, name="X", qubits=[0])
    c.edge(a, b, qubit=0)
    c.edge(b, a, qubit=0)
    return c


def undeclared_qubit():
    c = Circuit(qnum=1, cnum=0)
    c.register("q_0_1")
    c.gate("X", [5])
    return c


def negative_qnum():
    return Circuit(qnum=-1, cnum=0)


def too_many_qubits():
    # 2^44 amplitudes need 256 TiB, more than a process can map.
    return Circuit(qnum=44, cnum=0)


def refused_gate():
    c = Circuit(qnum=2, cnum=0)
    c.register("q_0_2")
    c.gate("H", [0, 1])
    return c


def gate_after_measurement():
    c = Circuit(qnum=1, cnum=1)
    c.register("q_0_1")
    c.register("c_0_1")
    c.measure([0], [0])
    c.gate("X", [0])
    return c


# Every row of the translation table that a caller can reach through "execute".
TRANSLATION_ROWS = [
    # a pending Python error passes as it is
    ("mqubits-not-iterable", empty_circuit, {"mqubits": 5}, TypeError, None),
    # the binding library's conversion error
    ("shots-of-wrong-type", empty_circuit, {"shots": "many"}, RuntimeError,
     "^Unable to cast Python instance of type <class 'str'>"),
    ("parallel-of-wrong-type", empty_circuit, {"parallel": "yes"}, RuntimeError,
     "^Unable to cast Python instance of type <class 'str'>"),
    # std::bad_alloc
    ("state-too-large", too_many_qubits, {}, MemoryError, None),
    # std::length_error
    ("negative-qnum", negative_qnum, {}, ValueError, "cannot create std::vector larger than max_size()"),
    # std::out_of_range
    ("undeclared-qubit", undeclared_qubit, {}, IndexError, "unordered_map::at"),
    # a plain std::exception
    ("refused-gate", refused_gate, {}, RuntimeError, r"^std::exception$"),
    # std::runtime_error
    ("gate-after-measurement", gate_after_measurement, {}, RuntimeError, r"^Qubit 0 has been measured\.$"),
    # a graph-library failure reported as a runtime error
    ("cycle", cyclic, {}, RuntimeError, "The graph has cycles; topological sorting is only possible in acyclic graphs"),
]


@pytest.mark.parametrize("make, options, exc, message", [r[1:] for r in TRANSLATION_ROWS],
                         ids=[r[0] for r in TRANSLATION_ROWS])
def test_native_failures_become_python_exceptions(make, options, exc, message):
    c = make()
    with pytest.raises(exc) as info:
        veltor_backends.BasicSimulator().execute(capsule(c.graph), options)
    if message is not None:
        assert info.match(message)
    # The interpreter and the module carry on after the failure.
    fine = empty_circuit()
    ok = veltor_backends.BasicSimulator().execute(capsule(fine.graph), {})
    assert ok.probabilities == {"00": 1.0}


def test_undirected_graph_is_refused_with_library_message():
    g = igraph.Graph(directed=False)
    g["qnum"] = 1
    g["cnum"] = 0
    with pytest.raises(RuntimeError, match="Topological sorting does not make sense for undirected graphs"):
        veltor_backends.BasicSimulator().execute(capsule(g), {})


def test_result_outlives_the_simulator_and_graph():
    c = empty_circuit()
    result = veltor_backends.BasicSimulator().execute(capsule(c.graph), {"shots": 8})
    del c
    gc.collect()
    assert result.probabilities == {"00": 1.0}
    assert result.states == [1, 0, 0, 0]
    assert result.counts == {"00": 8}
    assert result.get_random_reading() == "00"


def test_counts_is_read_only():
    result = veltor_backends.Result()
    with pytest.raises(AttributeError):
        result.counts = {"0": 1}
    with pytest.raises(AttributeError):
        del result.counts
