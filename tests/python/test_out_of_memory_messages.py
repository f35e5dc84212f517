"""What the caller sees when memory runs out with no room to spare under an address-space
limit (RLIMIT_AS): a MemoryError that says what was being done, whichever allocation
failed (igraph's, the C++ library's or the interpreter's), never a RuntimeError, a
TypeError or a MemoryError whose whole message is "std::bad_alloc". Each case runs in
a child interpreter that tries a few rooms near zero, raising its limit again after
each try."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from test_memory_limit import UNDER_ASAN, child_code

pytestmark = pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer's shadow takes terabytes of "
                                                   "address space, so no RLIMIT_AS leaves it room")

KIB = 1 << 10
MIB = 1 << 20

TRIES = textwrap.dedent("""
    import json
    import resource
    from circuit_graphs import Circuit, assert_simulator_works, bell, parts, simulate, sweeps

    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024

    def attempt(action, room):
        \"\"\"action() with `room` bytes of address space above what the process maps:
        "ran", or the exception's type and message.\"\"\"
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + room, resource.RLIM_INFINITY))
        try:
            action()
            return "ran"
        except Exception as e:
            return "%s: %s" % (type(e).__name__, e)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    simulate(bell())   # loads everything a call needs
""")


def run_tries(body, threads=8):
    """Runs TRIES + body in a child; returns the JSON list that its last line prints.
    The child must end normally: a call that fails for want of memory leaves the
    interpreter working."""
    code = child_code(TRIES + textwrap.dedent(body))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, OMP_NUM_THREADS=str(threads)))
    assert out.returncode == 0, "exit %d\n%s%s" % (out.returncode, out.stdout, out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def assert_named_memory_errors(outcomes):
    """Every outcome ran or is a MemoryError with a text that says more than
    "std::bad_alloc"; at least one is a MemoryError, or the rooms tried were not tight.
    Which of the rooms run depends on the machine: the address space that the
    interpreter's libraries, glibc's arenas and the threads' stacks (sized by
    ulimit -s) take beside the call, so no room is held to one outcome."""
    report = "\n".join("%s: %s" % (case, outcome) for case, outcome in outcomes)
    for _, outcome in outcomes:
        assert outcome == "ran" or outcome.startswith("MemoryError: "), report
        assert "bad_alloc" not in outcome and outcome != "MemoryError: ", report
    assert any(outcome != "ran" for _, outcome in outcomes), report
    return report


ROOMS = [0, 64 * KIB, 256 * KIB, 1 * MIB]

CALLS = """
    calls = %s
    outcomes = []
    for label, make, options in calls:
        c = make()
        for room in %r:
            outcomes.append(("%%s, %%d KiB" %% (label, room // 1024), attempt(lambda: simulate(c, **options), room)))
        del c
    assert_simulator_works()
    print(json.dumps(outcomes))
"""

SEQUENTIAL = """[("sweeps of %d qubits" % n, lambda n=n: sweeps(n, 100, qubit_vertices=True), {"mqubits": [0]})
                 for n in (18, 20, 24)]"""
PARALLEL = """[("parallel %d + 200 x 3 qubits" % n, lambda n=n: parts([(n, 0)] + [(3, 0)] * 200),
                 {"parallel": True, "mqubits": [0]}) for n in (18, 20, 24)]"""


@pytest.mark.parametrize("calls,threads", [
    # Formerly a bare "std::bad_alloc" from building the circuit's gate table.
    pytest.param(SEQUENTIAL, 8, id="sequential"),
    # Formerly RuntimeError "Error at src/core/vector.c:146 : Cannot initialize
    # vector. - Out of memory" from igraph while the graph was read, or a bare
    # "std::bad_alloc", on any number of threads.
    pytest.param(PARALLEL, 1, id="parallel-1-thread"),
    pytest.param(PARALLEL, 8, id="parallel-8-threads"),
    pytest.param(PARALLEL, 16, id="parallel-16-threads"),
])
def test_calls_with_no_room_raise_named_memory_errors(calls, threads):
    assert_named_memory_errors(run_tries(CALLS % (calls, ROOMS), threads))


def test_result_members_under_no_room_raise_memory_errors():
    # 2^16 outcomes, 4 shots each. Reading a member copies it into new Python objects:
    # where the interpreter could not make an element, pybind11 raised TypeError
    # "Unable to convert function return value"; where the C++ copy before it failed,
    # a bare "std::bad_alloc"; where the interpreter could not make the list, RuntimeError.
    # The rooms run from none to more than the copies need.
    outcomes = run_tries("""
        n = 16
        c = Circuit(n, 0)
        c.register("q_0_%d" % n)
        for q in range(n):
            c.gate("H", [q])
        r = simulate(c, shots=4 << n)
        members = [("probabilities", lambda: r.probabilities), ("states", lambda: r.states),
                   ("counts", lambda: r.counts), ("get_random_reading", r.get_random_reading)]
        outcomes = [("%s, %d KiB" % (name, room // 1024), attempt(read, room))
                    for room in [k * 1024 * 1024 for k in range(17)] for name, read in members]
        # The members are whole once there is room again.
        assert len(r.probabilities) == 1 << n and len(r.states) == 1 << n, "members lost"
        assert set(r.counts.values()) == {4}, "counts lost"
        print(json.dumps(outcomes))
    """)
    report = assert_named_memory_errors(outcomes)
    # Every member was read whole somewhere in the sweep, so the rooms reach past it.
    for name in ("probabilities", "states", "counts"):
        assert any(case.startswith(name) and outcome == "ran" for case, outcome in outcomes), report
