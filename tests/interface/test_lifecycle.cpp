// Connection lifecycle in real time against the device service emulator: network
// status sequences for open, refused and lost connections, the close codes, the
// reconnection cycle with its ~22 s retries and the give-up after three retries.
// Each TEST is its own process and CTest runs them side by side.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session_test_support.h"

namespace {

using namespace session_test;
using veltor_emulator::DeviceEmulator;
using Clock = std::chrono::steady_clock;

// A loopback port on which nothing listens.
unsigned short free_port() {
    DeviceEmulator probe(test_options());
    const unsigned short port = probe.start();
    probe.stop();
    return port;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(Lifecycle, OpenReportsConnectingOnTheCallerThenOpenedAfterTheCallback) {
    record_all_callbacks();
    DeviceEmulator emulator(test_options());
    emulator.start();
    connect_to_server("127.0.0.1", emulator.port());
    ASSERT_TRUE(Recorder::get().wait_status(2, 1, 10s));
    const auto events = Recorder::get().events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, "status");
    EXPECT_EQ(events[0].status, 1);
    EXPECT_TRUE(events[0].onTestThread);
    EXPECT_EQ(events[1].kind, "opened");
    EXPECT_FALSE(events[1].onTestThread);
    EXPECT_EQ(events[2].status, 2);
    EXPECT_TRUE(emulator.wait_for_open_connections(1, 5s));
}

TEST(Lifecycle, RefusedConnectionReportsFailureAndWaitsBeforeRetrying) {
    record_all_callbacks();
    connect_to_server("127.0.0.1", free_port());
    ASSERT_TRUE(Recorder::get().wait_status(3, 1, 10s));
    // The countdown runs: nothing more within the next seconds.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(Recorder::get().statuses(), (std::vector<int>{1, 3}));
    EXPECT_TRUE(Recorder::get().of_kind("failed").empty());
}

// Busy threads, one per core this process may run on, for as long as the object
// lives: the caller's thread can then lose its core at any point of a call, as on
// a loaded machine.
class CpuHog {
public:
    CpuHog() {
        cpu_set_t cores;
        CPU_ZERO(&cores);
        const int count = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 2;
        for (int i = 0; i < std::max(count, 1); ++i)
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~CpuHog() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }
    CpuHog(const CpuHog&) = delete;
    CpuHog& operator=(const CpuHog&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A refused port fails the attempt on the I/O thread within moments of its start,
// so a status 1 reported after the start can lose the race to the status 3 of the
// very attempt it announces; busy cores make that race likely.
TEST(Lifecycle, ConnectingIsReportedBeforeTheFailureOfItsAttemptOnBusyCores) {
    record_all_callbacks();
    const unsigned short port = free_port();
    ::testing::internal::CaptureStdout();
    constexpr int kAttempts = 250;
    int outOfOrder = 0;
    std::string firstOutOfOrder;
    bool allWaited = true;
    {
        CpuHog hog;
        for (int i = 0; i < kAttempts && allWaited; ++i) {
            const std::size_t before = Recorder::get().statuses().size();
            connect_to_server("127.0.0.1", port);
            allWaited = Recorder::get().wait(
                [&](const std::vector<Event>& events) {
                    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const Event& e) {
                               return e.kind == "status";
                           })) >= before + 2;
                },
                10s);
            // A send waits for the I/O thread, which handles it only after the failure
            // has prepared its retry; a stop issued earlier would be undone by it.
            post_external_msg("{}");
            stop_connecting();
            const auto statuses = Recorder::get().statuses();
            const std::vector<int> attempt(statuses.begin() + static_cast<std::ptrdiff_t>(before), statuses.end());
            if (attempt != std::vector<int>{1, 3, 0}) {
                if (outOfOrder++ == 0)
                    for (int status : attempt) firstOutOfOrder += " " + std::to_string(status);
            }
        }
    }
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(allWaited) << "an attempt reported fewer than two statuses within 10 s";
    EXPECT_EQ(outOfOrder, 0) << "attempts of " << kAttempts
                             << " did not report 1 3 0 in that order; the first reported" << firstOutOfOrder;
    for (const auto& e : Recorder::get().of_kind("status")) {
        if (e.status == 1) {
            EXPECT_TRUE(e.onTestThread);
        }
    }
    EXPECT_TRUE(Recorder::get().of_kind("failed").empty());
}

// What the service does to an open connection, and what the client reports.
struct CloseCase {
    const char* name;
    int closeCode;  // 0: the TCP connection is dropped without a close frame
    bool retries;
};
SESSION_TEST_PRINTABLE(CloseCase)

class LifecycleClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(LifecycleClose, StatusAndRetry) {
    const CloseCase c = GetParam();
    record_all_callbacks();
    DeviceEmulator emulator(test_options());
    emulator.start();
    ASSERT_TRUE(connect_and_wait(emulator));
    const auto closedAt = Clock::now();
    if (c.closeCode == 0)
        ASSERT_TRUE(emulator.drop_newest());
    else
        ASSERT_TRUE(emulator.close_newest(static_cast<std::uint16_t>(c.closeCode), "service says bye"));

    if (!c.retries) {
        ASSERT_TRUE(Recorder::get().wait_status(0, 1, 10s));
        EXPECT_EQ(Recorder::get().of_kind("closed").size(), 1u);
        // A close with 1000 is final: no retry after the ~22 s a retry would take.
        std::this_thread::sleep_for(25s);
        EXPECT_EQ(Recorder::get().statuses(), (std::vector<int>{1, 2, 0}));
        EXPECT_EQ(emulator.connections_opened(), 1u);
        return;
    }
    ASSERT_TRUE(Recorder::get().wait_status(1, 2, 10s));
    EXPECT_TRUE(Recorder::get().of_kind("closed").empty());
    // The service still listens, so the retry after the countdown opens.
    ASSERT_TRUE(Recorder::get().wait_status(2, 2, 40s));
    const double waited = seconds_since(closedAt);
    EXPECT_GT(waited, 18.0);
    EXPECT_LT(waited, 30.0);
    EXPECT_EQ(Recorder::get().statuses(), (std::vector<int>{1, 2, 1, 2}));
    EXPECT_EQ(Recorder::get().of_kind("opened").size(), 2u);
    // The client may see the open before the emulator's own open event has run.
    EXPECT_TRUE(emulator.wait_for_connections(2, 10s));
    EXPECT_EQ(emulator.connections_opened(), 2u);
}

const CloseCase kCloseCases[] = {
    {"LostConnection1006", 0, true},
    {"GoingAway1001", 1001, true},
    {"NormalClose1000", 1000, false},
};

INSTANTIATE_TEST_SUITE_P(Codes, LifecycleClose, ::testing::ValuesIn(kCloseCases),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

TEST(Lifecycle, StopConnectingDuringTheCountdownEndsTheCycle) {
    record_all_callbacks();
    DeviceEmulator emulator(test_options());
    emulator.start();
    ASSERT_TRUE(connect_and_wait(emulator));
    ASSERT_TRUE(emulator.drop_newest());
    ASSERT_TRUE(Recorder::get().wait_status(1, 2, 10s));
    std::this_thread::sleep_for(2s);

    stop_connecting();
    // The closed callback and status 0 come from inside the call.
    auto events = Recorder::get().events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].kind, "closed");
    EXPECT_TRUE(events[events.size() - 2].onTestThread);
    EXPECT_EQ(events.back().kind, "status");
    EXPECT_EQ(events.back().status, 0);
    EXPECT_TRUE(events.back().onTestThread);

    // No retry follows, although the service is there.
    std::this_thread::sleep_for(25s);
    EXPECT_EQ(Recorder::get().statuses(), (std::vector<int>{1, 2, 1, 0}));
    EXPECT_EQ(emulator.connections_opened(), 1u);
}

TEST(Lifecycle, RetrySucceedsWhenTheServiceComesBackOnTheSamePort) {
    record_all_callbacks();
    DeviceEmulator emulator(test_options());
    const unsigned short port = emulator.start();
    ASSERT_TRUE(connect_and_wait(emulator));
    const auto goneAt = Clock::now();
    emulator.stop();  // drops the connection like a crashed service
    ASSERT_TRUE(Recorder::get().wait_status(1, 2, 10s));
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(emulator.start(), port);

    ASSERT_TRUE(Recorder::get().wait_status(2, 2, 40s));
    EXPECT_GT(seconds_since(goneAt), 18.0);
    EXPECT_EQ(Recorder::get().statuses(), (std::vector<int>{1, 2, 1, 2}));
    EXPECT_TRUE(Recorder::get().of_kind("failed").empty());
    // The reopened session works: a request gets its reply.
    ASSERT_FALSE(login_and_wait().empty());
}

TEST(Lifecycle, GivesUpAfterThreeFailedRetries) {
    record_all_callbacks();
    const unsigned short port = free_port();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const auto start = Clock::now();
    connect_to_server("127.0.0.1", port);
    const bool gaveUp = Recorder::get().wait_status(4, 1, 150s);
    const double waited = seconds_since(start);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(gaveUp);

    // The first attempt and three retries, each ~22 s after the previous failure.
    EXPECT_EQ(Recorder::get().statuses(), (std::vector<int>{1, 3, 3, 3, 3, 4}));
    EXPECT_GT(waited, 60.0);
    const auto events = Recorder::get().events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].kind, "failed");
    EXPECT_EQ(Recorder::get().of_kind("failed").size(), 1u);
    EXPECT_TRUE(Recorder::get().of_kind("opened").empty());

    for (const char* line : {"\r> Waiting for Reconnect...(1/3) Time out:  20  ",
                             "\r> Waiting for Reconnect...(1/3) Time out:  0  ",
                             "\r> Waiting for Reconnect...(3/3) Time out:  0  ",
                             "\n> Reconnected Create connection with id 1\n",
                             "\n> Reconnected Create connection with id 3\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    EXPECT_NE(err.find("The maximum number of reconnections has been reached, and the program exits"),
              std::string::npos);
}

TEST(Lifecycle, DisconnectClosesNormallyAndForgetsTheSession) {
    record_all_callbacks();
    DeviceEmulator emulator(test_options());
    emulator.start();
    ASSERT_TRUE(connect_and_wait(emulator));
    ASSERT_FALSE(login_and_wait().empty());
    ASSERT_TRUE(emulator.wait_for_frames("heartbeat", 1, 5s));

    disconnect_from_server();
    ASSERT_TRUE(Recorder::get().wait_status(0, 1, 10s));
    EXPECT_EQ(Recorder::get().of_kind("closed").size(), 1u);
    EXPECT_TRUE(emulator.wait_for_open_connections(0, 5s));

    // A new connection logs in afresh: the old session id is not offered.
    ASSERT_TRUE(connect_and_wait(emulator));
    EXPECT_EQ(request_login("alice", "pw"), 0);
    ASSERT_TRUE(emulator.wait_for_frames("user_login_request", 2, 10s));
    EXPECT_EQ(emulator.frames_with_id("user_login_request")[1],
              printed({{"msg_id", jstr("user_login_request")},
                       {"account", jstr("alice")},
                       {"password", jstr("pw")}}));
    // Nothing retried the first connection in between.
    EXPECT_EQ(Recorder::get().statuses(), (std::vector<int>{1, 2, 0, 1, 2}));
}

TEST(Lifecycle, SecondConnectMakesANewCurrentConnectionAndLeavesTheFirstOpen) {
    record_all_callbacks();
    DeviceEmulator emulator(test_options());
    emulator.start();
    ASSERT_TRUE(connect_and_wait(emulator));
    ASSERT_TRUE(connect_and_wait(emulator));
    EXPECT_TRUE(emulator.wait_for_open_connections(2, 5s));
    EXPECT_EQ(Recorder::get().statuses(), (std::vector<int>{1, 2, 1, 2}));
    // Requests go out on the newer connection.
    ASSERT_EQ(request_get_task_queue_info(), 0);
    ASSERT_TRUE(emulator.wait_for_frames("get_task_queue_info_request", 1, 10s));
    int connection = 0;
    for (const auto& f : emulator.frames())
        if (f.text.find("get_task_queue_info_request") != std::string::npos) connection = f.connection;
    EXPECT_EQ(connection, 2);
}

TEST(Lifecycle, StopConnectingWhileOpenReportsACloseButKeepsTheConnection) {
    record_all_callbacks();
    DeviceEmulator emulator(test_options());
    emulator.start();
    ASSERT_TRUE(connect_and_wait(emulator));
    stop_connecting();
    EXPECT_EQ(Recorder::get().statuses(), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(Recorder::get().of_kind("closed").size(), 1u);
    EXPECT_TRUE(Recorder::get().of_kind("closed")[0].onTestThread);

    // Still open, and its later events still reach the session.
    EXPECT_TRUE(emulator.wait_for_open_connections(1, 1s));
    ASSERT_EQ(request_get_task_queue_info(), 0);
    ASSERT_TRUE(Recorder::get().wait_count("queue", 1, 10s));
    ASSERT_TRUE(emulator.close_newest(1001, "going away"));
    ASSERT_TRUE(Recorder::get().wait_status(1, 2, 10s));
    EXPECT_EQ(Recorder::get().statuses(), (std::vector<int>{1, 2, 0, 1}));
}

}  // namespace
