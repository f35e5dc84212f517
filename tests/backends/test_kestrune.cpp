// The device runner against the device service emulator linked into the test:
// login, task result, the device's refusals, failures raised on the caller's
// thread, other tasks' posts, interrupted waits and resumed sessions (also clean
// under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_emulator.h"
#include "runner/kestrune.h"

namespace {

using veltor_emulator::DeviceEmulator;
using veltor_emulator::EmulatorOptions;
using namespace std::chrono_literals;

// A single H gate on qubit 0: on the emulator's own execution both outcomes come out at 0.5.
const char* const kOneQubitProgram =
    "{\"gates\":[{\"angle\":0,\"controlQubit\":-1,\"controlQubit2\":-1,\"delay\":0,"
    "\"qubitIndex\":0,\"timeslot\":0,\"type\":\"H\"}]}";

// Tests connect to the port that start() returns, never to a fixed one, and frame logging is off.
EmulatorOptions quiet_options() {
    EmulatorOptions options;
    options.port = 0;
    options.logFrames = false;
    return options;
}

// The push is answered by a finished post carrying `post_members` instead of a run.
EmulatorOptions finished_post_options(const std::string& post_members) {
    // The post is built from msg_id, task_id and the caller's members, so each test chooses the
    // state and result it sends.
    EmulatorOptions options = quiet_options();
    options.script["push_task_request"] = {
        "{\"msg_id\":\"task_finished_post\",\"task_id\":\"$task_id\"," + post_members + "}"};
    return options;
}

// Turns the outcome into text, so an EXPECT_EQ against the expected message still prints something
// readable when nothing is thrown. Exceptions not derived from std::exception pass through.
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(Kestrune, RunsOneTaskAndReturnsItsProbabilities) {
    DeviceEmulator device(
        finished_post_options("\"task_state\":\"S\",\"task_result\":{\"execution\":[0.25,0.75]}"));
    const unsigned short port = device.start();

    // init logs in with the given account; nmr_run then pushes the task and waits for its post.
    Kestrune::init("127.0.0.1", port, "alice", "pw");
    const std::vector<double> probabilities =
        Kestrune::nmr_run("taskX", "desc", kOneQubitProgram, 1);
    EXPECT_EQ(probabilities, (std::vector<double>{0.25, 0.75}));

    // The test expects exactly one login request for one init followed by one run.
    const std::vector<std::string> logins = device.frames_with_id("user_login_request");
    ASSERT_EQ(logins.size(), 1u);
    const nlohmann::json login = nlohmann::json::parse(logins[0]);
    EXPECT_EQ(login.at("account"), "alice");
    EXPECT_EQ(login.at("password"), "pw");
    const nlohmann::json push = nlohmann::json::parse(device.frames_with_id("push_task_request").at(0));
    EXPECT_EQ(push.at("task_name"), "taskX");
    EXPECT_EQ(push.at("task_description"), "desc");
    EXPECT_EQ(push.at("task_qubits"), 1);
    // Compared as parsed JSON: the push must carry the program as a JSON value, not as its string
    // text.
    EXPECT_EQ(push.at("task_gates"), nlohmann::json::parse(kOneQubitProgram));
    // The runner closed its connection before returning (the service sees the close a little later).
    EXPECT_TRUE(device.wait_for_open_connections(0, 5s));
}

TEST(Kestrune, RunsOnTheEmulatedDevice) {
    DeviceEmulator device(quiet_options());
    const unsigned short port = device.start();
    Kestrune::init("127.0.0.1", port, "", "");
    const std::vector<double> probabilities = Kestrune::nmr_run("taskX", "", kOneQubitProgram, 1);
    ASSERT_EQ(probabilities.size(), 2u);
    // Tolerance of 1e-9 because the emulator computes the probabilities in floating point.
    EXPECT_NEAR(probabilities[0], 0.5, 1e-9);
    EXPECT_NEAR(probabilities[1], 0.5, 1e-9);
}

struct LoginCase {
    const char* name;
    // Used in place of the emulator's own login reply.
    const char* reply;  // scripted login reply; null: refuse every login
    const char* message;
};

// Lets gtest name a failing case by its name instead of printing the struct's bytes.
void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class KestruneLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(KestruneLogin, RefusedLoginIsRaisedByInit) {
    EmulatorOptions options = quiet_options();
    // With no scripted reply the emulator refuses the login itself.
    if (GetParam().reply)
        options.script["user_login_request"] = {GetParam().reply};
    else
        options.refuseLogin = true;
    DeviceEmulator device(options);
    const unsigned short port = device.start();
    EXPECT_EQ(message_of([&] { Kestrune::init("127.0.0.1", port, "bob", "x"); }),
              GetParam().message);
}

// The name generator's result becomes part of the test name, so each case name must be unique and
// made of letters, digits and underscores. A code given as text is not read as a failure code: the
// JSON library's type error reaches the caller unchanged.
INSTANTIATE_TEST_SUITE_P(
    Replies, KestruneLogin,
    ::testing::Values(
        LoginCase{"refused", nullptr, "Login failed!"},
        LoginCase{"code_true",
                  "{\"msg_id\":\"user_login_response\",\"return_code\":true,\"return_message\":\"\"}",
                  "Login failed!"},
        LoginCase{"code_real",
                  "{\"msg_id\":\"user_login_response\",\"return_code\":2.5,\"return_message\":\"\"}",
                  "Login failed!"},
        // Codes an int cannot hold are failures, as the client library reads them.
        LoginCase{"code_above_int",
                  "{\"msg_id\":\"user_login_response\",\"return_code\":4294967296,\"return_message\":\"\",\"session_id\":\"s\"}",
                  "Login failed!"},
        LoginCase{"code_huge_real",
                  "{\"msg_id\":\"user_login_response\",\"return_code\":1e300,\"return_message\":\"\",\"session_id\":\"s\"}",
                  "Login failed!"},
        LoginCase{"code_false",
                  "{\"msg_id\":\"user_login_response\",\"return_code\":false,\"return_message\":\"\",\"session_id\":\"s\"}",
                  "Login failed!"},
        LoginCase{"code_text",
                  "{\"msg_id\":\"user_login_response\",\"return_code\":\"0\",\"return_message\":\"\"}",
                  "[json.exception.type_error.302] type must be number, but is string"}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

struct TaskCase {
    const char* name;
    const char* post_members;
    const char* message;
};

void PrintTo(const TaskCase& c, std::ostream* out) { *out << c.name; }

class KestruneTask : public ::testing::TestWithParam<TaskCase> {};

TEST_P(KestruneTask, FailedTaskIsRaisedByNmrRun) {
    DeviceEmulator device(finished_post_options(GetParam().post_members));
    const unsigned short port = device.start();
    Kestrune::init("127.0.0.1", port, "", "");
    EXPECT_EQ(message_of([&] { Kestrune::nmr_run("t", "", kOneQubitProgram, 1); }),
              GetParam().message);
}

// A failed state gives the runner's own message, while a missing or malformed result lets the JSON
// library's error through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Posts, KestruneTask,
    ::testing::Values(
        TaskCase{"failed", "\"task_state\":\"F\"", "Task failed!"},
        TaskCase{"no_result", "\"task_state\":\"S\"",
                 "[json.exception.out_of_range.403] key 'task_result' not found"},
        TaskCase{"execution_not_numbers",
                 "\"task_state\":\"S\",\"task_result\":{\"execution\":[\"x\"]}",
                 "[json.exception.type_error.302] type must be number, but is string"}),
    [](const ::testing::TestParamInfo<TaskCase>& info) { return std::string(info.param.name); });

TEST(Kestrune, DeviceErrorOnPush) {
    EmulatorOptions options = quiet_options();
    // The emulator answers the push with this state, and the runner must raise it as the message
    // below.
    options.pushState = 3;
    DeviceEmulator device(options);
    const unsigned short port = device.start();
    Kestrune::init("127.0.0.1", port, "", "");
    EXPECT_EQ(message_of([&] { Kestrune::nmr_run("t", "", kOneQubitProgram, 1); }),
              "The machine is not ready for the task.");
}

TEST(Kestrune, MoreThanThreeQubitsAreRefusedBeforeThePush) {
    DeviceEmulator device(quiet_options());
    const unsigned short port = device.start();
    Kestrune::init("127.0.0.1", port, "", "");
    EXPECT_EQ(message_of([&] { Kestrune::nmr_run("t", "", "{\"gates\":[]}", 4); }),
              "Currently the quantum computer supports no more than 3 qubits.");
    // The refusal comes before any frame is sent: the emulator saw no push.
    EXPECT_TRUE(device.frames_with_id("push_task_request").empty());

    // Three qubits go through, on a fresh login.
    Kestrune::init("127.0.0.1", port, "", "");
    // Three qubits give 2^3 = 8 outcome probabilities.
    EXPECT_EQ(Kestrune::nmr_run("t", "", "{\"gates\":[]}", 3).size(), 8u);
}

TEST(Kestrune, NormalCloseDuringTheTaskIsAFailure) {
    EmulatorOptions options = quiet_options();
    // The task outlasts the test, so only the close can end the call.
    options.taskDelayMs = 60000;
    DeviceEmulator device(options);
    const unsigned short port = device.start();
    Kestrune::init("127.0.0.1", port, "", "");
    std::thread closer([&] {
        // Inside the thread an ASSERT only returns from the lambda; the join below still runs.
        ASSERT_TRUE(device.wait_for_frames("push_task_request", 1, 10s));
        // 1000 is WebSocket's normal close code: even a normal close before the post must be a
        // failure.
        device.close_newest(1000, "maintenance");
    });
    // The inner try checks the message and rethrows, so EXPECT_THROW still checks the type.
    EXPECT_THROW(
        {
            try {
                Kestrune::nmr_run("t", "", kOneQubitProgram, 1);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "The connection was closed before the task finished.");
                throw;
            }
        },
        std::runtime_error);
    // The thread must be joined before it is destroyed, or std::thread's destructor calls
    // std::terminate.
    closer.join();
}

TEST(Kestrune, FailureReportedWhileNoCallWaitsDoesNotReachTheNextCall) {
    // The client library reports a reconnection given up long after a call ended.
    Kestrune::on_failed();
    DeviceEmulator device(finished_post_options(
        "\"task_state\":\"S\",\"task_result\":{\"execution\":[1.0,0.0]}"));
    const unsigned short port = device.start();
    Kestrune::init("127.0.0.1", port, "", "");
    EXPECT_EQ(Kestrune::nmr_run("t", "", kOneQubitProgram, 1), (std::vector<double>{1.0, 0.0}));
}

TEST(Kestrune, EachFailureLeavesTheNextCallWorking) {
    EmulatorOptions failing_options = quiet_options();
    failing_options.taskState = "F";
    DeviceEmulator failing(failing_options);
    const unsigned short failing_port = failing.start();
    Kestrune::init("127.0.0.1", failing_port, "", "");
    EXPECT_EQ(message_of([&] { Kestrune::nmr_run("t", "", kOneQubitProgram, 1); }), "Task failed!");
    // The failed call's connection must be closed before the next device is used.
    EXPECT_TRUE(failing.wait_for_open_connections(0, 5s));

    DeviceEmulator healthy(quiet_options());
    const unsigned short port = healthy.start();
    Kestrune::init("127.0.0.1", port, "", "");
    EXPECT_EQ(Kestrune::nmr_run("t", "", kOneQubitProgram, 1).size(), 2u);
}

// A single X gate on qubit 0: the outcome is {0, 1}.
const char* const kXProgram =
    "{\"gates\":[{\"angle\":0,\"controlQubit\":-1,\"controlQubit2\":-1,\"delay\":0,"
    "\"qubitIndex\":0,\"timeslot\":0,\"type\":\"X\"}]}";

class KestruneOtherTask : public ::testing::TestWithParam<const char*> {};

TEST_P(KestruneOtherTask, OnlyThisCallsTaskEndsTheCall) {
    // Another task of the account finishes right before and right after ours.
    EmulatorOptions options = quiet_options();
    // The other task's post carries state "S" or "F", one per instantiation.
    options.otherTaskPost = GetParam();
    DeviceEmulator device(options);
    const unsigned short port = device.start();
    // The other task's result puts everything on the last outcome; H splits evenly.
    for (int call = 0; call < 5; ++call) {
        Kestrune::init("127.0.0.1", port, "", "");
        const std::vector<double> outcome = Kestrune::nmr_run("t", "", kOneQubitProgram, 1);
        ASSERT_EQ(outcome.size(), 2u);
        EXPECT_NEAR(outcome[0], 0.5, 1e-9);
        EXPECT_NEAR(outcome[1], 0.5, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(States, KestruneOtherTask, ::testing::Values("S", "F"));

TEST(Kestrune, EmptySessionIdsDoNotBringBackTheLastCallsResult) {
    // Every login looks resumed to the client library, which then asks for the
    // last task it pushed: the previous call's.
    EmulatorOptions options = quiet_options();
    // With an empty session id and results carried in the state query's reply, each login can
    // fetch a result; the 300 ms delay keeps the task running when the query comes.
    options.emptySessionId = true;
    options.pullResult = true;
    options.taskDelayMs = 300;
    DeviceEmulator device(options);
    const unsigned short port = device.start();
    // The programs alternate between X and no gates, so each expected outcome differs from the
    // previous call's, and a stale result shows as a mismatch.
    const std::vector<std::pair<const char*, std::vector<double>>> calls = {
        {kXProgram, {0.0, 1.0}}, {"{\"gates\":[]}", {1.0, 0.0}}, {kXProgram, {0.0, 1.0}},
        {"{\"gates\":[]}", {1.0, 0.0}}};
    for (const auto& call : calls) {
        Kestrune::init("127.0.0.1", port, "", "");
        EXPECT_EQ(Kestrune::nmr_run("t", "", call.first, 1), call.second);
    }
}

// Set by a test thread and read by the interrupt check.
std::atomic<bool> interrupt_requested{false};

// Its own type, so EXPECT_THROW tells the interrupt apart from the runner's other
// std::runtime_errors.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

void interrupt_when_requested() {
    // exchange(false) clears the request as it reads it, so one request throws once.
    if (interrupt_requested.exchange(false)) throw Interrupted();
}

class KestruneInterrupt : public ::testing::Test {
protected:
    // Installed for each test of the fixture.
    void SetUp() override { Kestrune::set_interrupt_check(&interrupt_when_requested); }
    void TearDown() override {
        // Removing the check and clearing the flag keeps a request that was not consumed from
        // reaching a later test.
        Kestrune::set_interrupt_check(nullptr);
        interrupt_requested = false;
    }
};

TEST_F(KestruneInterrupt, EndsTheTaskWaitAndClosesTheConnection) {
    EmulatorOptions options = quiet_options();
    // The task never finishes within the test; only the interrupt ends the wait.
    options.taskDelayMs = 600000;
    DeviceEmulator device(options);
    const unsigned short port = device.start();
    Kestrune::init("127.0.0.1", port, "", "");
    std::chrono::steady_clock::time_point requested;
    std::thread interrupter([&] {
        ASSERT_TRUE(device.wait_for_frames("push_task_request", 1, 10s));
        requested = std::chrono::steady_clock::now();
        interrupt_requested = true;
    });
    EXPECT_THROW(Kestrune::nmr_run("t", "", kOneQubitProgram, 1), Interrupted);
    // Measured from the moment the interrupt was requested, not from the start of the call.
    const auto took = std::chrono::steady_clock::now() - requested;
    interrupter.join();
    // Checked every 100 ms; the rest is the close of the connection.
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(device.wait_for_open_connections(0, 5s));
}

TEST_F(KestruneInterrupt, EndsTheLoginWait) {
    EmulatorOptions options = quiet_options();
    // The login is never answered, so only the interrupt can end init; the 10 s bound shows it
    // did.
    options.noLoginReply = true;
    DeviceEmulator device(options);
    const unsigned short port = device.start();
    std::thread interrupter([&] {
        ASSERT_TRUE(device.wait_for_frames("user_login_request", 1, 10s));
        interrupt_requested = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(Kestrune::init("127.0.0.1", port, "", ""), Interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    interrupter.join();
    EXPECT_TRUE(device.wait_for_open_connections(0, 5s));
}

struct ResumeCase {
    const char* name;
    // Otherwise the emulator answers the state query with no result.
    bool pull_result;    // the state query's reply carries the result
    const char* script;  // scripted state query reply; null: the emulator's own
    // Otherwise the message is the tail of the runner's text that names the task id.
    const char* message; // null: the call returns the X program's outcome
};

void PrintTo(const ResumeCase& c, std::ostream* out) { *out << c.name; }

class KestruneResume : public ::testing::TestWithParam<ResumeCase> {};

// The service drops the line after accepting the task; the library reconnects
// about 22 s later, the runner logs in again and the session is resumed.
TEST_P(KestruneResume, AfterADroppedConnection) {
    EmulatorOptions options = quiet_options();
    options.dropDuringTask = true;
    options.pullResult = GetParam().pull_result;
    // Replaces the emulator's reply to the state query after the reconnection.
    if (GetParam().script) options.script["pull_single_task_request"] = {GetParam().script};
    DeviceEmulator device(options);
    const unsigned short port = device.start();
    Kestrune::init("127.0.0.1", port, "", "");
    std::string message;
    std::vector<double> outcome;
    // Both outcomes are kept so that either case of the table can be checked below.
    try {
        outcome = Kestrune::nmr_run("t", "", kXProgram, 1);
    } catch (const std::exception& e) {
        message = e.what();
    }
    ASSERT_EQ(device.frames_with_id("push_task_request").size(), 1u);
    // The id of the one pushed task, needed to build the expected message.
    const std::string task_id =
        nlohmann::json::parse(device.frames_with_id("push_task_request")[0]).at("task_id");
    if (GetParam().message) {
        EXPECT_EQ(message, "The result of task " + task_id +
                               " could not be fetched after the reconnection: " + GetParam().message);
    } else {
        EXPECT_EQ(message, "");
        EXPECT_EQ(outcome, (std::vector<double>{0.0, 1.0}));
    }
    // In every case the runner asks exactly once for the task's state after the reconnection.
    EXPECT_EQ(device.frames_with_id("pull_single_task_request").size(), 1u);
    EXPECT_TRUE(device.wait_for_open_connections(0, 5s));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, KestruneResume,
    ::testing::Values(
        ResumeCase{"result_in_reply", true, nullptr, nullptr},
        ResumeCase{"reply_without_result", false, nullptr,
                   "the service reported it finished but sent no result."},
        ResumeCase{"unknown_state", false,
                   "{\"msg_id\":\"pull_single_task_response\",\"return_code\":0,\"return_message\":\"\","
                   "\"task_id\":\"$task_id\",\"task_state\":\"Q\"}",
                   "the service no longer knows the task."}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

}  // namespace
