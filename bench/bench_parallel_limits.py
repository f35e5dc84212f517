"""Outcomes, wall time and thread starts of "parallel" calls of BasicSimulator.execute
under an address-space limit (RLIMIT_AS), each case in fresh interpreters.

    /usr/bin/python3 bench/bench_parallel_limits.py [--case rooms|callers|threads|all]
        [--rooms A,B,C,D] [--runs N] [--timeout S] [--lib DIR]

rooms: the outcome of a call under RLIMIT_AS = VmSize + N MiB, VmSize taken in the child
after one small warm-up call (4 qubits) and after building the circuit, as
tests/python/test_address_space.py does. Each run prints "ran", "ME: <message>" for a
MemoryError (shortened), "died <exit code|signal>" or "timeout".
  A: one 20-qubit part leading 200 parts of 3 qubits, one caller, OMP_NUM_THREADS=8;
     N = 40, 60, 100, 200, 512, 1024.
  B: one unlimited call of the same circuit as below, then 8 more Python threads that
     each hold a malloc arena (each builds 300 blocks of 1000 bytes, which go through
     malloc, and waits on an Event until the end), then the limit, then one call of a
     20-qubit part leading 100 parts of 3 qubits; OMP_NUM_THREADS=8;
     N = 48, 64, 88, 96, 128, 192, 256.
  C: four parts of 18 qubits, 2 of them measured each, OMP_NUM_THREADS=2: the first
     room that runs, searched from 20 MiB in 2 MiB steps, then every 2 MiB up to 80 MiB
     above it; one run each (--runs does not apply), and the rooms that fail.
  D: the sweep of test_more_room_never_makes_a_call_fail: a 20-qubit part leading 200
     parts of 3 qubits, OMP_NUM_THREADS=8, N = 24, 32, ..., 192, 256, 512; per run, the
     rooms that fail and whether more room ever made the call fail.
callers: four Python threads, started before the limit is set (after one unlimited
call), each make 25 "parallel" calls of 200 parts of 3 qubits; the wall time from their
release to the last one's end, with no limit and with N = 12, 20, 40 MiB; the median of
--runs children and its ratio to no limit, with the calls' outcomes and the 1-minute load.
threads: the threads created (clone/clone3 under strace -f) during one "parallel" call
of 200 parts of 3 qubits without a limit, after one warm-up call of the same circuit;
with OMP_NUM_THREADS unset (libgomp's default: the cores), 2 and 8; per run and the
median. Needs strace.

Every call keeps only qubit 0 in its outcome keys (mqubits=[0]). The circuits are those
of the tests (tests/python/circuit_graphs.parts). --lib DIR: the folder that holds the
module (default: PYTHONPATH, else build/lib). OMP_WAIT_POLICY is passive unless set, so
that libgomp's spinning threads do not disturb the timings.
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")
MIB = 1 << 20

ROOMS_A = (40, 60, 100, 200, 512, 1024)
ROOMS_B = (48, 64, 88, 96, 128, 192, 256)
ROOMS_D = tuple(range(24, 200, 8)) + (256, 512)
C_START, C_STEP, C_SPAN, C_SEARCH_MAX = 20, 2, 80, 512
CALLER_ROOMS = (None, 12, 20, 40)
THREAD_OMP = (None, 2, 8)
MARK_BEFORE = b"@@veltor-bench-before-call@@\n"
MARK_AFTER = b"@@veltor-bench-after-call@@\n"


# ---------------------------------------------------------------- the child side

def child(params):
    """One case in this fresh interpreter; prints one JSON line last."""
    sys.path.insert(0, TESTS)
    import resource
    import threading
    from circuit_graphs import hadamards, parts, simulate

    def limit_address_space(room_mib):
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + room_mib * MIB, resource.RLIM_INFINITY))

    def outcome(c):
        try:
            simulate(c, parallel=True, mqubits=[0])
            return "ran"
        except MemoryError as e:
            return "ME: %s" % e
        except Exception as e:   # anything but MemoryError is a fault worth seeing by name
            return "%s: %s" % (type(e).__name__, e)

    simulate(hadamards(4), mqubits=[0])   # loads everything a call needs before VmSize is read
    kind, room = params["kind"], params.get("room")

    if kind == "single":
        c = parts([tuple(s) for s in params["sizes"]])
        limit_address_space(room)
        print(json.dumps({"outcome": outcome(c)}))

    elif kind == "arenas":
        c = parts([tuple(s) for s in params["sizes"]])
        simulate(c, parallel=True, mqubits=[0])
        held, ready, done = [], threading.Semaphore(0), threading.Event()

        def hold():
            # Objects above 512 bytes bypass pymalloc, so these come from this thread's arena.
            held.append([bytes(1000) for _ in range(300)])
            ready.release()
            done.wait()

        holders = [threading.Thread(target=hold) for _ in range(8)]
        for t in holders:
            t.start()
        for _ in holders:
            ready.acquire()
        limit_address_space(room)
        result = outcome(c)
        done.set()
        for t in holders:
            t.join()
        print(json.dumps({"outcome": result}))

    elif kind == "callers":
        c = parts([(3, 0)] * 200)
        simulate(c, parallel=True, mqubits=[0])
        outcomes, lock, go = {}, threading.Lock(), threading.Event()

        def calls():
            go.wait()
            for _ in range(params["calls"]):
                o = outcome(c)
                o = "MemoryError" if o.startswith("ME: ") else o
                with lock:
                    outcomes[o] = outcomes.get(o, 0) + 1

        callers = [threading.Thread(target=calls) for _ in range(4)]
        for t in callers:
            t.start()
        if room is not None:
            limit_address_space(room)
        start = time.perf_counter()
        go.set()
        for t in callers:
            t.join()
        print(json.dumps({"seconds": time.perf_counter() - start, "outcomes": outcomes}))

    elif kind == "threads":
        c = parts([(3, 0)] * 200)
        simulate(c, parallel=True, mqubits=[0])
        # Single writes of their own, so that each marker is one write(2, ...) in the trace.
        os.write(2, MARK_BEFORE)
        result = outcome(c)
        os.write(2, MARK_AFTER)
        print(json.dumps({"outcome": result}))


# ---------------------------------------------------------------- the parent side

def short(text, width=60):
    text = " ".join(text.split())
    return text if len(text) <= width else text[:width - 3] + "..."


def run_child(params, lib, omp, timeout, wrap=()):
    """(status, payload): status "ok" with the child's JSON, "died" with a description,
    or "timeout"."""
    env = dict(os.environ, PYTHONPATH=lib)
    for name in ("VELTOR_AVAILABLE_MEMORY", "OMP_NUM_THREADS"):
        env.pop(name, None)
    if omp is not None:
        env["OMP_NUM_THREADS"] = str(omp)
    env.setdefault("OMP_WAIT_POLICY", "passive")
    argv = list(wrap) + [sys.executable, os.path.abspath(__file__), "--child", json.dumps(params)]
    # A session of its own, so that a timed-out child's whole group (strace included) can be ended.
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return "timeout", "timeout %ds" % timeout
    lines = [l for l in out.strip().splitlines() if l.startswith("{")]
    if proc.returncode == 0 and lines:
        return "ok", json.loads(lines[-1])
    if proc.returncode < 0:
        how = "signal %s" % signal.Signals(-proc.returncode).name
    else:
        how = "exit %d" % proc.returncode
    last = [l for l in err.strip().splitlines() if l.strip() and "@@veltor-bench" not in l]
    return "died", "died %s%s" % (how, (": " + short(last[-1], 50)) if last else "")


def outcome_of(params, lib, omp, timeout):
    """One run's outcome as a short text: "ran", "ME: ...", "died ..." or "timeout ..."."""
    status, payload = run_child(params, lib, omp, timeout)
    return payload["outcome"] if status == "ok" else payload


def shown(outcome, width=120):
    return outcome if outcome == "ran" else short(outcome, width)


def row_text(row):
    """One room's runs: the outcome once when all agree; else a tag per run, with each
    distinct failure in full width on a line of its own, since a failure that comes and
    goes is the thing to read."""
    if len(set(row)) == 1:
        return shown(row[0]) + (" (x%d)" % len(row) if len(row) > 1 else "")
    failures = [o for o in dict.fromkeys(row) if o != "ran"]
    tags = " | ".join("ran" if o == "ran" else "fail %d" % (failures.index(o) + 1) for o in row)
    return tags + "".join("\n%8s   fail %d: %s" % ("", i + 1, shown(o)) for i, o in enumerate(failures))


def table_of_rooms(title, rooms, params, omp, runs, lib, timeout):
    """Runs params at each room `runs` times, printing a row per room; returns {room: [outcomes]}."""
    print("\n%s (OMP_NUM_THREADS=%s, %d run%s)" % (title, omp, runs, "s" if runs > 1 else ""), flush=True)
    print("%8s | %s" % ("room MiB", "outcome per run"))
    results = {}
    for room in rooms:
        results[room] = []
        for _ in range(runs):
            results[room].append(outcome_of(dict(params, room=room), lib, omp, timeout))
        print("%8d | %s" % (room, row_text(results[room])), flush=True)
    return results


def tally(results):
    """"ran a/b, ME c, died d, timeout e" over all runs."""
    every = [o for row in results.values() for o in row]
    ran = sum(o == "ran" for o in every)
    me = sum(o.startswith("ME: ") for o in every)
    died = sum(o.startswith("died") for o in every)
    late = sum(o.startswith("timeout") for o in every)
    other = len(every) - ran - me - died - late
    text = "ran %d/%d, MemoryError %d, died %d" % (ran, len(every), me, died)
    return text + (", timeout %d" % late if late else "") + (", other error %d" % other if other else "")


def rooms_a(runs, lib, timeout):
    r = table_of_rooms("A: 20 + 200x3 qubits, one caller", ROOMS_A,
                       {"kind": "single", "sizes": [(20, 0)] + [(3, 0)] * 200}, 8, runs, lib, timeout)
    return "A: " + tally(r)


def rooms_b(runs, lib, timeout):
    r = table_of_rooms("B: 20 + 100x3 qubits after an unlimited call, 8 threads holding arenas", ROOMS_B,
                       {"kind": "arenas", "sizes": [(20, 0)] + [(3, 0)] * 100}, 8, runs, lib, timeout)
    return "B: " + tally(r)


def rooms_c(lib, timeout):
    params, omp = {"kind": "single", "sizes": [(18, 2)] * 4}, 2
    print("\nC: 4x18 qubits, 2 measured each (OMP_NUM_THREADS=%d, 1 run per room)" % omp, flush=True)
    print("%8s | %s" % ("room MiB", "outcome"))
    first, room = None, C_START
    while room <= C_SEARCH_MAX:
        o = outcome_of(dict(params, room=room), lib, omp, timeout)
        print("%8d | %s" % (room, shown(o)), flush=True)
        if o == "ran":
            first = room
            break
        room += C_STEP
    if first is None:
        return "C: no room from %d to %d MiB ran" % (C_START, C_SEARCH_MAX)
    failed = []
    print("  sweep from the first room that ran, %d MiB, up to %d MiB:" % (first, first + C_SPAN), flush=True)
    for room in range(first + C_STEP, first + C_SPAN + 1, C_STEP):
        o = outcome_of(dict(params, room=room), lib, omp, timeout)
        if o != "ran":
            failed.append((room, o))
        print("%8d | %s" % (room, shown(o)), flush=True)
    swept = C_SPAN // C_STEP + 1
    text = "C: first ran at %d MiB; of %d rooms from there to +%d MiB, %d failed" % (first, swept, C_SPAN,
                                                                                      len(failed))
    if failed:
        text += ": " + ", ".join("%d (%s)" % (r, short(o, 48)) for r, o in failed)
    return text


def rooms_d(runs, lib, timeout):
    params = {"kind": "single", "sizes": [(20, 0)] + [(3, 0)] * 200}
    print("\nD: the sweep of test_more_room_never_makes_a_call_fail, 20 + 200x3 qubits "
          "(OMP_NUM_THREADS=8, %d runs)" % runs, flush=True)
    print("%8s | %s" % ("room MiB", "outcome per run"))
    per_run = [[] for _ in range(runs)]
    for room in ROOMS_D:
        row = []
        for i in range(runs):
            o = outcome_of(dict(params, room=room), lib, 8, timeout)
            per_run[i].append((room, o))
            row.append(o)
        print("%8d | %s" % (room, row_text(row)), flush=True)
    lines = []
    for i, outcomes in enumerate(per_run):
        ran = [r for r, o in outcomes if o == "ran"]
        monotone = bool(ran) and ran == list(ROOMS_D[ROOMS_D.index(ran[0]):])
        failed = [r for r, o in outcomes if o != "ran"]
        lines.append("run %d: first ran at %s, failed at %s; more room never failed: %s"
                     % (i + 1, ran[0] if ran else "-", ",".join(map(str, failed)) or "-",
                        "yes" if monotone else "NO"))
    for line in lines:
        print("  " + line)
    good = sum(l.endswith("yes") for l in lines)
    return "D: %d of %d runs never failed with more room; %s" % (
        good, runs, tally({r: [o for rr, o in sum(per_run, []) if rr == r] for r in ROOMS_D}))


def callers(runs, lib, timeout, calls=25):
    print("\ncallers: 4 threads x %d \"parallel\" calls of 200x3 qubits (OMP default, %d runs, "
          "timeout %ds)" % (calls, runs, timeout), flush=True)
    # The 1-minute load after each row: other work on the machine swings these timings.
    print("%10s | %9s %7s | %-30s | %5s | %s" % ("room", "median s", "x none", "seconds per run", "load",
                                                 "outcomes"))
    medians, summary = {}, []
    for room in CALLER_ROOMS:
        seconds, notes, outcomes = [], [], {}
        for _ in range(runs):
            status, payload = run_child({"kind": "callers", "room": room, "calls": calls}, lib, None, timeout)
            if status == "ok":
                seconds.append(payload["seconds"])
                for k, v in payload["outcomes"].items():
                    outcomes[k] = outcomes.get(k, 0) + v
            else:
                notes.append(short(payload, 30))
        label = "no limit" if room is None else "%d MiB" % room
        per_run = " ".join("%.2f" % s for s in seconds) + (" " if seconds and notes else "") + " ".join(notes)
        said = ", ".join("%s %d" % (short(k, 40), v) for k, v in sorted(outcomes.items()))
        if seconds:
            medians[room] = statistics.median(seconds)
            ratio = "%7.2f" % (medians[room] / medians[None]) if None in medians else "%7s" % "-"
            print("%10s | %9.3f %s | %-30s | %5.1f | %s" % (label, medians[room], ratio, per_run,
                                                             os.getloadavg()[0], said), flush=True)
            summary.append("%s %.2fs%s" % (label, medians[room],
                                           (" (x%s)" % ratio.strip()) if room is not None else ""))
        else:
            print("%10s | %9s %7s | %-30s | %5.1f | %s" % (label, "-", "-", per_run, os.getloadavg()[0], said),
                  flush=True)
            summary.append("%s: %s" % (label, notes[0]))
    return "callers: median wall time " + "; ".join(summary)


def thread_starts(runs, lib, timeout):
    print("\nthreads: threads created during one warm \"parallel\" call of 200x3 qubits, no limit "
          "(%d runs)" % runs, flush=True)
    strace = shutil.which("strace")
    if strace is None:
        print("  strace is missing (apt-get install strace)")
        return "threads: not measured, no strace"
    print("%15s | %6s | %-24s | %s" % ("OMP_NUM_THREADS", "median", "clone calls per run", "failed clones / notes"))
    summary = []
    start_line = re.compile(r"^\d+\s+clone3?\(")
    for omp in THREAD_OMP:
        counts, notes, failed = [], [], 0
        for _ in range(runs):
            with tempfile.NamedTemporaryFile(prefix="bench_parallel_strace_", suffix=".txt") as trace:
                wrap = (strace, "-f", "-qq", "-e", "trace=clone,clone3,write", "-o", trace.name)
                status, payload = run_child({"kind": "threads"}, lib, omp, timeout, wrap)
                if status != "ok" or payload["outcome"] != "ran":
                    notes.append(short(payload if status != "ok" else payload["outcome"], 40))
                    continue
                with open(trace.name, errors="replace") as f:
                    lines = f.read().splitlines()
            marks = [i for i, l in enumerate(lines) if "@@veltor-bench-" in l and " write(" in l]
            if len(marks) != 2:
                notes.append("markers not found in the trace")
                continue
            between = [l for l in lines[marks[0] + 1:marks[1]] if start_line.match(l)]
            counts.append(len(between))
            failed += sum(" = -1 " in l for l in between)
        label = "unset" if omp is None else str(omp)
        med = "%6d" % statistics.median(counts) if counts else "%6s" % "-"
        print("%15s | %s | %-24s | %s" % (label, med, " ".join(map(str, counts)),
                                          ("%d failed" % failed) + ("; " + "; ".join(notes) if notes else "")),
              flush=True)
        summary.append("OMP %s: %s" % (label, med.strip()))
    return "threads created per warm call of 200x3: " + ", ".join(summary)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="bench_parallel_limits.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", default="all", choices=("rooms", "callers", "threads", "all"),
                        help="the sections to run (default: all)")
    parser.add_argument("--rooms", default="A,B,C,D", metavar="LIST",
                        help="which of the rooms cases A, B, C, D to run, comma-separated (default: all)")
    parser.add_argument("--runs", type=int, default=3, metavar="N",
                        help="fresh interpreters per row (default: 3; case C always makes one)")
    parser.add_argument("--timeout", type=int, default=120, metavar="S",
                        help="seconds a rooms or threads child may take before it is ended (default: 120)")
    parser.add_argument("--callers-timeout", type=int, default=400, metavar="S",
                        help="seconds a callers child may take before it is ended (default: 400)")
    parser.add_argument("--lib", default=None, metavar="DIR",
                        help="the folder holding the module (default: PYTHONPATH, else build/lib)")
    args = parser.parse_args(argv)
    args.rooms = [r.strip().upper() for r in args.rooms.split(",") if r.strip()]
    if not set(args.rooms) <= set("ABCD"):
        parser.error("--rooms takes A, B, C and D")
    return args


def main():
    if sys.argv[1:2] == ["--child"]:
        child(json.loads(sys.argv[2]))
        return
    args = parse_arguments(sys.argv[1:])
    lib = os.path.abspath(args.lib or os.environ.get("PYTHONPATH") or os.path.join(HERE, "..", "build", "lib"))
    print("build: %s" % lib)
    print("cores: %d; load before: %.1f" % (os.cpu_count(), os.getloadavg()[0]))
    began, summary = time.time(), []
    if args.case in ("rooms", "all"):
        for which in args.rooms:
            t = time.time()
            if which == "A":
                summary.append(rooms_a(args.runs, lib, args.timeout))
            elif which == "B":
                summary.append(rooms_b(args.runs, lib, args.timeout))
            elif which == "C":
                summary.append(rooms_c(lib, args.timeout))
            else:
                summary.append(rooms_d(args.runs, lib, args.timeout))
            print("  (%.0f s)" % (time.time() - t))
    if args.case in ("callers", "all"):
        t = time.time()
        summary.append(callers(args.runs, lib, args.callers_timeout))
        print("  (%.0f s)" % (time.time() - t))
    if args.case in ("threads", "all"):
        t = time.time()
        summary.append(thread_starts(args.runs, lib, args.timeout))
        print("  (%.0f s)" % (time.time() - t))
    print("\nsummary (%.0f s in all; load after: %.1f)" % (time.time() - began, os.getloadavg()[0]))
    for line in summary:
        print("  " + line)


if __name__ == "__main__":
    main()
