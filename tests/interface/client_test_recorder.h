// Callback recorder for the client library's white-box tests: one plain function
// per callback slot (the C callbacks carry no user data), all writing to one
// guarded log, plus helpers to set and clear every slot.
#ifndef VELTOR_CLIENT_TEST_RECORDER_H
#define VELTOR_CLIENT_TEST_RECORDER_H

#include <mutex>
#include <string>
#include <vector>

#include "VeltorInterface.h"

namespace client_test {

struct Call {
    std::string slot;  // "opened", "status", "login", "task_finished", ...
    std::string text;  // message text, or the status number
};

inline std::mutex& log_mutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: library threads may call late
    return *m;
}

inline std::vector<Call>& log_calls() {
    static std::vector<Call>* calls = new std::vector<Call>;
    return *calls;
}

inline void record(const char* slot, std::string text) {
    std::lock_guard<std::mutex> lock(log_mutex());
    log_calls().push_back({slot, std::move(text)});
}

inline std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(log_mutex());
    return log_calls();
}

inline std::vector<std::string> calls_of(const std::string& slot) {
    std::vector<std::string> out;
    for (const Call& c : calls())
        if (c.slot == slot) out.push_back(c.text);
    return out;
}

inline void clear_calls() {
    std::lock_guard<std::mutex> lock(log_mutex());
    log_calls().clear();
}

#define CLIENT_TEST_MESSAGE_RECORDER(slot) \
    inline void on_##slot(const char* text) { record(#slot, text); }
CLIENT_TEST_MESSAGE_RECORDER(login)
CLIENT_TEST_MESSAGE_RECORDER(logout)
CLIENT_TEST_MESSAGE_RECORDER(push_task)
CLIENT_TEST_MESSAGE_RECORDER(task_started)
CLIENT_TEST_MESSAGE_RECORDER(task_finished)
CLIENT_TEST_MESSAGE_RECORDER(emit_pulse)
CLIENT_TEST_MESSAGE_RECORDER(pulse_finished)
CLIENT_TEST_MESSAGE_RECORDER(pull_tasks)
CLIENT_TEST_MESSAGE_RECORDER(delete_task)
CLIENT_TEST_MESSAGE_RECORDER(records)
CLIENT_TEST_MESSAGE_RECORDER(queue_info)
CLIENT_TEST_MESSAGE_RECORDER(external)
#undef CLIENT_TEST_MESSAGE_RECORDER

inline void on_opened() { record("opened", ""); }
inline void on_failed() { record("failed", ""); }
inline void on_closed() { record("closed", ""); }
inline void on_status(int status) { record("status", std::to_string(status)); }

// Sets every slot to its recorder, or empties every slot.
inline void install_all(bool on) {
    set_networkStatus_callback(on ? on_status : nullptr);
    set_on_opened_callback(on ? on_opened : nullptr);
    set_on_failed_callback(on ? on_failed : nullptr);
    set_on_closed_callback(on ? on_closed : nullptr);
    set_login_response_callback(on ? on_login : nullptr);
    set_logout_response_callback(on ? on_logout : nullptr);
    set_push_task_response_callback(on ? on_push_task : nullptr);
    set_task_started_post_callback(on ? on_task_started : nullptr);
    set_task_finished_post_callback(on ? on_task_finished : nullptr);
    set_emit_pluse_response_callback(on ? on_emit_pulse : nullptr);
    set_emit_pulse_finished_post_callback(on ? on_pulse_finished : nullptr);
    set_pull_tasks_response_callback(on ? on_pull_tasks : nullptr);
    set_delete_task_response_callback(on ? on_delete_task : nullptr);
    set_get_number_of_task_records_response_callback(on ? on_records : nullptr);
    set_get_task_queue_info_response_callback(on ? on_queue_info : nullptr);
    set_external_msg_callback(on ? on_external : nullptr);
}

}  // namespace client_test

#endif
