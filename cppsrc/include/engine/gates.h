// The gate catalogue: gate names and indexes, in-place kernels over a state vector,
// the measurement projection and the dispatch by index or name.
#pragma once

#include <string>

#include "engine/gate_matrices.h"
#include "engine/state_vector.h"

enum GATE_INDEX : int {
    GATE_INVALID = 0,
    GATE_I = 1,
    GATE_H = 2,
    GATE_X = 3,
    GATE_Y = 4,
    GATE_Z = 5,
    GATE_X90 = 6,
    GATE_Y90 = 7,
    GATE_Z90 = 8,
    GATE_RX = 9,
    GATE_RY = 10,
    GATE_RZ = 11,
    GATE_P = 12,
    GATE_S = 13,
    GATE_SD = 14,
    GATE_T = 15,
    GATE_TD = 16,
    GATE_CNOT = 17,
    GATE_YCON = 18,
    GATE_ZCON = 19,
    GATE_CCX = 20,
    GATE_MEASURE = 21
};

namespace gates {

// 1 to 21 for an exact (case-sensitive, untrimmed) catalogue name, else 0.
GATE_INDEX getGateIndex(const std::string& name);
// The catalogue name; "Invalid Gate" for 0 and every value outside 1..21.
std::string getGateName(GATE_INDEX index);

// Kernels. Bits are positions in the amplitude index (bit k has weight 2^k; qubit q
// of n is bit n-1-q). They change the state in place and return true.
// Arguments outside the domain are refused before any amplitude is touched:
// std::invalid_argument when the size is not a power of two (an empty state
// included) or two positions of one gate are equal, std::out_of_range when a
// position (or measured qubit) is not below the qubit count.
bool executeGateI(state_vector& state, unsigned long bit);
bool executeGateH(state_vector& state, unsigned long bit);
bool executeGateX(state_vector& state, unsigned long bit);
bool executeGateY(state_vector& state, unsigned long bit);
bool executeGateZ(state_vector& state, unsigned long bit);
bool executeGateX90(state_vector& state, unsigned long bit);
bool executeGateY90(state_vector& state, unsigned long bit);
bool executeGateZ90(state_vector& state, unsigned long bit);
bool executeGateS(state_vector& state, unsigned long bit);
bool executeGateSd(state_vector& state, unsigned long bit);
bool executeGateT(state_vector& state, unsigned long bit);
bool executeGateTd(state_vector& state, unsigned long bit);
// Angle in degrees.
bool executeGateXr(state_vector& state, unsigned long bit, double degrees);
bool executeGateYr(state_vector& state, unsigned long bit, double degrees);
bool executeGateZr(state_vector& state, unsigned long bit, double degrees);
bool executeGateP(state_vector& state, unsigned long bit, double degrees);
bool executeGateCNOT(state_vector& state, unsigned long control, unsigned long target);
bool executeGateYCON(state_vector& state, unsigned long control, unsigned long target);
bool executeGateZCON(state_vector& state, unsigned long control, unsigned long target);
bool executeGateCCX(state_vector& state, unsigned long control1, unsigned long control2,
                    unsigned long target);
// Projection for a measurement of QUBIT NUMBER q (bit n-1-q): flag true zeroes the
// amplitudes where q is 1 (keeps outcome 0), false those where q is 0. Not renormalised.
bool executeGateMeasure(state_vector& state, unsigned long qubit, bool flag);

// Dispatch. bits[0..2] as the gate reads them: first (target of one-qubit gates,
// control of two-qubit gates), second (target of two-qubit gates, second control of
// CCX), third (target of CCX). Returns true exactly when a gate was applied: the
// angle gates (Rx, Ry, Rz, P) only with an angle, never MEASURE or an unknown gate.
bool executeGate(state_vector& state, const unsigned long* bits, GATE_INDEX index);
bool executeGate(state_vector& state, const unsigned long* bits, GATE_INDEX index,
                 double degrees);
bool executeGate(state_vector& state, const unsigned long* bits, const std::string& name);
bool executeGate(state_vector& state, const unsigned long* bits, const std::string& name,
                 double degrees);

}  // namespace gates
