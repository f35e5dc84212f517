// Simulations refuse a step that needs more memory than the process can get, with a
// message, and leave the process able to run the next one; in-place runs release the
// states that they never read again. The available figure is faked, so nothing here
// allocates much.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/memory_budget.h"
#include "engine/state_manager.h"

namespace {

constexpr std::size_t MiB = std::size_t(1) << 20;

gate_unit measure(unsigned long q, unsigned long clbit) {
  gate_unit g("MEASURE", q);
  g.setClbitTarget(clbit);
  return g;
}

// H on every qubit, then a measurement of each of the first `measured` qubits into
// its own classical bit, one layer each.
circuit hadamardsThenMeasure(unsigned long qubits, unsigned long measured, unsigned long clbits) {
  std::vector<gate_unit> hs;
  for (unsigned long q = 0; q < qubits; ++q) hs.emplace_back("H", q);
  std::vector<circuit_unit> layers = {circuit_unit(hs)};
  for (unsigned long q = 0; q < measured; ++q) {
    std::vector<gate_unit> layer = {measure(q, q)};
    for (unsigned long r = q + 1; r < qubits; ++r) layer.emplace_back("I", r);
    layers.emplace_back(layer);
  }
  return circuit(layers, clbits);
}

// Replaces the available figure for one test.
struct FakeAvailable {
  explicit FakeAvailable(std::size_t bytes) { veltor::set_available_memory_for_testing(bytes); }
  ~FakeAvailable() { veltor::set_available_memory_for_testing(0); }
};

std::size_t heldAmplitudes(const state_manager& m) {
  std::size_t total = 0;
  for (const quantum_state& b : m.getBranches())
    for (const state_vector& s : b.getAllQuantumState()) total += s.size();
  return total;
}

}  // namespace

TEST(MemoryBudget, AvailableIsBoundedByTheMachine) {
  std::size_t machine = 0;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  while (meminfo >> key) {
    if (key == "MemAvailable:") {
      meminfo >> machine;
      machine *= 1024;
      break;
    }
  }
  const std::size_t available = veltor::available_memory();
  EXPECT_GT(available, 0u);
  if (machine > 0) {
    EXPECT_LE(available, machine);
  }
  {
    FakeAvailable fake(5 * MiB);
    EXPECT_EQ(veltor::available_memory(), 5 * MiB);
  }
  EXPECT_NE(veltor::available_memory(), 5 * MiB);
}

TEST(MemoryBudget, RefusedStepsSayWhatTheyNeed) {
  struct Case {
    std::string name;
    std::function<void()> run;
    std::size_t available;
    std::string step;
  };
  const std::vector<Case> cases = {
      // 2^20 amplitudes are 16 MiB.
      {"first state", [] { state_manager().execute_inplace(hadamardsThenMeasure(20, 0, 1)); }, 8 * MiB,
       "a state of 20 qubits and 1 classical bits"},
      // 4 MiB fits; splitting into 64 branches of 256 KiB does not.
      {"measurement split",
       [] { state_manager().execute_inplace(hadamardsThenMeasure(14, 7, 7)); }, 4 * MiB,
       "measuring qubit"},
      {"unaddressable state", [] { state_manager().execute_inplace(hadamardsThenMeasure(70, 0, 1)); }, 0,
       "a state of 70 qubits and 1 classical bits needs more memory than can be addressed"},
      {"classical bits", [] { state_manager().execute_inplace(hadamardsThenMeasure(2, 0, std::size_t(1) << 40)); },
       0, "a state of 2 qubits and 1099511627776 classical bits"},
      // The recording run splits whole histories of 16 states of 256 KiB.
      {"split of recorded histories", [] { state_manager().execute(hadamardsThenMeasure(14, 3, 3)); },
       6 * MiB, "(splitting 2 branches in two)"},
  };
  for (const Case& c : cases) {
    FakeAvailable fake(c.available);
    try {
      c.run();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const veltor::memory_exhausted& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.step), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find("needs"), std::string::npos) << what;
      EXPECT_NE(what.find("available"), std::string::npos) << what;
      EXPECT_GT(e.needed(), e.available()) << c.name;
      // Callers that only know std::bad_alloc catch it too.
      const std::bad_alloc& as_bad_alloc = e;
      EXPECT_STREQ(as_bad_alloc.what(), what.c_str());
    }
  }
  // Without the fake limit the same circuits run.
  state_manager after;
  after.execute_inplace(hadamardsThenMeasure(14, 7, 7));
  EXPECT_EQ(after.getBranches().size(), 128u);
}

TEST(MemoryBudget, InPlaceMeasurementsKeepOnlyCurrentStates) {
  const unsigned long n = 8;
  state_manager inplace, recorded;
  inplace.execute_inplace(hadamardsThenMeasure(n, n, n));
  recorded.execute(hadamardsThenMeasure(n, n, n));
  ASSERT_EQ(inplace.getBranches().size(), std::size_t(1) << n);
  // One state per branch instead of a history of n + 1.
  EXPECT_EQ(heldAmplitudes(inplace), (std::size_t(1) << n) << n);
  for (const quantum_state& b : inplace.getBranches()) {
    EXPECT_EQ(b.getAllQuantumState().size(), n + 1);
    EXPECT_EQ(b.getCurrentQuantumState().size(), std::size_t(1) << n);
  }
  // The same bits as the run that keeps everything.
  EXPECT_EQ(inplace.getProbabilities(), recorded.getProbabilities());
  for (std::size_t i = 0; i < inplace.getBranches().size(); ++i) {
    EXPECT_EQ(inplace.getBranches()[i].getClbitValues(), recorded.getBranches()[i].getClbitValues());
    EXPECT_EQ(inplace.getBranches()[i].measure(), recorded.getBranches()[i].measure()) << i;
  }
}

TEST(MemoryBudget, InPlaceMeasurementsFitWhereHistoriesWouldNot) {
  // Ten measured qubits of ten: 1024 branches of 16 KiB are 16 MiB; with histories
  // they would be eleven times that.
  FakeAvailable fake(40 * MiB);
  state_manager m;
  m.execute_inplace(hadamardsThenMeasure(10, 10, 10));
  EXPECT_EQ(m.getBranches().size(), 1024u);
  EXPECT_THROW(state_manager().execute(hadamardsThenMeasure(10, 10, 10)), veltor::memory_exhausted);
}
