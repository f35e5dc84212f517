"""Memory of BasicSimulator.execute: the peak of a call, and MemoryError instead of
the kernel's out-of-memory kill when a simulation would not fit. Each case runs in a
child interpreter, so that a peak or a limit of one case does not touch the others."""
import os
import subprocess
import sys
import textwrap

TESTS = os.path.dirname(os.path.abspath(__file__))


def run_child(body, env_extra=None, timeout=300):
    code = "import sys\nsys.path.insert(0, %r)\n" % TESTS + body
    env = dict(os.environ, **(env_extra or {}))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


HADAMARDS = textwrap.dedent("""
    import resource
    from circuit_graphs import Circuit, simulate

    def hadamards(n):
        c = Circuit(n, 1)
        c.register("q_0_%d" % n)
        c.register("c_0_1")
        for q in range(n):
            c.gate("H", [q])
        return c

    def rss_kib():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
""")


def test_peak_of_execute_is_the_state_and_the_result():
    # 2^23 amplitudes are 128 MiB. The call may hold the engine's state, its
    # probabilities (half a state) and the Result, whose states are that same vector
    # moved: well under 2.25 states above where the call started.
    out = run_child(HADAMARDS + textwrap.dedent("""
        n = 23
        c = hadamards(n)
        simulate(hadamards(4), mqubits=[0])   # loads everything the call needs
        base = rss_kib()
        r = simulate(c, mqubits=[0])
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        assert sorted(r.probabilities) == ["0", "1"], r.probabilities
        state_kib = (16 << n) // 1024
        print("growth", (peak - base) / state_kib)
    """))
    growth = float(out.split()[-1])
    assert growth < 2.25, "execute peaked at %.2f states above its start" % growth
