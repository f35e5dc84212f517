"""The device service is killed while the task runs and comes back 5 s later
without the task or the session: the client library reconnects after its retry
delay (about 22 s), the new service does not resume the session, and the call ends
with a RuntimeError naming the task instead of waiting for ever."""
import time

from nmr_emulator import ChildCall, Emulator, not_fetched, unused_port


def test_service_restarted_without_the_task():
    port = unused_port()
    first = Emulator("--port", str(port), "--task-delay-ms", "600000")
    child = ChildCall(first.options())
    second = None
    try:
        (push,) = first.wait_received("push_task_request", timeout=30)
        first.kill()
        time.sleep(5)  # the service is away for a while (the scenario, not a wait for an event)
        second = Emulator("--port", str(port), "--task-delay-ms", "600000")
        outcome = child.outcome(timeout=90)
        assert outcome == "CHILD RAISED RuntimeError: " + not_fetched(
            push["task_id"], "the service did not resume the session"), child.output()
        # The runner logged in on the new service and then closed that connection.
        assert second.wait_received("user_login_request")
        assert second.wait_closed(1)
    finally:
        child.stop()
        first.stop()
        if second is not None:
            second.stop()
