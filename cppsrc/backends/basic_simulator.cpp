// The simulator backend's entry: orders the graph, finds its parts, simulates them
// (as one circuit, or side by side as a "parallel" call) and fills the Result.
#include "backends/basic_simulator.h"

#include <cstdint>
#include <exception>
#include <iostream>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>

#include <omp.h>

#include "backends/memory_stage.h"
#include "backends/phase_trace.h"
#include "backends/result.h"
#include "engine/circuit.h"
#include "engine/interruption.h"
#include "engine/memory_budget.h"
#include "engine/parallel.h"
#include "engine/part_scheduler.h"
#include "engine/state_manager.h"
#include "engine/state_vector.h"
#include "util/graph_attributes.h"

namespace py = pybind11;

namespace {

std::vector<int> topological_order(const igraph_t* graph) {
    igraph_vector_int_t order;
    check_graph_call(igraph_vector_int_init(&order, 0));
    igraph_error_t code = igraph_topological_sorting(graph, &order, IGRAPH_OUT);
    if (code != IGRAPH_SUCCESS) {
        igraph_vector_int_destroy(&order);
        check_graph_call(code);
    }
    std::vector<int> out(VECTOR(order), VECTOR(order) + igraph_vector_int_size(&order));
    igraph_vector_int_destroy(&order);
    return out;
}

// The vertices of each part in topological order, in one pass over the order.
std::vector<std::vector<int>> part_vertices(const std::vector<std::set<int>>& parts,
                                            const std::vector<int>& order) {
    std::vector<int> part_of(order.size(), -1);
    for (size_t p = 0; p < parts.size(); ++p)
        for (int v : parts[p]) part_of[static_cast<size_t>(v)] = static_cast<int>(p);
    std::vector<std::vector<int>> lists(parts.size());
    for (int v : order)
        if (part_of[static_cast<size_t>(v)] >= 0) lists[static_cast<size_t>(part_of[static_cast<size_t>(v)])].push_back(v);
    return lists;
}

// "type" read as a Python integer where the entry and the decomposition test it.
// Returns -1 for a None entry or an id past the list. The record holds the entry while
// its __index__ runs.
int integer_type(const attribute_column* types, int vertex) {
    PyObject* entry = types == nullptr ? nullptr : types->at(vertex);
    if (entry == nullptr || entry == Py_None) return -1;
    return python_to_int(entry);
}

void print_circuit_text(circuit& c) {
    std::cout << c.toJSON() << std::endl;
}

using veltor::part_outcome;
using veltor::trace_phase;

// Ctrl-C during a simulation. The call holds the interpreter lock while it works, so
// the engine asks the interpreter between steps whether a signal came in; its handler's
// exception (KeyboardInterrupt) then ends the run and reaches the caller unchanged.
void check_python_signals(const void*) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// A call that waits for another call's memory lets go of the interpreter lock: the
// other call may need it to return (a signal handler of its thread may have let this
// one in). Only a thread that holds the lock lets go of it.
void* leave_interpreter() noexcept { return PyGILState_Check() ? PyEval_SaveThread() : nullptr; }

// An interpreter that is exiting ends the thread here, which unwinds its stack as
// any thread exit does.
void enter_interpreter(void* token) {
    if (token != nullptr) PyEval_RestoreThread(static_cast<PyThreadState*>(token));
}

const veltor::host_wait_hooks interpreter_waits{&leave_interpreter, &enter_interpreter};

// What packing the outcome probabilities takes beside them: a bit per outcome (2 MiB
// at 24 qubits), taken while the state and the probabilities are still held.
std::size_t packing_bytes(std::uint64_t qubits) { return qubits >= 60 ? SIZE_MAX : (std::size_t(1) << qubits) / 8; }

part_outcome run_circuit(const circuit& c) {
    // Under an address-space limit the OpenMP team is started before the state is
    // mapped, beside the most the run will hold, so the state's checks count it. Only
    // a state that parallel_for splits over threads starts one; a smaller run, or one
    // kept to its own thread (a part on a worker under a limit), does not look at the
    // limit, since a system call costs a small call several microseconds.
    const std::uint64_t qubits = c.getQubitNum();
    if (qubits < 60 && (std::size_t(1) << qubits) / 2 >= veltor::parallel_threshold() &&
        omp_get_max_threads() > 1 && veltor::address_space_limited())
        veltor::prepare_thread_team(veltor::saturating_add(veltor::in_place_needs(c).peak, packing_bytes(qubits)));
    state_manager manager;
    manager.execute_inplace(c);
    trace_phase("simulate");
    // Probabilities first: they read the branch that the state vector is then taken
    // from, so the final state is never copied.
    part_outcome out;
    out.probabilities = manager.getProbabilities();
    out.states = manager.takeStateVector();
    return out;
}

// A part of a "parallel" call, on a worker or on the calling thread.
part_outcome run_part(const circuit& c) {
    // The call's phases are its own: parts run one after another on the calling thread
    // would each end one.
    const veltor::trace_scope untraced(nullptr);
    return veltor::in_stage("simulating a part", [&] { return run_circuit(c); });
}

std::string describe_part(const circuit& c) {
    return "a part of " + std::to_string(c.getQubitNum()) + " qubits and " + std::to_string(c.getClbitNum()) +
           " classical bits";
}

// The parts of a "parallel" call that hold qubit vertices ("type" 5), each translated
// with as many qubits and classical bits as it has such vertices, in the order of
// their declarations. Circuits are built here, on the caller's thread, since building
// reads Python objects; only the engine runs on the workers. A part that cannot be
// translated is left out, its failure dropped; the leading part's failure is the
// call's, raised once the later parts are translated too, so that every circuit is
// printed as usual.
std::vector<circuit> translate_parts(BasicSimulator& simulator, const graph_record& record,
                                     const std::vector<std::vector<int>>& lists, bool print_circuit) {
    const attribute_column* types = record.type_list();
    std::vector<circuit> circuits;
    std::exception_ptr leading_failure;
    bool have_leading = false;
    for (const std::vector<int>& vertices : lists) {
        int qubits = 0, clbits = 0;
        for (int v : vertices) {
            const int type = integer_type(types, v);
            if (type == 5) ++qubits;
            if (type == 6) ++clbits;
        }
        if (qubits == 0) continue;
        const bool leading = !have_leading;
        have_leading = true;
        try {
            circuit c = simulator.translate(record, vertices, qubits, clbits);
            if (print_circuit) print_circuit_text(c);
            if (!leading_failure) circuits.push_back(std::move(c));
        } catch (...) {
            if (leading) leading_failure = std::current_exception();
        }
    }
    if (!have_leading)
        throw std::runtime_error("\"parallel\" found no part that holds a qubit vertex (\"type\" 5).");
    if (leading_failure) std::rethrow_exception(leading_failure);
    return circuits;
}

}  // namespace

std::vector<std::set<int>> BasicSimulator::decompose(const igraph_t* graph) {
    graph_session session;
    const graph_record record(graph);
    return decompose(record);
}

std::vector<std::set<int>> BasicSimulator::decompose(const graph_record& record) {
    std::vector<std::set<int>> parts;
    const igraph_t* graph = record.graph();
    const attribute_column* types = record.type_list();
    if (types == nullptr) return parts;
    if (!types->is_list) VELTOR_GRAPH_FAIL("null element in PyList", IGRAPH_EINVAL);
    std::vector<int> seeds;
    for (Py_ssize_t i = 0; i < types->size(); ++i)
        if (integer_type(types, static_cast<int>(i)) == 4) seeds.push_back(static_cast<int>(i));

    const igraph_integer_t vcount = igraph_vcount(graph);
    std::vector<bool> visited(static_cast<size_t>(vcount), false);
    igraph_vector_int_t neighbours;
    check_graph_call(igraph_vector_int_init(&neighbours, 0));
    try {
        for (int seed : seeds) {
            if (seed >= vcount) VELTOR_GRAPH_FAIL("vertex id beyond the graph", IGRAPH_EINVAL);
            if (visited[static_cast<size_t>(seed)]) continue;
            std::set<int> part;
            std::queue<int> queue;
            queue.push(seed);
            while (!queue.empty()) {
                const int v = queue.front();
                queue.pop();
                if (visited[static_cast<size_t>(v)]) continue;
                visited[static_cast<size_t>(v)] = true;
                part.insert(v);
                check_graph_call(igraph_neighbors(graph, &neighbours, v, IGRAPH_ALL));
                for (igraph_integer_t i = 0; i < igraph_vector_int_size(&neighbours); ++i) {
                    const int n = static_cast<int>(VECTOR(neighbours)[i]);
                    if (!visited[static_cast<size_t>(n)]) queue.push(n);
                }
            }
            parts.push_back(std::move(part));
        }
    } catch (...) {
        igraph_vector_int_destroy(&neighbours);
        throw;
    }
    igraph_vector_int_destroy(&neighbours);
    return parts;
}

probability_vector BasicSimulator::simulate(const igraph_t* graph, std::vector<int>& vertices, int qnum,
                                            int cnum, state_vector& states, bool print_circuit) {
    graph_session session;
    const graph_record record(graph);
    return simulate(record, vertices, qnum, cnum, states, print_circuit);
}

probability_vector BasicSimulator::simulate(const graph_record& record, const std::vector<int>& vertices,
                                            int qnum, int cnum, state_vector& states, bool print_circuit) {
    circuit c = translate(record, vertices, qnum, cnum);
    if (print_circuit) print_circuit_text(c);
    trace_phase("translate");
    part_outcome out = veltor::in_stage("simulating the circuit", [&] { return run_circuit(c); });
    trace_phase("extract");
    states = std::move(out.states);
    return std::move(out.probabilities);
}

Result BasicSimulator::execute(py::capsule graph_capsule, py::dict options) {
    // The calling thread's thread-local data is taken before the call holds any memory:
    // glibc ends the process where it cannot allocate it later, at a first throw.
    static thread_local bool thread_data_taken = false;
    if (!thread_data_taken) {
        veltor::start_of_thread();
        thread_data_taken = true;
    }
    veltor::phase_trace trace;
    const veltor::trace_scope scope(&trace);
    // Blocks that the call frees stay ready for its next ones (see block_reuse_scope).
    const veltor::block_reuse_scope reuse;
    graph_session session;
    // Everything the call reads of the graph is taken here, before any Python code runs;
    // the caller's graph is not read again (see graph_record).
    const graph_record record(graph_from_capsule(graph_capsule.ptr()));
    const std::vector<int> order =
        veltor::in_stage("reading the circuit graph", [&] { return topological_order(record.graph()); });

    bool parallel = false;
    bool print_circuit = false;
    if (options.contains("parallel")) parallel = options["parallel"].cast<bool>();
    if (options.contains("print_circuit")) print_circuit = options["print_circuit"].cast<bool>();

    const std::vector<std::vector<int>> lists = part_vertices(
        veltor::in_stage("reading the circuit graph", [&] { return decompose(record); }), order);
    probability_vector probabilities;
    state_vector states;
    // The leading part's outcome stays claimed until the call ends.
    veltor::memory_reservation kept;
    const veltor::interruption_scope interruptible(&check_python_signals, nullptr, &interpreter_waits);
    if (!parallel) {
        std::vector<int> list;
        for (const std::vector<int>& vertices : lists) list.insert(list.end(), vertices.begin(), vertices.end());
        probabilities =
            simulate(record, list, record.graph_number("qnum"), record.graph_number("cnum"), states, print_circuit);
    } else {
        const std::vector<circuit> parts = translate_parts(*this, record, lists, print_circuit);
        part_outcome out = veltor::run_parts(
            parts, {&run_part, &veltor::in_place_needs}, [&](std::size_t i) { return describe_part(parts[i]); }, kept);
        probabilities = std::move(out.probabilities);
        states = std::move(out.states);
    }

    int shots = 1024;
    if (options.contains("shots")) shots = options["shots"].cast<int>();
    std::set<int> mqubits;
    if (options.contains("mqubits")) {
        // Held by references of our own: an element's __index__ may empty the caller's list.
        const py::object values = options["mqubits"];
        veltor::in_stage("reading the options", [&] {
            for (const py::object& value : owned_items(values.ptr())) mqubits.insert(value.cast<int>());
        });
    }

    trace_phase("options");
    Result result;
    result.probabilities = pack_probabilities(probabilities, mqubits);
    probability_vector().swap(probabilities);  // half a state that nothing reads any more
    trace_phase("pack");
    result.states = std::move(states);
    result.shots = shots;
    trace_phase("result");
    return result;
}
