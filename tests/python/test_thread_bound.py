"""Threads that the engine keeps between calls stay within twice OpenMP's thread count
(its workers and one team), whatever shares of the threads earlier calls gave their
parts, and a warm call of parts too small to split their work starts no thread.
Each thread count runs in a child interpreter of its own, so that only the engine's
threads are counted."""
import functools
import json
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Calls whose parts get different shares of the OpenMP threads: two parts side by
# side, many small parts on one thread each, four middling parts, a plain call with a
# whole team, and so on for a few rounds. Teams of every size were kept for good.
CHILD = textwrap.dedent("""
    import json, os, sys, time
    sys.path.insert(0, {here!r})
    import veltor_backends
    from circuit_graphs import parts, simulate

    def tids():
        return set(os.listdir("/proc/self/task"))

    plain = parts([(20, 0)])
    plain.graph["qnum"] = 20
    small = parts([(3, 0)] * 200)
    two = parts([(18, 0)] * 2)
    mix = [two, small, parts([(16, 0)] * 4), plain, two] * 3
    # Two parts and then many, over and over, handed a team of half the threads to
    # worker after worker.
    mix += [two, small] * 10
    for c in mix:
        simulate(c, parallel=c is not plain, mqubits=[0])

    # A warm repeat: the call before it has started whatever the call needs.
    simulate(small, parallel=True, mqubits=[0])
    before = tids()
    simulate(small, parallel=True, mqubits=[0])
    new = sorted(tids() - before)

    # Threads that are let go end on their own time: wait for the bound, with a
    # deadline that only a kept thread reaches.
    bound = 2 * int(os.environ["OMP_NUM_THREADS"])
    deadline = time.monotonic() + 60
    count = len(tids())
    while count > bound and time.monotonic() < deadline:
        time.sleep(0.05)
        count = len(tids())
    print(json.dumps(dict(count=count, new=new)))
""")


@functools.lru_cache(maxsize=None)
def mix_outcome(threads):
    """What the child saw at OMP_NUM_THREADS=threads: the process's thread count once
    it fell to the bound (or at the deadline), and the threads a warm call started."""
    code = CHILD.format(here=HERE)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, OMP_NUM_THREADS=str(threads)))
    assert out.returncode == 0, out.stdout + out.stderr
    outcome = json.loads(out.stdout.strip().splitlines()[-1])
    print("OMP_NUM_THREADS=%d: %s" % (threads, outcome))
    return outcome


@pytest.mark.parametrize("threads", [2, 8])
def test_threads_kept_after_a_mix_of_calls_are_at_most_twice_openmps(threads):
    count = mix_outcome(threads)["count"]
    assert count <= 2 * threads, "%d threads kept at OMP_NUM_THREADS=%d" % (count, threads)


@pytest.mark.parametrize("threads", [2, 8])
def test_a_warm_call_starts_no_thread(threads):
    assert mix_outcome(threads)["new"] == []
