// Interruption checks: called before every step of a run on the thread that installed
// them, able to end the run, and scoped to the thread and the scope's life.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/interruption.h"
#include "engine/state_manager.h"

namespace {

struct stop_run : std::runtime_error {
  stop_run() : std::runtime_error("stop") {}
};

// Counts its calls and throws at call `stop_at` (0: never).
struct counting_check {
  int calls = 0;
  int stop_at = 0;

  static void check(const void* self) {
    auto* c = static_cast<counting_check*>(const_cast<void*>(self));
    ++c->calls;
    if (c->calls == c->stop_at) throw stop_run();
  }
};

gate_unit measure(unsigned long q, unsigned long clbit) {
  gate_unit g("MEASURE", q);
  g.setClbitTarget(clbit);
  return g;
}

// Three layers of H on two qubits: six gate steps on one branch.
circuit six_gates() {
  std::vector<circuit_unit> layers;
  for (int i = 0; i < 3; ++i) layers.push_back(circuit_unit({gate_unit("H", 0), gate_unit("H", 1)}));
  return circuit(layers);
}

}  // namespace

TEST(Interruption, CheckedBeforeEveryGateStep) {
  for (bool recording : {false, true}) {
    counting_check counter;
    state_manager manager;
    {
      const veltor::interruption_scope scope(&counting_check::check, &counter);
      if (recording) manager.execute(six_gates());
      else manager.execute_inplace(six_gates());
    }
    EXPECT_EQ(counter.calls, 6) << "recording " << recording;
  }
}

TEST(Interruption, AThrowingCheckEndsTheRun) {
  const struct {
    int stop_at;
    int expected_calls;
  } cases[] = {{1, 1}, {4, 4}, {6, 6}};
  for (const auto& c : cases) {
    counting_check counter;
    counter.stop_at = c.stop_at;
    state_manager manager;
    const veltor::interruption_scope scope(&counting_check::check, &counter);
    EXPECT_THROW(manager.execute_inplace(six_gates()), stop_run) << "stop at " << c.stop_at;
    EXPECT_EQ(counter.calls, c.expected_calls);
  }
}

TEST(Interruption, EachBranchOfAMeasurementSplitAndOfAGateIsAStep) {
  // H, H, I; measure qubits 0 and 1 (1 -> 2 -> 4 branches) beside I; then X on qubit 2.
  const circuit c({circuit_unit({gate_unit("H", 0), gate_unit("H", 1), gate_unit("I", 2)}),
                   circuit_unit({measure(0, 0), measure(1, 1), gate_unit("I", 2)}),
                   circuit_unit({gate_unit("X", 2)})},
                  2);
  counting_check counter;
  state_manager manager;
  {
    const veltor::interruption_scope scope(&counting_check::check, &counter);
    manager.execute_inplace(c);
  }
  // 3 gates on one branch, 1 + 2 branches split, then I and X on 4 branches each.
  EXPECT_EQ(counter.calls, 3 + 1 + 2 + 4 + 4);
}

TEST(Interruption, ScopesNestAndStayOnTheirThread) {
  counting_check outer, inner;
  state_manager manager;
  const veltor::interruption_scope outer_scope(&counting_check::check, &outer);
  {
    const veltor::interruption_scope inner_scope(&counting_check::check, &inner);
    manager.execute_inplace(six_gates());
  }
  manager.execute_inplace(six_gates());
  EXPECT_EQ(inner.calls, 6);
  EXPECT_EQ(outer.calls, 6);  // back in force once the inner scope ended

  // Another thread runs without the checks of this one.
  std::thread([&] {
    state_manager elsewhere;
    elsewhere.execute_inplace(six_gates());
  }).join();
  EXPECT_EQ(outer.calls, 6);

  // Without any scope nothing is checked.
  std::thread([&] {
    state_manager plain;
    EXPECT_NO_THROW(plain.execute_inplace(six_gates()));
  }).join();
}
