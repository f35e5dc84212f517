"""A "parallel" call that waits for another call's memory claim lets go of the
interpreter meanwhile: a signal handler that lets a second thread in during a long
call must not leave both calls stuck for good. The calls run in a child interpreter
with a deadline, since the failure is a hang."""
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Two 20-qubit parts take 2 x 24 MiB (state and probabilities) of the 64 MiB; a third
# such part fits alone but not beside them, so the later call has to wait for the
# first call's claim. The first call's leading part is cheap and its other part long:
# the claim stands for seconds, and the result (the leading part's) has a cheap
# reference, the same circuit run without "parallel" once both calls are done.
CHILD = textwrap.dedent("""
    import signal, sys, threading, time
    sys.path.insert(0, {here!r})
    import veltor_backends   # loaded before any alarm: a handler must not meet it half made
    from circuit_graphs import parts, simulate

    long_call = parts([(20, 0), (20, 0, 250)])
    short_call = parts([(20, 0)])
    results = {{}}
    asleep = threading.Event()

    def run_short():
        asleep.set()
        # The sleep is the scenario, not a wait for an event: the thread wakes during
        # the long call, which holds the interpreter lock, and gets the lock when the
        # alarm's handler runs; its call then has to wait for the long call's claim.
        time.sleep(0.3)
        results["short"] = simulate(short_call, parallel=True, mqubits=[0]).probabilities

    # A handler that does nothing still needs the interpreter on the main thread.
    signal.signal(signal.SIGALRM, lambda signum, frame: None)
    other = threading.Thread(target=run_short)
    other.start()
    assert asleep.wait(60), "the second thread never started"
    signal.setitimer(signal.ITIMER_REAL, 0.6)
    results["long"] = simulate(long_call, parallel=True, mqubits=[0]).probabilities
    other.join()

    reference = parts([(20, 0)])
    reference.graph["qnum"] = 20
    expected = simulate(reference, mqubits=[0]).probabilities
    assert results["long"] == expected, (results, expected)
    assert results["short"] == expected, (results, expected)
    print("BOTH CALLS RAN", flush=True)
""")


def test_a_call_waiting_on_another_thread_lets_a_signal_handler_run():
    code = CHILD.format(here=HERE)
    env = dict(os.environ, VELTOR_AVAILABLE_MEMORY="64M")
    child = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        # A few seconds when it works; the limit is generous for a loaded machine
        # under a sanitizer, since the fault is a hang forever.
        out, err = child.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail("the calls hung: no end within 120 s\n%s%s" % (out, err))
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, out + err
    assert out.strip() == "BOTH CALLS RAN", out + err
