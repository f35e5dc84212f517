"""The emulator's fault-mode flags that the NMR tests use refuse bad values with a
reason (a typo must not silently start a well-behaved service)."""
import subprocess

import pytest

from nmr_emulator import emulator_path


@pytest.mark.parametrize("args, reason", [
    (["--other-task-post", "X"], "--other-task-post takes S or F"),
    (["--other-task-post"], "--other-task-post needs a value"),
    (["--close-during-task", "999"], "--close-during-task: bad value"),
    (["--close-during-task", "x"], "--close-during-task: bad value"),
])
def test_bad_values_are_refused(args, reason):
    done = subprocess.run([emulator_path(), "--port", "0", *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=30)
    assert done.returncode == 2
    assert reason in done.stderr
    assert "--other-task-post S|F --empty-session-id --pull-result" in done.stderr
