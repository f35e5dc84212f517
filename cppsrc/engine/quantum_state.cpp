// Measurement branches: history of state vectors, splitting at a measurement,
// condition checks and probabilities.
#include "engine/quantum_state.h"

#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/gates.h"
#include "engine/memory_budget.h"
#include "engine/parallel.h"

namespace {

std::vector<double> squaredMagnitudes(const state_vector& s) {
  std::vector<double> p(s.size());
  veltor::parallel_for(s.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) p[i] = s[i].real() * s[i].real() + s[i].imag() * s[i].imag();
  });
  return p;
}

}  // namespace

quantum_state::quantum_state() { reset(); }

quantum_state::quantum_state(unsigned long qubits) { reset(qubits); }

quantum_state::quantum_state(unsigned long qubits, unsigned long clbits) {
  reset(qubits);
  clbitNum = clbits;
  clbitValues.assign(clbits, 0);
}

quantum_state::quantum_state(unsigned long qubits, const state_vector& initial) {
  // The length is checked before the ground state is made, so a wrong vector for a
  // huge qubit count is refused without allocating 2^qubits amplitudes.
  if (qubits >= 64 || initial.size() != (std::size_t(1) << qubits)) {
    throw "the number of qubit is NOT consistent.";
  }
  qubitNum = qubits;
  clbitNum = 0;
  stateProb = 1.0;
  history.clear();
  history.push_back(copy_state(initial));
}

quantum_state::quantum_state(const quantum_state& other)
    : qubitNum(other.qubitNum),
      clbitNum(other.clbitNum),
      stateProb(other.stateProb),
      clbitValues(other.clbitValues) {
  history.reserve(other.history.size());
  for (const state_vector& s : other.history) history.push_back(copy_state(s));
}

quantum_state& quantum_state::operator=(const quantum_state& other) {
  if (this != &other) {
    quantum_state copy(other);
    *this = std::move(copy);
  }
  return *this;
}

bool quantum_state::reset() {
  qubitNum = 0;
  clbitNum = 0;
  stateProb = 1.0;
  history.clear();
  return true;
}

bool quantum_state::reset(unsigned long qubits) {
  // The new history is made first: a failed allocation leaves the branch as it was.
  std::vector<state_vector> fresh;
  fresh.push_back(make_ground_state(qubits));
  qubitNum = qubits;
  clbitNum = 0;
  stateProb = 1.0;
  history.swap(fresh);
  return true;
}

void quantum_state::requireHistory() const {
  if (history.empty()) throw std::out_of_range("quantum state has no state vector");
}

std::vector<state_vector> quantum_state::getAllQuantumState() const {
  std::vector<state_vector> all;
  all.reserve(history.size());
  for (const state_vector& s : history) all.push_back(copy_state(s));
  return all;
}

state_vector quantum_state::getInitialQuantumState() const {
  requireHistory();
  return copy_state(history.front());
}

state_vector& quantum_state::getCurrentQuantumState() {
  requireHistory();
  return history.back();
}

const state_vector& quantum_state::getCurrentQuantumState() const {
  requireHistory();
  return history.back();
}

void quantum_state::appendQuantumState(const state_vector& state) { history.push_back(copy_state(state)); }

void quantum_state::appendQuantumState(state_vector&& state) { history.push_back(std::move(state)); }

bool quantum_state::runLayers(const circuit& c, state_vector& working, std::vector<state_vector>& snapshots) {
  for (const circuit_unit& layer : c.layers()) {
    if (!layer.execute(working)) {
      std::cout << "something wrong in execute circuit unit" << std::endl;
      return false;
    }
    snapshots.push_back(copy_state(working));
  }
  return true;
}

// The snapshots are collected aside and the history changes only once they all
// exist: a run that throws (memory, a gate's refused qubits) leaves it as it was.
bool quantum_state::executeInitial(const circuit& c) {
  requireHistory();
  std::vector<state_vector> fresh;
  fresh.push_back(copy_state(history.front()));
  // The initial state itself is worked on, and put back from its copy on failure.
  state_vector working = std::move(history.front());
  bool ran = false;
  try {
    ran = runLayers(c, working, fresh);
  } catch (...) {
    history.front() = std::move(fresh.front());
    throw;
  }
  history.swap(fresh);
  return ran;
}

bool quantum_state::execute(const circuit& c) {
  requireHistory();
  state_vector working = copy_state(history.back());
  std::vector<state_vector> snapshots;
  const bool ran = runLayers(c, working, snapshots);
  history.reserve(history.size() + snapshots.size());
  for (state_vector& s : snapshots) history.push_back(std::move(s));
  return ran;
}

std::vector<double> quantum_state::measure() const {
  requireHistory();
  return squaredMagnitudes(history.back());
}

std::vector<std::vector<double>> quantum_state::measureAll() const {
  std::vector<std::vector<double>> all;
  all.reserve(history.size());
  for (const state_vector& s : history) all.push_back(squaredMagnitudes(s));
  return all;
}

void quantum_state::requireMeasurable(int qubit, int clbit) const {
  requireHistory();
  if (qubit < 0 || static_cast<std::uint64_t>(qubit) >= qubitNum) {
    throw std::out_of_range("measurement of qubit " + std::to_string(qubit) + " in a state of " +
                            std::to_string(qubitNum) + " qubits");
  }
  if (clbit < 0 || static_cast<std::size_t>(clbit) >= clbitValues.size()) {
    throw std::out_of_range("measurement into classical bit " + std::to_string(clbit) + " of " +
                            std::to_string(clbitValues.size()) + " classical bits");
  }
}

quantum_state quantum_state::measure_single_qubit(int qubit, int clbit) {
  requireMeasurable(qubit, clbit);
  // Everything is allocated before this branch changes, so that a failed allocation
  // leaves it as it was (a half-split branch would be counted in both outcomes).
  quantum_state one(*this);
  state_vector keptZero = copy_state(history.back());
  state_vector keptOne = copy_state(one.history.back());
  one.history.reserve(one.history.size() + 1);
  history.reserve(history.size() + 1);

  clbitValues[clbit] = 0;
  gates::executeGateMeasure(keptZero, static_cast<unsigned long>(qubit), true);
  history.push_back(std::move(keptZero));

  one.clbitValues[clbit] = 1;
  gates::executeGateMeasure(keptOne, static_cast<unsigned long>(qubit), false);
  one.history.push_back(std::move(keptOne));
  return one;
}

quantum_state quantum_state::measure_single_qubit_releasing_history(int qubit, int clbit) {
  requireMeasurable(qubit, clbit);
  for (std::size_t i = 0; i + 1 < history.size(); ++i) state_vector().swap(history[i]);

  quantum_state one;
  one.qubitNum = qubitNum;
  one.clbitNum = clbitNum;
  one.stateProb = stateProb;
  one.clbitValues = clbitValues;
  one.history.reserve(history.size() + 1);
  one.history.resize(history.size());
  one.history.back() = copy_state(history.back());
  // Nothing below allocates: a failure above leaves this branch's current state and
  // classical bits as they were (its earlier entries, which nothing reads, may be
  // released already).
  history.reserve(history.size() + 1);

  clbitValues[clbit] = 0;
  state_vector keptZero = std::move(history.back());
  gates::executeGateMeasure(keptZero, static_cast<unsigned long>(qubit), true);
  history.push_back(std::move(keptZero));

  one.clbitValues[clbit] = 1;
  state_vector keptOne = std::move(one.history.back());
  gates::executeGateMeasure(keptOne, static_cast<unsigned long>(qubit), false);
  one.history.push_back(std::move(keptOne));
  return one;
}

std::size_t quantum_state::splitBytes(bool releasing) const {
  using veltor::saturating_add;
  using veltor::saturating_mul;
  const std::size_t vector = veltor::state_bytes(qubitNum);
  const std::size_t entries = releasing ? 1 : history.size() + 2;
  const std::size_t bookkeeping = (history.size() + 1) * sizeof(state_vector) + sizeof(quantum_state);
  return saturating_add(saturating_add(saturating_mul(vector, entries),
                                       saturating_mul(clbitValues.size(), sizeof(int))),
                        bookkeeping);
}

bool quantum_state::check_condition(const condition& c) const { return c.evaluate(clbitValues); }
