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
class graph_record;

// Holds no data. Everything here runs on the Python caller's thread with the
// interpreter lock held (the graph's attributes are Python objects).
class Nmr {
public:
    // Python "execute": reads the options, translates the graph, writes the pulse
    // program, runs it on the device and keys the device's probabilities.
    Result execute(pybind11::capsule graph_capsule, pybind11::dict options);

    // Reserves the next slot in which all of one to three qubits are free and
    // returns it; -1 (list unchanged) for any other count. A qubit outside the
    // list is std::out_of_range.
    static int update_timelist(std::vector<int>& timelist, std::initializer_list<int> qubits);

    // The operations that take an igraph_t read the graph once, into a graph_record
    // (util/graph_attributes.h), and work from that; `execute` takes one record at its
    // start and uses the overloads that take a record, so that Python code run during
    // the call may change the caller's graph without effect on the call.

    // Vertices connected (either edge direction) to a register declaration.
    std::set<int> decompose(const igraph_t* graph);
    std::set<int> decompose(const graph_record& record);

    // Appends the graph's records in topological order; returns "qnum" (also
    // when it is 0 or negative and nothing was appended). A "qnum" far beyond what
    // the device runs (above 1024) is refused with a ValueError before the time list
    // is made; a NaN or infinite gate parameter is a ValueError too.
    int translate(const igraph_t* graph, std::vector<Operation>& operations);
    int translate(const graph_record& record, std::vector<Operation>& operations);

    // Appends the records of one call of the composite gate `name` on the caller's
    // qubits with the caller's parameter values.
    void expand_caller(const igraph_t* graph, const char* name, igraph_vector_t* qubits,
                       igraph_vector_t* params, std::vector<int>& timelist,
                       std::vector<Operation>& operations);
};

#endif
