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


MEASURED = HADAMARDS + textwrap.dedent("""
    def measured(n):
        c = Circuit(n, n)
        c.register("q_0_%d" % n)
        c.register("c_0_%d" % n)
        for q in range(n):
            c.gate("H", [q])
        for q in range(n):
            c.measure([q], [q])
        return c
""")


def test_too_large_a_state_is_a_memory_error_and_the_next_call_works():
    out = run_child(MEASURED + textwrap.dedent("""
        try:
            simulate(hadamards(24))   # 256 MiB of amplitudes
            print("no error")
        except MemoryError as e:
            print("MemoryError:", e)
        r = simulate(measured(3))
        assert sorted(r.probabilities) == ["%03d" % int(bin(i)[2:]) for i in range(8)], r.probabilities
        print("next call ok")
    """), {"VELTOR_AVAILABLE_MEMORY": str(64 << 20)})
    assert "MemoryError: a state of 24 qubits and 1 classical bits needs 256.0 MiB" in out, out
    assert "available" in out and "next call ok" in out, out


def test_a_probability_map_larger_than_memory_is_a_memory_error():
    # 2^20 outcomes of 20 digits: the state is 16 MiB, the map about 128 MiB.
    out = run_child(HADAMARDS + textwrap.dedent("""
        try:
            simulate(hadamards(20))
            print("no error")
        except MemoryError as e:
            print("MemoryError:", e)
        assert sorted(simulate(hadamards(20), mqubits=[0]).probabilities) == ["0", "1"]
        print("next call ok")
    """), {"VELTOR_AVAILABLE_MEMORY": str(64 << 20)})
    assert "MemoryError: the probability map of 1048576 outcomes needs" in out, out
    assert "next call ok" in out, out


def test_measurements_beyond_the_address_space_limit_are_a_memory_error():
    # Measuring all of 13 qubits ends with 8192 branches of 128 KiB (1 GiB); under an
    # address-space limit of 768 MiB above what the interpreter uses, a split is refused
    # before it is tried.
    out = run_child(MEASURED + textwrap.dedent("""
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (768 << 20), resource.RLIM_INFINITY))
        try:
            simulate(measured(13), mqubits=[0])
            print("no error")
        except MemoryError as e:
            print("MemoryError:", e)
        r = simulate(measured(8), mqubits=[0])
        assert sorted(r.probabilities) == ["0", "1"], r.probabilities
        print("next call ok")
    """), {"OMP_NUM_THREADS": "2"})
    assert "MemoryError: measuring qubit" in out and "needs" in out and "available" in out, out
    assert "next call ok" in out, out


def test_a_huge_register_declaration_is_a_memory_error():
    # "cnum" and a declaration of 2^31-1 classical bits are consistent with each other,
    # but mapping every declared id would take over 100 GiB.
    out = run_child(HADAMARDS + textwrap.dedent("""
        import igraph
        g = igraph.Graph(n=3, edges=[(0, 2)], directed=True)
        g["qnum"], g["cnum"] = 1, 2**31 - 1
        g.vs["type"] = [4, 4, 0]
        g.vs["name"] = ["q_0_1", "c_0_2147483647", "H"]
        g.vs["qubits"] = [None, None, [0]]
        g.es["qubit"] = [0]
        c = Circuit(graph=g)
        try:
            simulate(c)
            print("no error")
        except MemoryError as e:
            print("MemoryError:", e)
        assert sorted(simulate(hadamards(2), mqubits=[0]).probabilities) == ["0", "1"]
        print("next call ok")
    """), {"VELTOR_AVAILABLE_MEMORY": str(1 << 30)})
    assert 'MemoryError: declaring the register "c_0_2147483647" needs' in out, out
    assert "next call ok" in out, out
