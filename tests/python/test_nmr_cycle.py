"""Every kind of failure that a device call can meet quickly, and successes, in turn
for ten rounds: each call gets its own outcome, and none leaves a connection or a
reconnection behind (the process holds no TCP socket between calls)."""
import math

import pytest

import veltor_backends
from circuit_graphs import Circuit, bell, capsule
from nmr_emulator import Emulator, wait_tcp_sockets

ROUNDS = 10
BELL = {"00": 0.5, "11": 0.5}


def four_qubits():
    c = Circuit(qnum=4, cnum=0)
    c.register("q_0_4")
    c.gate("H", [3])
    return c


def ry_pair():
    c = Circuit(qnum=2, cnum=0)
    c.register("q_0_2")
    c.gate("Ry", [1], params=[math.pi / 3])
    return c


NO_RESULT = {"msg_id": "task_finished_post", "task_id": "$task_id", "task_state": "S"}

# (name, emulator flags, script, circuit, expected probabilities or error pattern)
KINDS = [
    ("success", (), None, bell, BELL),
    ("refused_login", ("--refuse-login",), None, bell, "^Login failed!$"),
    # The service also drops the session abnormally: the client library would
    # reconnect to whatever address the next call uses.
    ("refused_then_closed_1001", ("--refuse-login", "--close-code", "1001"), None, bell,
     "^Login failed!$"),
    ("task_failed", ("--task-state", "F"), None, bell, "^Task failed!$"),
    ("device_error_on_push", ("--push-state", "2"), None, bell,
     "^The machine is not ready for the task.$"),
    ("four_qubits", (), None, four_qubits,
     "^Currently the quantum computer supports no more than 3 qubits.$"),
    ("no_task_result", (), {"push_task_request": [NO_RESULT] * ROUNDS}, bell, "task_result"),
    ("closed_normally_during_task", ("--close-during-task", "1000", "--task-delay-ms", "5000"),
     None, bell, "^The connection was closed before the task finished.$"),
    ("other_task_failed", ("--other-task-post", "F"), None, bell, BELL),
    ("empty_session_ids", ("--empty-session-id", "--pull-result"), None, ry_pair,
     {"00": 0.75, "01": 0.25}),
    ("malformed_frame_after_login", ("--malformed-frame",), None, bell, BELL),
]


@pytest.fixture(scope="module")
def services(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("scripts")
    started = {}
    try:
        for name, flags, script, _, _ in KINDS:
            started[name] = Emulator(*flags, script=script, tmp_path=tmp)
        yield started
    finally:
        for emulator in started.values():
            emulator.stop()


def test_failures_and_successes_in_turn(services):
    assert wait_tcp_sockets(0) == 0
    calls = {name: 0 for name, *_ in KINDS}
    for round_number in range(ROUNDS):
        for name, _, _, make, expected in KINDS:
            emulator = services[name]
            circuit = make()
            where = "round %d, %s" % (round_number, name)
            if isinstance(expected, dict):
                result = veltor_backends.NMR().execute(capsule(circuit.graph), emulator.options())
                assert result.probabilities == pytest.approx(expected), where
            else:
                with pytest.raises(RuntimeError, match=expected):
                    veltor_backends.NMR().execute(capsule(circuit.graph), emulator.options())
            calls[name] += 1
            assert wait_tcp_sockets(0) == 0, where
    # Each service saw one connection per call: nothing reconnected behind a call.
    for name, count in calls.items():
        assert services[name].wait_connections_opened(count) == count, name
