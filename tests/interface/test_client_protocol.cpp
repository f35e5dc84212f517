// Request texts of the device protocol (exact members, order and formatting),
// reply member reading and the masking of secrets in printed frames.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "testing/session_access.h"

namespace vp = veltor_protocol;

namespace {

struct FrameCase {
    const char* name;
    std::string actual;
    const char* expected;
};

// Names each parameterised case by its own label, so gtest prints that label instead of dumping
// the whole struct.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class RequestFrames : public ::testing::TestWithParam<FrameCase> {};

// Compares whole frames byte for byte, so member order, tab indentation, key spacing and escaping
// all count, not just the member values.
TEST_P(RequestFrames, MatchExactly) { EXPECT_EQ(GetParam().actual, GetParam().expected); }

// The last lambda turns each case label into the test name, so labels must stay unique and contain
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    AllRequests, RequestFrames,
    ::testing::Values(
        FrameCase{"heartbeat", vp::heartbeat("s-1"),
                  "{\n\t\"msg_id\":\t\"heartbeat\",\n\t\"session_id\":\t\"s-1\"\n}"},
        FrameCase{"heartbeat_without_session", vp::heartbeat(""),
                  "{\n\t\"msg_id\":\t\"heartbeat\",\n\t\"session_id\":\t\"\"\n}"},
        FrameCase{"login_first", vp::user_login_request("alice", "pw", ""),
                  "{\n\t\"msg_id\":\t\"user_login_request\",\n\t\"account\":\t\"alice\",\n"
                  "\t\"password\":\t\"pw\"\n}"},
        FrameCase{"login_resumed", vp::user_login_request("alice", "pw", "s-9"),
                  "{\n\t\"msg_id\":\t\"user_login_request\",\n\t\"account\":\t\"alice\",\n"
                  "\t\"password\":\t\"pw\",\n\t\"session_id\":\t\"s-9\"\n}"},
        FrameCase{"logout", vp::user_logout_request("s-1", "bob"),
                  "{\n\t\"msg_id\":\t\"user_logout_request\",\n\t\"session_id\":\t\"s-1\",\n"
                  "\t\"account\":\t\"bob\"\n}"},
        FrameCase{"pull_tasks", vp::pull_task_request("", 3, "S"),
                  "{\n\t\"msg_id\":\t\"pull_task_request\",\n\t\"session_id\":\t\"\",\n"
                  "\t\"page_index\":\t3,\n\t\"task_state\":\t\"S\"\n}"},
        FrameCase{"delete_starts_with_session", vp::delete_task_request("s-1", "1700000000"),
                  "{\n\t\"session_id\":\t\"s-1\",\n\t\"msg_id\":\t\"delete_task_request\",\n"
                  "\t\"task_id\":\t\"1700000000\"\n}"},
        FrameCase{"number_of_records", vp::get_number_of_task_records_request("s-1", "W"),
                  "{\n\t\"msg_id\":\t\"get_number_of_task_records_request\",\n\t\"session_id\":\t\"s-1\",\n"
                  "\t\"task_state\":\t\"W\"\n}"},
        FrameCase{"queue_info", vp::get_task_queue_info_request("s-1"),
                  "{\n\t\"msg_id\":\t\"get_task_queue_info_request\",\n\t\"session_id\":\t\"s-1\"\n}"},
        FrameCase{"push_task_gates_parsed",
                  vp::push_task_request("s-1", "42", "taskX", "desc", 2,
                                        "{\"gates\":[{\"name\":\"H\",\"qubits\":[0,1]}],  \"measures\":[1,0]}"),
                  "{\n\t\"msg_id\":\t\"push_task_request\",\n\t\"session_id\":\t\"s-1\",\n"
                  "\t\"task_id\":\t\"42\",\n\t\"task_name\":\t\"taskX\",\n\t\"task_description\":\t\"desc\",\n"
                  "\t\"task_qubits\":\t2,\n\t\"task_gates\":\t{\n\t\t\"gates\":\t[{\n"
                  "\t\t\t\t\"name\":\t\"H\",\n\t\t\t\t\"qubits\":\t[0, 1]\n\t\t\t}],\n"
                  "\t\t\"measures\":\t[1, 0]\n\t}\n}"},
        FrameCase{"push_task_gates_not_json", vp::push_task_request("", "42", "n", "d", 1, "not json"),
                  "{\n\t\"msg_id\":\t\"push_task_request\",\n\t\"session_id\":\t\"\",\n"
                  "\t\"task_id\":\t\"42\",\n\t\"task_name\":\t\"n\",\n\t\"task_description\":\t\"d\",\n"
                  "\t\"task_qubits\":\t1\n}"},
        FrameCase{"emit_pulse", vp::emit_pulse_request("s-1", "77", 1, 2, 3, 4, 5, 6, 7, "[1.5, 2]"),
                  "{\n\t\"msg_id\":\t\"emit_pulse_request\",\n\t\"session_id\":\t\"s-1\",\n"
                  "\t\"pulse_id\":\t\"77\",\n\t\"pps_flag\":\t1,\n\t\"sample_frequence\":\t2,\n"
                  "\t\"sample_points\":\t3,\n\t\"fft_points\":\t4,\n\t\"fft_from\":\t5,\n\t\"fft_to\":\t6,\n"
                  "\t\"channel\":\t7,\n\t\"pulse\":\t[1.5, 2]\n}"},
        FrameCase{"emit_pulse_not_json", vp::emit_pulse_request("", "77", 0, 0, 0, 0, 0, 0, -1, "{oops"),
                  "{\n\t\"msg_id\":\t\"emit_pulse_request\",\n\t\"session_id\":\t\"\",\n"
                  "\t\"pulse_id\":\t\"77\",\n\t\"pps_flag\":\t0,\n\t\"sample_frequence\":\t0,\n"
                  "\t\"sample_points\":\t0,\n\t\"fft_points\":\t0,\n\t\"fft_from\":\t0,\n\t\"fft_to\":\t0,\n"
                  "\t\"channel\":\t-1\n}"},
        FrameCase{"pull_single_task", vp::pull_single_task_request("s-1", "alice", "1700000001"),
                  "{\n\t\"msg_id\":\t\"pull_single_task_request\",\n\t\"session_id\":\t\"s-1\",\n"
                  "\t\"account\":\t\"alice\",\n\t\"task_id\":\t\"1700000001\"\n}"},
        FrameCase{"strings_are_escaped", vp::user_logout_request("a\"b", "line\nbreak"),
                  "{\n\t\"msg_id\":\t\"user_logout_request\",\n\t\"session_id\":\t\"a\\\"b\",\n"
                  "\t\"account\":\t\"line\\nbreak\"\n}"}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

struct CodeCase {
    const char* json;
    int expected;
};

// INT_MIN is both the failure result and a real value, so -2147483648 cannot be told apart from a
// missing or non-numeric member.
TEST(ReadCode, TruncatesTowardZeroAndFailsOutsideInt32) {
    const CodeCase cases[] = {
        {"{\"return_code\":0}", 0},
        {"{\"return_code\":3}", 3},
        {"{\"return_code\":0.9}", 0},
        {"{\"return_code\":-0.9}", 0},
        {"{\"return_code\":-7.5}", -7},
        {"{\"RETURN_CODE\":5}", 5},  // names match without regard to case
        {"{\"return_code\":2147483647}", INT_MAX},
        {"{\"return_code\":2147483648}", INT_MIN},
        {"{\"return_code\":-2147483648}", INT_MIN},
        {"{\"return_code\":-2147483649}", INT_MIN},
        {"{\"return_code\":1e300}", INT_MIN},
        {"{\"return_code\":\"0\"}", INT_MIN},
        {"{\"return_code\":null}", INT_MIN},
        {"{\"return_code\":true}", INT_MIN},
        {"{}", INT_MIN},
        {"[0]", INT_MIN},
    };
    for (const CodeCase& c : cases) {
        cJSON* root = cJSON_Parse(c.json);
        // ASSERT stops the loop at the first case that does not parse, so no null root ever
        // reaches read_code through this path.
        ASSERT_NE(root, nullptr) << c.json;
        EXPECT_EQ(vp::read_code(root, "return_code"), c.expected) << c.json;
        cJSON_Delete(root);
    }
    // A null root is accepted and yields the failure value instead of crashing.
    EXPECT_EQ(vp::read_code(nullptr, "return_code"), INT_MIN);
}

TEST(ReadString, OnlyJsonStringsCount) {
    // The input deliberately repeats the member "a" to show which duplicate is read.
    cJSON* root = cJSON_Parse("{\"a\":\"x\",\"b\":1,\"c\":null,\"d\":[\"y\"],\"a\":\"second\"}");
    ASSERT_NE(root, nullptr);
    ASSERT_NE(vp::read_string(root, "a"), nullptr);
    EXPECT_STREQ(vp::read_string(root, "a"), "x");  // the first matching member counts
    // Lookup ignores case, so "A" finds the member "a".
    EXPECT_STREQ(vp::read_string(root, "A"), "x");
    // Members that exist but hold a number, null or array give nullptr, exactly like a missing
    // member.
    EXPECT_EQ(vp::read_string(root, "b"), nullptr);
    EXPECT_EQ(vp::read_string(root, "c"), nullptr);
    EXPECT_EQ(vp::read_string(root, "d"), nullptr);
    EXPECT_EQ(vp::read_string(root, "missing"), nullptr);
    cJSON_Delete(root);
}

TEST(MaskSecrets, ReplacesPasswordAndSessionValuesOnly) {
    const struct {
        // Each case pairs an input text with the exact text expected after masking.
        std::string in;
        std::string out;
    } cases[] = {
        {vp::user_login_request("alice", "hunter2", "s-9"),
         "{\n\t\"msg_id\":\t\"user_login_request\",\n\t\"account\":\t\"alice\",\n"
         "\t\"password\":\t\"***\",\n\t\"session_id\":\t\"***\"\n}"},
        {"{\"session_id\":\"\"}", "{\"session_id\":\"***\"}"},
        {"{\"password\" : \"a\\\"b\",\"x\":\"password\"}", "{\"password\" : \"***\",\"x\":\"password\"}"},
        {"{\"PassWord\":\"p\",\"pass\\u0077ord\":\"q\"}", "{\"PassWord\":\"***\",\"pass\\u0077ord\":\"***\"}"},
        {"{\"inner\":{\"session_id\":\"deep\"},\"list\":[\"password\",\"kept\"]}",
         "{\"inner\":{\"session_id\":\"***\"},\"list\":[\"password\",\"kept\"]}"},
        {"{\"password\":12,\"account\":\"password\"}", "{\"password\":12,\"account\":\"password\"}"},
        {"not json \"password\":\"leak", "not json \"password\":\"***\""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(vp::mask_secrets(c.in), c.out) << c.in;
}

// The tail of a text from a position, masked as within the whole text: the key
// may lie before the position and its value after it.
TEST(MaskSecrets, TailFromAPositionKeepsTheMaskOfTheWholeText) {
    // Keys sit before their values, so a start position can fall after a key but before or inside
    // its secret.
    const std::string text = "{\"password\": \"hunter2\", \"a\": \"bc\", \"session_id\": \"s1\"}";
    const struct {
        std::size_t from;
        std::string out;
    } cases[] = {
        {0, "{\"password\": \"***\", \"a\": \"bc\", \"session_id\": \"***\"}"},
        {text.find(':'), ": \"***\", \"a\": \"bc\", \"session_id\": \"***\"}"},
        {text.find("hunter2"), ", \"a\": \"bc\", \"session_id\": \"***\"}"},     // inside the secret: left out
        {text.find("bc") + 1, "c\", \"session_id\": \"***\"}"},                     // inside a plain string
        {text.find("\"s1\""), "\"***\"}"},
        {text.size(), ""},
        {text.size() + 5, ""},
    };
    // Positions at or past the end, including size plus 5, give an empty result rather than
    // throwing.
    for (const auto& c : cases) EXPECT_EQ(vp::mask_secrets(text, c.from), c.out) << c.from;
}

}  // namespace
