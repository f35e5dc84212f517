// Engine demo: builds a Bell circuit and a measured-and-conditioned circuit, prints each
// circuit's JSON text and its outcome probabilities keyed by bit string (qubit 0 first).
#include <cstdio>
#include <string>
#include <vector>

#include "engine/circuit.h"
#include "engine/state_manager.h"

namespace {

std::string bitString(std::size_t index, unsigned long qubits) {
  std::string key(qubits, '0');
  for (unsigned long q = 0; q < qubits; ++q) {
    if ((index >> (qubits - 1 - q)) & 1) key[q] = '1';
  }
  return key;
}

void run(const char* title, circuit c) {
  std::printf("== %s ==\n%s\n", title, c.toJSON().c_str());
  state_manager manager;
  manager.execute_inplace(c);
  const probability_vector probs = manager.getProbabilities();
  std::printf("probabilities:");
  for (std::size_t i = 0; i < probs.size(); ++i) {
    if (probs[i] > 1e-10) std::printf("  %s: %.6f", bitString(i, c.getQubitNum()).c_str(), probs[i]);
  }
  std::printf("\n");
  const state_vector state = manager.getStateVector();
  if (!state.empty()) {
    std::printf("state vector:");
    for (const auto& a : state) std::printf("  (%.6f%+.6fi)", a.real(), a.imag());
    std::printf("\n");
  }
  std::printf("\n");
}

}  // namespace

int main() {
  // Bell pair: H on qubit 0, then CNOT from 0 to 1.
  run("Bell circuit", circuit({circuit_unit({gate_unit("H", 0), gate_unit("I", 1)}),
                               circuit_unit({gate_unit("CNOT", 0, 1)})}));

  // Measure qubit 0 of a superposition into classical bit 0, then flip qubit 1 only
  // when that bit reads 1: the two qubits always agree.
  gate_unit measure("MEASURE", 0);
  measure.setClbitTarget(0);
  gate_unit flip("X", 1);
  flip.setCondition(condition({0}, REL_EQUAL, 1));
  run("Measured and conditioned circuit",
      circuit({circuit_unit({gate_unit("H", 0), gate_unit("I", 1)}), circuit_unit({measure, gate_unit("I", 1)}),
               circuit_unit({flip})},
              1));
  return 0;
}
