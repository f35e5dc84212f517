"""Simulations in processes forked after the parent ran the engine's thread team, as
multiprocessing's "fork" start method makes them."""
import os
import subprocess
import sys
import textwrap

# Runs in a fresh interpreter so that the parent surely has a team of several threads
# (OMP_NUM_THREADS=4, also on a small machine) before it forks.
SCRIPT = textwrap.dedent("""
    import multiprocessing
    import sys
    sys.path.insert(0, {tests!r})
    from circuit_graphs import Circuit, simulate

    def ghz(n):
        c = Circuit(n, 1)
        c.register("q_0_%d" % n)
        r = c.register("c_0_1")
        # Qubit and classical-bit vertices, which size the part on the "parallel" path.
        for t in [5] * n + [6]:
            c.edge(r, c.vertex(type=t))
        c.gate("H", [0])
        for q in range(1, n):
            c.gate("CNOT", [q - 1, q])
        return c

    def run(args):
        n, parallel = args
        r = simulate(ghz(n), parallel=parallel, mqubits=[0, n - 1])
        return sorted(r.probabilities.items())

    if __name__ == "__main__":
        expected = run((16, False))  # starts the thread team in the parent
        assert [k for k, _ in expected] == ["00", "11"], expected
        expected_parallel = run((16, True))
        ctx = multiprocessing.get_context("fork")
        with ctx.Pool(2) as pool:
            got = pool.map_async(run, [(16, False), (15, False), (16, True)]).get(timeout=120)
        assert got[0] == expected and got[2] == expected_parallel, got
        assert [k for k, _ in got[1]] == ["00", "11"], got
        print("forked children ok")
""")


def test_pool_with_fork_after_parallel_run(tmp_path):
    script = tmp_path / "fork_pool.py"
    script.write_text(SCRIPT.format(tests=os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, OMP_NUM_THREADS="4")
    try:
        out = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True,
                             timeout=180)
    except subprocess.TimeoutExpired:
        raise AssertionError("a forked child hung in the engine's thread team")
    assert out.returncode == 0, out.stderr
    assert "forked children ok" in out.stdout


# A signal handler that forks while a "parallel" call waits for a part's share; the
# child simulates once more and ends. {tests} is this directory.
FORK_IN_HANDLER = textwrap.dedent("""
    import os, signal, sys, time
    sys.path.insert(0, {tests!r})
    import veltor_backends   # loaded before any alarm: a handler must not meet it half made
    from circuit_graphs import parts, simulate

    class Forked(Exception):
        pass

    def handler(signum, frame):
        pid = os.fork()
        if pid == 0:
            # The parent's running part holds 24 MiB of the 40 MiB: had the child
            # kept that share, this part would wait for ever for it to come back.
            try:
                r = simulate(parts([(20, 0)]), parallel=True, mqubits=[0])
                os._exit(0 if sorted(r.probabilities) == ["0", "1"] else 2)
            except BaseException:
                os._exit(3)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                raise Forked("child exit %d" % os.waitstatus_to_exitcode(status))
            time.sleep(0.02)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise Forked("child hung")

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 1.0)
    try:
        # Two long parts of 24 MiB each within 40 MiB: the second waits for the first.
        simulate(parts([(20, 0, 30000)] * 2), parallel=True, mqubits=[0])
        print("the call ended before the alarm")
    except Forked as e:
        print(e)
""")


def test_a_child_forked_during_a_parallel_call_has_shares_of_its_own():
    env = dict(os.environ, VELTOR_AVAILABLE_MEMORY="40M", OMP_NUM_THREADS="4")
    out = subprocess.run([sys.executable, "-c", FORK_IN_HANDLER.format(tests=os.path.dirname(os.path.abspath(__file__)))],
                         env=env, capture_output=True, text=True, timeout=240)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip() == "child exit 0", out.stdout + out.stderr
