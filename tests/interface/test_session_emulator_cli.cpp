// The emulator's command-line contract, which other tools and tests rely on: flag
// parsing, script files, the first output line, the masked frame log, and a
// clean exit on SIGINT, SIGTERM and (with --exit-on-eof) end of input.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "emulator_options.h"
#include "session_test_support.h"

namespace {

using namespace session_test;
using veltor_emulator::EmulatorOptions;
using veltor_emulator::log_line_of;
using veltor_emulator::parse_command_line;

// One command line and a predicate over the options and the end-of-input flag that parsing it
// produced.
struct FlagCase {
    const char* name;
    std::vector<std::string> args;
    std::function<bool(const EmulatorOptions&, bool exitOnEof)> check;
};
SESSION_TEST_PRINTABLE(FlagCase)

class EmulatorFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(EmulatorFlags, Parsed) {
    EmulatorOptions options;
    // Starts as true so the Defaults case, which expects false, proves the parser writes the flag
    // instead of leaving it.
    bool exitOnEof = true;
    std::string error;
    ASSERT_TRUE(parse_command_line(GetParam().args, options, exitOnEof, error)) << error;
    EXPECT_TRUE(GetParam().check(options, exitOnEof));
}

const FlagCase kFlags[] = {
    {"Defaults", {}, [](const EmulatorOptions& o, bool eof) {
         // With no arguments the parser gives port 55444, no accounts, task state S, frame logging
         // on and end of input ignored.
         return o.port == 55444 && o.accounts.empty() && o.taskState == "S" && !eof && o.logFrames;
     }},
    {"EphemeralPort", {"--port", "0"}, [](const EmulatorOptions& o, bool) { return o.port == 0; }},
    {"Accounts", {"--account", "alice:pw", "--account", "bob:a:b"},
     [](const EmulatorOptions& o, bool) {
         // Only the first colon separates: passwords may hold colons.
         return o.accounts.size() == 2 && o.accounts[0].first == "alice" && o.accounts[0].second == "pw" &&
                o.accounts[1].first == "bob" && o.accounts[1].second == "a:b";
     }},
    {"Misbehaviour",
     {"--refuse-login", "--no-login-reply", "--login-delay-ms", "250", "--task-state", "F", "--task-delay-ms",
      "900", "--push-state", "3", "--drop-during-task", "--close-code", "1001", "--binary-frame",
      "--malformed-frame", "--exit-on-eof", "--quiet"},
     [](const EmulatorOptions& o, bool eof) {
         // Every misbehaviour flag at once. --quiet is the one that turns logFrames off.
         return o.refuseLogin && o.noLoginReply && o.loginDelayMs == 250 && o.taskState == "F" &&
                o.taskDelayMs == 900 && o.pushState == 3 && o.dropDuringTask && o.closeCode == 1001 &&
                o.binaryFrame && o.malformedFrame && eof && !o.logFrames;
     }},
};

INSTANTIATE_TEST_SUITE_P(CommandLine, EmulatorFlags, ::testing::ValuesIn(kFlags),
                         [](const ::testing::TestParamInfo<FlagCase>& info) { return info.param.name; });

TEST(EmulatorFlagErrors, BadFlagsAreRefusedWithAReason) {
    // Each pair is a refused command line and a piece of its error text. The cases are an unknown
    // flag, a missing value, a port past 65535, trailing non-digits, a negative delay, a task
    // state other than S or F, an account without a colon or user, close code 999 and an
    // unreadable script.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--port"}, "--port needs a value"},
        {{"--port", "65536"}, "bad value"},
        {{"--port", "12x"}, "bad value"},
        {{"--login-delay-ms", "-1"}, "bad value"},
        {{"--task-state", "X"}, "S or F"},
        {{"--account", "nocolon"}, "USER:PASSWORD"},
        {{"--account", ":pw"}, "USER:PASSWORD"},
        {{"--close-code", "999"}, "bad value"},
        {{"--script", "/nonexistent/script.json"}, "cannot read"},
    };
    for (const auto& c : cases) {
        EmulatorOptions options;
        bool eof = false;
        std::string error;
        // Streams the first argument so a failure names its case.
        EXPECT_FALSE(parse_command_line(c.first, options, eof, error)) << c.first[0];
        EXPECT_NE(error.find(c.second), std::string::npos) << error;
    }
}

std::string write_temp(const std::string& text) {
    // mkstemp replaces the trailing XXXXXX in place and creates the file. The array must therefore
    // be writable, and returning it yields the final name.
    char path[] = "/tmp/emulator_scriptXXXXXX";
    const int fd = ::mkstemp(path);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    return path;
}

TEST(EmulatorScript, RepliesAreKeptInOrderAndStringsVerbatim) {
    const std::string path = write_temp(
        R"({"push_task_request": [{"msg_id": "push_task_response", "return_code": 7}, "{broken"],
            "user_login_request": []})");
    EmulatorOptions options;
    std::string error;
    ASSERT_TRUE(veltor_emulator::load_script_file(path, options, error)) << error;
    ::unlink(path.c_str());
    ASSERT_EQ(options.script.at("push_task_request").size(), 2u);
    // An object reply is stored re-serialised without spaces. A string reply is kept as its raw
    // text even when it is not JSON.
    EXPECT_EQ(options.script.at("push_task_request")[0], R"({"msg_id":"push_task_response","return_code":7})");
    EXPECT_EQ(options.script.at("push_task_request")[1], "{broken");
    // An empty array still creates the key, with no replies.
    EXPECT_TRUE(options.script.at("user_login_request").empty());
}

TEST(EmulatorScript, OtherShapesAreRefused) {
    // A top-level array, a key mapped to an object instead of an array, and text that is not JSON.
    for (const char* text : {"[1]", "{\"push_task_request\": {}}", "not json"}) {
        const std::string path = write_temp(text);
        EmulatorOptions options;
        std::string error;
        EXPECT_FALSE(veltor_emulator::load_script_file(path, options, error)) << text;
        EXPECT_FALSE(error.empty());
        ::unlink(path.c_str());
    }
}

TEST(EmulatorLog, SecretsAreMaskedAndFramesFitOneLine) {
    // Each pair is raw frame text and its expected log line. String values of password and
    // session_id become *** at any depth, while numbers stay. JSON is reprinted compact, other
    // text keeps its spacing, and line breaks and tabs are escaped so a frame fits one line.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\n\t\"msg_id\":\t\"user_login_request\",\n\t\"account\":\t\"a\",\n\t\"password\":\t\"pw\"\n}",
         R"({"msg_id":"user_login_request","account":"a","password":"***"})"},
        {R"({"session_id":"abc","inner":{"session_id":"def","password":5}})",
         R"({"session_id":"***","inner":{"session_id":"***","password":5}})"},
        {"not\njson\t{", "not\\njson\\t{"},
        // Not JSON, but the secrets are still told apart and masked.
        {"{\"password\": \"hunter2\", \"session_id\":\"s-1\"", R"({"password": "***", "session_id":"***")"},
        {"{\"msg_id\":\"x\"\n\"password\":\"hun\\\"ter2\"}", R"({"msg_id":"x"\n"password":"***"})"},
        {"{\"password\":\"unterminated", R"({"password":"***")"},
        {R"(["password", "kept", {"session_id": 5 "x"])", R"(["password", "kept", {"session_id": 5 "x"])"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_line_of(c.first), c.second) << c.first;
}

// The received frames stay within their count and byte bounds, newest kept.
TEST(EmulatorFrames, TheKeptFramesAreBoundedInBytes) {
    veltor_emulator::EmulatorOptions options;
    // Port 0 lets the system choose a free port, which port() then reports.
    options.port = 0;
    options.logFrames = false;
    veltor_emulator::DeviceEmulator emulator(options);
    emulator.start();
    set_networkStatus_callback(nullptr);
    connect_to_server("127.0.0.1", emulator.port());
    ASSERT_TRUE(emulator.wait_for_open_connections(1, std::chrono::seconds(10)));
    const std::size_t frameBytes = 1u << 20;
    // Enough 1 MiB frames to pass the byte bound by about eight frames, so the oldest must be
    // dropped.
    const std::size_t frames = veltor_emulator::kMaxKeptFrameBytes / frameBytes + 8;
    std::string last;
    for (std::size_t i = 0; i < frames; ++i) {
        last = "{\"msg_id\":\"bulk\",\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(frameBytes, 'x') + "\"}";
        // The connection may still be opening on the client's side: retry the first frame.
        int code = post_external_msg(last.c_str());
        // Up to 500 retries 10 ms apart, about 5 s, for sends refused while the connection is
        // still opening.
        for (int tries = 0; code != 0 && tries < 500; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            code = post_external_msg(last.c_str());
        }
        ASSERT_EQ(code, 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<veltor_emulator::ReceivedFrame> kept;
    // Frames arrive asynchronously, so the test polls for up to 30 s until the newest kept frame
    // is the last one sent.
    do {
        kept = emulator.frames();
        if (!kept.empty() && kept.back().text == last) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back().text, last);
    std::size_t bytes = 0;
    for (const auto& f : kept) bytes += f.text.size();
    EXPECT_LE(bytes, veltor_emulator::kMaxKeptFrameBytes);
    // Fewer kept frames than sent shows at least one was dropped.
    EXPECT_LT(kept.size(), frames);
    disconnect_from_server();
}

// The executable, run as another process with its standard input and output on pipes.
class EmulatorProcess {
public:
    explicit EmulatorProcess(const std::vector<std::string>& args) {
        int in[2], out[2];
        // If a pipe cannot be made, pid_ stays -1, so the destructor neither kills nor waits.
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        // In the child, the read end of one pipe becomes standard input and the write end of the
        // other becomes standard output.
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(in[1]);
            ::close(out[0]);
            // The child closed the parent's pipe ends, so close_stdin can give it end of file.
            // argv starts with the binary path and ends with the null execv needs. If execv fails,
            // _exit(127) ends the child without running the test process's exit handlers.
            std::vector<char*> argv{const_cast<char*>(DEVICE_EMULATOR_BIN)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(DEVICE_EMULATOR_BIN, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent closed the child's ends, so a read on stdout_ reaches end of file once the
        // child exits.
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~EmulatorProcess() {
        // A child already collected by wait_exit is not signalled again. Any other is killed and
        // waited for, so no zombie remains.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
    }

    // Next line of standard output (without its line break); empty on timeout or EOF.
    std::string line(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Bytes after the first line break stay in buffer_ for the next call.
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string l = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return l;
            }
            // Each poll waits only for the time left, so several partial reads still share one
            // deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::string();
            pollfd p{stdout_, POLLIN, 0};
            // A poll timeout or error yields an empty string, the same as end of file.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::string();
            char chunk[512];
            const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) return std::string();
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Closing the parent's only write end gives the child end of file on its standard input.
    void close_stdin() {
        ::close(stdin_);
        stdin_ = -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }

    // Exit code, or -1 when it did not exit normally within the timeout.
    int wait_exit(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG returns at once, and polling every 20 ms lets the call give up at the
            // deadline. A child ended by a signal counts as -1.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

// The port of the exact first line "device_emulator listening on 127.0.0.1:<port>"; 0
// when the line has another form.
unsigned short listening_port(const std::string& firstLine) {
    // For example, a line ending in :55444 gives 55444. Suffixes such as 12a, 123456 (more than
    // five digits, which also keeps stol in range), 70000 or 0 give 0.
    const std::string prefix = "device_emulator listening on 127.0.0.1:";
    if (firstLine.compare(0, prefix.size(), prefix) != 0) return 0;
    const std::string digits = firstLine.substr(prefix.size());
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const long port = std::stol(digits);
    return port > 0 && port <= 65535 ? static_cast<unsigned short>(port) : 0;
}

// A command line for the executable and the way the test makes it stop.
struct StopCase {
    const char* name;
    std::vector<std::string> args;
    std::function<void(EmulatorProcess&)> stop;
};
SESSION_TEST_PRINTABLE(StopCase)

class EmulatorExecutable : public ::testing::TestWithParam<StopCase> {};

TEST_P(EmulatorExecutable, AnnouncesItsPortLogsMaskedFramesAndStopsCleanly) {
    record_all_callbacks();
    EmulatorProcess emulator(GetParam().args);
    // On timeout line() returns empty, which listening_port turns into 0 and the assertion
    // rejects.
    const unsigned short port = listening_port(emulator.line());
    ASSERT_NE(port, 0);

    connect_to_server("127.0.0.1", port);
    ASSERT_TRUE(Recorder::get().wait_status(2, 1, 10s));
    ASSERT_EQ(request_login("alice", "topsecret"), 0);
    ASSERT_TRUE(Recorder::get().wait_count("login", 1, 10s));
    std::vector<std::string> lines;
    // The connection, the login and its reply (heartbeats may follow).
    for (std::string l = emulator.line(2s); !l.empty() && lines.size() < 6; l = emulator.line(1s))
        lines.push_back(l);
    bool sawLogin = false;
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("topsecret"), std::string::npos) << l;
        // rfind at position 0 matches only at the start. Lines beginning "<- " hold frames the
        // emulator received, and "-> " those it sent.
        if (l.rfind("<- ", 0) == 0 && l.find("user_login_request") != std::string::npos) {
            sawLogin = true;
            EXPECT_EQ(l, R"(<- {"msg_id":"user_login_request","account":"alice","password":"***"})");
        }
        if (l.rfind("-> ", 0) == 0 && l.find("user_login_response") != std::string::npos) {
            EXPECT_NE(l.find("\"session_id\":\"***\""), std::string::npos) << l;
        }
    }
    EXPECT_TRUE(sawLogin);

    GetParam().stop(emulator);
    // Every stop case must end with exit code 0 within 10 s.
    EXPECT_EQ(emulator.wait_exit(), 0);
}

const StopCase kStops[] = {
    {"Sigterm", {"--port", "0"}, [](EmulatorProcess& p) { p.signal(SIGTERM); }},
    {"Sigint", {"--port", "0"}, [](EmulatorProcess& p) { p.signal(SIGINT); }},
    {"EndOfInput", {"--port", "0", "--exit-on-eof"}, [](EmulatorProcess& p) { p.close_stdin(); }},
};

INSTANTIATE_TEST_SUITE_P(Stops, EmulatorExecutable, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST(EmulatorExecutableErrors, BadFlagExitsWithUsage) {
    EmulatorProcess emulator({"--port", "0", "--no-such-flag"});
    // An unknown flag ends the process with exit code 2 instead of starting it.
    EXPECT_EQ(emulator.wait_exit(), 2);
}

TEST(EmulatorExecutableErrors, EndOfInputIsIgnoredWithoutTheFlag) {
    EmulatorProcess emulator({"--port", "0"});
    ASSERT_NE(listening_port(emulator.line()), 0);
    emulator.close_stdin();
    // Without --exit-on-eof, closing input does not stop the process. After 1.5 s it has not
    // exited, and the destructor then kills it.
    EXPECT_EQ(emulator.wait_exit(1500ms), -1);  // still running
}

}  // namespace
