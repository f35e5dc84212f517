// Command line and script file of the device service emulator.
#include "emulator_options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace veltor_emulator {

namespace {

// Accepts the text only when strtol consumes every character and the result lies in [min, max]. A
// failure leaves value untouched. For example, "70000" against 65535 fails, and so do "12x" and
// "".
bool parse_int(const std::string& text, long min, long max, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol sets errno only on overflow and never clears it, so a stale ERANGE left by earlier
    // code would otherwise reject a valid number.
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || parsed < min || parsed > max) return false;
    value = parsed;
    return true;
}

}  // namespace

// Reads the whole file and parses it without exceptions, then merges each msg_id's replies into
// options.script. Entries are appended to any lists already there, so several --script flags pile
// up their replies. When an entry later in the file is not an array, the entries before it have
// already been merged before false is returned.
bool load_script_file(const std::string& path, EmulatorOptions& options, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read script file " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // The false argument makes a syntax error yield a discarded value instead of throwing, and the
    // next line checks for that.
    const nlohmann::ordered_json script = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (script.is_discarded() || !script.is_object()) {
        error = "script file " + path + " is not a JSON object";
        return false;
    }
    for (const auto& entry : script.items()) {
        if (!entry.value().is_array()) {
            error = "script entry \"" + entry.key() + "\" is not an array of replies";
            return false;
        }
        // operator[] creates the list the first time a msg_id is seen and otherwise appends to it,
        // so two files naming the same msg_id chain their replies.
        std::vector<std::string>& replies = options.script[entry.key()];
        for (const auto& reply : entry.value()) {
            // A string is sent exactly as written, so a script can send broken frames.
            replies.push_back(reply.is_string() ? reply.get<std::string>() : reply.dump());
        }
    }
    return true;
}

// Walks args left to right and stops at the first error, leaving options partly filled. A repeated
// scalar flag keeps its last value, while --account and --script add to what is already there.
bool parse_command_line(const std::vector<std::string>& args, EmulatorOptions& options,
                        bool& exitOnEof, std::string& error) {
    exitOnEof = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // Consumes the next argument by advancing i, so the loop's own ++i then moves past it;
        // ["--port", "0"] is handled in one iteration.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = flag + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        // A missing value keeps the "needs a value" message set by value; only text that fails
        // parse_int gets the "bad value" message.
        auto number = [&](long min, long max, long& out) {
            std::string text;
            if (!value(text)) return false;
            if (!parse_int(text, min, max, out)) {
                error = flag + ": bad value \"" + text + "\"";
                return false;
            }
            return true;
        };
        long n = 0;
        std::string text;
        if (flag == "--port") {
            if (!number(0, 65535, n)) return false;
            options.port = static_cast<unsigned short>(n);
        } else if (flag == "--account") {
            if (!value(text)) return false;
            // The split is at the first colon, so "op:a:b" gives user "op" and password "a:b". An
            // empty password ("op:") is allowed, but an empty user is not.
            const std::size_t colon = text.find(':');
            if (colon == std::string::npos || colon == 0) {
                error = "--account needs USER:PASSWORD";
                return false;
            }
            options.accounts.emplace_back(text.substr(0, colon), text.substr(colon + 1));
        } else if (flag == "--refuse-login") {
            options.refuseLogin = true;
        } else if (flag == "--no-login-reply") {
            options.noLoginReply = true;
        } else if (flag == "--login-delay-ms") {
            if (!number(0, INT_MAX, n)) return false;
            options.loginDelayMs = static_cast<int>(n);
        } else if (flag == "--task-state") {
            if (!value(text)) return false;
            if (text != "S" && text != "F") {
                error = "--task-state takes S or F";
                return false;
            }
            options.taskState = text;
        } else if (flag == "--task-delay-ms") {
            if (!number(0, INT_MAX, n)) return false;
            options.taskDelayMs = static_cast<int>(n);
        } else if (flag == "--push-state") {
            // Any int is accepted, including negative values; only zero means "no device error".
            if (!number(INT_MIN, INT_MAX, n)) return false;
            options.pushState = static_cast<int>(n);
        } else if (flag == "--drop-during-task") {
            options.dropDuringTask = true;
        } else if (flag == "--close-code") {
            // The close code must lie between 1000 and 4999; 999 or 5000 is reported as a bad
            // value.
            if (!number(1000, 4999, n)) return false;
            options.closeCode = static_cast<int>(n);
        } else if (flag == "--binary-frame") {
            options.binaryFrame = true;
        } else if (flag == "--malformed-frame") {
            options.malformedFrame = true;
        } else if (flag == "--other-task-post") {
            if (!value(text)) return false;
            if (text != "S" && text != "F") {
                error = "--other-task-post takes S or F";
                return false;
            }
            options.otherTaskPost = text;
        } else if (flag == "--empty-session-id") {
            options.emptySessionId = true;
        } else if (flag == "--pull-result") {
            options.pullResult = true;
        } else if (flag == "--close-during-task") {
            if (!number(1000, 4999, n)) return false;
            options.closeDuringTask = static_cast<int>(n);
        } else if (flag == "--script") {
            // load_script_file runs only when a value is present, and whichever of the two fails
            // fills error.
            if (!value(text) || !load_script_file(text, options, error)) return false;
        } else if (flag == "--exit-on-eof") {
            exitOnEof = true;
        } else if (flag == "--quiet") {
            options.logFrames = false;
        } else {
            error = "unknown option " + flag;
            return false;
        }
    }
    return true;
}

}  // namespace veltor_emulator
