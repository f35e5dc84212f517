// Executes a circuit with measurements and classically conditioned gates over a
// growing set of measurement branches, then gives the outcome probabilities and, when
// no measurement split the state, the normalised final state vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/circuit.h"
#include "engine/condition.h"
#include "engine/gate_unit.h"
#include "engine/part_work.h"
#include "engine/quantum_state.h"
#include "engine/state_vector.h"

class state_manager {
 public:
  // Runs the circuit, applying every gate in place to the branches' current states.
  // Each run starts afresh (one branch in |0...0>), so a manager can be reused.
  // Nothing reads a branch's earlier states here, so measurements release them: each
  // branch's history keeps its length, but only the current entry its amplitudes.
  // Before a step that would need more memory than the process can get (the first
  // state, the split at a measurement), throws veltor::memory_exhausted, a
  // std::bad_alloc that says what was needed and what was available.
  // Throws a plain std::exception for a gate on a measured qubit and for a
  // conditioned "MEASURE" that some branch satisfies; std::out_of_range /
  // std::invalid_argument for qubits or classical bits outside the circuit's counts.
  // After any of these, or a std::bad_alloc, the manager holds no branch, as before
  // any run.
  void execute_inplace(const circuit& c);
  // The same, but every applied gate appends a new state to the branch's history.
  void execute(const circuit& c);

  // With exactly one branch: its current state scaled to norm 1; otherwise empty.
  state_vector getStateVector() const;
  // The same vector without a copy: the branch's own state is scaled and handed over,
  // which leaves that branch without a current state. For a caller that is done with
  // the manager (read getProbabilities first).
  state_vector takeStateVector();
  // Entry j: sum over branches of weight * |a_j|^2. Empty before any run.
  probability_vector getProbabilities() const;

  // The most memory that execute_inplace of `c`, then getProbabilities and
  // takeStateVector, hold at once: every branch that its measurements make, with its
  // classical bits, beside the probabilities. SIZE_MAX when it cannot be addressed.
  static std::size_t inPlacePeakBytes(const circuit& c);
  // The most that getProbabilities and takeStateVector hand out after execute_inplace
  // of `c`: the probabilities and a final state. SIZE_MAX when it cannot be addressed.
  static std::size_t outcomeBytes(const circuit& c);

  // False when the gate touches a qubit measured earlier.
  bool check_qubits(std::vector<gate_unit>::const_iterator gate) const;
  bool check_qubits(const gate_unit& gate) const;

  unsigned long getQubitNum() const { return qubitNum; }
  unsigned long getClbitNum() const { return clbitNum; }
  const std::vector<quantum_state>& getBranches() const { return branches; }

 private:
  void run(const circuit& c, bool keepHistory);
  void runSteps(const circuit& c, bool keepHistory);
  void measureAllBranches(const gate_unit& gate, bool keepHistory);
  // Checks that `bytes` more can be had; small amounts add up until they are worth a
  // look at the system's figures.
  void reserveBytes(std::size_t bytes, const std::string& step);
  const std::vector<std::uint64_t>& satisfyingBranches(const condition& cond);
  static void applyTo(quantum_state& branch, const gate_unit& gate, bool keepHistory);

  std::uint64_t qubitNum = 0;
  std::uint64_t clbitNum = 0;
  std::vector<quantum_state> branches;
  std::unordered_set<std::uint64_t> measuredQubits;
  // Branch indices that satisfy each condition seen since the last measurement.
  std::unordered_map<condition, std::vector<std::uint64_t>, hash_condition> conditionCache;
  std::size_t uncheckedBytes = 0;
};

namespace veltor {
// The needs of a part run by state_manager::execute_inplace, whose outcome is its
// probabilities and its final state.
part_needs in_place_needs(const circuit& c);
}  // namespace veltor
