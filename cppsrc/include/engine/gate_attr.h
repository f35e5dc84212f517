// Rotation angle of a one-qubit gate and the angle-dependent 2x2 matrices built
// from it (Rx, Ry, Rz, P). This is where degrees become radians.
#pragma once

#include <complex>

#include "engine/matrix.h"

class gateAttr {
public:
    gateAttr();
    // From degrees: angle = (3.1415926532 * degrees) / 180.
    explicit gateAttr(double degrees);
    ~gateAttr();

    // Takes radians as they are; always true.
    bool setAngle(double radians);
    double getAngle() const;

    // With t = angle / 2: [[cos t, -i sin t], [-i sin t, cos t]].
    matrix<std::complex<double>> getGateXMatrix() const;
    // With t = angle / 2: [[cos t, -sin t], [sin t, cos t]].
    matrix<std::complex<double>> getGateYMatrix() const;
    // With t = angle / 2: diag(exp(-i t), exp(i t)).
    matrix<std::complex<double>> getGateZMatrix() const;
    // diag(1, exp(i angle)) with the whole angle.
    matrix<std::complex<double>> getGatePMatrix() const;

private:
    double angle;  // radians
};
