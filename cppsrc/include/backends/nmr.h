// NMR backend: turns a circuit graph into time-slotted pulse records and runs
// them on the remote NMR device through the device runner.
#ifndef VELTOR_BACKENDS_NMR_H
#define VELTOR_BACKENDS_NMR_H

#include <initializer_list>
#include <set>
#include <vector>

#include <igraph.h>
#include <pybind11/pybind11.h>

#include "backends/operation.h"

class Result;

class Nmr {
public:
    Result execute(pybind11::capsule graph_capsule, pybind11::dict options);

    static int update_timelist(std::vector<int>& timelist, std::initializer_list<int> qubits);
    std::set<int> decompose(const igraph_t* graph);
    int translate(const igraph_t* graph, std::vector<Operation>& operations);
    void expand_caller(const igraph_t* graph, const char* name, igraph_vector_t* qubits,
                       igraph_vector_t* params, std::vector<int>& timelist,
                       std::vector<Operation>& operations);
};

#endif
