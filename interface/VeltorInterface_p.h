// The client library's session object: one per process, created by the first
// exported call. It owns the WebSocket endpoint, the heartbeat and reconnect
// timers, the task and pulse records and every callback the caller registered.
//
// Thread safety: every field below that several threads touch is guarded by
// mStateMutex; no lock is held while a callback runs, and timers are never
// stopped (joined) while mStateMutex is held, since the timer threads take it.
#ifndef VELTOR_INTERFACE_P_H
#define VELTOR_INTERFACE_P_H

#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "VeltorInterface.h"
#include "looping_timer.h"
#include "recent_ids.h"
#include "websocket_endpoint.h"

// A C string argument as text; a null pointer (outside the interface, but a
// crash is never the answer) reads as empty text.
inline std::string arg_text(const char* text) { return text ? std::string(text) : std::string(); }

class VeltorInterface_p {
public:
    static VeltorInterface_p* instance();

    VeltorInterface_p(const VeltorInterface_p&) = delete;
    VeltorInterface_p& operator=(const VeltorInterface_p&) = delete;

    // ---- connection lifecycle ----
    int setupWebSocket(const char* host, unsigned short port);
    int reconnect();
    void disconnect_from_server();
    void stop_connecting();
    // wait=false only for threads that the I/O thread may join (see websocket_endpoint::send_nowait).
    int send_message(std::string text, bool wait = true);
    int post_external_msg(const std::string& text);
    void send_heartbeat();
    void reconnect_handler();
    void on_opened();
    void on_failed();
    void on_closed(unsigned short code);
    void schedule_reconnect();
    void start_hb_timer();
    void stop_hb_timer();
    void start_rec_timer();
    void stop_rec_timer();

    // ---- session values ----
    void set_session_id(const char* session_id);
    std::string get_session_id() const;
    std::string get_account() const;
    void set_account(const char* account, const char* password);
    void set_debug_mode(bool on);
    bool get_debug_mode() const;
    void set_experimentInfo(std::string text);
    std::string get_experimentInfo() const;

    // ---- received messages (on the I/O thread) ----
    void on_message(std::string text);
    static void response_handle_heartbeat(std::string text);
    static void response_handle_push_task(std::string text);
    static void response_handle_emit_pulse(std::string text);
    static void post_handle_task_started(std::string text);
    static void post_handle_task_finished(std::string text);
    static void post_handle_emit_pulse_finished(std::string text);
    static void response_handle_user_login(std::string text);
    static void response_handle_user_logout(std::string text);
    static void response_handle_pull_task(std::string text);
    static void response_handle_pull_single_task(std::string text);
    static void response_handle_delete_task(std::string text);
    static void response_handle_get_number_of_task_records(std::string text);
    static void response_handle_get_task_queue_info(std::string text);
    static int pull_singletask_request();

    // ---- records ----
    bool is_task_finished(const std::string& task_id) const;
    // The stored text stays valid until the process ends; an unknown id gives "".
    const char* get_task_result(const std::string& task_id) const;
    bool is_pulse_finished(const std::string& pulse_id) const;
    const char* get_pulse_result(const std::string& pulse_id) const;
    std::vector<std::string> get_pushed_task_ids() const;
    std::vector<std::string> get_finished_task_ids() const;
    std::vector<std::string> get_emitted_pulse_ids() const;
    std::vector<std::string> get_finished_pulse_ids() const;

    // ---- callbacks ----
    void set_on_opened_callback(event_callback cb);
    void set_networkStatus_callback(status_callback cb);
    void set_on_failed_callback(event_callback cb);
    void set_on_closed_callback(event_callback cb);
    void set_push_task_response_callback(message_callback cb);
    void set_task_started_post_callback(message_callback cb);
    void set_task_finished_post_callback(message_callback cb);
    void set_emit_pulse_response_callback(message_callback cb);
    void set_emit_pulse_finished_post_callback(message_callback cb);
    void set_user_login_response_callback(message_callback cb);
    void set_user_logout_response_callback(message_callback cb);
    void set_pull_task_response_callback(message_callback cb);
    void set_delete_task_response_callback(message_callback cb);
    void set_get_number_of_task_records_response_callback(message_callback cb);
    void set_get_task_queue_info_response_callback(message_callback cb);
    void set_external_msg_callback(message_callback cb);

    // ---- inspection (status dumps and tests) ----
    int get_connection_id() const;
    std::string get_uri() const;
    int get_reconnect_count() const;
    int get_reconnect_countdown() const;
    bool is_reconnecting() const;
    bool is_heartbeat_running() const;
    bool is_reconnect_timer_running() const;
    websocket_endpoint& endpoint() { return mEndpoint; }

private:
    VeltorInterface_p();
    ~VeltorInterface_p() = default;  // never destroyed: the session lives until the process ends

    using handler = void (*)(std::string);

    void report_status(int status);
    void call_event(event_callback VeltorInterface_p::*slot);
    void call_message(message_callback VeltorInterface_p::*slot, const std::string& text);
    int create_connection_locked();

    mutable std::mutex mStateMutex;

    std::string mUri;
    int mConnectionId = -1;
    websocket_endpoint mEndpoint;
    bool mDebugMode = false;
    LoopingTimer mHeartbeatTimer;
    LoopingTimer mReconnectTimer;
    int mReconnectCountdown = 20;
    unsigned short mPort = 65535;
    std::string mHost;
    std::string mSessionId;
    std::string mAccount;
    std::string mPassword;
    std::string mExperimentInfo;
    bool mReconnecting = false;
    int mReconnectCount = 0;
    const int mMaxReconnectCount = 3;
    event_callback mOnOpenedCallback = nullptr;
    status_callback mNetworkStatusCallback = nullptr;
    event_callback mOnFailedCallback = nullptr;
    event_callback mOnClosedCallback = nullptr;
    recent_ids mPushedTaskIds;
    recent_ids mFinishedTaskIds;
    std::map<std::string, std::string> mTaskResults;
    message_callback mPushTaskResponseCallback = nullptr;
    message_callback mTaskStartedPostCallback = nullptr;
    message_callback mTaskFinishedPostCallback = nullptr;
    recent_ids mEmittedPulseIds;
    recent_ids mFinishedPulseIds;
    std::map<std::string, std::string> mPulseResults;
    // Lookups of the finished lists, which keep their order (and repeats) for
    // whoever lists them; one entry per distinct id.
    std::unordered_set<std::string> mFinishedTaskIndex;
    std::unordered_set<std::string> mFinishedPulseIndex;
    message_callback mEmitPulseResponseCallback = nullptr;
    message_callback mEmitPulseFinishedPostCallback = nullptr;
    const std::map<std::string, handler> mHandlers;
    message_callback mUserLoginResponseCallback = nullptr;
    message_callback mUserLogoutResponseCallback = nullptr;
    message_callback mPullTaskResponseCallback = nullptr;
    message_callback mDeleteTaskResponseCallback = nullptr;
    message_callback mGetNumberOfTaskRecordsResponseCallback = nullptr;
    message_callback mGetTaskQueueInfoResponseCallback = nullptr;
    message_callback mExternalMsgCallback = nullptr;

    static VeltorInterface_p* mInstancePtr;
    static std::mutex mInstanceMutex;
};

#endif
