// The reconnection cycle and close handling of the session, driven
// synchronously: connection events and timer ticks are called directly, and the
// address cannot become a connection, so no real network event interferes.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_test_recorder.h"
#include "testing/session_access.h"

using client_test::Call;
using client_test::calls;
using client_test::calls_of;
using testing::ElementsAre;
using veltor_testing::session;

namespace {

// Each test starts from an installed recorder and an empty call list; the session itself persists
// across tests, so TearDown must leave its timers stopped.
class Reconnect : public ::testing::Test {
protected:
    void SetUp() override {
        // The setup prints to stdout; capturing and discarding that output keeps it out of the
        // tests' own captures.
        testing::internal::CaptureStdout();
        session().setupWebSocket("[::1", 5);  // "ws://[::1:5" is refused before any connection exists
        testing::internal::GetCapturedStdout();
        // Registers the recorder's callbacks so that status reports and events land in calls().
        client_test::install_all(true);
        // Drops whatever setup recorded, so each test sees only its own calls.
        client_test::clear_calls();
    }
    void TearDown() override {
        // Stops both timers and any connecting state, so no tick or retry from this test runs into
        // the next one.
        session().stop_rec_timer();
        session().stop_connecting();
        client_test::install_all(false);
    }

    // Flattens the recorded calls into slot names, with a status value appended, so whole
    // sequences can be checked with ElementsAre.
    static std::vector<std::string> slots() {
        std::vector<std::string> out;
        for (const Call& c : calls()) out.push_back(c.slot == "status" ? "status " + c.text : c.slot);
        return out;
    }
};

TEST_F(Reconnect, GivesUpAfterThreeRetriesAndResets) {
    // The final give-up message goes to stderr, which is captured here to check its exact text.
    testing::internal::CaptureStderr();
    session().on_failed();
    EXPECT_EQ(session().get_reconnect_count(), 1);
    // Each failure restarts the countdown at 20 ticks and keeps the reconnect timer running.
    EXPECT_EQ(session().get_reconnect_countdown(), 20);
    EXPECT_TRUE(session().is_reconnect_timer_running());
    session().on_failed();
    session().on_failed();
    EXPECT_EQ(session().get_reconnect_count(), 3);
    session().on_failed();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The maximum number of reconnections has been reached, and the program exits\n");
    // Each of the four failures reports status 3; only the fourth adds failed and then status 4.
    EXPECT_THAT(slots(), ElementsAre("status 3", "status 3", "status 3", "status 3", "failed", "status 4"));
    // After giving up, the count and countdown are reset, so a later failure starts a new cycle at
    // 1/3.
    EXPECT_EQ(session().get_reconnect_count(), 0);
    EXPECT_EQ(session().get_reconnect_countdown(), 20);
    EXPECT_FALSE(session().is_reconnecting());
    EXPECT_FALSE(session().is_reconnect_timer_running());
}

TEST_F(Reconnect, CountdownFromTwentyThenOneRetry) {
    session().on_failed();
    // Stopping the timer leaves reconnect_handler as the only thing that moves the countdown, so
    // the ticks are deterministic.
    session().stop_rec_timer();  // the test ticks by hand
    std::string expected;
    // 21 lines for n = 20 down to 0; each starts with a carriage return so the terminal line is
    // overwritten, and each shows the attempt as 1/3.
    for (int n = 20; n >= 0; --n) expected += "\r> Waiting for Reconnect...(1/3) Time out:  " + std::to_string(n) + "  ";
    testing::internal::CaptureStdout();
    for (int tick = 0; tick < 21; ++tick) session().reconnect_handler();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    // After 21 ticks the countdown sits at -1, one past zero, and no retry has begun yet.
    EXPECT_EQ(session().get_reconnect_countdown(), -1);
    EXPECT_FALSE(session().is_reconnecting());

    testing::internal::CaptureStdout();
    session().reconnect_handler();  // the 22nd tick retries
    session().reconnect_handler();  // later ticks wait for the retry's outcome
    session().reconnect_handler();
    const std::string retry = testing::internal::GetCapturedStdout();
    EXPECT_EQ(retry.rfind("> Connect initialization error: ", 0), 0u) << retry;
    // Exactly one newline, at the very end, shows that the extra ticks did not start a second
    // connection attempt.
    EXPECT_EQ(retry.find('\n'), retry.size() - 1) << retry;  // one attempt only
    EXPECT_TRUE(session().is_reconnecting());
    // The retry rebuilds the address from the host and port given in SetUp.
    EXPECT_EQ(session().get_uri(), "ws://[::1:5");
    EXPECT_THAT(slots(), ElementsAre("status 3"));  // a retry reports no status of its own
}

TEST_F(Reconnect, CloseCodeDecidesBetweenRetryAndFinalClose) {
    // 1001 counts as a lost connection: status 1 is reported and a retry cycle starts.
    session().on_closed(1001);
    EXPECT_THAT(slots(), ElementsAre("status 1"));
    EXPECT_EQ(session().get_reconnect_count(), 1);
    EXPECT_TRUE(session().is_reconnect_timer_running());

    client_test::clear_calls();
    session().stop_connecting();  // from the caller's thread, inside the call
    // Stopping during a cycle reports closed and then status 0, and clears the count.
    EXPECT_THAT(slots(), ElementsAre("closed", "status 0"));
    EXPECT_EQ(session().get_reconnect_count(), 0);
    EXPECT_FALSE(session().is_reconnect_timer_running());

    client_test::clear_calls();
    session().start_hb_timer();
    // 1000 is a normal close: it reports closed, stops the heartbeat and starts no retry.
    session().on_closed(1000);
    EXPECT_THAT(slots(), ElementsAre("closed", "status 0"));
    EXPECT_FALSE(session().is_heartbeat_running());
    EXPECT_FALSE(session().is_reconnect_timer_running());

    client_test::clear_calls();
    session().on_closed(1006);  // lost without a closing handshake
    EXPECT_THAT(slots(), ElementsAre("status 1"));
    EXPECT_EQ(session().get_reconnect_count(), 1);
}

// Calls an exported request from inside the opened callback and records its return value; the test
// expects -1 there.
void login_from_opened() { client_test::record("login_sent", std::to_string(request_login("ann", "pw"))); }

TEST_F(Reconnect, OpeningRetryEndsTheCycleAfterTheOpenedCallback) {
    session().on_failed();
    session().stop_rec_timer();
    testing::internal::CaptureStdout();
    for (int tick = 0; tick < 22; ++tick) session().reconnect_handler();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(session().is_reconnecting());
    // Restarting the timer lets the test see on_opened stop it.
    session().start_rec_timer();

    client_test::clear_calls();
    // The custom callback takes the place of the recorder's opened entry, which is why no "opened"
    // slot appears below.
    set_on_opened_callback(login_from_opened);  // callbacks may call exported functions
    testing::internal::CaptureStdout();
    session().on_opened();
    testing::internal::GetCapturedStdout();
    // The callback runs before status 2 is reported, and only then is the cycle reset.
    EXPECT_THAT(slots(), ElementsAre("login_sent", "status 2"));
    EXPECT_EQ(calls_of("login_sent"), std::vector<std::string>{"-1"});
    EXPECT_EQ(session().get_reconnect_count(), 0);
    EXPECT_EQ(session().get_reconnect_countdown(), 20);
    EXPECT_FALSE(session().is_reconnecting());
    EXPECT_FALSE(session().is_reconnect_timer_running());
}

// An open that arrives during the countdown, before any retry has started, is reported normally
// but does not end the cycle: the count stays at 1 and the timer keeps running.
TEST_F(Reconnect, OpenOutsideACycleLeavesTheCycleAlone) {
    session().on_failed();  // countdown running, retry not yet started
    client_test::clear_calls();
    session().on_opened();
    EXPECT_THAT(slots(), ElementsAre("opened", "status 2"));
    EXPECT_EQ(session().get_reconnect_count(), 1);
    EXPECT_TRUE(session().is_reconnect_timer_running());
}

}  // namespace
