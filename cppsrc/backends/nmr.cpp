// NMR backend: circuit graph to time-slotted pulse records, the pulse program
// text, and the device run that turns the device's probabilities into a Result.
#include "backends/nmr.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <memory>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/composite.h"
#include "backends/memory_stage.h"
#include "backends/result.h"
#include "backends/simulator_translation.h"
#include "runner/kestrune.h"
#include "util/graph_attributes.h"

namespace py = pybind11;

namespace {

// Device outcomes at or below this value, and NaN, are left out of the Result.
constexpr double kDeviceThreshold = 1e-10;

// The device runs at most 3 qubits (the device runner refuses more, after the login).
// Far beyond that, "qnum" is refused before anything proportional to it (the time list,
// the "measures" mask, the keys) is made.
constexpr int kMaxNmrQubits = 1024;

// One translation: the graph record, the composite definitions and the time list
// shared by the top level and every expansion made during it.
struct pulse_translation {
    struct context {};  // nothing of a call is handed down to its body

    // The time list and the operations belong to the caller; the translation only appends to and
    // updates them.
    const graph_record& record;
    std::vector<int>& timelist;
    std::vector<Operation>& operations;
    composite::definitions definitions;

    pulse_translation(const graph_record& r, std::vector<int>& t, std::vector<Operation>& o)
        : record(r), timelist(t), operations(o), definitions(r) {}

    // A gate of one to three qubits becomes one record; other arities make none.
    void add_gate(const std::string& name, const std::vector<double>& qubits,
                  const std::vector<double>& params) {
        const char* type = name.c_str();
        switch (qubits.size()) {
        case 1: {
            const int q0 = truncate_to_int(qubits[0], "qubit");
            // The gate's time slot. Each qubit's entry in the time list advances past it.
            const int t = Nmr::update_timelist(timelist, {q0});
            if (params.empty()) {
                operations.emplace_back(type, t, q0);
            } else {
                // Only the first parameter is used, as the angle.
                const double angle = reduce_angle(params[0]);
                // JSON has no NaN or infinity: the program would not parse on the device.
                if (!std::isfinite(angle))
                    throw py::value_error("Gate \"" + name + "\" on qubit " + std::to_string(q0) +
                                          " has the parameter " + std::to_string(params[0]) +
                                          ", which gives no angle: the parameter must be a finite number.");
                operations.emplace_back(type, t, q0, angle);
            }
            break;
        }
        case 2: {
            const int q0 = truncate_to_int(qubits[0], "qubit");
            const int q1 = truncate_to_int(qubits[1], "qubit");
            const int t = Nmr::update_timelist(timelist, {q0, q1});
            operations.emplace_back(type, t, q0, q1);
            break;
        }
        case 3: {
            const int q0 = truncate_to_int(qubits[0], "qubit");
            const int q1 = truncate_to_int(qubits[1], "qubit");
            const int q2 = truncate_to_int(qubits[2], "qubit");
            const int t = Nmr::update_timelist(timelist, {q0, q1, q2});
            operations.emplace_back(type, t, q0, q1, q2);
            break;
        }
        default:
            break;
        }
    }

    // The composite expansion (composite::expand): formal qubit positions come from the
    // "qubit" edges into each body vertex; every body vertex that is not a call is a gate.
    std::vector<double> formal_qubits(int b) const { return record.in_edge_numbers("qubit", b); }
    // Gives each body gate the same empty context, whatever the call.
    context body_context(int, const context&) const { return {}; }
    // Returns 0 because NMR time slots are kept in the time list, not in a returned step.
    int place(int, const std::string& name, const std::vector<double>& qubits,
              const std::vector<double>& params, const context&) {
        add_gate(name, qubits, params);
        return 0;
    }

    void expand(const std::string& name, const std::vector<double>& caller_qubits,
                const std::vector<double>& caller_params) {
        composite::expand(record, definitions, *this, name, caller_qubits, caller_params, context{});
    }
};

// A null vector gives an empty list.
std::vector<double> to_std_vector(const igraph_vector_t* v) {
    if (v == nullptr) return {};
    return std::vector<double>(VECTOR(*v), VECTOR(*v) + igraph_vector_size(v));
}

// Reads a text option: str (UTF-8), bytes or bytearray.
std::string text_option(const py::dict& options, const char* key, const std::string& fallback) {
    if (!options.contains(key)) return fallback;
    // A value of another type makes the cast raise.
    return options[key].cast<std::string>();
}

}  // namespace

// Schedules a gate at the earliest slot free on all its qubits and returns that slot. Example:
// with the time list [2, 0, 1], a gate on {0, 1} gets slot 2 and leaves [3, 3, 1]. A size outside
// 1 to 3 returns -1 without reading or changing the time list.
int Nmr::update_timelist(std::vector<int>& timelist, std::initializer_list<int> qubits) {
    if (qubits.size() < 1 || qubits.size() > 3) return -1;
    for (int q : qubits) {
        if (q < 0 || static_cast<size_t>(q) >= timelist.size())
            throw std::out_of_range("Qubit " + std::to_string(q) + " is not a qubit of this " +
                                    std::to_string(timelist.size()) + "-qubit circuit.");
    }
    // Every qubit is checked before any entry changes, so a throw leaves the time list as it was.
    int slot = 0;
    for (int q : qubits) slot = std::max(slot, timelist[static_cast<size_t>(q)]);
    for (int q : qubits) timelist[static_cast<size_t>(q)] = slot + 1;
    return slot;
}

std::set<int> Nmr::decompose(const igraph_t* graph) {
    graph_session session;
    const graph_record record(graph);
    return decompose(record);
}

// Collects every vertex connected, ignoring edge direction, to a vertex of type 4, with one
// breadth-first search per seed not already collected. Translation keeps only these vertices. With
// no type column, nothing is collected.
std::set<int> Nmr::decompose(const graph_record& record) {
    std::set<int> visited;
    const attribute_column* types = record.type_list();
    if (types == nullptr) return visited;

    const igraph_t* graph = record.graph();
    const igraph_integer_t count = igraph_vcount(graph);
    igraph_vector_int_t neighbours;
    check_graph_call(igraph_vector_int_init(&neighbours, 0));
    try {
        for (igraph_integer_t seed = 0; seed < count; ++seed) {
            // The record holds the entry while its __index__ runs.
            PyObject* type = types->at(seed);
            if (type == nullptr) VELTOR_GRAPH_FAIL("null element in PyList", IGRAPH_EINVAL);
            // None types and other types are not seeds, but the search can still reach them.
            if (type == Py_None || python_to_int(type) != 4) continue;
            if (visited.count(static_cast<int>(seed))) continue;
            std::deque<igraph_integer_t> queue{seed};
            while (!queue.empty()) {
                const igraph_integer_t v = queue.front();
                queue.pop_front();
                // A vertex can be queued more than once; only its first removal from the queue
                // expands it.
                if (!visited.insert(static_cast<int>(v)).second) continue;
                check_graph_call(igraph_neighbors(graph, &neighbours, v, IGRAPH_ALL));
                for (igraph_integer_t i = 0; i < igraph_vector_int_size(&neighbours); ++i)
                    queue.push_back(VECTOR(neighbours)[i]);
            }
        }
    } catch (...) {
        igraph_vector_int_destroy(&neighbours);
        throw;
    }
    igraph_vector_int_destroy(&neighbours);
    return visited;
}

int Nmr::translate(const igraph_t* graph, std::vector<Operation>& operations) {
    graph_session session;
    const graph_record record(graph);
    return translate(record, operations);
}

// Emits pulse records in topological order for the vertices decompose keeps. Kind 1 expands a
// composite call, kind 0 adds a gate, and every other kind is skipped. Returns "qnum"; a zero or
// negative value is returned before any record is made.
int Nmr::translate(const graph_record& record, std::vector<Operation>& operations) {
    const std::set<int> listed = decompose(record);

    std::vector<int> vertices;
    {
        igraph_vector_int_t order;
        check_graph_call(igraph_vector_int_init(&order, 0));
        const igraph_error_t code = igraph_topological_sorting(record.graph(), &order, IGRAPH_OUT);
        // The order vector is freed before the error code is turned into an exception.
        if (code != IGRAPH_SUCCESS) {
            igraph_vector_int_destroy(&order);
            check_graph_call(code);
        }
        for (igraph_integer_t i = 0; i < igraph_vector_int_size(&order); ++i) {
            const int v = static_cast<int>(VECTOR(order)[i]);
            if (listed.count(v)) vertices.push_back(v);
        }
        igraph_vector_int_destroy(&order);
    }

    const int qnum = record.graph_number("qnum");
    if (qnum <= 0) return qnum;
    if (qnum > kMaxNmrQubits)
        throw py::value_error("\"qnum\" " + std::to_string(qnum) + " is more qubits than the NMR backend takes (at most " +
                              std::to_string(kMaxNmrQubits) + "; the device runs at most 3).");

    // One entry per qubit: the next time slot free on it.
    std::vector<int> timelist(static_cast<size_t>(qnum), 0);
    pulse_translation translation(record, timelist, operations);
    for (int v : vertices) {
        const std::string name = record.name_of(v);
        const int kind = record.type_of(v);
        const std::vector<double> qubits = record.in_edge_numbers("qubit", v);
        const std::vector<double> params = record.params_of(v);
        if (kind == 1)
            translation.expand(name, qubits, params);
        else if (kind == 0)
            translation.add_gate(name, qubits, params);
    }
    return qnum;
}

// Expands one composite call into caller-owned state, so the slots continue from whatever the
// given time list already holds.
void Nmr::expand_caller(const igraph_t* graph, const char* name, igraph_vector_t* qubits,
                        igraph_vector_t* params, std::vector<int>& timelist,
                        std::vector<Operation>& operations) {
    graph_session session;
    const graph_record record(graph);
    pulse_translation translation(record, timelist, operations);
    translation.expand(name, to_std_vector(qubits), to_std_vector(params));
}

// Runs in order: read the graph, read the options, raise any graph failure, translate, write the
// JSON program with an optional "measures" mask, run it on the device, then turn the returned
// probabilities into keyed results.
Result Nmr::execute(py::capsule graph_capsule, py::dict options) {
    Result result;

    // The graph is read first, before the conversions of the options can run Python
    // code (which could change or drop the caller's graph); a failure to read it is
    // raised after the options, whose errors come first.
    graph_session session;
    std::unique_ptr<const graph_record> record;
    std::exception_ptr graph_failure;
    try {
        record = std::make_unique<const graph_record>(graph_from_capsule(graph_capsule.ptr()));
    } catch (...) {
        graph_failure = std::current_exception();
    }

    const std::string ip = text_option(options, "ip", "127.0.0.1");
    const unsigned short port =
        options.contains("port") ? options["port"].cast<unsigned short>() : 55444;
    const std::string username = text_option(options, "username", "");
    const std::string password = text_option(options, "password", "");
    const std::string task_name = text_option(options, "task_name", "taskX");
    const std::string task_desc = text_option(options, "task_desc", "");
    // The shot count defaults to 1024. It is stored in the Result and is not passed to the device
    // run.
    result.shots = 1024;
    if (options.contains("shots")) result.shots = options["shots"].cast<int32_t>();
    const bool print_circuit =
        options.contains("print_circuit") && options["print_circuit"].cast<bool>();

    // Any option error has already been raised by this point, so it is reported ahead of a graph
    // failure.
    if (graph_failure) std::rethrow_exception(graph_failure);
    std::vector<Operation> operations;
    const int qubits = veltor::in_stage("building the circuit", [&] { return translate(*record, operations); });

    // The program has the form {"gates":[record, ...]}, with "measures" added when "mqubits" is
    // given.
    std::string program = "{\"gates\":[";
    for (size_t i = 0; i < operations.size(); ++i) {
        if (i > 0) program += ",\n";
        program += operations[i].to_string();
    }
    program += "]";

    size_t key_length = 0;
    if (options.contains("mqubits")) {
        // Held by references of our own: an element's __index__ may empty the caller's list.
        const py::object given = options["mqubits"];
        const std::vector<py::object> measured = owned_items(given.ptr());
        // The key length counts every "mqubits" entry, duplicates included.
        key_length = measured.size();
        program += ",\n\"measures\":[";
        if (qubits < 0)
            throw py::value_error("The measured qubits need a circuit of at least 0 qubits, not " +
                                  std::to_string(qubits) + ".");
        // One flag per qubit, set for each listed qubit. Example: 3 qubits with "mqubits" [2, 0]
        // give "measures":[1,0,1] and keys of length 2.
        std::vector<int> mask(static_cast<size_t>(qubits), 0);
        for (const py::object& element : measured) {
            const int k = element.cast<int>();
            if (k < 0 || k >= qubits)
                throw py::value_error("Qubit " + std::to_string(k) + " in \"mqubits\" is not a qubit of this " +
                                      std::to_string(qubits) + "-qubit circuit.");
            mask[static_cast<size_t>(k)] = 1;
        }
        for (size_t i = 0; i < mask.size(); ++i) {
            if (i > 0) program += ",";
            program += std::to_string(mask[i]);
        }
        program += "]";
    } else {
        if (qubits < 0)
            throw py::value_error("The circuit's qubit count is negative (" + std::to_string(qubits) +
                                  "); there is nothing to run.");
        // Without "mqubits", every key has one character per qubit.
        key_length = static_cast<size_t>(qubits);
    }
    program += "}";

    if (print_circuit) std::cout << program << std::endl;

    // Sets up the connection before the run.
    Kestrune::init(ip, port, username, password);
    const std::vector<double> outcome = Kestrune::nmr_run(task_name, task_desc, program, qubits);

    veltor::in_stage("building the result", [&] {
        for (size_t i = 0; i < outcome.size(); ++i) {
            // The negated comparison also drops NaN.
            if (!(outcome[i] > kDeviceThreshold)) continue;
            // Bit k of outcome index i becomes character key_length-1-k, so the least significant
            // bit is on the right. Example: key_length 3 and i = 6 give "110". Characters past 64
            // bits stay '0'.
            std::string key(key_length, '0');
            for (size_t k = 0; k < key_length && k < 64; ++k) {
                if ((i >> k) & 1U) key[key_length - 1 - k] = '1';
            }
            result.probabilities[key] = outcome[i];
        }
    });
    return result;
}
