// The simulator's probability packing; the key rules themselves live in outcome_keys.h.
#include "backends/outcome_keys.h"

#include "backends/basic_simulator.h"

std::map<std::string, double> BasicSimulator::pack_probabilities(const std::vector<double>& probabilities,
                                                                 const std::set<int>& positions) {
    return pack_outcome_probabilities(probabilities, positions);
}

std::map<std::string, double> BasicSimulator::pack_probabilities(const probability_vector& probabilities,
                                                                 const std::set<int>& positions) {
    return pack_outcome_probabilities(probabilities.data(), probabilities.size(), positions);
}
