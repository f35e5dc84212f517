// Settings of the device service emulator: accounts, port and the misbehaviours
// that tests switch on. Shared by the command line and the C++ test API.
#ifndef VELTOR_EMULATOR_OPTIONS_H
#define VELTOR_EMULATOR_OPTIONS_H

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace veltor_emulator {

struct EmulatorOptions {
    unsigned short port = 55444;  // 0 picks an ephemeral port
    // USER -> PASSWORD; empty means every login succeeds.
    std::vector<std::pair<std::string, std::string>> accounts;

    bool refuseLogin = false;    // every login is answered as failed
    bool noLoginReply = false;   // logins are recorded but never answered
    int loginDelayMs = 0;        // delay before the login reply
    std::string taskState = "S"; // final state of pushed tasks: "S" or "F"
    int taskDelayMs = 0;         // between the task-started and task-finished posts
    int pushState = 0;           // non-zero: the push reply reports a device error
    bool dropDuringTask = false; // drop TCP (no close frame) 200 ms after the push reply
    int closeCode = 0;           // non-zero: close with this code after the login reply
    bool binaryFrame = false;    // send one binary frame after the login reply
    bool malformedFrame = false; // send one frame that is not JSON after the login reply
    // "S" or "F": another task of the same account finishes right before and right
    // after each task of this service, and its finished post reaches the same session.
    std::string otherTaskPost;
    bool emptySessionId = false; // successful logins are answered with "session_id" ""
    bool pullResult = false;     // the pull-single-task reply of an ended task carries "task_result"
    int closeDuringTask = 0;     // non-zero: close with this code 200 ms after the push reply

    // msg_id -> replies (JSON texts) used in turn instead of the normal reply. A
    // string value "$task_id", "$pulse_id" or "$session_id" inside a scripted reply
    // is replaced by the value the request carried.
    std::map<std::string, std::vector<std::string>> script;

    bool logFrames = true;       // one line per frame on standard output
    bool announce = false;       // print the "listening on" line when listening starts
};

// Reads a script file ({"msg_id": [reply, ...], ...}) into options.script.
// Returns false and fills error when the file cannot be read or has another shape.
bool load_script_file(const std::string& path, EmulatorOptions& options, std::string& error);

// Parses the command line (without argv[0]) into options. Returns false and fills
// error on an unknown flag or a bad value. exitOnEof receives --exit-on-eof.
bool parse_command_line(const std::vector<std::string>& args, EmulatorOptions& options,
                        bool& exitOnEof, std::string& error);

}  // namespace veltor_emulator

#endif
