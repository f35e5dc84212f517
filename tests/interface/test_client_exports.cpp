// The exported C functions with no connection to a service: send codes, the
// frames they build (seen through debug printing, with secrets masked), the
// stored values they leave behind, and the events they report from inside.
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_test_recorder.h"
#include "testing/session_access.h"

using client_test::calls;
using client_test::calls_of;
using testing::ElementsAre;
using testing::HasSubstr;
using veltor_testing::session;

namespace {

// Each send prints this line when it fails here, because no test in this file connects, so the
// session's connection id stays -1; the debug tests append it after the printed frame, which comes
// first.
const std::string kNoConnection = "> No connection found with id -1\n";

// Each test starts with every recorder callback installed, an empty call list and debug printing
// off, so captured output holds only the failure lines. TearDown stops the heartbeat timer and
// removes the callbacks, because the session object is shared by every test in the process.
class Exports : public ::testing::Test {
protected:
    void SetUp() override {
        client_test::install_all(true);
        client_test::clear_calls();
        debug_mode(false);
    }
    void TearDown() override {
        debug_mode(false);
        session().stop_hb_timer();
        client_test::install_all(false);
    }

    // Runs the call with standard output captured and returns what it printed; the tests compare
    // this text exactly, so a frame that is printed but not sent still shows up.
    template <typename F>
    static std::string printed_by(F&& call) {
        testing::internal::CaptureStdout();
        call();
        return testing::internal::GetCapturedStdout();
    }
};

// A request without a connection prints the no-connection line once and returns -1. The external
// text is not valid JSON, yet it fails only for lack of a connection, because it is never parsed.
TEST_F(Exports, EveryRequestWithoutConnectionReturnsMinusOne) {
    const std::vector<std::pair<const char*, std::function<long()>>> requests = {
        {"login", [] { return request_login("a", "b"); }},
        {"logout", [] { return request_logout("a"); }},
        {"pull_tasks", [] { return request_pull_tasks(0, "S"); }},
        {"delete", [] { return request_delete_task("1"); }},
        {"records", [] { return request_get_number_of_task_records("S"); }},
        {"queue", [] { return request_get_task_queue_info(); }},
        {"external", [] { return post_external_msg("not json {"); }},
        {"push", [] { return push_task_request("n", "d", "{}", 1); }},
        {"emit", [] { return emit_pulse_request("{}", 0, 0, 0, 0, 0, 0, 0, 0); }},
    };
    for (const auto& r : requests) {
        long result = 0;
        EXPECT_EQ(printed_by([&] { result = r.second(); }), kNoConnection) << r.first;
        EXPECT_EQ(result, -1) << r.first;
    }
    // With no callback recorded, a failed send also reports no status or close event.
    EXPECT_TRUE(calls().empty());  // nothing is queued, nothing reported
}

TEST_F(Exports, PushTaskKeepsTheFrameItCouldNotSend) {
    session().set_session_id("sid-push");
    // The task id is the time in seconds, so reading the clock before and after the call bounds
    // it; it still works if the second changes between the two readings.
    const long before = static_cast<long>(std::time(nullptr));
    long id = 0;
    printed_by([&] { id = push_task_request("taskX", "two qubits", "{\"gates\":[]}", 2); });
    const long after = static_cast<long>(std::time(nullptr));
    EXPECT_EQ(id, -1);
    const std::string frame = session().get_experimentInfo();
    // The id in the frame is the time of the request.
    const std::string::size_type at = frame.find("\"task_id\":\t\"");
    ASSERT_NE(at, std::string::npos) << frame;
    const long sent_id = std::stol(frame.substr(at + 12));
    EXPECT_GE(sent_id, before);
    EXPECT_LE(sent_id, after);
    // The stored frame must equal the protocol builder's output. The builder takes the qubit count
    // before the circuit text, which is the reverse of push_task_request's order.
    EXPECT_EQ(frame, veltor_protocol::push_task_request("sid-push", std::to_string(sent_id), "taskX", "two qubits",
                                                        2, "{\"gates\":[]}"));
    // The session id is process-wide state; it is cleared here so later tests do not send it.
    session().set_session_id("");
}

TEST_F(Exports, DebugModeMasksPasswordButKeepsAccount) {
    session().set_session_id("");
    debug_mode(true);
    // In debug mode the frame is printed before the send fails. The password value is replaced by
    // "***" and the account is shown as given.
    const std::string out = printed_by([] { request_login("dave", "s3cret"); });
    EXPECT_EQ(out,
              "Message send:{\n\t\"msg_id\":\t\"user_login_request\",\n\t\"account\":\t\"dave\",\n"
              "\t\"password\":\t\"***\"\n}\n" +
                  kNoConnection);
    EXPECT_THAT(out, testing::Not(HasSubstr("s3cret")));
    EXPECT_EQ(session().get_account(), "dave");  // stored although the send failed

    debug_mode(false);
    // With debug off, only the failure line remains.
    EXPECT_EQ(printed_by([] { request_login("dave", "s3cret"); }), kNoConnection);
}

TEST_F(Exports, LoginCarriesStoredSessionIdLast) {
    session().set_session_id("sid-stored");
    debug_mode(true);
    const std::string out = printed_by([] { request_login("erin", "pw"); });
    // A stored session id is added as the last member, after the password, and is masked the same
    // way.
    EXPECT_THAT(out, HasSubstr("\t\"password\":\t\"***\",\n\t\"session_id\":\t\"***\"\n}\n"));
    session().set_session_id("");
}

TEST_F(Exports, ExternalTextIsSentUnchanged) {
    debug_mode(true);
    // External text is printed exactly as given, including the odd spacing and the trailing
    // non-JSON text. It is not parsed or reprinted.
    EXPECT_EQ(printed_by([] { post_external_msg("{\"msg_id\":\"mine\", \"x\" :1} trailing"); }),
              "Message send:{\"msg_id\":\"mine\", \"x\" :1} trailing\n" + kNoConnection);
}

TEST_F(Exports, EmitPulseIgnoresReservedArgument) {
    debug_mode(true);
    // Two frames built in the same second are identical whatever "reserved" is.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Frames differ only when the clock's second changes, so a pair built across a second
        // boundary is thrown away and tried again, up to three times.
        const std::time_t start = std::time(nullptr);
        const std::string a = printed_by([] { emit_pulse_request("{\"amp\":1}", 0, 1, 2, 3, 4, 5, 6, 7); });
        const std::string b = printed_by([] { emit_pulse_request("{\"amp\":1}", 12345, 1, 2, 3, 4, 5, 6, 7); });
        if (std::time(nullptr) != start) continue;
        EXPECT_EQ(a, b);
        // The pulse text is parsed and reprinted with nested tab indentation, and the last numeric
        // argument (7) is the channel.
        EXPECT_THAT(a, HasSubstr("\t\"channel\":\t7,\n\t\"pulse\":\t{\n\t\t\"amp\":\t1\n\t}\n}"));
        return;
    }
    FAIL() << "could not build two frames within one second";
}

// Ids that were never recorded give state 0 and a non-null empty string, so a caller can read the
// result without checking for null.
TEST_F(Exports, UnknownIdsGiveZeroAndEmptyText) {
    EXPECT_EQ(get_task_state("never-pushed"), 0);
    EXPECT_EQ(get_emit_pulse_state("never-emitted"), 0);
    ASSERT_NE(get_task_result("never-pushed"), nullptr);
    EXPECT_STREQ(get_task_result("never-pushed"), "");
    ASSERT_NE(get_emit_pluse_result("never-emitted"), nullptr);
    EXPECT_STREQ(get_emit_pluse_result("never-emitted"), "");
}

TEST_F(Exports, StopConnectingReportsNormalCloseFromInsideTheCall) {
    // With no connection, stop_connecting calls the closed callback and then reports status 0
    // before it returns. It also resets the reconnect count to 0 and the countdown to 20, and
    // leaves no timer running.
    stop_connecting();
    const auto all = calls();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].slot, "closed");
    EXPECT_EQ(all[1].slot, "status");
    EXPECT_EQ(all[1].text, "0");
    EXPECT_EQ(session().get_reconnect_count(), 0);
    EXPECT_EQ(session().get_reconnect_countdown(), 20);
    EXPECT_FALSE(session().is_reconnect_timer_running());
}

TEST_F(Exports, DisconnectWithoutConnectionForgetsSessionId) {
    session().set_session_id("sid-gone");
    // The session id is dropped even though no close could be sent, and no callback runs.
    EXPECT_EQ(printed_by([] { disconnect_from_server(); }), kNoConnection);
    EXPECT_EQ(session().get_session_id(), "");
    EXPECT_TRUE(calls().empty());  // the closed callback waits for the service's answer
}

TEST_F(Exports, ConnectWithUnusableAddressReportsConnecting) {
    const std::string out = printed_by([] { connect_to_server("[::1", 80); });
    EXPECT_THAT(out, testing::StartsWith("> Connect initialization error: "));
    EXPECT_THAT(out, testing::Not(HasSubstr("Created connection")));
    EXPECT_THAT(calls_of("status"), ElementsAre("1"));
    EXPECT_EQ(session().get_connection_id(), -1);
    EXPECT_EQ(session().get_uri(), "ws://[::1:80");
    EXPECT_FALSE(session().is_reconnect_timer_running());  // no cycle starts
}

TEST_F(Exports, ReplacedCallbackAloneReceivesLaterEvents) {
    // Setting a slot twice keeps only the second function.
    set_task_finished_post_callback(client_test::on_external);
    set_task_finished_post_callback(client_test::on_task_finished);
    veltor_testing::dispatch("{\"msg_id\":\"task_finished_post\",\"task_id\":\"replaced-1\"}");
    EXPECT_EQ(calls_of("task_finished").size(), 1u);
    EXPECT_TRUE(calls_of("external").empty());
}

// Null strings are outside the interface, but they must not bring the caller down.
TEST_F(Exports, NullStringsReadAsEmptyText) {
    // Each request is checked only for its -1 result; the failure lines they print are thrown
    // away.
    testing::internal::CaptureStdout();
    EXPECT_EQ(request_login(nullptr, nullptr), -1);
    EXPECT_EQ(request_logout(nullptr), -1);
    EXPECT_EQ(request_pull_tasks(1, nullptr), -1);
    EXPECT_EQ(request_delete_task(nullptr), -1);
    EXPECT_EQ(request_get_number_of_task_records(nullptr), -1);
    EXPECT_EQ(post_external_msg(nullptr), -1);
    EXPECT_EQ(push_task_request(nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(emit_pulse_request(nullptr, 0, 0, 0, 0, 0, 0, 0, 0), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(get_task_state(nullptr), 0);
    EXPECT_EQ(get_emit_pulse_state(nullptr), 0);
    EXPECT_STREQ(get_task_result(nullptr), "");
    EXPECT_STREQ(get_emit_pluse_result(nullptr), "");
    // A null account in the login above is stored as the empty string.
    EXPECT_EQ(session().get_account(), "");
}

}  // namespace
