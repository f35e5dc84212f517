// The exact frame each exported request function puts on the wire, as the device
// service receives it, and the codes the functions return when sent and when the
// connection has closed. Each TEST runs in a process of its own (one session each).
#include <ctime>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "session_test_support.h"

namespace {

using namespace session_test;
using veltor_emulator::DeviceEmulator;

// Each test gets a new emulator built from the shared test options and a connected client that has
// not logged in yet.
class SessionFrames : public ::testing::Test {
protected:
    void SetUp() override {
        // Recording starts before connecting, so callbacks fired while the connection opens are
        // captured too.
        record_all_callbacks();
        port_ = emulator_.start();
        // If the connection never opens, the test stops here instead of failing in every later
        // check.
        ASSERT_TRUE(connect_and_wait(emulator_));
    }

    // The one frame with msgId that the service received, after waiting for it.
    std::string frame(const std::string& msgId, std::size_t index = 0) {
        // Waits for index + 1 frames so that the requested one exists; on a timeout the helper
        // returns an empty string, which then fails the caller's comparison.
        EXPECT_TRUE(emulator_.wait_for_frames(msgId, index + 1, 10s)) << msgId;
        const auto frames = emulator_.frames_with_id(msgId);
        return frames.size() > index ? frames[index] : std::string();
    }

    DeviceEmulator emulator_{test_options()};
    unsigned short port_ = 0;
};

// A return of 0 means the frame was sent; there is no session yet, so the frame has no session_id
// member.
TEST_F(SessionFrames, FirstLoginCarriesAccountAndPasswordOnly) {
    EXPECT_EQ(request_login("alice", "s3cret"), 0);
    EXPECT_EQ(frame("user_login_request"),
              printed({{"msg_id", jstr("user_login_request")},
                       {"account", jstr("alice")},
                       {"password", jstr("s3cret")}}));
}

// login_and_wait has already sent the first login frame, so the second login is frame index 1, and
// it now carries the session id after the other members.
TEST_F(SessionFrames, LoginWhileLoggedInCarriesTheSessionIdLast) {
    const std::string sid = login_and_wait();
    ASSERT_FALSE(sid.empty());
    EXPECT_EQ(request_login("bob", "pw2"), 0);
    EXPECT_EQ(frame("user_login_request", 1),
              printed({{"msg_id", jstr("user_login_request")},
                       {"account", jstr("bob")},
                       {"password", jstr("pw2")},
                       {"session_id", jstr(sid)}}));
}

// No heartbeat may appear before the login; afterwards two must arrive within 5 s, and each must
// match exactly.
TEST_F(SessionFrames, HeartbeatCarriesTheSessionIdEverySecondAfterLogin) {
    EXPECT_TRUE(emulator_.frames_with_id("heartbeat").empty());
    const std::string sid = login_and_wait();
    ASSERT_FALSE(sid.empty());
    ASSERT_TRUE(emulator_.wait_for_frames("heartbeat", 2, 5s));
    for (const auto& text : emulator_.frames_with_id("heartbeat"))
        EXPECT_EQ(text, printed({{"msg_id", jstr("heartbeat")}, {"session_id", jstr(sid)}}));
}

TEST_F(SessionFrames, DebugModeMasksSecretsInPrintOnlyNotOnTheWire) {
    // Only the client prints now.
    emulator_.update_options([](veltor_emulator::EmulatorOptions& o) { o.logFrames = false; });
    // Stdout is captured only while debug mode is on, so the printed frames can be searched for
    // unmasked secrets.
    debug_mode(true);
    ::testing::internal::CaptureStdout();
    const int sent = request_login("alice", "wire-secret");
    const bool replied = Recorder::get().wait_count("login", 1, 10s);
    // Gives the client time to finish printing the received reply before the capture ends.
    std::this_thread::sleep_for(200ms);
    const std::string out = ::testing::internal::GetCapturedStdout();
    debug_mode(false);
    // The asserts come after the capture and debug mode are ended, so a failing assert cannot
    // leave either of them active for later output.
    ASSERT_EQ(sent, 0);
    ASSERT_TRUE(replied);
    // The real session id from the reply must never appear in the printed output.
    const std::string sid = member(Recorder::get().of_kind("login")[0].text, "session_id");
    ASSERT_FALSE(sid.empty());

    EXPECT_NE(out.find("Message send:{"), std::string::npos) << out;
    EXPECT_NE(out.find("Message received:{"), std::string::npos) << out;
    // The sent frame is printed formatted, with a tab after each colon, and its password is
    // replaced by three asterisks.
    EXPECT_NE(out.find("\"password\":\t\"***\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"session_id\":\"***\""), std::string::npos) << out;  // the reply, compact
    // Neither the real password nor the real session id may appear anywhere in the captured text.
    EXPECT_EQ(out.find("wire-secret"), std::string::npos) << out;
    EXPECT_EQ(out.find(sid), std::string::npos) << out;
    // The service got the real password.
    EXPECT_NE(frame("user_login_request").find("\"wire-secret\""), std::string::npos);
}

// Requests whose frame depends only on their arguments and the session id.
struct RequestCase {
    // `expected` takes the session id because it is only known after the login inside the test.
    const char* name;
    std::function<int()> call;
    const char* msgId;
    std::function<std::string(const std::string& sid)> expected;
};
SESSION_TEST_PRINTABLE(RequestCase)

class SessionRequestFrames : public SessionFrames, public ::testing::WithParamInterface<RequestCase> {};

// The comparison is on the exact text, so member order and layout count as much as the values do.
TEST_P(SessionRequestFrames, FrameAndSendCode) {
    const std::string sid = login_and_wait();
    ASSERT_FALSE(sid.empty());
    EXPECT_EQ(GetParam().call(), 0);
    EXPECT_EQ(frame(GetParam().msgId), GetParam().expected(sid));
}

// Member order differs between requests, and each expected frame keeps the order its function
// writes.
const RequestCase kRequestCases[] = {
    {"Logout", [] { return request_logout("carol"); }, "user_logout_request",
     [](const std::string& sid) {
         // The account is the argument, not the one that logged in.
         return printed({{"msg_id", jstr("user_logout_request")},
                         {"session_id", jstr(sid)},
                         {"account", jstr("carol")}});
     }},
    {"PullTasks", [] { return request_pull_tasks(3, "S"); }, "pull_task_request",
     [](const std::string& sid) {
         // page_index is given as bare text rather than through jstr, so the frame must carry it
         // as a number, not as a string.
         return printed({{"msg_id", jstr("pull_task_request")},
                         {"session_id", jstr(sid)},
                         {"page_index", "3"},
                         {"task_state", jstr("S")}});
     }},
    {"DeleteTask", [] { return request_delete_task("1700000000"); }, "delete_task_request",
     [](const std::string& sid) {
         // Here session_id comes before msg_id, unlike the other requests.
         return printed({{"session_id", jstr(sid)},
                         {"msg_id", jstr("delete_task_request")},
                         {"task_id", jstr("1700000000")}});
     }},
    {"NumberOfRecords", [] { return request_get_number_of_task_records("F"); },
     "get_number_of_task_records_request",
     [](const std::string& sid) {
         return printed({{"msg_id", jstr("get_number_of_task_records_request")},
                         {"session_id", jstr(sid)},
                         {"task_state", jstr("F")}});
     }},
    {"QueueInfo", [] { return request_get_task_queue_info(); }, "get_task_queue_info_request",
     [](const std::string& sid) {
         return printed({{"msg_id", jstr("get_task_queue_info_request")}, {"session_id", jstr(sid)}});
     }},
};

INSTANTIATE_TEST_SUITE_P(Requests, SessionRequestFrames, ::testing::ValuesIn(kRequestCases),
                         [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// Before a login the session_id member is still sent, as an empty string.
TEST_F(SessionFrames, RequestsBeforeLoginSendAnEmptySessionId) {
    EXPECT_EQ(request_get_task_queue_info(), 0);
    EXPECT_EQ(frame("get_task_queue_info_request"),
              printed({{"msg_id", jstr("get_task_queue_info_request")}, {"session_id", jstr("")}}));
}

// The returned id is the current time in seconds, so it must lie between the readings taken before
// and after the call.
TEST_F(SessionFrames, PushTaskEmbedsTheParsedGatesAndReturnsTheTimeId) {
    const std::string sid = login_and_wait();
    ASSERT_FALSE(sid.empty());
    const long before = static_cast<long>(std::time(nullptr));
    // The extra spaces in the input do not reach the wire: the gates are parsed and printed again
    // in the formatted style.
    const long id = push_task_request("bell", "two qubits",
                                      "{\"gates\":[{\"type\":\"H\",\"qubitIndex\":0}],  \"measures\":[1,0]}", 2);
    const long after = static_cast<long>(std::time(nullptr));
    EXPECT_GE(id, before);
    EXPECT_LE(id, after);
    // The gates are nested one level inside the frame, hence the two-tab indent and the closing
    // brace after one tab; the measures array stays on one line.
    const std::string gates =
        "{\n\t\t\"gates\":\t[{\n\t\t\t\t\"type\":\t\"H\",\n\t\t\t\t\"qubitIndex\":\t0\n\t\t\t}],\n"
        "\t\t\"measures\":\t[1, 0]\n\t}";
    EXPECT_EQ(frame("push_task_request"),
              printed({{"msg_id", jstr("push_task_request")},
                       {"session_id", jstr(sid)},
                       {"task_id", jstr(std::to_string(id))},
                       {"task_name", jstr("bell")},
                       {"task_description", jstr("two qubits")},
                       {"task_qubits", "2"},
                       {"task_gates", gates}}));
}

// Gates that do not parse are dropped from the frame, but the task is still sent and still gets a
// positive id; there was no login, so the session id is empty.
TEST_F(SessionFrames, PushTaskWithGatesThatAreNotJsonLeavesThemOut) {
    const long id = push_task_request("t", "d", "{not json", 1);
    ASSERT_GT(id, 0);
    EXPECT_EQ(frame("push_task_request"),
              printed({{"msg_id", jstr("push_task_request")},
                       {"session_id", jstr("")},
                       {"task_id", jstr(std::to_string(id))},
                       {"task_name", jstr("t")},
                       {"task_description", jstr("d")},
                       {"task_qubits", "1"}}));
}

// The second argument differs between the two calls (111 and -5) but never appears in a frame, so
// both frames differ only in pulse_id.
TEST_F(SessionFrames, EmitPulseCarriesTheSevenSettingsAndIgnoresTheReservedArgument) {
    const std::string sid = login_and_wait();
    ASSERT_FALSE(sid.empty());
    const long first = emit_pulse_request("{\"shape\":\"gauss\"}", 111, 1, 2, 3, 4, 5, 6, 7);
    const long second = emit_pulse_request("{\"shape\":\"gauss\"}", -5, 1, 2, 3, 4, 5, 6, 7);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    auto expected = [&](long id) {
        return printed({{"msg_id", jstr("emit_pulse_request")},
                        {"session_id", jstr(sid)},
                        {"pulse_id", jstr(std::to_string(id))},
                        {"pps_flag", "1"},
                        {"sample_frequence", "2"},
                        {"sample_points", "3"},
                        {"fft_points", "4"},
                        {"fft_from", "5"},
                        {"fft_to", "6"},
                        {"channel", "7"},
                        {"pulse", "{\n\t\t\"shape\":\t\"gauss\"\n\t}"}});
    };
    EXPECT_EQ(frame("emit_pulse_request", 0), expected(first));
    EXPECT_EQ(frame("emit_pulse_request", 1), expected(second));
}

TEST_F(SessionFrames, ExternalMessageIsSentUnchanged) {
    // The second text is not JSON at all and is still sent as it stands.
    const std::string texts[] = {"{\"msg_id\":\"my_own\",  \"x\": [1,2]}", "not json at all {"};
    for (const auto& text : texts) EXPECT_EQ(post_external_msg(text.c_str()), 0);
    // Both arrive, byte for byte, in order.
    for (int i = 0; i < 100 && emulator_.frames().size() < 2; ++i) std::this_thread::sleep_for(50ms);
    const auto frames = emulator_.frames();
    // Exactly two frames: without a login there are no heartbeat or other frames to mix in.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].text, texts[0]);
    EXPECT_EQ(frames[1].text, texts[1]);
}

// After the service closed the connection, nothing is sent and each function
// reports it: -2 as send code, -1 from push_task_request.
struct ClosedCase {
    // The result is held as a long, so the int send codes and the long ids from push and emit
    // share one field.
    const char* name;
    std::function<long()> call;
    long expected;
};
SESSION_TEST_PRINTABLE(ClosedCase)

class SessionClosedCodes : public SessionFrames, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(SessionClosedCodes, ReturnCodeOnClosedConnection) {
    // The service closes with code 1000, and the test waits until the client has reported status 0
    // once before calling.
    ASSERT_TRUE(emulator_.close_newest(1000, "bye"));
    ASSERT_TRUE(Recorder::get().wait_status(0, 1, 10s));
    // Clears frames already received, so only what the call sends would be counted.
    emulator_.clear_frames();
    EXPECT_EQ(GetParam().call(), GetParam().expected);
    // Leaves time for a late frame to arrive before checking that none came.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(emulator_.frames().empty());
}

// Every function returns -2 except push_task_request, which returns -1, even though
// emit_pulse_request also returns an id when it succeeds.
const ClosedCase kClosedCases[] = {
    {"Login", [] { return long{request_login("a", "b")}; }, -2},
    {"Logout", [] { return long{request_logout("a")}; }, -2},
    {"PullTasks", [] { return long{request_pull_tasks(0, "S")}; }, -2},
    {"DeleteTask", [] { return long{request_delete_task("1")}; }, -2},
    {"NumberOfRecords", [] { return long{request_get_number_of_task_records("S")}; }, -2},
    {"QueueInfo", [] { return long{request_get_task_queue_info()}; }, -2},
    {"External", [] { return long{post_external_msg("{}")}; }, -2},
    {"PushTask", [] { return push_task_request("t", "d", "{\"gates\":[]}", 1); }, -1},
    {"EmitPulse", [] { return emit_pulse_request("{}", 0, 0, 0, 0, 0, 0, 0, 0); }, -2},
};

INSTANTIATE_TEST_SUITE_P(Requests, SessionClosedCodes, ::testing::ValuesIn(kClosedCases),
                         [](const ::testing::TestParamInfo<ClosedCase>& info) { return info.param.name; });

}  // namespace
