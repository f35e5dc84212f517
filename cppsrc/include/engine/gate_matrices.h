// Every catalogue gate as a complex matrix, in the same basis order as its kernel
// (two-qubit: 2*control + target; CCX: 4*control1 + 2*control2 + target).
#pragma once

#include <complex>

#include "engine/matrix.h"

namespace gates {

using gate_matrix = matrix<std::complex<double>>;

// 1/1.4142135624 in double precision: the same ten-digit root of 2 as the kernels.
constexpr double MATRIX_C = 0.707106781173095;

gate_matrix getGateI();
gate_matrix getGateH();
gate_matrix getGateX();
gate_matrix getGateY();
gate_matrix getGateZ();
gate_matrix getGateX90();
gate_matrix getGateY90();
gate_matrix getGateZ90();
gate_matrix getGateS();
gate_matrix getGateSd();
gate_matrix getGateT();
gate_matrix getGateTd();
gate_matrix getGateCNOT();  // 4x4
gate_matrix getGateYCON();  // 4x4
gate_matrix getGateZCON();  // 4x4
gate_matrix getGateCCX();   // 8x8

// Rotations, angle in degrees (see gateAttr).
gate_matrix getGateXr(double degrees);
gate_matrix getGateYr(double degrees);
gate_matrix getGateZr(double degrees);
gate_matrix getGateP(double degrees);

}  // namespace gates
