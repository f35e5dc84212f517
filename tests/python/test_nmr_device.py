"""The NMR backend end to end against the device service emulator: results that
agree with the simulator, outcome keys from the device's probabilities, the
device's refusals and failures, and a working call after each failure."""
import json
import math

import pytest

import veltor_backends
from circuit_graphs import Circuit, capsule, bell
from nmr_emulator import Emulator


@pytest.fixture
def device(tmp_path):
    started = []

    def start(*flags, script=None):
        emulator = Emulator(*flags, script=script, tmp_path=tmp_path)
        started.append(emulator)
        return emulator

    yield start
    for emulator in started:
        emulator.stop()


def run(circuit, emulator, **options):
    return veltor_backends.NMR().execute(capsule(circuit.graph), emulator.options(**options))


def ghz():
    c = Circuit(qnum=3, cnum=0)
    c.register("q_0_3")
    c.gate("H", [0])
    c.gate("CNOT", [0, 1])
    c.gate("CNOT", [1, 2])
    c.gate("Ry", [2], params=[math.pi / 3])
    return c


def four_qubits():
    c = Circuit(qnum=4, cnum=0)
    c.register("q_0_4")
    c.gate("H", [3])
    return c


def task_finished(execution, state="S"):
    """A scripted push reply: the task's finished post, carrying these probabilities."""
    post = {"msg_id": "task_finished_post", "task_id": "$task_id", "task_state": state}
    if execution is not None:
        post["task_result"] = {"execution": execution}
    return {"push_task_request": [post]}


@pytest.mark.parametrize("make", [bell, ghz], ids=["bell", "ghz"])
def test_agrees_with_simulator(make, device):
    emulator = device()
    circuit = make()
    nmr = run(circuit, emulator)
    simulated = veltor_backends.BasicSimulator().execute(capsule(circuit.graph), {})
    assert nmr.probabilities.keys() == simulated.probabilities.keys()
    for key, p in simulated.probabilities.items():
        assert nmr.probabilities[key] == pytest.approx(p, abs=1e-9)
    assert nmr.states == []


@pytest.mark.parametrize("qnum, execution, options, expected", [
    (2, [0.5, 0.0, 0.5, 1e-11], {}, {"00": 0.5, "10": 0.5}),
    (3, [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8], {"mqubits": [0, 1]},
     {"00": 0.5, "01": 0.6, "10": 0.7, "11": 0.8}),
    (2, [0.25, 0.75, 1e-10, 1.1e-10], {"mqubits": []}, {"": 1.1e-10}),
    (2, [0.25, 0.75], {"mqubits": [1, 1, 0]}, {"000": 0.25, "001": 0.75}),
    (1, [-0.2, 1.2], {}, {"1": 1.2}),
    (2, [], {}, {}),
], ids=["threshold", "later_index_replaces", "empty_key", "repeated_mqubits",
        "negative_left_out", "empty"])
def test_outcome_keys(qnum, execution, options, expected, device):
    circuit = Circuit(qnum=qnum)
    circuit.register("q_0_%d" % qnum)
    circuit.gate("H", [0])
    emulator = device(script=task_finished(execution))
    result = run(circuit, emulator, **options)
    assert result.probabilities == expected


def test_options_reach_the_device_and_shots_stay_local(device, capfd):
    emulator = device("--account", "alice:s3cret")
    circuit = bell()
    result = run(circuit, emulator, username="alice", password="s3cret", task_name="bellrun",
                 task_desc="two qubits", shots=100, mqubits=[1])
    assert sum(result.counts.values()) == 100
    # One key digit: the lowest bit of the outcome index.
    assert result.probabilities == pytest.approx({"0": 0.5, "1": 0.5})
    (push,) = emulator.wait_received("push_task_request")
    assert push["task_name"] == "bellrun"
    assert push["task_description"] == "two qubits"
    assert push["task_qubits"] == 2
    assert push["task_gates"]["measures"] == [0, 1]
    assert [g["type"] for g in push["task_gates"]["gates"]] == ["H", "CNOT"]
    assert "shots" not in json.dumps(push)
    out, err = capfd.readouterr()
    assert "s3cret" not in out + err
    assert "The connection has been closed!" in out


def test_refused_login_then_success(device, capfd):
    emulator = device("--account", "alice:right")
    with pytest.raises(RuntimeError, match="^Login failed!$"):
        run(bell(), emulator, username="alice", password="wrong")
    assert "Login failed!" in capfd.readouterr().err
    assert emulator.received("push_task_request") == []
    result = run(bell(), emulator, username="alice", password="right")
    assert result.probabilities == pytest.approx({"00": 0.5, "11": 0.5})


@pytest.mark.parametrize("flags, make, message, stderr", [
    (("--task-state", "F"), bell, "^Task failed!$", "The task "),
    (("--push-state", "2"), bell, "^The machine is not ready for the task.$",
     "The machine is not ready for the task."),
    ((), four_qubits, "^Currently the quantum computer supports no more than 3 qubits.$",
     "Currently the quantum computer supports no more than 3 qubits."),
], ids=["task_failed", "device_error_on_push", "four_qubits"])
def test_device_failures_then_success(flags, make, message, stderr, device, capfd):
    failing = device(*flags)
    with pytest.raises(RuntimeError, match=message):
        run(make(), failing, print_circuit=True)
    out, err = capfd.readouterr()
    assert stderr in err
    # The program was built and the login made before the refusal.
    assert out.startswith('{"gates":[')
    assert failing.wait_received("user_login_request")
    if make is four_qubits:
        assert failing.received("push_task_request") == []
    # The next call in this interpreter is not disturbed by the failure.
    healthy = device()
    assert run(bell(), healthy).probabilities == pytest.approx({"00": 0.5, "11": 0.5})


def test_task_result_missing(device):
    emulator = device(script=task_finished(None))
    with pytest.raises(RuntimeError, match="task_result"):
        run(bell(), emulator)
    assert run(bell(), device()).probabilities == pytest.approx({"00": 0.5, "11": 0.5})


def test_task_failed_message_names_task(device, capfd):
    emulator = device(script=task_finished(None, state="F"))
    with pytest.raises(RuntimeError, match="^Task failed!$"):
        run(bell(), emulator)
    (push,) = emulator.wait_received("push_task_request")
    assert "The task %s failed!\n" % push["task_id"] in capfd.readouterr().err


@pytest.mark.parametrize("state", ["S", "F"])
def test_other_tasks_of_the_account_are_not_this_calls(state, device):
    # Another task of the same account finishes right before and right after each
    # of ours; its post reaches our session too.
    emulator = device("--other-task-post", state)
    for _ in range(10):
        assert run(bell(), emulator).probabilities == pytest.approx({"00": 0.5, "11": 0.5})


def one_qubit(*gates):
    c = Circuit(qnum=1)
    c.register("q_0_1")
    for name in gates:
        c.gate(name, [0])
    return c


def test_empty_session_ids_give_each_call_its_own_result(device):
    # With empty session ids every login looks resumed to the client library, which
    # then asks about the last task it pushed: the previous call's.
    emulator = device("--empty-session-id", "--pull-result", "--task-delay-ms", "300")
    calls = [(one_qubit("X"), {"1": 1.0}), (one_qubit("Z"), {"0": 1.0}),
             (one_qubit("H"), {"0": 0.5, "1": 0.5}), (one_qubit("X"), {"1": 1.0})]
    for circuit, expected in calls:
        assert run(circuit, emulator).probabilities == pytest.approx(expected)


@pytest.mark.parametrize("code", ["4294967296", "1e300", "-2147483649", "false"])
def test_login_codes_an_int_cannot_hold_are_failures(code, device, tmp_path):
    # The client library reads these as failures too: no session, no heartbeat.
    reply = ('{"msg_id": "user_login_response", "return_code": %s, "return_message": "",'
             ' "session_id": "s1"}' % code)
    emulator = device(script={"user_login_request": [reply]})
    with pytest.raises(RuntimeError, match="^Login failed!$"):
        run(bell(), emulator)
    assert emulator.received("push_task_request") == []
    assert run(bell(), emulator).probabilities == pytest.approx({"00": 0.5, "11": 0.5})
