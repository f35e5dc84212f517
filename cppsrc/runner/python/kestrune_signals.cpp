// Lets Ctrl-C end the device runner's waits inside the Python module; linked into
// the module only, so that the runner itself needs no interpreter.
#include <pybind11/pybind11.h>

#include "runner/kestrune.h"

namespace {

// The module's calls hold the interpreter lock for the whole device call. The
// exception carries the interpreter's KeyboardInterrupt (or whatever a signal
// handler raised) back to the caller unchanged.
void check_python_signals() {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

struct InstallCheck {
    InstallCheck() { Kestrune::set_interrupt_check(&check_python_signals); }
} install_check;

}  // namespace
