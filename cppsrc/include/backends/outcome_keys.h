// Outcome keys: the binary digits of an outcome's index, qubit 0 (most significant) first,
// and the packing of a simulation's probability vector into a map keyed by them.
#pragma once

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

// Key of one outcome index over `digits` digits. A non-empty position set keeps only the
// digit positions it lists (left to right); positions outside 0..digits-1 select nothing.
inline std::string convert_to_binary(unsigned long index, unsigned long digits,
                                     const std::set<int>& positions) {
    std::string key;
    for (unsigned long j = 0; j < digits; ++j) {
        if (!positions.empty() && positions.count(static_cast<int>(j)) == 0) continue;
        const unsigned long shift = digits - 1 - j;
        const bool set = shift < 64 && ((index >> shift) & 1UL) != 0;
        key.push_back(set ? '1' : '0');
    }
    return key;
}

// Outcomes whose probability is not above this (in absolute value) are left out.
constexpr double kNegligibleProbability = 1e-10;

// Probability map of a whole probability vector (power-of-two length): negligible
// outcomes dropped, outcomes sharing a key summed, and what the kept probabilities lack
// of 1 put on the greatest key so that the map adds up to 1.
inline std::map<std::string, double> pack_outcome_probabilities(const std::vector<double>& probabilities,
                                                                const std::set<int>& positions) {
    std::map<std::string, double> packed;
    const std::size_t n = probabilities.size();
    if (n == 0) return packed;
    const unsigned long digits = static_cast<unsigned long>(std::log(static_cast<double>(n)) / 0.6931471805599453);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double p = probabilities[i];
        if (std::fabs(p) > kNegligibleProbability) {
            packed[convert_to_binary(i, digits, positions)] += p;
            sum += p;
        }
    }
    const double residual = 1.0 - sum;
    if (std::fabs(residual) > kNegligibleProbability && !packed.empty()) packed.rbegin()->second += residual;
    return packed;
}
