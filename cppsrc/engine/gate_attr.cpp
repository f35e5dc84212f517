// Rotation angles (degrees in, radians kept) and the gate matrices of the catalogue.
#include "engine/gate_attr.h"

#include <cmath>

#include "engine/gate_matrices.h"

namespace {
constexpr double kPi = 3.1415926532;  // the engine's ten-decimal pi
using cplx = std::complex<double>;
}  // namespace

gateAttr::gateAttr() : angle(0) {}

// Degrees become radians here, so after this constructor the stored angle is in radians: 90
// degrees gives kPi * 90 / 180 = kPi / 2, about 1.5708.
gateAttr::gateAttr(double degrees) : angle((kPi * degrees) / 180) {}

gateAttr::~gateAttr() = default;

// Takes radians, not degrees, and stores them unchanged, unlike the degree constructor; it returns
// true for any value.
bool gateAttr::setAngle(double radians) {
    angle = radians;
    return true;
}

double gateAttr::getAngle() const { return angle; }

// Builds the Rx rotation from half the stored angle, with cos(t) on the diagonal and -i sin(t) off
// it. At 180 degrees t is kPi / 2, so the diagonal is near 0 and both off-diagonal entries are
// near -i.
matrix<cplx> gateAttr::getGateXMatrix() const {
    const double t = angle / 2.0;
    matrix<cplx> m(2, 2);
    m[0][0] = cplx(std::cos(t), 0);
    m[0][1] = cplx(0, -std::sin(t));
    m[1][0] = m[0][1];
    m[1][1] = m[0][0];
    return m;
}

matrix<cplx> gateAttr::getGateYMatrix() const {
    const double t = angle / 2.0;
    matrix<cplx> m(2, 2);
    m[0][0] = cplx(std::cos(t), 0);
    m[0][1] = cplx(-std::sin(t), 0);
    // The lower-left entry is the negation of the upper-right one, +sin(t), so the matrix is [[cos
    // t, -sin t], [sin t, cos t]] with only real parts.
    m[1][0] = cplx(-m[0][1].real(), -m[0][1].imag());
    m[1][1] = m[0][0];
    return m;
}

// Only the diagonal is set, to e^(-it) and e^(it) with t half the angle; at 90 degrees these are
// e^(-i kPi/4) and e^(i kPi/4).
matrix<cplx> gateAttr::getGateZMatrix() const {
    const double t = angle / 2.0;
    matrix<cplx> m(2, 2);
    m[0][0] = std::exp(cplx(0, -1) * t);
    m[1][1] = std::exp(cplx(0, 1) * t);
    return m;
}

// The phase gate uses the whole angle, not half: the top-left entry is 1 and the bottom-right is
// e^(i angle), so 180 degrees puts about -1 there.
matrix<cplx> gateAttr::getGatePMatrix() const {
    matrix<cplx> m(2, 2);
    m[0][0] = 1;
    m[1][1] = std::exp(cplx(0, 1) * angle);
    return m;
}

namespace gates {

namespace {
constexpr double c = MATRIX_C;

// Sets each listed (row, column) pair to 1 and leaves the other entries as the gate_matrix
// constructor made them; a repeated pair sets the same entry again.
gate_matrix square(unsigned long size, std::initializer_list<std::pair<int, int>> ones) {
    gate_matrix m(size, size);
    for (const auto& rc : ones) m[rc.first][rc.second] = 1;
    return m;
}

// The four values are passed to gate_matrix in the order m00, m01, m10, m11.
gate_matrix two_by_two(cplx m00, cplx m01, cplx m10, cplx m11) {
    const cplx values[4] = {m00, m01, m10, m11};
    return gate_matrix(2, 2, values);
}
}  // namespace

gate_matrix getGateI() { return square(2, {{0, 0}, {1, 1}}); }
gate_matrix getGateH() { return two_by_two(c, c, c, -c); }
gate_matrix getGateX() { return square(2, {{0, 1}, {1, 0}}); }
gate_matrix getGateY() { return two_by_two(0, cplx(0, -1), cplx(0, 1), 0); }
gate_matrix getGateZ() { return two_by_two(1, 0, 0, -1); }
gate_matrix getGateX90() {
    return two_by_two(cplx(0.5, 0.5), cplx(0.5, -0.5), cplx(0.5, -0.5), cplx(0.5, 0.5));
}
// What the Y90 kernel does: (0.5 + 0.5i) * [[1, -1], [1, 1]].
gate_matrix getGateY90() {
    return two_by_two(cplx(0.5, 0.5), cplx(-0.5, -0.5), cplx(0.5, 0.5), cplx(0.5, 0.5));
}
// What the Z90 kernel does: diag(1, i).
gate_matrix getGateZ90() { return two_by_two(1, 0, 0, cplx(0, 1)); }
gate_matrix getGateS() { return two_by_two(1, 0, 0, cplx(0, 1)); }
gate_matrix getGateSd() { return two_by_two(1, 0, 0, cplx(0, -1)); }
gate_matrix getGateT() { return two_by_two(1, 0, 0, cplx(c, c)); }
gate_matrix getGateTd() { return two_by_two(1, 0, 0, cplx(c, -c)); }
// Rows 2 and 3, the two indexes whose high bit is set, exchange; rows 0 and 1 stay as they are.
gate_matrix getGateCNOT() { return square(4, {{0, 0}, {1, 1}, {2, 3}, {3, 2}}); }
gate_matrix getGateYCON() {
    gate_matrix m = square(4, {{0, 0}, {1, 1}, {3, 2}});
    // Row 2 takes -1 from column 3 while row 3 takes +1 from column 2, so the swap on the
    // high-bit-set rows carries one sign change.
    m[2][3] = -1;
    return m;
}
gate_matrix getGateZCON() {
    gate_matrix m = square(4, {{0, 0}, {1, 1}, {2, 2}});
    // Only index 3, where both bits are set, changes sign.
    m[3][3] = -1;
    return m;
}
gate_matrix getGateCCX() {
    // Indexes 0 to 5 map to themselves; 6 and 7, the two with both high bits set, swap.
    return square(8, {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 7}, {7, 6}});
}

// Each angle getter takes degrees and builds a temporary gateAttr, so the conversion to radians
// happens once, in its constructor.
gate_matrix getGateXr(double degrees) { return gateAttr(degrees).getGateXMatrix(); }
gate_matrix getGateYr(double degrees) { return gateAttr(degrees).getGateYMatrix(); }
gate_matrix getGateZr(double degrees) { return gateAttr(degrees).getGateZMatrix(); }
gate_matrix getGateP(double degrees) { return gateAttr(degrees).getGatePMatrix(); }

}  // namespace gates
