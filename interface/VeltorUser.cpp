// Account and task-queue functions of the client library: each builds one
// request, sends it on the current connection and returns the send code.
#include "VeltorInterface.h"

#include <string>
#include <utility>

#include "VeltorInterface_p.h"
#include "protocol.h"

extern "C" {

// The frame is built before the account is recorded, and it carries a session id only when the
// session already holds one. The catch turns any exception into -2, the same code as a connection
// that is not open, so a caller cannot tell the two apart.
int request_login(const char* account, const char* password) {
    try {
        VeltorInterface_p* session = VeltorInterface_p::instance();
        std::string frame = veltor_protocol::user_login_request(arg_text(account), arg_text(password),
                                                                session->get_session_id());
        // Account and password are recorded before the send, so they stay recorded even when the
        // send returns -1 or -2.
        session->set_account(arg_text(account).c_str(), arg_text(password).c_str());
        return session->send_message(std::move(frame));
    } catch (...) {
        return -2;
    }
}

// The request carries whatever session id the session holds at the moment of the call; the reply
// arrives through the logout response callback.
int request_logout(const char* account) {
    try {
        VeltorInterface_p* session = VeltorInterface_p::instance();
        return session->send_message(veltor_protocol::user_logout_request(session->get_session_id(), arg_text(account)));
    } catch (...) {
        return -2;
    }
}

// page_index goes into the request as a JSON number and task_state as a string; the page itself
// arrives through the pull-tasks response callback.
int request_pull_tasks(int page_index, const char* task_state) {
    try {
        VeltorInterface_p* session = VeltorInterface_p::instance();
        return session->send_message(
            veltor_protocol::pull_task_request(session->get_session_id(), page_index, arg_text(task_state)));
    } catch (...) {
        return -2;
    }
}

int request_delete_task(const char* task_id) {
    try {
        VeltorInterface_p* session = VeltorInterface_p::instance();
        return session->send_message(veltor_protocol::delete_task_request(session->get_session_id(), arg_text(task_id)));
    } catch (...) {
        return -2;
    }
}

int request_get_number_of_task_records(const char* task_state) {
    try {
        VeltorInterface_p* session = VeltorInterface_p::instance();
        return session->send_message(
            veltor_protocol::get_number_of_task_records_request(session->get_session_id(), arg_text(task_state)));
    } catch (...) {
        return -2;
    }
}

int request_get_task_queue_info(void) {
    try {
        VeltorInterface_p* session = VeltorInterface_p::instance();
        return session->send_message(veltor_protocol::get_task_queue_info_request(session->get_session_id()));
    } catch (...) {
        return -2;
    }
}

// Expands to one exported C setter that forwards the callback to the session member of the given
// name. Any exception is swallowed so that none crosses the C boundary, and the caller gets no
// sign of it.
#define VELTOR_EXPORT_SETTER(exported, member)         \
    void exported(message_callback cb) {               \
        try {                                          \
            VeltorInterface_p::instance()->member(cb); \
        } catch (...) {                                \
        }                                              \
    }

// Exported and member names differ for some entries: set_pull_tasks_response_callback, for
// instance, forwards to set_pull_task_response_callback.
VELTOR_EXPORT_SETTER(set_login_response_callback, set_user_login_response_callback)
VELTOR_EXPORT_SETTER(set_logout_response_callback, set_user_logout_response_callback)
VELTOR_EXPORT_SETTER(set_task_started_post_callback, set_task_started_post_callback)
VELTOR_EXPORT_SETTER(set_pull_tasks_response_callback, set_pull_task_response_callback)
VELTOR_EXPORT_SETTER(set_delete_task_response_callback, set_delete_task_response_callback)
VELTOR_EXPORT_SETTER(set_get_number_of_task_records_response_callback, set_get_number_of_task_records_response_callback)
VELTOR_EXPORT_SETTER(set_get_task_queue_info_response_callback, set_get_task_queue_info_response_callback)

#undef VELTOR_EXPORT_SETTER

}  // extern "C"
