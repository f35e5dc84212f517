// Device message texts: builders of every outgoing request (formatted as
// cJSON_Print writes them, members in the order the service expects), member
// readers for replies, and masking of secrets in printed frames.
#ifndef VELTOR_PROTOCOL_H
#define VELTOR_PROTOCOL_H

#include <string>

#include <cJSON.h>

namespace veltor_protocol {

std::string heartbeat(const std::string& session_id);
// "session_id" is added last, and only when session_id is not empty.
std::string user_login_request(const std::string& account, const std::string& password,
                               const std::string& session_id);
std::string user_logout_request(const std::string& session_id, const std::string& account);
std::string pull_task_request(const std::string& session_id, int page_index, const std::string& task_state);
std::string delete_task_request(const std::string& session_id, const std::string& task_id);
std::string get_number_of_task_records_request(const std::string& session_id, const std::string& task_state);
std::string get_task_queue_info_request(const std::string& session_id);
// gates_json is parsed and embedded as a JSON value; text that does not parse is left out.
std::string push_task_request(const std::string& session_id, const std::string& task_id,
                              const std::string& task_name, const std::string& task_description,
                              int task_qubits, const std::string& gates_json);
std::string emit_pulse_request(const std::string& session_id, const std::string& pulse_id, int pps_flag,
                               int sample_frequence, int sample_points, int fft_points, int fft_from,
                               int fft_to, int channel, const std::string& pulse_json);
std::string pull_single_task_request(const std::string& session_id, const std::string& account,
                                     const std::string& task_id);

// A code member as a 32-bit integer truncated toward zero; missing, not a number
// or out of range reads as INT_MIN, which counts as a failure.
int read_code(const cJSON* object, const char* name);
// The member's text when it is a JSON string, else null.
const char* read_string(const cJSON* object, const char* name);

// Copy of text with the string values of "password" and "session_id" members
// (any depth, any letter case) replaced by three asterisks. Works on any text,
// JSON or not, so that nothing secret is printed from a malformed frame either.
// With from > 0, only the part from text[from] on is returned, masked as it is
// within the whole text (a key before from still masks its value after it).
std::string mask_secrets(const std::string& text, std::size_t from = 0);

}  // namespace veltor_protocol

#endif
