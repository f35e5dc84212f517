"""A service that answers the login only after the runner's 20 s limit and then
closes normally: the timed-out call closes its own connection, so neither the late
reply nor the close reaches the next call, which logs in, pushes after its own
login reply and gets its own result. (A file of its own: about 30 s.)"""
import pytest

import veltor_backends
from circuit_graphs import bell, capsule
from nmr_emulator import Emulator, wait_tcp_sockets


def first_index(lines, prefix, text):
    return next(i for i, line in enumerate(lines) if line.startswith(prefix) and text in line)


def test_late_login_reply_and_close_reach_no_later_call():
    circuit = bell()
    # The late reply and the close come at 23.5 s, while the second call waits for
    # its task (its login is answered after 1.5 s, its task ends 4 s later).
    late = Emulator("--login-delay-ms", "23500", "--close-code", "1000")
    slow = Emulator("--login-delay-ms", "1500", "--task-delay-ms", "4000")
    try:
        with pytest.raises(RuntimeError, match="^Login timeout!$"):
            veltor_backends.NMR().execute(capsule(circuit.graph), late.options())
        # Closed by the call itself, well before the service would close it.
        assert wait_tcp_sockets(0, timeout=2.0) == 0
        assert late.wait_closed(1, timeout=2.0)

        result = veltor_backends.NMR().execute(capsule(circuit.graph), slow.options())
        assert result.probabilities == pytest.approx({"00": 0.5, "11": 0.5})
        assert slow.wait_received("push_task_request")
        lines = slow.log()
        assert (first_index(lines, "-> ", '"user_login_response"') <
                first_index(lines, "<- ", '"push_task_request"'))
        assert wait_tcp_sockets(0) == 0
        # The late service never got to answer on the connection of the first call.
        assert not any(line.startswith("-> ") for line in late.log())
    finally:
        late.stop()
        slow.stop()
