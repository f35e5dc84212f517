"""Outcome keys of simulated circuits: digit order, the "mqubits" selection, the
probability threshold and the rounding residual."""
import math

import pytest

import veltor_backends
from circuit_graphs import Circuit, capsule


def run(circuit, **options):
    return veltor_backends.BasicSimulator().execute(capsule(circuit.graph), options)


def three_qubits():
    """H on qubit 0 and X on qubit 2: outcomes 001 and 101 at one half each."""
    c = Circuit(qnum=3, cnum=0)
    c.register("q_0_3")
    c.gate("H", [0])
    c.gate("X", [2])
    return c


def test_qubit_zero_is_the_leftmost_digit():
    c = Circuit(qnum=3, cnum=0)
    c.register("q_0_3")
    c.gate("X", [1])
    assert run(c).probabilities == {"010": 1.0}


@pytest.mark.parametrize(
    "mqubits, expected",
    [
        (None, {"001": 0.5, "101": 0.5}),
        ([], {"001": 0.5, "101": 0.5}),
        (range(3), {"001": 0.5, "101": 0.5}),
        ([0], {"0": 0.5, "1": 0.5}),
        ([2], {"1": 1.0}),
        ([1, 2], {"01": 1.0}),
        ([0, 2], {"01": 0.5, "11": 0.5}),
        ((2, 0, 2), {"01": 0.5, "11": 0.5}),
        ({2, 0}, {"01": 0.5, "11": 0.5}),
        ([7], {"": 1.0}),
        ([-1, 1], {"0": 1.0}),
        ([0, 1, 2, 9], {"001": 0.5, "101": 0.5}),
    ],
)
def test_mqubits_select_and_merge_digits(mqubits, expected):
    options = {} if mqubits is None else {"mqubits": mqubits}
    probabilities = run(three_qubits(), **options).probabilities
    assert probabilities.keys() == expected.keys()
    for key, p in expected.items():
        assert probabilities[key] == pytest.approx(p, abs=1e-10)


@pytest.mark.parametrize(
    "mqubits, exc, message",
    [
        (5, TypeError, None),
        (None, TypeError, None),
        ("02", RuntimeError, "^Unable to cast Python instance of type <class 'str'>"),
        ([0.5], RuntimeError, "^Unable to cast Python instance of type <class 'float'>"),
        ([2**40], RuntimeError, "^Unable to cast Python instance of type <class 'int'>"),
    ],
)
def test_mqubits_of_wrong_type_are_refused(mqubits, exc, message):
    with pytest.raises(exc) as info:
        run(three_qubits(), mqubits=mqubits)
    if message:
        assert info.match(message)


@pytest.mark.parametrize(
    "radians, kept",
    [
        (1e-6, False),  # P(1) = sin^2(5e-7), about 2.5e-13
        (1e-4, True),   # about 2.5e-9
    ],
)
def test_negligible_outcomes_are_left_out(radians, kept):
    c = Circuit(qnum=1, cnum=0)
    c.register("q_0_1")
    c.gate("Rx", [0], params=[radians])
    probabilities = run(c).probabilities
    assert ("1" in probabilities) == kept
    assert sum(probabilities.values()) == pytest.approx(1.0, abs=1e-12)


def test_rounding_residual_goes_to_the_greatest_key():
    # Each H shrinks the squared norm by about 4e-11 (its constant is a ten-digit
    # square root of two), so 40 of them lose about 1.5e-9 of probability, which the
    # packing puts back on the greatest key.
    c = Circuit(qnum=2, cnum=0)
    c.register("q_0_2")
    c.gate("H", [0])
    c.gate("H", [1])
    for _ in range(40):
        c.gate("H", [1])
    probabilities = run(c).probabilities
    assert sorted(probabilities) == ["00", "01", "10", "11"]
    low = [probabilities[k] for k in ("00", "01", "10")]
    assert low[0] == low[1] == low[2]
    assert low[0] < 0.25 - 1e-10
    assert probabilities["11"] - low[0] > 1e-9
    assert math.fsum(probabilities.values()) == pytest.approx(1.0, abs=1e-15)


def test_bell_counts_and_readings():
    c = Circuit(qnum=2, cnum=0)
    c.register("q_0_2")
    c.gate("H", [0])
    c.gate("CNOT", [0, 1])
    r = run(c)
    assert r.probabilities == pytest.approx({"00": 0.5, "11": 0.5}, abs=1e-10)
    assert r.counts == {"00": 512, "11": 512}
    assert {r.get_random_reading() for _ in range(200)} == {"00", "11"}
