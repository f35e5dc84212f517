"""The device drops the connection (no close frame) right after accepting the task.
The client library reconnects by itself after its retry delay and logs in again;
the resumed session reports the task's outcome (this service adds the result to
its state reply), and the next call succeeds. (A file of its own: the retry delay is about 22 seconds.)"""
import pytest

import veltor_backends
from circuit_graphs import bell, capsule
from nmr_emulator import Emulator, check_next_call_succeeds


def test_connection_dropped_during_task_then_success():
    circuit = bell()
    dropping = Emulator("--drop-during-task", "--pull-result")
    try:
        # The library reconnects, logs in again with the same session and asks for
        # the task, which the device has finished meanwhile.
        result = veltor_backends.NMR().execute(capsule(circuit.graph), dropping.options())
        assert result.probabilities == pytest.approx({"00": 0.5, "11": 0.5})
        # The runner logged in again on the new connection with the same session.
        first, second = dropping.wait_received("user_login_request", 2)[:2]
        assert "session_id" not in first and second["session_id"] == "***"
    finally:
        dropping.stop()
    check_next_call_succeeds()
