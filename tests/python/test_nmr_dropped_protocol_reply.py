"""The device drops the connection right after accepting the task, and the state
query after the reconnection is answered with the protocol's reply, which carries
no result: the call ends with a RuntimeError that names the task, never with an
empty or a wrong result. (A file of its own: the retry delay is about 22 seconds.)"""
import pytest

import veltor_backends
from circuit_graphs import bell, capsule
from nmr_emulator import Emulator, wait_tcp_sockets


def test_finished_task_without_result_in_the_state_reply():
    circuit = bell()
    dropping = Emulator("--drop-during-task")
    try:
        with pytest.raises(RuntimeError) as raised:
            veltor_backends.NMR().execute(capsule(circuit.graph), dropping.options())
        (push,) = dropping.wait_received("push_task_request")
        assert str(raised.value) == (
            "The result of task %s could not be fetched after the reconnection: the service "
            "reported it finished but sent no result." % push["task_id"])
        assert dropping.wait_received("pull_single_task_request")
        assert wait_tcp_sockets(0) == 0
    finally:
        dropping.stop()
    # The next call is not disturbed.
    healthy = Emulator()
    try:
        result = veltor_backends.NMR().execute(capsule(circuit.graph), healthy.options())
        assert result.probabilities == pytest.approx({"00": 0.5, "11": 0.5})
        assert healthy.wait_connections_opened(1) == 1
    finally:
        healthy.stop()
