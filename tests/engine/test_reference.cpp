// Cross-check of the kernels, gate units and the state manager against the dense
// reference on seeded random states and circuits (every gate kind, measurements and
// classical conditions).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/gates.h"
#include "engine/state_manager.h"
#include "reference_simulator.h"

namespace {

// Rx, Ry, Rz and P take an angle in degrees; the other one-qubit gates ignore it.
const std::vector<std::string> kOneQubit = {"I", "H",  "X",  "Y",  "Z", "X90", "Y90", "Z90",
                                            "Rx", "Ry", "Rz", "P", "S", "Sd",  "T",   "Td"};
const std::vector<std::string> kTwoQubit = {"CNOT", "YCON", "ZCON"};

// Absolute tolerance per real or imaginary component.
constexpr double kTol = 1e-12;

bool isRotation(const std::string& name) { return name == "Rx" || name == "Ry" || name == "Rz" || name == "P"; }

struct Rng {
  std::mt19937_64 engine;
  explicit Rng(std::uint64_t seed) : engine(seed) {}
  // Uses modulo reduction; n must be nonzero.
  unsigned below(unsigned n) { return static_cast<unsigned>(engine() % n); }
  // engine() >> 11 keeps 53 bits, and multiplying by 2^-53 gives a value in [0, 1), which is then
  // scaled to [lo, hi).
  double uniform(double lo, double hi) { return lo + (hi - lo) * (engine() >> 11) * (1.0 / 9007199254740992.0); }
};

// Distinct qubits drawn from 0..n-1.
std::vector<unsigned> distinctQubits(Rng& rng, unsigned n, unsigned count) {
  // A partial Fisher-Yates shuffle: positions 0..count-1 take distinct random picks, so count must
  // not exceed n. For example, n=4 and count=2 gives two distinct qubits from 0..3.
  std::vector<unsigned> all(n);
  for (unsigned q = 0; q < n; ++q) all[q] = q;
  for (unsigned i = 0; i < count; ++i) std::swap(all[i], all[i + rng.below(n - i)]);
  all.resize(count);
  return all;
}

// Holds the same gates twice: flat for the reference in order, and layers for the engine.
struct RandomCircuit {
  unsigned qubits = 0;
  unsigned clbits = 0;
  std::vector<reference::Gate> flat;
  std::vector<circuit_unit> layers;
  unsigned measurements = 0;
};

// With rotationWithoutAngle a rotation is built without an angle, and the matching flat gate
// carries degrees -1.
gate_unit toEngine(const reference::Gate& g, bool rotationWithoutAngle) {
  gate_unit u;
  if (g.name == "MEASURE") {
    u = gate_unit(g.name, g.q1);
    u.setClbitTarget(g.clbit);
  } else if (g.name == "CCX") {
    u = gate_unit(g.name, g.q1, g.q2, g.q3);
  } else if (g.name == "CNOT" || g.name == "YCON" || g.name == "ZCON") {
    // The cast picks the two-qubit constructor, so the second qubit is not taken as an angle.
    u = gate_unit(g.name, g.q1, static_cast<unsigned long>(g.q2));
  } else if (isRotation(g.name) && !rotationWithoutAngle) {
    u = gate_unit(g.name, g.q1, g.degrees);
  } else {
    u = gate_unit(g.name, g.q1);
  }
  if (!g.condBits.empty()) u.setCondition(condition(g.condBits, static_cast<RELATION>(g.relation), g.value));
  return u;
}

RandomCircuit makeCircuit(std::uint64_t seed, unsigned qubits) {
  Rng rng(seed);
  RandomCircuit rc;
  rc.qubits = qubits;
  // Between 1 and 3 classical bits.
  rc.clbits = 1 + rng.below(3);
  // At most 3 measurements, and fewer on 1 or 2 qubits, so at most 8 branches arise.
  const unsigned maxMeasurements = qubits < 3 ? qubits : 3;
  std::vector<unsigned> active(qubits);
  for (unsigned q = 0; q < qubits; ++q) active[q] = q;
  // Conditions come from a small pool, so equal conditions recur before and after
  // measurements (the manager caches their evaluation between measurements).
  std::vector<reference::Gate> pool(3);
  for (reference::Gate& c : pool) {
    // Mostly distinct bits, so that their order matters; sometimes a repeated one.
    const unsigned len = 1 + rng.below(3);
    // The number of distinct bits is capped by the classical bit count: len 3 with 2 bits gives 2
    // distinct bits, and the loop below adds one repeat.
    const unsigned distinct = len < rc.clbits ? len : rc.clbits;
    for (unsigned b : distinctQubits(rng, rc.clbits, distinct)) c.condBits.push_back(b);
    while (c.condBits.size() < len) c.condBits.push_back(rng.below(rc.clbits));
    c.relation = static_cast<int>(rng.below(7));  // 6 never holds
    // The value ranges from -1 to 2^len - 1; for example, len 2 gives -1..3.
    c.value = static_cast<int>(rng.below((1u << len) + 1)) - 1;
  }
  // A first layer of mixing gates puts every qubit in superposition, so that later
  // measurements have two likely outcomes and conditions see differing bits.
  const std::vector<std::string> mixing = {"H", "Rx", "Ry", "X90", "Y90"};
  std::vector<gate_unit> first;
  for (unsigned q = 0; q < qubits; ++q) {
    reference::Gate g;
    g.name = mixing[rng.below(static_cast<unsigned>(mixing.size()))];
    g.q1 = q;
    g.degrees = rng.uniform(30.0, 150.0);
    rc.flat.push_back(g);
    first.push_back(toEngine(g, false));
  }
  rc.layers.emplace_back(first);
  // Two to seven further layers, ending early once every qubit has been measured.
  const unsigned layerCount = 2 + rng.below(6);
  for (unsigned layer = 0; layer < layerCount && !active.empty(); ++layer) {
    // Every active qubit gets exactly one gate of the layer, in a random order.
    std::vector<unsigned> order = active;
    // A Fisher-Yates shuffle of the active qubits.
    for (std::size_t i = 0; i < order.size(); ++i) std::swap(order[i], order[i + rng.below(order.size() - i)]);
    std::vector<gate_unit> units;
    std::vector<unsigned> measuredHere;
    std::size_t next = 0;
    while (next < order.size()) {
      const std::size_t left = order.size() - next;
      reference::Gate g;
      // Draws 0-4 measure while under the cap, 5-7 give a CCX if three qubits remain, and 8-11
      // give a two-qubit gate if two remain; otherwise a one-qubit gate. Failed choices fall
      // through, so pick 3 after the cap gives a CCX when three qubits remain.
      const unsigned pick = rng.below(20);
      bool rotationWithoutAngle = false;
      if (pick < 5 && rc.measurements < maxMeasurements) {
        g.name = "MEASURE";
        g.q1 = order[next++];
        g.clbit = rng.below(rc.clbits);
        ++rc.measurements;
        measuredHere.push_back(g.q1);
      } else if (pick < 8 && left >= 3) {
        g.name = "CCX";
        g.q1 = order[next++];
        g.q2 = order[next++];
        g.q3 = order[next++];
      } else if (pick < 12 && left >= 2) {
        g.name = kTwoQubit[rng.below(3)];
        g.q1 = order[next++];
        g.q2 = order[next++];
      } else {
        g.name = kOneQubit[rng.below(static_cast<unsigned>(kOneQubit.size()))];
        g.q1 = order[next++];
        g.degrees = rng.uniform(0.0, 720.0);
        // One rotation in eight is drawn without an angle.
        if (isRotation(g.name) && rng.below(8) == 0) {
          rotationWithoutAngle = true;
          g.degrees = -1.0;
        }
      }
      // A gate is conditioned with chance 1/2 once any measurement exists and 1/5 before;
      // measurements are never conditioned.
      if (g.name != "MEASURE" && rng.below(rc.measurements > 0 ? 2 : 5) == 0) {
        const reference::Gate& c = pool[rng.below(static_cast<unsigned>(pool.size()))];
        g.condBits = c.condBits;
        g.relation = c.relation;
        g.value = c.value;
      }
      rc.flat.push_back(g);
      units.push_back(toEngine(g, rotationWithoutAngle));
    }
    rc.layers.emplace_back(units);
    // Measured qubits leave the active set, so later layers never touch them.
    for (unsigned q : measuredHere) active.erase(std::find(active.begin(), active.end(), q));
  }
  return rc;
}

void expectClose(const probability_vector& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], want[j], kTol) << what << " entry " << j;
}

}  // namespace

TEST(Reference, KernelsAgreeForEveryGateAndPosition) {
  // A fixed seed makes every run draw the same states and gates.
  Rng rng(20261214);
  for (unsigned n = 1; n <= 8; ++n) {
    std::vector<std::string> names = kOneQubit;
    if (n >= 2) names.insert(names.end(), kTwoQubit.begin(), kTwoQubit.end());
    if (n >= 3) names.push_back("CCX");
    for (const std::string& name : names) {
      const unsigned arity = name == "CCX" ? 3 : (name == "CNOT" || name == "YCON" || name == "ZCON" ? 2 : 1);
      const std::vector<unsigned> q = distinctQubits(rng, n, arity);
      const double degrees = rng.uniform(-720.0, 720.0);

      reference::vec v(std::size_t(1) << n);
      for (auto& a : v) a = reference::cd(rng.uniform(-1, 1), rng.uniform(-1, 1));
      // A dense 2^n matrix; unused qubit positions are passed as 0.
      reference::mat full = reference::fullGate(n, name, q[0], arity > 1 ? q[1] : 0, arity > 2 ? q[2] : 0, degrees);
      const reference::vec want = reference::applyMatrix(full, v);

      state_vector s(v.begin(), v.end());
      unsigned long bits[3] = {0, 0, 0};
      // The kernel counts bit positions from the low end, so qubit q is bit n-1-q; for example,
      // n=3 and q=0 gives bit 2.
      for (unsigned k = 0; k < arity; ++k) bits[k] = n - 1 - q[k];
      const GATE_INDEX index = gates::getGateIndex(name);
      ASSERT_NE(index, GATE_INVALID) << name;
      EXPECT_TRUE(gates::executeGate(s, bits, index, degrees)) << name;

      // The gate unit reaches the same kernel through qubit numbers.
      state_vector u(v.begin(), v.end());
      // The gate unit's result must equal the kernel's exactly, not just within tolerance.
      gate_unit g = arity == 3 ? gate_unit(name, q[0], q[1], q[2])
                    : arity == 2 ? gate_unit(name, q[0], static_cast<unsigned long>(q[1]))
                                 : gate_unit(name, q[0], degrees);
      EXPECT_TRUE(g.execute(u)) << name;

      for (std::size_t j = 0; j < v.size(); ++j) {
        EXPECT_NEAR(s[j].real(), want[j].real(), kTol) << name << " n=" << n << " j=" << j;
        EXPECT_NEAR(s[j].imag(), want[j].imag(), kTol) << name << " n=" << n << " j=" << j;
        EXPECT_EQ(u[j], s[j]) << name << " n=" << n << " j=" << j;
      }
    }
  }
}

TEST(Reference, MeasurementProjectionAgrees) {
  Rng rng(7);
  for (unsigned n = 1; n <= 6; ++n) {
    for (unsigned q = 0; q < n; ++q) {
      reference::vec v(std::size_t(1) << n);
      for (auto& a : v) a = reference::cd(rng.uniform(-1, 1), rng.uniform(-1, 1));
      for (int outcome = 0; outcome < 2; ++outcome) {
        // The engine's projection must match the embedded projector exactly.
        reference::mat p = reference::embed(n, {{q, outcome ? reference::projector1() : reference::projector0()}});
        const reference::vec want = reference::applyMatrix(p, v);
        state_vector s(v.begin(), v.end());
        // true keeps outcome 0
        EXPECT_TRUE(gates::executeGateMeasure(s, q, outcome == 0));
        for (std::size_t j = 0; j < v.size(); ++j) EXPECT_EQ(s[j], want[j]) << n << " " << q << " " << j;
      }
    }
  }
}

TEST(Reference, StateManagerAgreesOnRandomCircuits) {
  std::vector<std::uint64_t> seeds;
  // 96 seeds, multiples of 7919; each seed also sets the qubit count to 1 + seed % 8.
  for (std::uint64_t s = 1; s <= 96; ++s) seeds.push_back(s * 7919);
  unsigned withMeasurement = 0, withCondition = 0, without = 0;
  for (std::uint64_t seed : seeds) {
    const unsigned qubits = 1 + static_cast<unsigned>(seed % 8);
    const RandomCircuit rc = makeCircuit(seed, qubits);
    const std::string what = "seed " + std::to_string(seed);
    const circuit c(rc.layers, rc.clbits);
    ASSERT_EQ(c.getQubitNum(), qubits) << what;

    const reference::Result want = reference::run(rc.qubits, rc.clbits, rc.flat);

    state_manager inplace;
    inplace.execute_inplace(c);
    expectClose(inplace.getProbabilities(), want.probabilities, what + " in place");
    // In-place execution keeps one branch per combination of outcomes, 2^measurements of them.
    EXPECT_EQ(inplace.getBranches().size(), std::size_t(1) << rc.measurements) << what;

    state_manager recorded;
    recorded.execute(c);
    expectClose(recorded.getProbabilities(), want.probabilities, what + " recorded");

    if (rc.measurements == 0) {
      ++without;
      // The engine's state is compared with the reference state scaled to unit norm.
      const state_vector got = inplace.getStateVector();
      double norm = 0;
      for (const auto& a : want.state) norm += std::norm(a);
      ASSERT_EQ(got.size(), want.state.size()) << what;
      for (std::size_t j = 0; j < got.size(); ++j) {
        EXPECT_NEAR(got[j].real(), want.state[j].real() / std::sqrt(norm), kTol) << what << " j=" << j;
        EXPECT_NEAR(got[j].imag(), want.state[j].imag() / std::sqrt(norm), kTol) << what << " j=" << j;
      }
    } else {
      ++withMeasurement;
      // Once a measurement has split the state, the in-place manager exposes no single state
      // vector.
      EXPECT_TRUE(inplace.getStateVector().empty()) << what;
    }
    // Counts each seed with at least one conditioned gate once.
    for (const auto& g : rc.flat) {
      if (!g.condBits.empty()) {
        ++withCondition;
        break;
      }
    }
  }
  // The seed table must exercise every path.
  EXPECT_GE(withMeasurement, 10u);
  EXPECT_GE(withCondition, 10u);
  EXPECT_GE(without, 5u);
}
