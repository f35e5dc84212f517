// The local state-vector backend: turns a circuit graph into the engine's circuit,
// runs it and hands back a Result with outcome probabilities and the final state.
#pragma once

#include <complex>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <igraph.h>
#include <pybind11/pybind11.h>

#include "engine/state_vector.h"

class Result;
class circuit;

class BasicSimulator {
public:
    BasicSimulator() {}
    ~BasicSimulator() {}

    // Python "execute": graph capsule and options dict in, Result out.
    Result execute(pybind11::capsule graph_capsule, pybind11::dict options);

    // Weakly connected parts that hold a register declaration ("type" 4), in the
    // order of their smallest declaration id.
    std::vector<std::set<int>> decompose(const igraph_t* graph);

    // Translates and runs one vertex list; replaces `states` by the final state
    // vector (empty after a measurement) and returns the outcome probabilities.
    std::vector<double> simulate(const igraph_t* graph, std::vector<int>& vertices, int qnum,
                                 int cnum, state_vector& states, bool print_circuit);

    // The vertices (already in application order) as layers of gate units.
    circuit translate(const igraph_t* graph, std::vector<int>& vertices, int qnum, int cnum);

    // Probability vector to outcome keys; keeps only the digit positions listed in
    // `positions` (all when empty). Implemented in outcome_keys.cpp.
    static std::map<std::string, double> pack_probabilities(const std::vector<double>& probabilities,
                                                            const std::set<int>& positions);
};
