// One measurement branch of a simulation: the history of its state vectors (first the
// initial one, last the current one), its classical bit values and its weight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/circuit.h"
#include "engine/condition.h"
#include "engine/state_vector.h"

class quantum_state {
 public:
  quantum_state();
  explicit quantum_state(unsigned long qubits);
  // The state manager's form: |0...0> with `clbits` classical bits, all 0.
  quantum_state(unsigned long qubits, unsigned long clbits);
  // Starts from `initial`; throws the C string "the number of qubit is NOT consistent."
  // unless it holds exactly 2^qubits amplitudes.
  quantum_state(unsigned long qubits, const state_vector& initial);
  // Copies every state vector of the history with all threads.
  quantum_state(const quantum_state& other);
  quantum_state(quantum_state&&) = default;
  quantum_state& operator=(const quantum_state& other);
  quantum_state& operator=(quantum_state&&) = default;
  ~quantum_state() = default;

  // No qubits, no classical bits, weight 1, empty history; the classical values stay.
  bool reset();
  // `qubits` qubits in |0...0>, no classical bits, weight 1; the classical values stay.
  bool reset(unsigned long qubits);

  unsigned long getQubitNum() const { return qubitNum; }
  unsigned long getClbitNum() const { return clbitNum; }
  double getStateProb() const { return stateProb; }
  const std::vector<int>& getClbitValues() const { return clbitValues; }

  std::vector<state_vector> getAllQuantumState() const;
  // The operations that read the history throw std::out_of_range when it is empty
  // (after quantum_state() or reset()).
  state_vector getInitialQuantumState() const;
  state_vector& getCurrentQuantumState();
  const state_vector& getCurrentQuantumState() const;
  void appendQuantumState(const state_vector& state);
  void appendQuantumState(state_vector&& state);

  // Run a circuit layer by layer, recording a snapshot after each layer: from the
  // initial state (dropping the later history) or from the current state. False,
  // after printing a line, at the first layer that stops early (e.g. at a "MEASURE").
  // A run that throws (std::bad_alloc, a refused qubit) leaves the history unchanged.
  bool executeInitial(const circuit& c);
  bool execute(const circuit& c);

  // |a|^2 of every amplitude of the current state / of every state of the history.
  std::vector<double> measure() const;
  std::vector<std::vector<double>> measureAll() const;

  // Splits the branch at a measurement of `qubit` into classical bit `clbit`: this
  // branch keeps outcome 0, the returned one outcome 1; neither is renormalised.
  // Throws std::out_of_range (changing nothing) for a qubit not below the qubit
  // count or a classical bit not below the number of classical values, and
  // std::bad_alloc (changing nothing) when memory runs out.
  quantum_state measure_single_qubit(int qubit, int clbit);
  // The same split for a run that never reads a branch's earlier states: both branches
  // keep a history of the same length as measure_single_qubit leaves, but every entry
  // before the current one is released (left empty), and this branch's state is
  // projected in place. A split then costs one state vector instead of a copy of the
  // whole history plus two; the amplitudes come out the same. When memory runs out
  // (std::bad_alloc), the current state and the classical bits are left as they were.
  quantum_state measure_single_qubit_releasing_history(int qubit, int clbit);

  // Bytes that a split by measure_single_qubit (or, with `releasing`, by
  // measure_single_qubit_releasing_history) newly allocates.
  std::size_t splitBytes(bool releasing) const;

  // Whether this branch's classical bits satisfy the condition; std::out_of_range for
  // a listed bit beyond them.
  bool check_condition(const condition& c) const;

 private:
  void requireHistory() const;
  void requireMeasurable(int qubit, int clbit) const;
  // Applies the layers to `working`, appending a copy of it to `snapshots` after each.
  static bool runLayers(const circuit& c, state_vector& working, std::vector<state_vector>& snapshots);

  std::uint64_t qubitNum = 0;
  std::uint64_t clbitNum = 0;
  std::vector<state_vector> history;
  double stateProb = 1.0;
  std::vector<int> clbitValues;
};
