"""The NMR backend's pulse program: records, time slots, angles, composite calls, the
"measures" mask, and the option and graph errors that end a call before the device
is contacted. The program is read from the "print_circuit" output; a device that
refuses every login ends each call right after the program was printed."""
import math

import pytest

import veltor_backends
from circuit_graphs import Circuit, capsule
from nmr_emulator import Emulator


def record(type, slot, target, angle="0", control=-1, control2=-1):
    return ('{"angle":%s,"controlQubit":%d,"controlQubit2":%d,"delay":0,"qubitIndex":%d,'
            '"timeslot":%d,"type":"%s"}' % (angle, control, control2, target, slot, type))


def in_order(circuit, records):
    """Records by vertex ({vertex: [record, ...]}) in the graph's topological order,
    which is the order of translation."""
    order = circuit.graph.topological_sorting(mode="out")
    return [r for v in order for r in records.get(v, [])]


def program(records, mask=None):
    text = '{"gates":[' + ",\n".join(records) + "]"
    if mask is not None:
        text += ',\n"measures":[' + ",".join(str(m) for m in mask) + "]"
    return text + "}"


@pytest.fixture(scope="module")
def refusing(tmp_path_factory):
    emulator = Emulator("--refuse-login")
    yield emulator
    emulator.stop()


def printed_program(circuit, emulator, capfd, **options):
    """Runs the circuit against the refusing device; returns what was printed before
    the connection, which must be the program and one line end."""
    with pytest.raises(RuntimeError, match="^Login failed!$"):
        veltor_backends.NMR().execute(capsule(circuit.graph),
                                      emulator.options(print_circuit=True, **options))
    out = capfd.readouterr().out
    # Program lines start with '{' or '"'; the client library's and the runner's
    # lines about the connection come after it.
    lines = []
    for line in out.split("\n"):
        if not line.startswith(("{", '"')):
            break
        lines.append(line)
    text = "\n".join(lines)
    assert out.startswith(text + "\n")
    assert "Connect to server successfully!" in out[len(text):]
    return text


def test_one_record_byte_for_byte(refusing, capfd):
    c = Circuit(qnum=1)
    c.register("q_0_1")
    c.gate("H", [0])
    assert printed_program(c, refusing, capfd) == (
        '{"gates":[{"angle":0,"controlQubit":-1,"controlQubit2":-1,"delay":0,'
        '"qubitIndex":0,"timeslot":0,"type":"H"}]}')


def test_two_records_and_mask_byte_for_byte(refusing, capfd):
    c = Circuit(qnum=2)
    c.register("q_0_2")
    c.gate("Rx", [1], params=[math.pi / 2])
    c.gate("CNOT", [1, 0])
    assert printed_program(c, refusing, capfd, mqubits=[0]) == (
        '{"gates":[{"angle":90,"controlQubit":-1,"controlQubit2":-1,"delay":0,'
        '"qubitIndex":1,"timeslot":0,"type":"Rx"},\n'
        '{"angle":0,"controlQubit":1,"controlQubit2":-1,"delay":0,'
        '"qubitIndex":0,"timeslot":1,"type":"CNOT"}],\n'
        '"measures":[1,0]}')


def slots_circuit():
    # H 0, H 1, CNOT 0->1, X 2: slots 0, 0, 1, 0.
    c = Circuit(qnum=3)
    c.register("q_0_3")
    h0 = c.gate("H", [0])
    h1 = c.gate("H", [1])
    cnot = c.gate("CNOT", [0, 1])
    x = c.gate("X", [2])
    return c, in_order(c, {h0: [record("H", 0, 0)], h1: [record("H", 0, 1)],
                           cnot: [record("CNOT", 1, 1, control=0)], x: [record("X", 0, 2)]})


def max_slot_circuit():
    # Qubit 0 is free from slot 2 and qubit 1 from slot 5: the CNOT takes slot 5 and
    # both are free from 6; a Toffoli with a repeated qubit counts it once.
    c = Circuit(qnum=3)
    c.register("q_0_3")
    records = {}
    for s in range(2):
        records[c.gate("X", [0])] = [record("X", s, 0)]
    for s in range(5):
        records[c.gate("Y", [1])] = [record("Y", s, 1)]
    records[c.gate("CNOT", [0, 1])] = [record("CNOT", 5, 1, control=0)]
    records[c.gate("Z", [0])] = [record("Z", 6, 0)]
    records[c.gate("CCX", [1, 2, 2])] = [record("CCX", 6, 2, control=1, control2=2)]
    return c, in_order(c, records)


def angles_circuit():
    c = Circuit(qnum=1)
    c.register("q_0_1")
    cases = [(math.pi / 2, "90"), (-math.pi / 2, "630"), (4 * math.pi, "0"), (-0.0, "-0"),
             (1.0, "57.2958"), (1e-7, "5.72958e-06"), ("1.5", "85.9437")]
    for param, _ in cases:
        c.gate("Rz", [0], params=[param, 99.0])   # only the first parameter counts
    c.gate("MEASURE", [0])                        # no name has a meaning of its own
    records = [record("Rz", slot, 0, angle=text) for slot, (_, text) in enumerate(cases)]
    return c, records + [record("MEASURE", len(cases), 0)]


def arity_circuit():
    # No qubit edge, or four of them: no record and no slot. Two-qubit gates ignore
    # their parameters; register declarations and other kinds make nothing.
    c = Circuit(qnum=4)
    reg = c.register("q_0_4")
    lonely = c.vertex(type=0, name="G0")
    c.edge(reg, lonely)
    c.gate("G4", [0, 1, 2, 3])
    cnot = c.gate("CNOT", [2, 3], params=[1.0])
    c.gate("W", [0], type=7)
    h = c.gate("H", [0])
    return c, in_order(c, {cnot: [record("CNOT", 0, 3, control=2)], h: [record("H", 0, 0)]})


def empty_circuit(qnum):
    # The "qubit" edge attribute exists (every listed vertex reads it) on an edge
    # outside the register's part.
    c = Circuit(qnum=qnum)
    c.register("q_0_1")
    c.edge(c.vertex(), c.vertex(), qubit=0)
    return c, []


def unreached_circuit():
    # Gates outside any register declaration's part are not translated.
    c = Circuit(qnum=1)
    c.register("q_0_1")
    c.gate("H", [0])
    other = Circuit(qnum=1, graph=c.graph)
    a = other.vertex(type=0, name="X")
    b = other.vertex(type=0, name="Y")
    other.edge(a, b, qubit=0)
    return c, [record("H", 0, 0)]


def composite_circuit():
    # Body H(0), CNOT(0, 1) called on [2, 0]; a definition without a body adds nothing.
    c = Circuit(qnum=3)
    c.register("q_0_3")
    c.define("bell", [dict(name="H", qubits=[0]), dict(name="CNOT", qubits=[0, 1])])
    c.define("nothing", [])
    nothing = c.call("nothing", [0])
    bell = c.call("bell", [2, 0])
    return c, in_order(c, {nothing: [], bell: [record("H", 0, 2), record("CNOT", 1, 0, control=2)]})


def nested_circuit():
    # outer(a, b) = inner(b, a); inner(x, y) = CNOT x->y; outer on [2, 0]: CNOT 0->2.
    c = Circuit(qnum=3)
    c.register("q_0_3")
    c.define("inner", [dict(name="CNOT", qubits=[0, 1])])
    c.define("outer", [dict(name="inner", qubits=[1, 0], type=1)])
    c.call("outer", [2, 0])
    return c, [record("CNOT", 0, 2, control=0)]


def redefined_circuit():
    c = Circuit(qnum=1)
    c.register("q_0_1")
    c.define("g", [dict(name="H", qubits=[0])])
    c.define("g", [dict(name="X", qubits=[0])])
    c.call("g", [0])
    return c, [record("X", 0, 0)]


def parameters_circuit():
    # pindex [1, 0] gives f(P1, P0); -1 passes the whole list (and moves the cursor by
    # the arity); a function without parameters takes nothing.
    c = Circuit(qnum=1)
    c.register("q_0_1")
    c.define("p", [
        dict(name="Rx", qubits=[0], params=[lambda a, b: a - b], pindex=[1, 0]),
        dict(name="Ry", qubits=[0], params=[lambda l, unused=0: l[1], lambda: 0.0],
             pindex=[-1]),
        dict(name="Rz", qubits=[0], params=[lambda: math.pi]),
    ])
    c.call("p", [0], params=[0.5, 2.0])
    return c, [record("Rx", 0, 0, angle="85.9437"), record("Ry", 1, 0, angle="114.592"),
               record("Rz", 2, 0, angle="180")]


@pytest.mark.parametrize("make", [
    slots_circuit, max_slot_circuit, angles_circuit, arity_circuit, unreached_circuit,
    composite_circuit, nested_circuit, redefined_circuit, parameters_circuit,
    lambda: empty_circuit(0), lambda: empty_circuit(2), lambda: empty_circuit(-3),
], ids=["slots", "max_slot", "angles", "arity", "unreached", "composite", "nested",
        "redefined", "parameters", "qnum0", "no_gates", "negative_qnum"])
def test_records(make, refusing, capfd):
    circuit, records = make()
    qnum = circuit.graph["qnum"]
    mask = [0] * max(qnum, 0) if qnum >= 0 else None
    if qnum < 0:
        # A negative qubit count cannot key any outcome: refused before the device.
        with pytest.raises(ValueError):
            veltor_backends.NMR().execute(capsule(circuit.graph),
                                          refusing.options(print_circuit=True))
        assert capfd.readouterr().out == ""
        return
    assert printed_program(circuit, refusing, capfd) == program(records)
    assert printed_program(circuit, refusing, capfd, mqubits=[]) == program(records, mask)


def test_no_graph_without_register_declaration(refusing, capfd):
    c = Circuit(qnum=2)
    c.gate("H", [0])
    c.gate("X", [1])
    assert printed_program(c, refusing, capfd) == '{"gates":[]}'


@pytest.mark.parametrize("mqubits, mask", [
    ([2, 0], [1, 0, 1]),
    ([1, 1], [0, 1, 0]),
    ([], [0, 0, 0]),
    ((0, 2), [1, 0, 1]),
    (range(3), [1, 1, 1]),
    (iter([True]), [0, 1, 0]),
])
def test_measures_mask(mqubits, mask, refusing, capfd):
    c, records = slots_circuit()
    assert printed_program(c, refusing, capfd, mqubits=mqubits) == program(records, mask)


def test_gate_name_is_escaped(refusing, capfd):
    c = Circuit(qnum=1)
    c.register("q_0_1")
    c.gate('X"\\\n', [0])
    assert printed_program(c, refusing, capfd) == program([record('X\\"\\\\\\n', 0, 0)])


def out_of_range_qubit():
    c = Circuit(qnum=2)
    c.register("q_0_2")
    c.gate("H", [2])
    return c


def negative_qubit():
    c = Circuit(qnum=2)
    c.register("q_0_2")
    c.gate("CNOT", [0, -1])
    return c


def body_qubit_out_of_range():
    c = Circuit(qnum=2)
    c.register("q_0_2")
    c.define("g", [dict(name="CNOT", qubits=[0, 1])])
    c.call("g", [0, 5])
    return c


def formal_position_outside_call():
    c = Circuit(qnum=2)
    c.register("q_0_2")
    c.define("g", [dict(name="CNOT", qubits=[0, 2])])
    c.call("g", [0, 1])
    return c


def unknown_composite():
    c = Circuit(qnum=1)
    c.register("q_0_1")
    c.define("g", [dict(name="H", qubits=[0])])
    c.call("h", [0])
    return c


def self_calling_composite():
    c = Circuit(qnum=1)
    c.register("q_0_1")
    c.define("g", [dict(name="g", qubits=[0], type=1)])
    c.call("g", [0])
    return c


def pindex_used_up():
    c = Circuit(qnum=1)
    c.register("q_0_1")
    c.define("g", [dict(name="Rx", qubits=[0], params=[lambda l, b=0: 1.0, lambda x: x],
                        pindex=[-1])])
    c.call("g", [0], params=[1.0])
    return c


def raising_parameter():
    c = Circuit(qnum=1)
    c.register("q_0_1")
    c.define("g", [dict(name="Rx", qubits=[0], params=[lambda: 1 / 0])])
    c.call("g", [0])
    return c


def no_qubit_attribute():
    c = Circuit(qnum=1)
    reg = c.register("q_0_1")
    v = c.vertex(type=0, name="H")
    c.edge(reg, v)
    return c


def angle_circuit(param=None, function=None):
    # A top-level Rx with `param`, or a body Rx whose parameter function gives `function()`.
    c = Circuit(qnum=1)
    c.register("q_0_1")
    if function is None:
        c.gate("Rx", [0], params=[param])
    else:
        c.define("g", [dict(name="Rx", qubits=[0], params=[function])])
        c.call("g", [0])
    return c


def huge_qnum(qnum):
    c = Circuit(qnum=qnum)
    c.register("q_0_1")
    c.gate("H", [0])
    return c


def cyclic():
    c = Circuit(qnum=1)
    c.register("q_0_1")
    a = c.gate("H", [0])
    b = c.gate("X", [0])
    c.edge(b, a, qubit=0)
    return c


@pytest.mark.parametrize("make, options, error, message", [
    (out_of_range_qubit, {}, IndexError, "Qubit 2 is not a qubit of this 2-qubit circuit"),
    (negative_qubit, {}, IndexError, "Qubit -1 is not a qubit"),
    (body_qubit_out_of_range, {}, IndexError, "Qubit 5 is not a qubit"),
    (formal_position_outside_call, {}, IndexError, "Qubit position 2"),
    (unknown_composite, {}, RuntimeError, 'Composite gate "h" has no definition'),
    (self_calling_composite, {}, RuntimeError, 'Composite gate "g"'),
    (pindex_used_up, {}, RuntimeError, "^Something is wrong with callee parameters.$"),
    (raising_parameter, {}, ZeroDivisionError, ""),
    (no_qubit_attribute, {}, RuntimeError, "No such attribute"),
    # JSON has no NaN or infinity: the program could not be parsed by the device.
    (lambda: angle_circuit(math.nan), {}, ValueError, r'^Gate "Rx" on qubit 0 has the parameter nan'),
    (lambda: angle_circuit(math.inf), {}, ValueError, "parameter must be a finite number"),
    (lambda: angle_circuit("-inf"), {}, ValueError, "has the parameter -inf"),
    (lambda: angle_circuit(function=lambda: math.nan), {}, ValueError, "has the parameter nan"),
    # Nothing of the size of "qnum" is made before the limit is checked.
    (lambda: huge_qnum(20_000_000), {"mqubits": [0]}, ValueError, '^"qnum" 20000000 is more qubits'),
    (lambda: huge_qnum(2 ** 31 - 1), {}, ValueError, "at most 1024"),
    (cyclic, {}, RuntimeError, "cycles"),
    (slots_circuit, {"mqubits": [3]}, ValueError, "Qubit 3"),
    (slots_circuit, {"mqubits": [0, -1]}, ValueError, "Qubit -1"),
    (slots_circuit, {"mqubits": None}, TypeError, ""),
    (slots_circuit, {"mqubits": 3}, TypeError, ""),
    (lambda: empty_circuit(-1)[0], {"mqubits": []}, ValueError, ""),
], ids=["qubit_out_of_range", "negative_qubit", "body_qubit_out_of_range",
        "formal_position", "unknown_composite", "self_calling", "pindex_used_up",
        "raising_parameter", "no_qubit_attribute", "nan_angle", "inf_angle",
        "minus_inf_angle", "nan_from_function", "qnum_20_million", "qnum_int_max", "cyclic", "mqubits_above",
        "mqubits_negative", "mqubits_none", "mqubits_number", "mask_of_negative_qnum"])
def test_errors_before_the_device(make, options, error, message, refusing, capfd):
    graph = make()
    if isinstance(graph, tuple):
        graph = graph[0]
    with pytest.raises(error, match=message):
        veltor_backends.NMR().execute(capsule(graph.graph),
                                      refusing.options(print_circuit=True, **options))
    # Nothing printed: the program was never complete, the device never contacted.
    assert capfd.readouterr().out == ""
    assert refusing.received("push_task_request") == []


@pytest.mark.parametrize("options, type_name", [
    ({"port": 55444.0}, "float"),
    ({"port": -1}, "int"),
    ({"port": 65536}, "int"),
    ({"port": None}, "NoneType"),
    ({"ip": 127}, "int"),
    ({"username": None}, "NoneType"),
    ({"password": 1.5}, "float"),
    ({"task_name": ["x"]}, "list"),
    ({"task_desc": 0}, "int"),
    ({"shots": 1.0}, "float"),
    ({"shots": 2 ** 31}, "int"),
    ({"print_circuit": "yes"}, "str"),
    ({"mqubits": ["0"]}, "str"),
    ({"mqubits": [2 ** 31]}, "int"),
])
def test_option_conversion_errors(options, type_name, refusing, capfd):
    c, _ = slots_circuit()
    opts = refusing.options(print_circuit=True)
    opts.update(options)
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class '%s'>"
                       % type_name):
        veltor_backends.NMR().execute(capsule(c.graph), opts)
    assert capfd.readouterr().out == ""


def test_text_options_accept_bytes(refusing, capfd):
    c, records = slots_circuit()
    options = dict(ip=b"127.0.0.1", username=bytearray(b"u"), password="p\u00e9", task_name=b"t")
    assert printed_program(c, refusing, capfd, **options) == program(records)
    # The emulator's log trails the call; no other test logs in as "u".
    assert refusing.wait_frame("user_login_request", lambda f: f.get("account") == "u")


@pytest.mark.parametrize("flag, printed", [
    (True, True), (1.5, True), (2, True), (False, False), (None, False), (0, False), (0.0, False),
])
def test_print_circuit_truth_values(flag, printed, refusing, capfd):
    c, records = slots_circuit()
    with pytest.raises(RuntimeError, match="^Login failed!$"):
        veltor_backends.NMR().execute(capsule(c.graph), refusing.options(print_circuit=flag))
    out = capfd.readouterr().out
    assert out.startswith(program(records) + "\n") == printed
    assert ('{"gates":[' in out) == printed
