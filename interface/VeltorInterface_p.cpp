// Session object: creation, connection lifecycle with automatic reconnection,
// heartbeat, sending with debug printing, and the record and callback slots.
#include "VeltorInterface_p.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "console.h"
#include "protocol.h"

// Set once inside instance() under mInstanceMutex and never reset, so the session is never
// deleted.
VeltorInterface_p* VeltorInterface_p::mInstancePtr = nullptr;
std::mutex VeltorInterface_p::mInstanceMutex;

namespace {

// Maps the frame type text to its static handler, each taking a string by value. The constructor
// stores the result in the const mHandlers, so the table never changes once the session exists.
std::map<std::string, void (*)(std::string)> make_handlers() {
    return {
        {"heartbeat", &VeltorInterface_p::response_handle_heartbeat},
        {"push_task_response", &VeltorInterface_p::response_handle_push_task},
        {"emit_pulse_response", &VeltorInterface_p::response_handle_emit_pulse},
        {"task_started_post", &VeltorInterface_p::post_handle_task_started},
        {"task_finished_post", &VeltorInterface_p::post_handle_task_finished},
        {"emit_pulse_finished_post", &VeltorInterface_p::post_handle_emit_pulse_finished},
        {"user_login_response", &VeltorInterface_p::response_handle_user_login},
        {"user_logout_response", &VeltorInterface_p::response_handle_user_logout},
        {"pull_task_response", &VeltorInterface_p::response_handle_pull_task},
        {"pull_single_task_response", &VeltorInterface_p::response_handle_pull_single_task},
        {"delete_task_response", &VeltorInterface_p::response_handle_delete_task},
        {"get_number_of_task_records_response", &VeltorInterface_p::response_handle_get_number_of_task_records},
        {"get_task_queue_info_response", &VeltorInterface_p::response_handle_get_task_queue_info},
    };
}

}  // namespace

namespace {

// The session and its I/O thread live until the process ends, but at exit the static
// objects that a handler in progress may use are destroyed; stop the loop first.
void stop_io_at_exit() {
    try {
        // Waits at most two seconds for the loop to stop. The catch is needed because an exception
        // leaving a function registered with std::atexit calls std::terminate.
        VeltorInterface_p::instance()->endpoint().stop_for_exit(std::chrono::seconds(2));
    } catch (...) {
    }
}

}  // namespace

VeltorInterface_p* VeltorInterface_p::instance() {
    // Every exported call passes through here, so this lock is taken on each call; it also makes
    // concurrent first calls build just one session.
    std::lock_guard<std::mutex> lock(mInstanceMutex);
    if (!mInstancePtr) {
        mInstancePtr = new VeltorInterface_p();  // published only once fully built
        // Exit handlers run in the reverse order of registration, interleaved with the
        // destructors of function-local statics: construct the error categories first so
        // that they outlive the handler that stops the loop.
        construct_error_categories();
        std::atexit(&stop_io_at_exit);
    }
    return mInstancePtr;
}

// Neither timer starts here: the heartbeat starts through start_hb_timer and the reconnect timer
// through schedule_reconnect or start_rec_timer. Both lambdas capture this, which stays valid
// because the session is never destroyed.
VeltorInterface_p::VeltorInterface_p()
    : mHeartbeatTimer(1, [this] { send_heartbeat(); }),
      mReconnectTimer(1, [this] { reconnect_handler(); }),
      mHandlers(make_handlers()) {}

// ---- callbacks: read the slot under the lock, call it without ----

void VeltorInterface_p::report_status(int status) {
    // The slot is copied under the lock and called after release, so a callback may call back into
    // any setter, which takes the same non-recursive mutex, without deadlock.
    status_callback cb;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        cb = mNetworkStatusCallback;
    }
    if (cb) cb(status);
}

// The member pointer lets one helper serve the opened, failed and closed slots; a null slot is
// skipped.
void VeltorInterface_p::call_event(event_callback VeltorInterface_p::*slot) {
    event_callback cb;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        cb = this->*slot;
    }
    if (cb) cb();
}

void VeltorInterface_p::call_message(message_callback VeltorInterface_p::*slot, const std::string& text) {
    message_callback cb;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        cb = this->*slot;
    }
    // The pointer given to the callback is valid only while it runs, since it points into the
    // caller's string.
    if (cb) cb(text.c_str());
}

// ---- connection lifecycle ----

int VeltorInterface_p::create_connection_locked() {
    // Called with mStateMutex held: mConnectionId names the new connection before
    // it is started, so its open event (whose callback usually sends the login at
    // once) finds it current.
    mUri = "ws://" + mHost + ":" + std::to_string(mPort);
    mConnectionId = mEndpoint.create(mUri);
    return mConnectionId;
}

int VeltorInterface_p::setupWebSocket(const char* host, unsigned short port) {
    int id;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // Host and port are kept so that reconnect can rebuild the same URI without them being
        // passed again.
        mPort = port;
        mHost = host;
        id = create_connection_locked();
    }
    // The line and status 1 both announce the attempt, so both come before it starts:
    // a refused port fails it on the I/O thread at once, and a status 3 reported
    // before the 1 would leave a caller showing "connecting" for a failed attempt.
    // A status callback that calls back in (say, stop_connecting or another connect)
    // meets a connection that exists but has not started, which the endpoint handles.
    if (id != -1) print_line(std::cout, "> Created connection with id " + std::to_string(id));
    // Status 1 is reported even when create returned -1, and then nothing is started.
    report_status(1);
    if (id != -1) mEndpoint.start(id);
    return id;
}

// Reuses the host and port saved by the last setupWebSocket call, replaces mConnectionId with the
// new id, and reports no status itself.
int VeltorInterface_p::reconnect() {
    int id;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        id = create_connection_locked();
    }
    // The leading line break ends the countdown line.
    if (id != -1) {
        print_line(std::cout, "\n> Reconnected Create connection with id " + std::to_string(id));
        mEndpoint.start(id);
    }
    return id;
}

// The session id is cleared before closing, so any heartbeat sent afterwards carries empty text.
// The normal code is the one on_closed treats as final rather than as a reason to reconnect.
void VeltorInterface_p::disconnect_from_server() {
    int id;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mSessionId.clear();
        id = mConnectionId;
    }
    mEndpoint.close(id, websocketpp::close::status::normal, "Nothing error!");
}

// The timer is stopped before the lock is taken, because its thread takes the same lock. The
// counters return to their starting values, and on_closed with the normal code then runs the
// closed callback and reports status 0, whether or not a connection was open.
void VeltorInterface_p::stop_connecting() {
    mReconnectTimer.stop();
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mReconnectCountdown = 20;
        mReconnectCount = 0;
        mReconnecting = false;
    }
    on_closed(websocketpp::close::status::normal);
}

// The connection id and debug flag are read under the lock, and the send happens after release.
// Only the printed copy passes through mask_secrets; the text sent is unchanged. A call before any
// connection was created sends to id -1.
int VeltorInterface_p::send_message(std::string text, bool wait) {
    int id;
    bool debug;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        id = mConnectionId;
        debug = mDebugMode;
    }
    if (debug) print_line(std::cout, "Message send:" + veltor_protocol::mask_secrets(text));
    return wait ? mEndpoint.send(id, std::move(text)) : mEndpoint.send_nowait(id, std::move(text));
}

int VeltorInterface_p::post_external_msg(const std::string& text) { return send_message(text); }

void VeltorInterface_p::send_heartbeat() {
    // The I/O thread joins this timer's thread when a connection closes: never wait for it here.
    send_message(veltor_protocol::heartbeat(get_session_id()), false);
}

// Runs on each tick of the reconnect timer. Starting from a countdown of 20, the first 21 ticks
// print 20 down to 0, and the 22nd tick, finding -1, makes the one reconnect attempt of this
// cycle; later ticks do nothing until the countdown is reset.
void VeltorInterface_p::reconnect_handler() {
    std::string line;
    bool retry = false;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (mReconnectCountdown >= 0) {
            line = "\r> Waiting for Reconnect...(" + std::to_string(mReconnectCount) + "/" +
                   std::to_string(mMaxReconnectCount) + ") Time out:  " + std::to_string(mReconnectCountdown) + "  ";
            --mReconnectCountdown;
        } else if (!mReconnecting) {
            // mReconnecting keeps later ticks from starting a second attempt while this one is
            // pending.
            mReconnecting = true;
            retry = true;
        }
    }
    if (!line.empty()) std::cout << line << std::flush;  // rewrites the same line each tick
    if (retry) reconnect();
}

void VeltorInterface_p::on_opened() {
    // If a reconnect cycle was running, its counters reset and its timer stops outside the lock;
    // the opened callback then runs before status 2 is reported.
    bool cycle_ended = false;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (mReconnecting) {
            mReconnectCount = 0;
            mReconnectCountdown = 20;
            mReconnecting = false;
            cycle_ended = true;
        }
    }
    if (cycle_ended) mReconnectTimer.stop();
    call_event(&VeltorInterface_p::mOnOpenedCallback);
    report_status(2);
}

void VeltorInterface_p::on_failed() {
    // Status 3 comes before the retry is scheduled, so a caller sees the failure first, then
    // status 4 if the attempts are used up.
    report_status(3);
    schedule_reconnect();
}

void VeltorInterface_p::on_closed(unsigned short code) {
    // The heartbeat stops on every close. The normal code ends the session with the closed
    // callback and status 0; any other code reports 1 and schedules a retry.
    mHeartbeatTimer.stop();
    if (code == websocketpp::close::status::normal) {
        call_event(&VeltorInterface_p::mOnClosedCallback);
        report_status(0);
    } else {
        report_status(1);
        schedule_reconnect();
    }
}

// With a maximum of 3, failures arriving at counts 0, 1 and 2 each raise the count and restart the
// countdown; a failure at count 3 takes the give-up path: a line on stderr, the failed callback,
// status 4, and a reset to count 0.
void VeltorInterface_p::schedule_reconnect() {
    bool retry;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        retry = mReconnectCount < mMaxReconnectCount;
        if (retry) {
            ++mReconnectCount;
            mReconnectCountdown = 20;
        }
    }
    if (retry) {
        // Stopping then starting restarts the ticks from now; mReconnecting is cleared between the
        // two, outside the timer calls, so the next countdown can trigger a new attempt.
        mReconnectTimer.stop();
        {
            std::lock_guard<std::mutex> lock(mStateMutex);
            mReconnecting = false;
        }
        mReconnectTimer.start();  // ticks restart from now
        return;
    }
    print_line(std::cerr, "The maximum number of reconnections has been reached, and the program exits");
    call_event(&VeltorInterface_p::mOnFailedCallback);
    report_status(4);
    // The timer is stopped before the final lock is taken, since its thread takes the same lock.
    mReconnectTimer.stop();
    std::lock_guard<std::mutex> lock(mStateMutex);
    mReconnectCountdown = 20;
    mReconnectCount = 0;
    mReconnecting = false;
}

void VeltorInterface_p::start_hb_timer() { mHeartbeatTimer.start(); }
void VeltorInterface_p::stop_hb_timer() { mHeartbeatTimer.stop(); }
void VeltorInterface_p::start_rec_timer() { mReconnectTimer.start(); }
void VeltorInterface_p::stop_rec_timer() { mReconnectTimer.stop(); }

// ---- session values ----

void VeltorInterface_p::set_session_id(const char* session_id) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    // A null pointer stores empty text.
    mSessionId = session_id ? session_id : "";
}

std::string VeltorInterface_p::get_session_id() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mSessionId;
}

std::string VeltorInterface_p::get_account() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mAccount;
}

void VeltorInterface_p::set_account(const char* account, const char* password) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mAccount = account ? account : "";
    mPassword = password ? password : "";
}

void VeltorInterface_p::set_debug_mode(bool on) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mDebugMode = on;
}

bool VeltorInterface_p::get_debug_mode() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mDebugMode;
}

// Holds the most recent pushed task frame, replaced on each push.
void VeltorInterface_p::set_experimentInfo(std::string text) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mExperimentInfo = std::move(text);
}

std::string VeltorInterface_p::get_experimentInfo() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mExperimentInfo;
}

// ---- records ----

bool VeltorInterface_p::is_task_finished(const std::string& task_id) const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    // A hash lookup in the index; the ordered list is not scanned.
    return mFinishedTaskIndex.count(task_id) != 0;
}

const char* VeltorInterface_p::get_task_result(const std::string& task_id) const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    auto it = mTaskResults.find(task_id);
    // A stored text is never changed or removed, so its buffer outlives the lock.
    return it == mTaskResults.end() ? "" : it->second.c_str();
}

bool VeltorInterface_p::is_pulse_finished(const std::string& pulse_id) const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mFinishedPulseIndex.count(pulse_id) != 0;
}

const char* VeltorInterface_p::get_pulse_result(const std::string& pulse_id) const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    auto it = mPulseResults.find(pulse_id);
    // An unknown pulse id gives a static empty string, as for tasks.
    return it == mPulseResults.end() ? "" : it->second.c_str();
}

std::vector<std::string> VeltorInterface_p::get_pushed_task_ids() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    // Returns a copy taken under the lock, so the caller can iterate it while handlers keep adding
    // ids.
    return mPushedTaskIds.items();
}

std::vector<std::string> VeltorInterface_p::get_finished_task_ids() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mFinishedTaskIds.items();
}

std::vector<std::string> VeltorInterface_p::get_emitted_pulse_ids() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mEmittedPulseIds.items();
}

std::vector<std::string> VeltorInterface_p::get_finished_pulse_ids() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mFinishedPulseIds.items();
}

// ---- callback setters ----

#define VELTOR_SETTER(name, type, field)             \
    void VeltorInterface_p::name(type cb) {          \
        std::lock_guard<std::mutex> lock(mStateMutex); \
        field = cb;                                  \
    }

// Each setter replaces its slot under the lock; a callback already copied out by a call helper may
// still run once with the old pointer.
VELTOR_SETTER(set_on_opened_callback, event_callback, mOnOpenedCallback)
VELTOR_SETTER(set_networkStatus_callback, status_callback, mNetworkStatusCallback)
VELTOR_SETTER(set_on_failed_callback, event_callback, mOnFailedCallback)
VELTOR_SETTER(set_on_closed_callback, event_callback, mOnClosedCallback)
VELTOR_SETTER(set_push_task_response_callback, message_callback, mPushTaskResponseCallback)
VELTOR_SETTER(set_task_started_post_callback, message_callback, mTaskStartedPostCallback)
VELTOR_SETTER(set_task_finished_post_callback, message_callback, mTaskFinishedPostCallback)
VELTOR_SETTER(set_emit_pulse_response_callback, message_callback, mEmitPulseResponseCallback)
VELTOR_SETTER(set_emit_pulse_finished_post_callback, message_callback, mEmitPulseFinishedPostCallback)
VELTOR_SETTER(set_user_login_response_callback, message_callback, mUserLoginResponseCallback)
VELTOR_SETTER(set_user_logout_response_callback, message_callback, mUserLogoutResponseCallback)
VELTOR_SETTER(set_pull_task_response_callback, message_callback, mPullTaskResponseCallback)
VELTOR_SETTER(set_delete_task_response_callback, message_callback, mDeleteTaskResponseCallback)
VELTOR_SETTER(set_get_number_of_task_records_response_callback, message_callback,
              mGetNumberOfTaskRecordsResponseCallback)
VELTOR_SETTER(set_get_task_queue_info_response_callback, message_callback, mGetTaskQueueInfoResponseCallback)
VELTOR_SETTER(set_external_msg_callback, message_callback, mExternalMsgCallback)

#undef VELTOR_SETTER

// ---- inspection ----

int VeltorInterface_p::get_connection_id() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mConnectionId;
}

std::string VeltorInterface_p::get_uri() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mUri;
}

int VeltorInterface_p::get_reconnect_count() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mReconnectCount;
}

int VeltorInterface_p::get_reconnect_countdown() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mReconnectCountdown;
}

bool VeltorInterface_p::is_reconnecting() const {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mReconnecting;
}

// Asks the timer itself without taking mStateMutex.
bool VeltorInterface_p::is_heartbeat_running() const { return mHeartbeatTimer.is_running(); }
bool VeltorInterface_p::is_reconnect_timer_running() const { return mReconnectTimer.is_running(); }

// ---- forwarding from the connection records ----

void on_opened() {
    // These free functions route connection events to the session; any exception stops here, so
    // none reaches the code that raised the event.
    try {
        VeltorInterface_p::instance()->on_opened();
    } catch (...) {
    }
}

void on_failed() {
    try {
        VeltorInterface_p::instance()->on_failed();
    } catch (...) {
    }
}

void on_closed(unsigned short code) {
    try {
        VeltorInterface_p::instance()->on_closed(code);
    } catch (...) {
    }
}

// The frame text is moved into the session's dispatcher rather than copied again.
void on_message(std::string text) {
    try {
        VeltorInterface_p::instance()->on_message(std::move(text));
    } catch (...) {
    }
}
