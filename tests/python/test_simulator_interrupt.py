"""Ctrl-C during a long simulation: the call raises KeyboardInterrupt within moments
instead of running to its end, on both paths, and the next call in the same
interpreter works."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# A child that runs one long simulation, reports when it is about to start, and
# reports how the call ended and that the next call works. {circuit} builds it.
CHILD = textwrap.dedent("""
    import sys
    sys.path.insert(0, {here!r})
    import veltor_backends   # loaded before the parent's signal can come
    from circuit_graphs import assert_simulator_works, parts, simulate, sweeps

    c = {circuit}
    print("CHILD READY", flush=True)
    try:
        simulate(c, parallel=sys.argv[1] == "parallel", mqubits=[0])
        print("CHILD FINISHED", flush=True)
    except KeyboardInterrupt:
        print("CHILD INTERRUPTED", flush=True)
    assert_simulator_works()
    print("CHILD NEXT CALL OK", flush=True)
""")


def interrupt_child(circuit, path, delay, env_extra=None):
    """Sends SIGINT to a child simulating `circuit` on `path`, `delay` seconds after it
    is ready (the scenario, not a wait for an event), and checks that the call was
    interrupted and the next one works."""
    code = CHILD.format(here=HERE, circuit=circuit)
    child = subprocess.Popen([sys.executable, "-c", code, path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, text=True, env=dict(os.environ, **(env_extra or {})))
    try:
        assert child.stdout.readline().strip() == "CHILD READY"
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        # Without the signal the run would take minutes; the limit is generous for a
        # loaded machine under a sanitizer.
        output, _ = child.communicate(timeout=60)
        assert output.split("\n")[:2] == ["CHILD INTERRUPTED", "CHILD NEXT CALL OK"], output
        assert child.returncode == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.parametrize("path", ["sequential", "parallel"])
def test_sigint_ends_a_long_simulation(path):
    # 220,000 H gates on 22 qubits, built small through nested composite calls:
    # uninterrupted it runs for minutes on any machine. The signal comes during the
    # translation or the run.
    interrupt_child("sweeps(22, 10000, qubit_vertices=True)", path, 1.0)


def test_sigint_ends_parts_that_take_turns_on_the_calling_thread():
    # Two parts of 24 MiB within 40 MiB run one after another on the calling thread,
    # for minutes each; Ctrl-C must end them as it ends parts on workers.
    interrupt_child("parts([(20, 0, 30000)] * 2)", "parallel", 2.0, {"VELTOR_AVAILABLE_MEMORY": "40M"})


def test_a_parallel_call_in_a_signal_handler_does_not_wait_for_the_call_it_interrupts():
    # Two long parts of 24 MiB run side by side on workers within 60 MiB; a signal
    # handler then makes a "parallel" call whose 12 MiB part does not fit in what they
    # left. The outer call's claim goes back only once the handler has returned, so
    # the inner call must not wait for it: it raises MemoryError at once.
    child = textwrap.dedent("""
        import signal, sys
        sys.path.insert(0, {here!r})
        import veltor_backends   # loaded before any alarm: a handler must not meet it half made
        from circuit_graphs import parts, simulate

        outer, inner = parts([(20, 0, 30000)] * 2), parts([(19, 0)])
        seen = []

        def handler(signum, frame):
            try:
                simulate(inner, parallel=True)
                seen.append("ran")
            except MemoryError as e:
                seen.append("MemoryError: %s" % e)
            raise TimeoutError("alarm")

        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 1.0)
        try:
            simulate(outer, parallel=True, mqubits=[0])
        except TimeoutError:
            pass
        print(seen)
    """).format(here=HERE)
    out = subprocess.run([sys.executable, "-c", child], env=dict(os.environ, VELTOR_AVAILABLE_MEMORY="60M",
                                                                 OMP_NUM_THREADS="2"),
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("['MemoryError: simulating a part of 19 qubits"), out.stdout


def test_signal_handler_that_simulates_and_raises():
    # A handler runs inside the engine's check, so it may itself call execute; what
    # it raises ends the long run and reaches the caller.
    import veltor_backends  # noqa: F401 -- loaded before any alarm: a handler must not meet it half made
    from circuit_graphs import assert_simulator_works, bell, simulate, sweeps
    c = sweeps(20, 2000)  # 40,000 gates: many seconds uninterrupted

    inner = []

    def handler(signum, frame):
        inner.append(simulate(bell()).probabilities)
        if len(inner) == 3:
            raise TimeoutError("third alarm")

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1, 0.1)
        with pytest.raises(TimeoutError, match="third alarm"):
            simulate(c, mqubits=[0])
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # Each alarm ran its handler during the run, not once after it.
    assert len(inner) == 3 and all(set(p) == {"00", "11"} for p in inner)
    assert_simulator_works()


def test_a_call_inside_a_signal_handler_keeps_the_outer_phase_trace():
    # With VELTOR_TRACE_PHASES each call writes one line per phase to standard error.
    # A call made by a signal handler during another has a trace of its own; formerly
    # it switched the outer call's trace off when it ended.
    child = textwrap.dedent("""
        import signal, sys
        sys.path.insert(0, {here!r})
        import veltor_backends   # loaded before any alarm: a handler must not meet it half made
        from circuit_graphs import bell, simulate, sweeps

        c = sweeps(16, 2000)   # 32,000 gates: long enough for the alarm to come during the run
        inner = []
        signal.signal(signal.SIGALRM, lambda signum, frame: inner.append(simulate(bell()).probabilities))
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        simulate(c, mqubits=[0])
        signal.setitimer(signal.ITIMER_REAL, 0)
        print("inner calls", len(inner))
    """).format(here=HERE)
    out = subprocess.run([sys.executable, "-c", child], env=dict(os.environ, VELTOR_TRACE_PHASES="1"),
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[0] == "inner calls 1", out.stdout
    phases = [line.split()[1] for line in out.stderr.splitlines() if line.startswith("veltor-phase ")]
    assert sorted(phases) == sorted(["translate", "simulate", "extract", "options", "pack", "result"] * 2), phases
    assert phases[-5:] == ["simulate", "extract", "options", "pack", "result"], phases
