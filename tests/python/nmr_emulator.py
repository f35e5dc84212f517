"""Runs the device service emulator as a separate process for the NMR tests.

"execute" of "NMR" holds the interpreter lock while it waits for the device, so
the emulator cannot live in this interpreter: it runs as its own process on an
ephemeral loopback port, and its frame log is collected on a reader thread.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time


def emulator_path():
    bin_dir = os.environ.get("VELTOR_BIN_DIR")
    if not bin_dir:
        raise RuntimeError("VELTOR_BIN_DIR is not set (the build's bin folder)")
    return os.path.join(bin_dir, "device_emulator")


class _LineCollector:
    """Collects the lines that a child process prints, on a thread of its own, so that
    a full pipe never blocks the child."""

    def _collect(self):
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))


class Emulator(_LineCollector):
    """One running emulator; `port` is where it listens, `lines` its log so far."""

    def __init__(self, *flags, script=None, tmp_path=None):
        args = [emulator_path(), "--port", "0", *flags]
        if script is not None:
            path = os.path.join(str(tmp_path), "script-%d.json" % id(self))
            with open(path, "w") as out:
                json.dump(script, out)
            args += ["--script", path]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                        text=True, bufsize=1)
        first = self.process.stdout.readline().strip()
        prefix = "device_emulator listening on 127.0.0.1:"
        if not first.startswith(prefix):
            self.stop()
            raise RuntimeError("emulator did not start: %r" % first)
        self.port = int(first[len(prefix):])
        self._collect()

    def received(self, msg_id):
        """The frames with this "msg_id" that the emulator logged as received."""
        found = []
        with self._lock:
            lines = list(self.lines)
        for line in lines:
            if not line.startswith("<-"):
                continue
            try:
                frame = json.loads(line[2:].strip())
            except ValueError:
                continue
            if isinstance(frame, dict) and frame.get("msg_id") == msg_id:
                found.append(frame)
        return found

    def wait_received(self, msg_id, count=1, timeout=5.0):
        """The received frames with this "msg_id" once at least count are logged, or []
        when fewer arrive in time. The log is read on a thread that needs the
        interpreter lock, which "execute" holds: right after a call, the frames it
        caused may not be collected yet, so read them through this wait."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.received(msg_id)
            if len(found) >= count:
                return found
            if time.monotonic() >= deadline:
                return []
            time.sleep(0.02)

    def wait_frame(self, msg_id, match, timeout=5.0):
        """The first received frame with this "msg_id" for which match(frame) holds,
        waiting for it to be logged; None when none arrives in time. (The log trails
        the client's calls: the last line need not be the one a call caused.)"""
        deadline = time.monotonic() + timeout
        while True:
            for frame in self.received(msg_id):
                if match(frame):
                    return frame
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.02)

    def log(self):
        with self._lock:
            return list(self.lines)

    def wait_line(self, match, timeout=5.0):
        """Waits until a log line satisfies match; returns that line or None."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.log():
                if match(line):
                    return line
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.02)

    def connections_opened(self):
        return sum(1 for line in self.log() if line.startswith("-- connection ") and
                   line.endswith(" opened"))

    def wait_connections_opened(self, count, timeout=5.0):
        """Waits until at least count connections are logged as opened; returns the
        number logged then (more than count means extra connections)."""
        deadline = time.monotonic() + timeout
        while True:
            opened = self.connections_opened()
            if opened >= count or time.monotonic() >= deadline:
                return opened
            time.sleep(0.02)

    def wait_closed(self, number, timeout=5.0):
        """Waits until the emulator logs that its connection `number` (from 1) ended."""
        prefix = "-- connection %d " % number
        return self.wait_line(lambda line: line.startswith(prefix) and
                              (" closed" in line or " dropped" in line), timeout) is not None

    def options(self, **extra):
        """Execute options that reach this emulator."""
        options = dict(ip="127.0.0.1", port=self.port)
        options.update(extra)
        return options

    def kill(self):
        """Ends the service at once, as a crash would: no close frames, nothing kept."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout:
            self.process.stdout.close()


def unused_port():
    """A loopback port on which nothing listens (bound once, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_sockets(pid="self"):
    """Number of TCP sockets that the process holds (its socket descriptors that
    the kernel's TCP tables list)."""
    fd_dir = "/proc/%s/fd" % pid
    inodes = set()
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as rows:
                next(rows)
                for row in rows:
                    fields = row.split()
                    if len(fields) > 9 and fields[9] in inodes:
                        count += 1
        except OSError:
            continue
    return count


def wait_tcp_sockets(expected, timeout=5.0, pid="self"):
    """Waits until the process holds exactly `expected` TCP sockets (closes take a
    moment to settle); returns the last count seen."""
    deadline = time.monotonic() + timeout
    while True:
        count = tcp_sockets(pid)
        if count == expected or time.monotonic() >= deadline:
            return count
        time.sleep(0.05)


def not_fetched(task_id, reason):
    """The error of a call whose task outcome was lost with the connection."""
    return ("The result of task %s could not be fetched after the reconnection: %s."
            % (task_id, reason))


def check_next_call_succeeds():
    """A failure leaves nothing behind: the next call, against a fresh service, gets
    the Bell circuit's outcome on a single connection."""
    import pytest
    import veltor_backends
    from circuit_graphs import bell, capsule
    circuit = bell()  # kept alive: a capsule does not hold its graph
    healthy = Emulator()
    try:
        result = veltor_backends.NMR().execute(capsule(circuit.graph), healthy.options())
        assert result.probabilities == pytest.approx({"00": 0.5, "11": 0.5})
        assert healthy.wait_connections_opened(1) == 1
    finally:
        healthy.stop()


CHILD_SCRIPT = """
import json, sys
import veltor_backends
from circuit_graphs import bell, capsule
options = json.loads(sys.argv[1])
circuit = bell()
print("CHILD READY", flush=True)
try:
    result = veltor_backends.NMR().execute(capsule(circuit.graph), options)
    print("CHILD RESULT " + json.dumps(result.probabilities), flush=True)
except BaseException as e:
    print("CHILD RAISED %s: %s" % (type(e).__name__, e), flush=True)
"""


class ChildCall(_LineCollector):
    """One "execute" of the Bell circuit in a Python process of its own, so that a
    test can signal it, or stop and start the service while the call waits."""

    def __init__(self, options):
        env = dict(os.environ)
        here = os.path.dirname(os.path.abspath(__file__))
        env["PYTHONPATH"] = os.pathsep.join(p for p in (here, env.get("PYTHONPATH")) if p)
        self.process = subprocess.Popen(
            [sys.executable, "-c", CHILD_SCRIPT, json.dumps(options)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            text=True, bufsize=1, env=env)
        self._collect()

    def output(self):
        with self._lock:
            return list(self.lines)

    def outcome(self, timeout):
        """The child's "CHILD RESULT ..." or "CHILD RAISED ..." line once it has
        exited, or None when it is still running after timeout (it is then killed)."""
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None
        self._reader.join(5)
        for line in self.output():
            if line.startswith(("CHILD RESULT ", "CHILD RAISED ")):
                return line
        return "CHILD ENDED WITHOUT OUTCOME (exit %d)" % self.process.returncode

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
