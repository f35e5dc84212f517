// device_emulator: runs the device service emulator from a terminal or a script
// until SIGINT/SIGTERM (or end of standard input with --exit-on-eof).
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "device_emulator.h"

namespace {

// Printed to standard output for --help, and to standard error after a parse error.
const char* const kUsage =
    "usage: device_emulator [--port N] [--account USER:PASSWORD]... [--exit-on-eof] [--quiet]\n"
    "  misbehaviour: --refuse-login --no-login-reply --login-delay-ms N --task-state S|F\n"
    "                --task-delay-ms N --push-state N --drop-during-task --close-code N\n"
    "                --binary-frame --malformed-frame --script FILE\n"
    "                --other-task-post S|F --empty-session-id --pull-result\n"
    "                --close-during-task N\n";

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help is recognised only as the first argument; anywhere else, --help reaches the parser as
    // an unknown option and the exit status is 2.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    veltor_emulator::EmulatorOptions options;
    bool exitOnEof = false;
    std::string error;
    if (!veltor_emulator::parse_command_line(args, options, exitOnEof, error)) {
        std::cerr << "device_emulator: " << error << "\n" << kUsage;
        return 2;
    }
    // Set after parsing because no flag controls it: running from a terminal always prints the
    // listening line.
    options.announce = true;

    // Block the stop signals in every thread; the main thread takes them with sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // This must come before the emulator exists, because threads inherit the mask of the thread
    // that creates them. Without it, a server thread could take SIGINT and the default action
    // would end the process without stop().
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    veltor_emulator::DeviceEmulator emulator(options);
    try {
        emulator.start();
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }

    if (exitOnEof) {
        // A read result of 0 (end of input) or -1 (error) ends the loop. SIGTERM to this process
        // then wakes the sigwait below, so both shutdown paths go through stop(). The thread is
        // detached and simply ends when the process exits.
        std::thread([]() {
            char buffer[256];
            while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }

    int received = 0;
    // Both signals lead to the same shutdown, so the received signal number is not examined.
    sigwait(&stopSignals, &received);
    emulator.stop();
    return 0;
}
