"""A service that refuses the login and then drops the session abnormally: the
client library would reconnect about 22 s later, to whatever address was used
last. The failed call stops that, so the next call's service sees only its own
connection and nothing stays connected between calls. (A file of its own: about
25 s of watching.)"""
import time

import pytest

import veltor_backends
from circuit_graphs import bell, capsule
from nmr_emulator import Emulator, tcp_sockets, wait_tcp_sockets

RETRY_DELAY = 22.0


def test_refused_login_leaves_no_reconnection_behind():
    circuit = bell()
    refusing = Emulator("--refuse-login", "--close-code", "1001")
    healthy = Emulator()
    try:
        with pytest.raises(RuntimeError, match="^Login failed!$"):
            veltor_backends.NMR().execute(capsule(circuit.graph), refusing.options())
        failed_at = time.monotonic()
        assert wait_tcp_sockets(0) == 0
        result = veltor_backends.NMR().execute(capsule(circuit.graph), healthy.options())
        assert result.probabilities == pytest.approx({"00": 0.5, "11": 0.5})
        assert wait_tcp_sockets(0) == 0
        # Watch past the moment of the library's first retry.
        while time.monotonic() < failed_at + RETRY_DELAY + 3.0:
            assert tcp_sockets() == 0
            time.sleep(0.2)
        assert healthy.wait_connections_opened(1) == 1
        assert refusing.wait_connections_opened(1) == 1
    finally:
        refusing.stop()
        healthy.stop()
