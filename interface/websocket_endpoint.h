// The client library's one WebSocket client: its I/O thread, and a table of
// connection records through which the session sends frames and closes connections.
#ifndef VELTOR_WEBSOCKET_ENDPOINT_H
#define VELTOR_WEBSOCKET_ENDPOINT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

using ws_client = websocketpp::client<websocketpp::config::asio_client>;

// Only the status dump reads the history, and a heartbeat a second would make
// it grow without end: keep the newest frames only.
constexpr std::size_t kMaxHistoryEntries = 100;
// A frame may be up to 32 MB (and a binary one three times that as hex): each
// history entry keeps only the head of its frame, so a record holds at most
// about kMaxHistoryEntries * kMaxHistoryEntryBytes.
constexpr std::size_t kMaxHistoryEntryBytes = 4096;
// Frames handed over but not yet written (a slow service, a burst of pushes) wait
// in the connection's send queue: beyond this many bytes a send is refused.
constexpr std::size_t kMaxQueuedSendBytes = 64u << 20;
// How long a caller's thread waits for the I/O thread to run a send for it.
constexpr std::chrono::seconds kIoWaitLimit{10};

class connection_metadata {
public:
    connection_metadata(int id, std::weak_ptr<void> hdl, std::string uri);

    // Empty until the I/O thread has created the connection.
    websocketpp::connection_hdl get_hdl() const;
    int get_id() const { return id; }
    const std::string& get_uri() const { return uri; }
    std::string get_status() const;
    std::string get_server() const;
    std::string get_error_reason() const;
    // The kept history, oldest first, and the count of every frame ever recorded.
    std::vector<std::string> get_messages() const;
    std::size_t get_message_count() const;

    void record_sent_message(const std::string& message);

    // Touched only on the I/O thread: the connection behind the record, and a close
    // asked for before the connection could take one (it is still opening).
    void set_hdl(websocketpp::connection_hdl handle);
    void request_close(unsigned short code, std::string reason);
    bool close_requested(unsigned short& code, std::string& reason) const;
    void set_status(const std::string& value);

    // Handlers bound to the connection; they run on the I/O thread.
    void on_open(ws_client* client, websocketpp::connection_hdl hdl);
    void on_fail(ws_client* client, websocketpp::connection_hdl hdl);
    void on_close(ws_client* client, websocketpp::connection_hdl hdl);
    void on_message(websocketpp::connection_hdl hdl, ws_client::message_ptr msg);

    friend std::ostream& operator<<(std::ostream& out, const connection_metadata& data);

private:
    // Stores prefix + the head of payload (as hex when binary) and the full length
    // when the payload was cut.
    void record(const char* prefix, const std::string& payload, bool binary);

    const int id;
    websocketpp::connection_hdl hdl;
    std::string status;
    const std::string uri;
    std::string server;
    std::string error_reason;
    std::deque<std::string> messages;
    std::size_t message_count = 0;
    bool close_pending = false;
    unsigned short pending_code = 0;
    std::string pending_reason;
    mutable std::mutex mtx;  // the handlers write on the I/O thread, senders on any thread
};

std::ostream& operator<<(std::ostream& out, const connection_metadata& data);

class websocket_endpoint {
public:
    websocket_endpoint();
    ~websocket_endpoint();
    websocket_endpoint(const websocket_endpoint&) = delete;
    websocket_endpoint& operator=(const websocket_endpoint&) = delete;

    // Every operation on a websocketpp connection runs on the I/O thread: the
    // library's connection state is not safe against a caller's thread that sends
    // or closes while the I/O thread finishes a handshake.
    //
    // Returns the new connection id, or -1 when the URI cannot become a
    // connection. Never waits for the I/O thread (the reconnect timer calls it,
    // and the I/O thread joins that timer). connect = create + start.
    int connect(const std::string& uri);
    // Takes the id and makes the record; the connection is not started yet, so
    // that the caller can announce the id before any event of the connection.
    int create(const std::string& uri);
    void start(int id);
    // Hands the close to the I/O thread. A connection still opening closes as
    // soon as it has opened (or, when it fails, ends as if closed with the code).
    void close(int id, unsigned short code, std::string reason);
    // 0 sent, -1 no such connection, -2 the library refused the frame. Waits for
    // the I/O thread's outcome (at most kIoWaitLimit); runs at once on the I/O thread.
    int send(int id, std::string message);
    // For threads that the I/O thread may join (the heartbeat timer): hands the
    // frame over without waiting; 0 when the connection is open at that moment.
    int send_nowait(int id, std::string message);
    bool on_io_thread() const;

    // The record of a connection still in the table, or null.
    std::shared_ptr<connection_metadata> get_metadata(int id) const;
    std::size_t connection_count() const;

    // For process exit: the static objects that a handler may still use (Asio's and
    // websocketpp's error categories among them) are about to be destroyed, so stop the
    // I/O loop and wait, at most `limit`, for the handler in progress to return. Does
    // nothing on the I/O thread itself.
    void stop_for_exit(std::chrono::milliseconds limit);

private:
    void start_on_io(const std::shared_ptr<connection_metadata>& record);
    void close_on_io(const std::shared_ptr<connection_metadata>& record, unsigned short code,
                     const std::string& reason);
    int send_on_io(const std::shared_ptr<connection_metadata>& record, const std::string& message);
    // Runs work on the I/O thread and waits for it; false when it could not run in time
    // (it then never runs).
    bool run_and_wait(std::function<void()> work);

    // Records of finished connections are never used again: drop them so that a
    // session that reconnects for days keeps a small table.
    void drop_finished_records_locked(int keep_id);

    ws_client client;
    std::shared_ptr<std::thread> io_thread;
    std::mutex loop_mtx;
    std::condition_variable loop_cv;
    bool loop_ended = false;  // guarded by loop_mtx
    std::atomic<bool> loop_stopping{false};
    std::atomic<std::thread::id> io_thread_id{};
    std::map<int, std::shared_ptr<connection_metadata>> connections;
    int next_id = 0;
    mutable std::mutex mtx;  // guards connections and next_id, never held while the library runs a handler
};

// Constructs the error categories of Asio and websocketpp (function-local statics), so
// that objects registered for exit after this call are torn down before them.
void construct_error_categories();

// Connection events handed from the records to the session object.
void on_opened();
void on_failed();
void on_closed(unsigned short code);
void on_message(std::string text);

#endif
