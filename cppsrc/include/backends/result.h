// Result of a backend run as Python sees it: outcome probabilities, final state vector,
// shots, and the shots apportioned among the outcomes.
#pragma once

#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/state_vector.h"

class Result {
public:
    Result() = default;

    // The shots apportioned among the outcome keys. The first non-empty apportionment is
    // cached and returned from then on, even if the probabilities change later. The
    // reference is to that cache: valid while the Result lives unchanged.
    const std::map<std::string, int32_t>& get_counts();

    // One outcome key drawn by probability from the process-wide generator; empty when
    // there are no probabilities.
    std::string get_random_reading() const;

    // The w lowest bits of v as '0'/'1', most significant first (w above 64 pads with '0').
    static std::string to_string(long v, unsigned long w);

    std::map<std::string, double> probabilities;
    // The engine's own vector type, so that the simulator moves its final state in
    // instead of copying it; Python sees a list of complex numbers either way.
    state_vector states;
    // A Result made from Python has no way to set this; it gets the execute default so that
    // its "counts" still means something.
    int32_t shots = 1024;
    std::map<std::string, int32_t> counts;
};
