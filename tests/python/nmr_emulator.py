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
import threading
import time


def emulator_path():
    bin_dir = os.environ.get("VELTOR_BIN_DIR")
    if not bin_dir:
        raise RuntimeError("VELTOR_BIN_DIR is not set (the build's bin folder)")
    return os.path.join(bin_dir, "device_emulator")


class Emulator:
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
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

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
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.received(msg_id)) >= count:
                return True
            time.sleep(0.02)
        return False

    def options(self, **extra):
        """Execute options that reach this emulator."""
        options = dict(ip="127.0.0.1", port=self.port)
        options.update(extra)
        return options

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
