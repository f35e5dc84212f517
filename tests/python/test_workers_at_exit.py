"""The interpreter ends cleanly while the simulator's worker threads are alive: after a
"parallel" call, after Ctrl-C in one, and from a program that leaves its own threads
making such calls when it ends."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = textwrap.dedent("""
    import sys, threading
    sys.path.insert(0, {here!r})
    import veltor_backends   # loaded before the parent's signal can come
    from circuit_graphs import parts, simulate
""").format(here=HERE)

ENDINGS = {
    # The workers wait for work when the interpreter ends.
    "after-a-call": ("""
        simulate(parts([(3, 0)] * 50), parallel=True, mqubits=[0])
        print("CHILD READY", flush=True)
    """, 0),
    # Ctrl-C stops the parts, and the KeyboardInterrupt ends the program.
    "after-ctrl-c": ("""
        simulate(parts([(3, 0)] * 50), parallel=True, mqubits=[0])
        c = parts([(18, 0, 20000)] * 4)
        print("CHILD READY", flush=True)
        simulate(c, parallel=True, mqubits=[0])
    """, -signal.SIGINT),
    # Daemon threads still in long calls, and threads that are never joined.
    "threads-left-running": ("""
        c = parts([(14, 0, 200)] * 6)
        def calls(count):
            for _ in range(count):
                simulate(c, parallel=True, mqubits=[0])
        for _ in range(2):
            threading.Thread(target=calls, args=(10 ** 6,), daemon=True).start()
        threading.Thread(target=calls, args=(3,)).start()   # never joined by the program
        simulate(c, parallel=True, mqubits=[0])
        print("CHILD READY", flush=True)
    """, 0),
}


@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_the_interpreter_ends_cleanly_with_workers_alive(ending):
    body, expected = ENDINGS[ending]
    child = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        assert child.stdout.readline().strip() == "CHILD READY"
        if expected == -signal.SIGINT:
            child.send_signal(signal.SIGINT)
        # A hang at exit would wait here; the limit is generous for a loaded machine
        # under a sanitizer.
        _, err = child.communicate(timeout=120)
        assert child.returncode == expected, err
        if expected == -signal.SIGINT:
            assert "KeyboardInterrupt" in err, err
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
