"""Memory of the "parallel" path's parts goes back when they end: parts of mixed sizes
neither push the process past the memory figure nor leave it holding their memory."""
import json
import os
import sys
import textwrap

import pytest

from circuit_graphs import printed_circuits
from test_memory_limit import HADAMARDS, PARTS, UNDER_ASAN, child_code, run_child

# Anonymous memory that a call may leave behind: its result, the allocator's small
# blocks and up to 16 MiB of freed blocks kept for reuse. The parts' states alone are
# tens of MiB each.
RETAINED_MIB = 32
# Where large blocks get no huge pages, the most of them kept for reuse.
KEPT_LARGE_MIB = 64


# One H on a state of n qubits: every amplitude is written, so its blocks are those of
# hadamards(n), at a fraction of the gates' time.
ONE_H = HADAMARDS + textwrap.dedent("""
    def one_h(n):
        c = Circuit(n, 1)
        c.register("q_0_%d" % n)
        c.register("c_0_1")
        c.gate("H", [0])
        return c
""")


def kernel_huge_pages():
    """Whether large blocks get huge pages where VELTOR_STATE_HUGE_PAGES leaves it to
    the kernel: its transparent huge-page setting, as the engine reads it."""
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            setting = f.read()
    except OSError:
        return False
    return "[always]" in setting or "[madvise]" in setting


def leftover(stderr, what):
    """Every figure that the child wrote after `what` on its standard error."""
    return [float(line.split()[1]) for line in stderr.splitlines() if line.startswith(what + " ")]


# Mixed parts of about 70 MiB at their peak (a state per branch and the
# probabilities): 20 qubits with 2 measured, 19 with 3, each split by its measurement
# and then an X conditioned on classical bit 0. Only the blocks matter here, so the
# parts have few gates: their memory is that of parts with whole rounds, at a tenth
# of the time. argv: the sizes (JSON), calls. After the calls, the leading part alone.
MIXED = PARTS + textwrap.dedent("""
    sizes = [tuple(s) for s in json.loads(sys.argv[1])]
    c = parts(sizes, conditioned_x=True, few_gates=True)
    simulate(parts([(2, 1)] * 2), parallel=True)   # loads everything the call needs
    base = status_kib("RssAnon")
    for _ in range(int(sys.argv[2])):
        r = simulate(c, parallel=True, mqubits=[0, 1, 2])
        print(json.dumps(sorted(r.probabilities.items())), flush=True)
        print("retained_mib", (status_kib("RssAnon") - base) / 1024, file=sys.stderr, flush=True)
    alone = simulate(parts(sizes[:1], conditioned_x=True, few_gates=True), parallel=True, mqubits=[0, 1, 2])
    print("alone", json.dumps(sorted(alone.probabilities.items())), flush=True)
""")


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer's shadow (an eighth of every block) and its "
                                       "quarantine of freed blocks are memory that no share counts")
@pytest.mark.parametrize("huge_pages", ["1", "0"])
def test_mixed_parallel_parts_in_a_memory_cgroup_give_their_memory_back(huge_pages):
    # 60 parts take turns within the group's 1 GiB, which they fill to 700 MiB and
    # more at their peak. Formerly the threads' heaps kept freed states and
    # fragmented between sizes: the group filled up, the kernel killed the interpreter
    # in about half the runs of parts with whole rounds of gates, and every call left
    # 150 to 350 MiB behind. Three calls in a row: none may be killed or leave its
    # parts' memory beyond what is kept for reuse.
    from memory_cgroup import run_in_memory_cgroup
    calls = 3
    out = run_in_memory_cgroup(1 << 30, [sys.executable, "-c", child_code(MIXED),
                                         json.dumps([(20, 2), (19, 3)] * 30), str(calls)], timeout=300,
                               env=dict(os.environ, VELTOR_STATE_HUGE_PAGES=huge_pages))
    # -9 is the kernel's out-of-memory kill.
    assert out.returncode == 0, "exit %d\n%s%s" % (out.returncode, out.stdout, out.stderr)
    # Each call gives the leading part's result, as that part alone does.
    *results, alone = out.stdout.splitlines()
    assert alone.startswith("alone ") and len(json.loads(alone.split(" ", 1)[1])) == 4, out.stdout
    assert results == [alone.split(" ", 1)[1]] * calls, out.stdout
    retained = leftover(out.stderr, "retained_mib")
    kept = 0 if huge_pages == "1" else KEPT_LARGE_MIB
    assert len(retained) == calls and max(retained) < RETAINED_MIB + kept, \
        "MiB left behind after each call: %s" % retained


@pytest.mark.parametrize("huge_pages", ["1", "0"])
def test_mixed_parallel_parts_stay_within_the_memory_figure(huge_pages):
    # 16 parts of 32 to 40 MiB, at most three at once within 120 MiB. Formerly the
    # freed states stayed in the threads' heaps, where parts of other sizes could not
    # reuse them all, and the process peaked 160 to 270 MiB above its start. Without
    # huge pages, freed large blocks are kept for reuse too, and count against the
    # figure beside the parts' shares. The same call without a figure follows in the
    # same child, as the reference for the printed circuits and the result.
    body = PARTS + textwrap.dedent("""
        import os
        c = parts([(20, 1), (17, 4), (19, 2), (16, 5)] * 4, few_gates=True)
        simulate(parts([(2, 1)] * 2), parallel=True)   # loads everything the call needs
        os.environ["VELTOR_AVAILABLE_MEMORY"] = "120M"
        base = status_kib("VmRSS")
        reset_peak()
        r = simulate(c, parallel=True, print_circuit=True, mqubits=[0, 1, 2])
        print("growth_mib", (status_kib("VmHWM") - base) / 1024, file=sys.stderr)
        print("retained_mib", (status_kib("VmRSS") - base) / 1024, file=sys.stderr)
        print(json.dumps(sorted(r.probabilities.items())), flush=True)
        del os.environ["VELTOR_AVAILABLE_MEMORY"], r
        print("unlimited", flush=True)
        r = simulate(c, parallel=True, print_circuit=True, mqubits=[0, 1, 2])
        print(json.dumps(sorted(r.probabilities.items())), flush=True)
    """)
    out = run_child(body, {"VELTOR_STATE_HUGE_PAGES": huge_pages}, stderr=True)
    limited, unlimited = out.stdout.split("unlimited\n")
    assert limited == unlimited                  # the same circuits printed, the same result
    assert len(printed_circuits(unlimited.rsplit("\n", 2)[0])) == 16
    assert len(json.loads(unlimited.splitlines()[-1])) == 2   # the leading part's measured qubit
    # The address sanitizer keeps freed memory aside and adds its own; its figures say
    # nothing about the simulation's.
    if not UNDER_ASAN:
        [growth], [retained] = leftover(out.stderr, "growth_mib"), leftover(out.stderr, "retained_mib")
        assert growth < 120 + 16, "parts peaked at %.1f MiB over a figure of 120 MiB" % growth
        kept = 0 if huge_pages == "1" else KEPT_LARGE_MIB
        assert retained < RETAINED_MIB + kept, "%.1f MiB left behind after the call" % retained


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer's allocator maps and faults in blocks of its own")
def test_repeated_calls_without_huge_pages_reuse_their_blocks():
    # Where large blocks get no huge pages, faulting their 4 KiB pages in costs more
    # than the gates of a mid-size call. A 20-qubit call with 2 measured qubits holds
    # 72 MiB (four 16 MiB branch states, 8 MiB of probabilities): formerly each call
    # mapped and faulted them in afresh, 18,432 pages; now the blocks that the last
    # call freed serve the next, up to what is kept.
    body = PARTS + textwrap.dedent("""
        import resource
        def faults():
            return resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        c = parts([(20, 2)], conditioned_x=True, few_gates=True)
        c.graph["qnum"], c.graph["cnum"] = 20, 2     # what the sequential path reads
        simulate(parts([(2, 1)] * 2), parallel=True)   # loads everything the call needs
        base = status_kib("RssAnon")
        first = faults()
        simulate(c, mqubits=[0, 1, 2])
        later = faults()
        for _ in range(3):
            r = simulate(c, mqubits=[0, 1, 2])
        print("faults", later - first, (faults() - later) / 3)
        print("retained_mib", (status_kib("RssAnon") - base) / 1024)
    """)
    out = run_child(body, {"VELTOR_STATE_HUGE_PAGES": "0"}).split()
    first_call, per_later_call, retained = float(out[1]), float(out[2]), float(out[4])
    assert per_later_call < 9216, "later calls faulted in %d pages each (the first %d)" % (per_later_call, first_call)
    assert retained < RETAINED_MIB + KEPT_LARGE_MIB, "%.1f MiB left behind" % retained


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer's allocator maps and keeps blocks of its own")
def test_kept_blocks_give_way_to_the_program_in_a_memory_cgroup():
    # Without huge pages a 22-qubit call leaves its 64 MiB state kept for reuse. The
    # program then takes all that the group had left before the call, less a margin:
    # formerly the kernel could not take the kept pages back and killed the process;
    # they are lazily freed now, so it reclaims them first.
    from memory_cgroup import run_in_memory_cgroup
    body = ONE_H + textwrap.dedent("""
        from memory_cgroup import group_figures
        simulate(hadamards(4), mqubits=[0])   # loads everything the call needs
        before = group_figures()
        simulate(one_h(22), mqubits=[0])
        after = group_figures()
        print("kept_mib", (after.usage - before.usage) / 2**20, flush=True)
        size = before.limit - before.usage - (24 << 20)
        block = b"\\x01" * size              # every page written
        print("program_mib", len(block) >> 20, flush=True)
    """)
    out = run_in_memory_cgroup(400 << 20, [sys.executable, "-c", child_code(body)], timeout=120,
                               env=dict(os.environ, VELTOR_STATE_HUGE_PAGES="0"))
    # -9 is the kernel's out-of-memory kill.
    assert out.returncode == 0, "exit %d\n%s%s" % (out.returncode, out.stdout, out.stderr)
    kept, program = leftover(out.stdout, "kept_mib"), leftover(out.stdout, "program_mib")
    assert kept and kept[0] >= 32, "the call left %s MiB in the group: nothing kept to give way" % kept
    assert program and program[0] > 300


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer's allocator maps and keeps blocks of its own")
# (huge pages, MiB under the call's need that the group is filled to). Without huge
# pages the kept blocks make up the room; with them (as the kernel sets them) few are
# kept, and the group is left just over the need: what the call takes beside its
# checked steps (page tables, a huge page at a block's end) must not be the kill.
@pytest.mark.parametrize("huge_pages, margin_mib", [("0", 3), ("0", 10), (None, -2), (None, -3)])
def test_a_call_that_needs_the_room_of_kept_blocks_gets_it_in_a_memory_cgroup(huge_pages, margin_mib):
    # Without huge pages a 20-qubit call leaves 24 MiB kept for reuse, eager where
    # memory is plentiful, and the figure counts them as room. The program then fills
    # the group to `margin_mib` under what a 23-qubit call takes (its state and
    # probabilities). The call fits only once the kept blocks give way: formerly
    # nothing made them do so before it took its memory, and the kernel, finding
    # nothing to reclaim, killed the process.
    from memory_cgroup import run_in_memory_cgroup
    body = ONE_H + textwrap.dedent("""
        from memory_cgroup import group_figures
        simulate(hadamards(4), mqubits=[0])   # loads everything the call needs
        before = group_figures()
        r = simulate(one_h(20), mqubits=[0])
        del r
        after = group_figures()
        print("kept_mib", (after.usage - before.usage) / 2**20, flush=True)
        peak = (16 << 23) * 3 // 2
        room = after.limit - after.usage + after.file
        left = peak - (int(sys.argv[1]) << 20)
        block = b"\\x01" * (room - left)   # every page written
        try:
            r = simulate(one_h(23), mqubits=[0])
            print("ran", json.dumps(sorted(r.probabilities)), flush=True)
        except MemoryError as e:
            print("refused", e, flush=True)
    """)
    env = dict(os.environ, OMP_NUM_THREADS="4")
    if huge_pages is not None:
        env["VELTOR_STATE_HUGE_PAGES"] = huge_pages
    out = run_in_memory_cgroup(1 << 30, [sys.executable, "-c", child_code("import json\n" + body),
                                         str(margin_mib)], timeout=120, env=env)
    # -9 is the kernel's out-of-memory kill.
    assert out.returncode == 0, "exit %d\n%s%s" % (out.returncode, out.stdout, out.stderr)
    if huge_pages == "0":
        kept = leftover(out.stdout, "kept_mib")
        assert kept and kept[0] >= 20, "the 20-qubit call left %s MiB in the group: nothing kept" % kept
        assert 'ran ["0", "1"]' in out.stdout, out.stdout
    elif kernel_huge_pages():
        # Few blocks kept, and what no check counts held back: the state fits, its
        # probabilities do not, and they are refused by name instead of killed.
        assert "refused the outcome probabilities needs 64.0 MiB" in out.stdout, out.stdout
    else:
        # Where the kernel gives no huge pages, the blocks kept as in the rows above
        # make up the room, and the call runs.
        assert 'ran ["0", "1"]' in out.stdout, out.stdout
