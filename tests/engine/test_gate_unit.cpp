// Gate units: which constructors accept which gates, what they store, in-place
// application with qubit 0 as the most significant bit, and refusal of bad qubits.
#include <gtest/gtest.h>

#include <complex>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/gate_unit.h"

namespace {

// A state of the given length that is zero except for amplitude 1 at index.
state_vector basis(std::size_t size, std::size_t index) {
  state_vector s = make_zero_state(size);
  s[index] = 1.0;
  return s;
}

// Index of the only non-zero amplitude, or size when there is none or several.
std::size_t onlyNonZero(const state_vector& s) {
  std::size_t found = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The 1e-12 threshold treats rounding noise as zero. A second non-zero amplitude returns size
    // at once.
    if (std::abs(s[i]) > 1e-12) {
      if (found != s.size()) return s.size();
      found = i;
    }
  }
  return found;
}

}  // namespace

// A default unit has an empty name, GATE_INVALID, no qubits, 65535 in its qubit slots, angle -1
// and no condition.
TEST(GateUnit, DefaultConstructed) {
  gate_unit g;
  EXPECT_EQ(g.getGateName(), "");
  EXPECT_EQ(g.getGateIndex(), GATE_INVALID);
  EXPECT_EQ(g.getQubit(), 65535u);
  EXPECT_EQ(g.getQubit2(), 65535u);
  EXPECT_EQ(g.getQubitNum(), 0u);
  EXPECT_EQ(g.getAngle(), -1.0);
  EXPECT_FALSE(g.hasCondition());
}

TEST(GateUnit, ConstructorAcceptance) {
  // Constructors that refuse the gate kind throw a plain std::exception.
  EXPECT_THROW(gate_unit("CNOT", 0), std::exception);
  EXPECT_THROW(gate_unit("YCON", 0), std::exception);
  EXPECT_THROW(gate_unit("ZCON", 0), std::exception);
  // Each constructor is tied to a qubit count. The two-qubit form refuses H, CCX and MEASURE, and
  // the three-qubit form refuses CNOT and X.
  EXPECT_THROW(gate_unit("H", 0, 1), std::exception);
  EXPECT_THROW(gate_unit("CCX", 0, 1), std::exception);
  EXPECT_THROW(gate_unit("MEASURE", 0, 1), std::exception);
  EXPECT_THROW(gate_unit("CNOT", 0, 1, 2), std::exception);
  EXPECT_THROW(gate_unit("X", 0, 1, 2), std::exception);
  EXPECT_THROW(gate_unit(GATE_CNOT, 0), std::exception);
  EXPECT_THROW(gate_unit(GATE_H, 0, 1), std::exception);
  EXPECT_THROW(gate_unit(GATE_CNOT, 0, 1, 2), std::exception);
  // The index-and-angle form refuses P, H and MEASURE but accepts Rx, Ry and Rz, while the
  // name-and-angle form accepts P.
  EXPECT_THROW(gate_unit(GATE_P, 0, 90.0), std::exception);
  EXPECT_THROW(gate_unit(GATE_H, 0, 90.0), std::exception);
  EXPECT_THROW(gate_unit(GATE_MEASURE, 0, 90.0), std::exception);

  EXPECT_NO_THROW(gate_unit("P", 0, 90.0));
  EXPECT_NO_THROW(gate_unit("CNOT", 0, 90.0));  // the name-and-angle form checks nothing
  EXPECT_NO_THROW(gate_unit(GATE_RX, 0, 90.0));
  EXPECT_NO_THROW(gate_unit(GATE_RY, 0, 90.0));
  EXPECT_NO_THROW(gate_unit(GATE_RZ, 0, 90.0));
  EXPECT_NO_THROW(gate_unit(GATE_INVALID, 0));
  EXPECT_NO_THROW(gate_unit(GATE_ZCON, 0, 1));
  EXPECT_NO_THROW(gate_unit(GATE_CCX, 0, 1, 2));
  // For CNOT the integer is a second qubit, and a negative one throws out_of_range.
  EXPECT_THROW(gate_unit("CNOT", 0, -1), std::out_of_range);
}

TEST(GateUnit, StoredFields) {
  gate_unit cnot("CNOT", 0, 1);
  EXPECT_EQ(cnot.getGateIndex(), GATE_CNOT);
  EXPECT_EQ(cnot.getQubitNum(), 2u);
  EXPECT_EQ(cnot.getQubit(), 0u);
  EXPECT_EQ(cnot.getQubit2(), 1u);
  EXPECT_EQ(cnot.getAngle(), -1.0);

  gate_unit ccx("CCX", 4, 5, 6);
  EXPECT_EQ(ccx.getQubitNum(), 3u);
  EXPECT_EQ(ccx.getQubit3(), 6u);

  // The index constructor fills in the name, so GATE_SD gives "Sd", and it leaves 65535 in the
  // unused second slot.
  gate_unit byIndex(GATE_SD, 3);
  EXPECT_EQ(byIndex.getGateName(), "Sd");
  EXPECT_EQ(byIndex.getQubit2(), 65535u);
  EXPECT_EQ(byIndex.getQubitNum(), 1u);

  gate_unit rz(GATE_RZ, 1, 45.0);
  EXPECT_EQ(rz.getGateName(), "Rz");
  EXPECT_EQ(rz.getAngle(), 45.0);

  // An unknown name is kept as given, gets GATE_INVALID and still counts one qubit.
  gate_unit unknown("foo", 1);
  EXPECT_EQ(unknown.getGateName(), "foo");
  EXPECT_EQ(unknown.getGateIndex(), GATE_INVALID);
  EXPECT_EQ(unknown.getQubitNum(), 1u);

  gate_unit m("MEASURE", 2);
  EXPECT_EQ(m.getGateIndex(), GATE_MEASURE);
  EXPECT_EQ(m.getQubitNum(), 1u);
  // MEASURE keeps a classical bit target alongside its qubit.
  m.setClbitTarget(4);
  EXPECT_EQ(m.getClbitTarget(), 4u);
}

TEST(GateUnit, ConditionAndCopy) {
  gate_unit g("Rx", 2, 30.0);
  EXPECT_FALSE(g.hasCondition());
  g.setCondition(condition({1, 0}, REL_LESS, 2));
  EXPECT_TRUE(g.hasCondition());
  g.setClbitTarget(7);

  const gate_unit copy(g);
  // Setting a default, invalid condition makes hasCondition false, while the copy made before
  // keeps its own condition.
  g.setCondition(condition());
  EXPECT_FALSE(g.hasCondition());

  EXPECT_EQ(copy.getGateName(), "Rx");
  EXPECT_EQ(copy.getGateIndex(), GATE_RX);
  EXPECT_EQ(copy.getQubit(), 2u);
  EXPECT_EQ(copy.getQubit2(), 65535u);
  EXPECT_EQ(copy.getQubit3(), g.getQubit3());
  EXPECT_EQ(copy.getQubitNum(), 1u);
  EXPECT_EQ(copy.getAngle(), 30.0);
  EXPECT_EQ(copy.getClbitTarget(), 7u);
  EXPECT_TRUE(copy.hasCondition());
  EXPECT_EQ(copy.getCondition(), condition({1, 0}, REL_LESS, 2));
}

// One basis-state move: the gate, the qubit count, and the index of the single non-zero amplitude
// before and after.
struct MoveCase {
  gate_unit gate;
  std::size_t qubits;
  std::size_t from;
  std::size_t to;
};

TEST(GateUnit, QubitZeroIsMostSignificant) {
  // Qubit 0 is the top bit of the index. X on qubit 0 of two qubits takes 0 (00) to 2 (10).
  // CNOT(0, 2) on three qubits flips bit 2 only when bit 0 is set: 4 (100) becomes 5 and 3 (011)
  // stays. CCX(2, 0, 1) needs qubits 2 and 0 set, so 5 (101) becomes 7 (111) and 4 (100) stays.
  // The phase that YCON adds is ignored by onlyNonZero.
  const std::vector<MoveCase> cases = {
      {gate_unit("X", 0), 2, 0, 2},
      {gate_unit("X", 1), 2, 0, 1},
      {gate_unit("CNOT", 0, 1), 2, 2, 3},
      {gate_unit("CNOT", 1, 0), 2, 2, 2},
      {gate_unit("CNOT", 1, 0), 2, 1, 3},
      {gate_unit("CNOT", 0, 2), 3, 4, 5},
      {gate_unit("CNOT", 0, 2), 3, 6, 7},
      {gate_unit("CNOT", 0, 2), 3, 5, 4},
      {gate_unit("CNOT", 0, 2), 3, 3, 3},
      {gate_unit("YCON", 0, 1), 2, 2, 3},
      {gate_unit("CCX", 0, 1, 2), 3, 6, 7},
      {gate_unit("CCX", 2, 0, 1), 3, 5, 7},
      {gate_unit("CCX", 2, 0, 1), 3, 4, 4},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    state_vector s = basis(std::size_t(1) << cases[i].qubits, cases[i].from);
    EXPECT_TRUE(cases[i].gate.execute(s)) << "case " << i;
    EXPECT_EQ(onlyNonZero(s), cases[i].to) << "case " << i;
  }
}

// MEASURE, unknown names and a default unit make execute return false and leave every amplitude as
// it was.
TEST(GateUnit, NotAppliedGatesLeaveStateAlone) {
  const std::vector<gate_unit> notApplied = {gate_unit("MEASURE", 0), gate_unit("foo", 0),
                                             gate_unit("Invalid Gate", 0), gate_unit()};
  for (const gate_unit& g : notApplied) {
    state_vector s = make_zero_state(4);
    s[0] = 0.6;
    s[3] = std::complex<double>(0, 0.8);
    EXPECT_FALSE(g.execute(s)) << g.getGateName();
    EXPECT_EQ(s[0], std::complex<double>(0.6, 0));
    EXPECT_EQ(s[3], std::complex<double>(0, 0.8));
    EXPECT_EQ(s[1], std::complex<double>(0, 0));
  }
}

// With no angle given, a rotation uses -1 degree, the same value getAngle reports by default, so
// it matches an explicit -1.0.
TEST(GateUnit, RotationWithoutAngleTurnsByMinusOneDegree) {
  state_vector a = basis(2, 0), b = basis(2, 0);
  EXPECT_TRUE(gate_unit("Rx", 0).execute(a));
  EXPECT_TRUE(gate_unit("Rx", 0, -1.0).execute(b));
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  // The expected amplitudes use the half angle in radians, computed with the same ten-decimal pi.
  const double t = -3.1415926532 / 180 / 2;
  EXPECT_NEAR(a[0].real(), std::cos(t), 1e-15);
  EXPECT_NEAR(a[1].imag(), -std::sin(t), 1e-15);
}

// Qubits are checked against the state's size, two qubits for length 4, before any amplitude is
// written, so the basis state at index 1 survives each refusal.
TEST(GateUnit, OutOfRangeQubitsAreRefusedWithoutTouchingTheState) {
  const std::vector<gate_unit> bad = {gate_unit("H", 2), gate_unit("CNOT", 0, 2),
                                      gate_unit("CNOT", 5, 0), gate_unit("CCX", 0, 1, 9),
                                      gate_unit("Rz", 65535, 10.0), gate_unit("CCX", 0, 90.0)};
  for (const gate_unit& g : bad) {
    state_vector s = basis(4, 1);
    EXPECT_THROW(g.execute(s), std::out_of_range) << g.toJSON();
    EXPECT_EQ(onlyNonZero(s), 1u);
  }
  // Repeated qubits throw invalid_argument instead, also before the state is touched.
  const std::vector<gate_unit> same = {gate_unit("CNOT", 1, 1), gate_unit("CCX", 0, 1, 0)};
  for (const gate_unit& g : same) {
    state_vector s = basis(4, 3);
    EXPECT_THROW(g.execute(s), std::invalid_argument) << g.toJSON();
    EXPECT_EQ(onlyNonZero(s), 3u);
  }
  // An empty state has no qubits, so even qubit 0 is out of range.
  state_vector empty;
  EXPECT_THROW(gate_unit("X", 0).execute(empty), std::out_of_range);
  // A length that is not a power of two is refused by the kernels.
  state_vector three = make_zero_state(3);
  EXPECT_THROW(gate_unit("X", 0).execute(three), std::invalid_argument);
}

// An integer third argument becomes the angle only for rotations and P, over int, long, short and
// long long. Each case checks the index, one qubit, an empty second slot and the angle as a
// double.
TEST(GateUnit, IntegerAngleOfARotationIsAnAngle) {
  struct Case {
    gate_unit gate;
    GATE_INDEX index;
    double angle;
  };
  const std::vector<Case> cases = {
      {gate_unit("Rx", 0, 90), GATE_RX, 90.0},
      {gate_unit("Ry", 1, -45), GATE_RY, -45.0},
      {gate_unit("Rz", 2, 0), GATE_RZ, 0.0},
      {gate_unit("P", 0, 180L), GATE_P, 180.0},
      {gate_unit("Rx", 0, static_cast<short>(30)), GATE_RX, 30.0},
      {gate_unit("Rx", 0, 720LL), GATE_RX, 720.0},
      {gate_unit(GATE_RX, 3, 90), GATE_RX, 90.0},
      {gate_unit(GATE_RZ, 0, -1), GATE_RZ, -1.0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const gate_unit& g = cases[i].gate;
    EXPECT_EQ(g.getGateIndex(), cases[i].index) << "case " << i;
    EXPECT_EQ(g.getQubitNum(), 1u) << "case " << i;
    EXPECT_EQ(g.getQubit2(), 65535u) << "case " << i;
    EXPECT_EQ(g.getAngle(), cases[i].angle) << "case " << i;
  }

  // Runs exactly like the same rotation given a double.
  state_vector a = basis(4, 0), b = basis(4, 0);
  EXPECT_TRUE(gate_unit("Rx", 1, 90).execute(a));
  EXPECT_TRUE(gate_unit("Rx", 1, 90.0).execute(b));
  // Compares whole vectors, so the integer 90 must give exactly the same amplitudes as 90.0.
  EXPECT_EQ(a, b);

  // The index-and-angle form keeps refusing P; other gates still read the integer
  // as a second qubit.
  EXPECT_THROW(gate_unit(GATE_P, 0, 90), std::exception);
  EXPECT_THROW(gate_unit("H", 0, 90), std::exception);
  EXPECT_THROW(gate_unit("foo", 0, 90), std::exception);
  EXPECT_EQ(gate_unit("ZCON", 0, 1).getQubit2(), 1u);
  EXPECT_EQ(gate_unit(GATE_YCON, 2, 0).getQubitNum(), 2u);
}
