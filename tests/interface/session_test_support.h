// Shared pieces of the client session tests: a recorder behind every callback of
// the client library, waits on what it recorded, and the text that cJSON_Print
// makes of a flat object (the form every request frame has).
#ifndef VELTOR_SESSION_TEST_SUPPORT_H
#define VELTOR_SESSION_TEST_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "VeltorInterface.h"
#include "device_emulator.h"

namespace session_test {

using namespace std::chrono_literals;

// One callback call: what it was ("status", "opened", "closed", "failed", or the
// message kind such as "login"), its argument and whether it ran on the test's
// own thread.
struct Event {
    std::string kind;
    int status = 0;
    std::string text;
    bool onTestThread = false;
};

class Recorder {
public:
    // Never destroyed: the library's threads may still call back while the
    // process exits.
    static Recorder& get() {
        static Recorder* recorder = new Recorder;
        return *recorder;
    }

    void add(Event event) {
        event.onTestThread = std::this_thread::get_id() == testThread_;
        {
            std::lock_guard<std::mutex> lock(mtx_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mtx_);
        return events_;
    }

    std::vector<Event> of_kind(const std::string& kind) const {
        std::vector<Event> out;
        for (const auto& e : events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }

    // Network statuses in order of report.
    std::vector<int> statuses() const {
        std::vector<int> out;
        for (const auto& e : of_kind("status")) out.push_back(e.status);
        return out;
    }

    // Waits until pred(events) holds; false on timeout.
    bool wait(const std::function<bool(const std::vector<Event>&)>& pred,
              std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mtx_);
        return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
    }

    bool wait_count(const std::string& kind, std::size_t count, std::chrono::milliseconds timeout) const {
        return wait(
            [&](const std::vector<Event>& events) {
                std::size_t n = 0;
                for (const auto& e : events) n += e.kind == kind;
                return n >= count;
            },
            timeout);
    }

    // Waits for the count-th report of a given network status.
    bool wait_status(int status, std::size_t count, std::chrono::milliseconds timeout) const {
        return wait(
            [&](const std::vector<Event>& events) {
                std::size_t n = 0;
                for (const auto& e : events) n += e.kind == "status" && e.status == status;
                return n >= count;
            },
            timeout);
    }

private:
    Recorder() : testThread_(std::this_thread::get_id()) {}
    mutable std::mutex mtx_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
    std::thread::id testThread_;
};

inline void record_event(const char* kind) {
    Event e;
    e.kind = kind;
    Recorder::get().add(e);
}

inline void record_text(const char* kind, const char* text) {
    Event e;
    e.kind = kind;
    e.text = text;
    Recorder::get().add(e);
}

inline void on_status(int status) {
    Event e;
    e.kind = "status";
    e.status = status;
    Recorder::get().add(e);
}
inline void on_opened() { record_event("opened"); }
inline void on_failed() { record_event("failed"); }
inline void on_closed() { record_event("closed"); }
inline void on_login(const char* t) { record_text("login", t); }
inline void on_logout(const char* t) { record_text("logout", t); }
inline void on_push(const char* t) { record_text("push", t); }
inline void on_started(const char* t) { record_text("started", t); }
inline void on_finished(const char* t) { record_text("finished", t); }
inline void on_emit(const char* t) { record_text("emit", t); }
inline void on_emit_finished(const char* t) { record_text("emit_finished", t); }
inline void on_pull(const char* t) { record_text("pull", t); }
inline void on_delete(const char* t) { record_text("delete", t); }
inline void on_count(const char* t) { record_text("count", t); }
inline void on_queue(const char* t) { record_text("queue", t); }
inline void on_external(const char* t) { record_text("external", t); }

// Registers the recorder behind every callback of the library. Call it first on
// the test's thread, so the recorder knows which thread is the test's.
inline void record_all_callbacks() {
    Recorder::get();
    set_networkStatus_callback(on_status);
    set_on_opened_callback(on_opened);
    set_on_failed_callback(on_failed);
    set_on_closed_callback(on_closed);
    set_login_response_callback(on_login);
    set_logout_response_callback(on_logout);
    set_push_task_response_callback(on_push);
    set_task_started_post_callback(on_started);
    set_task_finished_post_callback(on_finished);
    set_emit_pluse_response_callback(on_emit);
    set_emit_pulse_finished_post_callback(on_emit_finished);
    set_pull_tasks_response_callback(on_pull);
    set_delete_task_response_callback(on_delete);
    set_get_number_of_task_records_response_callback(on_count);
    set_get_task_queue_info_response_callback(on_queue);
    set_external_msg_callback(on_external);
}

// The text cJSON_Print gives for an object of the given members, in order; each
// value is written already as JSON (strings with their quotes).
inline std::string printed(const std::vector<std::pair<std::string, std::string>>& members) {
    std::string out = "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
        out += "\t\"" + members[i].first + "\":\t" + members[i].second;
        out += i + 1 < members.size() ? ",\n" : "\n";
    }
    return out + "}";
}

inline std::string jstr(const std::string& s) { return "\"" + s + "\""; }

// A string member of a JSON text; empty when absent.
inline std::string member(const std::string& text, const char* key) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::string();
    auto it = parsed.find(key);
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Names a table case in test listings (instead of its bytes).
#define SESSION_TEST_PRINTABLE(Case) \
    inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Emulator options for tests: an ephemeral port.
inline veltor_emulator::EmulatorOptions test_options() {
    veltor_emulator::EmulatorOptions options;
    options.port = 0;
    return options;
}

// Connects to the emulator and waits until both ends have seen the open (the
// client's status 2 may come before the emulator's own open event).
inline bool connect_and_wait(const veltor_emulator::DeviceEmulator& emulator) {
    std::size_t opens = 0;
    for (int s : Recorder::get().statuses()) opens += s == 2;
    const std::size_t accepted = emulator.connections_opened();
    connect_to_server("127.0.0.1", emulator.port());
    return Recorder::get().wait_status(2, opens + 1, 10s) &&
           emulator.wait_for_connections(accepted + 1, 10s);
}

// Logs in and returns the session id of the reply (empty on failure).
inline std::string login_and_wait(const char* account = "alice", const char* password = "secret") {
    const std::size_t before = Recorder::get().of_kind("login").size();
    if (request_login(account, password) != 0) return std::string();
    if (!Recorder::get().wait_count("login", before + 1, 10s)) return std::string();
    return member(Recorder::get().of_kind("login").back().text, "session_id");
}

}  // namespace session_test

#endif
