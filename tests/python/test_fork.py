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
