"""No device service at all: the call ends with "Login timeout!" after the login
wait of about 20 seconds, and the next call to a working service succeeds.
(A file of its own so that its wait runs beside the other tests.)"""
import time

import pytest

import veltor_backends
from circuit_graphs import bell, capsule
from nmr_emulator import Emulator, unused_port, wait_tcp_sockets


def test_login_timeout_then_success(capfd):
    circuit = bell()
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^Login timeout!$"):
        veltor_backends.NMR().execute(capsule(circuit.graph),
                                      {"ip": "127.0.0.1", "port": unused_port(),
                                       "password": "hidden-pw"})
    waited = time.monotonic() - started
    # The wait is the runner's login limit, not an early give-up of the connection.
    assert waited >= 19.0
    out, err = capfd.readouterr()
    assert "Login timeout!\n" in err
    assert "hidden-pw" not in out + err
    # No connection, and no retry counting down towards the next call's address.
    assert wait_tcp_sockets(0) == 0

    emulator = Emulator()
    try:
        result = veltor_backends.NMR().execute(capsule(circuit.graph), emulator.options())
        assert result.probabilities == pytest.approx({"00": 0.5, "11": 0.5})
        assert wait_tcp_sockets(0) == 0
        assert emulator.wait_connections_opened(1) == 1
    finally:
        emulator.stop()
