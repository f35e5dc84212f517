"""Cross-check of "BasicSimulator" against an independent numpy simulator: dense matrices
per gate and explicit measurement branches, over seeded random circuits that use every
catalogue gate, measurements, classical conditions and composite gates whose parameters
come from Python functions."""
import math
import random

import numpy as np
import pytest

import veltor_backends
from circuit_graphs import Circuit, capsule

TOLERANCE = 1e-9

# The engine's own constants: a ten-digit square root of two in its kernels and a
# ten-digit pi when degrees go back to radians.
C = 1.4142135624
ENGINE_PI = 3.1415926532
FOUR_PI = 12.566370614359172
F = 0.5 + 0.5j

FIXED = {
    "I": np.eye(2),
    "H": np.array([[1, 1], [1, -1]]) / C,
    "X": np.array([[0, 1], [1, 0]]),
    "Y": np.array([[0, -1j], [1j, 0]]),
    "Z": np.array([[1, 0], [0, -1]]),
    "X90": F * np.array([[1, -1j], [-1j, 1]]),
    "Y90": F * np.array([[1, -1], [1, 1]]),
    "Z90": np.array([[1, 0], [0, 1j]]),
    "S": np.array([[1, 0], [0, 1j]]),
    "Sd": np.array([[1, 0], [0, -1j]]),
    "T": np.array([[1, 0], [0, (1 + 1j) / C]]),
    "Td": np.array([[1, 0], [0, (1 - 1j) / C]]),
    # two qubits, indexed 2 * control + target
    "CNOT": np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]]),
    "YCON": np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, -1], [0, 0, 1, 0]]),
    "ZCON": np.diag([1, 1, 1, -1]),
}
FIXED["CCX"] = np.eye(8)[[0, 1, 2, 3, 4, 5, 7, 6]]
ONE_QUBIT = ["I", "H", "X", "Y", "Z", "X90", "Y90", "Z90", "S", "Sd", "T", "Td"]
ROTATIONS = ["Rx", "Ry", "Rz", "P"]
TWO_QUBIT = ["CNOT", "YCON", "ZCON"]


def reduce_angle(radians):
    a = math.fmod(radians, FOUR_PI)
    if a < 0:
        a += FOUR_PI
    return a / 3.141592653589793 * 180


def rotation(name, degrees):
    angle = (ENGINE_PI * degrees) / 180
    t = angle / 2.0
    if name == "Rx":
        return np.array([[math.cos(t), -1j * math.sin(t)], [-1j * math.sin(t), math.cos(t)]])
    if name == "Ry":
        return np.array([[math.cos(t), -math.sin(t)], [math.sin(t), math.cos(t)]])
    if name == "Rz":
        return np.diag([np.exp(-1j * t), np.exp(1j * t)])
    return np.diag([1, np.exp(1j * angle)])


def full_matrix(local, qubits, n):
    """The 2^n x 2^n matrix of `local` acting on `qubits` (first listed = most significant
    local bit); qubit q is bit n-1-q of an amplitude index."""
    dim = 1 << n
    k = len(qubits)
    shifts = [n - 1 - q for q in qubits]
    mask = sum(1 << s for s in shifts)
    full = np.zeros((dim, dim), dtype=complex)
    for column in range(dim):
        local_in = 0
        for s in shifts:
            local_in = (local_in << 1) | ((column >> s) & 1)
        rest = column & ~mask
        for local_out in range(1 << k):
            row = rest
            for j, s in enumerate(shifts):
                if (local_out >> (k - 1 - j)) & 1:
                    row |= 1 << s
            full[row, column] += local[local_out, local_in]
    return full


def holds(condition, clbits):
    if condition is None:
        return True
    bits, relation, value = condition
    v = 0
    for b in sorted(bits, reverse=True):  # highest classical bit is the most significant
        v = v * 2 + clbits[b]
    return {0: v == value, 1: v != value, 2: v < value, 3: v > value, 4: v <= value, 5: v >= value}.get(
        relation, False)


class Reference:
    """Measurement branches of (amplitudes, classical bits), never renormalised."""

    def __init__(self, n, m):
        self.n = n
        state = np.zeros(1 << n, dtype=complex)
        state[0] = 1
        self.branches = [(state, [0] * m)]
        self.measured = False

    def gate(self, name, qubits, degrees=None, condition=None):
        if name in ROTATIONS:
            local = rotation(name, -1.0 if degrees is None else degrees)
        else:
            local = FIXED[name]
        matrix = full_matrix(np.asarray(local, dtype=complex), qubits, self.n)
        self.branches = [(matrix @ s if holds(condition, bits) else s, bits) for s, bits in self.branches]

    def measure(self, qubit, clbit):
        self.measured = True
        shift = self.n - 1 - qubit
        ones = np.array([(i >> shift) & 1 for i in range(1 << self.n)], dtype=bool)
        split = []
        for s, bits in self.branches:
            for outcome in (0, 1):
                kept = np.where(ones == bool(outcome), s, 0)
                split.append((kept, bits[:clbit] + [outcome] + bits[clbit + 1:]))
        self.branches = split

    def probabilities(self, mqubits=()):
        p = sum(np.abs(s) ** 2 for s, _ in self.branches)
        packed = {}
        total = 0.0
        for i, value in enumerate(p):
            if abs(value) > 1e-10:
                key = "".join(str((i >> (self.n - 1 - j)) & 1) for j in range(self.n) if not mqubits or j in mqubits)
                packed[key] = packed.get(key, 0.0) + value
                total += value
        if packed and abs(1.0 - total) > 1e-10:
            packed[max(packed)] += 1.0 - total
        return packed

    def states(self):
        if len(self.branches) != 1:
            return []
        s = self.branches[0][0]
        return list(s / math.sqrt(np.sum(np.abs(s) ** 2)))


# Composite gates. Body qubits are positions in the caller's qubit list, body parameters
# Python functions of the caller's parameters picked by "pindex".
DEFINITIONS = {
    "rot": [
        dict(name="Ry", qubits=[0], params=[lambda a: a * 0.5], pindex=[0]),
        dict(name="Rz", qubits=[1], params=[lambda a, b: a - b], pindex=[0, 1]),
        dict(name="P", qubits=[0], params=[lambda: 0.3], pindex=[]),
        dict(name="ZCON", qubits=[0, 1]),
    ],
    "blk": [
        dict(name="H", qubits=[0]),
        dict(name="Rx", qubits=[1], params=[lambda a: 2 * a], pindex=[0]),
        dict(name="CNOT", qubits=[0, 2]),
        # A whole-list function, then one of two arguments picked in reverse.
        dict(name="rot", type=1, qubits=[2, 1], params=[lambda ps: sum(ps), lambda b, a: b * a],
             pindex=[-1, 1, 0]),
        dict(name="T", qubits=[2]),
        dict(name="YCON", qubits=[1, 0]),
    ],
    "one": [
        dict(name="X90", qubits=[0]),
        dict(name="Rx", qubits=[0], params=[lambda a: -a, lambda a: a], pindex=[0, 0]),
    ],
}
ARITY = {"rot": 2, "blk": 3, "one": 1}


def parameter_values(body_vertex, caller_params):
    values, cursor = [], 0
    pindex = body_vertex.get("pindex", [])
    for f in body_vertex.get("params", []):
        arity = f.__code__.co_argcount
        if arity == 0:
            values.append(f())
        elif pindex[cursor] == -1:
            values.append(f([float(p) for p in caller_params]))
            cursor += arity
        else:
            values.append(f(*[float(caller_params[int(x)]) for x in pindex[cursor:cursor + arity]]))
            cursor += arity
    return values


def expand(reference, name, qubits, params, condition):
    for b in DEFINITIONS[name]:
        actual = [qubits[p] for p in b["qubits"]]
        values = parameter_values(b, params)
        if b.get("type") == 1:
            expand(reference, b["name"], actual, values, condition)
        else:
            degrees = reduce_angle(values[0]) if values and len(actual) == 1 else None
            reference.gate(b["name"], actual, degrees, condition)


def random_circuit(seed):
    """Builds the graph and runs the reference on the same random operations."""
    rng = random.Random(seed)
    n = rng.randint(1, 4)
    c = Circuit(qnum=n, cnum=n)
    c.register(f"q_0_{n}")
    c.register(f"c_0_{n}")
    for name, body in DEFINITIONS.items():
        c.define(name, body)
    c.first_operation = c.graph.vcount()
    ref = Reference(n, n)
    live = list(range(n))       # qubits not measured yet
    measured_bits = []          # classical bits written so far (qubit q writes bit q)
    with_measurements = rng.random() < 0.6

    def condition():
        if not measured_bits or rng.random() < 0.6:
            return None, {}
        bits = rng.sample(measured_bits, rng.randint(1, len(measured_bits)))
        relation = rng.randint(0, 5)
        value = rng.randint(-1, (1 << len(bits)))
        return (bits, relation, value), dict(cmp=relation, constant=value, conbits=bits)

    for _ in range(rng.randint(5, 25)):
        if not live:
            break
        kinds = ["one", "rotation"]
        if len(live) >= 2:
            kinds += ["two", "call"]
        if len(live) >= 3:
            kinds += ["ccx"]
        if with_measurements and len(live) >= 1:
            kinds += ["measure"]
        kind = rng.choice(kinds)
        if kind == "measure":
            qubits = rng.sample(live, rng.randint(1, min(2, len(live))))
            c.measure(qubits, qubits)
            for q in sorted(qubits):
                ref.measure(q, q)
                live.remove(q)
                measured_bits.append(q)
            continue
        cond, cond_attrs = condition()
        if kind == "one":
            name, qubits = rng.choice(ONE_QUBIT), [rng.choice(live)]
            if rng.random() < 0.2:  # a parameter on a gate that takes none is ignored
                c.gate(name, qubits, params=[rng.uniform(-3, 3)], **cond_attrs)
            else:
                c.gate(name, qubits, **cond_attrs)
            ref.gate(name, qubits, None, cond)
        elif kind == "rotation":
            name, qubits = rng.choice(ROTATIONS), [rng.choice(live)]
            if rng.random() < 0.1:
                c.gate(name, qubits, **cond_attrs)
                ref.gate(name, qubits, None, cond)
            else:
                p = rng.uniform(-20, 20)
                c.gate(name, qubits, params=[p], **cond_attrs)
                ref.gate(name, qubits, reduce_angle(p), cond)
        elif kind == "two":
            name, qubits = rng.choice(TWO_QUBIT), rng.sample(live, 2)
            c.gate(name, qubits, **cond_attrs)
            ref.gate(name, qubits, None, cond)
        elif kind == "ccx":
            qubits = rng.sample(live, 3)
            c.gate("CCX", qubits, **cond_attrs)
            ref.gate("CCX", qubits, None, cond)
        else:
            choices = [d for d, k in ARITY.items() if k <= len(live)]
            name = rng.choice(choices)
            qubits = rng.sample(live, ARITY[name])
            params = [rng.uniform(-5, 5), rng.uniform(-5, 5)]
            c.call(name, qubits, params=params, **cond_attrs)
            expand(ref, name, qubits, params, cond)
    mqubits = None
    if rng.random() < 0.3:
        mqubits = set(rng.sample(range(n), rng.randint(1, n)))
    return c, ref, mqubits


@pytest.mark.parametrize("seed", range(60))
def test_simulator_agrees_with_numpy_reference(seed):
    c, ref, mqubits = random_circuit(seed)
    options = {} if mqubits is None else {"mqubits": list(mqubits)}
    result = veltor_backends.BasicSimulator().execute(capsule(c.graph), options)

    expected = ref.probabilities(mqubits or ())
    assert result.probabilities.keys() == expected.keys()
    for key, p in expected.items():
        assert abs(result.probabilities[key] - p) <= TOLERANCE, key

    states = ref.states()
    assert len(result.states) == len(states)
    if states:
        assert np.max(np.abs(np.array(result.states) - np.array(states))) <= TOLERANCE


def test_random_circuits_cover_the_catalogue():
    """The seeds above reach every gate, measurements, conditions and every composite."""
    seen = set()
    for seed in range(60):
        c, _, _ = random_circuit(seed)
        for v in c.graph.vs[c.first_operation:]:
            attrs = v.attributes()
            seen.add(attrs["name"])
            if attrs.get("cmp") is not None:
                seen.add("conditioned " + ("call" if attrs.get("type") == 1 else "gate"))
    expected = set(ONE_QUBIT + ROTATIONS + TWO_QUBIT) | {"CCX", "MEASURE", "rot", "blk", "one",
                                                         "conditioned gate", "conditioned call"}
    assert expected <= seen
