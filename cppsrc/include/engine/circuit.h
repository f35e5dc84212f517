// A circuit: its layers in order, with qubit, classical-bit and layer counts. Qubits
// measured in a layer drop out of every later layer (the width rule).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/circuit_unit.h"
#include "engine/state_vector.h"

class circuit {
 public:
  circuit() = default;
  // Both throw a plain std::exception when the layers break the width rule.
  explicit circuit(const std::vector<circuit_unit>& units);
  circuit(const std::vector<circuit_unit>& units, unsigned long clbitNum);
  circuit(const circuit&) = default;
  circuit(circuit&&) = default;
  circuit& operator=(const circuit&) = default;
  circuit& operator=(circuit&&) = default;
  ~circuit();

  // Replaces the layers and sets the layer and qubit counts; throws a plain
  // std::exception (after the replacement) when a layer's width is not the first
  // layer's width less the measurements of the layers before it.
  void setCircuit(const std::vector<circuit_unit>& units);

  unsigned long getQubitNum() const { return qubitNum; }
  unsigned long getClbitNum() const { return clbitNum; }
  unsigned long getCircuitNum() const { return circuitNum; }
  std::vector<circuit_unit> getCircuit() const { return units; }
  // The layers without a copy, for callers that only walk them.
  const std::vector<circuit_unit>& layers() const { return units; }

  // Applies the layers in order; false at the first layer that stops early.
  bool execute(state_vector& state) const;

  std::string toJSON() const;
  // Reads the counts and layers written by toJSON; leaves the classical-bit count,
  // and the layers when it returns false.
  bool parseFromJSON(const std::string& text);

 private:
  std::uint64_t qubitNum = 0;
  std::uint64_t clbitNum = 0;
  std::uint64_t circuitNum = 0;
  std::vector<circuit_unit> units;
};
