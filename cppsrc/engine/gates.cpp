// Gate names and indexes, and the dispatch from an index or name to a kernel.
#include "engine/gates.h"

namespace gates {

namespace {
// Names of indexes 1..21, in catalogue order.
const char* const kNames[] = {"I",  "H",  "X",  "Y",  "Z",  "X90", "Y90", "Z90", "Rx", "Ry",  "Rz",
                              "P",  "S",  "Sd", "T",  "Td", "CNOT", "YCON", "ZCON", "CCX",
                              "MEASURE"};
constexpr int kGateCount = 21;
}  // namespace

// This is a linear, case-sensitive search. Position i in kNames maps to index i + 1, so "I" gives
// 1 and "MEASURE" gives 21. Any string not in the table gives GATE_INVALID.
GATE_INDEX getGateIndex(const std::string& name) {
    for (int i = 0; i < kGateCount; ++i)
        if (name == kNames[i]) return static_cast<GATE_INDEX>(i + 1);
    return GATE_INVALID;
}

// This is the inverse of getGateIndex for 1 to 21. Every value outside that range yields the text
// "Invalid Gate".
std::string getGateName(GATE_INDEX index) {
    const int i = static_cast<int>(index);
    if (i < 1 || i > kGateCount) return "Invalid Gate";
    return kNames[i - 1];
}

// bits holds the positions the kernel reads. That is one entry for the single-qubit gates, two for
// CNOT, YCON and ZCON, and three for CCX, and the caller must supply at least that many. The
// kernel's result is returned as it is.
bool executeGate(state_vector& state, const unsigned long* bits, GATE_INDEX index) {
    switch (index) {
        case GATE_I: return executeGateI(state, bits[0]);
        case GATE_H: return executeGateH(state, bits[0]);
        case GATE_X: return executeGateX(state, bits[0]);
        case GATE_Y: return executeGateY(state, bits[0]);
        case GATE_Z: return executeGateZ(state, bits[0]);
        case GATE_X90: return executeGateX90(state, bits[0]);
        case GATE_Y90: return executeGateY90(state, bits[0]);
        case GATE_Z90: return executeGateZ90(state, bits[0]);
        case GATE_S: return executeGateS(state, bits[0]);
        case GATE_SD: return executeGateSd(state, bits[0]);
        case GATE_T: return executeGateT(state, bits[0]);
        case GATE_TD: return executeGateTd(state, bits[0]);
        case GATE_CNOT: return executeGateCNOT(state, bits[0], bits[1]);
        case GATE_YCON: return executeGateYCON(state, bits[0], bits[1]);
        case GATE_ZCON: return executeGateZCON(state, bits[0], bits[1]);
        case GATE_CCX: return executeGateCCX(state, bits[0], bits[1], bits[2]);
        default:
            // Invalid, MEASURE (the state manager measures) and the angle gates
            // without an angle: not applied.
            return false;
    }
}

// The four angle gates are tried first and receive degrees. Any other index falls through to the
// plain overload with the angle dropped, so H with 30 degrees applies plain H.
bool executeGate(state_vector& state, const unsigned long* bits, GATE_INDEX index,
                 double degrees) {
    switch (index) {
        case GATE_RX: return executeGateXr(state, bits[0], degrees);
        case GATE_RY: return executeGateYr(state, bits[0], degrees);
        case GATE_RZ: return executeGateZr(state, bits[0], degrees);
        case GATE_P: return executeGateP(state, bits[0], degrees);
        default: return executeGate(state, bits, index);
    }
}

// The name overloads resolve the name on every call, so an unknown name goes down the GATE_INVALID
// path.
bool executeGate(state_vector& state, const unsigned long* bits, const std::string& name) {
    return executeGate(state, bits, getGateIndex(name));
}

bool executeGate(state_vector& state, const unsigned long* bits, const std::string& name,
                 double degrees) {
    return executeGate(state, bits, getGateIndex(name), degrees);
}

}  // namespace gates
