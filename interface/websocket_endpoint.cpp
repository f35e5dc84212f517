// WebSocket endpoint and connection records: every handler runs on the I/O
// thread and hands its event to the session without holding any lock.
#include "websocket_endpoint.h"

#include <exception>
#include <functional>
#include <iostream>
#include <sstream>
#include <utility>

#include "console.h"


// ---- connection_metadata ----

connection_metadata::connection_metadata(int id, std::weak_ptr<void> hdl, std::string uri)
    : id(id), hdl(std::move(hdl)), status("Connecting"), uri(std::move(uri)), server("N/A") {}

// Each accessor copies its field under mtx, because the I/O thread writes these fields while other
// threads read them.
std::string connection_metadata::get_status() const {
    std::lock_guard<std::mutex> lock(mtx);
    return status;
}

std::string connection_metadata::get_server() const {
    std::lock_guard<std::mutex> lock(mtx);
    return server;
}

std::string connection_metadata::get_error_reason() const {
    std::lock_guard<std::mutex> lock(mtx);
    return error_reason;
}

// Returns a copy, so the caller can go through the history without holding the lock.
std::vector<std::string> connection_metadata::get_messages() const {
    std::lock_guard<std::mutex> lock(mtx);
    return std::vector<std::string>(messages.begin(), messages.end());
}

// The count covers every recorded frame, including those already trimmed from the history.
std::size_t connection_metadata::get_message_count() const {
    std::lock_guard<std::mutex> lock(mtx);
    return message_count;
}

websocketpp::connection_hdl connection_metadata::get_hdl() const {
    std::lock_guard<std::mutex> lock(mtx);
    return hdl;
}

// Set on the I/O thread in start_on_io; until then the record holds an empty handle.
void connection_metadata::set_hdl(websocketpp::connection_hdl handle) {
    std::lock_guard<std::mutex> lock(mtx);
    hdl = std::move(handle);
}

void connection_metadata::set_status(const std::string& value) {
    std::lock_guard<std::mutex> lock(mtx);
    status = value;
}

// Only marks the close; on_open, on_fail or start_on_io carries it out once the connection reaches
// a point where it can be acted on.
void connection_metadata::request_close(unsigned short code, std::string reason) {
    std::lock_guard<std::mutex> lock(mtx);
    close_pending = true;
    pending_code = code;
    pending_reason = std::move(reason);
}

// Reads the pending close without clearing it, so every later handler sees it too.
bool connection_metadata::close_requested(unsigned short& code, std::string& reason) const {
    std::lock_guard<std::mutex> lock(mtx);
    if (!close_pending) return false;
    code = pending_code;
    reason = pending_reason;
    return true;
}

// The entry is built outside the lock, then appended, and the oldest entries beyond
// kMaxHistoryEntries are dropped.
void connection_metadata::record(const char* prefix, const std::string& payload, bool binary) {
    // Hex takes three characters per byte.
    const std::size_t head_bytes = binary ? kMaxHistoryEntryBytes / 3 : kMaxHistoryEntryBytes;
    std::string entry = prefix;
    if (payload.size() <= head_bytes) {
        entry += binary ? websocketpp::utility::to_hex(payload) : payload;
    } else {
        const std::string head = payload.substr(0, head_bytes);
        entry += binary ? websocketpp::utility::to_hex(head) : head;
        // A longer payload keeps its head and gains its full size, such as "... (5000 bytes)".
        entry += "... (" + std::to_string(payload.size()) + " bytes)";
    }
    std::lock_guard<std::mutex> lock(mtx);
    messages.push_back(std::move(entry));
    ++message_count;
    while (messages.size() > kMaxHistoryEntries) messages.pop_front();
}

// Outgoing frames are always recorded as text.
void connection_metadata::record_sent_message(const std::string& message) { record(">> ", message, false); }

// Carries out a close requested while connecting; otherwise marks the record open, notes the
// server header and local port, and tells the session.
void connection_metadata::on_open(ws_client* client, websocketpp::connection_hdl handle) {
    unsigned short close_code = 0;
    std::string close_reason;
    if (close_requested(close_code, close_reason)) {
        // The caller asked for a close while the connection was opening: close it
        // now instead of announcing it; the close event follows as for any close.
        set_status("Open");
        websocketpp::lib::error_code ec;
        // The error-code form reports a failed close by printing it instead of throwing.
        client->close(handle, close_code, close_reason, ec);
        if (ec) print_line(std::cout, "> Error initiating close: " + ec.message());
        return;
    }
    // A library exception is printed, and the session is still told the connection opened.
    try {
        ws_client::connection_ptr con = client->get_con_from_hdl(handle);
        {
            std::lock_guard<std::mutex> lock(mtx);
            status = "Open";
            server = con->get_response_header("Server");
        }
        boost::system::error_code ec;
        // The error-code overload reports a socket without a local endpoint through ec instead of
        // throwing.
        const auto local = con->get_raw_socket().local_endpoint(ec);
        if (ec) {
            print_line(std::cerr, "Error getting local endpoint: " + ec.message());
            return;  // the session is not told about a connection it cannot describe
        }
        print_line(std::cout, "> Current Clinet Using port: " + std::to_string(local.port()));
    } catch (const std::exception& e) {
        print_line(std::cerr, std::string("Error in on_open: ") + e.what());
    } catch (...) {
        print_line(std::cerr, "Error in on_open: unknown error");
    }
    ::on_opened();
}

// Records the status, server and error text, then reports either the requested close or a failure.
void connection_metadata::on_fail(ws_client* client, websocketpp::connection_hdl handle) {
    std::string reason;
    try {
        ws_client::connection_ptr con = client->get_con_from_hdl(handle);
        std::lock_guard<std::mutex> lock(mtx);
        status = "Failed";
        server = con->get_response_header("Server");
        error_reason = con->get_ec().message();
        // Copied under the lock for the print below, which runs without it.
        reason = error_reason;
    } catch (...) {
        // If the connection cannot be looked up, reason stays empty and only the status changes.
        std::lock_guard<std::mutex> lock(mtx);
        status = "Failed";
    }
    print_line(std::cout, "> On Fail Error Message:" + reason);
    unsigned short close_code = 0;
    std::string close_reason;
    // A connection the caller already asked to close ends as that close, not as a
    // failure that would start a reconnection cycle.
    if (close_requested(close_code, close_reason)) {
        ::on_closed(close_code);
    } else {
        ::on_failed();
    }
}

// Takes the remote close code, stores a readable reason and passes the code on to the session.
void connection_metadata::on_close(ws_client* client, websocketpp::connection_hdl handle) {
    // Without a closing handshake the library reports 1006 (abnormal close).
    websocketpp::close::status::value code = websocketpp::close::status::abnormal_close;
    try {
        ws_client::connection_ptr con = client->get_con_from_hdl(handle);
        // If the lookup throws, code keeps the 1006 set above.
        code = con->get_remote_close_code();
        // A local 1009 means the library itself closed the connection over an oversized received
        // frame.
        if (con->get_local_close_code() == websocketpp::close::status::message_too_big) {
            // Otherwise the reconnection would start without a word on why.
            print_line(std::cout, "> Closing connection " + std::to_string(id) +
                                      " with code 1009: a received frame exceeds the limit of " +
                                      std::to_string(con->get_max_message_size()) + " bytes");
        }
        std::ostringstream reason;
        // The reason holds the code number, its standard name from the library and the remote
        // reason text.
        reason << "close code: " << code << " (" << websocketpp::close::status::get_string(code)
               << "), close reason: " << con->get_remote_close_reason();
        std::lock_guard<std::mutex> lock(mtx);
        status = "Closed";
        error_reason = reason.str();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mtx);
        status = "Closed";
    }
    ::on_closed(code);
}

// Only text frames reach the session; binary frames are recorded in hex and go no further.
void connection_metadata::on_message(websocketpp::connection_hdl, ws_client::message_ptr msg) {
    try {
        if (msg->get_opcode() == websocketpp::frame::opcode::text) {
            // The library is done with the payload once this handler returns: take it
            // instead of copying up to 32 MB.
            std::string payload = std::move(msg->get_raw_payload());
            // Recorded before the move, which leaves payload empty.
            record("<< ", payload, false);
            ::on_message(std::move(payload));
        } else {
            // Binary frames are not taken, so the library's payload is read through get_payload.
            record("<< ", msg->get_payload(), true);
        }
    } catch (...) {
        // The I/O thread must survive every frame.
    }
}

// Prints under the record's lock, so all fields come from one moment.
std::ostream& operator<<(std::ostream& out, const connection_metadata& data) {
    std::lock_guard<std::mutex> lock(data.mtx);
    // The count covers every frame of the connection; only the newest are listed.
    out << "> URI: " << data.uri << "\n"
        << "> Status: " << data.status << "\n"
        << "> Remote Server: " << (data.server.empty() ? "None Specified" : data.server) << "\n"
        << "> Error/close reason: " << (data.error_reason.empty() ? "N/A" : data.error_reason) << "\n"
        << "> Messages Processed: (" << data.message_count << ") \n";
    for (const std::string& entry : data.messages) out << entry << "\n";
    return out;
}

// Calls each error-category accessor once, so each one's function-local static instance exists
// from this point on.
void construct_error_categories() {
    boost::system::system_category();
    boost::system::generic_category();
    boost::asio::error::get_netdb_category();
    boost::asio::error::get_addrinfo_category();
    boost::asio::error::get_misc_category();
    websocketpp::error::get_category();
    websocketpp::transport::error::get_category();
    websocketpp::transport::asio::error::get_category();
    websocketpp::transport::asio::socket::get_socket_category();
    websocketpp::processor::error::get_processor_category();
}

// ---- websocket_endpoint ----

websocket_endpoint::websocket_endpoint() {
    // Library logging is switched off; this code prints its own messages.
    client.clear_access_channels(websocketpp::log::alevel::all);
    client.clear_error_channels(websocketpp::log::elevel::all);
    client.init_asio();
    // Perpetual mode keeps run() going while no connection is open, so posted work is still
    // executed.
    client.start_perpetual();
    // io_thread_id is set first thing on the thread; until then on_io_thread is false for every
    // caller.
    io_thread = std::make_shared<std::thread>([this] {
        io_thread_id.store(std::this_thread::get_id());
        // An exception escaping a handler would end the loop; keep it running.
        for (;;) {
            try {
                // run() returns normally only when the loop is stopped or runs out of work, which
                // ends the retry loop.
                client.run();
                break;
            } catch (...) {
            }
        }
        // Setting loop_ended under loop_mtx lets stop_for_exit wait with a time limit rather than
        // a join that could block forever.
        std::lock_guard<std::mutex> lock(loop_mtx);
        loop_ended = true;
        loop_cv.notify_all();
    });
}

bool websocket_endpoint::on_io_thread() const { return io_thread_id.load() == std::this_thread::get_id(); }

// Stops the loop and joins only if the thread ends within limit. On the I/O thread it does
// nothing, since a thread cannot join itself.
void websocket_endpoint::stop_for_exit(std::chrono::milliseconds limit) {
    if (!io_thread || on_io_thread()) return;
    // Set before the stop, so run_and_wait refuses new work that would never run.
    loop_stopping = true;
    client.stop();
    std::unique_lock<std::mutex> lock(loop_mtx);
    // On timeout the thread is left running and is not joined.
    if (!loop_cv.wait_for(lock, limit, [this] { return loop_ended; })) return;  // a handler is stuck: leave it
    lock.unlock();
    if (io_thread->joinable()) io_thread->join();
}

// Posts a going-away close for each open connection, ends perpetual mode so run() returns once
// that work is done, and joins the thread.
websocket_endpoint::~websocket_endpoint() {
    std::map<int, std::shared_ptr<connection_metadata>> records;
    {
        std::lock_guard<std::mutex> lock(mtx);
        // Copied so that mtx is not held while posting.
        records = connections;
    }
    // Handed to the I/O thread before perpetual mode ends, so that they still run.
    for (const auto& entry : records) {
        std::shared_ptr<connection_metadata> record = entry.second;
        boost::asio::post(client.get_io_service(), [this, record] {
            // The status is checked when the work runs, not when it is posted.
            if (record->get_status() != "Open") return;
            print_line(std::cout, "> Closing connection " + std::to_string(record->get_id()));
            websocketpp::lib::error_code ec;
            client.close(record->get_hdl(), websocketpp::close::status::going_away, "", ec);
            if (ec) {
                print_line(std::cout,
                           "> Error closing connection " + std::to_string(record->get_id()) + ": " + ec.message());
            }
        });
    }
    client.stop_perpetual();
    // The join is skipped on the I/O thread, and skipped when stop_for_exit already joined, since
    // the thread is then no longer joinable.
    if (io_thread && io_thread->joinable() && !on_io_thread()) io_thread->join();
}

// The caller holds mtx. Records of failed or closed connections other than keep_id are dropped, so
// the map does not grow with each reconnection.
void websocket_endpoint::drop_finished_records_locked(int keep_id) {
    for (auto it = connections.begin(); it != connections.end();) {
        // get_status takes the record's own lock, nested inside mtx.
        const std::string status = it->second->get_status();
        if (it->first != keep_id && (status == "Failed" || status == "Closed")) {
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

// Validates the URI and adds a record in the Connecting state, returning its id or -1; the
// connection itself is created later on the I/O thread.
int websocket_endpoint::create(const std::string& uri) {
    // The checks that get_connection would make, without touching the client: a
    // URI that passes them always becomes a connection on the I/O thread.
    websocketpp::uri location(uri);
    websocketpp::lib::error_code ec;
    if (!location.get_valid()) {
        ec = websocketpp::error::make_error_code(websocketpp::error::invalid_uri);
    } else if (location.get_secure()) {
        // A secure (wss) URI is refused with endpoint_not_secure.
        ec = websocketpp::error::make_error_code(websocketpp::error::endpoint_not_secure);
    }
    if (ec) {
        print_line(std::cout, "> Connect initialization error: " + ec.message());
        return -1;
    }
    std::lock_guard<std::mutex> lock(mtx);
    // Ids only grow, so no id is handed out twice.
    const int id = next_id++;
    connections[id] = std::make_shared<connection_metadata>(id, websocketpp::connection_hdl(), uri);
    drop_finished_records_locked(id);
    return id;
}

// The start is moved to the I/O thread unless the caller is already on it; an unknown id does
// nothing.
void websocket_endpoint::start(int id) {
    std::shared_ptr<connection_metadata> record = get_metadata(id);
    if (!record) return;
    if (on_io_thread()) {
        start_on_io(record);
    } else {
        boost::asio::post(client.get_io_service(), [this, record] { start_on_io(record); });
    }
}

// Returns -1 when the URI is rejected, and then nothing is started.
int websocket_endpoint::connect(const std::string& uri) {
    const int id = create(uri);
    if (id != -1) start(id);
    return id;
}

// Runs on the I/O thread. A close requested before the start ends the record as closed without
// opening anything.
void websocket_endpoint::start_on_io(const std::shared_ptr<connection_metadata>& record) {
    unsigned short close_code = 0;
    std::string close_reason;
    if (record->close_requested(close_code, close_reason)) {
        // Closed before it was started: nothing to open.
        record->set_status("Closed");
        ::on_closed(close_code);
        return;
    }
    websocketpp::lib::error_code ec;
    ws_client::connection_ptr con = client.get_connection(record->get_uri(), ec);
    if (ec || !con) {
        print_line(std::cout, "> Connect initialization error: " + ec.message());
        record->set_status("Failed");
        ::on_failed();
        return;
    }
    // The handle is stored before connect, so close and send can reach the connection as soon as
    // events arrive.
    record->set_hdl(con->get_handle());
    using websocketpp::lib::placeholders::_1;
    using websocketpp::lib::placeholders::_2;
    // Each handler binds the shared record, which keeps it alive with the connection even after it
    // is dropped from the map.
    con->set_open_handler(websocketpp::lib::bind(&connection_metadata::on_open, record, &client, _1));
    con->set_fail_handler(websocketpp::lib::bind(&connection_metadata::on_fail, record, &client, _1));
    con->set_close_handler(websocketpp::lib::bind(&connection_metadata::on_close, record, &client, _1));
    con->set_message_handler(websocketpp::lib::bind(&connection_metadata::on_message, record, _1, _2));
    client.connect(con);
}

// Returns null for an unknown or dropped id.
std::shared_ptr<connection_metadata> websocket_endpoint::get_metadata(int id) const {
    std::lock_guard<std::mutex> lock(mtx);
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second;
}

std::size_t websocket_endpoint::connection_count() const {
    std::lock_guard<std::mutex> lock(mtx);
    return connections.size();
}

// The close is posted to the I/O thread unless the caller is already on it; the call does not
// wait.
void websocket_endpoint::close(int id, unsigned short code, std::string reason) {
    std::shared_ptr<connection_metadata> record = get_metadata(id);
    if (!record) {
        print_line(std::cout, "> No connection found with id " + std::to_string(id));
        return;
    }
    if (on_io_thread()) {
        close_on_io(record, code, reason);
    } else {
        boost::asio::post(client.get_io_service(),
                          [this, record, code, reason] { close_on_io(record, code, reason); });
    }
}

void websocket_endpoint::close_on_io(const std::shared_ptr<connection_metadata>& record, unsigned short code,
                                     const std::string& reason) {
    // On the I/O thread the record's status and the connection's state agree: a
    // record still "Connecting" has not seen its open or fail event yet.
    if (record->get_status() == "Connecting") {
        record->request_close(code, reason);
        return;
    }
    websocketpp::lib::error_code ec;
    client.close(record->get_hdl(), code, reason, ec);
    if (ec) print_line(std::cout, "> Error initiating close: " + ec.message());
}

// Returns 0 once the frame is handed to the library, and -2 when the queue is full or the library
// refuses it.
int websocket_endpoint::send_on_io(const std::shared_ptr<connection_metadata>& record, const std::string& message) {
    websocketpp::lib::error_code ec;
    ws_client::connection_ptr con = client.get_con_from_hdl(record->get_hdl(), ec);
    // An empty queue takes any frame, so that a single large frame still goes out.
    if (!ec && con && con->get_buffered_amount() > 0 &&
        con->get_buffered_amount() + message.size() > kMaxQueuedSendBytes) {
        print_line(std::cout, "> Error sending message: more than " + std::to_string(kMaxQueuedSendBytes) +
                                  " bytes are waiting to be sent");
        return -2;
    }
    ec.clear();
    client.send(record->get_hdl(), message, websocketpp::frame::opcode::text, ec);
    if (ec) {
        print_line(std::cout, "> Error sending message: " + ec.message());
        return -2;
    }
    record->record_sent_message(message);
    return 0;
}

// Runs work on the I/O thread and waits for it. It returns false when the loop is stopping, or
// when the work has not started within kIoWaitLimit, and then the work never runs.
bool websocket_endpoint::run_and_wait(std::function<void()> work) {
    if (loop_stopping.load()) return false;
    // pending -> running -> done; a waiter that gives up turns pending into abandoned.
    enum class stage { pending, running, done, abandoned };
    struct shared_state {
        std::mutex m;
        std::condition_variable cv;
        stage at = stage::pending;
    };
    auto state = std::make_shared<shared_state>();
    // The state is shared, so it outlives this call if the waiter gives up.
    boost::asio::post(client.get_io_service(), [state, work = std::move(work)] {
        {
            std::lock_guard<std::mutex> lock(state->m);
            // Work that the waiter has abandoned is skipped.
            if (state->at == stage::abandoned) return;
            state->at = stage::running;
        }
        try {
            work();
        } catch (...) {
        }
        std::lock_guard<std::mutex> lock(state->m);
        state->at = stage::done;
        state->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->m);
    if (state->cv.wait_for(lock, kIoWaitLimit, [&] { return state->at == stage::done; })) return true;
    // Still pending at timeout: marking it abandoned under the lock makes the posted work do
    // nothing.
    if (state->at == stage::pending) {
        state->at = stage::abandoned;
        return false;
    }
    // Already running: a send or close only hands data to the library, it ends soon.
    state->cv.wait(lock, [&] { return state->at == stage::done; });
    return true;
}

// Returns -1 for an unknown id, -2 on failure or timeout, and otherwise send_on_io's result.
int websocket_endpoint::send(int id, std::string message) {
    std::shared_ptr<connection_metadata> record = get_metadata(id);
    if (!record) {
        print_line(std::cout, "> No connection found with id " + std::to_string(id));
        return -1;
    }
    // On the I/O thread, waiting for its own posted work would never end, so the send is made
    // directly.
    if (on_io_thread()) return send_on_io(record, message);
    int code = -2;
    // The captured references stay valid: run_and_wait returns true only after the work has run,
    // and false only when it never will.
    if (!run_and_wait([&] { code = send_on_io(record, message); })) {
        print_line(std::cout, "> Error sending message: the I/O thread did not take the frame in time");
        return -2;
    }
    return code;
}

// Posts the frame to the I/O thread and returns 0 without knowing the outcome; failures there are
// only printed.
int websocket_endpoint::send_nowait(int id, std::string message) {
    std::shared_ptr<connection_metadata> record = get_metadata(id);
    if (!record) {
        print_line(std::cout, "> No connection found with id " + std::to_string(id));
        return -1;
    }
    if (on_io_thread()) return send_on_io(record, message);
    // Checked on the calling thread: a record that is not Open is refused at once, though its
    // state can still change before the posted send runs.
    if (record->get_status() != "Open") {
        print_line(std::cout, "> Error sending message: " +
                                  websocketpp::error::make_error_code(websocketpp::error::invalid_state).message());
        return -2;
    }
    boost::asio::post(client.get_io_service(),
                      [this, record, message = std::move(message)] { send_on_io(record, message); });
    return 0;
}
