// A task interrupted by a lost connection, end to end: the client reconnects,
// logs in again from its opened callback with the stored session id, the service
// recognises the session and the task's end reaches the task-finished callback.
#include <string>

#include <gtest/gtest.h>

#include "session_test_support.h"

namespace {

using namespace session_test;
using veltor_emulator::DeviceEmulator;
using veltor_emulator::EmulatorOptions;

const char* const kProgram =
    "{\"gates\":[{\"angle\":0,\"controlQubit\":-1,\"controlQubit2\":-1,\"delay\":0,"
    "\"qubitIndex\":0,\"timeslot\":0,\"type\":\"X\"}]}";

// Logs in from the opened callback, as a caller that keeps its session does.
void login_when_opened() {
    on_opened();
    request_login("alice", "pw");
}

class SessionResume : public ::testing::Test {
protected:
    // Connects, logs in, pushes a task during which the service drops the
    // connection, and waits for the reconnection's login reply.
    void run_until_resumed(int taskDelayMs, bool restartService = false) {
        record_all_callbacks();
        set_on_opened_callback(login_when_opened);
        EmulatorOptions options = test_options();
        options.accounts.emplace_back("alice", "pw");
        options.dropDuringTask = !restartService;
        options.taskDelayMs = taskDelayMs;
        options.pullResult = true;  // the first test reads the result from the state query's reply
        emulator_.reset(new DeviceEmulator(options));
        emulator_->start();

        connect_to_server("127.0.0.1", emulator_->port());
        ASSERT_TRUE(Recorder::get().wait_count("login", 1, 10s));
        sid_ = member(Recorder::get().of_kind("login")[0].text, "session_id");
        ASSERT_FALSE(sid_.empty());

        taskId_ = push_task_request("resumed", "d", kProgram, 1);
        ASSERT_GT(taskId_, 0);
        if (restartService) {
            ASSERT_TRUE(Recorder::get().wait_count("push", 1, 10s));  // the reply is in
            emulator_->stop();
            emulator_->start();
        }
        ASSERT_TRUE(Recorder::get().wait_status(1, 2, 10s));  // connection lost
        // ~22 s later the retry opens and the opened callback logs in again.
        ASSERT_TRUE(Recorder::get().wait_count("login", 2, 40s));
        EXPECT_EQ(member(Recorder::get().of_kind("login")[1].text, "session_id"), sid_);
    }

    std::unique_ptr<DeviceEmulator> emulator_;
    std::string sid_;
    long taskId_ = 0;
};

TEST_F(SessionResume, FinishedTaskIsReportedThroughTheStateQuery) {
    run_until_resumed(1000);
    ASSERT_TRUE(Recorder::get().wait_count("finished", 1, 10s));

    // The second login offers the stored session id, last.
    const auto logins = emulator_->frames_with_id("user_login_request");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1], printed({{"msg_id", jstr("user_login_request")},
                                  {"account", jstr("alice")},
                                  {"password", jstr("pw")},
                                  {"session_id", jstr(sid_)}}));
    // The state query for the last pushed task.
    const auto pulls = emulator_->frames_with_id("pull_single_task_request");
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(pulls[0], printed({{"msg_id", jstr("pull_single_task_request")},
                                 {"session_id", jstr(sid_)},
                                 {"account", jstr("alice")},
                                 {"task_id", jstr(std::to_string(taskId_))}}));

    const auto reply = nlohmann::json::parse(Recorder::get().of_kind("finished")[0].text);
    EXPECT_EQ(reply["msg_id"], "pull_single_task_response");
    EXPECT_EQ(reply["task_state"], "S");
    EXPECT_EQ(reply["task_id"], std::to_string(taskId_));
    // X on the only qubit: outcome 1 for certain.
    ASSERT_EQ(reply["task_result"]["execution"].size(), 2u);
    EXPECT_NEAR(reply["task_result"]["execution"][1].get<double>(), 1.0, 1e-9);
    // Learned from the query only: not a recorded finished task.
    EXPECT_EQ(get_task_state(std::to_string(taskId_).c_str()), 0);
    // The heartbeat runs again for the resumed session.
    EXPECT_TRUE(emulator_->wait_for_frames("heartbeat", 2, 5s));
}

TEST_F(SessionResume, RunningTaskFinishesOnTheNewConnection) {
    run_until_resumed(35000);
    // The query finds it running; nothing reaches the callback yet.
    ASSERT_TRUE(emulator_->wait_for_frames("pull_single_task_request", 1, 10s));
    EXPECT_FALSE(Recorder::get().wait_count("finished", 1, 2s));
    // The finished post goes to the session's new connection.
    ASSERT_TRUE(Recorder::get().wait_count("finished", 1, 30s));
    const auto post = nlohmann::json::parse(Recorder::get().of_kind("finished")[0].text);
    EXPECT_EQ(post["msg_id"], "task_finished_post");
    EXPECT_EQ(post["task_state"], "S");
    EXPECT_EQ(get_task_state(std::to_string(taskId_).c_str()), 1);
}

TEST_F(SessionResume, TaskRunningWhenTheServiceRestartedStillFinishes) {
    run_until_resumed(3000, true);
    ASSERT_TRUE(Recorder::get().wait_count("finished", 1, 10s));
    const auto reply = nlohmann::json::parse(Recorder::get().of_kind("finished")[0].text);
    EXPECT_EQ(reply["msg_id"], "pull_single_task_response");
    EXPECT_EQ(reply["task_state"], "S");
}

}  // namespace
