// Runs a pushed pulse program ("task_gates") on the state-vector engine and gives
// the probability of every outcome index, as the device reports it.
#ifndef VELTOR_EMULATOR_PULSE_PROGRAM_H
#define VELTOR_EMULATOR_PULSE_PROGRAM_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltor_emulator {

// The largest register the emulator simulates; a bigger task fails rather than
// asking for gigabytes of amplitudes.
constexpr int kMaxTaskQubits = 20;

// Executes program (an object with a "gates" array of pulse records and an
// optional "measures" array) on qubits qubits. On success fills probabilities
// with 2^qubits entries (index bit qubits-1-q is qubit q) and returns true; on a
// record the device cannot run returns false with a message in error.
bool run_pulse_program(const nlohmann::ordered_json& program, int qubits,
                       std::vector<double>& probabilities, std::string& error);

}  // namespace veltor_emulator

#endif
