// Device runner: the caller's thread waits here while the client library's
// I/O thread reports the connection, login and task events.
#include "runner/kestrune.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "VeltorInterface.h"
#include "veltor_return_code.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::chrono::seconds login_limit{20};
// Upper bound of one pause: signals are looked at no less often than this.
constexpr std::chrono::milliseconds check_interval{100};
// websocketpp gives up an opening connection after its 5 s timeouts.
constexpr std::chrono::seconds opening_limit{6};
constexpr std::chrono::seconds close_limit{3};
// After a close the library may not have answered at all (it was closed already).
constexpr std::chrono::seconds unsure_close_limit{1};
// The library restarts its reconnect timer right after it reports a lost
// connection, on the same thread; a stop issued before that restart is lost.
constexpr std::chrono::milliseconds cycle_settle{250};
constexpr int max_qubits = 3;

// The library's current connection as far as its reports show it.
enum class Link {
    Closed,     // none, or lost or failed (the library may be counting down to a retry)
    Opening,    // connect_to_server called, neither opened nor failed yet
    Open,
    MaybeOpen,  // a normal-close report: a real close, or the library's own close
                // path that leaves the connection open (a resumed task's query)
    Closing,    // we asked for a close and wait for its report
};

enum class EventKind { LoginReply, PushReply, Finished, Closed, Lost, GaveUp };

struct Event {
    EventKind kind;
    std::string text;
    // Login reply: the client library took it for a resumed session and asked the
    // service about the last task it pushed, whichever call that was.
    bool library_pulled = false;
};

// Shared between the caller's thread and the I/O thread; every member is
// guarded by `mutex`, and `changed` is notified after each update.
struct RunnerState {
    std::mutex mutex;
    std::condition_variable changed;
    Kestrune::InterruptCheck interrupt = nullptr;
    std::string username;
    std::string password;
    Link link = Link::Closed;
    Clock::time_point connect_time{};
    Clock::time_point lost_time{};  // last report of a lost connection or failed attempt
    bool active = false;            // a call is running; its events are queued
    bool ending = false;            // the call is closing its connection
    // The session id the client library holds, as its login replies and our
    // disconnects change it: a login reply with this id makes it query a task.
    std::string library_session;
    std::deque<Event> events;       // what arrived for the running call, in order
};

// Allocated once and never destroyed: the client library's I/O thread outlives
// the interpreter's shutdown and may still deliver a callback while static
// destructors run; a leaked object cannot be touched after its destruction.
RunnerState& state() {
    static RunnerState* shared = new RunnerState;
    return *shared;
}

// The library reports from inside our own connect_to_server and stop_connecting
// on our thread; those reports say nothing new.
thread_local bool inside_own_call = false;

struct OwnCall {
    OwnCall() { inside_own_call = true; }
    ~OwnCall() { inside_own_call = false; }
    OwnCall(const OwnCall&) = delete;
    OwnCall& operator=(const OwnCall&) = delete;
};

// What the caller's thread has learned about its call (touched only there).
struct CallProgress {
    std::string session;         // session id of this call's first login
    bool library_pulled = false; // at this call's first login (see Event)
    std::string client_id;       // the id push_task_request made and sent
    bool push_replied = false;
    bool reply_has_id = false;   // the push reply named the task
    std::string task_id;         // ... as this id
    bool lost = false;           // the connection dropped after the login
    bool resumed = false;        // the service resumed the session after that
    std::vector<double> probabilities;
};

CallProgress progress;

void print_error(const std::string& text) { std::cerr << text << std::endl; }

[[noreturn]] void fail(const std::string& text) {
    print_error(text);
    throw std::runtime_error(text);
}

void queue_event(EventKind kind, const char* text, bool library_pulled = false) noexcept {
    try {
        RunnerState& s = state();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (!s.active || s.ending) return;
            s.events.push_back(Event{kind, text ? std::string(text) : std::string(), library_pulled});
        }
        s.changed.notify_all();
    } catch (...) {
        // Nothing may leave the I/O thread; a lost event ends the call by its limit.
    }
}

// The "return_code" of a reply, read like the client library reads it. A member
// of another kind than a number or a boolean is the JSON library's type error.
int return_code(const json& reply) {
    const json& code = reply.at("return_code");
    if (code.is_boolean()) return veltor_reply::return_code(false, 0.0);
    if (!code.is_number()) return code.get<int>();
    return veltor_reply::return_code(true, code.get<double>());
}

std::string string_member(const json& reply, const char* key) {
    auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const std::string& own_task_id() {
    return progress.reply_has_id ? progress.task_id : progress.client_id;
}

[[noreturn]] void result_lost(const std::string& reason) {
    fail("The result of task " + own_task_id() + " could not be fetched after the reconnection: " +
         reason);
}

void check_interrupt() {
    Kestrune::InterruptCheck check;
    {
        RunnerState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        check = s.interrupt;
    }
    if (check) check();
}

// Hands the queued events to `handle` in order until it reports the end (true),
// the deadline passes (false) or it or the interrupt check throws.
template <typename Handle>
bool wait_events(const Clock::time_point* deadline, Handle handle) {
    RunnerState& s = state();
    for (;;) {
        std::deque<Event> batch;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            batch.swap(s.events);
        }
        for (const Event& event : batch)
            if (handle(event)) return true;
        if (deadline && Clock::now() >= *deadline) return false;
        check_interrupt();
        std::unique_lock<std::mutex> lock(s.mutex);
        if (s.events.empty()) {
            Clock::time_point until = Clock::now() + check_interval;
            if (deadline) until = std::min(until, *deadline);
            s.changed.wait_until(lock, until);
        }
    }
}

// stop_connecting reports a normal close from inside the call; that report is ours.
void stop_reconnecting() {
    OwnCall own;
    stop_connecting();
}

// A wait of the close below: it ends by its predicate, its deadline or an
// interrupt; once interrupted, the later waits of the same close do not wait.
template <typename Predicate>
void close_wait(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Predicate done,
                std::exception_ptr& interrupted) {
    RunnerState& s = state();
    while (!interrupted && !done() && Clock::now() < deadline) {
        s.changed.wait_until(lock, std::min(deadline, Clock::now() + check_interval));
        if (done()) return;
        lock.unlock();
        try {
            check_interrupt();
        } catch (...) {
            interrupted = std::current_exception();
        }
        lock.lock();
    }
}

// Leaves no connection and no reconnection cycle behind: waits for an opening
// connection to open or fail, closes an open one and waits for the close, and
// stops the library's reconnection before and after. Bounded, and never throws:
// an interrupt met meanwhile cuts the waits short and is returned.
std::exception_ptr close_connection() noexcept {
    std::exception_ptr interrupted;
    try {
        RunnerState& s = state();
        const Clock::time_point started = Clock::now();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.ending = true;
            s.events.clear();
        }
        stop_reconnecting();

        std::unique_lock<std::mutex> lock(s.mutex);
        // A close asked for while the connection still opens is lost: wait for the opening's outcome.
        close_wait(lock, std::max(started, s.connect_time + opening_limit),
                   [&] { return s.link != Link::Opening; }, interrupted);
        if (s.link == Link::Open || s.link == Link::MaybeOpen) {
            const auto limit = s.link == Link::Open ? close_limit : unsure_close_limit;
            s.link = Link::Closing;
            s.library_session.clear();
            lock.unlock();
            disconnect_from_server();
            lock.lock();
            close_wait(lock, Clock::now() + limit, [&] { return s.link != Link::Closing; }, interrupted);
        } else if (s.link == Link::Closing) {
            // Our opened callback is closing a connection that opened too late.
            close_wait(lock, Clock::now() + close_limit, [&] { return s.link != Link::Closing; },
                       interrupted);
        }
        if (s.link == Link::Closing || s.link == Link::Opening) s.link = Link::Closed;
        const bool lost_lately = s.lost_time + cycle_settle >= started;
        if (lost_lately) {
            // The close or failure was reported just now: its reconnect timer may
            // start only after our first stop.
            close_wait(lock, Clock::now() + cycle_settle, [] { return false; }, interrupted);
            lock.unlock();
            stop_reconnecting();
            lock.lock();
        }
        s.active = false;
        s.ending = false;
        s.events.clear();
    } catch (...) {
    }
    return interrupted;
}

// Ends the call's connection and raises the failure that ended the call, or an
// interrupt met while closing in its place.
[[noreturn]] void close_and_rethrow(std::exception_ptr failure) {
    std::exception_ptr interrupted = close_connection();
    std::rethrow_exception(interrupted ? interrupted : failure);
}

// --- the caller's judgement of each event ----------------------------------

bool on_login_phase_event(const Event& event) {
    switch (event.kind) {
    case EventKind::LoginReply: {
        const json reply = json::parse(event.text);
        if (return_code(reply) != 0) fail("Login failed!");
        progress.session = string_member(reply, "session_id");
        progress.library_pulled = event.library_pulled;
        return true;
    }
    case EventKind::GaveUp:
        fail("Connect to server failed!");
    default:
        // A close or a lost connection before the login: the library may still
        // reconnect, and the login wait has its limit.
        return false;
    }
}

bool is_own_task(const json& post) {
    auto id = post.find("task_id");
    const bool named = id != post.end() && id->is_string();
    if (progress.push_replied && !progress.reply_has_id) return true;  // nothing to tell them apart by
    return named && id->get<std::string>() == own_task_id();
}

bool on_task_phase_event(const Event& event) {
    switch (event.kind) {
    case EventKind::PushReply: {
        const json reply = json::parse(event.text);
        if (return_code(reply) != 0) fail("The machine is not ready for the task.");
        progress.push_replied = true;
        auto id = reply.find("task_id");
        if (id != reply.end() && id->is_string()) {
            progress.reply_has_id = true;
            progress.task_id = id->get<std::string>();
        }
        return false;
    }
    case EventKind::Finished: {
        const json post = json::parse(event.text);
        const bool pulled = string_member(post, "msg_id") == "pull_single_task_response";
        // The library also asks about the last task it knows at a first login that
        // looks resumed: only a query made after our own reconnection is ours.
        if (pulled && !progress.resumed) {
            progress.library_pulled = false;
            return false;
        }
        if (!is_own_task(post)) return false;
        if (post.at("task_state").get<std::string>() != "S") {
            const std::string task_id = post.at("task_id").get<std::string>();
            print_error("The task " + task_id + " failed!");
            throw std::runtime_error("Task failed!");
        }
        if (pulled && post.find("task_result") == post.end())
            result_lost("the service reported it finished but sent no result.");
        progress.probabilities = post.at("task_result").at("execution").get<std::vector<double>>();
        return true;
    }
    case EventKind::LoginReply: {
        // A login on the library's new connection after ours dropped; any other
        // is a stray repeat on our connection.
        if (!progress.lost) return false;
        const json reply = json::parse(event.text);
        if (return_code(reply) != 0) fail("Login failed!");
        auto session = reply.find("session_id");
        if (session == reply.end() || !session->is_string() ||
            session->get<std::string>() != progress.session)
            result_lost("the service did not resume the session.");
        if (!progress.push_replied || !progress.reply_has_id)
            result_lost("the connection was lost before the service accepted the task.");
        progress.resumed = true;  // the library now asks for the task's state
        return false;
    }
    case EventKind::Closed:
        // The answer to the library's query at our first login comes before the
        // reply to our push; when it finds no such task, the library reports a
        // normal close but keeps the connection.
        if (progress.library_pulled && !progress.push_replied) {
            progress.library_pulled = false;
            return false;
        }
        if (progress.resumed) result_lost("the service no longer knows the task.");
        fail("The connection was closed before the task finished.");
    case EventKind::Lost:
        progress.lost = true;
        return false;
    case EventKind::GaveUp:
        fail("Connect to server failed!");
    }
    return false;
}

}  // namespace

void Kestrune::set_interrupt_check(InterruptCheck check) {
    RunnerState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.interrupt = check;
}

void Kestrune::init(const std::string& ip, unsigned short port, const std::string& username,
                    const std::string& password) {
    set_on_closed_callback(&Kestrune::on_close);
    set_on_failed_callback(&Kestrune::on_failed);
    set_on_opened_callback(&Kestrune::on_opened);
    set_login_response_callback(&Kestrune::on_login_response);
    set_push_task_response_callback(&Kestrune::on_push_task_response);
    set_task_finished_post_callback(&Kestrune::on_task_finished_post_callback);
    set_networkStatus_callback(&Kestrune::on_network_status);

    // Whatever an earlier call left (it should be nothing) is gone before this one starts.
    if (std::exception_ptr interrupted = close_connection()) std::rethrow_exception(interrupted);
    progress = CallProgress();

    RunnerState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.username = username;
        s.password = password;
        s.events.clear();
        s.active = true;
        s.ending = false;
        s.link = Link::Opening;
        s.connect_time = Clock::now();
    }
    {
        OwnCall own;
        connect_to_server(ip.c_str(), port);
    }

    try {
        const Clock::time_point deadline = Clock::now() + login_limit;
        if (!wait_events(&deadline, on_login_phase_event)) fail("Login timeout!");
    } catch (...) {
        close_and_rethrow(std::current_exception());
    }
}

std::vector<double> Kestrune::nmr_run(const std::string& task_name, const std::string& task_desc,
                                      const std::string& program, int qubits) {
    try {
        if (qubits > max_qubits) fail("Currently the quantum computer supports no more than 3 qubits.");
        {
            // Posts that arrived before the push cannot be about this call's task.
            RunnerState& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.events.clear();
        }
        const long id = push_task_request(task_name.c_str(), task_desc.c_str(), program.c_str(), qubits);
        if (id == -1) fail("Sending message failed! Please check your network and try again later.");
        progress.client_id = std::to_string(id);
        wait_events(nullptr, on_task_phase_event);
    } catch (...) {
        close_and_rethrow(std::current_exception());
    }
    if (std::exception_ptr interrupted = close_connection()) std::rethrow_exception(interrupted);
    return progress.probabilities;
}

void Kestrune::on_close() {
    if (inside_own_call) return;
    try {
        RunnerState& s = state();
        bool report;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            report = s.active;
        }
        if (report) std::cout << "The connection has been closed!" << std::endl;
        queue_event(EventKind::Closed, nullptr);
    } catch (...) {
    }
}

void Kestrune::on_failed() { queue_event(EventKind::GaveUp, nullptr); }

void Kestrune::on_opened() {
    try {
        RunnerState& s = state();
        bool login;
        std::string username;
        std::string password;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            login = s.active && !s.ending;
            s.link = login ? Link::Open : Link::Closing;
            if (!login) s.library_session.clear();
            username = s.username;
            password = s.password;
        }
        s.changed.notify_all();
        if (!login) {
            // A retry of the library that opened after its call had ended.
            disconnect_from_server();
            return;
        }
        std::cout << "Connect to server successfully!" << std::endl;
        // Called without our lock: the library may deliver other events meanwhile.
        if (request_login(username.c_str(), password.c_str()) != 0)
            std::cout << "on_openedSend request-login message failed!" << std::endl;
    } catch (...) {
    }
}

void Kestrune::on_network_status(int status) {
    if (inside_own_call) return;
    try {
        RunnerState& s = state();
        bool lost = false;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            switch (status) {
            case 0:
                s.link = s.link == Link::Closing || s.link == Link::Closed ? Link::Closed : Link::MaybeOpen;
                break;
            case 1:
                // An opening connection is not lost; this is the report of its start.
                if (s.link == Link::Opening) break;
                s.link = Link::Closed;
                s.lost_time = Clock::now();
                lost = true;
                break;
            case 3:
                s.link = Link::Closed;
                s.lost_time = Clock::now();
                lost = true;
                break;
            case 4:
                s.link = Link::Closed;
                break;
            default:
                break;  // 2 follows the opened callback, which has seen the opening
            }
        }
        s.changed.notify_all();
        if (lost) queue_event(EventKind::Lost, nullptr);
    } catch (...) {
    }
}

void Kestrune::on_login_response(const char* message) {
    bool pulled = false;
    try {
        // Mirrors the library's own test, made before it took the new id.
        const json reply = json::parse(message ? message : "");
        auto session = reply.find("session_id");
        if (return_code(reply) == 0 && session != reply.end() && session->is_string()) {
            RunnerState& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            pulled = session->get<std::string>() == s.library_session;
            s.library_session = session->get<std::string>();
        }
    } catch (...) {
        // Judged again, and raised, on the caller's thread.
    }
    queue_event(EventKind::LoginReply, message, pulled);
}

void Kestrune::on_push_task_response(const char* message) {
    try {
        // A device error makes the library disconnect, which forgets its session.
        const json reply = json::parse(message ? message : "");
        auto device_state = reply.find("state");
        auto text = reply.find("return_message");
        if (device_state != reply.end() && !(device_state->is_number() && *device_state == 0) &&
            text != reply.end() && text->is_string()) {
            RunnerState& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.library_session.clear();
        }
    } catch (...) {
    }
    queue_event(EventKind::PushReply, message);
}

void Kestrune::on_task_finished_post_callback(const char* message) {
    queue_event(EventKind::Finished, message);
}
