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

std::vector<std::string> connection_metadata::get_messages() const {
    std::lock_guard<std::mutex> lock(mtx);
    return std::vector<std::string>(messages.begin(), messages.end());
}

std::size_t connection_metadata::get_message_count() const {
    std::lock_guard<std::mutex> lock(mtx);
    return message_count;
}

void connection_metadata::record(std::string entry) {
    std::lock_guard<std::mutex> lock(mtx);
    messages.push_back(std::move(entry));
    ++message_count;
    while (messages.size() > kMaxHistoryEntries) messages.pop_front();
}

void connection_metadata::record_sent_message(std::string message) {
    record(">> " + message);
}

void connection_metadata::on_open(ws_client* client, websocketpp::connection_hdl handle) {
    try {
        ws_client::connection_ptr con = client->get_con_from_hdl(handle);
        {
            std::lock_guard<std::mutex> lock(mtx);
            status = "Open";
            server = con->get_response_header("Server");
        }
        boost::system::error_code ec;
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

void connection_metadata::on_fail(ws_client* client, websocketpp::connection_hdl handle) {
    std::string reason;
    try {
        ws_client::connection_ptr con = client->get_con_from_hdl(handle);
        std::lock_guard<std::mutex> lock(mtx);
        status = "Failed";
        server = con->get_response_header("Server");
        error_reason = con->get_ec().message();
        reason = error_reason;
    } catch (...) {
        std::lock_guard<std::mutex> lock(mtx);
        status = "Failed";
    }
    print_line(std::cout, "> On Fail Error Message:" + reason);
    ::on_failed();
}

void connection_metadata::on_close(ws_client* client, websocketpp::connection_hdl handle) {
    // Without a closing handshake the library reports 1006 (abnormal close).
    websocketpp::close::status::value code = websocketpp::close::status::abnormal_close;
    try {
        ws_client::connection_ptr con = client->get_con_from_hdl(handle);
        code = con->get_remote_close_code();
        std::ostringstream reason;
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

void connection_metadata::on_message(websocketpp::connection_hdl, ws_client::message_ptr msg) {
    try {
        if (msg->get_opcode() == websocketpp::frame::opcode::text) {
            std::string payload = msg->get_payload();
            record("<< " + payload);
            ::on_message(std::move(payload));
        } else {
            record("<< " + websocketpp::utility::to_hex(msg->get_payload()));
        }
    } catch (...) {
        // The I/O thread must survive every frame.
    }
}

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
    client.clear_access_channels(websocketpp::log::alevel::all);
    client.clear_error_channels(websocketpp::log::elevel::all);
    client.init_asio();
    client.start_perpetual();
    io_thread = std::make_shared<std::thread>([this] {
        // An exception escaping a handler would end the loop; keep it running.
        for (;;) {
            try {
                client.run();
                break;
            } catch (...) {
            }
        }
        std::lock_guard<std::mutex> lock(loop_mtx);
        loop_ended = true;
        loop_cv.notify_all();
    });
}

void websocket_endpoint::stop_for_exit(std::chrono::milliseconds limit) {
    if (!io_thread || std::this_thread::get_id() == io_thread->get_id()) return;
    client.stop();
    std::unique_lock<std::mutex> lock(loop_mtx);
    if (!loop_cv.wait_for(lock, limit, [this] { return loop_ended; })) return;  // a handler is stuck: leave it
    lock.unlock();
    if (io_thread->joinable()) io_thread->join();
}

websocket_endpoint::~websocket_endpoint() {
    client.stop_perpetual();
    std::map<int, std::shared_ptr<connection_metadata>> records;
    {
        std::lock_guard<std::mutex> lock(mtx);
        records = connections;
    }
    for (const auto& entry : records) {
        if (entry.second->get_status() != "Open") continue;
        print_line(std::cout, "> Closing connection " + std::to_string(entry.first));
        websocketpp::lib::error_code ec;
        client.close(entry.second->get_hdl(), websocketpp::close::status::going_away, "", ec);
        if (ec) {
            print_line(std::cout, "> Error closing connection " + std::to_string(entry.first) + ": " + ec.message());
        }
    }
    if (io_thread && io_thread->joinable()) io_thread->join();
}

void websocket_endpoint::drop_finished_records_locked(int keep_id) {
    for (auto it = connections.begin(); it != connections.end();) {
        const std::string status = it->second->get_status();
        if (it->first != keep_id && (status == "Failed" || status == "Closed")) {
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

int websocket_endpoint::connect(const std::string& uri) {
    websocketpp::lib::error_code ec;
    ws_client::connection_ptr con = client.get_connection(uri, ec);
    if (ec) {
        print_line(std::cout, "> Connect initialization error: " + ec.message());
        return -1;
    }
    std::shared_ptr<connection_metadata> record;
    int id;
    {
        std::lock_guard<std::mutex> lock(mtx);
        id = next_id++;
        record = std::make_shared<connection_metadata>(id, con->get_handle(), uri);
        connections[id] = record;
        drop_finished_records_locked(id);
    }
    using websocketpp::lib::placeholders::_1;
    using websocketpp::lib::placeholders::_2;
    con->set_open_handler(websocketpp::lib::bind(&connection_metadata::on_open, record, &client, _1));
    con->set_fail_handler(websocketpp::lib::bind(&connection_metadata::on_fail, record, &client, _1));
    con->set_close_handler(websocketpp::lib::bind(&connection_metadata::on_close, record, &client, _1));
    con->set_message_handler(websocketpp::lib::bind(&connection_metadata::on_message, record, _1, _2));
    client.connect(con);
    return id;
}

std::shared_ptr<connection_metadata> websocket_endpoint::get_metadata(int id) const {
    std::lock_guard<std::mutex> lock(mtx);
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second;
}

std::size_t websocket_endpoint::connection_count() const {
    std::lock_guard<std::mutex> lock(mtx);
    return connections.size();
}

void websocket_endpoint::close(int id, unsigned short code, std::string reason) {
    std::shared_ptr<connection_metadata> record = get_metadata(id);
    if (!record) {
        print_line(std::cout, "> No connection found with id " + std::to_string(id));
        return;
    }
    websocketpp::lib::error_code ec;
    client.close(record->get_hdl(), code, reason, ec);
    if (ec) print_line(std::cout, "> Error initiating close: " + ec.message());
}

int websocket_endpoint::send(int id, std::string message) {
    std::shared_ptr<connection_metadata> record = get_metadata(id);
    if (!record) {
        print_line(std::cout, "> No connection found with id " + std::to_string(id));
        return -1;
    }
    websocketpp::lib::error_code ec;
    client.send(record->get_hdl(), message, websocketpp::frame::opcode::text, ec);
    if (ec) {
        print_line(std::cout, "> Error sending message: " + ec.message());
        return -2;
    }
    record->record_sent_message(std::move(message));
    return 0;
}
