"""Result from Python: its properties, the apportioned counts and random readings."""
import subprocess
import sys

import pytest

import veltor_backends
from circuit_graphs import Circuit, capsule


class AsFloat:
    def __float__(self):
        return 2.5


class AsIndex:
    def __index__(self):
        return 3


class AsComplex:
    def __complex__(self):
        return 1 - 2j


def result_with_shots(shots):
    """A Result whose shots come from "execute" (Python cannot set them otherwise)."""
    c = Circuit(qnum=1, cnum=0)
    return veltor_backends.BasicSimulator().execute(capsule(c.graph), {"shots": shots})


def test_new_result_is_empty():
    r = veltor_backends.Result()
    assert r.probabilities == {}
    assert r.states == []
    assert r.counts == {}
    assert r.get_random_reading() == ""


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, 2], [1 + 0j, 2 + 0j]),
        ((0.5, -1), [0.5 + 0j, -1 + 0j]),
        ([AsComplex(), AsFloat(), AsIndex(), 1j], [1 - 2j, 2.5 + 0j, 3 + 0j, 1j]),
        (range(3), [0j, 1 + 0j, 2 + 0j]),
        ([], []),
    ],
)
def test_states_assignment_converts_elements(value, expected):
    r = veltor_backends.Result()
    r.states = value
    assert r.states == expected
    assert all(type(a) is complex for a in r.states)


@pytest.mark.parametrize("value", ["10", b"10", [1, "x"], 5, None, {1: 2}])
def test_states_assignment_refuses_non_sequences(value):
    r = veltor_backends.Result()
    r.states = [1]
    with pytest.raises(TypeError):
        r.states = value
    assert r.states == [1]


def test_probabilities_assignment_converts_values():
    r = veltor_backends.Result()
    r.probabilities = {"00": 1, "01": 0.25, "10": AsFloat(), "11": AsIndex()}
    assert r.probabilities == {"00": 1.0, "01": 0.25, "10": 2.5, "11": 3.0}
    assert all(type(p) is float for p in r.probabilities.values())


@pytest.mark.parametrize("value", [{0: 0.5}, {"0": "half"}, [("0", 0.5)], None,
                                   # keys that are not str could not be read back as str
                                   {b"0": 0.5}, {"1": 0.5, b"0": 0.5},
                                   {b"\xff": 1.0}])
def test_probabilities_assignment_refuses_wrong_types(value):
    r = veltor_backends.Result()
    r.probabilities = {"1": 1.0}
    with pytest.raises(TypeError):
        r.probabilities = value
    assert r.probabilities == {"1": 1.0}


def test_reads_are_copies():
    r = veltor_backends.Result()
    r.states = [1, 0]
    r.probabilities = {"0": 1.0}
    r.states.append(5)
    r.probabilities["1"] = 0.5
    states = r.states
    states[0] = 7
    assert r.states == [1, 0]
    assert r.probabilities == {"0": 1.0}
    counts = r.counts
    counts["0"] = -1
    assert r.counts == {"0": 1024}


def test_python_made_result_apportions_1024_shots():
    r = veltor_backends.Result()
    third = 1 / 3
    r.probabilities = {"00": third, "01": third, "10": third}
    assert r.counts == {"00": 342, "01": 341, "10": 341}


THIRD = 1 / 3
QUARTERS = {"00": 0.25, "01": 0.25, "10": 0.25, "11": 0.25}
COUNT_CASES = [
    (10, QUARTERS, {"00": 3, "01": 3, "10": 2, "11": 2}),
    (7, {"0": 0.5, "1": 0.5}, {"0": 4, "1": 3}),
    (10, {"0": THIRD, "1": THIRD, "10": THIRD}, {"0": 4, "1": 3, "10": 3}),
    (1024, {"0": 0.5, "1": 0.5}, {"0": 512, "1": 512}),
    (10, {"0": 0.75, "1": 0.75}, {"0": 7, "1": 7}),
    (10, {"0": 0.94, "1": 0.06}, {"0": 9, "1": 1}),
    (10, {"00": 0.55, "01": 0.39, "10": 0.06}, {"00": 6, "01": 4}),
    (0, {"0": 0.5, "1": 0.5}, {}),
    (-3, {"0": 0.5, "1": 0.5}, {}),
    (1, QUARTERS, {}),
    (1024, {}, {}),
    (True, {"1": 1.0}, {"1": 1}),
]


@pytest.mark.parametrize("shots, probabilities, expected", COUNT_CASES)
def test_counts_apportion_the_shots_of_execute(shots, probabilities, expected):
    r = result_with_shots(shots)
    r.probabilities = probabilities
    assert r.counts == expected


def test_counts_stay_cached_after_probabilities_change():
    r = result_with_shots(10)
    assert r.counts == {"0": 10}
    r.probabilities = {"0": 0.5, "1": 0.5}
    assert r.counts == {"0": 10}


def test_empty_counts_are_computed_again():
    r = result_with_shots(1)
    r.probabilities = QUARTERS
    assert r.counts == {}
    r.probabilities = {"11": 1.0}
    assert r.counts == {"11": 1}


@pytest.mark.parametrize(
    "probabilities, allowed",
    [
        ({"1": 1.0}, {"1"}),
        ({"00": 0.5, "01": 0.0, "10": 0.0, "11": 0.5}, {"00", "11"}),
        ({"a": 0.0, "b": 1.0}, {"b"}),
    ],
)
def test_readings_only_draw_keys_with_probability(probabilities, allowed):
    r = veltor_backends.Result()
    r.probabilities = probabilities
    seen = {r.get_random_reading() for _ in range(300)}
    assert seen == allowed


def test_shortfall_falls_through_to_the_last_key():
    r = veltor_backends.Result()
    r.probabilities = {"0": 0.3, "1": 0.3}
    ones = sum(r.get_random_reading() == "1" for _ in range(4000))
    assert 2400 < ones < 3200


def test_readings_differ_between_processes():
    # Seeded from the random device: two fresh interpreters do not repeat each other.
    script = (
        "import veltor_backends as v\n"
        "r = v.Result(); r.probabilities = {'0': 0.5, '1': 0.5}\n"
        "print(''.join(r.get_random_reading() for _ in range(64)))\n"
    )
    runs = [subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
            for _ in range(2)]
    assert len(runs[0].strip()) == 64
    assert runs[0] != runs[1]
