// Rotation angles and the gate matrices, checked against their exact double values.
#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "engine/gate_attr.h"
#include "engine/gate_matrices.h"

namespace {

using cplx = std::complex<double>;
// The expected 1/sqrt(2) entry of H and T. expect_matrix compares exactly, so the gates must
// produce this exact double.
constexpr double c = 0.707106781173095;

// Asserts a square matrix of the wanted size first, which stops the test before any out-of-range
// indexing. It then compares every entry exactly with no tolerance, so any rounding change in the
// matrices shows up.
void expect_matrix(const gates::gate_matrix& m, const std::vector<std::vector<cplx>>& want) {
    ASSERT_EQ(m.getRowNum(), want.size());
    ASSERT_EQ(m.getColNum(), want.size());
    for (unsigned long i = 0; i < want.size(); ++i)
        for (unsigned long j = 0; j < want.size(); ++j)
            EXPECT_EQ(m[i][j], want[i][j]) << "entry [" << i << "][" << j << "]";
}

// The constructor takes degrees and computes (3.1415926532 * degrees) / 180, so 180 gives exactly
// 3.1415926532 and 90 gives half of it. The default angle is 0.
TEST(GateAttr, DegreesBecomeRadiansWithTheTenDecimalPi) {
    EXPECT_EQ(gateAttr(180).getAngle(), 3.1415926532);
    EXPECT_EQ(gateAttr(90).getAngle(), 1.5707963266);
    EXPECT_EQ(gateAttr(-1).getAngle(), (3.1415926532 * -1.0) / 180);
    EXPECT_EQ(gateAttr().getAngle(), 0.0);

    // The constructor converts from degrees, but setAngle stores its argument unchanged and
    // returns true.
    gateAttr attr(45);
    EXPECT_TRUE(attr.setAngle(2.0));  // the setter takes radians
    EXPECT_EQ(attr.getAngle(), 2.0);
}

// At angle 0 the X, Y and Z rotations and P are exactly the identity, with no rounding residue.
TEST(GateAttr, ZeroAngleGivesIdentityRotations) {
    const gateAttr zero;
    const std::vector<std::vector<cplx>> identity = {{1, 0}, {0, 1}};
    expect_matrix(zero.getGateXMatrix(), identity);
    expect_matrix(zero.getGateYMatrix(), identity);
    expect_matrix(zero.getGateZMatrix(), identity);
    expect_matrix(zero.getGatePMatrix(), identity);
}

// The free functions take degrees and the rotations use the half angle, so 90 degrees gives the
// cosine and sine of 45 degrees. Ry's off-diagonal signs flip with the sign of the angle.
TEST(GateAttr, RotationMatricesHaveTheirExactValues) {
    // cos and sin of 45 degrees differ in the last digits because pi is 3.1415926532.
    const double cos45 = 0.7071067812554539, sin45 = 0.7071067811176411;
    expect_matrix(gates::getGateXr(90), {{cos45, cplx(0, -sin45)}, {cplx(0, -sin45), cos45}});
    expect_matrix(gates::getGateYr(-90), {{cos45, sin45}, {-sin45, cos45}});
    expect_matrix(gates::getGateYr(90), {{cos45, -sin45}, {sin45, cos45}});
    // Rz(180) has imaginary parts -1 above and +1 below. The tiny real parts are the cosine of the
    // half angle, which is not exactly zero with this pi.
    expect_matrix(gates::getGateZr(180), {{cplx(1.9489660458081725e-10, -1), 0},
                                          {0, cplx(1.9489660458081725e-10, 1)}});
    // P keeps 1 in the top corner and puts a unit phase below: about -1 at 180 and about 1 at 360,
    // each with a small imaginary residue.
    expect_matrix(gates::getGateP(180), {{1, 0}, {0, cplx(-1, 3.897932091616345e-10)}});
    expect_matrix(gates::getGateP(360), {{1, 0}, {0, cplx(1, -7.79586418323269e-10)}});
    // The free functions are gateAttr's matrices.
    const gateAttr attr(33.5);
    // Builds the expected matrix entry by entry from gateAttr(33.5), so the free function must
    // match the class exactly at a non-round angle.
    expect_matrix(gates::getGateXr(33.5), {{attr.getGateXMatrix()[0][0], attr.getGateXMatrix()[0][1]},
                                           {attr.getGateXMatrix()[1][0], attr.getGateXMatrix()[1][1]}});
}

// One fixed gate: a name for the trace, its factory, and the rows it must produce.
struct FixedCase {
    const char* name;
    std::function<gates::gate_matrix()> make;
    std::vector<std::vector<cplx>> want;
};

TEST(GateMatrices, FixedMatricesHaveTheirEntries) {
    const cplx i(0, 1), f(0.5, 0.5), g(0.5, -0.5);
    // CCX is the identity on basis states 0 to 5 and swaps 6 and 7, the two states whose top two
    // bits are both set.
    std::vector<std::vector<cplx>> ccx(8, std::vector<cplx>(8, 0));
    for (int k = 0; k < 6; ++k) ccx[k][k] = 1;
    ccx[6][7] = 1;
    ccx[7][6] = 1;
    const FixedCase cases[] = {
        {"I", gates::getGateI, {{1, 0}, {0, 1}}},
        {"H", gates::getGateH, {{c, c}, {c, -c}}},
        {"X", gates::getGateX, {{0, 1}, {1, 0}}},
        {"Y", gates::getGateY, {{0, -i}, {i, 0}}},
        {"Z", gates::getGateZ, {{1, 0}, {0, -1}}},
        {"X90", gates::getGateX90, {{f, g}, {g, f}}},
        {"Y90", gates::getGateY90, {{f, -f}, {f, f}}},
        {"Z90", gates::getGateZ90, {{1, 0}, {0, i}}},
        {"S", gates::getGateS, {{1, 0}, {0, i}}},
        {"Sd", gates::getGateSd, {{1, 0}, {0, -i}}},
        {"T", gates::getGateT, {{1, 0}, {0, cplx(c, c)}}},
        {"Td", gates::getGateTd, {{1, 0}, {0, cplx(c, -c)}}},
        {"CNOT", gates::getGateCNOT, {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}}},
        {"YCON", gates::getGateYCON, {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, -1}, {0, 0, 1, 0}}},
        {"ZCON", gates::getGateZCON, {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, -1}}},
        {"CCX", gates::getGateCCX, ccx},
    };
    for (const FixedCase& fc : cases) {
        // Labels any failure inside expect_matrix with the gate's name.
        SCOPED_TRACE(fc.name);
        expect_matrix(fc.make(), fc.want);
    }
    // MATRIX_C must equal 1 / 1.4142135624 exactly.
    EXPECT_EQ(gates::MATRIX_C, 1 / 1.4142135624);
}

// getGateH returns its matrix by value, so writing to one result leaves the next call's entry at
// c.
TEST(GateMatrices, EachCallBuildsAFreshMatrix) {
    gates::gate_matrix h = gates::getGateH();
    h[0][0] = 5;
    EXPECT_EQ(gates::getGateH()[0][0], cplx(c, 0));
}

}  // namespace
