// In-place gate kernels and the measurement projection. Each kernel walks the
// amplitude groups its gate mixes; group g is independent of every other group,
// so the walk is split over threads without changing any result.
//
// Amplitudes are handled as (re, im) pairs of doubles with the complex products
// written out, the same operations in the same order as the complex formulas,
// which lets the compiler keep the loops in vector registers.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/gates.h"
#include "kernel_walks.h"

namespace gates {

using namespace walk;

namespace {

constexpr double kRoot2 = 1.4142135624;  // the engine's ten-digit square root of 2

// --- argument checks: nothing outside the vector may ever be read or written ---

unsigned long qubit_count(const state_vector& state, const char* kernel) {
    const std::size_t size = state.size();
    if (size == 0 || (size & (size - 1)) != 0)
        throw std::invalid_argument(std::string(kernel) + ": state size " +
                                    std::to_string(size) + " is not a power of two");
    unsigned long n = 0;
    while ((std::size_t(1) << n) < size) ++n;
    return n;
}

void check_bit(unsigned long bit, unsigned long n, const char* kernel) {
    if (bit >= n)
        throw std::out_of_range(std::string(kernel) + ": bit position " + std::to_string(bit) +
                                " is not below the qubit count " + std::to_string(n));
}

unsigned long checked_one(const state_vector& state, unsigned long bit, const char* kernel) {
    const unsigned long n = qubit_count(state, kernel);
    check_bit(bit, n, kernel);
    return n;
}

void check_distinct(unsigned long a, unsigned long b, const char* kernel) {
    if (a == b)
        throw std::invalid_argument(std::string(kernel) + ": two positions of one gate are equal (" +
                                    std::to_string(a) + ")");
}

}  // namespace

bool executeGateI(state_vector& state, unsigned long bit) {
    checked_one(state, bit, "executeGateI");
    return true;
}

bool executeGateH(state_vector& state, unsigned long bit) {
    checked_one(state, bit, "executeGateH");
    pair_walk(state, bit, [](double* a0, double* a1) {
        const double r0 = a0[0], i0 = a0[1], r1 = a1[0], i1 = a1[1];
        a0[0] = (r0 + r1) / kRoot2;
        a0[1] = (i0 + i1) / kRoot2;
        a1[0] = (r0 - r1) / kRoot2;
        a1[1] = (i0 - i1) / kRoot2;
    });
    return true;
}

bool executeGateX(state_vector& state, unsigned long bit) {
    checked_one(state, bit, "executeGateX");
    pair_walk(state, bit, [](double* a0, double* a1) {
        const double r0 = a0[0], i0 = a0[1];
        a0[0] = a1[0];
        a0[1] = a1[1];
        a1[0] = r0;
        a1[1] = i0;
    });
    return true;
}

bool executeGateY(state_vector& state, unsigned long bit) {
    checked_one(state, bit, "executeGateY");
    // lo = a1 * (-i) = (i1, -r1); hi = a0 * i = (-i0, r0)
    pair_walk(state, bit, [](double* a0, double* a1) {
        const double r0 = a0[0], i0 = a0[1], r1 = a1[0], i1 = a1[1];
        a0[0] = i1;
        a0[1] = -r1;
        a1[0] = -i0;
        a1[1] = r0;
    });
    return true;
}

bool executeGateZ(state_vector& state, unsigned long bit) {
    checked_one(state, bit, "executeGateZ");
    half_walk(state, bit, std::size_t(1) << bit, [](double* a) {
        a[0] = -a[0];
        a[1] = -a[1];
    });
    return true;
}

bool executeGateX90(state_vector& state, unsigned long bit) {
    checked_one(state, bit, "executeGateX90");
    // lo = (a0 + a1 * (-i)) * f, hi = (a0 * (-i) + a1) * f, f = 0.5 + 0.5i
    pair_walk<Width::baseline>(state, bit, [](double* a0, double* a1) {
        const double r0 = a0[0], i0 = a0[1], r1 = a1[0], i1 = a1[1];
        const double sr = r0 + i1, si = i0 - r1;
        const double tr = i0 + r1, ti = -r0 + i1;
        a0[0] = sr * 0.5 - si * 0.5;
        a0[1] = sr * 0.5 + si * 0.5;
        a1[0] = tr * 0.5 - ti * 0.5;
        a1[1] = tr * 0.5 + ti * 0.5;
    });
    return true;
}

bool executeGateY90(state_vector& state, unsigned long bit) {
    checked_one(state, bit, "executeGateY90");
    // lo = (a0 - a1) * f, hi = (a0 + a1) * f, f = 0.5 + 0.5i
    pair_walk<Width::baseline>(state, bit, [](double* a0, double* a1) {
        const double r0 = a0[0], i0 = a0[1], r1 = a1[0], i1 = a1[1];
        const double sr = r0 - r1, si = i0 - i1;
        const double tr = r0 + r1, ti = i0 + i1;
        a0[0] = sr * 0.5 - si * 0.5;
        a0[1] = sr * 0.5 + si * 0.5;
        a1[0] = tr * 0.5 - ti * 0.5;
        a1[1] = tr * 0.5 + ti * 0.5;
    });
    return true;
}

namespace {
// hi = a1 * i = (-i1, r1)
bool times_i(state_vector& state, unsigned long bit, const char* kernel) {
    checked_one(state, bit, kernel);
    half_walk(state, bit, std::size_t(1) << bit, [](double* a) {
        const double r = a[0];
        a[0] = -a[1];
        a[1] = r;
    });
    return true;
}

// hi = a1 * w
bool times_phase(state_vector& state, unsigned long bit, double wr, double wi,
                 const char* kernel) {
    checked_one(state, bit, kernel);
    if (bit >= 2 && veltor::wide_vectors_enabled()) {
        double* d = reinterpret_cast<double*>(state.data()) + 2 * (std::size_t(1) << bit);
        veltor::parallel_for(state.size() / 2, [=](std::size_t b, std::size_t e) {
            phase_range_wide(d, bit, b, e, wr, wi);
        });
        return true;
    }
    half_walk<Width::baseline>(state, bit, std::size_t(1) << bit, [=](double* a) { mul(a, wr, wi); });
    return true;
}
}  // namespace

bool executeGateZ90(state_vector& state, unsigned long bit) {
    return times_i(state, bit, "executeGateZ90");
}

bool executeGateS(state_vector& state, unsigned long bit) {
    return times_i(state, bit, "executeGateS");
}

bool executeGateSd(state_vector& state, unsigned long bit) {
    checked_one(state, bit, "executeGateSd");
    // hi = a1 * (-i) = (i1, -r1)
    half_walk(state, bit, std::size_t(1) << bit, [](double* a) {
        const double r = a[0];
        a[0] = a[1];
        a[1] = -r;
    });
    return true;
}

bool executeGateT(state_vector& state, unsigned long bit) {
    // (1 + 1i) / c, both parts divided by the real c
    return times_phase(state, bit, 1 / kRoot2, 1 / kRoot2, "executeGateT");
}

bool executeGateTd(state_vector& state, unsigned long bit) {
    return times_phase(state, bit, 1 / kRoot2, -1 / kRoot2, "executeGateTd");
}

namespace {
// lo = a0 * M00 + a1 * M01, hi = a0 * M10 + a1 * M11
bool rotate(state_vector& state, unsigned long bit, const gate_matrix& m) {
    const double w[8] = {m[0][0].real(), m[0][0].imag(), m[0][1].real(), m[0][1].imag(),
                         m[1][0].real(), m[1][0].imag(), m[1][1].real(), m[1][1].imag()};
    if (bit >= 2 && veltor::wide_vectors_enabled()) {
        double* d = reinterpret_cast<double*>(state.data());
        veltor::parallel_for(state.size() / 2, [d, bit, &w](std::size_t b, std::size_t e) {
            rotation_range_wide(d, bit, b, e, w);
        });
        return true;
    }
    pair_walk<Width::baseline>(state, bit, [&w](double* a0, double* a1) { rotate_pair(a0, a1, w); });
    return true;
}
}  // namespace

bool executeGateXr(state_vector& state, unsigned long bit, double degrees) {
    checked_one(state, bit, "executeGateXr");
    return rotate(state, bit, getGateXr(degrees));
}

bool executeGateYr(state_vector& state, unsigned long bit, double degrees) {
    checked_one(state, bit, "executeGateYr");
    return rotate(state, bit, getGateYr(degrees));
}

bool executeGateZr(state_vector& state, unsigned long bit, double degrees) {
    checked_one(state, bit, "executeGateZr");
    const gate_matrix m = getGateZr(degrees);
    const double m00r = m[0][0].real(), m00i = m[0][0].imag();
    const double m11r = m[1][1].real(), m11i = m[1][1].imag();
    if (veltor::wide_vectors_enabled()) {
        double* d = reinterpret_cast<double*>(state.data());
        const double w[4] = {m00r, m00i, m11r, m11i};
        veltor::parallel_for(state.size(), [d, bit, &w](std::size_t b, std::size_t e) {
            diagonal_range_wide(d, bit, b, e, w);
        });
        return true;
    }
    pair_walk<Width::baseline>(state, bit, [=](double* a0, double* a1) {
        mul(a0, m00r, m00i);
        mul(a1, m11r, m11i);
    });
    return true;
}

bool executeGateP(state_vector& state, unsigned long bit, double degrees) {
    checked_one(state, bit, "executeGateP");
    const gate_matrix m = getGateP(degrees);
    return times_phase(state, bit, m[1][1].real(), m[1][1].imag(), "executeGateP");
}

namespace {
// Checks a two-qubit gate's positions and returns the qubit count.
unsigned long checked_two(const state_vector& state, unsigned long a, unsigned long b,
                          const char* kernel) {
    const unsigned long n = qubit_count(state, kernel);
    check_bit(a, n, kernel);
    check_bit(b, n, kernel);
    check_distinct(a, b, kernel);
    return n;
}
}  // namespace

namespace {
// A controlled gate's walk, split over threads, with the AVX-512 groups where the
// CPU has them.
template <controlled_op Op>
void controlled_walk(state_vector& state, const controlled_plan& plan) {
    double* d = reinterpret_cast<double*>(state.data());
    const std::size_t groups = (state.size() >> 2) >> plan.high_count;
    // Runs shorter than 2^11 amplitudes (lowest high position 2 to 10) get their
    // lines asked for ahead, at least 128 groups (8 KiB of each touched stream) and
    // a whole number of runs, so that both cursors cross run ends together. Even
    // runs of one line with one-line gaps (position 2) take three times as long
    // without. Longer runs the hardware follows by itself.
    std::size_t ahead = 0;
    if (plan.high_count > 0 && plan.high[0] + 2 < 11)
        ahead = std::max(std::size_t(1) << plan.high[0], std::size_t(128));
    const bool wide = veltor::wide_vectors_enabled();
    veltor::parallel_for(groups, [d, &plan, ahead, wide](std::size_t b, std::size_t e) {
        if (wide && plan.lane_target) return controlled_range_wide<Op, true>(d, plan, ahead, b, e);
        if (wide) return controlled_range_wide<Op, false>(d, plan, ahead, b, e);
        if (plan.lane_target) return controlled_range_base<Op, true>(d, plan, ahead, b, e);
        controlled_range_base<Op, false>(d, plan, ahead, b, e);
    });
}
}  // namespace

bool executeGateCNOT(state_vector& state, unsigned long control, unsigned long target) {
    checked_two(state, control, target, "executeGateCNOT");
    const unsigned long positions[2] = {control, target};
    const std::size_t j1 = std::size_t(1) << control, j2 = j1 + (std::size_t(1) << target);
    controlled_walk<controlled_op::exchange>(state, plan_controlled(positions, 2, target, j1, j2));
    return true;
}

bool executeGateYCON(state_vector& state, unsigned long control, unsigned long target) {
    checked_two(state, control, target, "executeGateYCON");
    const unsigned long positions[2] = {control, target};
    const std::size_t j1 = std::size_t(1) << control, j2 = j1 + (std::size_t(1) << target);
    // j1 = -y, j2 = x
    controlled_walk<controlled_op::exchange_negated>(state,
                                                     plan_controlled(positions, 2, target, j1, j2));
    return true;
}

bool executeGateZCON(state_vector& state, unsigned long control, unsigned long target) {
    checked_two(state, control, target, "executeGateZCON");
    const unsigned long positions[2] = {control, target};
    const std::size_t j2 = (std::size_t(1) << control) + (std::size_t(1) << target);
    controlled_walk<controlled_op::negate>(state, plan_controlled(positions, 2, target, j2, j2));
    return true;
}

bool executeGateCCX(state_vector& state, unsigned long control1, unsigned long control2,
                    unsigned long target) {
    const char* kernel = "executeGateCCX";
    const unsigned long n = qubit_count(state, kernel);
    check_bit(control1, n, kernel);
    check_bit(control2, n, kernel);
    check_bit(target, n, kernel);
    check_distinct(control1, control2, kernel);
    check_distinct(control1, target, kernel);
    check_distinct(control2, target, kernel);
    const unsigned long positions[3] = {control1, control2, target};
    const std::size_t j1 = (std::size_t(1) << control1) + (std::size_t(1) << control2);
    const std::size_t j2 = j1 + (std::size_t(1) << target);
    controlled_walk<controlled_op::exchange>(state, plan_controlled(positions, 3, target, j1, j2));
    return true;
}

bool executeGateMeasure(state_vector& state, unsigned long qubit, bool flag) {
    const char* kernel = "executeGateMeasure";
    const unsigned long n = qubit_count(state, kernel);
    if (qubit >= n)
        throw std::out_of_range(std::string(kernel) + ": qubit " + std::to_string(qubit) +
                                " is not below the qubit count " + std::to_string(n));
    const unsigned long k = n - 1 - qubit;
    // true keeps outcome 0 (zeroes bit-set amplitudes), false keeps outcome 1.
    const std::size_t offset = flag ? (std::size_t(1) << k) : 0;
    half_walk(state, k, offset, [](double* a) {
        a[0] = 0.0;
        a[1] = 0.0;
    });
    return true;
}

}  // namespace gates
