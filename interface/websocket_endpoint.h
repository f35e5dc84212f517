// The client library's one WebSocket client: its I/O thread, and a table of
// connection records through which the session sends frames and closes connections.
#ifndef VELTOR_WEBSOCKET_ENDPOINT_H
#define VELTOR_WEBSOCKET_ENDPOINT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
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

class connection_metadata {
public:
    connection_metadata(int id, std::weak_ptr<void> hdl, std::string uri);

    websocketpp::connection_hdl get_hdl() const { return hdl; }
    int get_id() const { return id; }
    std::string get_status() const;
    std::string get_server() const;
    std::string get_error_reason() const;
    // The kept history, oldest first, and the count of every frame ever recorded.
    std::vector<std::string> get_messages() const;
    std::size_t get_message_count() const;

    void record_sent_message(std::string message);

    // Handlers bound to the connection; they run on the I/O thread.
    void on_open(ws_client* client, websocketpp::connection_hdl hdl);
    void on_fail(ws_client* client, websocketpp::connection_hdl hdl);
    void on_close(ws_client* client, websocketpp::connection_hdl hdl);
    void on_message(websocketpp::connection_hdl hdl, ws_client::message_ptr msg);

    friend std::ostream& operator<<(std::ostream& out, const connection_metadata& data);

private:
    void record(std::string entry);

    const int id;
    const websocketpp::connection_hdl hdl;
    std::string status;
    const std::string uri;
    std::string server;
    std::string error_reason;
    std::deque<std::string> messages;
    std::size_t message_count = 0;
    mutable std::mutex mtx;  // the handlers write on the I/O thread, senders on any thread
};

std::ostream& operator<<(std::ostream& out, const connection_metadata& data);

class websocket_endpoint {
public:
    websocket_endpoint();
    ~websocket_endpoint();
    websocket_endpoint(const websocket_endpoint&) = delete;
    websocket_endpoint& operator=(const websocket_endpoint&) = delete;

    // Returns the new connection id, or -1 when no connection could be made.
    int connect(const std::string& uri);
    void close(int id, unsigned short code, std::string reason);
    // 0 sent, -1 no such connection, -2 the library refused the frame.
    int send(int id, std::string message);

    // The record of a connection still in the table, or null.
    std::shared_ptr<connection_metadata> get_metadata(int id) const;
    std::size_t connection_count() const;

    // For process exit: the static objects that a handler may still use (Asio's and
    // websocketpp's error categories among them) are about to be destroyed, so stop the
    // I/O loop and wait, at most `limit`, for the handler in progress to return. Does
    // nothing on the I/O thread itself.
    void stop_for_exit(std::chrono::milliseconds limit);

private:
    // Records of finished connections are never used again: drop them so that a
    // session that reconnects for days keeps a small table.
    void drop_finished_records_locked(int keep_id);

    ws_client client;
    std::shared_ptr<std::thread> io_thread;
    std::mutex loop_mtx;
    std::condition_variable loop_cv;
    bool loop_ended = false;  // guarded by loop_mtx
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
