"""The device drops the connection right after accepting the task, and the state
query after the reconnection is answered with the protocol's reply, which carries
no result: the call ends with a RuntimeError that names the task, never with an
empty or a wrong result. (A file of its own: the retry delay is about 22 seconds.)"""
import pytest

import veltor_backends
from circuit_graphs import bell, capsule
from nmr_emulator import Emulator, check_next_call_succeeds, not_fetched, wait_tcp_sockets


def test_finished_task_without_result_in_the_state_reply():
    circuit = bell()
    dropping = Emulator("--drop-during-task")
    try:
        with pytest.raises(RuntimeError) as raised:
            veltor_backends.NMR().execute(capsule(circuit.graph), dropping.options())
        (push,) = dropping.wait_received("push_task_request")
        assert str(raised.value) == not_fetched(
            push["task_id"], "the service reported it finished but sent no result")
        assert dropping.wait_received("pull_single_task_request")
        assert wait_tcp_sockets(0) == 0
    finally:
        dropping.stop()
    check_next_call_succeeds()
