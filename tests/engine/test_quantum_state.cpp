// Quantum states (measurement branches): construction, history, splitting at a
// measurement, condition checks, and refusal of out-of-range use.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/quantum_state.h"
#include "failing_allocation.h"

namespace {

using cd = std::complex<double>;

// Values are pushed in order, so amplitude i of the result is the i-th literal.
state_vector vec(std::initializer_list<cd> values) {
  state_vector s;
  for (const cd& v : values) s.push_back(v);
  return s;
}

// The size is asserted first so that a wrong-length state stops before indexing; real and
// imaginary parts are each checked within tol, and the default of zero demands exact equality.
void expectState(const state_vector& s, std::initializer_list<cd> expected, double tol = 0.0) {
  ASSERT_EQ(s.size(), expected.size());
  std::size_t i = 0;
  for (const cd& e : expected) {
    EXPECT_NEAR(s[i].real(), e.real(), tol) << "amplitude " << i;
    EXPECT_NEAR(s[i].imag(), e.imag(), tol) << "amplitude " << i;
    ++i;
  }
}

// This is the branch's total probability, the sum of |a|^2; splitting an equal superposition
// leaves 0.5 in each half.
double squaredNorm(const state_vector& s) {
  double t = 0;
  for (const cd& a : s) t += std::norm(a);
  return t;
}

}  // namespace

// A default state has no qubits and an empty history but probability 1; quantum_state(2) starts
// with one snapshot of 2^2 = 4 amplitudes holding 1 at index 0.
TEST(QuantumState, Construction) {
  quantum_state none;
  EXPECT_EQ(none.getQubitNum(), 0u);
  EXPECT_TRUE(none.getAllQuantumState().empty());
  EXPECT_EQ(none.getStateProb(), 1.0);

  quantum_state two(2);
  EXPECT_EQ(two.getQubitNum(), 2u);
  EXPECT_EQ(two.getClbitNum(), 0u);
  EXPECT_TRUE(two.getClbitValues().empty());
  ASSERT_EQ(two.getAllQuantumState().size(), 1u);
  expectState(two.getCurrentQuantumState(), {1, 0, 0, 0});

  quantum_state withBits(2, 3);
  EXPECT_EQ(withBits.getClbitNum(), 3u);
  EXPECT_EQ(withBits.getClbitValues(), (std::vector<int>{0, 0, 0}));

  const state_vector four = vec({0.5, cd(0, 0.5), -0.5, 0.5});
  quantum_state given(2, four);
  ASSERT_EQ(given.getAllQuantumState().size(), 1u);
  expectState(given.getInitialQuantumState(), {0.5, cd(0, 0.5), -0.5, 0.5});
}

TEST(QuantumState, WrongLengthThrowsCString) {
  // Each pair is (qubits, amplitudes) with an amplitude count different from 2 to the qubit count,
  // for example 3 or 8 amplitudes for 2 qubits, or 2 amplitudes for 0 qubits.
  const std::vector<std::pair<unsigned long, std::size_t>> cases = {{2, 3}, {2, 8}, {0, 2}, {1, 0}, {64, 1}};
  for (const auto& c : cases) {
    state_vector v = make_zero_state(c.second);
    try {
      quantum_state q(c.first, v);
      ADD_FAILURE() << "no throw for " << c.first << " qubits and " << c.second << " amplitudes";
    } catch (const char* message) {
      EXPECT_STREQ(message, "the number of qubit is NOT consistent.");
    }
  }
}

TEST(QuantumState, ResetKeepsClassicalValues) {
  quantum_state q(1, 2);
  q.measure_single_qubit(0, 1);  // outcome 0 kept here, bit 1 = 0
  quantum_state other(1, 2);
  // The returned branch is the outcome-1 side, so its classical bit 1 reads 1 while bit 0 keeps 0.
  quantum_state one = other.measure_single_qubit(0, 1);
  EXPECT_EQ(one.getClbitValues(), (std::vector<int>{0, 1}));
  // reset(n) rebuilds the history as one snapshot of 2^3 = 8 amplitudes and sets the classical bit
  // count to 0, yet the recorded classical values stay as they were.
  one.reset(3);
  EXPECT_EQ(one.getQubitNum(), 3u);
  EXPECT_EQ(one.getClbitNum(), 0u);
  EXPECT_EQ(one.getClbitValues(), (std::vector<int>{0, 1}));
  EXPECT_EQ(one.getAllQuantumState().size(), 1u);
  EXPECT_EQ(one.getCurrentQuantumState().size(), 8u);
  one.reset();
  EXPECT_EQ(one.getQubitNum(), 0u);
  EXPECT_TRUE(one.getAllQuantumState().empty());
  EXPECT_EQ(one.getClbitValues(), (std::vector<int>{0, 1}));
}

// With an empty history every use of a snapshot throws out_of_range, while measureAll just returns
// nothing.
TEST(QuantumState, EmptyHistoryIsRefused) {
  quantum_state q;
  EXPECT_THROW(q.getCurrentQuantumState(), std::out_of_range);
  EXPECT_THROW(q.getInitialQuantumState(), std::out_of_range);
  EXPECT_THROW(q.measure(), std::out_of_range);
  EXPECT_THROW(q.measure_single_qubit(0, 0), std::out_of_range);
  EXPECT_THROW(q.execute(circuit()), std::out_of_range);
  EXPECT_THROW(q.executeInitial(circuit()), std::out_of_range);
  EXPECT_TRUE(q.measureAll().empty());
}

TEST(QuantumState, MeasureSplitsBranch) {
  // h is close to 1/sqrt(2), so amplitudes at indices 0 and 2 split qubit 0, which is the high bit
  // of the index, evenly.
  const double h = 1.0 / 1.4142135624;
  quantum_state q(2, 1);
  q.appendQuantumState(vec({h, 0, h, 0}));
  quantum_state one = q.measure_single_qubit(0, 0);

  // Both branches hold three snapshots: the initial one, the appended one, and the projection.
  EXPECT_EQ(q.getAllQuantumState().size(), 3u);
  EXPECT_EQ(one.getAllQuantumState().size(), 3u);
  expectState(q.getCurrentQuantumState(), {h, 0, 0, 0});
  expectState(one.getCurrentQuantumState(), {0, 0, h, 0});
  EXPECT_EQ(q.getClbitValues(), (std::vector<int>{0}));
  EXPECT_EQ(one.getClbitValues(), (std::vector<int>{1}));
  // The projection is not renormalised: each branch keeps norm 0.5, while getStateProb stays 1.
  EXPECT_NEAR(squaredNorm(q.getCurrentQuantumState()), 0.5, 1e-9);
  EXPECT_NEAR(squaredNorm(one.getCurrentQuantumState()), 0.5, 1e-9);
  EXPECT_EQ(q.getStateProb(), 1.0);
  EXPECT_EQ(one.getStateProb(), 1.0);
  // The history before the measurement is shared.
  expectState(one.getAllQuantumState()[1], {h, 0, h, 0});
}

// Measuring qubit 1 of |00> still returns an outcome-1 branch, with every amplitude zero and its
// classical bit set.
TEST(QuantumState, MeasureLowQubitOfGroundState) {
  quantum_state q(2, 2);
  q.measure_single_qubit(0, 0);  // set classical bit 0 to 0 in this branch
  quantum_state one = q.measure_single_qubit(1, 1);
  expectState(q.getCurrentQuantumState(), {1, 0, 0, 0});
  expectState(one.getCurrentQuantumState(), {0, 0, 0, 0});
  EXPECT_EQ(one.getClbitValues(), (std::vector<int>{0, 1}));
  EXPECT_EQ(squaredNorm(one.getCurrentQuantumState()), 0.0);
}

TEST(QuantumState, MeasureRefusesOutOfRangeTargets) {
  // Each pair is (qubit, classical bit); value 2 equals the count of 2, and negatives and large
  // values are also refused. After each throw the history and classical bits are unchanged.
  const std::vector<std::pair<int, int>> bad = {{2, 0}, {-1, 0}, {0, 2}, {0, -1}, {65535, 0}};
  for (const auto& b : bad) {
    quantum_state q(2, 2);
    EXPECT_THROW(q.measure_single_qubit(b.first, b.second), std::out_of_range);
    EXPECT_EQ(q.getAllQuantumState().size(), 1u);
    EXPECT_EQ(q.getClbitValues(), (std::vector<int>{0, 0}));
  }
}

// H on qubit 0 of |00> puts h at indices 0 and 2, giving 0.5, 0, 0.5, 0; measureAll gives one
// probability vector per snapshot, the initial one first.
TEST(QuantumState, MeasureProbabilities) {
  quantum_state q(2);
  circuit c({circuit_unit({gate_unit("H", 0), gate_unit("I", 1)})});
  EXPECT_TRUE(q.execute(c));
  const std::vector<double> p = q.measure();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_NEAR(p[0], 0.5, 1e-9);
  EXPECT_EQ(p[1], 0.0);
  EXPECT_NEAR(p[2], 0.5, 1e-9);
  EXPECT_EQ(p[3], 0.0);
  const auto all = q.measureAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (std::vector<double>{1, 0, 0, 0}));
  EXPECT_EQ(all[1], p);
}

// X on qubit 0 moves the amplitude to index 2 (binary 10) and CNOT then moves it to 3. A second
// run takes 3 to 1 through X, and CNOT, whose control is now 0, leaves it there. Each layer
// appends a snapshot (1+2=3, then 5), and executeInitial keeps only the initial one before
// appending.
TEST(QuantumState, ExecuteAndExecuteInitial) {
  circuit c({circuit_unit({gate_unit("X", 0), gate_unit("I", 1)}), circuit_unit({gate_unit("CNOT", 0, 1)})});
  quantum_state q(2);
  EXPECT_TRUE(q.execute(c));
  ASSERT_EQ(q.getAllQuantumState().size(), 3u);
  expectState(q.getAllQuantumState()[1], {0, 0, 1, 0});
  expectState(q.getCurrentQuantumState(), {0, 0, 0, 1});
  // execute continues from the current state
  EXPECT_TRUE(q.execute(c));
  EXPECT_EQ(q.getAllQuantumState().size(), 5u);
  expectState(q.getCurrentQuantumState(), {0, 1, 0, 0});
  // executeInitial restarts from the initial state
  EXPECT_TRUE(q.executeInitial(c));
  EXPECT_EQ(q.getAllQuantumState().size(), 3u);
  expectState(q.getInitialQuantumState(), {1, 0, 0, 0});
  expectState(q.getCurrentQuantumState(), {0, 0, 0, 1});
}

TEST(QuantumState, ExecuteStopsAtMeasurement) {
  // A MEASURE inside a layer makes execute fail: it prints the message and returns false.
  circuit c({circuit_unit({gate_unit("X", 0), gate_unit("I", 1)}),
             circuit_unit({gate_unit("X", 1), gate_unit("MEASURE", 0)}),
             circuit_unit({gate_unit("X", 1)})});
  quantum_state q(2);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(q.execute(c));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "something wrong in execute circuit unit\n");
  // Snapshot after layer 0 only; the X of the failing layer is not recorded.
  ASSERT_EQ(q.getAllQuantumState().size(), 2u);
  expectState(q.getCurrentQuantumState(), {0, 0, 1, 0});
}

TEST(QuantumState, CheckCondition) {
  // Bits [1, 0] == 2 holds exactly when bit 1 is 1 and bit 0 is 0.
  const condition c({1, 0}, REL_EQUAL, 2);
  // Measuring qubit 0 of |0> gives a returned branch whose bit reads 1 and a kept branch whose bit
  // reads 0. Picking r or q sets b0, and picking s or withB0 sets b1.
  for (int b0 = 0; b0 < 2; ++b0) {
    for (int b1 = 0; b1 < 2; ++b1) {
      quantum_state q(1, 2);
      quantum_state r = q.measure_single_qubit(0, 0);
      quantum_state& withB0 = b0 ? r : q;
      quantum_state s = withB0.measure_single_qubit(0, 1);
      quantum_state& branch = b1 ? s : withB0;
      EXPECT_EQ(branch.check_condition(c), b1 == 1 && b0 == 0) << b0 << b1;
    }
  }
  quantum_state q(1, 2);
  // With 2 classical bits, a condition on bit 2 is out of range.
  EXPECT_THROW(q.check_condition(condition({2}, REL_EQUAL, 0)), std::out_of_range);
}

// Writes through the reference from getCurrentQuantumState must reach neither the copy nor the
// assigned state; assignment also copies the classical bit count.
TEST(QuantumState, CopyIsDeep) {
  quantum_state a(1, 1);
  quantum_state b(a);
  a.getCurrentQuantumState()[0] = 0.25;
  EXPECT_EQ(b.getCurrentQuantumState()[0], cd(1, 0));
  quantum_state c;
  c = a;
  a.getCurrentQuantumState()[0] = 0.5;
  EXPECT_EQ(c.getCurrentQuantumState()[0], cd(0.25, 0));
  EXPECT_EQ(c.getClbitNum(), 1u);
}

// Memory running out at any allocation of an operation: std::bad_alloc reaches the
// caller and the branch holds what it held (a half-split branch would be counted in
// both outcomes).
TEST(QuantumState, AFailedAllocationLeavesTheBranchAsItWas) {
  const double h = 1.0 / 1.4142135624;
  const circuit c({circuit_unit({gate_unit("H", 0), gate_unit("I", 1)}), circuit_unit({gate_unit("CNOT", 0, 1)})});
  struct Case {
    const char* name;
    std::function<void(quantum_state&)> op;
    bool keepsEarlierStates;  // the releasing split may let them go
  };
  const Case cases[] = {
      {"measure", [](quantum_state& q) { q.measure_single_qubit(0, 1); }, true},
      {"measure releasing history", [](quantum_state& q) { q.measure_single_qubit_releasing_history(0, 1); },
       false},
      {"execute", [&](quantum_state& q) { q.execute(c); }, true},
      {"execute from the initial state", [&](quantum_state& q) { q.executeInitial(c); }, true},
      {"reset", [](quantum_state& q) { q.reset(3); }, true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    quantum_state q(2, 2);
    q.appendQuantumState(vec({h, 0, h, 0}));
    q.measure_single_qubit(1, 0);  // classical bit 0 set in this branch
    const quantum_state before(q);
    long failures = 0;
    // Each allocation of the operation is made to fail in turn, and the callback checks the branch
    // after every failure; the count returned must match the callbacks seen.
    const long allocations = failing_allocation::fail_each_allocation([&] { cs.op(q); }, [&](long) {
      ++failures;
      EXPECT_EQ(q.getQubitNum(), before.getQubitNum());
      EXPECT_EQ(q.getClbitValues(), before.getClbitValues());
      const std::vector<state_vector> all = q.getAllQuantumState(), was = before.getAllQuantumState();
      ASSERT_EQ(all.size(), was.size());
      EXPECT_EQ(all.back(), was.back());
      // The releasing split may let go of earlier snapshots, so for it only the count and the last
      // snapshot are compared.
      if (cs.keepsEarlierStates) {
        EXPECT_EQ(all, was);
      }
    });
    EXPECT_GT(allocations, 0);
    EXPECT_EQ(failures, allocations);
  }
}
