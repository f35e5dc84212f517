// Connection, task, pulse, pass-through and debug functions of the client library.
#include "VeltorInterface.h"

extern "C" {
void connect_to_server(const char*, unsigned short) {}
void stop_connecting(void) {}
void disconnect_from_server(void) {}
void debug_mode(bool) {}
int post_external_msg(const char*) { return -1; }
long push_task_request(const char*, const char*, const char*, int) { return -1; }
int get_task_state(const char*) { return 0; }
const char* get_task_result(const char*) { return ""; }
long emit_pulse_request(const char*, int, int, int, int, int, int, int, int) { return -1; }
int get_emit_pulse_state(const char*) { return 0; }
const char* get_emit_pluse_result(const char*) { return ""; }
void set_networkStatus_callback(status_callback) {}
void set_on_opened_callback(event_callback) {}
void set_on_failed_callback(event_callback) {}
void set_on_closed_callback(event_callback) {}
void set_push_task_response_callback(message_callback) {}
void set_task_finished_post_callback(message_callback) {}
void set_emit_pluse_response_callback(message_callback) {}
void set_emit_pulse_finished_post_callback(message_callback) {}
void set_external_msg_callback(message_callback) {}
}
