// The simulator's probability packing; the key rules themselves live in outcome_keys.h.
#include "backends/outcome_keys.h"

#include "backends/basic_simulator.h"
#include "backends/memory_stage.h"

namespace {
// The stage label shared by both packing overloads.
constexpr const char* kPacking = "packing the outcome probabilities";
}  // namespace

// Packs a plain vector of probabilities under the stage label, so a failure is reported as
// happening while packing.
std::map<std::string, double> BasicSimulator::pack_probabilities(const std::vector<double>& probabilities,
                                                                 const std::set<int>& positions) {
    return veltor::in_stage(kPacking, [&] { return pack_outcome_probabilities(probabilities, positions); });
}

std::map<std::string, double> BasicSimulator::pack_probabilities(const probability_vector& probabilities,
                                                                 const std::set<int>& positions) {
    // The same packing for a probability_vector, read through its data pointer and size.
    return veltor::in_stage(kPacking, [&] {
        return pack_outcome_probabilities(probabilities.data(), probabilities.size(), positions);
    });
}
