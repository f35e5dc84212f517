"""Memory of BasicSimulator.execute: the peak of a call, and MemoryError instead of
the kernel's out-of-memory kill when a simulation would not fit. Each case runs in a
child interpreter, so that a peak or a limit of one case does not touch the others."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from circuit_graphs import printed_circuits

TESTS = os.path.dirname(os.path.abspath(__file__))


def child_code(body):
    """`body` as a program that finds the test support beside this file."""
    return "import sys\nsys.path.insert(0, %r)\n" % TESTS + body


def run_child(body, env_extra=None, timeout=300, argv=(), stderr=False):
    """Runs `body` in a child interpreter; its standard output, or with `stderr` the
    whole CompletedProcess."""
    code = child_code(body)
    env = dict(os.environ, **(env_extra or {}))
    out = subprocess.run([sys.executable, "-c", code, *argv], env=env, capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0, out.stdout + out.stderr
    return out if stderr else out.stdout


HADAMARDS = textwrap.dedent("""
    import resource
    from circuit_graphs import Circuit, hadamards, simulate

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


@pytest.mark.parametrize("value", ["1e10", "8X", "20 GiB", "-1", "0x100"])
def test_a_malformed_memory_figure_is_named(monkeypatch, value):
    # Formerly only the first character was checked: "1e10" read as one byte.
    from circuit_graphs import bell, simulate
    monkeypatch.setenv("VELTOR_AVAILABLE_MEMORY", value)
    with pytest.raises(ValueError) as caught:
        simulate(bell())
    assert 'VELTOR_AVAILABLE_MEMORY is "%s"' % value in str(caught.value)


@pytest.mark.parametrize("value,error", [
    ("8G", None), ("20GiB", None), ("4096K", None), (str(1 << 30), None),
    ("0", 'declaring the register "q_0_2" needs 128 bytes of memory, but only 0 bytes is available'),
    ("100", 'declaring the register "q_0_2" needs 128 bytes of memory, but only 100 bytes is available'),
])
def test_memory_figures_with_units(monkeypatch, value, error):
    from circuit_graphs import assert_simulator_works, bell, simulate
    monkeypatch.setenv("VELTOR_AVAILABLE_MEMORY", value)
    if error is None:
        assert set(simulate(bell()).probabilities) == {"00", "11"}
    else:
        with pytest.raises(MemoryError) as caught:
            simulate(bell())
        assert str(caught.value) == error
    monkeypatch.delenv("VELTOR_AVAILABLE_MEMORY")
    assert_simulator_works()


# Parts of the "parallel" path, built by circuit_graphs.parts: each has its qubit (and
# classical-bit) vertices, H on every qubit, a chain of CNOTs and a rotation on each,
# then one "MEASURE" of its first `measured` qubits, so that the parts' branches split
# at the same step.
PARTS = textwrap.dedent("""
    import json
    from circuit_graphs import parts, simulate

    def reset_peak():
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")

    def status_kib(field):
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))
""")

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("count,qubits,measured,limit_mib", [
    (8, 20, 0, 100),   # a part holds 24 MiB (its state and probabilities): 4 fit at once
    (8, 16, 4, 40),    # 16 branches of 1 MiB after a split at the same step: 2 fit at once
])
def test_parallel_parts_share_the_memory_figure(count, qubits, measured, limit_mib):
    # Each part alone fits. Formerly every part checked the figure alone and all of
    # them ran at once (8 x 24 MiB, 8 x 16.5 MiB); now they take turns within it, and
    # the printed circuits and the result are those of the same call without a limit,
    # which follows in the same child.
    body = PARTS + textwrap.dedent("""
        import os
        c = parts([(%d, %d)] * %d)
        simulate(parts([(2, 1)] * 2), parallel=True)   # loads everything the call needs
        os.environ["VELTOR_AVAILABLE_MEMORY"] = str(%d << 20)
        base = status_kib("VmRSS")
        reset_peak()
        r = simulate(c, parallel=True, print_circuit=True, mqubits=[0, 1, 2])
        print("growth_mib", (status_kib("VmHWM") - base) / 1024, file=sys.stderr)
        print(json.dumps(sorted(r.probabilities.items())), flush=True)
        del os.environ["VELTOR_AVAILABLE_MEMORY"], r
        print("unlimited", flush=True)
        r = simulate(c, parallel=True, print_circuit=True, mqubits=[0, 1, 2])
        print(json.dumps(sorted(r.probabilities.items())), flush=True)
    """) % (qubits, measured, count, limit_mib)
    out = run_child(body, stderr=True)
    limited, unlimited = out.stdout.split("unlimited\n")
    assert limited == unlimited                  # the same circuits printed, the same result
    assert len(json.loads(unlimited.splitlines()[-1])) == 8
    growth = float(out.stderr.split("growth_mib")[1].split()[0])
    # The address sanitizer keeps freed memory aside and adds its own; its figures say
    # nothing about the simulation's.
    if not UNDER_ASAN:
        assert growth < limit_mib + 16, "parts peaked at %.1f MiB over a figure of %d MiB" % (growth, limit_mib)


@pytest.mark.parametrize("sizes,limit_mib,expect", [
    # The leading part alone needs more than the figure: its failure ends the call.
    ([(21, 0), (2, 0)], 40, "MemoryError: simulating a part of 21 qubits and 0 classical bits needs 48.0 MiB"
                            " of memory, but only 40.0 MiB is available"),
    # A later part that cannot fit is dropped, as any failing later part is.
    ([(2, 0), (21, 0)], 40, "probabilities 4"),
    # Parts that fit only one at a time, beside a leading result that is kept until the
    # call ends: whichever order they take, the call ends with the leading result.
    ([(20, 0), (20, 0), (20, 0)], 40, "probabilities 8"),
    ([(17, 3), (18, 2), (16, 4)], 40, "probabilities 8"),
])
def test_parallel_parts_that_do_not_fit(sizes, limit_mib, expect):
    out = run_child(PARTS + textwrap.dedent("""
        from circuit_graphs import assert_simulator_works
        try:
            r = simulate(parts(%r), parallel=True, mqubits=[0, 1, 2])
            print("probabilities", len(r.probabilities))
        except MemoryError as e:
            print("MemoryError:", e)
        assert_simulator_works()
        print("next call ok")
    """) % (sizes,), {"VELTOR_AVAILABLE_MEMORY": str(limit_mib << 20)})
    assert out.split("\n")[:2] == [expect, "next call ok"], out


# A long later part: 20 qubits (24 MiB, so one at a time under 40 MiB) and 60,000 H
# gates built small through nested composite calls. Eight of them in turn take minutes.
LONG_PART = (20, 0, 3000)


@pytest.mark.parametrize("leading,spoil,expect", [
    # Too large for the figure even alone: refused before it starts.
    pytest.param((21, 0), None, "MemoryError: simulating a part of 21 qubits and 0 classical bits needs 48.0 MiB"
                                " of memory, but only 40.0 MiB is available", id="memory"),
    # Cannot be translated: a CNOT on the same qubit twice.
    pytest.param((2, 0), ("CNOT", "qubits", [1, 1]), 'RuntimeError: Gate "CNOT" names the same qubit twice.',
                 id="translation"),
    # Fails in its run: a gate that the engine does not know.
    pytest.param((2, 0), ("H", "name", "Foo"), "RuntimeError: std::exception", id="run"),
])
def test_a_failed_leading_part_stops_the_others(leading, spoil, expect):
    # Formerly the leading part's error came only after every later part had run to
    # its end; now the others are stopped and the error comes at once. The deadline
    # stands for "did not run them all". The next call (shares taken and given back as
    # usual) proves that the stopped parts left none of their shares behind.
    out = run_child(PARTS + textwrap.dedent("""
        spoil = %r
        c = parts([%r] + [%r] * 8)
        if spoil:
            name, attribute, value = spoil
            c.graph.vs.find(name=name)[attribute] = value   # the first such gate lies in the leading part
        try:
            simulate(c, parallel=True, mqubits=[0])
            print("no error")
        except (MemoryError, RuntimeError) as e:
            print("%%s: %%s" %% (type(e).__name__, e))
        r = simulate(parts([(20, 0)] * 2), parallel=True, mqubits=[0, 1, 2])
        print("next call", len(r.probabilities))
    """) % (spoil, leading, LONG_PART), {"VELTOR_AVAILABLE_MEMORY": "40M"}, timeout=60)
    assert out.split("\n")[:2] == [expect, "next call 8"], out


def test_a_failed_leading_part_still_prints_every_circuit():
    # The parts' circuits are printed as they are built, before any of them runs: a
    # leading part that then fails leaves the printed text as a successful call's,
    # which the same call without a figure prints next in the same child.
    body = PARTS + textwrap.dedent("""
        import os
        for figure in ("40M", None):
            if figure:
                os.environ["VELTOR_AVAILABLE_MEMORY"] = figure
            else:
                del os.environ["VELTOR_AVAILABLE_MEMORY"]
            try:
                simulate(parts([(21, 0), (3, 1), (2, 0)]), parallel=True, print_circuit=True, mqubits=[0])
                outcome = "ran"
            except MemoryError:
                outcome = "MemoryError"
            print(outcome, flush=True)
            print("--", flush=True)
    """)
    limited, unlimited = [text.rsplit("\n", 2) for text in run_child(body).split("--\n")[:2]]
    assert (limited[1], unlimited[1]) == ("MemoryError", "ran")
    assert printed_circuits(limited[0]) == printed_circuits(unlimited[0])
    assert [len(layers[0]) for layers in printed_circuits(unlimited[0])] == [21, 3, 2]


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer's shadow (an eighth of every block) and its "
                                       "quarantine of freed blocks are memory that no share counts")
@pytest.mark.parametrize("count,qubits", [
    (8, 23),    # 192 MiB a part: 4 fit in the group at once
    (16, 22),   # 96 MiB a part: 9 fit at once
])
def test_parallel_parts_in_a_memory_cgroup(count, qubits):
    # Every part fits in the group's 1 GiB alone, but not all together: formerly each
    # passed the check on its own and the kernel killed the interpreter. A part's
    # blocks are what the group holds, so the parts have few gates; a figure that
    # ignores the group is killed with them as with whole rounds. The leading part
    # alone follows in the same child.
    from memory_cgroup import run_in_memory_cgroup
    body = PARTS + textwrap.dedent("""
        for count in (int(sys.argv[1]), 1):
            r = simulate(parts([(%d, 0)] * count, few_gates=True), parallel=True, mqubits=[0, 1, 2])
            print(json.dumps(sorted(r.probabilities.items())), flush=True)
            del r
    """) % qubits
    out = run_in_memory_cgroup(1 << 30, [sys.executable, "-c", child_code(body), str(count)], timeout=300)
    # -9 is the kernel's out-of-memory kill.
    assert out.returncode == 0, "exit %d\n%s%s" % (out.returncode, out.stdout, out.stderr)
    # The leading part's result, as a call with that part alone gives it.
    together, alone = out.stdout.splitlines()
    assert together == alone and len(json.loads(alone)) == 2, out.stdout
