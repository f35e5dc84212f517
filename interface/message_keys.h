// Member names of the device messages, one small record per message so that a
// name is spelled in exactly one place.
#ifndef VELTOR_MESSAGE_KEYS_H
#define VELTOR_MESSAGE_KEYS_H

// Each record is built as a const local inside one builder call. Its members point at string
// literals, so they stay valid for the whole program and building one costs only pointer stores.
struct msg_push_task_request_key {
    // Holds the message's "msg_id" value, not a member name: the builders write it under the
    // literal key "msg_id".
    const char* msg_id;
    const char* session_id;
    const char* task_id;
    const char* task_name;
    const char* task_description;
    const char* task_qubits;
    const char* task_gates;
    const char* heartbeat;  // the heartbeat's "msg_id"; it also carries session_id
    msg_push_task_request_key()
        : msg_id("push_task_request"), session_id("session_id"), task_id("task_id"), task_name("task_name"),
          task_description("task_description"), task_qubits("task_qubits"), task_gates("task_gates"),
          heartbeat("heartbeat") {}
};

struct msg_push_task_response_key {
    const char* msg_id;
    const char* return_code;
    const char* return_message;
    const char* task_id;
    msg_push_task_response_key()
        : msg_id("push_task_response"), return_code("return_code"), return_message("return_message"),
          task_id("task_id") {}
};

// Holds the reply's msg_id and pulse id name. The emit_pulse_request builder spells its own member
// names inline instead of using a record.
struct msg_emit_pulse_response {
    const char* msg_id;
    const char* pulse_id;
    msg_emit_pulse_response() : msg_id("emit_pulse_response"), pulse_id("pulse_id") {}
};

struct msg_task_finished_post {
    const char* msg_id;
    const char* task_id;
    const char* task_result;
    msg_task_finished_post() : msg_id("task_finished_post"), task_id("task_id"), task_result("task_result") {}
};

// The post's msg_id begins with "emit_", unlike the record's name.
struct msg_pulse_finished_post {
    const char* msg_id;
    const char* pulse_id;
    const char* pulse_result;
    msg_pulse_finished_post()
        : msg_id("emit_pulse_finished_post"), pulse_id("pulse_id"), pulse_result("pulse_result") {}
};

// A login reply's return_code reads as an int by the veltor_reply::return_code rule: 0 is success,
// and a missing, non-number or out-of-range code becomes INT_MIN, a failure.
struct msg_user_login_response {
    const char* msg_id;
    const char* return_code;
    const char* return_message;
    const char* session_id;
    msg_user_login_response()
        : msg_id("user_login_response"), return_code("return_code"), return_message("return_message"),
          session_id("session_id") {}
};

struct msg_pull_single_task_request {
    const char* msg_id;
    const char* session_id;
    const char* account;
    const char* task_id;
    msg_pull_single_task_request()
        : msg_id("pull_single_task_request"), session_id("session_id"), account("account"), task_id("task_id") {}
};

// task_state carries the task's state letter; the callback rules treat "S" as finished and "F" as
// failed.
struct msg_pull_single_task_response {
    const char* msg_id;
    const char* return_code;
    const char* return_message;
    const char* task_state;
    const char* task_id;
    msg_pull_single_task_response()
        : msg_id("pull_single_task_response"), return_code("return_code"), return_message("return_message"),
          task_state("task_state"), task_id("task_id") {}
};

// session_id is written only when the session already has one, so a first login carries just
// account and password.
struct msg_user_login_request {
    const char* msg_id;
    const char* account;
    const char* password;
    const char* session_id;
    msg_user_login_request()
        : msg_id("user_login_request"), account("account"), password("password"), session_id("session_id") {}
};

// The builder writes session_id before account.
struct msg_user_logout_request {
    const char* msg_id;
    const char* session_id;
    const char* account;
    msg_user_logout_request() : msg_id("user_logout_request"), session_id("session_id"), account("account") {}
};

// page_index is written as a JSON number, the other members as strings.
struct msg_pull_task_request {
    const char* msg_id;
    const char* session_id;
    const char* page_index;
    const char* task_state;
    msg_pull_task_request()
        : msg_id("pull_task_request"), session_id("session_id"), page_index("page_index"), task_state("task_state") {}
};

// The builder writes session_id before msg_id for this request only.
struct msg_delete_task_request {
    const char* msg_id;
    const char* session_id;
    const char* task_id;
    msg_delete_task_request() : msg_id("delete_task_request"), session_id("session_id"), task_id("task_id") {}
};

struct msg_get_number_of_task_records_request {
    const char* msg_id;
    const char* session_id;
    const char* task_state;
    msg_get_number_of_task_records_request()
        : msg_id("get_number_of_task_records_request"), session_id("session_id"), task_state("task_state") {}
};

// Only msg_id and session_id: the request has no arguments of its own.
struct msg_get_task_queue_info_request {
    const char* msg_id;
    const char* session_id;
    msg_get_task_queue_info_request() : msg_id("get_task_queue_info_request"), session_id("session_id") {}
};

#endif
