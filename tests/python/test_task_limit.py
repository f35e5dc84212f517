"""BasicSimulator.execute under a limit on tasks (a pids cgroup's pids.max, as
containers set it): a thread that libgomp cannot start must not end the process, and
every call still gives its result. Each case runs in a child interpreter in a group
of its own."""
import os
import sys
import textwrap

import pytest

from pids_cgroup import run_in_pids_cgroup

HERE = os.path.dirname(os.path.abspath(__file__))

# References are plain calls made in the same limited child: results do not depend
# on how many threads a simulation gets, so a "parallel" call's result (its leading
# part's) must equal a plain call of its leading part exactly. Plain calls of 16 qubits
# and more start a thread team on the calling thread; two parts side by side start a
# team on each of their workers, and many small parts start every worker. Alternating
# these grew the kept threads round by round, past the limit.
CHILD = textwrap.dedent("""
    import sys
    sys.path.insert(0, {here!r})
    import veltor_backends
    from circuit_graphs import hadamards, parts, simulate

    def plain(qubits, measured=0):
        c = parts([(qubits, measured)])
        c.graph["qnum"], c.graph["cnum"] = qubits, max(measured, 1)
        return c

    shapes = {{
        "two": [(18, 0)] * 2,
        "many": [(3, 0)] * 200,
        "four": [(16, 0)] * 4,
        "leading-measured": [(18, 1)] + [(3, 0)] * 50,
    }}
    graphs = {{name: parts(sizes) for name, sizes in shapes.items()}}
    expected = {{name: simulate(plain(*sizes[0]), mqubits=[0]).probabilities for name, sizes in shapes.items()}}

    def check(name):
        got = simulate(graphs[name], parallel=True, mqubits=[0]).probabilities
        assert got == expected[name], (name, got, expected[name])

    for _ in range(int(sys.argv[1])):
        check("two")
        check("many")
    uniform = hadamards(20)
    for name in ["four", "leading-measured", "two", "many"]:
        check(name)
        probabilities = simulate(uniform, mqubits=[0]).probabilities
        assert sorted(probabilities) == ["0", "1"], probabilities
        assert all(abs(p - 0.5) < 1e-9 for p in probabilities.values()), probabilities
    print("ALL CALLS RAN", flush=True)
""")


@pytest.mark.parametrize("tasks,threads", [
    # Fewer tasks than one team: libgomp's "Thread creation failed" ended the process
    # at the first plain call.
    (5, 8),
    (12, 8),
    # Room for one team and the workers, but not for teams kept by every worker.
    (32, 8),
    # Many threads and a limit as containers set it.
    (512, 32),
])
def test_every_call_runs_under_a_limit_on_tasks(tasks, threads):
    code = CHILD.format(here=HERE)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    # Rounds enough, with a wide margin, for the kept threads to pass the limit where
    # they grew round by round (past 512 within 30 rounds at 32 threads).
    rounds = 60 if threads > 8 else 20
    out = run_in_pids_cgroup(tasks, [sys.executable, "-c", code, str(rounds)], env=env, timeout=300)
    assert out.returncode == 0, "pids.max %d, OMP_NUM_THREADS=%d: exit %d\n%s%s" % (
        tasks, threads, out.returncode, out.stdout, out.stderr)
    assert out.stdout.strip() == "ALL CALLS RAN", out.stdout + out.stderr
