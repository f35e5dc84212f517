"""Circuit graph to layers: placement, measurement barrier, register declarations,
conditions, angles and the translation's errors (seen through "print_circuit")."""
import math

import pytest

from circuit_graphs import (
    Circuit, printed_circuits, simulate as run, assert_simulator_works as bell_ok)


def layers(c, capfd, **opts):
    """Runs the circuit and returns the layers of the one circuit text printed."""
    capfd.readouterr()
    run(c, print_circuit=True, **opts)
    (circuit,) = printed_circuits(capfd.readouterr().out)
    return circuit


def I(q):
    return ("I", q, 65535, -1)


def G(name, q, q2=65535, angle=-1):
    return (name, q, q2, angle)


def test_empty_vertex_list_gives_one_identity_layer(capfd):
    c = Circuit(2, 0)
    c.vertex(type=0, name="X", qubits=[0])  # no register declaration: not translated
    assert layers(c, capfd) == [[I(0), I(1)]]
    r = run(c)
    assert r.probabilities == {"00": 1.0}
    assert r.states == [1, 0, 0, 0]


def test_gate_on_several_qubits_waits_for_all_of_them(capfd):
    c = Circuit(2, 0)
    c.register("q_0_2")
    c.gate("H", [0])
    c.gate("CNOT", [0, 1])
    assert layers(c, capfd) == [[G("H", 0), I(1)], [G("CNOT", 0, 1)]]


def test_two_qubit_gate_stored_in_the_longer_column(capfd):
    c = Circuit(2, 0)
    c.register("q_0_2")
    c.gate("X", [1])
    c.gate("X", [1])
    c.gate("CNOT", [0, 1])
    assert layers(c, capfd) == [[I(0), G("X", 1)], [I(0), G("X", 1)], [G("CNOT", 0, 1)]]


def test_three_qubit_gate_and_padding(capfd):
    c = Circuit(3, 0)
    c.register("q_0_3")
    c.gate("X", [2])
    c.gate("X", [0])
    c.gate("Z", [0])
    c.gate("CCX", [0, 2, 1])
    assert layers(c, capfd) == [[G("X", 0), I(1), G("X", 2)],
                                [G("Z", 0), I(1), I(2)],
                                [("CCX", 0, 2, -1)]]
    assert run(c).probabilities == {"111": pytest.approx(1.0)}


def test_measurement_barrier_and_measured_qubit_drops_out(capfd):
    c = Circuit(2, 1)
    c.register("q_0_2")
    c.register("c_0_1")
    c.gate("X", [0])
    m = c.measure([0], [0])
    c.edge(m, c.gate("H", [1]))  # after the measurement in topological order
    assert layers(c, capfd) == [[G("X", 0), I(1)], [G("MEASURE", 0), I(1)], [G("H", 1)]]


@pytest.mark.parametrize("gate,ok", [("X", False), ("I", True)])
def test_gate_after_measurement_of_its_qubit(capfd, gate, ok):
    c = Circuit(2, 1)
    c.register("q_0_2")
    c.register("c_0_1")
    m = c.measure([0], [0])
    c.gate(gate, [0])
    c.edge(m, c.gate("X", [1]))
    if ok:
        assert layers(c, capfd) == [[G("MEASURE", 0), I(1)], [G("X", 1)]]
    else:
        with pytest.raises(RuntimeError, match=r"^Qubit 0 has been measured\.$"):
            run(c)
        bell_ok()


def test_measurement_pads_its_qubits_to_a_common_step(capfd):
    c = Circuit(3, 2)
    c.register("q_0_3")
    c.register("c_0_2")
    c.gate("X", [0])
    c.gate("X", [0])
    m = c.measure([0, 1], [0, 1])
    c.edge(m, c.gate("H", [2]))
    assert layers(c, capfd) == [
        [G("X", 0), I(1), I(2)],
        [G("X", 0), I(1), I(2)],
        [G("MEASURE", 0), G("MEASURE", 1), I(2)],
        [G("H", 2)],
    ]


def test_declarations_hand_out_local_indexes_in_order():
    c = Circuit(5, 4)
    c.register("q_5_2")   # globals 5, 6 -> local 0, 1
    c.register("q_0_3")   # globals 0, 1, 2 -> local 2, 3, 4
    c.register("Q_0_2")   # classical bits (only lower-case q declares qubits)
    c.register("x_2_2")
    c.gate("X", [6])
    c.gate("X", [0])
    c.measure([6], [3])  # classical bit 3 declared by x_2_2
    assert run(c).probabilities == {"01100": pytest.approx(1.0)}


def test_declaration_name_fields_read_as_strtol_does():
    c = Circuit(2, 0)
    c.register("q__0__2junk")
    c.gate("X", [1])
    assert run(c).probabilities == {"01": pytest.approx(1.0)}


def test_condition_lists_highest_classical_id_first():
    # Global classical bits 3 and 7 are local 0 and 1; qubit 1 measured into bit 7 reads 1.
    c = Circuit(3, 2)
    c.register("q_0_3")
    c.register("c_3_1")
    c.register("c_7_1")
    c.gate("X", [1])
    c.measure([0, 1], [3, 7])
    c.gate("X", [2], cmp=0, constant=2, conbits=[3, 7])  # value 0b10: bit 7 high
    assert run(c).probabilities == {"011": pytest.approx(1.0)}


def test_measurement_with_cmp_measures_unconditionally():
    c = Circuit(1, 1)
    c.register("q_0_1")
    c.register("c_0_1")
    c.gate("X", [0])
    m = c.measure([0], [0], cmp=0, constant=5)
    c.edge(c.first_register, m, conbit=0)
    assert run(c).probabilities == {"1": pytest.approx(1.0)}
    # ...but its "conbit" ids must still be declared.
    c.edge(c.first_register, m, conbit=9)
    with pytest.raises(IndexError, match=r"^unordered_map::at$"):
        run(c)
    bell_ok()


@pytest.mark.parametrize("params,angle", [
    ([math.pi / 2], 90),
    ([-math.pi / 2], 630),
    ([-1e-20], 720),
    ([1.0, 99.0], 57.2958),
    (None, -1),
    ([], -1),
])
def test_one_qubit_angle_reduction(capfd, params, angle):
    c = Circuit(1, 0)
    c.register("q_0_1")
    c.gate("Rx", [0], params=params)
    assert layers(c, capfd) == [[G("Rx", 0, angle=angle)]]


def test_angle_of_two_qubit_gate_ignored(capfd):
    c = Circuit(2, 0)
    c.register("q_0_2")
    c.gate("CNOT", [0, 1], params=[1.0])
    assert layers(c, capfd) == [[G("CNOT", 0, 1)]]


def test_four_operands_and_qubit_vertices_place_nothing(capfd):
    c = Circuit(2, 0)
    r = c.register("q_0_2")
    c.gate("CCX", [0, 1, 0, 1])
    for t in (5, 6, 3):
        v = c.vertex(type=t, name="X", qubits=[0])
        c.edge(r, v)
    assert layers(c, capfd) == [[I(0), I(1)]]


def test_unknown_gate_name():
    c = Circuit(2, 0)
    c.register("q_0_2")
    c.gate("Foo", [1])
    assert run(c).probabilities == {"0": 1.0}   # one layer: simulated without it (and its qubit)
    c = Circuit(2, 0)
    c.register("q_0_2")
    c.gate("Foo", [0])
    with pytest.raises(IndexError, match="qubit 1"):  # the layer's I on qubit 1 lies beyond its width
        run(c)
    c.gate("X", [0])
    with pytest.raises(RuntimeError, match=r"^std::exception$"):   # layer widths differ
        run(c)
    bell_ok()


FAILURES = [
    # (what, build, exception, message regex)
    ("one-qubit gate given two qubits", lambda c: c.gate("H", [0, 1]), RuntimeError, r"^std::exception$"),
    ("CNOT given one qubit", lambda c: c.gate("CNOT", [0]), RuntimeError, r"^std::exception$"),
    ("CCX given the same qubit twice", lambda c: c.gate("CCX", [0, 1, 0]), RuntimeError,
     r"^Gate \"CCX\" names the same qubit twice\.$"),
    ("CNOT given the same qubit twice", lambda c: c.gate("CNOT", [1, 1]), RuntimeError,
     r"^Gate \"CNOT\" names the same qubit twice\.$"),
    ("undeclared qubit", lambda c: c.gate("X", [7]), IndexError, r"^unordered_map::at$"),
    ("undeclared second qubit", lambda c: c.gate("CNOT", [0, 7]), IndexError, r"^unordered_map::at$"),
    ("undeclared clbit", lambda c: c.measure([0], [5]), IndexError, r"^unordered_map::at$"),
    ("undeclared conbit", lambda c: c.gate("X", [0], cmp=0, constant=1, conbits=[5]), IndexError,
     r"^unordered_map::at$"),
    ("measure with too few clbits", lambda c: c.measure([0, 1], [0]), RuntimeError,
     r"^Measurement at vertex \d+ has 1 \"clbit\" values for 2 qubits\.$"),
    ("measure of the same qubit twice", lambda c: c.measure([0, 0], [0, 0]), RuntimeError,
     r"^Measurement at vertex \d+ lists the same qubit twice\.$"),
    ("cmp without constant", lambda c: c.gate("X", [0], cmp=0, conbits=[0]), RuntimeError,
     r"^Vertex \d+ has \"cmp\" but no \"constant\" to compare with\.$"),
    ("gate without qubits", lambda c: c.edge(0, c.gate("X", [])), RuntimeError,
     r"^Gate \"X\" at vertex \d+ names no qubit\.$"),
    ("too many qubits declared", lambda c: c.register("q_2_1"), RuntimeError,
     r"^Register declaration \"q_2_1\" declares more qubits than \"qnum\" \(2\)\.$"),
    ("too many classical bits declared", lambda c: c.register("c_1_1"), RuntimeError,
     r"^Register declaration \"c_1_1\" declares more classical bits than \"cnum\" \(1\)\.$"),
    ("declaration without count", lambda c: c.register("q_3"), RuntimeError,
     r"^Register declaration \"q_3\" does not give a first id and a count\.$"),
    ("empty declaration name", lambda c: c.register(""), RuntimeError,
     r"^Register declaration \"\" does not give a first id and a count\.$"),
    ("declaration past the int range", lambda c: c.register("c_2147483647_1"), RuntimeError,
     r"declares more classical bits|out of range"),
]


@pytest.mark.parametrize("what,build,exc,message", FAILURES, ids=[f[0] for f in FAILURES])
def test_translation_failures(what, build, exc, message):
    c = Circuit(2, 1)
    c.register("q_0_2")
    c.register("c_0_1")
    build(c)
    with pytest.raises(exc, match=message):
        run(c)
    bell_ok()


def test_declaration_with_non_positive_count_declares_nothing():
    c = Circuit(1, 0)
    c.register("q_0_0")
    c.register("q_0_-3")
    c.register("q_0_1")
    c.gate("X", [0])
    assert run(c).probabilities == {"1": pytest.approx(1.0)}


def test_redeclared_qubit_takes_its_new_index():
    c = Circuit(2, 0)
    c.register("q_0_1")
    c.register("q_0_1")   # global 0 now local 1; local 0 only gets identity pads
    c.gate("X", [0])
    assert run(c).probabilities == {"01": pytest.approx(1.0)}


def test_qnum_beyond_any_state_vector():
    c = Circuit(2**31 - 1, 0)
    c.register("q_0_1")
    with pytest.raises(ValueError, match=r"^\"qnum\" 2147483647 is more qubits than a state vector can hold \(62\)\.$"):
        run(c)
    bell_ok()


@pytest.mark.parametrize("attr", ["qnum", "cnum"])
def test_negative_counts(attr):
    c = Circuit(1, 0)
    c.register("q_0_1")
    c.graph[attr] = -1
    with pytest.raises(ValueError, match=r"^cannot create std::vector larger than max_size\(\)$"):
        run(c)
    bell_ok()


def test_cmp_without_conbit_edges_stays_unconditional():
    c = Circuit(2, 1)
    c.register("q_0_2")
    c.register("c_0_1")
    c.gate("X", [0], cmp=0, constant=1, conbits=[0])   # bit 0 reads 0: does not fire
    c.gate("X", [1], cmp=0, constant=1)                # no "conbit" edge: always fires
    assert run(c).probabilities == {"01": pytest.approx(1.0)}
    # With no "conbit" attribute in the whole graph, the read itself fails.
    d = Circuit(2, 1)
    d.register("q_0_2")
    d.gate("X", [1], cmp=0, constant=1)
    with pytest.raises(RuntimeError, match=r"^Error at .*:\d+ : No such attribute - Invalid value\.$"):
        run(d)
    bell_ok()
