// The emulated device's execution of pulse programs on the engine: outcome
// probabilities of known circuits (qubit 0 is the most significant index bit),
// measurement in the middle of a program, and the programs it refuses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pulse_program.h"

namespace {

using veltor_emulator::run_pulse_program;
using json = nlohmann::ordered_json;

// A pulse record as the NMR backend writes it.
json pulse(const char* type, int target, int control = -1, int control2 = -1, double angle = 0) {
    // Every field of the record is always written, with -1 for an unused control and zero delay
    // and timeslot, so each case hands the engine a complete record and only the type, target,
    // controls and angle differ between cases.
    return json{{"angle", angle}, {"controlQubit", control}, {"controlQubit2", control2},
                {"delay", 0},     {"qubitIndex", target},    {"timeslot", 0},
                {"type", type}};
}

// One run of the engine: `expected` lists 2^qubits probabilities by index, so with two qubits an X
// on qubit 0 gives binary 10, index 2, and an X on qubit 1 gives binary 01, index 1.
struct ProgramCase {
    const char* name;
    int qubits;
    std::vector<json> gates;
    std::vector<double> expected;
};
// Lets gtest print a failing case by its name rather than as raw bytes of the struct.
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class EmulatorProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(EmulatorProgram, Probabilities) {
    const ProgramCase& c = GetParam();
    // Only the gates array varies; `measures` is always empty here, so any measurement comes from
    // a MEASURE pulse among the gates.
    json program = {{"gates", c.gates}, {"measures", json::array()}};
    std::vector<double> probabilities;
    std::string error;
    // A refused program stops the test here, with the engine's reason appended, before the sizes
    // are compared.
    ASSERT_TRUE(run_pulse_program(program, c.qubits, probabilities, error)) << error;
    // The output holds one entry per basis state: zero qubits gives a single entry of 1, three
    // qubits give eight.
    ASSERT_EQ(probabilities.size(), c.expected.size());
    // The tolerance absorbs rounding in values such as (1/√2)² = 0.5.
    for (std::size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_NEAR(probabilities[i], c.expected[i], 1e-9) << "index " << i;
}

// Bell, traced: H on qubit 0 gives equal weight to 00 and 10, then the CNOT (target 1, control 0)
// turns 10 into 11, so indices 0 and 3 get 0.5 each. Angles are in degrees: Ry by 90 gives
// cos²(45°) = 0.5 on each outcome, and Rx by 180 moves all weight to index 1.
const ProgramCase kPrograms[] = {
    {"NoQubits", 0, {}, {1}},
    {"EmptyProgram", 2, {}, {1, 0, 0, 0}},
    {"XOnQubit0SetsTheHighBit", 2, {pulse("X", 0)}, {0, 0, 1, 0}},
    {"XOnQubit1SetsTheLowBit", 2, {pulse("X", 1)}, {0, 1, 0, 0}},
    {"Bell", 2, {pulse("H", 0), pulse("CNOT", 1, 0)}, {0.5, 0, 0, 0.5}},
    {"ControlIsTheFirstOperand", 2, {pulse("X", 1), pulse("CNOT", 0, 1)}, {0, 0, 0, 1}},
    {"Toffoli", 3, {pulse("X", 0), pulse("X", 1), pulse("CCX", 2, 0, 1)}, {0, 0, 0, 0, 0, 0, 0, 1}},
    {"RyQuarterTurnInDegrees", 1, {pulse("Ry", 0, -1, -1, 90)}, {0.5, 0.5}},
    {"RxHalfTurnInDegrees", 1, {pulse("Rx", 0, -1, -1, 180)}, {0, 1}},
    {"FinalMeasureChangesNothing", 2, {pulse("H", 1), pulse("MEASURE", 1)}, {0.5, 0.5, 0, 0}},
    // Measuring between two H gates destroys the interference that would bring
    // the qubit back to 0.
    {"MeasureInTheMiddleMixes", 1, {pulse("H", 0), pulse("MEASURE", 0), pulse("H", 0)}, {0.5, 0.5}},
    {"InterferenceWithoutMeasure", 1, {pulse("H", 0), pulse("H", 0)}, {1, 0}},
};

// Test names come from each case's name, so the names must be unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Programs, EmulatorProgram, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

// `errorPart` is a substring that must appear in the engine's error text, so the exact wording
// around it may change.
struct RefusedCase {
    const char* name;
    int qubits;
    json program;
    const char* errorPart;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class EmulatorRefusedProgram : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(EmulatorRefusedProgram, FailsWithAReason) {
    const RefusedCase& c = GetParam();
    // The output starts non-empty, so the test can check that a refusal clears it rather than
    // leaving stale values.
    std::vector<double> probabilities{9.0};
    std::string error;
    EXPECT_FALSE(run_pulse_program(c.program, c.qubits, probabilities, error));
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    EXPECT_TRUE(probabilities.empty());
}

// These cover register bounds, both ends (2 on a two-qubit register and -1), operand counts per
// gate type, a second control given without the first, malformed records and top-level shapes,
// plus a 21-qubit register refused before any gate is read.
const RefusedCase kRefused[] = {
    {"QubitOutsideRegister", 2, {{"gates", {pulse("X", 2)}}}, "outside 0..1"},
    {"NegativeTarget", 2, {{"gates", {pulse("X", -1)}}}, "outside"},
    {"SameQubitTwice", 2, {{"gates", {pulse("CNOT", 1, 1)}}}, "twice"},
    {"UnknownType", 1, {{"gates", {pulse("Hadamard", 0)}}}, "not a pulse type"},
    {"TwoQubitGateWithoutControl", 2, {{"gates", {pulse("CNOT", 1)}}}, "needs 2 qubits"},
    {"OneQubitGateWithControl", 2, {{"gates", {pulse("H", 1, 0)}}}, "needs 1 qubits"},
    {"SecondControlWithoutFirst", 3, {{"gates", {pulse("CCX", 2, -1, 1)}}}, "second control"},
    {"TypeMissing", 1, {{"gates", {json{{"qubitIndex", 0}}}}}, "no \"type\""},
    {"FractionalQubit", 1, {{"gates", {json{{"type", "X"}, {"qubitIndex", 0.5}}}}}, "not an integer"},
    {"RecordNotAnObject", 1, {{"gates", {1}}}, "not an object"},
    {"NoGatesArray", 1, {{"measures", {1}}}, "no \"gates\""},
    {"NotAnObject", 1, json::array(), "not an object"},
    {"TooManyQubits", 21, {{"gates", json::array()}}, "task_qubits"},
};

// The case name doubles as the test name, so it must be unique and usable as an identifier.
INSTANTIATE_TEST_SUITE_P(Refused, EmulatorRefusedProgram, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
