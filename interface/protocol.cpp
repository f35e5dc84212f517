// Device message texts: request builders, reply member readers and the masking
// of secrets in printed frames.
#include "protocol.h"

#include <cctype>
#include <climits>
#include <memory>

#include "message_keys.h"

namespace veltor_protocol {
namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Holds null when cJSON_CreateObject fails. Every helper below checks for that, so a failed
// allocation ends as an empty string from print instead of a crash.
json_ptr new_object() { return json_ptr(cJSON_CreateObject(), &cJSON_Delete); }

// Formatted text of the tree; the tree and the printed buffer are both released.
std::string print(const json_ptr& root) {
    if (!root) return std::string();
    // cJSON_Print gives formatted text with line breaks and indentation. The buffer is released
    // with cJSON_free to match cJSON's allocator.
    char* text = cJSON_Print(root.get());
    if (!text) return std::string();
    std::string result(text);
    cJSON_free(text);
    return result;
}

void add_string(const json_ptr& root, const char* name, const std::string& value) {
    // cJSON copies the value, so the std::string may go away after the call.
    if (root) cJSON_AddStringToObject(root.get(), name, value.c_str());
}

void add_number(const json_ptr& root, const char* name, double value) {
    if (root) cJSON_AddNumberToObject(root.get(), name, value);
}

// The caller's JSON text as a value; text that does not parse is left out.
void add_parsed(const json_ptr& root, const char* name, const std::string& json_text) {
    if (!root) return;
    // On success the parsed tree passes to root and is freed with it. Text such as "[1,2" gives
    // null, so no member is added and the request goes out without it.
    cJSON* value = cJSON_Parse(json_text.c_str());
    if (value) cJSON_AddItemToObject(root.get(), name, value);
}

}  // namespace

// Reuses the push-task record, so the result is {"msg_id":"heartbeat","session_id":...} in
// formatted text.
std::string heartbeat(const std::string& session_id) {
    const msg_push_task_request_key key;
    json_ptr root = new_object();
    add_string(root, "msg_id", key.heartbeat);
    add_string(root, key.session_id, session_id);
    return print(root);
}

std::string user_login_request(const std::string& account, const std::string& password,
                               const std::string& session_id) {
    const msg_user_login_request key;
    json_ptr root = new_object();
    add_string(root, "msg_id", key.msg_id);
    add_string(root, key.account, account);
    add_string(root, key.password, password);
    if (!session_id.empty()) add_string(root, key.session_id, session_id);
    return print(root);
}

std::string user_logout_request(const std::string& session_id, const std::string& account) {
    const msg_user_logout_request key;
    json_ptr root = new_object();
    add_string(root, "msg_id", key.msg_id);
    add_string(root, key.session_id, session_id);
    add_string(root, key.account, account);
    return print(root);
}

std::string pull_task_request(const std::string& session_id, int page_index, const std::string& task_state) {
    const msg_pull_task_request key;
    json_ptr root = new_object();
    add_string(root, "msg_id", key.msg_id);
    add_string(root, key.session_id, session_id);
    add_number(root, key.page_index, page_index);
    add_string(root, key.task_state, task_state);
    return print(root);
}

std::string delete_task_request(const std::string& session_id, const std::string& task_id) {
    const msg_delete_task_request key;
    json_ptr root = new_object();
    add_string(root, key.session_id, session_id);  // the service expects it first here
    add_string(root, "msg_id", key.msg_id);
    add_string(root, key.task_id, task_id);
    return print(root);
}

std::string get_number_of_task_records_request(const std::string& session_id, const std::string& task_state) {
    const msg_get_number_of_task_records_request key;
    json_ptr root = new_object();
    add_string(root, "msg_id", key.msg_id);
    add_string(root, key.session_id, session_id);
    add_string(root, key.task_state, task_state);
    return print(root);
}

std::string get_task_queue_info_request(const std::string& session_id) {
    const msg_get_task_queue_info_request key;
    json_ptr root = new_object();
    add_string(root, "msg_id", key.msg_id);
    add_string(root, key.session_id, session_id);
    return print(root);
}

// task_id arrives already as text; task_qubits becomes a JSON number and the gates a parsed value.
std::string push_task_request(const std::string& session_id, const std::string& task_id,
                              const std::string& task_name, const std::string& task_description,
                              int task_qubits, const std::string& gates_json) {
    const msg_push_task_request_key key;
    json_ptr root = new_object();
    add_string(root, "msg_id", key.msg_id);
    add_string(root, key.session_id, session_id);
    add_string(root, key.task_id, task_id);
    add_string(root, key.task_name, task_name);
    add_string(root, key.task_description, task_description);
    add_number(root, key.task_qubits, task_qubits);
    add_parsed(root, key.task_gates, gates_json);
    return print(root);
}

// Names are spelled inline here. pulse_id is sent as text and every sampling setting as a JSON
// number.
std::string emit_pulse_request(const std::string& session_id, const std::string& pulse_id, int pps_flag,
                               int sample_frequence, int sample_points, int fft_points, int fft_from,
                               int fft_to, int channel, const std::string& pulse_json) {
    json_ptr root = new_object();
    add_string(root, "msg_id", "emit_pulse_request");
    add_string(root, "session_id", session_id);
    add_string(root, "pulse_id", pulse_id);
    add_number(root, "pps_flag", pps_flag);
    add_number(root, "sample_frequence", sample_frequence);
    add_number(root, "sample_points", sample_points);
    add_number(root, "fft_points", fft_points);
    add_number(root, "fft_from", fft_from);
    add_number(root, "fft_to", fft_to);
    add_number(root, "channel", channel);
    add_parsed(root, "pulse", pulse_json);
    return print(root);
}

std::string pull_single_task_request(const std::string& session_id, const std::string& account,
                                     const std::string& task_id) {
    const msg_pull_single_task_request key;
    json_ptr root = new_object();
    add_string(root, "msg_id", key.msg_id);
    add_string(root, key.session_id, session_id);
    add_string(root, key.account, account);
    add_string(root, key.task_id, task_id);
    return print(root);
}

// Same rule as veltor_reply::return_code, so both readers agree. A missing member, or one that is
// not a number, gives INT_MIN.
int read_code(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItem(object, name);
    if (!cJSON_IsNumber(item)) return INT_MIN;
    const double value = item->valuedouble;
    // Written so that NaN fails too.
    if (!(value > -2147483649.0 && value < 2147483648.0)) return INT_MIN;
    // Worked values: 3.9 gives 3, -0.7 gives 0 (which counts as success), and 3e9 fails the range
    // test.
    return static_cast<int>(value);  // truncates toward zero
}

// Returns a pointer into the tree, valid only while the tree lives. A missing member, or a member
// that is a number or null, gives nullptr.
const char* read_string(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItem(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

namespace {

// Index of the quote that closes the string opened at text[open], or text.size().
std::size_t string_end(const std::string& text, std::size_t open) {
    // A backslash skips itself and the next character, so an escaped quote never closes the
    // string. For the text "a\"b" opened at 0, the scan visits 1, 2 and 4 and returns the quote at
    // 5.
    std::size_t i = open + 1;
    while (i < text.size()) {
        if (text[i] == '\\') {
            i += 2;
        } else if (text[i] == '"') {
            return i;
        } else {
            ++i;
        }
    }
    return text.size();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The key as the parser would see it (escapes resolved, ASCII lower case), so
// that an escaped or upper-case spelling of a secret key is masked as well.
std::string normalised_key(const std::string& raw) {
    std::string key;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
            const char e = raw[++i];
            if (e == 'u' && i + 4 < raw.size()) {
                int code = 0;
                bool ok = true;
                for (std::size_t k = 1; k <= 4; ++k) {
                    const int h = hex_value(raw[i + k]);
                    if (h < 0) ok = false;
                    code = code * 16 + (h < 0 ? 0 : h);
                }
                if (ok && code < 128) {
                    c = static_cast<char>(code);
                    i += 4;
                } else {
                    c = '?';
                }
            } else {
                // Any other escape keeps the escaped character, so "\n" becomes 'n'.
                c = e;
            }
        }
        // Lower-casing makes "PASSWORD" match as well.
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

bool is_secret_key(const std::string& raw) {
    const std::string key = normalised_key(raw);
    return key == "password" || key == "session_id";
}

}  // namespace

// Copies text and replaces the string value after a "password" or "session_id" key with "***". It
// returns the part that corresponds to text[from..]. The scan always starts at 0, because whether
// a string is a key or a value depends on what came before.
std::string mask_secrets(const std::string& text, std::size_t from) {
    std::string out;
    out.reserve(text.size());
    // Where the output of text[from..] begins; a secret value that straddles from
    // is left out whole.
    std::size_t cut = from == 0 ? 0 : std::string::npos;
    bool last_string_is_secret_key = false;
    bool secret_value_expected = false;
    std::size_t i = 0;
    while (i < text.size()) {
        // Positions in out drift from those in text once a value is masked, so cut is recorded in
        // out's terms when the scan first reaches from.
        if (cut == std::string::npos && i >= from) cut = out.size();
        const char c = text[i];
        if (c == '"') {
            const std::size_t end = string_end(text, i);
            // The key's colon set this flag; the value's text, whatever its length, becomes the
            // fixed "***".
            if (secret_value_expected) {
                out += "\"***\"";
                secret_value_expected = false;
                last_string_is_secret_key = false;
                if (cut == std::string::npos && end >= from) cut = out.size();
            } else {
                // A plain string is copied unchanged, so a from inside it maps to the same offset.
                // With a string at 10 to 20, from 15 and out.size() 8, cut becomes 13.
                if (cut == std::string::npos && end >= from) cut = out.size() + (from - i);
                out.append(text, i, end + 1 - i);
                // Every string, key or value, updates this flag, but only a following ':' gives it
                // effect, and in valid JSON only keys are followed by one.
                last_string_is_secret_key = is_secret_key(text.substr(i + 1, end - i - 1));
            }
            i = end + 1;
            continue;
        }
        // Whitespace between key, colon and value keeps the flags, so "password" : "x" is masked
        // too; any other character clears them.
        if (c == ':') {
            secret_value_expected = last_string_is_secret_key;
            last_string_is_secret_key = false;
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            last_string_is_secret_key = false;
            secret_value_expected = false;
        }
        out += c;
        ++i;
    }
    // A from past the end leaves cut unset, and the result is empty.
    if (cut == std::string::npos || cut > out.size()) cut = out.size();
    return cut == 0 ? out : out.substr(cut);
}

}  // namespace veltor_protocol
