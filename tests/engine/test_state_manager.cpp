// State manager: branching at measurements, conditioned gates and their cached
// evaluations, probabilities, the normalised state vector, and refused circuits.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <exception>
#include <stdexcept>
#include <vector>

#include "engine/parallel.h"
#include "engine/state_manager.h"
#include "failing_allocation.h"

namespace {

gate_unit measure(unsigned long q, unsigned long clbit) {
  gate_unit g("MEASURE", q);
  g.setClbitTarget(clbit);
  return g;
}

gate_unit conditioned(gate_unit g, std::vector<unsigned long> bits, RELATION rel, int value) {
  g.setCondition(condition(bits, rel, value));
  return g;
}

void expectProbs(const probability_vector& p, const std::vector<double>& expected) {
  ASSERT_EQ(p.size(), expected.size());
  for (std::size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(p[i], expected[i], 1e-9) << "entry " << i;
}

// H on 0, measure 0 into bit 0, X on 1 conditioned on bit 0 == value.
circuit measuredAndConditioned(int value) {
  return circuit({circuit_unit({gate_unit("H", 0), gate_unit("I", 1)}),
                  circuit_unit({measure(0, 0), gate_unit("I", 1)}),
                  circuit_unit({conditioned(gate_unit("X", 1), {0}, REL_EQUAL, value)})},
                 1);
}

}  // namespace

TEST(StateManager, NoMeasurementGivesNormalisedState) {
  circuit c({circuit_unit({gate_unit("H", 0), gate_unit("I", 1)}), circuit_unit({gate_unit("CNOT", 0, 1)})});
  state_manager m;
  m.execute_inplace(c);
  EXPECT_EQ(m.getBranches().size(), 1u);
  const state_vector s = m.getStateVector();
  ASSERT_EQ(s.size(), 4u);
  // Scaled to norm 1, which removes the deviation of the ten-digit root of 2.
  double norm = 0;
  for (const auto& a : s) norm += std::norm(a);
  EXPECT_NEAR(norm, 1.0, 1e-15);
  EXPECT_NEAR(s[0].real(), 1 / std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(s[3].real(), 1 / std::sqrt(2.0), 1e-15);
  // Probabilities are of the unscaled branch.
  const probability_vector p = m.getProbabilities();
  const double h2 = (1 / 1.4142135624) * (1 / 1.4142135624);
  EXPECT_DOUBLE_EQ(p[0], h2);
  EXPECT_DOUBLE_EQ(p[3], h2);
  EXPECT_EQ(p[1], 0.0);
}

TEST(StateManager, TakenStateVectorHasTheBitsOfTheCopy) {
  circuit c({circuit_unit({gate_unit("H", 0), gate_unit("T", 1), gate_unit("H", 2)}),
             circuit_unit({gate_unit("CNOT", 0, 1), gate_unit("X90", 2)})});
  state_manager m;
  m.execute_inplace(c);
  const state_vector copy = m.getStateVector();
  const state_vector taken = m.takeStateVector();
  ASSERT_EQ(taken.size(), copy.size());
  for (std::size_t i = 0; i < copy.size(); ++i) {
    EXPECT_EQ(taken[i].real(), copy[i].real()) << i;
    EXPECT_EQ(taken[i].imag(), copy[i].imag()) << i;
  }
  state_manager split;
  split.execute_inplace(measuredAndConditioned(1));
  EXPECT_TRUE(split.takeStateVector().empty());
}

TEST(StateManager, ConditionedGateFollowsMeasurement) {
  struct Case {
    int value;
    std::vector<double> probs;
  };
  const std::vector<Case> cases = {{1, {0.5, 0, 0, 0.5}}, {0, {0, 0.5, 0.5, 0}}, {3, {0.5, 0, 0.5, 0}}};
  for (const Case& tc : cases) {
    state_manager m;
    m.execute_inplace(measuredAndConditioned(tc.value));
    EXPECT_EQ(m.getBranches().size(), 2u);
    expectProbs(m.getProbabilities(), tc.probs);
    EXPECT_TRUE(m.getStateVector().empty());
  }
}

TEST(StateManager, BranchOrderAndClassicalBits) {
  // Two measurements: four branches, outcome-1 copies behind their sources.
  circuit c({circuit_unit({gate_unit("H", 0), gate_unit("H", 1)}),
             circuit_unit({measure(0, 1), gate_unit("I", 1)}),
             circuit_unit({measure(1, 0)})},
            2);
  state_manager m;
  m.execute_inplace(c);
  const auto& b = m.getBranches();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].getClbitValues(), (std::vector<int>{0, 0}));
  EXPECT_EQ(b[1].getClbitValues(), (std::vector<int>{0, 1}));
  EXPECT_EQ(b[2].getClbitValues(), (std::vector<int>{1, 0}));
  EXPECT_EQ(b[3].getClbitValues(), (std::vector<int>{1, 1}));
  // Branch with qubit 0 = 1 (bit 1) and qubit 1 = 0 (bit 0) holds only index 2.
  EXPECT_NEAR(std::abs(b[1].getCurrentQuantumState()[2]), 0.5, 1e-9);
  EXPECT_EQ(std::abs(b[1].getCurrentQuantumState()[3]), 0.0);
  for (const auto& branch : b) EXPECT_EQ(branch.getAllQuantumState().size(), 3u);
  expectProbs(m.getProbabilities(), {0.25, 0.25, 0.25, 0.25});
}

TEST(StateManager, MeasuringAZeroQubitStillSplits) {
  circuit c({circuit_unit({measure(1, 0), gate_unit("X", 0)})}, 1);
  state_manager m;
  m.execute_inplace(c);
  ASSERT_EQ(m.getBranches().size(), 2u);
  double norm1 = 0;
  for (const auto& a : m.getBranches()[1].getCurrentQuantumState()) norm1 += std::norm(a);
  EXPECT_EQ(norm1, 0.0);
  expectProbs(m.getProbabilities(), {0, 0, 1, 0});
}

TEST(StateManager, GatesOnMeasuredQubitsThrow) {
  const std::vector<circuit> bad = {
      // later layer
      circuit({circuit_unit({measure(0, 0), gate_unit("I", 1)}), circuit_unit({gate_unit("X", 0)})}, 1),
      // later in the same layer
      circuit({circuit_unit({measure(1, 0), gate_unit("X", 1)})}, 1),
      // second measurement of the same qubit
      circuit({circuit_unit({measure(0, 0), measure(0, 1)})}, 2),
      // target and second control of larger gates
      circuit({circuit_unit({measure(1, 0), gate_unit("CNOT", 0, 1)})}, 1),
      circuit({circuit_unit({measure(2, 0), gate_unit("CCX", 0, 1, 2)})}, 1),
      // conditioned gate on a measured qubit
      circuit({circuit_unit({measure(0, 0), conditioned(gate_unit("X", 0), {0}, REL_EQUAL, 7)})}, 1),
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    state_manager m;
    try {
      m.execute_inplace(bad[i]);
      ADD_FAILURE() << "case " << i << " did not throw";
    } catch (const std::logic_error&) {
      ADD_FAILURE() << "case " << i << " threw a logic error, not a plain exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(typeid(e), typeid(std::exception)) << "case " << i;
    }
  }
}

TEST(StateManager, ConditionedMeasurement) {
  // No branch has value 1 before any measurement: nothing happens.
  circuit quiet({circuit_unit({conditioned(measure(0, 0), {0}, REL_EQUAL, 1), gate_unit("X", 1)})}, 1);
  state_manager m;
  m.execute_inplace(quiet);
  EXPECT_EQ(m.getBranches().size(), 1u);
  expectProbs(m.getProbabilities(), {0, 1, 0, 0});

  circuit loud({circuit_unit({conditioned(measure(0, 0), {0}, REL_EQUAL, 0), gate_unit("X", 1)})}, 1);
  state_manager n;
  try {
    n.execute_inplace(loud);
    ADD_FAILURE() << "no throw";
  } catch (const std::exception& e) {
    EXPECT_EQ(typeid(e), typeid(std::exception));
  }
}

TEST(StateManager, CachedConditionCoversNewBranches) {
  // X on qubit 2 if bit 0 == 0 is used before and after the measurement of qubit 1
  // into bit 1; the second use must reach all branches with bit 0 == 0.
  const gate_unit cx = conditioned(gate_unit("X", 2), {0}, REL_EQUAL, 0);
  circuit c({circuit_unit({gate_unit("H", 0), gate_unit("H", 1), cx}),
             circuit_unit({measure(1, 1), gate_unit("I", 0), gate_unit("I", 2)}),
             circuit_unit({gate_unit("I", 0), cx})},
            2);
  state_manager m;
  m.execute_inplace(c);
  ASSERT_EQ(m.getBranches().size(), 2u);
  // X applied twice to qubit 2 in both branches: back to 0.
  const probability_vector p = m.getProbabilities();
  for (std::size_t j = 0; j < 8; ++j) EXPECT_NEAR(p[j], (j & 1) ? 0.0 : 0.25, 1e-9) << j;
}

TEST(StateManager, ConditionUsesBitOrder) {
  // Bits: qubit 0 -> bit 0 (in |1>), qubit 1 -> bit 1 (in |0>). [0, 1] reads 2, [1, 0] reads 1.
  circuit c({circuit_unit({gate_unit("X", 0), gate_unit("I", 1), gate_unit("I", 2), gate_unit("I", 3)}),
             circuit_unit({measure(0, 0), measure(1, 1), gate_unit("I", 2), gate_unit("I", 3)}),
             circuit_unit({conditioned(gate_unit("X", 2), {0, 1}, REL_EQUAL, 2),
                           conditioned(gate_unit("X", 3), {1, 0}, REL_EQUAL, 2)})},
            2);
  state_manager m;
  m.execute_inplace(c);
  const probability_vector p = m.getProbabilities();
  // Only |1010> = index 10 has weight.
  for (std::size_t j = 0; j < p.size(); ++j) EXPECT_NEAR(p[j], j == 10 ? 1.0 : 0.0, 1e-12) << j;
}

TEST(StateManager, ExecuteKeepsHistory) {
  circuit c({circuit_unit({gate_unit("H", 0), gate_unit("X", 1)}), circuit_unit({gate_unit("CNOT", 0, 1)}),
             circuit_unit({gate_unit("foo", 0), gate_unit("I", 1)})});
  state_manager m;
  m.execute(c);
  ASSERT_EQ(m.getBranches().size(), 1u);
  const auto history = m.getBranches()[0].getAllQuantumState();
  // |00>, then one state per applied gate; "foo" is not applied and adds nothing.
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[0][0], std::complex<double>(1, 0));

  state_manager inplace;
  inplace.execute_inplace(c);
  EXPECT_EQ(inplace.getBranches()[0].getAllQuantumState().size(), 1u);
  EXPECT_EQ(inplace.getProbabilities(), m.getProbabilities());

  state_manager measured;
  measured.execute(measuredAndConditioned(1));
  // |00>, H, I, measurement, I, then X only in branch 1 (identities are applied too).
  EXPECT_EQ(measured.getBranches()[0].getAllQuantumState().size(), 5u);
  EXPECT_EQ(measured.getBranches()[1].getAllQuantumState().size(), 6u);
  expectProbs(measured.getProbabilities(), {0.5, 0, 0, 0.5});
}

TEST(StateManager, ReuseStartsAfresh) {
  state_manager m;
  m.execute_inplace(measuredAndConditioned(1));
  circuit plain({circuit_unit({gate_unit("X", 0)})});
  m.execute_inplace(plain);
  EXPECT_EQ(m.getBranches().size(), 1u);
  EXPECT_EQ(m.getQubitNum(), 1u);
  expectProbs(m.getProbabilities(), {0, 1});
  EXPECT_EQ(m.getStateVector().size(), 2u);
}

// Memory running out at any allocation of a run with measurements and conditions:
// std::bad_alloc reaches the caller, and the manager holds no half-split branches
// but none at all, as before any run.
TEST(StateManager, AFailedAllocationLeavesNoBranch) {
  for (const bool keepHistory : {false, true}) {
    SCOPED_TRACE(keepHistory ? "recorded" : "in place");
    const circuit before({circuit_unit({gate_unit("X", 0)})}), c = measuredAndConditioned(1);
    state_manager m;
    long failures = 0;
    const long allocations = failing_allocation::fail_each_allocation(
        [&] {
          // The run before, which leaves a branch, is not the one that fails.
          const long armed = failing_allocation::countdown();
          failing_allocation::stop_failing();
          m.execute_inplace(before);
          failing_allocation::fail_after(armed);
          if (keepHistory)
            m.execute(c);
          else
            m.execute_inplace(c);
        },
        [&](long) {
          ++failures;
          EXPECT_TRUE(m.getBranches().empty());
          EXPECT_TRUE(m.getProbabilities().empty());
        });
    EXPECT_GT(allocations, 0);
    EXPECT_EQ(failures, allocations);
    expectProbs(m.getProbabilities(), {0.5, 0, 0, 0.5});
  }
}

TEST(StateManager, BeforeAnyRun) {
  state_manager m;
  EXPECT_TRUE(m.getProbabilities().empty());
  EXPECT_TRUE(m.getStateVector().empty());
}

TEST(StateManager, CircuitBeyondItsCountsIsRefused) {
  const std::vector<circuit> bad = {
      circuit({circuit_unit({measure(0, 1)})}, 1),   // classical target beyond the bits
      circuit({circuit_unit({gate_unit("MEASURE", 0)})}, 1),  // target never set
      circuit({circuit_unit({conditioned(gate_unit("X", 0), {1}, REL_EQUAL, 0)})}, 1),
      circuit({circuit_unit({gate_unit("X", 1)})}, 0),  // a qubit beyond the layer width
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    state_manager m;
    EXPECT_THROW(m.execute_inplace(bad[i]), std::out_of_range) << "case " << i;
  }
  // The same qubit twice in one gate.
  state_manager m;
  EXPECT_THROW(m.execute_inplace(circuit({circuit_unit({gate_unit("CNOT", 0, 0)})})), std::invalid_argument);
}

TEST(StateManager, CheckQubits) {
  state_manager m;
  m.execute_inplace(circuit({circuit_unit({measure(1, 0), gate_unit("I", 0), gate_unit("I", 2)})}, 1));
  const std::vector<std::pair<gate_unit, bool>> cases = {
      {gate_unit("X", 0), true},          {gate_unit("X", 1), false},       {gate_unit("CNOT", 0, 2), true},
      {gate_unit("CNOT", 0, 1), false},   {gate_unit("CNOT", 1, 0), false}, {gate_unit("CCX", 0, 2, 1), false},
      {gate_unit("Rx", 0, 1.0), true},
  };
  for (const auto& c : cases) EXPECT_EQ(m.check_qubits(c.first), c.second) << c.first.toJSON();
  const std::vector<gate_unit> layer = {gate_unit("X", 0), gate_unit("X", 1)};
  EXPECT_TRUE(m.check_qubits(layer.begin()));
  EXPECT_FALSE(m.check_qubits(layer.begin() + 1));
}

TEST(StateManager, ReadoutIsTheSameOnOneThreadAndOnMany) {
  // 12 qubits, three measurements and conditioned gates; the probabilities, the
  // normalised state and a branch's magnitudes must not depend on how the amplitude
  // range is split over threads.
  const unsigned n = 12;
  std::vector<gate_unit> mix, rest;
  for (unsigned q = 0; q < n; ++q) mix.push_back(q % 2 ? gate_unit("Ry", q, 40.0 + q) : gate_unit("H", q));
  std::vector<gate_unit> measures = {measure(0, 0), measure(1, 1), measure(2, 2)};
  for (unsigned q = 3; q < n; q += 3) measures.push_back(gate_unit("CCX", q, q + 1, q + 2));
  for (unsigned q = 3; q < n; ++q) {
    rest.push_back(conditioned(gate_unit("Rx", q, 10.0 * q), {q % 3, (q + 1) % 3}, REL_GREATER_EQUAL, 1));
  }
  state_manager m, plain;
  m.execute_inplace(circuit({circuit_unit(mix), circuit_unit(measures), circuit_unit(rest)}, 3));
  plain.execute_inplace(circuit({circuit_unit(mix)}));
  ASSERT_EQ(m.getBranches().size(), 8u);

  const std::size_t saved = veltor::parallel_threshold();
  veltor::set_parallel_threshold(std::size_t(1) << 40);
  const probability_vector pSeq = m.getProbabilities();
  const state_vector sSeq = plain.getStateVector();
  const std::vector<double> mSeq = m.getBranches()[5].measure();
  veltor::set_parallel_threshold(1);
  const probability_vector pPar = m.getProbabilities();
  const state_vector sPar = plain.getStateVector();
  const std::vector<double> mPar = m.getBranches()[5].measure();
  veltor::set_parallel_threshold(saved);

  EXPECT_EQ(pSeq, pPar);
  EXPECT_EQ(mSeq, mPar);
  ASSERT_EQ(sSeq.size(), sPar.size());
  for (std::size_t j = 0; j < sSeq.size(); ++j) ASSERT_EQ(sSeq[j], sPar[j]) << j;
  double total = 0;
  for (double p : pPar) total += p;
  EXPECT_NEAR(total, 1.0, 1e-8);
}
