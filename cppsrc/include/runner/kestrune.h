// Device runner: drives the client library's C functions for one NMR device call
// (connect, log in, push the pulse program, wait for its result).
#ifndef VELTOR_RUNNER_KESTRUNE_H
#define VELTOR_RUNNER_KESTRUNE_H

#include <string>
#include <vector>

// All state is class-wide: one device call runs at a time in a process. The
// callbacks run on the client library's I/O thread and only record what arrived;
// the waiting init or nmr_run judges it on the caller's thread and raises there.
// Every call, however it ends, closes its connection and stops the library's
// reconnection before it returns.
class Kestrune {
public:
    Kestrune() = delete;

    // Called by every wait of the runner at least every 100 ms on the caller's
    // thread; it throws to end the call (the Python module installs one that raises
    // KeyboardInterrupt on Ctrl-C). The runner closes its connection, then rethrows.
    using InterruptCheck = void (*)();
    static void set_interrupt_check(InterruptCheck check);

    // Registers the callbacks, connects and waits (at most 20 s) for the login.
    static void init(const std::string& ip, unsigned short port, const std::string& username,
                     const std::string& password);
    // Pushes one task and waits for its outcome probabilities, then disconnects.
    static std::vector<double> nmr_run(const std::string& task_name, const std::string& task_desc,
                                       const std::string& program, int qubits);

    // Callbacks registered with the client library (I/O thread).
    static void on_close();
    static void on_failed();
    static void on_opened();
    static void on_network_status(int status);
    static void on_login_response(const char* message);
    static void on_push_task_response(const char* message);
    static void on_task_finished_post_callback(const char* message);
};

#endif
