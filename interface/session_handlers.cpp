// Received device messages: the dispatch by "msg_id", the handlers that update
// the task and pulse records, and the state pull of a resumed session.
#include <iostream>
#include <memory>
#include <utility>

#include "VeltorInterface_p.h"
#include "console.h"
#include "message_keys.h"
#include "protocol.h"
#include "veltor_return_code.h"

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Wraps the parse result so cJSON_Delete runs on every return path; text that does not parse gives
// a null pointer, which the handlers pass straight on to the readers.
json_ptr parse(const std::string& text) { return json_ptr(cJSON_Parse(text.c_str()), &cJSON_Delete); }

// Single-line form of an item, used for task results; a failed print gives an empty string, and
// the buffer is released with cJSON_free to match cJSON's allocator.
std::string print_compact(const cJSON* item) {
    char* text = cJSON_PrintUnformatted(item);
    std::string result(text ? text : "");
    cJSON_free(text);
    return result;
}

// Indented form, used for pulse results, so the two kinds of stored result differ in layout.
std::string print_formatted(const cJSON* item) {
    char* text = cJSON_Print(item);
    std::string result(text ? text : "");
    cJSON_free(text);
    return result;
}

// Turns an absent member into empty text, so a std::string is never built from a null pointer.
std::string or_empty(const char* text) { return text ? text : ""; }

// For example, code 5 with message "busy" gives "> return_code:5 > return_message:busy".
std::string code_line(int code, const std::string& message) {
    return "> return_code:" + std::to_string(code) + " > return_message:" + message;
}

}  // namespace

// Every received text frame comes through here: it is parsed, its handler is picked by msg_id, and
// otherwise the frame goes to the external callback. The text is taken by value so it can be moved
// on to the handler.
void VeltorInterface_p::on_message(std::string text) {
    try {
        // The debug echo is masked, so passwords and session ids are not printed.
        if (get_debug_mode()) print_line(std::cout, "Message received:" + veltor_protocol::mask_secrets(text));
        const char* parse_end = nullptr;
        // The last argument false lets text follow the JSON, and parse_end reports where parsing
        // stopped without reading a global error pointer.
        json_ptr root(cJSON_ParseWithOpts(text.c_str(), &parse_end, false), &cJSON_Delete);
        if (!root) {
            // The thread-safe form of cJSON_GetErrorPtr: where parsing stopped.
            // Masked as in debug mode: a broken frame may still carry a password.
            const std::size_t at = parse_end ? static_cast<std::size_t>(parse_end - text.c_str()) : text.size();
            // Only the text from the stop point on is printed: a 200-byte frame that fails at byte
            // 150 prints its last 50 bytes, masked as they stand within the whole frame.
            print_line(std::cout, "Json parse error:" + veltor_protocol::mask_secrets(text, at));
            return;
        }
        // An array or scalar root, or a msg_id that is not a string, counts as a bad message.
        const char* msg_id = cJSON_IsObject(root.get()) ? veltor_protocol::read_string(root.get(), "msg_id") : nullptr;
        if (!msg_id) {
            print_line(std::cout, "Bad message:" + veltor_protocol::mask_secrets(text));
            return;
        }
        // msg_id points into the tree, so the lookup must come before root is released.
        auto it = mHandlers.find(msg_id);
        // The tree is freed before the handler runs, because each handler parses the text again
        // itself; only one parse is alive at a time.
        root.reset();
        if (it != mHandlers.end()) {
            // The handler takes ownership of the text, which is not used here after the move.
            it->second(std::move(text));
        } else {
            // Message types with no handler still reach the application through the external
            // callback.
            call_message(&VeltorInterface_p::mExternalMsgCallback, text);
        }
    } catch (...) {
        // The I/O thread must survive every frame the service can send.
    }
}

// A heartbeat reply carries nothing to record.
void VeltorInterface_p::response_handle_heartbeat(std::string) {}

// On success the task id is appended to mPushedTaskIds, whose last entry is what a resumed session
// later asks about.
void VeltorInterface_p::response_handle_push_task(std::string text) {
    VeltorInterface_p* self = instance();
    const msg_push_task_response_key key;
    {
        json_ptr root = parse(text);
        const cJSON* state = cJSON_GetObjectItem(root.get(), "state");
        // A numeric state of 0 ends handling here, before any record is made or any callback runs.
        if (state && cJSON_IsNumber(state) && state->valuedouble == 0) return;
        const char* message = veltor_protocol::read_string(root.get(), key.return_message);
        // A state member together with a return message is reported as a device error and ends the
        // connection; the rest of the handling still runs after that.
        if (state && message) {
            print_line(std::cout, std::string("> ERROR FROM DEVICE:") + message);
            self->disconnect_from_server();
        }
        // read_code gives INT_MIN for a missing or non-numeric code, so such replies print as
        // failures and record nothing.
        const int code = veltor_protocol::read_code(root.get(), key.return_code);
        if (code != 0) print_line(std::cout, code_line(code, or_empty(message)));
        const char* task_id = veltor_protocol::read_string(root.get(), key.task_id);
        if (code == 0 && task_id) {
            // mStateMutex guards the id lists and result maps that other threads read.
            std::lock_guard<std::mutex> lock(self->mStateMutex);
            self->mPushedTaskIds.emplace_back(task_id);
        }
    }
    // The callback runs after the tree is freed and outside the lock.
    self->call_message(&VeltorInterface_p::mPushTaskResponseCallback, text);
}

// The pulse id is recorded whatever the reply's return code is.
void VeltorInterface_p::response_handle_emit_pulse(std::string text) {
    VeltorInterface_p* self = instance();
    const msg_emit_pulse_response key;
    {
        json_ptr root = parse(text);
        const char* pulse_id = veltor_protocol::read_string(root.get(), key.pulse_id);
        if (pulse_id) {
            std::lock_guard<std::mutex> lock(self->mStateMutex);
            self->mEmittedPulseIds.emplace_back(pulse_id);
        }
    }
    self->call_message(&VeltorInterface_p::mEmitPulseResponseCallback, text);
}

// Start notices are passed on without being recorded.
void VeltorInterface_p::post_handle_task_started(std::string text) {
    instance()->call_message(&VeltorInterface_p::mTaskStartedPostCallback, text);
}

void VeltorInterface_p::post_handle_task_finished(std::string text) {
    VeltorInterface_p* self = instance();
    const msg_task_finished_post key;
    {
        json_ptr root = parse(text);
        const char* task_id = veltor_protocol::read_string(root.get(), key.task_id);
        if (task_id) {
            const cJSON* result = cJSON_GetObjectItem(root.get(), key.task_result);
            // The result is printed before the lock is taken, which keeps the critical section
            // short.
            std::string result_text = result ? print_compact(result) : std::string();
            // One critical section: a caller that sees the id finished finds its result.
            std::lock_guard<std::mutex> lock(self->mStateMutex);
            // emplace leaves an existing entry in place, so a repeated notice keeps the first
            // result; the id is still appended to the list again.
            if (result) self->mTaskResults.emplace(task_id, std::move(result_text));  // first result kept
            self->mFinishedTaskIds.emplace_back(task_id);
            self->mFinishedTaskIndex.emplace(task_id);
        }
    }
    self->call_message(&VeltorInterface_p::mTaskFinishedPostCallback, text);
}

// Unlike a task notice, a pulse notice without a result records nothing at all.
void VeltorInterface_p::post_handle_emit_pulse_finished(std::string text) {
    VeltorInterface_p* self = instance();
    const msg_pulse_finished_post key;
    {
        json_ptr root = parse(text);
        const char* pulse_id = veltor_protocol::read_string(root.get(), key.pulse_id);
        const cJSON* result = cJSON_GetObjectItem(root.get(), key.pulse_result);
        if (pulse_id && result) {
            std::string result_text = print_formatted(result);
            std::lock_guard<std::mutex> lock(self->mStateMutex);
            self->mPulseResults.emplace(pulse_id, std::move(result_text));
            self->mFinishedPulseIds.emplace_back(pulse_id);
            self->mFinishedPulseIndex.emplace(pulse_id);
        }
    }
    self->call_message(&VeltorInterface_p::mEmitPulseFinishedPostCallback, text);
}

// On success with a session id, the new id is compared with the stored one to detect a resumed
// session, then stored, and the heartbeat is started.
void VeltorInterface_p::response_handle_user_login(std::string text) {
    VeltorInterface_p* self = instance();
    const msg_user_login_response key;
    {
        json_ptr root = parse(text);
        const cJSON* code_item = cJSON_GetObjectItem(root.get(), key.return_code);
        // veltor_reply::return_code gets both whether the member is a number and its value.
        const int code = veltor_reply::return_code(cJSON_IsNumber(code_item), code_item ? code_item->valuedouble : 0.0);
        const std::string message = or_empty(veltor_protocol::read_string(root.get(), key.return_message));
        const char* session_id = veltor_protocol::read_string(root.get(), key.session_id);
        if (code == 0 && session_id) {
            bool resumed;
            {
                std::lock_guard<std::mutex> lock(self->mStateMutex);
                // The comparison must come before set_session_id overwrites the stored id; done
                // afterwards, it would always match.
                resumed = self->mSessionId == session_id;
            }
            // The service kept our session: ask what became of the last pushed task.
            if (resumed) pull_singletask_request();
            self->set_session_id(session_id);
            self->start_hb_timer();
        }
        if (code != 0) print_line(std::cout, code_line(code, message));
    }
    self->call_message(&VeltorInterface_p::mUserLoginResponseCallback, text);
}

// The heartbeat is stopped and the session id cleared whatever the reply contains.
void VeltorInterface_p::response_handle_user_logout(std::string text) {
    VeltorInterface_p* self = instance();
    self->stop_hb_timer();
    self->set_session_id("");
    self->call_message(&VeltorInterface_p::mUserLogoutResponseCallback, text);
}

void VeltorInterface_p::response_handle_pull_task(std::string text) {
    instance()->call_message(&VeltorInterface_p::mPullTaskResponseCallback, text);
}

// This is the answer to pull_singletask_request. A failed reply or an unknown state ends the
// session, and states S and F are passed on to the finished callback.
void VeltorInterface_p::response_handle_pull_single_task(std::string text) {
    VeltorInterface_p* self = instance();
    const msg_pull_single_task_response key;
    bool finished = false;
    bool close_session = false;
    {
        json_ptr root = parse(text);
        const int code = veltor_protocol::read_code(root.get(), key.return_code);
        const std::string message = or_empty(veltor_protocol::read_string(root.get(), key.return_message));
        if (code != 0) {
            // Here the code and the message are printed on two lines, unlike code_line.
            print_line(std::cout, "> return_code:" + std::to_string(code) + "\nreturn_message:" + message);
            close_session = true;
        } else {
            const std::string state = or_empty(veltor_protocol::read_string(root.get(), key.task_state));
            const std::string task_id = or_empty(veltor_protocol::read_string(root.get(), key.task_id));
            if (state == "W") {
                print_line(std::cout, "> Task id: " + task_id + " is Waiting,Please Wait Experiment Finished!");
            } else if (state == "R") {
                print_line(std::cout, "> Task id: " + task_id + " is Running,Please Wait Experiment Finished!");
            } else if (state == "S") {
                print_line(std::cout, "> Task id: " + task_id + " is Finished");
                finished = true;
            } else if (state == "F") {
                print_line(std::cout, "> Task id: " + task_id + " Failed!");
                finished = true;
            } else {
                print_line(std::cout, "> Unknown Error!");
                close_session = true;
            }
        }
    }
    // Both actions happen after the parse tree is released; close_session and finished are never
    // set together.
    if (close_session) self->on_closed(websocketpp::close::status::normal);
    // The finished callback gets this reply's text, not the text of a task finished post.
    if (finished) self->call_message(&VeltorInterface_p::mTaskFinishedPostCallback, text);
}

void VeltorInterface_p::response_handle_delete_task(std::string text) {
    instance()->call_message(&VeltorInterface_p::mDeleteTaskResponseCallback, text);
}

void VeltorInterface_p::response_handle_get_number_of_task_records(std::string text) {
    instance()->call_message(&VeltorInterface_p::mGetNumberOfTaskRecordsResponseCallback, text);
}

void VeltorInterface_p::response_handle_get_task_queue_info(std::string text) {
    instance()->call_message(&VeltorInterface_p::mGetTaskQueueInfoResponseCallback, text);
}

// Asks for the state of the most recently pushed task. With none pushed, it prints a notice,
// closes the session and returns -1; otherwise it returns send_message's result.
int VeltorInterface_p::pull_singletask_request() {
    VeltorInterface_p* self = instance();
    std::string frame;
    {
        // The session id, account and last id are read together under the lock; the frame is sent
        // after the lock is released.
        std::lock_guard<std::mutex> lock(self->mStateMutex);
        if (!self->mPushedTaskIds.empty()) {
            frame = veltor_protocol::pull_single_task_request(self->mSessionId, self->mAccount,
                                                              self->mPushedTaskIds.back());
        }
    }
    if (frame.empty()) {
        print_line(std::cout, "> Unknown Task ID for search,Please Retry again later!");
        self->on_closed(websocketpp::close::status::normal);
        return -1;
    }
    return self->send_message(std::move(frame));
}
