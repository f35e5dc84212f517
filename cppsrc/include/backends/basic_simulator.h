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
class graph_record;

class BasicSimulator {
public:
    BasicSimulator() {}
    ~BasicSimulator() {}

    // Python "execute": graph capsule and options dict in, Result out.
    Result execute(pybind11::capsule graph_capsule, pybind11::dict options);

    // Each operation that takes an igraph_t reads the graph once, into a graph_record
    // (util/graph_attributes.h), and works from that; `execute` takes one record at its
    // start and hands it to the overloads that take a record, so that Python code run
    // during the call (parameter functions, conversions of user objects) may change the
    // caller's graph without effect on the call.

    // Weakly connected parts that hold a register declaration ("type" 4), in the
    // order of their smallest declaration id.
    std::vector<std::set<int>> decompose(const igraph_t* graph);
    std::vector<std::set<int>> decompose(const graph_record& record);

    // Translates and runs one vertex list; replaces `states` by the final state
    // vector (empty after a measurement) and returns the outcome probabilities.
    probability_vector simulate(const igraph_t* graph, std::vector<int>& vertices, int qnum,
                                int cnum, state_vector& states, bool print_circuit);
    probability_vector simulate(const graph_record& record, const std::vector<int>& vertices, int qnum,
                                int cnum, state_vector& states, bool print_circuit);

    // The vertices (already in application order) as layers of gate units.
    circuit translate(const igraph_t* graph, std::vector<int>& vertices, int qnum, int cnum);
    circuit translate(const graph_record& record, const std::vector<int>& vertices, int qnum, int cnum);

    // Probability vector to outcome keys; keeps only the digit positions listed in
    // `positions` (all when empty). Implemented in outcome_keys.cpp.
    static std::map<std::string, double> pack_probabilities(const std::vector<double>& probabilities,
                                                            const std::set<int>& positions);
    static std::map<std::string, double> pack_probabilities(const probability_vector& probabilities,
                                                            const std::set<int>& positions);
};
