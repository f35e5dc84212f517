"""BasicSimulator.execute under an address-space limit (RLIMIT_AS): every call runs or
raises MemoryError naming what did not fit. Thread stacks are address space too, and a
thread that libgomp or std::async cannot start must neither end the interpreter nor
come out as RuntimeError. Each case runs in a child interpreter that sets the limit
after one small call, so that its outcome cannot touch the other cases."""
import os
import resource
import subprocess
import sys
import textwrap

import pytest

from test_memory_limit import HADAMARDS, UNDER_ASAN, child_code

pytestmark = pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer's shadow takes terabytes of "
                                                   "address space, so no RLIMIT_AS leaves it room")

MIB = 1 << 20
# The default thread stack, which libgomp's threads and the parts' threads take: glibc
# sizes it by the stack limit (ulimit -s; 8 MiB on most systems).
STACK = resource.getrlimit(resource.RLIMIT_STACK)[0]
if STACK == resource.RLIM_INFINITY or not 1 * MIB <= STACK <= 64 * MIB:
    pytest.skip("the default thread stack is glibc's own choice", allow_module_level=True)

LIMITED = HADAMARDS + textwrap.dedent("""
    import sys
    from circuit_graphs import parts

    def limit_address_space(spare):
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + spare, resource.RLIM_INFINITY))

    def threads():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("Threads:"))

    simulate(hadamards(4), mqubits=[0])   # loads everything a call needs
""")


def run_limited(body, spare, threads=8):
    """Runs LIMITED + body in a child with `spare` bytes of address space above what it
    maps when the body starts; returns the child's last line of output. The child must
    end normally: neither libgomp's exit nor a signal nor an uncaught error."""
    code = child_code(LIMITED + textwrap.dedent(body))
    out = subprocess.run([sys.executable, "-c", code, str(spare)], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, OMP_NUM_THREADS=str(threads)))
    assert out.returncode == 0, "spare %.1f MiB: exit %d\n%s%s" % (spare / MIB, out.returncode, out.stdout,
                                                                  out.stderr)
    return out.stdout.strip().splitlines()[-1]


QUBITS = 22
STATE = 16 << QUBITS               # the amplitudes
PEAK = STATE + (8 << QUBITS)       # beside them, the probabilities


SEQUENTIAL = """
    limit_address_space(int(sys.argv[1]))
    try:
        r = simulate(hadamards(%d), mqubits=[0])
        assert sorted(r.probabilities) == ["0", "1"], r.probabilities
        assert all(abs(p - 0.5) < 1e-9 for p in r.probabilities.values()), r.probabilities
        print("ran", threads())
    except MemoryError as e:
        print("MemoryError:", e)
""" % QUBITS


def test_a_state_beside_its_thread_team_runs_or_is_refused():
    # Formerly the state was mapped first and libgomp made its team's threads at the
    # first gate: with room for the state but not for 7 more stacks, the interpreter
    # ended with "Thread creation failed". The rooms step through that window above
    # the state alone and above the whole run (state and probabilities), where the
    # run now starts as many threads as fit beside it.
    rooms = [STATE - STACK] + [STATE + k * STACK for k in range(9)] + [PEAK + k * STACK for k in range(11)]
    outcomes = [(room // MIB, run_limited(SEQUENTIAL, room)) for room in rooms]
    report = "\n".join("%4d MiB: %s" % case for case in outcomes)
    for _, outcome in outcomes:
        assert outcome.startswith("ran ") or outcome.startswith("MemoryError: "), report
        assert "bad_alloc" not in outcome, report   # every refusal says what did not fit
    # Too little for the state, or for the probabilities beside it: refused, by name.
    assert all(o.startswith("MemoryError: a state of %d qubits" % QUBITS) for r, o in outcomes[:1]), report
    assert all(o.startswith("MemoryError: the outcome probabilities") for r, o in outcomes[2:5]), report
    # Room for the run and less than one more stack: it runs on the calling thread
    # alone; with more, with as many threads as fit.
    assert all(o.startswith("ran ") for r, o in outcomes[11:]), report
    assert [o for r, o in outcomes[11:14]] == ["ran 1", "ran 2", "ran 3"], report
    # With room for the run and a whole team, the team is there.
    assert outcomes[-1][1] == "ran 8", report


PARALLEL = """
    sizes = %r
    c = parts(sizes)
    limit_address_space(int(sys.argv[1]))
    try:
        r = simulate(c, parallel=True, mqubits=[0])
        assert sorted(r.probabilities) == ["0", "1"], r.probabilities
        print("ran")
    except MemoryError as e:
        print("MemoryError:", e)
"""


@pytest.mark.parametrize("sizes,spare_mib,spare_stacks,threads,expect", [
    # One thread per part, all started at once, took more stacks than the room held:
    # RuntimeError "Resource temporarily unavailable". Now a call plans how many parts
    # run at once before it starts any thread, and starts workers only where they fit.
    pytest.param([(3, 0)] * 300, 512, 0, 8, "ran", id="300-parts-512MiB"),
    pytest.param([(3, 0)] * 300, 0, 5, 8, "ran", id="300-parts-5-stacks"),
    # Not even one more thread's stack fits: the parts run one after another on the
    # calling thread, which needs none, on 8 threads or 2.
    pytest.param([(3, 0)] * 300, 0, 0.5, 8, "ran", id="300-parts-no-room"),
    pytest.param([(3, 0)] * 3, 0, 0.5, 2, "ran", id="3-parts-2-threads"),
    # The leading part alone does not fit: refused, by name.
    pytest.param([(20, 0)] + [(3, 0)] * 3, 8, 0, 8, "MemoryError: simulating a part of 20 qubits",
                 id="leading-part-too-large"),
])
def test_parallel_parts_start_their_threads_within_the_room(sizes, spare_mib, spare_stacks, threads, expect):
    spare = spare_mib * MIB + int(spare_stacks * STACK)
    assert run_limited(PARALLEL % (sizes,), spare, threads).startswith(expect)


@pytest.mark.parametrize("room_mib", [40, 72, 136, 512])
def test_parallel_parts_never_start_a_team_under_a_limit(room_mib):
    # Two 20-qubit parts (24 MiB each, 16 of them the state) started a team of 4 each
    # on their threads once their states were mapped: in many rooms from 40 to 200 MiB
    # libgomp ended the interpreter. Parts on workers now run on one thread each under
    # a limit, and one after another on the calling thread where no worker fits; the
    # room holds either part alone, so the call runs.
    assert run_limited(PARALLEL % ([(20, 0)] * 2,), room_mib * MIB) == "ran"


CALLING_THREADS = """
    import threading
    c = parts([(3, 0)] * %d)
    simulate(c, parallel=True, mqubits=[0])   # the workers have run once, unlimited
    outcomes, lock = [], threading.Lock()
    go = threading.Event()

    def calls():
        go.wait()
        for _ in range(%d):
            try:
                r = simulate(c, parallel=True, mqubits=[0])
                assert sorted(r.probabilities) == ["0", "1"], r.probabilities
                outcome = "ran"
            except MemoryError as e:
                outcome = "MemoryError"
            except Exception as e:   # anything else is a fault, reported by the parent
                outcome = "%%s: %%s" %% (type(e).__name__, e)
            with lock:
                outcomes.append(outcome)

    callers = [threading.Thread(target=calls) for _ in range(4)]
    for t in callers:
        t.start()
    limit_address_space(int(sys.argv[1]))
    go.set()
    for t in callers:
        t.join()
    print(sorted(set(outcomes)), len(outcomes))
"""


@pytest.mark.parametrize("room_mib", [12, 20, 80])
def test_several_calling_threads_under_a_limit_run(room_mib):
    # Four threads each making "parallel" calls beside the others; their first calls
    # come after the limit. The interpreter ended here now and then: glibc's "cannot
    # allocate memory for thread-local data" (exit 127) at a caller's first throw, or
    # libgomp's "Out of memory allocating 216 bytes" (exit 1) at a part thread's first
    # setting, once the shares had taken every byte of the room. The parts are small
    # and the workers are there already, so every call runs. (The threads start before
    # the limit: a thread's own stack and glibc's data for it are the interpreter's.)
    out = run_limited(CALLING_THREADS % (100, 12), room_mib * MIB)
    outcomes, count = out.rsplit(" ", 1)
    assert int(count) == 48, out
    assert eval(outcomes) == ["ran"], out


SWEEP = PARALLEL % ([(20, 0)] + [(3, 0)] * 200,)


@pytest.mark.parametrize("room_mib,expect", [
    (16, "MemoryError: simulating a part of 20 qubits"),
    (32, "ran"), (48, "ran"), (88, "ran"), (96, "ran"), (136, "ran"), (200, "ran"), (512, "ran"),
])
def test_more_room_never_makes_a_call_fail(room_mib, expect):
    # A 20-qubit part (24 MiB) leading 200 small ones. A part's thread's stack stayed
    # mapped until the launch loop had started every part, and glibc made a malloc
    # arena for a new thread wherever it found room: with more room more parts ran at
    # once, and the leading part then found no room for its probabilities (at 88 MiB,
    # or at 100 MiB one time in three). Now the call plans how many parts run at once
    # before any runs, from the room alone: where the room holds the leading part, the
    # call runs. (The plan itself is swept room by room in the engine's tests.)
    assert run_limited(SWEEP, room_mib * MIB).startswith(expect)
