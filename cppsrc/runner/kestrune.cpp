// Device runner: the caller's thread waits here while the client library's
// I/O thread reports the connection, login and task events.
#include "runner/kestrune.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "VeltorInterface.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int login_checks = 20;
constexpr std::chrono::seconds check_interval{1};
constexpr int max_qubits = 3;

// Shared between the caller's thread and the I/O thread; every member is
// guarded by `mutex`, and `changed` is notified after each update.
struct RunnerState {
    std::mutex mutex;
    std::condition_variable changed;
    std::string username;
    std::string password;
    bool loggedon = false;
    bool running = true;
    std::vector<double> probabilities;
    bool finished = false;  // the task's finished post arrived with its result
    std::exception_ptr failure;
    unsigned long closes = 0;  // count of normal closes seen, to wait for the one we asked for
};

// Allocated once and never destroyed: the client library's I/O thread outlives
// the interpreter's shutdown and may still deliver a callback while static
// destructors run; a leaked object cannot be touched after its destruction.
RunnerState& state() {
    static RunnerState* shared = new RunnerState;
    return *shared;
}

void print_error(const std::string& text) { std::cerr << text << std::endl; }

// Called on the I/O thread, which must never see an exception: if even the
// recording fails there is nothing left to do but drop the failure.
void record_failure(std::exception_ptr failure) noexcept {
    try {
        RunnerState& s = state();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.failure = failure;
        }
        s.changed.notify_all();
    } catch (...) {
    }
}

// Starts a normal close and waits up to one second for it to be reported, so
// that its late arrival cannot clear the flags of the next call.
void disconnect_and_settle(bool full_pause) {
    RunnerState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    const unsigned long closes_before = s.closes;
    lock.unlock();
    disconnect_from_server();
    lock.lock();
    const auto deadline = Clock::now() + check_interval;
    if (full_pause) {
        while (s.changed.wait_until(lock, deadline) != std::cv_status::timeout) {
        }
    } else {
        s.changed.wait_until(lock, deadline, [&] { return s.closes != closes_before; });
    }
}

// The "return_code" of a reply; 0 means the service accepted the request.
int return_code(const char* message) {
    return nlohmann::json::parse(std::string(message)).at("return_code").get<int>();
}

[[noreturn]] void fail(const std::string& text) {
    print_error(text);
    throw std::runtime_error(text);
}

}  // namespace

void Kestrune::init(const std::string& ip, unsigned short port, const std::string& username,
                    const std::string& password) {
    set_on_closed_callback(&Kestrune::on_close);
    set_on_failed_callback(&Kestrune::on_failed);
    set_on_opened_callback(&Kestrune::on_opened);
    set_login_response_callback(&Kestrune::on_login_response);
    set_push_task_response_callback(&Kestrune::on_push_task_response);
    set_task_finished_post_callback(&Kestrune::on_task_finished_post_callback);

    RunnerState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.username = username;
        s.password = password;
        // A failure reported while no call waited (a reconnection given up long
        // after an earlier call ended) belongs to no one; it must not end this call.
        s.failure = nullptr;
        // Every call opens a connection of its own, so a login seen on an earlier
        // connection says nothing about this one.
        s.loggedon = false;
    }

    connect_to_server(ip.c_str(), port);

    std::unique_lock<std::mutex> lock(s.mutex);
    const auto deadline = Clock::now() + login_checks * check_interval;
    s.changed.wait_until(lock, deadline, [&] { return s.loggedon || s.failure; });
    if (s.failure) {
        std::exception_ptr failure = s.failure;
        s.failure = nullptr;
        lock.unlock();
        // A refused login leaves an open connection that no later call would use.
        disconnect_and_settle(false);
        std::rethrow_exception(failure);
    }
    if (s.loggedon) return;
    lock.unlock();
    fail("Login timeout!");
}

std::vector<double> Kestrune::nmr_run(const std::string& task_name, const std::string& task_desc,
                                      const std::string& program, int qubits) {
    RunnerState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.running = true;
    }
    if (qubits > max_qubits) {
        disconnect_and_settle(false);
        fail("Currently the quantum computer supports no more than 3 qubits.");
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.probabilities.clear();
        s.finished = false;
    }

    if (push_task_request(task_name.c_str(), task_desc.c_str(), program.c_str(), qubits) == -1) {
        disconnect_and_settle(false);
        fail("Sending message failed! Please check your network and try again later.");
    }

    std::unique_lock<std::mutex> lock(s.mutex);
    s.changed.wait(lock, [&] { return !s.running || s.failure; });
    if (s.failure) {
        std::exception_ptr failure = s.failure;
        s.failure = nullptr;
        lock.unlock();
        disconnect_and_settle(false);
        std::rethrow_exception(failure);
    }
    lock.unlock();

    disconnect_and_settle(true);
    lock.lock();
    // A normal close also ends the wait; without the finished post there is no outcome,
    // and an empty result would pass for a successful run.
    if (!s.finished) {
        lock.unlock();
        fail("The connection was closed before the task finished.");
    }
    return s.probabilities;
}

void Kestrune::on_close() {
    try {
        std::cout << "The connection has been closed!" << std::endl;
        RunnerState& s = state();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.running = false;
            s.loggedon = false;
            ++s.closes;
        }
        s.changed.notify_all();
    } catch (...) {
        record_failure(std::current_exception());
    }
}

void Kestrune::on_failed() {
    try {
        fail("Connect to server failed!");
    } catch (...) {
        record_failure(std::current_exception());
    }
}

void Kestrune::on_opened() {
    try {
        std::cout << "Connect to server successfully!" << std::endl;
        std::string username;
        std::string password;
        {
            RunnerState& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            username = s.username;
            password = s.password;
        }
        // Called without our lock: the library may deliver other events meanwhile.
        if (request_login(username.c_str(), password.c_str()) != 0)
            std::cout << "on_openedSend request-login message failed!" << std::endl;
    } catch (...) {
        record_failure(std::current_exception());
    }
}

void Kestrune::on_login_response(const char* message) {
    try {
        if (return_code(message) != 0) fail("Login failed!");
        RunnerState& s = state();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.loggedon = true;
        }
        s.changed.notify_all();
    } catch (...) {
        record_failure(std::current_exception());
    }
}

void Kestrune::on_push_task_response(const char* message) {
    try {
        if (return_code(message) != 0) fail("The machine is not ready for the task.");
    } catch (...) {
        record_failure(std::current_exception());
    }
}

void Kestrune::on_task_finished_post_callback(const char* message) {
    RunnerState& s = state();
    try {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.probabilities.clear();
        }
        const nlohmann::json reply = nlohmann::json::parse(std::string(message));
        if (reply.at("task_state").get<std::string>() != "S") {
            const std::string task_id = reply.at("task_id").get<std::string>();
            print_error("The task " + task_id + " failed!");
            throw std::runtime_error("Task failed!");
        }
        std::vector<double> execution =
            reply.at("task_result").at("execution").get<std::vector<double>>();
        {
            // The array is complete before the task counts as ended.
            std::lock_guard<std::mutex> lock(s.mutex);
            s.probabilities = std::move(execution);
            s.finished = true;
            s.running = false;
        }
        s.changed.notify_all();
    } catch (...) {
        record_failure(std::current_exception());
    }
}
