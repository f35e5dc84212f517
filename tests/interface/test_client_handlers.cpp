// Received frames fed straight to the dispatch: each handler's effect on the
// session records, its printed lines and the callbacks it calls, the resumed
// session pull, and malformed frames that must never crash the I/O thread.
#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_test_recorder.h"
#include "testing/session_access.h"

using client_test::calls;
using client_test::calls_of;
using testing::ElementsAre;
using testing::HasSubstr;
using veltor_testing::dispatch;
using veltor_testing::session;

namespace {

// Debug printing is switched through the session directly, so the dispatch output is compared
// without masking lines unless a test turns it on. TearDown stops any heartbeat that a login reply
// started.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        client_test::install_all(true);
        client_test::clear_calls();
        session().set_debug_mode(false);
    }
    void TearDown() override {
        session().stop_hb_timer();
        session().set_debug_mode(false);
        client_test::install_all(false);
    }

    // Dispatches one frame and returns what it printed on standard output.
    static std::string run(const std::string& frame) {
        testing::internal::CaptureStdout();
        dispatch(frame);
        return testing::internal::GetCapturedStdout();
    }

    // Counts equal entries, for id lists where one id can appear more than once.
    static size_t count(const std::vector<std::string>& list, const std::string& value) {
        size_t n = 0;
        for (const auto& v : list) n += v == value;
        return n;
    }
};

// ---- dispatch ----

TEST_F(Dispatch, FramesThatReachNoHandler) {
    // printed is the exact stdout text, and external says whether the raw frame must reach the
    // external callback and nothing else. Heartbeats are silent. An unmatched string msg_id goes
    // to external, and the match is case-sensitive, so "Push_Task_Reply" counts as unmatched. A
    // non-string msg_id, or a top-level value that is not an object, prints "Bad message:". A
    // parse error prints the text from where parsing stopped, for example "x}" for the second
    // case, or nothing at end of input. Password and session_id values are masked even inside
    // invalid text.
    const struct {
        std::string frame;
        std::string printed;
        bool external;
    } cases[] = {
        {"{\"msg_id\":\"heartbeat\",\"session_id\":\"x\"}", "", false},
        {"{\"msg_id\":\"my_own_post\",\"a\": [1, 2]}", "", true},
        {"{\"msg_id\":\"Push_Task_Reply\"}", "", true},
        {"{\"msg_id\":7}", "Bad message:{\"msg_id\":7}\n", false},
        {"{\"msg_id\":null}", "Bad message:{\"msg_id\":null}\n", false},
        {"{\"id\":\"heartbeat\"}", "Bad message:{\"id\":\"heartbeat\"}\n", false},
        {"[\"msg_id\",\"heartbeat\"]", "Bad message:[\"msg_id\",\"heartbeat\"]\n", false},
        {"42", "Bad message:42\n", false},
        {"\"msg_id\"", "Bad message:\"msg_id\"\n", false},
        {"not json at all", "Json parse error:not json at all\n", false},
        {"{\"msg_id\":\"x\" x}", "Json parse error:x}\n", false},
        {"[1,,2]", "Json parse error:,2]\n", false},
        {"{\"msg_id\": \"heartbeat\"", "Json parse error:\n", false},
        {"", "Json parse error:\n", false},
        // Secrets never reach the log, in debug mode or not.
        {"{\"msg_id\":7,\"password\":\"hunter2\"}", "Bad message:{\"msg_id\":7,\"password\":\"***\"}\n", false},
        {"[{\"session_id\": \"s-1\"}]", "Bad message:[{\"session_id\": \"***\"}]\n", false},
        {"{\"msg_id\":\"x\" \"password\":\"hunter2\"}", "Json parse error:\"password\":\"***\"}\n", false},
        {"{\"session_id\":\"s-1\",,\"password\":\"pw\"}", "Json parse error:\"password\":\"***\"}\n", false},
    };
    for (const auto& c : cases) {
        // Calls are cleared per case so each case's external check sees only its own frame.
        client_test::clear_calls();
        EXPECT_EQ(run(c.frame), c.printed) << c.frame;
        if (c.external) {
            EXPECT_THAT(calls_of("external"), ElementsAre(c.frame)) << c.frame;
            EXPECT_EQ(calls().size(), 1u) << c.frame;
        } else {
            EXPECT_TRUE(calls().empty()) << c.frame;
        }
    }
}

// The id lists grow by one entry per reply for the life of the process: they keep
// their newest entries only, while every finished id stays queryable.
TEST_F(Dispatch, IdListsAreBoundedWhileQueriesStillFindEveryId) {
    // The count of 2 × kMaxEntries + 500 overruns the list's bound, so dropping must happen. The
    // list keeps the newest id at its back, yet "bound-0", which must have been dropped from the
    // list, still reports state 1 and result "1". This shows that queries do not read the list.
    const std::size_t posts = 2 * recent_ids::kMaxEntries + 500;
    for (std::size_t i = 0; i < posts; ++i) {
        dispatch("{\"msg_id\":\"task_finished_post\",\"task_id\":\"bound-" + std::to_string(i) +
                 "\",\"task_result\":1}");
    }
    const auto finished = session().get_finished_task_ids();
    EXPECT_LE(finished.size(), 2 * recent_ids::kMaxEntries);
    EXPECT_EQ(finished.back(), "bound-" + std::to_string(posts - 1));
    EXPECT_EQ(get_task_state("bound-0"), 1);
    EXPECT_STREQ(get_task_result("bound-0"), "1");
    // Huge ids are bounded by bytes: the newest is kept whole.
    const std::string huge(300000, 'h');
    for (int i = 0; i < 10; ++i)
        dispatch("{\"msg_id\":\"emit_pulse_response\",\"pulse_id\":\"" + huge + std::to_string(i) + "\"}");
    const auto emitted = session().get_emitted_pulse_ids();
    std::size_t bytes = 0;
    for (const auto& id : emitted) bytes += id.size();
    EXPECT_LE(bytes, 2 * recent_ids::kMaxBytes);
    EXPECT_EQ(emitted.back(), huge + "9");
}

// Each msg_id maps to exactly one slot, and that slot receives the frame text unchanged.
TEST_F(Dispatch, EachPlainReplyReachesOnlyItsCallback) {
    const struct {
        const char* msg_id;
        const char* slot;
    } cases[] = {
        {"task_started_post", "task_started"},
        {"pull_task_response", "pull_tasks"},
        {"delete_task_response", "delete_task"},
        {"get_number_of_task_records_response", "records"},
        {"get_task_queue_info_response", "queue_info"},
        {"user_logout_response", "logout"},
        {"emit_pulse_response", "emit_pulse"},
        {"task_finished_post", "task_finished"},
        {"emit_pulse_finished_post", "pulse_finished"},
        {"push_task_response", "push_task"},
        {"user_login_response", "login"},
    };
    for (const auto& c : cases) {
        client_test::clear_calls();
        const std::string frame = std::string("{\"msg_id\":\"") + c.msg_id + "\",\"return_code\":1}";
        run(frame);
        const auto all = calls();
        ASSERT_EQ(all.size(), 1u) << c.msg_id;
        EXPECT_EQ(all[0].slot, c.slot) << c.msg_id;
        EXPECT_EQ(all[0].text, frame) << c.msg_id;
    }
}

TEST_F(Dispatch, EmptySlotIsSkippedButRecordsStillChange) {
    // With every slot empty, the dispatch skips the calls but still stores the state and the
    // compact result.
    client_test::install_all(false);
    run("{\"msg_id\":\"task_finished_post\",\"task_id\":\"null-slot-1\",\"task_result\":{\"a\":1}}");
    EXPECT_EQ(get_task_state("null-slot-1"), 1);
    EXPECT_STREQ(get_task_result("null-slot-1"), "{\"a\":1}");
    EXPECT_TRUE(calls().empty());
}

TEST_F(Dispatch, DebugModePrintsReceivedFrameMasked) {
    // The printed copy masks session_id and password, while the callback receives the original
    // frame.
    session().set_debug_mode(true);
    const std::string frame =
        "{\"msg_id\":\"user_logout_response\",\"session_id\":\"secret-sid\",\"password\":\"pw\"}";
    const std::string out = run(frame);
    EXPECT_EQ(out,
              "Message received:{\"msg_id\":\"user_logout_response\",\"session_id\":\"***\",\"password\":\"***\"}\n");
    EXPECT_THAT(calls_of("logout"), ElementsAre(frame));  // the callback gets the frame unmasked
}

// ---- push_task_response ----

TEST_F(Dispatch, PushTaskResponseCases) {
    // appended means the task_id joined the pushed list, and called means the push_task callback
    // ran. state 0 suppresses both. return_code 0.9 counts as success. A missing return_code
    // prints as INT_MIN, -2147483648, and like code 3 it is reported but not appended. A numeric
    // task_id is not appended, but the callback still runs.
    const struct {
        std::string frame;
        std::string printed;
        bool appended;
        bool called;
    } cases[] = {
        {"{\"msg_id\":\"push_task_response\",\"state\":0,\"return_code\":0,\"task_id\":\"ptr-state0\"}", "", false,
         false},
        {"{\"msg_id\":\"push_task_response\",\"return_code\":0,\"task_id\":\"ptr-ok\"}", "", true, true},
        {"{\"msg_id\":\"push_task_response\",\"return_code\":0.9,\"task_id\":\"ptr-fraction\"}", "", true, true},
        {"{\"msg_id\":\"push_task_response\",\"return_code\":3,\"return_message\":\"busy\",\"task_id\":\"ptr-3\"}",
         "> return_code:3 > return_message:busy\n", false, true},
        {"{\"msg_id\":\"push_task_response\",\"task_id\":\"ptr-nocode\"}",
         "> return_code:-2147483648 > return_message:\n", false, true},
        {"{\"msg_id\":\"push_task_response\",\"return_code\":0,\"task_id\":17}", "", false, true},
        // a "state" that is not a number is not 0, but without a message there is no device error
        {"{\"msg_id\":\"push_task_response\",\"state\":\"0\",\"return_code\":0,\"task_id\":\"ptr-strstate\"}", "",
         true, true},
    };
    for (const auto& c : cases) {
        client_test::clear_calls();
        const size_t before = session().get_pushed_task_ids().size();
        EXPECT_EQ(run(c.frame), c.printed) << c.frame;
        const auto pushed = session().get_pushed_task_ids();
        EXPECT_EQ(pushed.size(), before + (c.appended ? 1 : 0)) << c.frame;
        if (c.appended) {
            // Checks that the appended entry is the whole quoted task_id: the quote before the
            // entry must sit just before "ptr-". For example, in the "ptr-ok" frame,
            // find("\"ptr-ok\"") equals find("ptr-") - 1.
            EXPECT_EQ(c.frame.find("\"" + pushed.back() + "\""), c.frame.find("ptr-") - 1) << c.frame;
        }
        EXPECT_EQ(calls_of("push_task").size(), c.called ? 1u : 0u) << c.frame;
    }
}

TEST_F(Dispatch, PushTaskDeviceErrorDisconnectsAndStillRecords) {
    // A nonzero state with a return_message is a device error. The handler prints it and then
    // closes, and the close prints the no-connection line. It clears the session id, still records
    // the id and still calls the callback.
    session().set_session_id("sid-before-error");
    const std::string frame =
        "{\"msg_id\":\"push_task_response\",\"state\":1,\"return_code\":0,\"return_message\":\"gate refused\","
        "\"task_id\":\"ptr-device-error\"}";
    const std::string out = run(frame);
    // No connection exists in this process, so the close names the missing id.
    EXPECT_EQ(out, "> ERROR FROM DEVICE:gate refused\n> No connection found with id -1\n");
    EXPECT_EQ(session().get_session_id(), "");
    EXPECT_EQ(session().get_pushed_task_ids().back(), "ptr-device-error");
    EXPECT_THAT(calls_of("push_task"), ElementsAre(frame));
}

// ---- results ----

TEST_F(Dispatch, TaskFinishedStoresFirstCompactResult) {
    EXPECT_EQ(get_task_state("tf-1"), 0);
    EXPECT_STREQ(get_task_result("tf-1"), "");
    // The result arrives with spaces and a newline; it is stored compacted.
    run("{\"msg_id\":\"task_finished_post\",\"task_id\":\"tf-1\",\"task_state\":\"S\","
        "\"task_result\":{ \"execution\": [0.25, 0.75],\n \"note\": \"a b\" }}");
    EXPECT_EQ(get_task_state("tf-1"), 1);
    const char* first = get_task_result("tf-1");
    EXPECT_STREQ(first, "{\"execution\":[0.25,0.75],\"note\":\"a b\"}");
    // The same pointer on a second query means the stored text is returned in place.
    EXPECT_EQ(get_task_result("tf-1"), first);  // same pointer, nothing allocated

    // A second finish of the same id adds the id to the list again and calls the callback again,
    // but the first result is kept.
    run("{\"msg_id\":\"task_finished_post\",\"task_id\":\"tf-1\",\"task_result\":{\"execution\":[1]}}");
    EXPECT_EQ(count(session().get_finished_task_ids(), "tf-1"), 2u);
    EXPECT_EQ(get_task_result("tf-1"), first);
    EXPECT_STREQ(first, "{\"execution\":[0.25,0.75],\"note\":\"a b\"}");
    EXPECT_EQ(calls_of("task_finished").size(), 2u);
}

TEST_F(Dispatch, TaskFinishedWithMissingOrWrongMembers) {
    // Without task_result the task still counts as finished, with an empty result.
    run("{\"msg_id\":\"task_finished_post\",\"task_id\":\"tf-noresult\"}");
    EXPECT_EQ(get_task_state("tf-noresult"), 1);
    EXPECT_STREQ(get_task_result("tf-noresult"), "");

    run("{\"msg_id\":\"task_finished_post\",\"task_id\":\"tf-null\",\"task_result\":null}");
    EXPECT_STREQ(get_task_result("tf-null"), "null");  // present, so stored as its text

    const size_t before = session().get_finished_task_ids().size();
    // A numeric or missing task_id leaves the finished list unchanged, but each of the four frames
    // still reaches the callback.
    run("{\"msg_id\":\"task_finished_post\",\"task_id\":5,\"task_result\":{}}");
    run("{\"msg_id\":\"task_finished_post\",\"task_result\":{}}");
    EXPECT_EQ(session().get_finished_task_ids().size(), before);
    EXPECT_EQ(calls_of("task_finished").size(), 4u);
}

TEST_F(Dispatch, PulseFinishedStoresFormattedResult) {
    // Unlike a task result, a pulse result is stored in indented form, with tabs, newlines and ",
    // " inside arrays. Only the first result is kept.
    run("{\"msg_id\":\"emit_pulse_finished_post\",\"pulse_id\":\"pf-1\",\"pulse_result\":{\"fft\":[1,2],\"ok\":true}}");
    EXPECT_EQ(get_emit_pulse_state("pf-1"), 1);
    const char* text = get_emit_pluse_result("pf-1");
    EXPECT_STREQ(text, "{\n\t\"fft\":\t[1, 2],\n\t\"ok\":\ttrue\n}");
    run("{\"msg_id\":\"emit_pulse_finished_post\",\"pulse_id\":\"pf-1\",\"pulse_result\":[]}");
    EXPECT_EQ(get_emit_pluse_result("pf-1"), text);
    EXPECT_EQ(count(session().get_finished_pulse_ids(), "pf-1"), 2u);

    // Without a result nothing is recorded at all, unlike a task.
    run("{\"msg_id\":\"emit_pulse_finished_post\",\"pulse_id\":\"pf-noresult\"}");
    EXPECT_EQ(get_emit_pulse_state("pf-noresult"), 0);
    EXPECT_STREQ(get_emit_pluse_result("pf-noresult"), "");
    EXPECT_EQ(calls_of("pulse_finished").size(), 3u);
}

TEST_F(Dispatch, EmitPulseResponseRecordsStringIdsOnly) {
    // A numeric pulse_id is not recorded, but both replies reach the callback.
    const size_t before = session().get_emitted_pulse_ids().size();
    run("{\"msg_id\":\"emit_pulse_response\",\"pulse_id\":\"ep-1\"}");
    run("{\"msg_id\":\"emit_pulse_response\",\"pulse_id\":1}");
    const auto ids = session().get_emitted_pulse_ids();
    ASSERT_EQ(ids.size(), before + 1);
    EXPECT_EQ(ids.back(), "ep-1");
    EXPECT_EQ(calls_of("emit_pulse").size(), 2u);
}

// A caller that sees a task finished must find its result: the result is stored
// before the id is marked finished.
TEST_F(Dispatch, ResultIsVisibleWhenStateSaysFinished) {
    // Callbacks are removed so the dispatch loop runs fast. The reader polls every seventh id, and
    // missing counts each time an id reads as finished while its result is still empty. Storing
    // the result before marking the state keeps missing at 0.
    client_test::install_all(false);
    constexpr int kTasks = 300;
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (int i = 0; i < kTasks; i += 7) {
                const std::string id = "race-" + std::to_string(i);
                if (get_task_state(id.c_str()) == 1 && get_task_result(id.c_str())[0] == '\0') ++missing;
            }
        }
    });
    for (int i = 0; i < kTasks; ++i) {
        dispatch("{\"msg_id\":\"task_finished_post\",\"task_id\":\"race-" + std::to_string(i) +
                 "\",\"task_result\":{\"i\":" + std::to_string(i) + "}}");
    }
    done = true;
    reader.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_STREQ(get_task_result("race-7"), "{\"i\":7}");
}

// ---- login and logout ----

TEST_F(Dispatch, FirstLoginTakesSessionIdAndStartsHeartbeat) {
    // An empty stored session id makes this a new session. The reply's id is taken and the
    // heartbeat starts, but no pull is sent, and debug mode would have printed any send.
    session().set_session_id("");
    const std::string frame =
        "{\"msg_id\":\"user_login_response\",\"return_code\":0,\"return_message\":\"ok\",\"session_id\":\"sid-first\"}";
    session().set_debug_mode(true);  // shows that nothing is sent: no pull for a new session
    const std::string out = run(frame);
    // Stopped at once so the heartbeat does not run into the checks.
    session().stop_hb_timer();
    EXPECT_THAT(out, ::testing::Not(HasSubstr("pull_single_task_request")));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Unknown Task ID")));
    EXPECT_EQ(session().get_session_id(), "sid-first");
    EXPECT_THAT(calls_of("login"), ElementsAre(frame));
}

TEST_F(Dispatch, LoginStartsHeartbeat) {
    session().set_session_id("");
    // A success reply with a string session_id starts the heartbeat.
    run("{\"msg_id\":\"user_login_response\",\"return_code\":0,\"session_id\":\"sid-hb\"}");
    EXPECT_TRUE(session().is_heartbeat_running());
    // A logout reply with any content, even a failure code, ends the session here.
    const std::string logout = "{\"msg_id\":\"user_logout_response\",\"return_code\":9}";
    run(logout);
    EXPECT_FALSE(session().is_heartbeat_running());
    EXPECT_EQ(session().get_session_id(), "");
    EXPECT_THAT(calls_of("logout"), ElementsAre(logout));
}

// A failure code, a missing code, a numeric session_id and a missing session_id each keep the
// stored id and start no heartbeat. The callback gets the frame every time, and a missing code
// again prints as INT_MIN.
TEST_F(Dispatch, LoginThatChangesNothing) {
    const struct {
        std::string frame;
        std::string printed;
    } cases[] = {
        {"{\"msg_id\":\"user_login_response\",\"return_code\":401,\"return_message\":\"bad password\","
         "\"session_id\":\"sid-other\"}",
         "> return_code:401 > return_message:bad password\n"},
        {"{\"msg_id\":\"user_login_response\",\"session_id\":\"sid-other\"}",
         "> return_code:-2147483648 > return_message:\n"},
        {"{\"msg_id\":\"user_login_response\",\"return_code\":0,\"session_id\":12}", ""},
        {"{\"msg_id\":\"user_login_response\",\"return_code\":0}", ""},
    };
    for (const auto& c : cases) {
        client_test::clear_calls();
        session().set_session_id("sid-kept");
        EXPECT_EQ(run(c.frame), c.printed) << c.frame;
        EXPECT_EQ(session().get_session_id(), "sid-kept") << c.frame;
        EXPECT_FALSE(session().is_heartbeat_running()) << c.frame;
        EXPECT_THAT(calls_of("login"), ElementsAre(c.frame));
    }
}

TEST_F(Dispatch, ResumedLoginPullsLastPushedTask) {
    // The pull should name only the newer of these two pushed ids.
    run("{\"msg_id\":\"push_task_response\",\"return_code\":0,\"task_id\":\"resume-older\"}");
    run("{\"msg_id\":\"push_task_response\",\"return_code\":0,\"task_id\":\"resume-last\"}");
    // The callback is emptied before the request; the request itself fails for lack of a
    // connection but stores the account "carol".
    set_login_response_callback(nullptr);
    request_login("carol", "pw");  // the pull carries the account of the last login request
    // A reply whose session_id equals the stored id counts as resumed. It sends
    // pull_single_task_request with the stored account and the last pushed task id, and keeps the
    // session.
    session().set_session_id("sid-resume");
    session().set_debug_mode(true);
    client_test::clear_calls();
    const std::string out =
        run("{\"msg_id\":\"user_login_response\",\"return_code\":0,\"session_id\":\"sid-resume\"}");
    session().stop_hb_timer();
    EXPECT_EQ(out,
              "Message received:{\"msg_id\":\"user_login_response\",\"return_code\":0,\"session_id\":\"***\"}\n"
              "Message send:{\n\t\"msg_id\":\t\"pull_single_task_request\",\n\t\"session_id\":\t\"***\",\n"
              "\t\"account\":\t\"carol\",\n\t\"task_id\":\t\"resume-last\"\n}\n"
              "> No connection found with id -1\n");
    EXPECT_EQ(session().get_session_id(), "sid-resume");
    EXPECT_TRUE(calls_of("closed").empty());
}

// Only the uppercase letters are known states. W and R print a wait notice, S and F print their
// outcome and pass the frame to the task_finished callback, and any other value, including a
// lowercase letter, a number or a missing state, prints "Unknown Error!". That last case closes
// normally, with the closed callback getting "" and status "0".
TEST_F(Dispatch, PullSingleTaskResponseByState) {
    const struct {
        const char* state_member;
        std::string printed;
        bool finished;
        bool closed;
    } cases[] = {
        {"\"task_state\":\"W\",", "> Task id: pst-1 is Waiting,Please Wait Experiment Finished!\n", false, false},
        {"\"task_state\":\"R\",", "> Task id: pst-1 is Running,Please Wait Experiment Finished!\n", false, false},
        {"\"task_state\":\"S\",", "> Task id: pst-1 is Finished\n", true, false},
        {"\"task_state\":\"F\",", "> Task id: pst-1 Failed!\n", true, false},
        {"\"task_state\":\"s\",", "> Unknown Error!\n", false, true},
        {"\"task_state\":1,", "> Unknown Error!\n", false, true},
        {"", "> Unknown Error!\n", false, true},
    };
    for (const auto& c : cases) {
        client_test::clear_calls();
        const std::string frame = std::string("{\"msg_id\":\"pull_single_task_response\",\"return_code\":0,") +
                                  c.state_member + "\"task_id\":\"pst-1\",\"task_name\":\"x\"}";
        EXPECT_EQ(run(frame), c.printed) << frame;
        if (c.finished) {
            EXPECT_THAT(calls_of("task_finished"), ElementsAre(frame));
        } else {
            EXPECT_TRUE(calls_of("task_finished").empty()) << frame;
        }
        if (c.closed) {
            EXPECT_THAT(calls_of("closed"), ElementsAre(""));
            EXPECT_THAT(calls_of("status"), ElementsAre("0"));
        } else {
            EXPECT_TRUE(calls_of("closed").empty()) << frame;
            EXPECT_TRUE(calls_of("status").empty()) << frame;
        }
    }
    // The reply itself is no finished record.
    EXPECT_EQ(get_task_state("pst-1"), 0);
    EXPECT_STREQ(get_task_result("pst-1"), "");
}

// A failure code or a missing code closes normally. This form prints return_message on its own
// line, unlike the push and login replies. Success with no task_id prints an empty id and does not
// close.
TEST_F(Dispatch, PullSingleTaskFailureOrMissingIdClosesNormally) {
    const struct {
        std::string frame;
        std::string printed;
    } cases[] = {
        {"{\"msg_id\":\"pull_single_task_response\",\"return_code\":5,\"return_message\":\"no such task\"}",
         "> return_code:5\nreturn_message:no such task\n"},
        {"{\"msg_id\":\"pull_single_task_response\"}", "> return_code:-2147483648\nreturn_message:\n"},
        {"{\"msg_id\":\"pull_single_task_response\",\"return_code\":0,\"task_state\":\"R\"}",
         "> Task id:  is Running,Please Wait Experiment Finished!\n"},
    };
    for (size_t i = 0; i < 3; ++i) {
        client_test::clear_calls();
        EXPECT_EQ(run(cases[i].frame), cases[i].printed);
        const bool closes = i < 2;
        EXPECT_EQ(calls_of("closed").size(), closes ? 1u : 0u) << cases[i].frame;
        EXPECT_TRUE(calls_of("task_finished").empty());
    }
}

// Callbacks run with no library lock held: they may call any exported function.
std::atomic<int> g_reentrant_state{-1};
// Each call here would deadlock if the dispatch held a library lock while calling back. The
// callback removes itself, so later task_started_post frames are not passed to it.
void reentrant_callback(const char*) {
    g_reentrant_state = get_task_state("reentrant-id");
    set_task_started_post_callback(nullptr);
    debug_mode(false);
    request_get_task_queue_info();
}

TEST_F(Dispatch, CallbackMayCallExportedFunctions) {
    set_task_started_post_callback(reentrant_callback);
    testing::internal::CaptureStdout();
    // The finished post runs first, so the reentrant read below must see state 1.
    dispatch("{\"msg_id\":\"task_finished_post\",\"task_id\":\"reentrant-id\",\"task_result\":1}");
    dispatch("{\"msg_id\":\"task_started_post\"}");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_reentrant_state.load(), 1);
    // The login callback sends a logout from inside the dispatch of a failed login.
    set_login_response_callback([](const char*) { request_logout("a"); });
    run("{\"msg_id\":\"user_login_response\",\"return_code\":3}");
    SUCCEED();  // reaching here means no deadlock
}

// Frames with every member of the wrong type still reach their callback and
// never crash the dispatch.
TEST_F(Dispatch, WrongMemberTypesNeverCrash) {
    // Every handled msg_id is combined with each body. The bodies are: no members; every member of
    // a wrong type; out-of-range numbers with an escaped null character and empty strings; and a
    // negative out-of-range code with null and empty states.
    const char* ids[] = {"heartbeat",
                         "push_task_response",
                         "emit_pulse_response",
                         "task_started_post",
                         "task_finished_post",
                         "emit_pulse_finished_post",
                         "user_login_response",
                         "user_logout_response",
                         "pull_task_response",
                         "pull_single_task_response",
                         "delete_task_response",
                         "get_number_of_task_records_response",
                         "get_task_queue_info_response"};
    const char* bodies[] = {
        "",
        ",\"state\":[],\"return_code\":{},\"return_message\":5,\"task_id\":[],\"pulse_id\":{},\"task_result\":[[[]]],"
        "\"pulse_result\":\"\",\"session_id\":false,\"task_state\":null",
        ",\"return_code\":1e999,\"return_message\":\"\\u0000x\",\"task_id\":\"\",\"session_id\":\"\"",
        ",\"return_code\":-1e999,\"state\":null,\"task_state\":\"\"",
    };
    // A stored session id lets the login reply branches compare against something.
    session().set_session_id("sid-fuzz");
    testing::internal::CaptureStdout();
    for (const char* id : ids)
        for (const char* body : bodies) dispatch(std::string("{\"msg_id\":\"") + id + "\"" + body + "}");
    testing::internal::GetCapturedStdout();
    session().stop_hb_timer();
    // Every listed id is handled, so none reaches external; each of the four task_finished_post
    // bodies calls task_finished once.
    EXPECT_TRUE(calls_of("external").empty());
    EXPECT_GE(calls_of("task_finished").size(), 4u);
}

}  // namespace
