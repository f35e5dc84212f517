// The WebSocket endpoint against a small loopback server of the test's own:
// connection ids, send and close codes, the frame history (kept bounded), the
// status dump, and the table that drops records of finished connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "client_test_recorder.h"
#include "testing/session_access.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

using ws_server = websocketpp::server<websocketpp::config::asio>;

// Echoes text frames; a frame "binary" is answered with a binary frame and a
// frame "close" with a close of code 1000 and reason "bye".
class LoopbackServer {
public:
    LoopbackServer() {
        server_.clear_access_channels(websocketpp::log::alevel::all);
        server_.clear_error_channels(websocketpp::log::elevel::all);
        server_.init_asio();
        server_.set_reuse_addr(true);
        server_.set_user_agent("");  // no "Server" header in the handshake reply
        server_.set_message_handler([this](websocketpp::connection_hdl hdl, ws_server::message_ptr msg) {
            websocketpp::lib::error_code ec;
            const std::string& payload = msg->get_payload();
            if (payload == "stall") {
                // Blocks the server's only thread, so that it stops reading.
                const auto end = std::chrono::steady_clock::now() + 60s;
                while (stalled_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
                return;
            }
            if (!echo_) return;
            if (payload == "binary") {
                server_.send(hdl, std::string("{\"msg_id\":\"x\"}\x01", 15), websocketpp::frame::opcode::binary, ec);
            } else if (payload == "close") {
                server_.close(hdl, websocketpp::close::status::normal, "bye", ec);
            } else {
                server_.send(hdl, payload, websocketpp::frame::opcode::text, ec);
            }
        });
        server_.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        server_.start_accept();
        websocketpp::lib::asio::error_code ec;
        port_ = server_.get_local_endpoint(ec).port();
        thread_ = std::thread([this] { server_.run(); });
    }
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    std::string uri() const { return "ws://127.0.0.1:" + std::to_string(port_); }
    void set_echo(bool on) { echo_ = on; }
    // While set, a frame "stall" stops the server from reading until it is cleared.
    void set_stalled(bool on) { stalled_ = on; }

private:
    ws_server server_;
    std::thread thread_;
    unsigned short port_ = 0;
    std::atomic<bool> echo_{true};
    std::atomic<bool> stalled_{false};
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class Endpoint : public ::testing::Test {
protected:
    void SetUp() override {
        client_test::install_all(true);
        client_test::clear_calls();
    }
    void TearDown() override { client_test::install_all(false); }

    // Closes a connection normally (so the session sees no reason to reconnect).
    static void close_normally(websocket_endpoint& ep, int id) {
        testing::internal::CaptureStdout();
        ep.close(id, websocketpp::close::status::normal, "done");
        testing::internal::GetCapturedStdout();
        auto record = ep.get_metadata(id);
        ASSERT_TRUE(record);
        ASSERT_TRUE(wait_until([&] { return record->get_status() == "Closed"; }));
    }

    static bool wait_open(websocket_endpoint& ep, int id) {
        auto record = ep.get_metadata(id);
        return record && wait_until([&] { return record->get_status() == "Open"; });
    }
};

TEST_F(Endpoint, IdsCountFromZeroAndABadUriUsesNone) {
    LoopbackServer server;
    websocket_endpoint ep;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ep.connect("ws://[::1:80"), -1);
    const int first = ep.connect(server.uri());
    const int second = ep.connect(server.uri());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, StartsWith("> Connect initialization error: "));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    ASSERT_TRUE(wait_open(ep, 0));
    ASSERT_TRUE(wait_open(ep, 1));
    close_normally(ep, 0);
    close_normally(ep, 1);
}

TEST_F(Endpoint, UnknownIdIsReported) {
    websocket_endpoint ep;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ep.send(7, "x"), -1);
    ep.close(7, 1000, "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "> No connection found with id 7\n> No connection found with id 7\n");
}

TEST_F(Endpoint, HistoryAndStatusDumpOfAnOpenConnection) {
    LoopbackServer server;
    websocket_endpoint ep;
    testing::internal::CaptureStdout();
    const int id = ep.connect(server.uri());
    auto record = ep.get_metadata(id);
    ASSERT_TRUE(record);
    ASSERT_TRUE(wait_open(ep, id));
    EXPECT_EQ(ep.send(id, "{\"msg_id\":\"heartbeat\"}"), 0);
    EXPECT_EQ(ep.send(id, "binary"), 0);
    ASSERT_TRUE(wait_until([&] { return record->get_message_count() == 4; }));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, StartsWith("> Current Clinet Using port: "));

    std::ostringstream dump;
    dump << *record;
    const std::vector<std::string> history = record->get_messages();
    ASSERT_EQ(history.size(), 4u);
    // The echo and the binary answer may arrive in either order relative to the second send.
    EXPECT_THAT(history, testing::UnorderedElementsAre(">> {\"msg_id\":\"heartbeat\"}", ">> binary",
                                                       "<< {\"msg_id\":\"heartbeat\"}",
                                                       "<< 7B 22 6D 73 67 5F 69 64 22 3A 22 78 22 7D 01 "));
    std::string expected = "> URI: " + server.uri() +
                           "\n> Status: Open\n> Remote Server: None Specified\n> Error/close reason: N/A\n"
                           "> Messages Processed: (4) \n";
    for (const auto& entry : history) expected += entry + "\n";
    EXPECT_EQ(dump.str(), expected);
    // The binary frame is recorded but never dispatched (it would reach the external callback).
    EXPECT_TRUE(client_test::calls_of("external").empty());
    close_normally(ep, id);
}

TEST_F(Endpoint, PeerCloseIsRecordedWithCodeAndReason) {
    LoopbackServer server;
    websocket_endpoint ep;
    testing::internal::CaptureStdout();
    const int id = ep.connect(server.uri());
    ASSERT_TRUE(wait_open(ep, id));
    auto record = ep.get_metadata(id);
    EXPECT_EQ(ep.send(id, "close"), 0);
    ASSERT_TRUE(wait_until([&] { return record->get_status() == "Closed"; }));
    ASSERT_TRUE(wait_until([] { return !client_test::calls_of("closed").empty(); }));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(record->get_error_reason(), "close code: 1000 (Normal close), close reason: bye");
    // A frame on a closed connection is refused and not recorded.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ep.send(id, "late"), -2);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), StartsWith("> Error sending message: "));
    EXPECT_EQ(record->get_message_count(), 1u);
}

TEST_F(Endpoint, HistoryKeepsOnlyTheNewestFrames) {
    LoopbackServer server;
    server.set_echo(false);
    websocket_endpoint ep;
    testing::internal::CaptureStdout();
    const int id = ep.connect(server.uri());
    ASSERT_TRUE(wait_open(ep, id));
    for (int i = 0; i < 250; ++i) ASSERT_EQ(ep.send(id, "frame " + std::to_string(i)), 0);
    testing::internal::GetCapturedStdout();
    auto record = ep.get_metadata(id);
    const auto history = record->get_messages();
    ASSERT_EQ(history.size(), kMaxHistoryEntries);
    EXPECT_EQ(history.front(), ">> frame 150");
    EXPECT_EQ(history.back(), ">> frame 249");
    EXPECT_EQ(record->get_message_count(), 250u);
    close_normally(ep, id);
}

// Frames for a peer that stops reading wait in the connection's send queue: it
// takes them up to its byte bound, then refuses with -2 instead of growing.
TEST_F(Endpoint, SendQueueIsBoundedInBytesWhenThePeerStopsReading) {
    LoopbackServer server;
    server.set_echo(false);
    websocket_endpoint ep;
    testing::internal::CaptureStdout();
    const int id = ep.connect(server.uri());
    const bool opened = wait_open(ep, id);
    server.set_stalled(true);
    const int stall = opened ? ep.send(id, "stall") : -1;
    const std::string frame(1u << 20, 'f');
    int accepted = 0;
    int code = 0;
    while (stall == 0 && accepted < 300 && (code = ep.send(id, frame)) == 0) ++accepted;
    server.set_stalled(false);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened);
    ASSERT_EQ(stall, 0);
    EXPECT_EQ(code, -2);
    EXPECT_GE(static_cast<std::size_t>(accepted), kMaxQueuedSendBytes / frame.size() - 1);
    EXPECT_LT(accepted, 300);
    EXPECT_THAT(out, HasSubstr("> Error sending message: more than " + std::to_string(kMaxQueuedSendBytes) +
                               " bytes are waiting to be sent\n"));
    close_normally(ep, id);
}

TEST_F(Endpoint, FinishedConnectionsLeaveTheTable) {
    LoopbackServer server;
    websocket_endpoint ep;
    for (int i = 0; i < 5; ++i) {
        const int id = ep.connect(server.uri());
        ASSERT_EQ(id, i);
        ASSERT_TRUE(wait_open(ep, id));
        close_normally(ep, id);
    }
    const int last = ep.connect(server.uri());
    ASSERT_TRUE(wait_open(ep, last));
    EXPECT_EQ(last, 5);
    EXPECT_EQ(ep.connection_count(), 1u);  // only the current connection is kept
    EXPECT_FALSE(ep.get_metadata(0));
    testing::internal::CaptureStdout();
    EXPECT_EQ(ep.send(0, "x"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "> No connection found with id 0\n");
    close_normally(ep, last);
}

// A listener that never answers the opening handshake keeps the connection in
// "Connecting": frames are refused, and before the handshake the dump shows N/A.
TEST_F(Endpoint, ConnectionStillConnectingRefusesFrames) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    {
        auto ep = std::make_unique<websocket_endpoint>();
        testing::internal::CaptureStdout();
        const int id = ep->connect("ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
        ASSERT_EQ(id, 0);
        auto record = ep->get_metadata(id);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(ep->send(id, "too early"), -2);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, HasSubstr("> Error sending message: "));
        EXPECT_EQ(record->get_message_count(), 0u);
        EXPECT_EQ(record->get_status(), "Connecting");
        std::ostringstream dump;
        dump << *record;
        EXPECT_THAT(dump.str(), HasSubstr("> Remote Server: N/A\n"));
        testing::internal::CaptureStdout();
        ep.reset();  // waits for the handshake time-out, which fails the connection
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(record->get_status(), "Failed");
    }
    ::close(listener);
    // The failure started a reconnection cycle in the session; end it here.
    EXPECT_THAT(client_test::calls_of("status"), testing::Contains("3"));
    stop_connecting();
}

}  // namespace
