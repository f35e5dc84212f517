// What the client makes of the device service's answers and posts: task and pulse
// results, refused logins, device errors, frames it cannot read, and replies that
// only reach a callback. Each TEST runs in a process of its own.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "session_test_support.h"

namespace {

using namespace session_test;
using veltor_emulator::DeviceEmulator;
using veltor_emulator::EmulatorOptions;

// One H on qubit 0, written as a full pulse record, so a finished run gives 0.5 for each of the
// two outcomes.
const char* const kOneQubitH =
    "{\"gates\":[{\"angle\":0,\"controlQubit\":-1,\"controlQubit2\":-1,\"delay\":0,"
    "\"qubitIndex\":0,\"timeslot\":0,\"type\":\"H\"}]}";

// The emulator is built inside start rather than by the fixture, so each test can change the
// options before the service starts.
class SessionReplies : public ::testing::Test {
protected:
    // Starts the emulator with the changes applied to the test options, connects
    // and logs in.
    void start(const std::function<void(EmulatorOptions&)>& change = nullptr, bool login = true) {
        // Recording starts before the emulator exists, so no callback from the connection or the
        // login is missed.
        record_all_callbacks();
        EmulatorOptions options = test_options();
        if (change) change(options);
        // Replaces any earlier emulator; the fixture owns it through the unique_ptr.
        emulator_.reset(new DeviceEmulator(options));
        emulator_->start();
        ASSERT_TRUE(connect_and_wait(*emulator_));
        // Tests about the login itself pass false and log in on their own.
        if (login) {
            sid_ = login_and_wait();
            ASSERT_FALSE(sid_.empty());
        }
    }

    std::unique_ptr<DeviceEmulator> emulator_;
    std::string sid_;
};

// Text that is not JSON throws here, and gtest reports the exception as a failure of the test.
nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text); }

// The 300 ms task delay lets the started post come before the finished post.
TEST_F(SessionReplies, FinishedTaskIsRecordedWithItsCompactResult) {
    start([](EmulatorOptions& o) { o.taskDelayMs = 300; });
    const long id = push_task_request("t", "d", kOneQubitH, 1);
    ASSERT_GT(id, 0);
    const std::string taskId = std::to_string(id);
    ASSERT_TRUE(Recorder::get().wait_count("finished", 1, 10s));

    // The push reply names the same task id that push_task_request returned.
    EXPECT_EQ(member(Recorder::get().of_kind("push").at(0).text, "task_id"), taskId);
    EXPECT_EQ(Recorder::get().of_kind("started").size(), 1u);
    const auto post = parse(Recorder::get().of_kind("finished").at(0).text);
    EXPECT_EQ(post["msg_id"], "task_finished_post");
    EXPECT_EQ(post["task_state"], "S");

    // State 1 for a finished task that is known, 0 for an id the client never saw.
    EXPECT_EQ(get_task_state(taskId.c_str()), 1);
    EXPECT_EQ(get_task_state("12345"), 0);
    const char* result = get_task_result(taskId.c_str());
    ASSERT_NE(result, nullptr);
    const std::string text = result;
    // Compact: no spaces or line breaks, as the client reprints the result.
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos) << text;
    const auto execution = parse(text).at("execution");
    ASSERT_EQ(execution.size(), 2u);
    EXPECT_NEAR(execution[0].get<double>(), 0.5, 1e-9);
    EXPECT_NEAR(execution[1].get<double>(), 0.5, 1e-9);
    // The same stored text on every call.
    EXPECT_EQ(get_task_result(taskId.c_str()), result);
}

// With taskState set to "F", the service reports the task as failed, and the post still goes to
// the finished callback.
TEST_F(SessionReplies, FailedTaskReachesTheFinishedCallbackWithStateF) {
    start([](EmulatorOptions& o) { o.taskState = "F"; });
    const long id = push_task_request("t", "d", kOneQubitH, 1);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(Recorder::get().wait_count("finished", 1, 10s));
    const auto post = parse(Recorder::get().of_kind("finished").at(0).text);
    EXPECT_EQ(post["task_state"], "F");
    EXPECT_EQ(post["task_id"], std::to_string(id));
}

// The engine refuses the program, so the task finishes with state F and an error inside its result
// instead of probabilities.
TEST_F(SessionReplies, ProgramTheDeviceCannotRunFailsTheTask) {
    start();
    // Qubit 3 of a two-qubit register.
    const long id = push_task_request(
        "t", "d", "{\"gates\":[{\"type\":\"X\",\"qubitIndex\":3,\"controlQubit\":-1}]}", 2);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(Recorder::get().wait_count("finished", 1, 10s));
    const auto post = parse(Recorder::get().of_kind("finished").at(0).text);
    EXPECT_EQ(post["task_state"], "F");
    EXPECT_TRUE(post["task_result"].contains("error"));
}

TEST_F(SessionReplies, DeviceErrorInThePushReplyMakesTheClientCloseNormally) {
    // pushState 2 makes the push reply report a device error.
    start([](EmulatorOptions& o) { o.pushState = 2; });
    ASSERT_GT(push_task_request("t", "d", kOneQubitH, 1), 0);
    ASSERT_TRUE(Recorder::get().wait_count("push", 1, 10s));
    EXPECT_EQ(parse(Recorder::get().of_kind("push").at(0).text)["state"], 2);
    // The client answers a device error with a close 1000, which the service returns.
    ASSERT_TRUE(Recorder::get().wait_count("closed", 1, 10s));
    // After the closed callback, status 0 must follow within one second.
    EXPECT_TRUE(Recorder::get().wait_status(0, 1, 1s));
    EXPECT_TRUE(emulator_->wait_for_open_connections(0, 5s));
    // No started post arrives for a push answered with a device error.
    EXPECT_TRUE(Recorder::get().of_kind("started").empty());
}

// A scripted reply is used once for its msg_id, and $task_id in it is replaced by the id from the
// request, as the check on task_id below shows.
TEST_F(SessionReplies, ScriptedRepliesComeFirstThenTheNormalService) {
    start([](EmulatorOptions& o) {
        o.script["push_task_request"] = {
            R"({"msg_id":"push_task_response","return_code":7,"return_message":"busy","task_id":"$task_id"})"};
    });
    const long id = push_task_request("t", "d", kOneQubitH, 1);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(Recorder::get().wait_count("push", 1, 10s));
    const auto scripted = parse(Recorder::get().of_kind("push")[0].text);
    EXPECT_EQ(scripted["return_code"], 7);
    EXPECT_EQ(scripted["task_id"], std::to_string(id));
    // The script is used up: the next push is served as usual.
    ASSERT_GT(push_task_request("t", "d", kOneQubitH, 1), 0);
    ASSERT_TRUE(Recorder::get().wait_count("finished", 1, 10s));
    // The second push is served normally: return code 0, and the only started post belongs to it.
    EXPECT_EQ(parse(Recorder::get().of_kind("push")[1].text)["return_code"], 0);
    EXPECT_EQ(Recorder::get().of_kind("started").size(), 1u);
}

TEST_F(SessionReplies, CloseCodeAfterLoginReachesTheClient) {
    // closeCode 4000 makes the service close after the login with that code; the test waits until
    // status 1 has been reported twice.
    start([](EmulatorOptions& o) { o.closeCode = 4000; });
    // Any code but 1000 is a lost session to be retried.
    ASSERT_TRUE(Recorder::get().wait_status(1, 2, 10s));
    // The closed callback does not fire for this close, unlike the 1000 close in the device-error
    // test.
    EXPECT_TRUE(Recorder::get().of_kind("closed").empty());
    EXPECT_TRUE(emulator_->wait_for_open_connections(0, 5s));
}

// Each text is posted as it stands; they are invalid JSON, wrong types, numbers too large or
// negative, missing members and an unknown task id.
TEST_F(SessionReplies, MalformedRequestsAreAnsweredOrIgnoredNeverFatal) {
    start();
    const char* requests[] = {
        "not json",
        "[1,2]",
        "{\"msg_id\":7}",
        "{\"msg_id\":\"pull_task_request\",\"page_index\":1e300,\"task_state\":5}",
        "{\"msg_id\":\"pull_task_request\",\"page_index\":18446744073709551615}",
        "{\"msg_id\":\"push_task_request\",\"task_id\":\"9\",\"task_qubits\":1e300,\"task_gates\":{}}",
        "{\"msg_id\":\"push_task_request\",\"task_id\":\"9\",\"task_qubits\":64,\"task_gates\":{\"gates\":[]}}",
        "{\"msg_id\":\"push_task_request\",\"task_qubits\":1}",
        "{\"msg_id\":\"emit_pulse_request\",\"sample_points\":-1e300}",
        "{\"msg_id\":\"user_login_request\",\"account\":[],\"password\":null}",
        "{\"msg_id\":\"pull_single_task_request\",\"task_id\":\"no such task\"}",
    };
    for (const char* request : requests) EXPECT_EQ(post_external_msg(request), 0) << request;
    // The queue info reply, requested after the bad texts, marks the point where the service has
    // handled them.
    ASSERT_EQ(request_get_task_queue_info(), 0);
    ASSERT_TRUE(Recorder::get().wait_count("queue", 1, 10s));
    // Invalid pushes are refused with a code, and nothing was started.
    ASSERT_TRUE(Recorder::get().wait_count("push", 3, 5s));
    for (const auto& e : Recorder::get().of_kind("push")) EXPECT_NE(parse(e.text)["return_code"], 0) << e.text;
    EXPECT_TRUE(Recorder::get().of_kind("started").empty());
    // The service still has its one connection open: no bad request closed it.
    EXPECT_TRUE(emulator_->wait_for_open_connections(1, 1s));
}

// One login attempt against a service with at most one known account, optionally refusing every
// login.
struct LoginCase {
    const char* name;
    bool refuse;
    const char* account;  // "USER:PASSWORD" the service knows, or "" for any
    const char* user;
    const char* password;
    int expectedCode;
};
SESSION_TEST_PRINTABLE(LoginCase)

class SessionLogin : public SessionReplies, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(SessionLogin, ReplyCodeAndHeartbeat) {
    const LoginCase c = GetParam();
    // The account text is split at the first ':' into user and password; an empty text leaves the
    // service's account list empty, so any login is accepted.
    start(
        [&](EmulatorOptions& o) {
            o.refuseLogin = c.refuse;
            const std::string account = c.account;
            if (!account.empty())
                o.accounts.emplace_back(account.substr(0, account.find(':')),
                                        account.substr(account.find(':') + 1));
        },
        false);
    ASSERT_EQ(request_login(c.user, c.password), 0);
    ASSERT_TRUE(Recorder::get().wait_count("login", 1, 10s));
    const auto reply = parse(Recorder::get().of_kind("login").at(0).text);
    EXPECT_EQ(reply["return_code"], c.expectedCode);
    // Only a successful login starts the heartbeat.
    const bool beats = emulator_->wait_for_frames("heartbeat", 1, 2500ms);
    // Heartbeats come about once a second, so 2.5 s is enough to see one if the login succeeded.
    EXPECT_EQ(beats, c.expectedCode == 0);
}

const LoginCase kLoginCases[] = {
    {"AnyAccountWhenNoneConfigured", false, "", "who", "ever", 0},
    {"KnownAccount", false, "alice:pw", "alice", "pw", 0},
    {"WrongPassword", false, "alice:pw", "alice", "PW", 1},
    {"UnknownUser", false, "alice:pw", "bob", "pw", 1},
    {"RefusedByService", true, "", "alice", "pw", 1},
};

INSTANTIATE_TEST_SUITE_P(Accounts, SessionLogin, ::testing::ValuesIn(kLoginCases),
                         [](const ::testing::TestParamInfo<LoginCase>& info) { return info.param.name; });

// Waiting for the request frame first proves that the login was delivered, so the later silence
// means only that no reply came.
TEST_F(SessionReplies, UnansweredLoginCallsNothing) {
    start([](EmulatorOptions& o) { o.noLoginReply = true; }, false);
    ASSERT_EQ(request_login("alice", "pw"), 0);
    ASSERT_TRUE(emulator_->wait_for_frames("user_login_request", 1, 5s));
    EXPECT_FALSE(Recorder::get().wait_count("login", 1, 2s));
}

// With a 1500 ms delay, no reply may arrive within 700 ms, but one must arrive later.
TEST_F(SessionReplies, DelayedLoginReplyArrivesLater) {
    start([](EmulatorOptions& o) { o.loginDelayMs = 1500; }, false);
    ASSERT_EQ(request_login("alice", "pw"), 0);
    EXPECT_FALSE(Recorder::get().wait_count("login", 1, 700ms));
    EXPECT_TRUE(Recorder::get().wait_count("login", 1, 10s));
}

// With these options the service sends unreadable frames as well; the queue reply afterwards shows
// the session still works, and none of the unreadable frames reach the external callback.
TEST_F(SessionReplies, UnreadableFramesLeaveTheSessionWorking) {
    start([](EmulatorOptions& o) {
        o.binaryFrame = true;
        o.malformedFrame = true;
    });
    // Frames the client cannot use, sent by the test as well.
    ASSERT_TRUE(emulator_->send_text("[1,2,3]"));
    ASSERT_TRUE(emulator_->send_text("{\"msg_id\":42}"));
    ASSERT_TRUE(emulator_->send_binary(std::string("\0\1\2", 3)));
    ASSERT_EQ(request_get_task_queue_info(), 0);
    ASSERT_TRUE(Recorder::get().wait_count("queue", 1, 10s));
    EXPECT_TRUE(Recorder::get().of_kind("external").empty());
    EXPECT_TRUE(emulator_->wait_for_open_connections(1, 5s));
}

// A heartbeat sent by the service is swallowed, while an unknown msg_id reaches the external
// callback byte for byte, spacing included.
TEST_F(SessionReplies, UnknownMessageIdReachesTheExternalCallbackUnchanged) {
    start();
    const std::string text = "{\"msg_id\":\"firmware_notice\",  \"level\": 3}";
    ASSERT_TRUE(emulator_->send_text("{\"msg_id\":\"heartbeat\"}"));
    ASSERT_TRUE(emulator_->send_text(text));
    ASSERT_TRUE(Recorder::get().wait_count("external", 1, 10s));
    const auto external = Recorder::get().of_kind("external");
    ASSERT_EQ(external.size(), 1u);  // the heartbeat is not passed on
    EXPECT_EQ(external[0].text, text);
}

// Replies that the client only hands to their callback.
struct QueueCase {
    // `callback` is the kind under which the recorder files the reply, and `replyId` is the msg_id
    // the reply must carry.
    const char* name;
    std::function<int()> call;
    const char* callback;
    const char* replyId;
};
SESSION_TEST_PRINTABLE(QueueCase)

class SessionQueueReplies : public SessionReplies, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(SessionQueueReplies, ReplyReachesItsCallback) {
    start();
    ASSERT_EQ(GetParam().call(), 0);
    ASSERT_TRUE(Recorder::get().wait_count(GetParam().callback, 1, 10s));
    const auto reply = parse(Recorder::get().of_kind(GetParam().callback).at(0).text);
    EXPECT_EQ(reply["msg_id"], GetParam().replyId);
}

const QueueCase kQueueCases[] = {
    {"PullTasks", [] { return request_pull_tasks(0, "S"); }, "pull", "pull_task_response"},
    {"DeleteTask", [] { return request_delete_task("1"); }, "delete", "delete_task_response"},
    {"NumberOfRecords", [] { return request_get_number_of_task_records("S"); }, "count",
     "get_number_of_task_records_response"},
    {"QueueInfo", [] { return request_get_task_queue_info(); }, "queue", "get_task_queue_info_response"},
    {"Logout", [] { return request_logout("alice"); }, "logout", "user_logout_response"},
};

INSTANTIATE_TEST_SUITE_P(Queue, SessionQueueReplies, ::testing::ValuesIn(kQueueCases),
                         [](const ::testing::TestParamInfo<QueueCase>& info) { return info.param.name; });

// After one finished task, the list and the count each show one record, and a second delete of the
// same id is answered with a non-zero code.
TEST_F(SessionReplies, PushedTasksAreListedCountedAndDeleted) {
    start();
    const long id = push_task_request("listed", "d", kOneQubitH, 1);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(Recorder::get().wait_count("finished", 1, 10s));
    ASSERT_EQ(request_pull_tasks(0, "S"), 0);
    ASSERT_EQ(request_get_number_of_task_records("S"), 0);
    ASSERT_EQ(request_delete_task(std::to_string(id).c_str()), 0);
    ASSERT_EQ(request_delete_task(std::to_string(id).c_str()), 0);
    // Waits only on the deletes and the count; the pull reply is read without its own wait, since
    // it was requested before them.
    ASSERT_TRUE(Recorder::get().wait_count("delete", 2, 10s));
    ASSERT_TRUE(Recorder::get().wait_count("count", 1, 10s));
    const auto list = parse(Recorder::get().of_kind("pull").at(0).text)["tasks"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["task_id"], std::to_string(id));
    EXPECT_EQ(parse(Recorder::get().of_kind("count").at(0).text)["number_of_records"], 1);
    const auto deletes = Recorder::get().of_kind("delete");
    EXPECT_EQ(parse(deletes[0].text)["return_code"], 0);
    EXPECT_NE(parse(deletes[1].text)["return_code"], 0);  // already gone
}

TEST_F(SessionReplies, LogoutStopsTheHeartbeat) {
    start();
    ASSERT_TRUE(emulator_->wait_for_frames("heartbeat", 1, 5s));
    ASSERT_EQ(request_logout("alice"), 0);
    ASSERT_TRUE(Recorder::get().wait_count("logout", 1, 10s));
    // A tick already under way may still land, later on a loaded machine: wait until the
    // beats have been quiet for longer than one period, then expect them to stay quiet.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::size_t beats = emulator_->frames_with_id("heartbeat").size();
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quietSince < 1500ms) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the heartbeat went on after the logout";
        std::this_thread::sleep_for(50ms);
        const std::size_t now = emulator_->frames_with_id("heartbeat").size();
        if (now != beats) {
            beats = now;
            quietSince = std::chrono::steady_clock::now();
        }
    }
    // After the quiet period, 2.5 s more spans over two heartbeat periods with no new beat
    // allowed.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(emulator_->frames_with_id("heartbeat").size(), beats);
}

TEST_F(SessionReplies, EmittedPulseIsRecordedWithItsFormattedResult) {
    start();
    // The arguments after the reserved 0 are pps flag 1, sample frequency 1000, sample points 4,
    // fft points 4, fft from 0 to 4, and channel 2; the channel shows up again in the result.
    const long id = emit_pulse_request("{\"shape\":\"square\"}", 0, 1, 1000, 4, 4, 0, 4, 2);
    ASSERT_GT(id, 0);
    const std::string pulseId = std::to_string(id);
    ASSERT_TRUE(Recorder::get().wait_count("emit_finished", 1, 10s));
    EXPECT_EQ(member(Recorder::get().of_kind("emit").at(0).text, "pulse_id"), pulseId);
    // State 1 for this pulse, 0 for an id the client never used.
    EXPECT_EQ(get_emit_pulse_state(pulseId.c_str()), 1);
    EXPECT_EQ(get_emit_pulse_state("1"), 0);
    const std::string result = get_emit_pluse_result(pulseId.c_str());
    // Formatted: one member per line, indented by tabs.
    EXPECT_NE(result.find("\n\t\"channel\":\t2"), std::string::npos) << result;
    EXPECT_EQ(parse(result)["data"].size(), 4u);
}

}  // namespace
