// Connection, task, pulse, pass-through and debug functions of the client library.
// No exception may cross the C boundary: each body catches everything.
#include "VeltorInterface.h"

#include <ctime>
#include <string>
#include <utility>

#include "VeltorInterface_p.h"
#include "protocol.h"

namespace {

// Client-made task and pulse ids: the current calendar time in whole seconds.
long current_id() { return static_cast<long>(std::time(nullptr)); }

}  // namespace

extern "C" {

// A null host becomes empty text. The connection id that setupWebSocket returns is dropped, so the
// caller learns of progress only through the status callback, which gets 1 before the attempt
// starts.
void connect_to_server(const char* host, unsigned short port) {
    try {
        VeltorInterface_p::instance()->setupWebSocket(arg_text(host).c_str(), port);
    } catch (...) {
    }
}

void stop_connecting(void) {
    try {
        VeltorInterface_p::instance()->stop_connecting();
    } catch (...) {
    }
}

void disconnect_from_server(void) {
    try {
        VeltorInterface_p::instance()->disconnect_from_server();
    } catch (...) {
    }
}

void debug_mode(bool on) {
    try {
        VeltorInterface_p::instance()->set_debug_mode(on);
    } catch (...) {
    }
}

// Returns send_message's code unchanged, or -2 when anything throws before or during the send.
int post_external_msg(const char* text) {
    try {
        return VeltorInterface_p::instance()->post_external_msg(arg_text(text));
    } catch (...) {
        return -2;
    }
}

// The id is the calendar second of the call, so two pushes made within the same second carry the
// same task id.
long push_task_request(const char* task_name, const char* task_description, const char* task_gates,
                       int task_qubits) {
    try {
        const long id = current_id();
        VeltorInterface_p* session = VeltorInterface_p::instance();
        std::string frame = veltor_protocol::push_task_request(session->get_session_id(), std::to_string(id),
                                                               arg_text(task_name), arg_text(task_description),
                                                               task_qubits, arg_text(task_gates));
        // Sends the frame built here: reading the stored copy back would send another
        // thread's frame when two pushes overlap.
        session->set_experimentInfo(frame);
        // Gives the id only when send_message returns 0; any other code, like an exception,
        // becomes -1, so the caller cannot tell the causes apart.
        return session->send_message(std::move(frame)) == 0 ? id : -1;
    } catch (...) {
        return -1;
    }
}

// Returns 1 once a finish for this id sits in the session's finished index, else 0; an exception
// also reads as 0, the same as not finished.
int get_task_state(const char* task_id) {
    try {
        return VeltorInterface_p::instance()->is_task_finished(arg_text(task_id)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// The pointer refers to the session's stored text, not a copy, and an unknown id or an exception
// gives a static empty string, so callers must not free it.
const char* get_task_result(const char* task_id) {
    try {
        return VeltorInterface_p::instance()->get_task_result(arg_text(task_id));
    } catch (...) {
        return "";
    }
}

// The int after the pulse text is ignored, and the id is the calendar second of the call, as for
// tasks.
long emit_pulse_request(const char* pulse, int /*reserved*/, int pps_flag, int sample_frequence,
                        int sample_points, int fft_points, int fft_from, int fft_to, int channel) {
    try {
        const long id = current_id();
        VeltorInterface_p* session = VeltorInterface_p::instance();
        const int code = session->send_message(veltor_protocol::emit_pulse_request(
            session->get_session_id(), std::to_string(id), pps_flag, sample_frequence, sample_points, fft_points,
            fft_from, fft_to, channel, arg_text(pulse)));
        // The result is the id for a send code of 0, the nonzero code itself otherwise, and -2
        // after an exception.
        return code == 0 ? id : static_cast<long>(code);
    } catch (...) {
        return -2;
    }
}

int get_emit_pulse_state(const char* pulse_id) {
    try {
        return VeltorInterface_p::instance()->is_pulse_finished(arg_text(pulse_id)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

const char* get_emit_pluse_result(const char* pulse_id) {
    try {
        return VeltorInterface_p::instance()->get_pulse_result(arg_text(pulse_id));
    } catch (...) {
        return "";
    }
}

// Each generated setter forwards the pointer to the session member named second; the exported name
// may differ from the member's, as with the first emit pulse entry below.
#define VELTOR_EXPORT_SETTER(exported, member, type)        \
    void exported(type cb) {                                \
        try {                                               \
            VeltorInterface_p::instance()->member(cb);      \
        } catch (...) {                                     \
        }                                                   \
    }

// Null pointers are stored as given; the session's call helpers skip a null slot, so passing null
// clears a callback.
VELTOR_EXPORT_SETTER(set_networkStatus_callback, set_networkStatus_callback, status_callback)
VELTOR_EXPORT_SETTER(set_on_opened_callback, set_on_opened_callback, event_callback)
VELTOR_EXPORT_SETTER(set_on_failed_callback, set_on_failed_callback, event_callback)
VELTOR_EXPORT_SETTER(set_on_closed_callback, set_on_closed_callback, event_callback)
VELTOR_EXPORT_SETTER(set_push_task_response_callback, set_push_task_response_callback, message_callback)
VELTOR_EXPORT_SETTER(set_task_finished_post_callback, set_task_finished_post_callback, message_callback)
VELTOR_EXPORT_SETTER(set_emit_pluse_response_callback, set_emit_pulse_response_callback, message_callback)
VELTOR_EXPORT_SETTER(set_emit_pulse_finished_post_callback, set_emit_pulse_finished_post_callback, message_callback)
VELTOR_EXPORT_SETTER(set_external_msg_callback, set_external_msg_callback, message_callback)

#undef VELTOR_EXPORT_SETTER

}  // extern "C"
