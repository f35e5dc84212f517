// State manager: branch splitting at measurements, conditioned gates with cached
// condition evaluations, and the summed outcome probabilities.
#include "engine/state_manager.h"

#include <cmath>
#include <exception>
#include <utility>

#include "engine/interruption.h"
#include "engine/memory_budget.h"
#include "engine/parallel.h"

namespace {
// The outcome probabilities of `qubits` qubits: one double per outcome.
std::size_t probabilityBytes(std::uint64_t qubits) {
  return qubits >= 60 ? SIZE_MAX : (std::size_t(1) << qubits) * sizeof(double);
}

// The memory checks of the const readers, for large results only.
void requireResult(std::size_t bytes, const char* what) {
  if (bytes >= veltor::kSmallMemoryNeed) veltor::require_memory(bytes, what);
}
}  // namespace

void state_manager::reserveBytes(std::size_t bytes, const std::string& step) {
  uncheckedBytes = veltor::saturating_add(uncheckedBytes, bytes);
  if (uncheckedBytes < veltor::kSmallMemoryNeed) return;
  const std::size_t total = uncheckedBytes;
  uncheckedBytes = 0;
  veltor::require_memory(total, step);
}

bool state_manager::check_qubits(const gate_unit& gate) const {
  if (measuredQubits.count(gate.getQubit()) != 0) return false;
  if (gate.getQubitNum() >= 2 && measuredQubits.count(gate.getQubit2()) != 0) return false;
  if (gate.getQubitNum() == 3 && measuredQubits.count(gate.getQubit3()) != 0) return false;
  return true;
}

bool state_manager::check_qubits(std::vector<gate_unit>::const_iterator gate) const {
  return check_qubits(*gate);
}

void state_manager::applyTo(quantum_state& branch, const gate_unit& gate, bool keepHistory) {
  veltor::interruption_point();
  // (The memory of a recorded step is checked by the caller, for all branches at once.)
  if (!keepHistory) {
    gate.execute(branch.getCurrentQuantumState());
    return;
  }
  state_vector next = copy_state(branch.getCurrentQuantumState());
  if (gate.execute(next)) branch.appendQuantumState(std::move(next));
}

const std::vector<std::uint64_t>& state_manager::satisfyingBranches(const condition& cond) {
  auto found = conditionCache.find(cond);
  if (found != conditionCache.end()) return found->second;
  std::vector<std::uint64_t> indices;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (branches[i].check_condition(cond)) indices.push_back(i);
  }
  return conditionCache.emplace(cond, std::move(indices)).first->second;
}

void state_manager::measureAllBranches(const gate_unit& gate, bool keepHistory) {
  const std::size_t before = branches.size();
  const int qubit = static_cast<int>(gate.getQubit());
  const int clbit = static_cast<int>(gate.getClbitTarget());
  // Out-of-range targets are refused here, before any branch changes: the int
  // conversion above must not turn a huge index into a valid small one.
  if (gate.getQubit() >= qubitNum || gate.getClbitTarget() >= clbitNum) {
    throw std::out_of_range("measurement of qubit " + std::to_string(gate.getQubit()) +
                            " into classical bit " + std::to_string(gate.getClbitTarget()) +
                            " in a circuit of " + std::to_string(qubitNum) + " qubits and " +
                            std::to_string(clbitNum) + " classical bits");
  }
  std::size_t needed = veltor::saturating_mul(2 * before, sizeof(quantum_state));
  for (const quantum_state& branch : branches) needed = veltor::saturating_add(needed, branch.splitBytes(!keepHistory));
  // A check that reads the system's figures sees what the earlier steps took.
  if (needed >= veltor::kSmallMemoryNeed) uncheckedBytes = 0;
  veltor::require_memory(needed, "measuring qubit " + std::to_string(gate.getQubit()) + " (splitting " +
                                     std::to_string(before) + " branches in two)");
  branches.reserve(2 * before);
  for (std::size_t j = 0; j < before; ++j) {
    veltor::interruption_point();
    quantum_state one = keepHistory ? branches[j].measure_single_qubit(qubit, clbit)
                                    : branches[j].measure_single_qubit_releasing_history(qubit, clbit);
    branches.push_back(std::move(one));
  }
  measuredQubits.insert(gate.getQubit());
  conditionCache.clear();
}

void state_manager::run(const circuit& c, bool keepHistory) {
  // A run that throws part-way (memory, a refused gate) would leave some branches
  // split and others not: the manager drops them all, as before any run.
  try {
    runSteps(c, keepHistory);
  } catch (...) {
    branches.clear();
    measuredQubits.clear();
    conditionCache.clear();
    throw;
  }
}

void state_manager::runSteps(const circuit& c, bool keepHistory) {
  qubitNum = c.getQubitNum();
  clbitNum = c.getClbitNum();
  branches.clear();
  measuredQubits.clear();
  conditionCache.clear();
  uncheckedBytes = 0;
  veltor::require_memory(
      veltor::saturating_add(veltor::state_bytes(qubitNum), veltor::saturating_mul(clbitNum, sizeof(int))),
      "a state of " + std::to_string(qubitNum) + " qubits and " + std::to_string(clbitNum) + " classical bits");
  branches.emplace_back(qubitNum, clbitNum);
  const std::size_t vectorBytes = veltor::state_bytes(qubitNum);

  for (const circuit_unit& layer : c.layers()) {
    for (const gate_unit& gate : layer.gates()) {
      if (!check_qubits(gate)) throw std::exception();
      if (gate.hasCondition()) {
        const condition cond = gate.getCondition();
        if (cond.requiredClbits() > clbitNum) {
          throw std::out_of_range("condition reads classical bit " +
                                  std::to_string(cond.requiredClbits() - 1) + " of a circuit with " +
                                  std::to_string(clbitNum) + " classical bits");
        }
        const std::vector<std::uint64_t>& selected = satisfyingBranches(cond);
        if (keepHistory && !selected.empty() && gate.getGateIndex() != GATE_MEASURE)
          reserveBytes(veltor::saturating_mul(selected.size(), vectorBytes), "recording a gate");
        for (std::uint64_t index : selected) {
          if (gate.getGateIndex() == GATE_MEASURE) throw std::exception();
          applyTo(branches[index], gate, keepHistory);
        }
      } else if (gate.getGateIndex() == GATE_MEASURE) {
        measureAllBranches(gate, keepHistory);
      } else {
        if (keepHistory) reserveBytes(veltor::saturating_mul(branches.size(), vectorBytes), "recording a gate");
        for (quantum_state& branch : branches) applyTo(branch, gate, keepHistory);
      }
    }
  }
}

std::size_t state_manager::inPlacePeakBytes(const circuit& c) {
  using veltor::saturating_add;
  using veltor::saturating_mul;
  const std::uint64_t n = c.getQubitNum();
  // Each qubit splits the branches once: a second measurement of it, or one outside
  // the circuit, ends the run before it splits anything.
  std::unordered_set<std::uint64_t> measured;
  for (const circuit_unit& layer : c.layers())
    for (const gate_unit& gate : layer.gates())
      if (gate.getGateIndex() == GATE_MEASURE && !gate.hasCondition() && gate.getQubit() < n)
        measured.insert(gate.getQubit());
  const std::size_t m = measured.size();
  const std::size_t branchCount = m >= 63 ? SIZE_MAX : std::size_t(1) << m;
  // A branch in place: its one current state, its classical bits, its history's
  // (emptied) entries, and its slot in the list, which doubles while it grows.
  const std::size_t perBranch =
      saturating_add(saturating_add(veltor::state_bytes(n), saturating_mul(c.getClbitNum(), sizeof(int))),
                     (m + 1) * sizeof(state_vector) + 2 * sizeof(quantum_state));
  return saturating_add(saturating_mul(branchCount, perBranch), probabilityBytes(n));
}

std::size_t state_manager::outcomeBytes(const circuit& c) {
  return veltor::saturating_add(veltor::state_bytes(c.getQubitNum()), probabilityBytes(c.getQubitNum()));
}

veltor::part_needs veltor::in_place_needs(const circuit& c) {
  return {state_manager::inPlacePeakBytes(c), state_manager::outcomeBytes(c)};
}

void state_manager::execute_inplace(const circuit& c) { run(c, false); }

void state_manager::execute(const circuit& c) { run(c, true); }

namespace {

void normalise(state_vector& s) {
  double total = 0.0;
  for (const auto& a : s) total += a.real() * a.real() + a.imag() * a.imag();
  if (total > 0.0) {
    const double scale = std::sqrt(total);
    veltor::parallel_for(s.size(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) s[i] /= scale;
    });
  }
}

}  // namespace

state_vector state_manager::getStateVector() const {
  if (branches.size() != 1) return state_vector();
  requireResult(veltor::state_bytes(qubitNum), "copying the final state");
  state_vector s = copy_state(branches[0].getCurrentQuantumState());
  normalise(s);
  return s;
}

state_vector state_manager::takeStateVector() {
  if (branches.size() != 1) return state_vector();
  state_vector s = std::move(branches[0].getCurrentQuantumState());
  normalise(s);
  return s;
}

probability_vector state_manager::getProbabilities() const {
  if (branches.empty()) return probability_vector();
  const std::size_t size = branches[0].getCurrentQuantumState().size();
  requireResult(size * sizeof(double), "the outcome probabilities");
  // Fresh memory is first touched by the threads that compute it, as states are.
  probability_vector probs = veltor::make_unfilled_probabilities(size);
  // Each entry sums the branches in index order from 0.0, whichever thread computes it.
  veltor::parallel_for(size, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = 0; b < branches.size(); ++b) {
      const state_vector& s = branches[b].getCurrentQuantumState();
      const double w = branches[b].getStateProb();
      for (std::size_t j = begin; j < end; ++j) {
        const double term = w * (s[j].real() * s[j].real() + s[j].imag() * s[j].imag());
        probs[j] = (b == 0 ? 0.0 : probs[j]) + term;
      }
    }
  });
  return probs;
}
