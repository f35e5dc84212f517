// The emulator's WebSocket server and the task service behind it. Every handler
// and every send runs on the server's one I/O thread; the test API hands its
// actions to that thread and reads the records under a mutex.
#include "device_emulator.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "pulse_program.h"

namespace veltor_emulator {

using json = nlohmann::ordered_json;
using server_t = websocketpp::server<websocketpp::config::asio>;
using websocketpp::connection_hdl;
namespace asio = websocketpp::lib::asio;

namespace {

// Serialises every write to standard output (frame logs and the listening announcement), so lines
// written from the I/O thread and from the caller's thread of start never interleave, even across
// several emulators in one process.
std::mutex gLogMutex;

// Walks the parsed frame recursively and replaces the string value of any "password" or
// "session_id" member, at any depth, with "***". A non-string value under those keys is not
// replaced but searched further, so {"password":{"session_id":"x"}} keeps its object and masks
// only the inner member.
void mask_secrets(json& value) {
    if (value.is_object()) {
        for (auto& item : value.items()) {
            if ((item.key() == "password" || item.key() == "session_id") && item.value().is_string())
                item.value() = "***";
            else
                mask_secrets(item.value());
        }
    } else if (value.is_array()) {
        for (auto& element : value) mask_secrets(element);
    }
}

// Writes newline, carriage return and tab as two-character escapes, so a frame that is not JSON
// still logs as a single line.
std::string escape_line(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

// The string values of "password" and "session_id" members in a text that is not
// valid JSON: a key is a quoted string followed by a colon, its value the next
// quoted string. Unterminated values are masked to the end.
std::string mask_secrets_in_text(const std::string& text) {
    // Returns the index of the quote that closes the string opened at `open`, stepping over each
    // backslash and the character after it; with no closing quote it returns text.size(), which
    // the caller treats as a string running to the end.
    auto string_end = [&text](std::size_t open) {
        std::size_t i = open + 1;
        while (i < text.size()) {
            if (text[i] == '\\') i += 2;
            else if (text[i] == '"') return i;
            else ++i;
        }
        return text.size();
    };
    std::string out;
    out.reserve(text.size());
    // A small state machine: keyIsSecret is set right after a quoted "password" or "session_id",
    // becomes valueIsSecret at the next colon, and any other non-blank character clears both.
    // Trace: `"password" : "pw"` gives `"password" : "***"`, while `"password", "pw"` leaves "pw"
    // as it is because the comma resets the state.
    bool keyIsSecret = false;
    bool valueIsSecret = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t end = string_end(i);
            if (valueIsSecret) {
                out += "\"***\"";
                valueIsSecret = false;
                keyIsSecret = false;
            } else {
                // Copies the string with its closing quote; for an unterminated string end is
                // text.size(), so the min keeps the append within the text.
                out.append(text, i, std::min(end + 1, text.size()) - i);
                // When end is text.size() the length reaches past the text, and substr then stops
                // at its end, giving the unterminated key as written.
                const std::string key = text.substr(i + 1, end - i - 1);
                keyIsSecret = key == "password" || key == "session_id";
            }
            // For an unterminated string this is text.size() + 1, which ends the loop:
            // `{"session_id":"abc` becomes `{"session_id":"***"`.
            i = end + 1;
            continue;
        }
        if (c == ':') {
            valueIsSecret = keyIsSecret;
            keyIsSecret = false;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            keyIsSecret = false;
            valueIsSecret = false;
        }
        out += c;
        ++i;
    }
    return out;
}

// Returns an empty string both for a missing member and for one that is not a string, so callers
// cannot tell those cases from an explicit "".
std::string string_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::string();
    return it->get<std::string>();
}

// Accepts any JSON number into a long long and leaves `value` untouched on failure, so callers
// preset their default (push_task uses -1, pull_tasks uses 0). A float is truncated toward zero:
// 2.9 becomes 2.
bool int_member(const json& object, const char* key, long long& value) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return false;
    if (it->is_number_float()) {
        // Only values a long long can hold (a cast of anything else is undefined).
        const double d = it->get<double>();
        // The comparison is also false for NaN, so NaN is refused too.
        if (!(d > -9.2e18 && d < 9.2e18)) return false;
        value = static_cast<long long>(d);
    } else if (it->is_number_unsigned()) {
        const auto u = it->get<unsigned long long>();
        // An unsigned value above LLONG_MAX is refused instead of wrapping to a negative number.
        if (u > static_cast<unsigned long long>(LLONG_MAX)) return false;
        value = static_cast<long long>(u);
    } else {
        value = it->get<long long>();
    }
    return true;
}

// The engine is a function-local static shared by every emulator in the process, each with its own
// I/O thread, hence the mutex. The result is the value in hex with no leading zeros, at most 16
// characters and never empty.
std::string random_session_id() {
    static std::mutex m;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard<std::mutex> lock(m);
    std::ostringstream out;
    out << std::hex << engine();
    return out.str();
}

// Replaces the placeholder strings of a scripted reply by the request's values.
void fill_placeholders(json& value, const json& request) {
    // Only string values that match a placeholder exactly are replaced, never keys or longer
    // strings; a member missing from the request turns into "".
    if (value.is_string()) {
        const std::string s = value.get<std::string>();
        if (s == "$task_id") value = string_member(request, "task_id");
        else if (s == "$pulse_id") value = string_member(request, "pulse_id");
        else if (s == "$session_id") value = string_member(request, "session_id");
    } else if (value.is_structured()) {
        for (auto& element : value) fill_placeholders(element, request);
    }
}

// A record exists only while its connection is open. number counts up from 1 in order of opening;
// sessionId is set by a successful login on that connection.
struct Connection {
    int number = 0;
    std::string sessionId;
};

// A pushed task as the service keeps it. origin is the connection that pushed it and is the target
// for posts when the session has no open logged-in connection. gates is the task_gates object as
// received.
struct Task {
    std::string id;
    std::string sessionId;
    std::string account;
    std::string name;
    std::string description;
    int qubits = 0;
    json gates;
    std::string state;  // W, R, S or F
    json result;
    connection_hdl origin;
};

}  // namespace

// Valid JSON is dumped again on one line with secrets masked; the replace handler keeps invalid
// UTF-8 from throwing. Because json is ordered_json, members stay in the order the frame gave
// them. Other text is masked by scanning and then escaped.
std::string log_line_of(const std::string& text) {
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return escape_line(mask_secrets_in_text(text));
    mask_secrets(parsed);
    return parsed.dump(-1, ' ', false, json::error_handler_t::replace);
}

// State shared by the I/O thread and the test API. mtx guards the options and every record below;
// `changed` is signalled after each change to connections or frames, which wakes the wait_*
// methods.
struct DeviceEmulator::Impl {
    mutable std::mutex mtx;
    mutable std::condition_variable changed;
    // Read through snapshot() or under mtx, because update_options may change them from another
    // thread at any time.
    EmulatorOptions options;
    // Starts as options.port; start replaces it with the port actually bound, so a zero port lets
    // the system choose one, and a later restart listens on that same port again.
    unsigned short boundPort = 0;

    std::unique_ptr<server_t> server;  // touched only by start/stop (caller's thread)
    std::thread ioThread;
    // Atomic because on_io_thread and running() read it from any thread, while start and stop set
    // it.
    std::atomic<bool> serving{false};

    // Guarded by mtx.
    std::map<connection_hdl, Connection, std::owner_less<connection_hdl>> connections;
    // Never reset, so connection numbers keep growing across a stop and start.
    int nextConnectionNumber = 1;
    // Counts every connection ever opened and never goes down; wait_for_connections compares
    // against it.
    std::size_t opened = 0;
    // Kept in arrival order. receivedBytes is the sum of the text sizes of these frames, which
    // keep_frame maintains.
    std::deque<ReceivedFrame> received;
    std::size_t receivedBytes = 0;
    // stop clears neither tasks nor sessions, so after a restart a running task still finishes and
    // an offered session id is still recognised.
    std::map<std::string, Task> tasks;  // by task id
    std::set<std::string> sessions;
    // For each session, the connection of its newest successful login; target_of routes posts
    // through it.
    std::map<std::string, connection_hdl> sessionConnection;
    // For each msg_id, the index of the next unused reply in options.script.
    std::map<std::string, std::size_t> scriptCursor;

    explicit Impl(EmulatorOptions opts) : options(std::move(opts)) {}

    // Takes mtx because the flag may be changed through update_options.
    bool logging() const {
        std::lock_guard<std::mutex> lock(mtx);
        return options.logFrames;
    }

    void log(const char* prefix, const std::string& line) {
        if (!logging()) return;
        std::lock_guard<std::mutex> lock(gLogMutex);
        std::cout << prefix << line << std::endl;
    }

    // A frame's log line costs a parse and a copy of up to 32 MB: made only when logged.
    void log_frame(const char* prefix, const std::string& frame) {
        if (logging()) log(prefix, log_line_of(frame));
    }

    // Handlers take one copy and use it throughout, so a concurrent update_options cannot change
    // the options halfway through a request and mtx is not held during the work.
    EmulatorOptions snapshot() const {
        std::lock_guard<std::mutex> lock(mtx);
        return options;
    }

    // --- sending (I/O thread) ------------------------------------------------
    bool is_open(connection_hdl hdl) {
        std::lock_guard<std::mutex> lock(mtx);
        return connections.count(hdl) != 0;
    }

    // The send only queues the frame; on success the frame is logged, on failure only the error is
    // logged.
    void send_raw(connection_hdl hdl, const std::string& text) {
        if (!is_open(hdl)) return;
        websocketpp::lib::error_code ec;
        server->send(hdl, text, websocketpp::frame::opcode::text, ec);
        if (ec) {
            log("!! ", "send failed: " + ec.message());
            return;
        }
        log_frame("-> ", text);
    }

    void send_json(connection_hdl hdl, const json& message) {
        send_raw(hdl, message.dump(-1, ' ', false, json::error_handler_t::replace));
    }

    // Same as send_raw for binary payloads, except that a failed send is not logged.
    void send_binary_frame(connection_hdl hdl, const std::string& payload) {
        if (!is_open(hdl)) return;
        websocketpp::lib::error_code ec;
        server->send(hdl, payload, websocketpp::frame::opcode::binary, ec);
        if (!ec) log("-> ", "[binary frame, " + std::to_string(payload.size()) + " bytes]");
    }

    // Starts the close handshake with the given code. The record stays in connections until
    // on_close runs.
    void close_connection(connection_hdl hdl, std::uint16_t code, const std::string& reason) {
        websocketpp::lib::error_code ec;
        server->close(hdl, code, reason, ec);
        if (ec) log("!! ", "close failed: " + ec.message());
    }

    // Ends a connection at the TCP level without a WebSocket close frame, so the peer sees a lost
    // connection. The record is erased first, so later sends skip it and on_close, when it
    // follows, finds nothing and logs no second line. number stays 0 if the record was already
    // gone.
    void drop_connection(connection_hdl hdl) {
        websocketpp::lib::error_code ec;
        server_t::connection_ptr con = server->get_con_from_hdl(hdl, ec);
        if (ec || !con) return;
        int number = 0;
        {
            // Forgotten at once, so nothing more is sent to it.
            std::lock_guard<std::mutex> lock(mtx);
            auto it = connections.find(hdl);
            if (it != connections.end()) {
                number = it->second.number;
                connections.erase(it);
            }
        }
        changed.notify_all();
        log("-- ", "connection " + std::to_string(number) + " dropped without a close frame");
        asio::error_code ignored;
        con->get_raw_socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        con->get_raw_socket().close(ignored);
    }

    // A non-positive delay runs the work at once on the calling thread. Otherwise the shared_ptr
    // captured in its own handler keeps the timer alive until it fires, and a wait that ends with
    // an error (for example, aborted when the service stops) skips the work.
    void after(int delayMs, std::function<void()> work) {
        if (delayMs <= 0) {
            work();
            return;
        }
        auto timer = std::make_shared<asio::steady_timer>(server->get_io_service());
        timer->expires_after(std::chrono::milliseconds(delayMs));
        timer->async_wait([timer, work](const asio::error_code& ec) {
            if (!ec) work();
        });
    }

    // Where a session's posts go: its newest logged-in connection, else the
    // connection that made the request.
    connection_hdl target_of(const std::string& sessionId, connection_hdl origin) {
        std::lock_guard<std::mutex> lock(mtx);
        if (!sessionId.empty()) {
            auto it = sessionConnection.find(sessionId);
            if (it != sessionConnection.end() && connections.count(it->second)) return it->second;
        }
        return origin;
    }

    // --- connection events (I/O thread) -------------------------------------
    void on_open(connection_hdl hdl) {
        int number;
        {
            std::lock_guard<std::mutex> lock(mtx);
            number = nextConnectionNumber++;
            connections[hdl].number = number;
            ++opened;
        }
        changed.notify_all();
        log("-- ", "connection " + std::to_string(number) + " opened");
    }

    // Returns early for a connection that drop_connection or stop already removed, so each
    // connection logs only one end line.
    void on_close(connection_hdl hdl) {
        int number = 0;
        {
            std::lock_guard<std::mutex> lock(mtx);
            auto it = connections.find(hdl);
            if (it == connections.end()) return;
            number = it->second.number;
            connections.erase(it);
        }
        changed.notify_all();
        std::string detail;
        websocketpp::lib::error_code ec;
        server_t::connection_ptr con = server->get_con_from_hdl(hdl, ec);
        if (!ec && con) detail = " (code " + std::to_string(con->get_remote_close_code()) + ")";
        log("-- ", "connection " + std::to_string(number) + " closed" + detail);
    }

    // Every frame is recorded before it is parsed, binary and malformed frames included, so tests
    // can read exactly what arrived. A frame whose connection is no longer in the map is recorded
    // with connection 0.
    void on_message(connection_hdl hdl, server_t::message_ptr msg) {
        const bool binary = msg->get_opcode() != websocketpp::frame::opcode::text;
        const std::string payload = msg->get_payload();
        {
            std::lock_guard<std::mutex> lock(mtx);
            ReceivedFrame frame;
            auto it = connections.find(hdl);
            frame.connection = it == connections.end() ? 0 : it->second.number;
            frame.binary = binary;
            frame.text = payload;
            keep_frame(std::move(frame));
        }
        changed.notify_all();
        if (binary) {
            log("<- ", "[binary frame, " + std::to_string(payload.size()) + " bytes]");
            return;
        }
        log_frame("<- ", payload);
        // Parsed without exceptions; only objects with a string msg_id go on to dispatch, and
        // anything else is just recorded.
        json request = json::parse(payload, nullptr, false);
        if (request.is_discarded() || !request.is_object()) return;
        auto id = request.find("msg_id");
        if (id == request.end() || !id->is_string()) return;
        try {
            dispatch(hdl, id->get<std::string>(), request);
        } catch (const std::exception& e) {
            // A request the service cannot handle must never end the emulator.
            log("!! ", std::string("request not handled: ") + e.what());
        }
    }

    // A long run (the command line emulator runs for days) must not keep every
    // frame: drop the oldest beyond the count and byte bounds. Called with mtx held.
    void keep_frame(ReceivedFrame frame) {
        receivedBytes += frame.text.size();
        received.push_back(std::move(frame));
        while (received.size() > 1 &&
               (received.size() > kMaxKeptFrames || receivedBytes > kMaxKeptFrameBytes)) {
            receivedBytes -= received.front().text.size();
            received.pop_front();
        }
    }

    // --- the task service ----------------------------------------------------
    bool scripted_reply(connection_hdl hdl, const std::string& msgId, const json& request) {
        std::string reply;
        {
            std::lock_guard<std::mutex> lock(mtx);
            auto it = options.script.find(msgId);
            if (it == options.script.end()) return false;
            // Taken by reference, so the increment below persists in the map.
            std::size_t& cursor = scriptCursor[msgId];
            if (cursor >= it->second.size()) return false;
            reply = it->second[cursor++];
        }
        json value = json::parse(reply, nullptr, false);
        if (!value.is_discarded() && value.is_structured()) {
            fill_placeholders(value, request);
            send_json(hdl, value);
        } else {
            send_raw(hdl, reply);
        }
        return true;
    }

    // Heartbeats are recorded by on_message and never answered.
    void dispatch(connection_hdl hdl, const std::string& msgId, const json& request) {
        if (scripted_reply(hdl, msgId, request)) return;
        if (msgId == "heartbeat") return;
        if (msgId == "user_login_request") return login(hdl, request);
        if (msgId == "user_logout_request") return logout(hdl, request);
        if (msgId == "push_task_request") return push_task(hdl, request);
        if (msgId == "pull_single_task_request") return pull_single_task(hdl, request);
        if (msgId == "pull_task_request") return pull_tasks(hdl, request);
        if (msgId == "delete_task_request") return delete_task(hdl, request);
        if (msgId == "get_number_of_task_records_request") return count_tasks(hdl, request);
        if (msgId == "get_task_queue_info_request") return queue_info(hdl);
        if (msgId == "emit_pulse_request") return emit_pulse(hdl, request);
        // Anything else is recorded and left unanswered.
    }

    // refuseLogin overrides the account list, and an empty list accepts any account and password.
    // With noLoginReply nothing is answered and no session is created. On a delay, all frames go
    // out in a fixed order: the reply, then the optional binary frame, the malformed frame and the
    // close.
    void login(connection_hdl hdl, const json& request) {
        const EmulatorOptions opts = snapshot();
        if (opts.noLoginReply) return;
        const std::string account = string_member(request, "account");
        const std::string password = string_member(request, "password");
        const std::string offered = string_member(request, "session_id");

        bool accepted = !opts.refuseLogin;
        if (accepted && !opts.accounts.empty()) {
            accepted = false;
            for (const auto& a : opts.accounts)
                if (a.first == account && a.second == password) accepted = true;
        }
        json reply;
        reply["msg_id"] = "user_login_response";
        if (accepted) {
            std::string sessionId;
            {
                std::lock_guard<std::mutex> lock(mtx);
                // An offered id is kept only if this service issued it and no logout removed it;
                // otherwise a new id is drawn below.
                sessionId = (!offered.empty() && sessions.count(offered)) ? offered : std::string();
            }
            if (sessionId.empty()) sessionId = random_session_id();
            // A service that hands out no session ids keeps one record under "".
            if (opts.emptySessionId) sessionId.clear();
            {
                std::lock_guard<std::mutex> lock(mtx);
                sessions.insert(sessionId);
                // The newest login wins: the session's posts now go to this connection, even if an
                // older one is still open.
                sessionConnection[sessionId] = hdl;
                auto it = connections.find(hdl);
                if (it != connections.end()) it->second.sessionId = sessionId;
            }
            reply["return_code"] = 0;
            reply["return_message"] = "Login succeeded";
            reply["session_id"] = sessionId;
        } else {
            reply["return_code"] = 1;
            reply["return_message"] = opts.refuseLogin ? "Login refused" : "Wrong account or password";
        }
        // The reply and options are captured by value, so a delayed send uses what this request
        // decided, whatever happens to the options meanwhile.
        after(opts.loginDelayMs, [this, hdl, reply, opts]() {
            send_json(hdl, reply);
            if (opts.binaryFrame) send_binary_frame(hdl, std::string("\x01\x02\xfe\xff", 4));
            if (opts.malformedFrame) send_raw(hdl, "{\"msg_id\": \"task_finished_post\", \"task_id\": ");
            if (opts.closeCode != 0)
                close_connection(hdl, static_cast<std::uint16_t>(opts.closeCode), "emulator close");
        });
    }

    // Always answers with code 0, whether or not the session existed; an empty session_id removes
    // the record kept under "".
    void logout(connection_hdl hdl, const json& request) {
        const std::string sessionId = string_member(request, "session_id");
        {
            std::lock_guard<std::mutex> lock(mtx);
            sessions.erase(sessionId);
            sessionConnection.erase(sessionId);
        }
        json reply;
        reply["msg_id"] = "user_logout_response";
        reply["return_code"] = 0;
        reply["return_message"] = "Logout succeeded";
        send_json(hdl, reply);
    }

    static json reply_with_code(const char* msgId, int code, const std::string& message) {
        json reply;
        reply["msg_id"] = msgId;
        reply["return_code"] = code;
        reply["return_message"] = message;
        return reply;
    }

    // Checks run in order: task_id, then task_qubits (an integer from 0 to kMaxTaskQubits, with a
    // float truncated so 2.5 counts as 2), then task_gates as an object. The first failure answers
    // with code 3. A nonzero pushState then answers with that code and records nothing. Otherwise
    // the task is stored as running, accepted, announced, and its end is scheduled.
    void push_task(connection_hdl hdl, const json& request) {
        const EmulatorOptions opts = snapshot();
        Task task;
        task.id = string_member(request, "task_id");
        task.sessionId = string_member(request, "session_id");
        task.name = string_member(request, "task_name");
        task.description = string_member(request, "task_description");
        task.origin = hdl;
        // -1 stays when task_qubits is absent or not a number, and the range check then refuses
        // it.
        long long qubits = -1;
        const bool hasQubits = int_member(request, "task_qubits", qubits);
        auto gates = request.find("task_gates");

        std::string problem;
        if (task.id.empty()) problem = "Missing task_id";
        else if (!hasQubits || qubits < 0 || qubits > kMaxTaskQubits) problem = "Invalid task_qubits";
        else if (gates == request.end() || !gates->is_object()) problem = "Invalid task_gates";
        if (!problem.empty()) {
            json reply = reply_with_code("push_task_response", 3, problem);
            reply["task_id"] = task.id;
            send_json(hdl, reply);
            return;
        }
        if (opts.pushState != 0) {
            json reply;
            reply["msg_id"] = "push_task_response";
            reply["state"] = opts.pushState;
            reply["return_code"] = opts.pushState;
            reply["return_message"] = "Device error: the spectrometer is not ready";
            reply["task_id"] = task.id;
            send_json(hdl, reply);
            return;
        }
        task.qubits = static_cast<int>(qubits);
        task.gates = *gates;
        task.state = "R";
        {
            std::lock_guard<std::mutex> lock(mtx);
            auto it = connections.find(hdl);
            // A push without a session id takes the id of the connection's login, so its posts
            // still follow the session.
            if (task.sessionId.empty() && it != connections.end()) task.sessionId = it->second.sessionId;
            // A task_id that is already stored is overwritten with the new task.
            tasks[task.id] = task;
        }
        json reply = reply_with_code("push_task_response", 0, "Task accepted");
        reply["task_id"] = task.id;
        send_json(hdl, reply);

        json started;
        started["msg_id"] = "task_started_post";
        started["task_id"] = task.id;
        // The started post may go to a different connection than the reply, when the session has a
        // newer logged-in connection.
        send_json(target_of(task.sessionId, hdl), started);

        // The end of the task is moved to 50 ms after any forced close or drop. For example,
        // taskDelayMs 0 with dropDuringTask drops the connection at 200 ms and finishes the task
        // at 250 ms, so the finished post can only reach a later connection.
        int finishDelayMs = opts.taskDelayMs;
        if (opts.closeDuringTask != 0) {
            constexpr int kCloseDelayMs = 200;
            const auto code = static_cast<std::uint16_t>(opts.closeDuringTask);
            // Checked again when the timer fires, because the connection may have ended meanwhile.
            after(kCloseDelayMs, [this, hdl, code]() {
                if (is_open(hdl)) close_connection(hdl, code, "emulator close during the task");
            });
            if (finishDelayMs <= kCloseDelayMs) finishDelayMs = kCloseDelayMs + 50;
        }
        if (opts.dropDuringTask) {
            // Sends are queued: give the replies time to leave before the line goes
            // dead, and let the task end only after that.
            constexpr int kDropDelayMs = 200;
            after(kDropDelayMs, [this, hdl]() { drop_connection(hdl); });
            if (finishDelayMs <= kDropDelayMs) finishDelayMs = kDropDelayMs + 50;
        }
        const std::string taskId = task.id;
        // Only the id is captured, so finish_task reads the record as it is then. The final state
        // comes from the options at push time.
        after(finishDelayMs, [this, taskId, opts]() { finish_task(taskId, opts.taskState); });
    }

    // Copies the task under mtx, runs the program without holding the lock, then writes the
    // outcome back only if the task still exists, so a task deleted in either gap gets no post.
    // Any finalState other than "F" asks for a real run, and that run can still end in "F".
    void finish_task(const std::string& taskId, const std::string& finalState) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(mtx);
            auto it = tasks.find(taskId);
            if (it == tasks.end()) return;  // deleted while running
            task = it->second;
        }
        std::vector<double> probabilities;
        std::string error;
        json result;
        // Only "F" forces a failure; "S" and any other value try the program.
        std::string state = finalState == "F" ? "F" : "S";
        if (state == "F") {
            result["error"] = "The device reported a failed run";
        } else if (run_pulse_program(task.gates, task.qubits, probabilities, error)) {
            result["execution"] = probabilities;
        } else {
            state = "F";
            result["error"] = error;
        }
        {
            std::lock_guard<std::mutex> lock(mtx);
            auto it = tasks.find(taskId);
            if (it == tasks.end()) return;
            it->second.state = state;
            it->second.result = result;
        }
        json post;
        post["msg_id"] = "task_finished_post";
        post["task_id"] = taskId;
        post["task_state"] = state;
        post["task_result"] = result;
        const connection_hdl target = target_of(task.sessionId, task.origin);
        // Read when the task ends rather than when it was pushed. A nonzero setting surrounds the
        // real post with a post for another task id, so a client has to match posts by task id.
        const std::string other = snapshot().otherTaskPost;
        if (!other.empty()) send_json(target, other_task_post(task, other));
        send_json(target, post);
        if (!other.empty()) send_json(target, other_task_post(task, other));
    }

    // The finished post of another task of the same account: its own id, and a
    // result that no run of `task` gives (everything in the last outcome).
    static json other_task_post(const Task& task, const std::string& state) {
        json result;
        if (state == "S") {
            const int qubits = std::min(std::max(task.qubits, 0), 20);
            std::vector<double> execution(std::size_t(1) << qubits, 0.0);
            execution.back() = 1.0;
            result["execution"] = execution;
        } else {
            result["error"] = "Another task of this account failed";
        }
        json post;
        post["msg_id"] = "task_finished_post";
        post["task_id"] = "9" + task.id;
        post["task_state"] = state;
        post["task_result"] = result;
        return post;
    }

    // An unknown id answers with code 4. A known task reports its stored state, so a running task
    // reads "R" with no result.
    void pull_single_task(connection_hdl hdl, const json& request) {
        const std::string taskId = string_member(request, "task_id");
        Task task;
        bool found;
        {
            std::lock_guard<std::mutex> lock(mtx);
            auto it = tasks.find(taskId);
            found = it != tasks.end();
            if (found) task = it->second;
        }
        if (!found) {
            json reply = reply_with_code("pull_single_task_response", 4, "Unknown task id");
            reply["task_id"] = taskId;
            send_json(hdl, reply);
            return;
        }
        json reply = reply_with_code("pull_single_task_response", 0, "");
        reply["task_id"] = task.id;
        reply["task_state"] = task.state;
        reply["task_info"] = "";
        reply["task_name"] = task.name;
        reply["task_description"] = task.description;
        reply["task_qubits"] = task.qubits;
        reply["task_gates"] = task.gates;
        // Beyond the protocol's reply, on request: the result rides along so that
        // a client resuming after a dropped connection could read it here.
        if (snapshot().pullResult && (task.state == "S" || task.state == "F"))
            reply["task_result"] = task.result;
        send_json(hdl, reply);
    }

    // An empty or "A" filter matches every state.
    static bool state_matches(const std::string& wanted, const std::string& state) {
        return wanted.empty() || wanted == "A" || wanted == state;
    }

    // Pages of ten matching tasks in map order, which is string order of task ids, so "10" comes
    // before "9". A missing page_index means page 0, and page 1 takes the matching indices 10 to
    // 19. The reply echoes the page as asked, even when it is out of range.
    void pull_tasks(connection_hdl hdl, const json& request) {
        constexpr long long kPageSize = 10;
        long long page = 0;
        int_member(request, "page_index", page);
        // A page outside this range is empty (and page * kPageSize stays in range).
        const bool validPage = page >= 0 && page <= 1000000000LL;
        const std::string wanted = string_member(request, "task_state");
        json list = json::array();
        {
            std::lock_guard<std::mutex> lock(mtx);
            long long index = 0;
            for (const auto& entry : tasks) {
                if (!validPage) break;
                if (!state_matches(wanted, entry.second.state)) continue;
                if (index >= page * kPageSize && index < (page + 1) * kPageSize) {
                    json item;
                    item["task_id"] = entry.second.id;
                    item["task_name"] = entry.second.name;
                    item["task_state"] = entry.second.state;
                    list.push_back(item);
                }
                ++index;
            }
        }
        json reply = reply_with_code("pull_task_response", 0, "");
        reply["page_index"] = page;
        reply["task_state"] = wanted;
        reply["tasks"] = list;
        send_json(hdl, reply);
    }

    // Deleting a task that is still running also silences it: finish_task then finds nothing and
    // sends no post.
    void delete_task(connection_hdl hdl, const json& request) {
        const std::string taskId = string_member(request, "task_id");
        bool erased;
        {
            std::lock_guard<std::mutex> lock(mtx);
            erased = tasks.erase(taskId) != 0;
        }
        json reply = erased ? reply_with_code("delete_task_response", 0, "Task deleted")
                            : reply_with_code("delete_task_response", 4, "Unknown task id");
        reply["task_id"] = taskId;
        send_json(hdl, reply);
    }

    // Counts over every stored task of any session, with the same filter as pull_tasks.
    void count_tasks(connection_hdl hdl, const json& request) {
        const std::string wanted = string_member(request, "task_state");
        long long count = 0;
        {
            std::lock_guard<std::mutex> lock(mtx);
            for (const auto& entry : tasks)
                if (state_matches(wanted, entry.second.state)) ++count;
        }
        json reply = reply_with_code("get_number_of_task_records_response", 0, "");
        reply["task_state"] = wanted;
        reply["number_of_records"] = count;
        send_json(hdl, reply);
    }

    // Counts tasks in state "W". When several tasks are running, the id reported is the last one
    // in id order.
    void queue_info(connection_hdl hdl) {
        long long waiting = 0;
        std::string runningId;
        {
            std::lock_guard<std::mutex> lock(mtx);
            for (const auto& entry : tasks) {
                if (entry.second.state == "W") ++waiting;
                if (entry.second.state == "R") runningId = entry.second.id;
            }
        }
        json reply = reply_with_code("get_task_queue_info_response", 0, "");
        reply["waiting_tasks"] = waiting;
        reply["running_task_id"] = runningId;
        send_json(hdl, reply);
    }

    // A missing pulse_id answers with code 3 and sends no post. Otherwise the finished post goes,
    // after taskDelayMs, to the requesting connection itself and not through target_of.
    void emit_pulse(connection_hdl hdl, const json& request) {
        const EmulatorOptions opts = snapshot();
        const std::string pulseId = string_member(request, "pulse_id");
        long long channel = 0, points = 0;
        int_member(request, "channel", channel);
        int_member(request, "sample_points", points);
        json reply = reply_with_code("emit_pulse_response", pulseId.empty() ? 3 : 0,
                                     pulseId.empty() ? "Missing pulse_id" : "Pulse accepted");
        reply["pulse_id"] = pulseId;
        send_json(hdl, reply);
        if (pulseId.empty()) return;

        // A short synthetic read-out: a decaying signal of at most 8 samples.
        const long long samples = points < 0 ? 0 : (points > 8 ? 8 : points);
        json data = json::array();
        double amplitude = 1.0;
        for (long long i = 0; i < samples; ++i, amplitude *= 0.5) data.push_back(amplitude);
        json result;
        result["channel"] = channel;
        result["sample_points"] = points;
        result["data"] = data;
        json post;
        post["msg_id"] = "emit_pulse_finished_post";
        post["pulse_id"] = pulseId;
        post["pulse_result"] = result;
        after(opts.taskDelayMs, [this, hdl, post]() { send_json(hdl, post); });
    }

    // --- running on the I/O thread from the test's thread --------------------
    template <typename Work>
    bool on_io_thread(Work work) {
        if (!serving.load()) return false;
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> result = done->get_future();
        asio::post(server->get_io_service(), [work, done]() { done->set_value(work()); });
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
        return result.get();
    }

    // Picks the open connection with the highest number, which is the most recently opened. hdl is
    // left unchanged when there is none.
    bool newest(connection_hdl& hdl) {
        std::lock_guard<std::mutex> lock(mtx);
        int best = 0;
        for (const auto& entry : connections) {
            if (entry.second.number > best) {
                best = entry.second.number;
                hdl = entry.first;
            }
        }
        return best != 0;
    }
};

// Until start runs, port() reports the configured port.
DeviceEmulator::DeviceEmulator(EmulatorOptions options) : impl_(new Impl(std::move(options))) {
    impl_->boundPort = impl_->options.port;
}

// Stopping here ends the I/O thread before Impl is destroyed, since the handlers capture the raw
// Impl pointer.
DeviceEmulator::~DeviceEmulator() { stop(); }

// Returns the current port while already serving. Address reuse lets a restart bind the same port
// again at once, which clients that retry that port rely on. Failing to listen or accept throws
// before any state changes.
unsigned short DeviceEmulator::start() {
    if (impl_->serving.load()) return impl_->boundPort;
    Impl* impl = impl_.get();
    auto server = std::make_unique<server_t>();
    server->clear_access_channels(websocketpp::log::alevel::all);
    server->clear_error_channels(websocketpp::log::elevel::all);
    server->init_asio();
    server->set_reuse_addr(true);
    server->set_open_handler([impl](connection_hdl hdl) { impl->on_open(hdl); });
    server->set_close_handler([impl](connection_hdl hdl) { impl->on_close(hdl); });
    server->set_message_handler(
        [impl](connection_hdl hdl, server_t::message_ptr msg) { impl->on_message(hdl, msg); });

    websocketpp::lib::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), impl->boundPort);
    server->listen(endpoint, ec);
    if (ec) throw std::runtime_error("device_emulator cannot listen on 127.0.0.1:" +
                                     std::to_string(impl->boundPort) + ": " + ec.message());
    asio::error_code aec;
    // Reads back the port actually bound, which later restarts will reuse.
    impl->boundPort = server->get_local_endpoint(aec).port();
    server->start_accept(ec);
    if (ec) throw std::runtime_error("device_emulator cannot accept: " + ec.message());

    if (impl->snapshot().announce) {
        std::lock_guard<std::mutex> lock(gLogMutex);
        std::cout << "device_emulator listening on 127.0.0.1:" << impl->boundPort << std::endl;
    }
    impl->server = std::move(server);
    // Set before the I/O thread runs, so work posted by on_io_thread queues until run() starts.
    impl->serving = true;
    // Tasks that were running when the service stopped finish after the restart.
    std::vector<std::string> interrupted;
    {
        std::lock_guard<std::mutex> lock(impl->mtx);
        for (const auto& entry : impl->tasks)
            if (entry.second.state == "R") interrupted.push_back(entry.first);
    }
    const EmulatorOptions opts = impl->snapshot();
    // Tasks still running when the service stopped are finished again on the new I/O service; a
    // delay of at least 1 ms routes them through a timer, so they run only once run() has started.
    for (const auto& taskId : interrupted)
        impl->after(std::max(1, opts.taskDelayMs),
                    [impl, taskId, opts]() { impl->finish_task(taskId, opts.taskState); });
    impl->ioThread = std::thread([impl]() { impl->server->run(); });
    return impl->boundPort;
}

// Inside the I/O thread it stops listening and drops every open connection without a close frame,
// so clients see a lost connection. It then stops and joins the thread and forgets connections and
// routing, while tasks and sessions stay for a later start. A timed-out on_io_thread does not stop
// the shutdown.
void DeviceEmulator::stop() {
    Impl* impl = impl_.get();
    if (!impl->serving.load()) return;
    impl->on_io_thread([impl]() {
        websocketpp::lib::error_code ec;
        impl->server->stop_listening(ec);
        std::vector<connection_hdl> open;
        {
            std::lock_guard<std::mutex> lock(impl->mtx);
            for (const auto& entry : impl->connections) open.push_back(entry.first);
        }
        for (const auto& hdl : open) impl->drop_connection(hdl);
        return true;
    });
    impl->serving = false;
    impl->server->stop();
    if (impl->ioThread.joinable()) impl->ioThread.join();
    {
        std::lock_guard<std::mutex> lock(impl->mtx);
        impl->connections.clear();
        impl->sessionConnection.clear();
    }
    impl->changed.notify_all();
    impl->server.reset();
}

bool DeviceEmulator::running() const { return impl_->serving.load(); }

unsigned short DeviceEmulator::port() const { return impl_->boundPort; }

// The change runs under mtx, so it must not call emulator methods that take the same non-recursive
// lock.
void DeviceEmulator::update_options(const std::function<void(EmulatorOptions&)>& change) {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    change(impl_->options);
}

// A copy of the kept window; frames that keep_frame dropped earlier are not in it.
std::vector<ReceivedFrame> DeviceEmulator::frames() const {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    return std::vector<ReceivedFrame>(impl_->received.begin(), impl_->received.end());
}

namespace {
bool has_msg_id(const std::string& text, const std::string& msgId) {
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    auto it = parsed.find("msg_id");
    return it != parsed.end() && it->is_string() && it->get<std::string>() == msgId;
}
}  // namespace

// Text frames only, in arrival order, taken from the kept window.
std::vector<std::string> DeviceEmulator::frames_with_id(const std::string& msgId) const {
    std::vector<std::string> out;
    for (const auto& frame : frames())
        if (!frame.binary && has_msg_id(frame.text, msgId)) out.push_back(frame.text);
    return out;
}

// Rescans and parses every kept frame on each wake, since frames may also be dropped from the
// front. It returns false once the deadline passes without enough matches.
bool DeviceEmulator::wait_for_frames(const std::string& msgId, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(impl_->mtx);
    for (;;) {
        std::size_t found = 0;
        for (const auto& frame : impl_->received)
            if (!frame.binary && has_msg_id(frame.text, msgId)) ++found;
        if (found >= count) return true;
        if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
}

// Counts every connection opened so far, including closed ones, so it waits for a total rather
// than for currently open connections.
bool DeviceEmulator::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mtx);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->opened >= count; });
}

std::size_t DeviceEmulator::connections_opened() const {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    return impl_->opened;
}

std::size_t DeviceEmulator::open_connections() const {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    return impl_->connections.size();
}

// Waits until exactly `count` connections are open at the same time.
bool DeviceEmulator::wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mtx);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->connections.size() == count; });
}

// Also resets the byte total, so the keep bounds start over.
void DeviceEmulator::clear_frames() {
    std::lock_guard<std::mutex> lock(impl_->mtx);
    impl_->received.clear();
    impl_->receivedBytes = 0;
}

// Sends to the newest open connection. It returns false when nothing is open, the service is not
// serving or the I/O thread did not answer in time, and true even if the send itself failed, which
// send_raw only logs.
bool DeviceEmulator::send_text(const std::string& text) {
    Impl* impl = impl_.get();
    return impl->on_io_thread([impl, text]() {
        connection_hdl hdl;
        if (!impl->newest(hdl)) return false;
        impl->send_raw(hdl, text);
        return true;
    });
}

bool DeviceEmulator::send_binary(const std::string& payload) {
    Impl* impl = impl_.get();
    return impl->on_io_thread([impl, payload]() {
        connection_hdl hdl;
        if (!impl->newest(hdl)) return false;
        impl->send_binary_frame(hdl, payload);
        return true;
    });
}

// Starts a normal close handshake on the newest connection, unlike drop_newest, which cuts it
// without one.
bool DeviceEmulator::close_newest(std::uint16_t code, const std::string& reason) {
    Impl* impl = impl_.get();
    return impl->on_io_thread([impl, code, reason]() {
        connection_hdl hdl;
        if (!impl->newest(hdl)) return false;
        impl->close_connection(hdl, code, reason);
        return true;
    });
}

// The client sees a lost connection, and on_close later finds no record to log.
bool DeviceEmulator::drop_newest() {
    Impl* impl = impl_.get();
    return impl->on_io_thread([impl]() {
        connection_hdl hdl;
        if (!impl->newest(hdl)) return false;
        impl->drop_connection(hdl);
        return true;
    });
}

}  // namespace veltor_emulator
