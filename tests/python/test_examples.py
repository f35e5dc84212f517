"""The example scripts run against the built module and print what they promise."""
import ast
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run_example(name, *args):
    # PYTHONPATH (the build's lib/ folder) passes on to the script.
    out = subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    lines = {}
    for line in out.stdout.splitlines():
        label, _, value = line.partition(": ")
        lines[label] = value
    return lines


def literal(text):
    return ast.literal_eval(text)


@pytest.mark.parametrize(
    "script, args, keys, shots",
    [
        ("bell.py", (), {"00", "11"}, 1000),
        ("ghz.py", (), {"000", "111"}, 1024),
        ("ghz.py", ("4",), {"0000", "1111"}, 1024),
        ("measure_condition.py", (), {"00", "11"}, 100),
    ],
)
def test_even_superpositions(script, args, keys, shots):
    lines = run_example(script, *args)
    probabilities = literal(lines["probabilities"])
    assert probabilities.keys() == keys
    assert all(abs(p - 0.5) < 1e-9 for p in probabilities.values())
    counts = literal(lines["counts"])
    assert counts == {k: shots // 2 for k in keys}


def test_measure_condition_has_no_state_vector():
    lines = run_example("measure_condition.py")
    assert lines["states"].startswith("[] ")


def test_composite_gate_parameters_come_from_functions():
    lines = run_example("composite.py")
    probabilities = literal(lines["probabilities"])
    assert probabilities == {"00": 0.75, "11": 0.25}
    assert literal(lines["counts"]) == {"00": 750, "11": 250}
