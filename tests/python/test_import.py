"""The module imports with Debian's interpreter and finds the client library beside it."""
import os
import subprocess

import veltor_backends


def test_doc():
    assert veltor_backends.__doc__ == "Veltor Backends"


def test_client_library_found_beside_module():
    out = subprocess.run(["ldd", veltor_backends.__file__], capture_output=True, text=True).stdout
    line = next(l for l in out.splitlines() if "libVeltorInterface_linux_x86_64.so" in l)
    assert os.path.dirname(veltor_backends.__file__) in line
