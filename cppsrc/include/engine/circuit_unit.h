// One layer of a circuit: gates applied in order that together cover every qubit
// still in play, with the layer's width and its number of measurements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/gate_unit.h"
#include "engine/state_vector.h"

class circuit_unit {
 public:
  circuit_unit() = default;
  // Width = sum of the gates' qubit counts; nothing else is checked.
  explicit circuit_unit(const std::vector<gate_unit>& gates);
  explicit circuit_unit(std::vector<gate_unit>&& gates);

  unsigned long getQubitNum() const { return qubitNum; }
  unsigned long getMeasureNum() const { return measureNum; }
  std::vector<gate_unit> getCircuitUnit() const { return gateUnits; }
  // The gates without a copy, for callers that only walk them.
  const std::vector<gate_unit>& gates() const { return gateUnits; }

  // Applies the gates in order; stops with false at the first gate that is not applied
  // (a "MEASURE" or an unknown gate), leaving the later gates unapplied.
  bool execute(state_vector& state) const;

  std::string toJSON() const;
  // Replaces the gates with those read from the text; the counts keep their values.
  bool parseFromJSON(const std::string& text);

 private:
  void count();  // qubitNum and measureNum from the gates

  std::uint64_t qubitNum = 0;
  std::uint64_t measureNum = 0;
  std::vector<gate_unit> gateUnits;
};
