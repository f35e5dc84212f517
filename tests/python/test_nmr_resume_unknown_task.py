"""After a dropped connection the session is resumed, but the service no longer
knows the task (its state query fails): the call ends at once with a RuntimeError
that names the task. (A file of its own: the retry delay is about 22 seconds.)"""
import pytest

import veltor_backends
from circuit_graphs import bell, capsule
from nmr_emulator import Emulator, not_fetched, wait_tcp_sockets


def test_state_query_fails_after_the_reconnection(tmp_path):
    unknown = {"msg_id": "pull_single_task_response", "return_code": 4,
               "return_message": "Unknown task id", "task_id": "$task_id"}
    emulator = Emulator("--drop-during-task", "--task-delay-ms", "600000",
                        script={"pull_single_task_request": [unknown]}, tmp_path=tmp_path)
    circuit = bell()
    try:
        with pytest.raises(RuntimeError) as raised:
            veltor_backends.NMR().execute(capsule(circuit.graph), emulator.options())
        (push,) = emulator.wait_received("push_task_request")
        assert str(raised.value) == not_fetched(push["task_id"], "the service no longer knows the task")
        # The query was answered before the call ended, and nothing followed it.
        (pull,) = emulator.wait_received("pull_single_task_request")
        assert pull["task_id"] == push["task_id"]
        assert wait_tcp_sockets(0) == 0
        assert emulator.wait_closed(2)
    finally:
        emulator.stop()
