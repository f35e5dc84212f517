"""Ctrl-C during the device runner's waits: the call in a child process raises
KeyboardInterrupt at once and closes its connection, in the task wait (which has
no limit) and in the login wait."""
import signal
import time

import pytest

from nmr_emulator import ChildCall, Emulator


@pytest.mark.parametrize("flags, reached", [
    (("--task-delay-ms", "600000"), "push_task_request"),
    (("--no-login-reply",), "user_login_request"),
], ids=["task_wait", "login_wait"])
def test_sigint_raises_keyboard_interrupt_and_closes(flags, reached):
    emulator = Emulator(*flags)
    child = ChildCall(emulator.options())
    try:
        assert emulator.wait_received(reached, timeout=30)
        sent = time.monotonic()
        child.process.send_signal(signal.SIGINT)
        outcome = child.outcome(timeout=30)
        took = time.monotonic() - sent
        assert outcome == "CHILD RAISED KeyboardInterrupt: ", child.output()
        # Signals are looked at every 100 ms; the rest is closing the connection
        # and the interpreter's exit (generous for a loaded machine).
        assert took < 5.0
        assert child.process.returncode == 0
        assert emulator.wait_closed(1)
    finally:
        child.stop()
        emulator.stop()
