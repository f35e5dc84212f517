// What runs one part of a call: a runner and the sizer of its runs, which go together,
// and what a part takes and leaves. The part scheduler plans and runs with them.
#pragma once

#include <cstddef>

#include "engine/circuit.h"
#include "engine/state_vector.h"

namespace veltor {

// What a part leaves: its outcome probabilities and final state.
struct part_outcome {
    probability_vector probabilities;
    state_vector states;
};

// What a part takes: the most it holds at once while it runs, and the most its outcome
// holds once it has run.
struct part_needs {
    std::size_t peak = 0;
    std::size_t outcome = 0;
};

// Runs one part; throws what ends it. Called on a worker or on the calling thread, so it
// must not touch the interpreter; it reaches interruption_point() between steps.
using part_runner = part_outcome (*)(const circuit&);
// Gives a part's needs; called on the calling thread before any part runs.
using part_sizer = part_needs (*)(const circuit&);

// A runner and the sizer of the runs it makes, handed over as one so that a plan
// always reads the needs of the runs it plans.
struct part_work {
    part_runner run = nullptr;
    part_sizer size = nullptr;
};

}  // namespace veltor
