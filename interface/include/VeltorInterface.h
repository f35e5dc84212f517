/* Public C interface of the device-session client library: one WebSocket session
 * per process to the NMR device's task service, driven through these 33 functions. */
#ifndef VELTOR_INTERFACE_H
#define VELTOR_INTERFACE_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#define VELTOR_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Callback types -------------------------------------------------------
 * Plain function pointers without a user-data argument; one set per process.
 * Setting a callback replaces the previous one; NULL empties the slot, and an
 * empty slot is skipped. An event reaches the callback set when it is delivered.
 *
 * Thread rules (for every callback unless its setter says otherwise):
 *  - It runs on the library's I/O thread, synchronously: the next received frame
 *    and the next connection event wait until it returns, so keep it short and
 *    never block in it waiting for another frame.
 *  - The library holds none of its locks while it runs, so it may call any
 *    function of this header (the usual login is sent from the opened callback).
 *  - It must return normally (no longjmp, no C++ exception).
 */

/* Opened, failed (reconnection given up) and closed (normal close) events. */
typedef void (*event_callback)(void);

/* Network status: 0 closed normally, 1 connecting or connection lost and a retry
 * is being prepared, 2 opened, 3 connection attempt failed, 4 reconnection given up. */
typedef void (*status_callback)(int status);

/* A received frame's JSON text: never NULL, owned by the library and valid only
 * during the call (copy it to keep it). */
typedef void (*message_callback)(const char* json_text);

/* ---- Connection, debug and pass-through ----------------------------------
 * Send codes returned below: 0 sent, -1 no connection was ever made, -2 the
 * connection is not open (nothing is queued or retried).
 * Every string argument must be a valid NUL-terminated string (never NULL); it is
 * copied before the call returns. Every function may be called from any thread,
 * also from inside a callback. A send from a thread other than the library's I/O
 * thread waits until that thread has handed the frame over (at most 10 s, then -2). */

/* Starts a connection to "ws://host:port"; its success arrives as the opened
 * callback. Reports network status 1 on the calling thread, inside the call,
 * before the connection starts: so it comes before every status (2 or 3) of the
 * connection, and is reported also when no connection could be made. */
VELTOR_EXPORT void connect_to_server(const char* host, unsigned short port);

/* Stops the countdown of a reconnection cycle and resets it (a retry already
 * started is not cancelled), then reports a normal close: the closed callback
 * and network status 0 run on the calling thread, inside the call. The
 * connection itself is not closed. */
VELTOR_EXPORT void stop_connecting(void);

/* Forgets the session id and starts a normal close (code 1000); the closed
 * callback follows on the I/O thread when the service answers with 1000. A
 * connection still opening closes as soon as it has opened (without an opened
 * callback), or, when the attempt fails, ends as a normal close without a retry. */
VELTOR_EXPORT void disconnect_from_server(void);

/* Prints every sent and received frame; "password" and "session_id" values are
 * masked in the printed copy. */
VELTOR_EXPORT void debug_mode(bool on);

/* Sends text as one frame, unchanged and unparsed. Returns the send code. */
VELTOR_EXPORT int post_external_msg(const char* text);

/* ---- Tasks and pulses ---------------------------------------------------- */

/* Pushes a task; task_gates is JSON text (left out of the request when it does not
 * parse). Returns the new task id (current time in seconds) or -1. */
VELTOR_EXPORT long push_task_request(const char* task_name, const char* task_description,
                                     const char* task_gates, int task_qubits);

/* 1 when a finished post for task_id has arrived, else 0. */
VELTOR_EXPORT int get_task_state(const char* task_id);

/* Compact JSON text of the task's result. The text belongs to the library and
 * stays valid and unchanged until the process ends (never free it). An id
 * without a stored result gives an empty text "" (a stored result never is). */
VELTOR_EXPORT const char* get_task_result(const char* task_id);

/* Emits a pulse (JSON text, left out when it does not parse) with its sampling
 * settings; reserved is ignored. Returns the new pulse id, or the send code
 * (-1 or -2). */
VELTOR_EXPORT long emit_pulse_request(const char* pulse, int reserved, int pps_flag,
                                      int sample_frequence, int sample_points, int fft_points,
                                      int fft_from, int fft_to, int channel);

/* 1 when a finished post for pulse_id has arrived, else 0. */
VELTOR_EXPORT int get_emit_pulse_state(const char* pulse_id);

/* Formatted JSON text of the pulse's result; same ownership and empty-text rule as
 * get_task_result. */
VELTOR_EXPORT const char* get_emit_pluse_result(const char* pulse_id);

/* ---- Account and task queue: each returns the send code ------------------ */

VELTOR_EXPORT int request_login(const char* account, const char* password);
VELTOR_EXPORT int request_logout(const char* account);
VELTOR_EXPORT int request_pull_tasks(int page_index, const char* task_state);
VELTOR_EXPORT int request_delete_task(const char* task_id);
VELTOR_EXPORT int request_get_number_of_task_records(const char* task_state);
VELTOR_EXPORT int request_get_task_queue_info(void);

/* ---- Callback setters ------------------------------------------------------ */

/* Every network status report. Runs on the I/O thread, except status 1 from
 * connect_to_server and status 0 from stop_connecting, which run on the calling
 * thread inside those calls. */
VELTOR_EXPORT void set_networkStatus_callback(status_callback cb);

/* A connection opened; runs before status 2 is reported. I/O thread. */
VELTOR_EXPORT void set_on_opened_callback(event_callback cb);

/* A reconnection cycle gave up after its last retry; runs before status 4.
 * I/O thread. */
VELTOR_EXPORT void set_on_failed_callback(event_callback cb);

/* A close with code 1000, or the normal-close path of the library (no task to
 * resume, a failed task-state reply). I/O thread; the calling thread inside
 * stop_connecting. */
VELTOR_EXPORT void set_on_closed_callback(event_callback cb);

/* Every login reply, after a failure too; on success after the session took its
 * session id and started the heartbeat. I/O thread. */
VELTOR_EXPORT void set_login_response_callback(message_callback cb);

/* Every logout reply, after the heartbeat stopped and the session id was
 * emptied. I/O thread. */
VELTOR_EXPORT void set_logout_response_callback(message_callback cb);

/* Every push-task reply except one whose "state" is 0. I/O thread. */
VELTOR_EXPORT void set_push_task_response_callback(message_callback cb);

/* Every task-started post. I/O thread. */
VELTOR_EXPORT void set_task_started_post_callback(message_callback cb);

/* Every task-finished post, after its result is stored; also a resumed task's
 * state reply that says finished ("S") or failed ("F"). I/O thread. */
VELTOR_EXPORT void set_task_finished_post_callback(message_callback cb);

/* Every emit-pulse reply. I/O thread. */
VELTOR_EXPORT void set_emit_pluse_response_callback(message_callback cb);

/* Every emit-pulse finished post, after its result is stored. I/O thread. */
VELTOR_EXPORT void set_emit_pulse_finished_post_callback(message_callback cb);

/* Replies to the task-queue requests. I/O thread. */
VELTOR_EXPORT void set_pull_tasks_response_callback(message_callback cb);
VELTOR_EXPORT void set_delete_task_response_callback(message_callback cb);
VELTOR_EXPORT void set_get_number_of_task_records_response_callback(message_callback cb);
VELTOR_EXPORT void set_get_task_queue_info_response_callback(message_callback cb);

/* Every received frame whose "msg_id" is a string the library does not handle
 * itself, text unchanged. I/O thread. */
VELTOR_EXPORT void set_external_msg_callback(message_callback cb);

#ifdef __cplusplus
}
#endif

#endif /* VELTOR_INTERFACE_H */
