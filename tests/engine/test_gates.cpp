// Gate catalogue: names, dispatch results, kernels against the gate matrices, the
// exact values the ten-digit constants give, refused arguments and the parallel walk.
#include <gtest/gtest.h>

#include <omp.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cpu_features.h"
#include "engine/gates.h"
#include "engine/parallel.h"
#include "engine/state_vector.h"
#include "failing_allocation.h"

namespace {

using cplx = std::complex<double>;
// The value a Hadamard gives a unit amplitude, as the Hadamard test below pins it. Tests compare
// against it with exact equality, so its digits must match the kernel's bits, not a rounded
// 1/sqrt(2).
constexpr double c = 0.707106781173095;

// Copies any brace list of amplitudes into a state_vector, so tests can write small states such as
// {1, 0} inline.
state_vector make_state(std::vector<cplx> values) {
    return state_vector(values.begin(), values.end());
}

// Deterministic pseudo-random amplitudes (not normalised; the kernels do not care).
state_vector random_state(std::size_t size, std::uint64_t seed) {
    state_vector s(size);
    // Multiplying by an odd constant spreads neighbouring seeds apart. The added 1 makes seed 0
    // start at x = 1, since an all-zero x would stay zero under the shifts.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    // Plain xor-shift steps on the shared x. Each call advances the stream, so equal seeds and
    // sizes always give the same amplitudes.
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Keeps the top 53 bits of x, which a double holds exactly, turns them into a fraction and
        // subtracts 0.5 so the values are centred on zero.
        return static_cast<double>(x >> 11) / 9007199254740992.0 - 0.5;
    };
    for (auto& a : s) {
        // The real part is drawn in its own statement. In cplx(next(), next()) the order of the
        // two calls is unspecified, so the amplitudes could differ between compilers.
        const double re = next();
        a = cplx(re, next());
    }
    return s;
}

// Compares raw bytes, not values. Two amplitudes are equal only if every bit matches, so 0.0 and
// -0.0 count as different here.
bool bit_identical(const state_vector& a, const state_vector& b) {
    if (a.size() != b.size()) return false;
    // Empty states skip memcmp, so no pointer from an empty state is ever handed to it.
    return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(cplx)) == 0;
}

// Dense reference: applies the matrix of a gate on `positions` (matrix index =
// bits at the positions, the first position most significant) to every amplitude.
state_vector apply_matrix(const state_vector& in, const gates::gate_matrix& m,
                          const std::vector<unsigned long>& positions) {
    // The reference loop reads only `in` and writes `out`, so no partially updated amplitude feeds
    // a later row.
    state_vector out(in.size());
    const std::size_t k = positions.size();
    for (std::size_t idx = 0; idx < in.size(); ++idx) {
        // For positions {2, 0} and idx = 5 (binary 101): row becomes 1, then 11 = 3, and cleared
        // becomes 0 once bits 2 and 0 are removed.
        std::size_t row = 0, cleared = idx;
        for (std::size_t p = 0; p < k; ++p) {
            row = (row << 1) | ((idx >> positions[p]) & 1);
            cleared &= ~(std::size_t(1) << positions[p]);
        }
        cplx sum = 0;
        // Each column is one assignment of the gate's bits. Its bit k-1-p goes to positions[p], so
        // col = 2 (binary 10) with positions {2, 0} sets bit 2 and gives source = cleared | 4.
        for (std::size_t col = 0; col < (std::size_t(1) << k); ++col) {
            std::size_t source = cleared;
            for (std::size_t p = 0; p < k; ++p)
                if ((col >> (k - 1 - p)) & 1) source |= std::size_t(1) << positions[p];
            // Row and column use the same most-significant-first order, so m[row][col] is exactly
            // the matrix entry linking this output to that input.
            sum += m[row][col] * in[source];
        }
        out[idx] = sum;
    }
    return out;
}

// ASSERT_EQ leaves only this helper on a size mismatch. That stops the loop from reading past the
// shorter vector, but the calling test goes on.
void expect_near(const state_vector& got, const state_vector& want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Real and imaginary parts are checked separately against the same absolute tolerance, and
        // the failing amplitude's index is reported.
        EXPECT_NEAR(got[i].real(), want[i].real(), tolerance) << "amplitude " << i;
        EXPECT_NEAR(got[i].imag(), want[i].imag(), tolerance) << "amplitude " << i;
    }
}

// Restores the kernels' vector width after a test switched it.
class WideVectorGuard {
public:
    // Captures the setting at construction. The destructor restores it even when an ASSERT ends
    // the test early, so later tests start from the machine's default.
    WideVectorGuard() : saved_(veltor::wide_vectors_enabled()) {}
    ~WideVectorGuard() { veltor::set_wide_vectors(saved_); }

private:
    bool saved_;
};

// ----------------------------------------------------------------------------------
// Names and indexes

TEST(GateCatalogue, NamesAndIndexesMatchBothWays) {
    // The array order follows the GATE_INDEX values 1 to 21, so names[i - 1] is the name of index
    // i.
    const char* names[] = {"I",  "H",  "X",  "Y",  "Z",  "X90",  "Y90",  "Z90",  "Rx", "Ry", "Rz",
                           "P",  "S",  "Sd", "T",  "Td", "CNOT", "YCON", "ZCON", "CCX", "MEASURE"};
    // Checks the mapping both ways and the round trip, so a name that maps to the wrong index
    // fails even if the name table alone looks right.
    for (int i = 1; i <= 21; ++i) {
        const GATE_INDEX index = static_cast<GATE_INDEX>(i);
        EXPECT_EQ(gates::getGateName(index), names[i - 1]);
        EXPECT_EQ(gates::getGateIndex(names[i - 1]), index);
        EXPECT_EQ(gates::getGateIndex(gates::getGateName(index)), index);
    }
    EXPECT_EQ(gates::getGateIndex("CNOT"), GATE_CNOT);
    EXPECT_EQ(gates::getGateIndex("MEASURE"), GATE_MEASURE);
    EXPECT_EQ(gates::getGateName(GATE_P), "P");
}

TEST(GateCatalogue, UnknownNamesAndIndexes) {
    // Lookup is exact. Lower case, leading or trailing spaces and near-miss spellings all give
    // GATE_INVALID, and so does the fallback name "Invalid Gate" itself.
    for (const char* name : {"", "h", "cnot", " H", "H ", "Measure", "Invalid Gate", "RX", "CX"})
        EXPECT_EQ(gates::getGateIndex(name), GATE_INVALID) << '"' << name << '"';
    // Indexes outside 1 to 21, negative ones included, all name "Invalid Gate" rather than
    // throwing.
    for (int i : {0, 22, -1, 1000})
        EXPECT_EQ(gates::getGateName(static_cast<GATE_INDEX>(i)), "Invalid Gate") << i;
}

// ----------------------------------------------------------------------------------
// Dispatch

TEST(GateDispatch, ResultTellsWhetherTheGateWasApplied) {
    // The one-qubit gates read only bits[0]: an absent qubit (65535) beyond it is fine.
    const unsigned long one[3] = {1, 65535, 65535};
    // Three distinct positions below 3, valid for the 8-amplitude state. The two-position gates
    // read only the first two entries.
    const unsigned long three[3] = {2, 0, 1};
    struct Case {
        int index;
        bool without_angle, with_angle;
    };
    // Reading the table: Rx, Ry, Rz and P (9 to 12) apply only with an angle. Index 0, MEASURE
    // (21) and anything outside the catalogue never apply. Every other gate applies with or
    // without an angle.
    const Case cases[] = {
        {0, false, false},  {1, true, true},    {2, true, true},    {3, true, true},
        {4, true, true},    {5, true, true},    {6, true, true},    {7, true, true},
        {8, true, true},    {9, false, true},   {10, false, true},  {11, false, true},
        {12, false, true},  {13, true, true},   {14, true, true},   {15, true, true},
        {16, true, true},   {17, true, true},   {18, true, true},   {19, true, true},
        {20, true, true},   {21, false, false}, {22, false, false}, {-1, false, false},
    };
    const state_vector start = random_state(8, 7);
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.index);
        const GATE_INDEX index = static_cast<GATE_INDEX>(cs.index);
        // Indexes 17 and up (CNOT, YCON, ZCON, CCX and the refused ones) get the three-position
        // array. Lower indexes get `one`, whose absent entries would throw if read.
        const unsigned long* bits = cs.index >= 17 ? three : one;
        for (bool with_angle : {false, true}) {
            state_vector s = start;
            // The angle 37.0 goes to every gate. For gates without an angle the result must match
            // the call without one.
            const bool applied = with_angle ? gates::executeGate(s, bits, index, 37.0)
                                            : gates::executeGate(s, bits, index);
            EXPECT_EQ(applied, with_angle ? cs.with_angle : cs.without_angle);
            // A gate that is not applied leaves the state as it was.
            if (!applied) {
                EXPECT_TRUE(bit_identical(s, start));
            }
            // By name the same thing happens.
            state_vector by_name = start;
            const std::string name = gates::getGateName(index);
            // Dispatch by name must give the same result and the same bits as dispatch by index,
            // including for refused gates. For those the name is "Invalid Gate", which also maps
            // to GATE_INVALID.
            EXPECT_EQ(with_angle ? gates::executeGate(by_name, bits, name, 37.0)
                                 : gates::executeGate(by_name, bits, name),
                      applied);
            EXPECT_TRUE(bit_identical(by_name, s));
        }
    }
    // The remaining calls share one state, so the final check shows that none of them changed it.
    state_vector s = start;
    // Gates that read no positions do not need the array.
    EXPECT_FALSE(gates::executeGate(s, nullptr, GATE_MEASURE));
    // Rx without an angle is refused before the null array is read, as are MEASURE and the invalid
    // index.
    EXPECT_FALSE(gates::executeGate(s, nullptr, GATE_RX));
    EXPECT_FALSE(gates::executeGate(s, nullptr, GATE_INVALID, 5.0));
    // A lower-case name is refused even with an angle. An unknown name is refused without one.
    EXPECT_FALSE(gates::executeGate(s, one, std::string("h"), 90.0));
    EXPECT_FALSE(gates::executeGate(s, one, std::string("NOPE")));
    EXPECT_TRUE(bit_identical(s, start));
}

TEST(GateDispatch, AngleGatesReceiveTheAngleAndOthersIgnoreIt) {
    const unsigned long bits[3] = {0, 65535, 65535};
    state_vector rx = make_state({1, 0});
    // Dispatch with an angle must give the same bits as calling the Rx kernel directly with that
    // angle.
    ASSERT_TRUE(gates::executeGate(rx, bits, GATE_RX, 90.0));
    state_vector direct = make_state({1, 0});
    gates::executeGateXr(direct, 0, 90.0);
    EXPECT_TRUE(bit_identical(rx, direct));
    // Exact bits of Rx(90) on (1, 0). The two magnitudes differ in their last digits because they
    // come from the ten-digit constants, not from an exact 45-degree half angle.
    EXPECT_EQ(rx[0], cplx(0.7071067812554539, 0));
    EXPECT_EQ(rx[1], cplx(0, -0.7071067811176411));

    // A rotation built without an angle carries -1 degree.
    state_vector minus_one = make_state({1, 0});
    // An explicit -1 degree by name must match the direct Rz kernel at -1, the value a rotation
    // built without an angle carries.
    ASSERT_TRUE(gates::executeGate(minus_one, bits, std::string("Rz"), -1.0));
    state_vector expected = make_state({1, 0});
    gates::executeGateZr(expected, 0, -1.0);
    EXPECT_TRUE(bit_identical(minus_one, expected));

    state_vector h = make_state({1, 0});
    // H given an angle ignores it and gives exactly the plain Hadamard values.
    ASSERT_TRUE(gates::executeGate(h, bits, std::string("H"), -1.0));
    EXPECT_EQ(h[0], cplx(c, 0));
    EXPECT_EQ(h[1], cplx(c, 0));
}

TEST(GateDispatch, MultiQubitGatesReadTheirBitsInOrder) {
    const state_vector start = random_state(16, 3);
    struct Case {
        GATE_INDEX index;
        unsigned long bits[3];
        std::function<void(state_vector&)> direct;
    };
    // The third entry is ignored by the two-position gates. CNOT {3, 1, 0} must act as control 3,
    // target 1, showing that bits are read in array order.
    const Case cases[] = {
        {GATE_CNOT, {3, 1, 0}, [](state_vector& s) { gates::executeGateCNOT(s, 3, 1); }},
        {GATE_YCON, {0, 2, 3}, [](state_vector& s) { gates::executeGateYCON(s, 0, 2); }},
        {GATE_ZCON, {1, 3, 0}, [](state_vector& s) { gates::executeGateZCON(s, 1, 3); }},
        {GATE_CCX, {3, 0, 2}, [](state_vector& s) { gates::executeGateCCX(s, 3, 0, 2); }},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(gates::getGateName(cs.index));
        state_vector via = start, direct = start;
        ASSERT_TRUE(gates::executeGate(via, cs.bits, cs.index));
        cs.direct(direct);
        EXPECT_TRUE(bit_identical(via, direct));
        // Requires the gate to have changed the random state, so equality with the direct call
        // cannot hold just because both did nothing.
        EXPECT_FALSE(bit_identical(via, start));
    }
}

// ----------------------------------------------------------------------------------
// Exact values of the ten-digit constants

TEST(GateKernels, HadamardUsesTheTenDigitRoot) {
    state_vector s = make_state({1, 0});
    ASSERT_TRUE(gates::executeGateH(s, 0));
    // One Hadamard on (1, 0) gives the constant exactly in both amplitudes.
    EXPECT_EQ(s[0], cplx(0.707106781173095, 0));
    EXPECT_EQ(s[1], cplx(0.707106781173095, 0));
    ASSERT_TRUE(gates::executeGateH(s, 0));
    // A second Hadamard does not return to exactly 1: two products of the ten-digit constant add
    // up to just below one, and the other amplitude cancels to exactly 0.
    EXPECT_EQ(s[0], cplx(0.9999999999619505, 0));
    EXPECT_EQ(s[1], cplx(0, 0));
}

TEST(GateKernels, RotationLeavesThePiResidue) {
    state_vector s = make_state({1, 0});
    ASSERT_TRUE(gates::executeGateXr(s, 0, 180));
    // Rx at 180 degrees leaves a residue of about 1.9e-10 where exact arithmetic gives 0. The
    // 90-degree half-angle cosine is computed from an approximated pi.
    EXPECT_EQ(s[0], cplx(1.9489660458081725e-10, 0));
    EXPECT_EQ(s[1], cplx(0, -1));

    state_vector p = make_state({0, 1});
    ASSERT_TRUE(gates::executeGateP(p, 0, 180));
    EXPECT_EQ(p[0], cplx(0, 0));
    // The phase at 180 degrees gives -1 with the same kind of residue, doubled, in the imaginary
    // part.
    EXPECT_EQ(p[1], cplx(-1, 3.897932091616345e-10));
}

TEST(GateKernels, OneQubitKernelsOnBasisStates) {
    // f and g are (1 + i)/2 and (1 - i)/2, the entries the X90 and Y90 kernels give for basis
    // states.
    const cplx i(0, 1), f(0.5, 0.5), g(0.5, -0.5);
    struct Case {
        const char* name;
        std::function<bool(state_vector&)> apply;
        cplx from0[2], from1[2];  // images of (1, 0) and of (0, 1)
    };
    const Case cases[] = {
        {"I", [](state_vector& s) { return gates::executeGateI(s, 0); }, {1, 0}, {0, 1}},
        {"X", [](state_vector& s) { return gates::executeGateX(s, 0); }, {0, 1}, {1, 0}},
        {"Y", [](state_vector& s) { return gates::executeGateY(s, 0); }, {0, i}, {-i, 0}},
        {"Z", [](state_vector& s) { return gates::executeGateZ(s, 0); }, {1, 0}, {0, -1}},
        {"X90", [](state_vector& s) { return gates::executeGateX90(s, 0); }, {f, g}, {g, f}},
        {"Y90", [](state_vector& s) { return gates::executeGateY90(s, 0); }, {f, f}, {-f, f}},
        {"Z90", [](state_vector& s) { return gates::executeGateZ90(s, 0); }, {1, 0}, {0, i}},
        {"S", [](state_vector& s) { return gates::executeGateS(s, 0); }, {1, 0}, {0, i}},
        {"Sd", [](state_vector& s) { return gates::executeGateSd(s, 0); }, {1, 0}, {0, -i}},
        {"T", [](state_vector& s) { return gates::executeGateT(s, 0); }, {1, 0}, {0, cplx(c, c)}},
        {"Td", [](state_vector& s) { return gates::executeGateTd(s, 0); }, {1, 0}, {0, cplx(c, -c)}},
        {"H", [](state_vector& s) { return gates::executeGateH(s, 0); }, {c, c}, {c, -c}},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        // Each kernel runs on both basis states. The two images are the columns of its matrix,
        // compared exactly.
        state_vector zero = make_state({1, 0}), one = make_state({0, 1});
        ASSERT_TRUE(cs.apply(zero));
        ASSERT_TRUE(cs.apply(one));
        EXPECT_EQ(zero[0], cs.from0[0]);
        EXPECT_EQ(zero[1], cs.from0[1]);
        EXPECT_EQ(one[0], cs.from1[0]);
        EXPECT_EQ(one[1], cs.from1[1]);
    }
}

TEST(GateKernels, ControlledGatesFollowTheirBitOrder) {
    // Two qubits, amplitude 1 at index 2 (bit 1 set).
    state_vector s = make_state({0, 0, 1, 0});
    // The argument order is (control, target). Control bit 1 is set at index 2, so the amplitude
    // moves across bit 0 to index 3.
    gates::executeGateCNOT(s, 1, 0);
    EXPECT_EQ(s[3], cplx(1, 0));
    EXPECT_EQ(s[2], cplx(0, 0));

    s = make_state({0, 0, 1, 0});
    gates::executeGateCNOT(s, 0, 1);  // control bit 0 is clear: nothing moves
    EXPECT_EQ(s[2], cplx(1, 0));
    EXPECT_EQ(s[3], cplx(0, 0));

    s = make_state({0, 0, 1, 0});
    // YCON moves the amplitude at index 2 to index 3 unchanged. Going the other way (index 3 to 2)
    // it is negated, so the two directions differ in sign.
    gates::executeGateYCON(s, 1, 0);
    EXPECT_EQ(s[3], cplx(1, 0));
    EXPECT_EQ(s[2], cplx(0, 0));
    s = make_state({0, 0, 0, 1});
    gates::executeGateYCON(s, 1, 0);
    EXPECT_EQ(s[2], cplx(-1, 0));
    EXPECT_EQ(s[3], cplx(0, 0));

    // ZCON is symmetric in its positions.
    state_vector a = random_state(8, 11), b = a;
    // The phase -1 lands where both bits are set, whatever order they are given in, so swapped
    // arguments give bit-identical states.
    gates::executeGateZCON(a, 0, 2);
    gates::executeGateZCON(b, 2, 0);
    EXPECT_TRUE(bit_identical(a, b));
}

TEST(GateKernels, ToffoliSwapsOnlyWhereBothControlsAreSet) {
    // Target below, between and above the controls, in every argument order.
    const unsigned long orders[][3] = {{1, 3, 0}, {3, 1, 0}, {0, 3, 2}, {3, 0, 2},
                                       {0, 1, 3}, {1, 0, 3}, {2, 0, 1}};
    const state_vector start = random_state(16, 5);
    for (const auto& o : orders) {
        SCOPED_TRACE(std::to_string(o[0]) + "," + std::to_string(o[1]) + "," + std::to_string(o[2]));
        state_vector s = start;
        ASSERT_TRUE(gates::executeGateCCX(s, o[0], o[1], o[2]));
        // For order {1, 3, 0} the mask is binary 1010 = 10. Index 10 then reads source 11, and
        // index 8 keeps its own amplitude.
        const std::size_t controls = (std::size_t(1) << o[0]) | (std::size_t(1) << o[1]);
        for (std::size_t idx = 0; idx < s.size(); ++idx) {
            const std::size_t source = (idx & controls) == controls ? idx ^ (std::size_t(1) << o[2]) : idx;
            EXPECT_EQ(s[idx], start[source]) << "amplitude " << idx;
        }
    }
}

TEST(GateKernels, MeasurementProjectionKeepsOneOutcome) {
    state_vector s = make_state({c, c});
    // The flag true keeps the amplitudes where the qubit is 0 and zeroes the others. False keeps
    // the qubit-1 half. Kept values are not rescaled.
    gates::executeGateMeasure(s, 0, true);
    EXPECT_EQ(s[0], cplx(c, 0));
    EXPECT_EQ(s[1], cplx(0, 0));
    s = make_state({c, c});
    gates::executeGateMeasure(s, 0, false);
    EXPECT_EQ(s[0], cplx(0, 0));
    EXPECT_EQ(s[1], cplx(c, 0));

    // On three qubits, qubit q is bit 2 - q; nothing is renormalised.
    const state_vector start = random_state(8, 9);
    for (unsigned long q = 0; q < 3; ++q) {
        for (bool flag : {true, false}) {
            state_vector p = start;
            ASSERT_TRUE(gates::executeGateMeasure(p, q, flag));
            for (std::size_t idx = 0; idx < 8; ++idx) {
                // For q = 0 the qubit is bit 2, so indexes 4 to 7 hold qubit value 1. For q = 2 it
                // is bit 0, the odd indexes.
                const bool qubit_is_one = (idx >> (2 - q)) & 1;
                // An amplitude is zeroed when the qubit's value equals the flag. Every other
                // amplitude must be exactly the start value.
                const cplx want = qubit_is_one == flag ? cplx(0, 0) : start[idx];
                EXPECT_EQ(p[idx], want) << "q " << q << " flag " << flag << " idx " << idx;
            }
        }
    }
}

// Each pair walk computes exactly the complex formulas of its gate (same operations,
// same order, so the same bits), with c = 1.4142135624 and f = 0.5 + 0.5i.
TEST(GateKernels, PairKernelsComputeTheirFormulasExactly) {
    // Ten-digit root two. H, T and Td divide by it, which is why their results match the constant
    // c exactly rather than 1/sqrt(2).
    const double root2 = 1.4142135624;
    const cplx i(0, 1), mi(0, -1), f(0.5, 0.5);
    using Formula = std::function<void(cplx&, cplx&)>;
    struct Case {
        const char* name;
        std::function<void(state_vector&, unsigned long)> kernel;
        Formula formula;  // (a0, a1) -> (new lo, new hi)
    };
    // The rotation matrices are built once, from the same angles the kernels receive. The
    // reference formulas then use exactly the entries the kernels compute.
    const gates::gate_matrix rx = gates::getGateXr(71.25), ry = gates::getGateYr(-200.5),
                             rz = gates::getGateZr(413.0), p = gates::getGateP(29.0);
    const Case cases[] = {
        {"H", [](state_vector& s, unsigned long k) { gates::executeGateH(s, k); },
         [=](cplx& a0, cplx& a1) { const cplx x = a0, y = a1; a0 = (x + y) / root2; a1 = (x - y) / root2; }},
        {"Y", [](state_vector& s, unsigned long k) { gates::executeGateY(s, k); },
         [=](cplx& a0, cplx& a1) { const cplx x = a0, y = a1; a0 = y * mi; a1 = x * i; }},
        {"Z", [](state_vector& s, unsigned long k) { gates::executeGateZ(s, k); },
         [=](cplx&, cplx& a1) { a1 = a1 * -1.0; }},
        {"X90", [](state_vector& s, unsigned long k) { gates::executeGateX90(s, k); },
         [=](cplx& a0, cplx& a1) { const cplx x = a0, y = a1; a0 = (x + y * mi) * f; a1 = (x * mi + y) * f; }},
        {"Y90", [](state_vector& s, unsigned long k) { gates::executeGateY90(s, k); },
         [=](cplx& a0, cplx& a1) { const cplx x = a0, y = a1; a0 = (x - y) * f; a1 = (x + y) * f; }},
        {"S", [](state_vector& s, unsigned long k) { gates::executeGateS(s, k); },
         [=](cplx&, cplx& a1) { a1 = a1 * i; }},
        {"Sd", [](state_vector& s, unsigned long k) { gates::executeGateSd(s, k); },
         [=](cplx&, cplx& a1) { a1 = a1 * mi; }},
        {"T", [](state_vector& s, unsigned long k) { gates::executeGateT(s, k); },
         [=](cplx&, cplx& a1) { a1 = a1 * (cplx(1, 1) / root2); }},
        {"Td", [](state_vector& s, unsigned long k) { gates::executeGateTd(s, k); },
         [=](cplx&, cplx& a1) { a1 = a1 * (cplx(1, -1) / root2); }},
        {"Rx", [](state_vector& s, unsigned long k) { gates::executeGateXr(s, k, 71.25); },
         [=](cplx& a0, cplx& a1) {
             const cplx x = a0, y = a1;
             // The operands are multiplied and added in matrix row order, the order the kernel
             // must follow for the bits to match exactly.
             a0 = x * rx[0][0] + y * rx[0][1];
             a1 = x * rx[1][0] + y * rx[1][1];
         }},
        {"Ry", [](state_vector& s, unsigned long k) { gates::executeGateYr(s, k, -200.5); },
         [=](cplx& a0, cplx& a1) {
             const cplx x = a0, y = a1;
             a0 = x * ry[0][0] + y * ry[0][1];
             a1 = x * ry[1][0] + y * ry[1][1];
         }},
        {"Rz", [](state_vector& s, unsigned long k) { gates::executeGateZr(s, k, 413.0); },
         [=](cplx& a0, cplx& a1) { a0 = a0 * rz[0][0]; a1 = a1 * rz[1][1]; }},
        {"P", [](state_vector& s, unsigned long k) { gates::executeGateP(s, k, 29.0); },
         [=](cplx&, cplx& a1) { a1 = a1 * p[1][1]; }},
    };
    // 64 amplitudes: long enough runs for the widest vector loops and their tails.
    const unsigned long n = 6;
    // 64 amplitudes cover every bit position 0 to 5 for the pair formulas below.
    const state_vector start = random_state(std::size_t(1) << n, 44);
    // Restores the vector width after the loop switches it off and on.
    WideVectorGuard guard;
    for (bool wide : {false, true}) {
        // On machines without wide vectors, asking for them leaves the baseline loops on. The
        // trace records which loops actually ran.
        veltor::set_wide_vectors(wide);
        for (const Case& cs : cases) {
            for (unsigned long k = 0; k < n; ++k) {
                SCOPED_TRACE(std::string(cs.name) + " bit " + std::to_string(k) +
                             (veltor::wide_vectors_enabled() ? " wide" : " baseline"));
                state_vector want = start;
                for (std::size_t lo = 0; lo < want.size(); ++lo)
                    if (((lo >> k) & 1) == 0) cs.formula(want[lo], want[lo | (std::size_t(1) << k)]);
                state_vector got = start;
                cs.kernel(got, k);
                // Exact equality, not a tolerance: any change in operation order inside a vector
                // loop shows up here.
                for (std::size_t idx = 0; idx < got.size(); ++idx) EXPECT_EQ(got[idx], want[idx]) << idx;
            }
        }
    }
}

// Every kernel, at every position (and pair / triple of positions), equals its
// matrix applied densely, up to rounding.
TEST(GateKernels, KernelsMatchTheirMatrices) {
    const unsigned long n = 4;
    // 16 amplitudes: every position and every ordered pair and triple of the four qubits is tried
    // against the dense reference.
    const state_vector start = random_state(std::size_t(1) << n, 21);
    struct One {
        const char* name;
        bool (*kernel)(state_vector&, unsigned long);
        gates::gate_matrix (*make)();
    };
    const One ones[] = {
        {"I", gates::executeGateI, gates::getGateI},       {"H", gates::executeGateH, gates::getGateH},
        {"X", gates::executeGateX, gates::getGateX},       {"Y", gates::executeGateY, gates::getGateY},
        {"Z", gates::executeGateZ, gates::getGateZ},       {"X90", gates::executeGateX90, gates::getGateX90},
        {"Y90", gates::executeGateY90, gates::getGateY90}, {"Z90", gates::executeGateZ90, gates::getGateZ90},
        {"S", gates::executeGateS, gates::getGateS},       {"Sd", gates::executeGateSd, gates::getGateSd},
        {"T", gates::executeGateT, gates::getGateT},       {"Td", gates::executeGateTd, gates::getGateTd},
    };
    struct Angle {
        const char* name;
        bool (*kernel)(state_vector&, unsigned long, double);
        gates::gate_matrix (*make)(double);
    };
    const Angle angles[] = {
        {"Rx", gates::executeGateXr, gates::getGateXr},
        {"Ry", gates::executeGateYr, gates::getGateYr},
        {"Rz", gates::executeGateZr, gates::getGateZr},
        {"P", gates::executeGateP, gates::getGateP},
    };
    struct Two {
        const char* name;
        bool (*kernel)(state_vector&, unsigned long, unsigned long);
        gates::gate_matrix (*make)();
    };
    const Two twos[] = {
        {"CNOT", gates::executeGateCNOT, gates::getGateCNOT},
        {"YCON", gates::executeGateYCON, gates::getGateYCON},
        {"ZCON", gates::executeGateZCON, gates::getGateZCON},
    };
    const double tolerance = 1e-12;
    for (unsigned long k = 0; k < n; ++k) {
        for (const One& g : ones) {
            SCOPED_TRACE(std::string(g.name) + " bit " + std::to_string(k));
            state_vector s = start;
            ASSERT_TRUE(g.kernel(s, k));
            // A one-position gate's matrix acts on {k} alone. The tolerance 1e-12 absorbs the
            // different summation order of the dense reference.
            expect_near(s, apply_matrix(start, g.make(), {k}), tolerance);
        }
        for (const Angle& g : angles) {
            // The angles include negative, zero, right angles and values beyond a full turn, so
            // the matrix builders must agree with the kernels for all of them.
            for (double degrees : {-1.0, 0.0, 37.5, 90.0, 180.0, 359.0, 719.0}) {
                SCOPED_TRACE(std::string(g.name) + " bit " + std::to_string(k) + " angle " +
                             std::to_string(degrees));
                state_vector s = start;
                ASSERT_TRUE(g.kernel(s, k, degrees));
                expect_near(s, apply_matrix(start, g.make(degrees), {k}), tolerance);
            }
        }
        for (unsigned long t = 0; t < n; ++t) {
            if (t == k) continue;
            for (const Two& g : twos) {
                SCOPED_TRACE(std::string(g.name) + " control " + std::to_string(k) + " target " +
                             std::to_string(t));
                state_vector s = start;
                ASSERT_TRUE(g.kernel(s, k, t));
                // The control is listed first, so it is the high bit of the matrix index and the
                // target the low one, matching a 4x4 controlled matrix.
                expect_near(s, apply_matrix(start, g.make(), {k, t}), tolerance);
            }
            for (unsigned long u = 0; u < n; ++u) {
                // u must differ from both k and t, so every ordered triple of distinct positions
                // is tried for CCX.
                if (u == k || u == t) continue;
                SCOPED_TRACE("CCX " + std::to_string(k) + "," + std::to_string(t) + "," +
                             std::to_string(u));
                state_vector s = start;
                ASSERT_TRUE(gates::executeGateCCX(s, k, t, u));
                expect_near(s, apply_matrix(start, gates::getGateCCX(), {k, t, u}), tolerance);
            }
        }
    }
}

// The diagonal and controlled kernels leave every amplitude they cannot change
// exactly as it was (bit for bit), whatever value it holds.
TEST(GateKernels, AmplitudesAGateCannotChangeStayIdentical) {
    const unsigned long n = 4;
    // The same random start for every case, so each case is compared against untouched values.
    const state_vector start = random_state(16, 33);
    struct Case {
        const char* name;
        std::function<void(state_vector&)> apply;
        std::function<bool(std::size_t)> may_change;
    };
    auto bit = [](std::size_t idx, unsigned long k) { return ((idx >> k) & 1) != 0; };
    const Case cases[] = {
        {"Z", [](state_vector& s) { gates::executeGateZ(s, 2); }, [&](std::size_t i) { return bit(i, 2); }},
        {"S", [](state_vector& s) { gates::executeGateS(s, 0); }, [&](std::size_t i) { return bit(i, 0); }},
        {"T", [](state_vector& s) { gates::executeGateT(s, 3); }, [&](std::size_t i) { return bit(i, 3); }},
        {"P", [](state_vector& s) { gates::executeGateP(s, 1, 12.0); }, [&](std::size_t i) { return bit(i, 1); }},
        {"CNOT", [](state_vector& s) { gates::executeGateCNOT(s, 2, 0); }, [&](std::size_t i) { return bit(i, 2); }},
        {"ZCON", [](state_vector& s) { gates::executeGateZCON(s, 3, 1); },
         [&](std::size_t i) { return bit(i, 3) && bit(i, 1); }},
        {"CCX", [](state_vector& s) { gates::executeGateCCX(s, 0, 3, 1); },
         [&](std::size_t i) { return bit(i, 0) && bit(i, 3); }},
        {"I", [](state_vector& s) { gates::executeGateI(s, 1); }, [](std::size_t) { return false; }},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        state_vector s = start;
        cs.apply(s);
        std::size_t changed = 0;
        for (std::size_t i = 0; i < (std::size_t(1) << n); ++i) {
            // Amplitudes that may change are only counted. Those that may not are compared byte
            // for byte, so even a multiply by exactly 1 that turned 0.0 into -0.0 would fail.
            if (cs.may_change(i))
                changed += s[i] != start[i];
            else
                EXPECT_EQ(std::memcmp(&s[i], &start[i], sizeof(cplx)), 0) << "amplitude " << i;
        }
        if (std::string(cs.name) != "I") {
            EXPECT_GT(changed, 0u);
        }
    }
}

// Every controlled kernel at every pair (and triple) of positions, on states of one,
// two and sixteen vectors of four amplitudes, with the AVX-512 loops and without:
// the exact values of the definition, where every control is set, and every other
// amplitude untouched.
TEST(GateKernels, ControlledKernelsAtEveryPositionGiveTheirDefinition) {
    enum Kind { CNOT, YCON, ZCON, CCX };
    // new[idx] for an amplitude whose controls are all set: the partner across the
    // target, negated where YCON writes j1, or the amplitude itself negated (ZCON).
    auto expected = [](Kind kind, const state_vector& in, std::size_t idx, unsigned long target) {
        // Worked case: YCON with target 0 at idx 3 (bit set) returns in[2], and at idx 2 returns
        // -in[3]. ZCON at idx 3 returns -in[3] itself.
        const std::size_t t = std::size_t(1) << target;
        switch (kind) {
            case YCON: return (idx & t) ? in[idx ^ t] : -in[idx ^ t];
            case ZCON: return (idx & t) ? -in[idx] : in[idx];
            default: return in[idx ^ t];
        }
    };
    WideVectorGuard guard;
    for (bool wide : {false, true}) {
        veltor::set_wide_vectors(wide);
        // Sizes 4, 8 and 64 amplitudes give one, two and sixteen vectors of four. At n = 2 no
        // third distinct position exists, so CCX runs only at n = 3 and n = 6.
        for (unsigned long n : {2ul, 3ul, 6ul}) {
            // The seed depends on n, so each size gets its own start values.
            const state_vector start = random_state(std::size_t(1) << n, 90 + n);
            for (unsigned long a = 0; a < n; ++a) {
                for (unsigned long b = 0; b < n; ++b) {
                    if (a == b) continue;
                    // c runs one past the last position. c == n marks the two-position gates; any
                    // c below n is a distinct third position used only by CCX.
                    for (unsigned long c = 0; c <= n; ++c) {
                        if (c == a || c == b) continue;
                        const bool three = c < n;  // c == n: the two-position gates
                        for (Kind kind : {CNOT, YCON, ZCON, CCX}) {
                            // Two-position kinds run only when c == n, and CCX only for a real
                            // third position, so no combination is run twice.
                            if ((kind == CCX) != three) continue;
                            SCOPED_TRACE("kind " + std::to_string(kind) + " positions " +
                                         std::to_string(a) + "," + std::to_string(b) +
                                         (three ? "," + std::to_string(c) : std::string()) +
                                         " n " + std::to_string(n) +
                                         (veltor::wide_vectors_enabled() ? " wide" : " baseline"));
                            state_vector s = start;
                            switch (kind) {
                                case CNOT: gates::executeGateCNOT(s, a, b); break;
                                case YCON: gates::executeGateYCON(s, a, b); break;
                                case ZCON: gates::executeGateZCON(s, a, b); break;
                                case CCX: gates::executeGateCCX(s, a, b, c); break;
                            }
                            const unsigned long target = three ? c : b;
                            // For two-position gates only a is a control. For CCX both a and b
                            // are, and c is the target.
                            const std::size_t controls = (std::size_t(1) << a) |
                                                         (three ? std::size_t(1) << b : 0);
                            for (std::size_t idx = 0; idx < s.size(); ++idx) {
                                const cplx want = (idx & controls) == controls
                                                      ? expected(kind, start, idx, target)
                                                      : start[idx];
                                // Compared with memcmp, so the written value must match the
                                // definition bit for bit, negation included.
                                EXPECT_EQ(std::memcmp(&s[idx], &want, sizeof(cplx)), 0)
                                    << "amplitude " << idx << ": " << s[idx] << " != " << want;
                            }
                        }
                    }
                }
            }
        }
    }
}

// ----------------------------------------------------------------------------------
// Arguments outside the domain: a clear exception, the state untouched.

TEST(GateKernels, ArgumentsOutsideTheDomainAreRefused) {
    enum Kind { OutOfRange, InvalidArgument };
    struct Case {
        const char* what;
        std::size_t size;
        std::function<void(state_vector&)> call;
        Kind kind;
    };
    // The first entry is out of range for an 8-amplitude state. The dispatch call for X reads only
    // that entry.
    const unsigned long far_bits[3] = {65535, 0, 1};
    const Case cases[] = {
        {"H bit = n", 8, [](state_vector& s) { gates::executeGateH(s, 3); }, OutOfRange},
        {"I bit = n", 8, [](state_vector& s) { gates::executeGateI(s, 3); }, OutOfRange},
        {"Z bit far", 8, [](state_vector& s) { gates::executeGateZ(s, 64); }, OutOfRange},
        {"Rx bit = n", 4, [](state_vector& s) { gates::executeGateXr(s, 2, 90); }, OutOfRange},
        {"P bit = n", 4, [](state_vector& s) { gates::executeGateP(s, 2, 90); }, OutOfRange},
        {"any bit of one qubit-less state", 1, [](state_vector& s) { gates::executeGateX(s, 0); }, OutOfRange},
        {"CNOT target = n", 8, [](state_vector& s) { gates::executeGateCNOT(s, 0, 3); }, OutOfRange},
        {"YCON control = n", 8, [](state_vector& s) { gates::executeGateYCON(s, 3, 0); }, OutOfRange},
        {"CCX target = n", 8, [](state_vector& s) { gates::executeGateCCX(s, 0, 1, 3); }, OutOfRange},
        {"measure qubit = n", 8, [](state_vector& s) { gates::executeGateMeasure(s, 3, true); }, OutOfRange},
        {"dispatch absent qubit", 8,
         [&](state_vector& s) { gates::executeGate(s, far_bits, GATE_X); }, OutOfRange},
        {"CNOT equal bits", 8, [](state_vector& s) { gates::executeGateCNOT(s, 1, 1); }, InvalidArgument},
        {"ZCON equal bits", 8, [](state_vector& s) { gates::executeGateZCON(s, 2, 2); }, InvalidArgument},
        {"CCX equal controls", 8, [](state_vector& s) { gates::executeGateCCX(s, 1, 1, 0); }, InvalidArgument},
        {"CCX control = target", 8, [](state_vector& s) { gates::executeGateCCX(s, 0, 2, 2); }, InvalidArgument},
        {"H size 3", 3, [](state_vector& s) { gates::executeGateH(s, 0); }, InvalidArgument},
        {"CNOT size 6", 6, [](state_vector& s) { gates::executeGateCNOT(s, 0, 1); }, InvalidArgument},
        {"measure size 6", 6, [](state_vector& s) { gates::executeGateMeasure(s, 0, false); }, InvalidArgument},
        {"T empty", 0, [](state_vector& s) { gates::executeGateT(s, 0); }, InvalidArgument},
        {"measure empty", 0, [](state_vector& s) { gates::executeGateMeasure(s, 0, true); }, InvalidArgument},
        {"I empty", 0, [](state_vector& s) { gates::executeGateI(s, 0); }, InvalidArgument},
        {"dispatch without bits", 8, [](state_vector& s) { gates::executeGate(s, nullptr, GATE_H); },
         InvalidArgument},
        {"angle dispatch without bits", 8,
         [](state_vector& s) { gates::executeGate(s, nullptr, GATE_RZ, 10.0); }, InvalidArgument},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        // Seeded per size, so the empty cases build a state with no amplitudes.
        const state_vector start = random_state(cs.size, 1);
        state_vector s = start;
        if (cs.kind == OutOfRange)
            EXPECT_THROW(cs.call(s), std::out_of_range);
        else
            EXPECT_THROW(cs.call(s), std::invalid_argument);
        // The state must be untouched after the exception, so every check runs before the first
        // write.
        EXPECT_TRUE(bit_identical(s, start));
    }
}

// Memory running out while an angle gate builds its matrix: std::bad_alloc reaches
// the caller before the kernel touches the state.
TEST(GateKernels, AFailedAllocationThrowsBeforeTheStateChanges) {
    struct Case {
        const char* what;
        std::function<void(state_vector&)> call;
    };
    const Case cases[] = {
        {"Rx", [](state_vector& s) { gates::executeGateXr(s, 1, 30.0); }},
        {"Ry", [](state_vector& s) { gates::executeGateYr(s, 1, 30.0); }},
        {"Rz", [](state_vector& s) { gates::executeGateZr(s, 1, 30.0); }},
        {"P", [](state_vector& s) { gates::executeGateP(s, 1, 30.0); }},
        {"Rx by name",
         [](state_vector& s) {
             const unsigned long bits[1] = {1};
             // The dispatch by name goes through the same allocation path as the direct Rx call.
             gates::executeGate(s, bits, "Rx", 30.0);
         }},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        const state_vector start = random_state(8, 2);
        state_vector s = start;
        // failures counts how often the callback runs. After each failed attempt the state must
        // still be bit-identical to the start.
        long failures = 0;
        // The test expects fail_each_allocation to report one callback per allocation it counted.
        // At least one allocation must occur, or the case checks nothing.
        const long allocations = failing_allocation::fail_each_allocation([&] { cs.call(s); }, [&](long) {
            ++failures;
            EXPECT_TRUE(bit_identical(s, start));
        });
        EXPECT_GT(allocations, 0);
        EXPECT_EQ(failures, allocations);
        // After the failing runs the call completes, so the state must differ, which shows that
        // the gate does run once memory is available.
        EXPECT_FALSE(bit_identical(s, start));  // and once memory is there, it runs
    }
}

// ----------------------------------------------------------------------------------
// Parallel walk

class ThresholdGuard {
public:
    // Saves both the threshold and the OpenMP thread count. Tests below change both, and the
    // destructor puts them back for later tests.
    ThresholdGuard() : saved_(veltor::parallel_threshold()), threads_(omp_get_max_threads()) {}
    ~ThresholdGuard() {
        veltor::set_parallel_threshold(saved_);
        omp_set_num_threads(threads_);
    }

private:
    std::size_t saved_;
    int threads_;
};

// Runs every kernel on a 2^17 state sequentially, split over threads (with a
// thread count that does not divide the work evenly) and with the baseline vector
// loops, and requires identical bits.
TEST(GateKernels, ParallelWalkGivesTheSequentialBits) {
    ThresholdGuard guard;
    // 2^17 amplitudes, large enough for the parallel split to matter.
    const unsigned long n = 17;
    const state_vector start = random_state(std::size_t(1) << n, 77);
    // Partner positions use fixed offsets modulo n. With n = 17 the offsets never come back to k,
    // so every gate's positions stay distinct and in range.
    const std::vector<std::pair<const char*, std::function<void(state_vector&, unsigned long)>>> kernels = {
        {"H", [](state_vector& s, unsigned long k) { gates::executeGateH(s, k); }},
        {"X", [](state_vector& s, unsigned long k) { gates::executeGateX(s, k); }},
        {"Y", [](state_vector& s, unsigned long k) { gates::executeGateY(s, k); }},
        {"Z", [](state_vector& s, unsigned long k) { gates::executeGateZ(s, k); }},
        {"X90", [](state_vector& s, unsigned long k) { gates::executeGateX90(s, k); }},
        {"Y90", [](state_vector& s, unsigned long k) { gates::executeGateY90(s, k); }},
        {"S", [](state_vector& s, unsigned long k) { gates::executeGateS(s, k); }},
        {"Sd", [](state_vector& s, unsigned long k) { gates::executeGateSd(s, k); }},
        {"T", [](state_vector& s, unsigned long k) { gates::executeGateT(s, k); }},
        {"Rx", [](state_vector& s, unsigned long k) { gates::executeGateXr(s, k, 33.0); }},
        {"Ry", [](state_vector& s, unsigned long k) { gates::executeGateYr(s, k, 33.0); }},
        {"Rz", [](state_vector& s, unsigned long k) { gates::executeGateZr(s, k, 33.0); }},
        {"P", [](state_vector& s, unsigned long k) { gates::executeGateP(s, k, 33.0); }},
        {"CNOT", [](state_vector& s, unsigned long k) { gates::executeGateCNOT(s, k, (k + 5) % n); }},
        {"YCON", [](state_vector& s, unsigned long k) { gates::executeGateYCON(s, (k + 3) % n, k); }},
        {"ZCON", [](state_vector& s, unsigned long k) { gates::executeGateZCON(s, k, (k + 1) % n); }},
        {"CCX", [](state_vector& s, unsigned long k) { gates::executeGateCCX(s, (k + 7) % n, k, (k + 2) % n); }},
        // Neighbouring positions: both operands inside one vector of four amplitudes
        // at k = 0, across its edge at k = 1, and runs of one or two vectors above.
        {"CNOT target below control", [](state_vector& s, unsigned long k) { gates::executeGateCNOT(s, (k + 1) % n, k); }},
        {"CNOT target above control", [](state_vector& s, unsigned long k) { gates::executeGateCNOT(s, k, (k + 1) % n); }},
        {"YCON target below control", [](state_vector& s, unsigned long k) { gates::executeGateYCON(s, (k + 2) % n, k); }},
        {"ZCON neighbours", [](state_vector& s, unsigned long k) { gates::executeGateZCON(s, (k + 1) % n, k); }},
        {"CCX three neighbours", [](state_vector& s, unsigned long k) { gates::executeGateCCX(s, k, (k + 1) % n, (k + 2) % n); }},
        {"CCX target lowest", [](state_vector& s, unsigned long k) { gates::executeGateCCX(s, (k + 1) % n, (k + 9) % n, k); }},
        {"measure 1", [](state_vector& s, unsigned long k) { gates::executeGateMeasure(s, n - 1 - k, false); }},
        {"measure 0", [](state_vector& s, unsigned long k) { gates::executeGateMeasure(s, n - 1 - k, true); }},
    };
    for (const auto& kernel : kernels) {
        // The positions cover the lowest bits inside a vector, a middle value and the two highest,
        // where the pairs are farthest apart.
        for (unsigned long k : {0ul, 1ul, 2ul, 3ul, 5ul, 12ul, n - 2, n - 1}) {
            SCOPED_TRACE(std::string(kernel.first) + " bit " + std::to_string(k));
            // The largest threshold, so this run gives the sequential reference that the other
            // runs are compared with.
            veltor::set_parallel_threshold(std::size_t(-1));
            state_vector sequential = start;
            kernel.second(sequential, k);
            {
                WideVectorGuard wide_guard;
                // The baseline loops must give the same bits as whichever width the machine uses
                // by default.
                veltor::set_wide_vectors(false);
                state_vector baseline = start;
                kernel.second(baseline, k);
                EXPECT_TRUE(bit_identical(baseline, sequential)) << "baseline loops";
            }

            // Threshold 1 lets the kernels split the walk. 3 threads do not divide the
            // power-of-two work evenly; 8 threads test a larger split.
            veltor::set_parallel_threshold(1);
            for (int threads : {3, 8}) {
                omp_set_num_threads(threads);
                state_vector parallel = start;
                kernel.second(parallel, k);
                EXPECT_TRUE(bit_identical(parallel, sequential)) << threads << " threads";
            }
            // The kernel must change the state, so identical results are not just three untouched
            // copies.
            EXPECT_FALSE(bit_identical(sequential, start));
        }
    }
}

TEST(CpuFeatures, WideLoopsOnlyWhereSupported) {
    WideVectorGuard guard;
    // Asking for wide vectors enables them only where the CPU supports them.
    veltor::set_wide_vectors(true);
    EXPECT_EQ(veltor::wide_vectors_enabled(), veltor::wide_vectors_supported());
    // The result of set_wide_vectors must equal the support flag, which after the previous line is
    // also the enabled state.
    EXPECT_EQ(veltor::set_wide_vectors(false), veltor::wide_vectors_supported());
    EXPECT_FALSE(veltor::wide_vectors_enabled());
}

TEST(ParallelFor, CoversEveryItemOnceForAnySplit) {
    ThresholdGuard guard;
    veltor::set_parallel_threshold(1);
    for (int threads : {1, 3, 8}) {
        omp_set_num_threads(threads);
        // The counts include zero, a single item, and counts below the thread count, so some
        // threads get no items or a single one.
        for (std::size_t count : {0ul, 1ul, 2ul, 7ul, 8ul, 1000ul}) {
            std::vector<int> hits(count, 0);
            // Each item must be hit exactly once: an overlap gives a count of 2, and a gap leaves
            // 0.
            veltor::parallel_for(count, [&hits](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) ++hits[i];
            });
            for (std::size_t i = 0; i < count; ++i)
                EXPECT_EQ(hits[i], 1) << "item " << i << " of " << count << ", " << threads << " threads";
        }
    }
}

// ----------------------------------------------------------------------------------
// State-vector helpers

TEST(StateVector, FreshStatesAndCopies) {
    ThresholdGuard guard;
    // Threshold 1 and four threads are used while the helpers run. The guard restores both
    // afterwards.
    veltor::set_parallel_threshold(1);
    omp_set_num_threads(4);
    // Sizes include empty, a single amplitude, a size that is not a power of two, and 2^18
    // amplitudes.
    for (std::size_t size : {0ul, 1ul, 5ul, std::size_t(1) << 18}) {
        SCOPED_TRACE(size);
        state_vector zero = make_zero_state(size);
        ASSERT_EQ(zero.size(), size);
        for (const cplx& a : zero) ASSERT_EQ(a, cplx(0, 0));

        const state_vector source = random_state(size, 2);
        const state_vector copy = copy_state(source);
        EXPECT_TRUE(bit_identical(copy, source));
        // The copy must own its own storage. For empty states the data pointers are not compared.
        EXPECT_TRUE(size == 0 || copy.data() != source.data());
    }
    // The ground state of 3 qubits has 8 amplitudes: 1 at index 0 and exactly 0 elsewhere.
    state_vector ground = make_ground_state(3);
    ASSERT_EQ(ground.size(), 8u);
    EXPECT_EQ(ground[0], cplx(1, 0));
    for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ(ground[i], cplx(0, 0));
    // The helper must refuse 64 qubits with std::length_error rather than try to allocate 2^64
    // amplitudes.
    EXPECT_THROW(make_ground_state(64), std::length_error);
}

TEST(StateVector, LargeBlocksAreHugePageAligned) {
    const state_vector big = make_zero_state(std::size_t(1) << 17);  // 2 MiB
    // Blocks of this size must start on a huge-page boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.data()) % veltor::kHugePageBytes, 0u);
    const state_vector small = make_zero_state(3);
    // Small blocks must still be aligned to 64 bytes.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small.data()) % 64, 0u);
}

}  // namespace
