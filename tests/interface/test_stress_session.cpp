// The client library as an embedding application drives it: requests from many
// threads at once, connect/disconnect loops, callbacks that call back in, huge
// frames. Each TEST runs in a process of its own against the device emulator.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session_test_support.h"
#include "testing/session_access.h"

namespace {

using namespace session_test;
using testing::HasSubstr;
using veltor_emulator::DeviceEmulator;
using Clock = std::chrono::steady_clock;

veltor_emulator::EmulatorOptions quiet_options() {
    veltor_emulator::EmulatorOptions options = test_options();
    options.logFrames = false;
    return options;
}

// Sockets this process holds (client and emulator sides alike).
std::size_t open_sockets() {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    while (dirent* entry = ::readdir(dir)) {
        char target[256];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind("socket:", 0) == 0) ++count;
    }
    ::closedir(dir);
    return count;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A loopback port on which nothing listens.
unsigned short free_port() {
    DeviceEmulator probe(quiet_options());
    const unsigned short port = probe.start();
    probe.stop();
    return port;
}

// ---- every request sends the frame it built ---------------------------------

// One kind of request, sent with a token that makes each frame unique, and how to
// read the token back from the frame the service received.
struct RequestCase {
    const char* name;
    const char* msgId;
    std::function<bool(const std::string& token)> send;  // true when the call reported success
    std::function<std::string(const nlohmann::json& frame)> token;
};
SESSION_TEST_PRINTABLE(RequestCase)

std::string string_at(const nlohmann::json& frame, const char* key) {
    auto it = frame.find(key);
    return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const RequestCase kRequestCases[] = {
    {"PushTask", "push_task_request",
     [](const std::string& t) { return push_task_request(t.c_str(), "stress", "{\"pulses\":[]}", 1) != -1; },
     [](const nlohmann::json& f) { return string_at(f, "task_name"); }},
    {"EmitPulse", "emit_pulse_request",
     [](const std::string& t) {
         const std::string pulse = "{\"token\":\"" + t + "\"}";
         return emit_pulse_request(pulse.c_str(), 0, 1, 2, 3, 4, 5, 6, 7) > 0;
     },
     [](const nlohmann::json& f) {
         auto it = f.find("pulse");
         return it != f.end() && it->is_object() ? string_at(*it, "token") : std::string();
     }},
    {"DeleteTask", "delete_task_request",
     [](const std::string& t) { return request_delete_task(t.c_str()) == 0; },
     [](const nlohmann::json& f) { return string_at(f, "task_id"); }},
    {"External", "stress_external",
     [](const std::string& t) {
         const std::string text = "{\"msg_id\":\"stress_external\",\"token\":\"" + t + "\"}";
         return post_external_msg(text.c_str()) == 0;
     },
     [](const nlohmann::json& f) { return string_at(f, "token"); }},
};

class ConcurrentRequests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ConcurrentRequests, EachFrameReachesTheServiceExactlyOnce) {
    const RequestCase c = GetParam();
    record_all_callbacks();
    DeviceEmulator emulator(quiet_options());
    emulator.start();
    ASSERT_TRUE(connect_and_wait(emulator));

    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                if (!c.send("t" + std::to_string(t) + "-" + std::to_string(i))) ++failures;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    const std::size_t expected = kThreads * kPerThread;
    std::map<std::string, int> seen;
    ASSERT_TRUE(wait_until(
        [&] {
            seen.clear();
            std::size_t n = 0;
            for (const auto& frame : emulator.frames()) {
                const auto parsed = nlohmann::json::parse(frame.text, nullptr, false);
                if (parsed.is_discarded() || !parsed.is_object() || string_at(parsed, "msg_id") != c.msgId) continue;
                ++seen[c.token(parsed)];
                ++n;
            }
            return n >= expected;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(seen.size(), expected);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) {
            const std::string token = "t" + std::to_string(t) + "-" + std::to_string(i);
            EXPECT_EQ(seen[token], 1) << token;
        }
}

INSTANTIATE_TEST_SUITE_P(Builders, ConcurrentRequests, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- many threads on the transport, callbacks calling back in ---------------

std::atomic<unsigned short> gStressPort{0};
std::atomic<int> gBadCodes{0};

void check_send_code(int code) {
    if (code != 0 && code != -1 && code != -2) ++gBadCodes;
}

// Each callback calls back into the library. Opened, login and the statuses 2 and
// 0 run on the I/O thread; status 1 and the closed callback of stop_connecting run
// on whichever test thread made the call.
void stress_on_opened() { check_send_code(request_login("alice", "secret")); }
void stress_on_status(int status) {
    if (status == 2) check_send_code(post_external_msg("{\"msg_id\":\"from_status\"}"));
}
void stress_on_login(const char*) {
    const long id = push_task_request("from_login", "d", "{\"pulses\":[]}", 1);
    if (id < -1) ++gBadCodes;
}
void stress_on_closed() { get_task_state("0"); }

TEST(TransportStress, ManyThreadsConnectSendAndCloseWhileCallbacksCallBackIn) {
    DeviceEmulator emulator(quiet_options());
    gStressPort = emulator.start();
    set_on_opened_callback(stress_on_opened);
    set_networkStatus_callback(stress_on_status);
    set_login_response_callback(stress_on_login);
    set_on_closed_callback(stress_on_closed);
    testing::internal::CaptureStdout();

    std::atomic<bool> stop{false};
    const std::vector<std::function<void(int)>> roles = {
        [](int) { connect_to_server("127.0.0.1", gStressPort.load()); },
        [](int) { disconnect_from_server(); },
        [](int) { stop_connecting(); },
        [](int i) { check_send_code(post_external_msg(("{\"msg_id\":\"s\",\"n\":" + std::to_string(i) + "}").c_str())); },
        [](int) {
            if (push_task_request("p", "d", "{\"pulses\":[]}", 1) < -1) ++gBadCodes;
        },
        [](int) { check_send_code(request_login("bob", "pw")); },
        [](int) {
            const long code = emit_pulse_request("{}", 0, 0, 0, 0, 0, 0, 0, 0);
            if (code < -2) ++gBadCodes;
        },
        [](int) { check_send_code(request_get_task_queue_info()); },
    };
    std::vector<std::thread> threads;
    for (std::size_t r = 0; r < roles.size(); ++r) {
        threads.emplace_back([&, r] {
            for (int i = 0; !stop.load(); ++i) {
                roles[r](i);
                // Connects and closes pace themselves so that connections get to open.
                if (r < 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& thread : threads) thread.join();

    // The session still works: a fresh connection opens and takes a request.
    record_all_callbacks();
    stop_connecting();
    testing::internal::GetCapturedStdout();
    // Connections that the stress started and never closed may still open now, each
    // reporting its own status 2: wait for the open of this connection, not a status.
    connect_to_server("127.0.0.1", emulator.port());
    const auto fresh =
        veltor_testing::session().endpoint().get_metadata(veltor_testing::session().get_connection_id());
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(wait_until([&] { return fresh->get_status() == "Open"; }, std::chrono::seconds(10)));
    EXPECT_NE(push_task_request("after", "d", "{\"pulses\":[]}", 1), -1);
    disconnect_from_server();
    EXPECT_TRUE(Recorder::get().wait_count("closed", 2, 10s));
    EXPECT_EQ(gBadCodes.load(), 0);
}

// ---- a disconnect while the connection is still opening ----------------------

TEST(OpeningDisconnect, ConnectDisconnectLoopsLeaveNoSocketsAndNoRecords) {
    record_all_callbacks();
    DeviceEmulator emulator(quiet_options());
    emulator.start();
    const std::size_t socketsBefore = open_sockets();
    testing::internal::CaptureStdout();
    constexpr int kLoops = 1000;
    for (int i = 0; i < kLoops; ++i) {
        connect_to_server("127.0.0.1", emulator.port());
        disconnect_from_server();  // asked for while the connection is still opening
        // Status 0 comes last, after the closed callback.
        ASSERT_TRUE(Recorder::get().wait_status(0, static_cast<std::size_t>(i) + 1, 10s)) << "loop " << i;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::Not(HasSubstr("Error initiating close")));
    EXPECT_TRUE(emulator.wait_for_open_connections(0, 10s));
    EXPECT_TRUE(wait_until([&] { return open_sockets() <= socketsBefore; }, std::chrono::seconds(10)))
        << open_sockets() << " sockets, " << socketsBefore << " before";
    EXPECT_LE(veltor_testing::session().endpoint().connection_count(), 1u);
    // Each loop ended as a normal close, never as a lost connection to retry.
    const auto statuses = Recorder::get().statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), kLoops);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 1), kLoops);
    EXPECT_FALSE(veltor_testing::session().is_reconnect_timer_running());
}

// A loopback listener that never answers: a connection to it stays in its opening
// handshake until the listener is closed, which resets it.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { close(); }
    unsigned short port() const { return port_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

TEST(OpeningDisconnect, AFailedConnectionAskedToCloseEndsAsANormalClose) {
    record_all_callbacks();
    SilentListener listener;
    testing::internal::CaptureStdout();
    connect_to_server("127.0.0.1", listener.port());
    disconnect_from_server();
    // A frame sent with a wait is handled on the I/O thread after the close request, so
    // once it returns the request is on the record, and the attempt may fail: a refused
    // port would fail it at once, possibly before the request was made.
    post_external_msg("{}");
    listener.close();
    ASSERT_TRUE(Recorder::get().wait_status(0, 1, 10s));
    // Nothing follows: no failure is reported and no retry is prepared.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Recorder::get().of_kind("closed").size(), 1u);
    EXPECT_EQ(Recorder::get().statuses(), (std::vector<int>{1, 0}));
    EXPECT_TRUE(Recorder::get().of_kind("failed").empty());
    EXPECT_FALSE(veltor_testing::session().is_reconnect_timer_running());
}

// The status 1 of a connect runs on the caller's thread, inside the call; a caller
// that closes from there (it changed its mind) must see the attempt end as a normal
// close, never a failure that starts a reconnection cycle, even where the port
// refuses at once.
void disconnect_when_connecting(int status) {
    on_status(status);
    if (status == 1) disconnect_from_server();
}

TEST(OpeningDisconnect, ADisconnectFromInsideTheConnectingReportEndsAsANormalClose) {
    record_all_callbacks();
    set_networkStatus_callback(disconnect_when_connecting);
    const unsigned short port = free_port();
    testing::internal::CaptureStdout();
    constexpr int kAttempts = 50;
    bool allClosed = true;
    for (int i = 0; i < kAttempts && allClosed; ++i) {
        connect_to_server("127.0.0.1", port);
        allClosed = Recorder::get().wait_status(0, static_cast<std::size_t>(i) + 1, 10s);
    }
    // A failure would be reported within moments of the close; nothing may follow.
    post_external_msg("{}");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    testing::internal::GetCapturedStdout();
    set_networkStatus_callback(on_status);
    ASSERT_TRUE(allClosed);
    std::vector<int> expected;
    for (int i = 0; i < kAttempts; ++i) expected.insert(expected.end(), {1, 0});
    EXPECT_EQ(Recorder::get().statuses(), expected);
    EXPECT_EQ(Recorder::get().of_kind("closed").size(), static_cast<std::size_t>(kAttempts));
    EXPECT_TRUE(Recorder::get().of_kind("failed").empty());
    EXPECT_FALSE(veltor_testing::session().is_reconnect_timer_running());
}

TEST(OpeningDisconnect, OpenedIsNotAnnouncedForAConnectionAskedToClose) {
    record_all_callbacks();
    DeviceEmulator emulator(quiet_options());
    emulator.start();
    testing::internal::CaptureStdout();
    connect_to_server("127.0.0.1", emulator.port());
    disconnect_from_server();
    ASSERT_TRUE(Recorder::get().wait_status(0, 1, 10s));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Recorder::get().of_kind("closed").size(), 1u);
    EXPECT_TRUE(Recorder::get().of_kind("opened").empty());
    EXPECT_EQ(Recorder::get().statuses(), (std::vector<int>{1, 0}));
    EXPECT_TRUE(emulator.wait_for_open_connections(0, 10s));
}

// ---- printed lines ----------------------------------------------------------

TEST(PrintedLines, CreationLineComesBeforeEveryEventOfItsConnection) {
    record_all_callbacks();
    const unsigned short port = free_port();
    testing::internal::CaptureStdout();
    constexpr int kAttempts = 30;
    for (int i = 0; i < kAttempts; ++i) {
        connect_to_server("127.0.0.1", port);
        ASSERT_TRUE(Recorder::get().wait_status(3, static_cast<std::size_t>(i) + 1, 10s));
    }
    stop_connecting();
    const std::string out = testing::internal::GetCapturedStdout();
    // Countdown ticks print without a line break, so search the text, not line starts.
    const std::string createdMark = "> Created connection with id ";
    const std::string failedMark = "> On Fail Error Message:";
    int created = 0;
    int failed = 0;
    for (std::size_t at = 0; at < out.size();) {
        const std::size_t c = out.find(createdMark, at);
        const std::size_t f = out.find(failedMark, at);
        if (c == std::string::npos && f == std::string::npos) break;
        if (c < f) {
            ++created;
            at = c + createdMark.size();
        } else {
            ++failed;
            EXPECT_GE(created, failed) << "a failure printed before its connection's creation line";
            at = f + failedMark.size();
        }
    }
    EXPECT_EQ(created, kAttempts);
    EXPECT_EQ(failed, kAttempts);
}

TEST(PrintedLines, AFrameOverTheLimitNamesTheCauseOfTheClose) {
    record_all_callbacks();
    DeviceEmulator emulator(quiet_options());
    emulator.start();
    ASSERT_TRUE(connect_and_wait(emulator));
    testing::internal::CaptureStdout();
    // Under a sanitizer the emulator may take longer to hand over 33 MB than its
    // helper waits for; the frame goes out all the same.
    emulator.send_text(std::string(33u * 1000 * 1000, 'x'));
    const bool lost = Recorder::get().wait_status(1, 2, 60s);  // a retry is being prepared
    stop_connecting();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(lost);
    EXPECT_THAT(out, HasSubstr("with code 1009: a received frame exceeds the limit of 32000000 bytes\n"));
}

// ---- the frame history stays small ---------------------------------------------

TEST(History, EachRecordIsBoundedInBytesAndCountsEveryFrame) {
    record_all_callbacks();
    DeviceEmulator emulator(quiet_options());
    emulator.start();
    ASSERT_TRUE(connect_and_wait(emulator));
    testing::internal::CaptureStdout();
    const std::string big(1u << 20, 'a');
    const std::string text = "{\"msg_id\":\"bulk\",\"pad\":\"" + big + "\"}";
    constexpr int kSent = 60;
    for (int i = 0; i < kSent; ++i) ASSERT_EQ(post_external_msg(text.c_str()), 0);
    constexpr int kBinary = 60;
    for (int i = 0; i < kBinary; ++i) ASSERT_TRUE(emulator.send_binary(big));
    auto record = veltor_testing::session().endpoint().get_metadata(veltor_testing::session().get_connection_id());
    ASSERT_TRUE(record);
    ASSERT_TRUE(wait_until([&] { return record->get_message_count() >= kSent + kBinary; }, std::chrono::seconds(60)));
    testing::internal::GetCapturedStdout();

    const auto history = record->get_messages();
    ASSERT_EQ(history.size(), kMaxHistoryEntries);
    std::size_t bytes = 0;
    for (const auto& entry : history) {
        bytes += entry.size();
        EXPECT_LE(entry.size(), kMaxHistoryEntryBytes + 64);
    }
    EXPECT_LE(bytes, kMaxHistoryEntries * (kMaxHistoryEntryBytes + 64));
    // The newest entries are the binary frames, cut and with their full length.
    EXPECT_THAT(history.back(), testing::StartsWith("<< 61 61 61 "));
    EXPECT_THAT(history.back(), testing::EndsWith("... (" + std::to_string(big.size()) + " bytes)"));
    std::ostringstream dump;
    dump << *record;
    EXPECT_THAT(dump.str(), HasSubstr("> Messages Processed: (" + std::to_string(kSent + kBinary) + ") \n"));
    EXPECT_THAT(dump.str(), HasSubstr("... (" + std::to_string(text.size()) + " bytes)\n"));
    disconnect_from_server();
}

}  // namespace
