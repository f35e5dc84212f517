// Turns the vertices of a circuit graph into the engine's layered circuit: register
// declarations, gates, measurements with their barrier, conditions and composite calls.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backends/basic_simulator.h"
#include "backends/composite.h"
#include "backends/memory_stage.h"
#include "backends/simulator_translation.h"
#include "engine/circuit.h"
#include "engine/circuit_unit.h"
#include "engine/condition.h"
#include "engine/gate_unit.h"
#include "engine/memory_budget.h"
#include "util/graph_attributes.h"

namespace {

// One column of steps per local qubit. A step holds the index of its gate unit in
// `units`, or kPad (an identity pad) or kTaken (the qubit belongs to a gate stored in
// another column). Keeping the units out of the columns keeps the columns small.
struct columns_t {
    static constexpr int kPad = -1;
    static constexpr int kTaken = -2;

    explicit columns_t(size_t qubits) : steps(qubits) {}
    size_t size() const { return steps.size(); }
    int length(unsigned long q) const { return static_cast<int>(steps[q].size()); }
    void pad_to(unsigned long q, int target) {
        while (length(q) < target) steps[q].push_back(kPad);
    }
    void put(unsigned long q, gate_unit unit) {
        steps[q].push_back(static_cast<int>(units.size()));
        units.push_back(std::move(unit));
    }

    std::vector<std::vector<int>> steps;
    std::vector<gate_unit> units;
};

// 2^62 amplitudes of 16 bytes already exceed any address space.
constexpr int kMaxQubits = 62;
using id_map = std::unordered_map<int, unsigned long>;

// Everything one translation works on; lives for one call of translate.
struct translation {
    translation(const graph_record& record, int qnum, int cnum)
        : record(record), defs(record), columns(static_cast<size_t>(qnum)), qnum(qnum), cnum(cnum) {}

    const graph_record& record;
    composite::definitions defs;
    columns_t columns;
    id_map qubit_map;
    id_map clbit_map;
    unsigned long next_qubit = 0;
    unsigned long next_clbit = 0;
    int qnum;
    int cnum;
};

// Pads the qubit's column with identities up to `target`, then marks the step as taken
// by a gate stored in another column (a placeholder, which no layer receives).
void append_I_gate(columns_t& columns, unsigned long qubit, int target, int current) {
    if (target > current) columns.pad_to(qubit, columns.length(qubit) + (target - current));
    columns.steps[qubit].push_back(columns_t::kTaken);
}

// Places one gate as early as its qubits allow; returns its step.
int place_gate(columns_t& columns, const char* name, const unsigned long* q, int count,
               std::optional<double> angle, const condition& cond) {
    if (count == 1) {
        const int step = columns.length(q[0]);
        gate_unit unit = angle ? gate_unit(name, q[0], *angle) : gate_unit(name, q[0]);
        if (cond.isValid()) unit.setCondition(cond);
        columns.put(q[0], std::move(unit));
        return step;
    }
    if (count == 2) {
        const int l0 = columns.length(q[0]), l1 = columns.length(q[1]);
        const int m = std::max(l0, l1);
        gate_unit unit(name, q[0], q[1]);
        if (q[0] == q[1])
            throw std::runtime_error(std::string("Gate \"") + name + "\" names the same qubit twice.");
        if (cond.isValid()) unit.setCondition(cond);
        if (l0 < l1) {
            columns.put(q[1], std::move(unit));
            append_I_gate(columns, q[0], m, l0);
        } else {
            columns.put(q[0], std::move(unit));
            append_I_gate(columns, q[1], m, l1);
        }
        return m;
    }
    if (count == 3) {
        const int len[3] = {columns.length(q[0]), columns.length(q[1]), columns.length(q[2])};
        const int m = std::max({len[0], len[1], len[2]});
        gate_unit unit(name, q[0], q[1], q[2]);
        if (cond.isValid()) unit.setCondition(cond);
        int holder = 0;
        while (len[holder] != m) ++holder;
        // The same qubit twice would receive both the gate and a pad in one column.
        if (q[0] == q[1] || q[0] == q[2] || q[1] == q[2])
            throw std::runtime_error(std::string("Gate \"") + name + "\" names the same qubit twice.");
        for (int k = 0; k < 3; ++k) {
            if (k == holder) columns.put(q[k], std::move(unit));
            else append_I_gate(columns, q[k], m, len[k]);
        }
        return m;
    }
    return 0;
}

// A global id that no register declared ends the translation (the message is the one
// callers know from the map's own at()).
unsigned long local_index(const id_map& map, int global) {
    auto it = map.find(global);
    if (it == map.end()) throw std::out_of_range("unordered_map::at");
    return it->second;
}

unsigned long lookup(const id_map& map, double global, const char* what) {
    return local_index(map, truncate_to_int(global, what));
}

int condition_value(const graph_record& record, int vertex) {
    PyObject* constant = record.constant_of(vertex);
    if (constant == nullptr)
        throw std::runtime_error("Vertex " + std::to_string(vertex) +
                                 " has \"cmp\" but no \"constant\" to compare with.");
    return truncate_to_int(python_to_double(constant), "constant");
}

// The highest global classical bit becomes the most significant one of the compared value.
condition make_condition(std::vector<double> bits, int relation, int value) {
    std::sort(bits.begin(), bits.end());
    std::vector<unsigned long> listed;
    listed.reserve(bits.size());
    for (auto it = bits.rbegin(); it != bits.rend(); ++it)
        listed.push_back(static_cast<unsigned long>(static_cast<long>(truncate_to_int(*it, "conbit"))));
    return condition(listed, static_cast<RELATION>(relation), value);
}

// The condition of `vertex` over the "conbit" values of the given edges (global ids).
condition record_condition(const graph_record& record, int vertex, std::vector<igraph_integer_t> edges,
                           int relation) {
    const int value = condition_value(record, vertex);
    return make_condition(column_numbers(record.edge_attr("conbit"), std::move(edges)), relation, value);
}

condition local_condition(translation& t, int vertex) {
    PyObject* cmp = t.record.cmp_of(vertex);
    if (cmp == nullptr) return condition();
    const int relation = truncate_to_int(python_to_double(cmp), "cmp");
    const condition global = record_condition(t.record, vertex, incoming_edges(t.record.graph(), vertex), relation);
    if (!global.isValid()) return global;
    std::vector<unsigned long> local;
    for (unsigned long bit : global.getClbits()) local.push_back(local_index(t.clbit_map, static_cast<int>(bit)));
    return condition(local, global.getRelation(), global.getValue());
}

// Reads the leading integer of a name field as strtol does, into a 32-bit int.
int field_number(const std::string& field, const std::string& name) {
    errno = 0;
    long value = std::strtol(field.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        throw std::runtime_error("Register declaration \"" + name + "\" holds a number out of range.");
    return static_cast<int>(value);
}

void declare(translation& t, int vertex) {
    const std::string name = t.record.name_of(vertex);
    std::vector<std::string> fields;
    std::string current;
    for (size_t i = 1; i < name.size(); ++i) {
        if (name[i] == '_') {
            if (!current.empty()) fields.push_back(current);
            current.clear();
        } else {
            current += name[i];
        }
    }
    if (!current.empty()) fields.push_back(current);
    if (fields.size() < 2)
        throw std::runtime_error("Register declaration \"" + name +
                                 "\" does not give a first id and a count.");
    const long long first = field_number(fields[0], name);
    const long long count = field_number(fields[1], name);
    if (count <= 0) return;
    if (first + count - 1 > INT_MAX)
        throw std::runtime_error("Register declaration \"" + name + "\" holds a number out of range.");
    const bool qubits = name[0] == 'q';
    id_map& map = qubits ? t.qubit_map : t.clbit_map;
    unsigned long& next = qubits ? t.next_qubit : t.next_clbit;
    const long long limit = qubits ? t.qnum : t.cnum;
    if (static_cast<long long>(next) + count > limit)
        throw std::runtime_error("Register declaration \"" + name + "\" declares more " +
                                 (qubits ? "qubits than \"qnum\" (" : "classical bits than \"cnum\" (") +
                                 std::to_string(limit) + ").");
    // Each declared id is a hash-map node; a count of billions must end in MemoryError,
    // not in the kernel's OOM killer.
    constexpr std::size_t kBytesPerId = 64;
    veltor::require_memory(veltor::saturating_mul(static_cast<std::size_t>(count), kBytesPerId),
                           "declaring the register \"" + name + "\"");
    map.reserve(map.size() + static_cast<size_t>(count));
    for (long long i = 0; i < count; ++i) map[static_cast<int>(first + i)] = next++;
}

// The measurement: pads its qubits to a common step, measures there, then pads every
// column that is not longer to the step after it, so later gates come later.
int place_measurement(translation& t, int vertex, const std::vector<double>& qubits) {
    std::vector<double> clbits = t.record.in_edge_numbers("clbit", vertex);
    if (clbits.size() < qubits.size())
        throw std::runtime_error("Measurement at vertex " + std::to_string(vertex) + " has " +
                                 std::to_string(clbits.size()) + " \"clbit\" values for " +
                                 std::to_string(qubits.size()) + " qubits.");
    std::vector<unsigned long> local_qubits, local_clbits;
    for (size_t k = 0; k < qubits.size(); ++k) {
        local_qubits.push_back(lookup(t.qubit_map, qubits[k], "qubits"));
        local_clbits.push_back(lookup(t.clbit_map, clbits[k], "clbit"));
    }
    std::set<unsigned long> distinct(local_qubits.begin(), local_qubits.end());
    if (distinct.size() != local_qubits.size())
        throw std::runtime_error("Measurement at vertex " + std::to_string(vertex) +
                                 " lists the same qubit twice.");
    int m = 0;
    for (unsigned long q : local_qubits) m = std::max(m, t.columns.length(q));
    for (size_t k = 0; k < local_qubits.size(); ++k) {
        const unsigned long q = local_qubits[k];
        t.columns.pad_to(q, m);
        gate_unit unit("MEASURE", q);
        unit.setClbitTarget(local_clbits[k]);
        t.columns.put(q, std::move(unit));
    }
    for (unsigned long q = 0; q < t.columns.size(); ++q)
        t.columns.pad_to(q, m + 1);
    return m;
}

// Places a gate on local operands by its qubit count (1 to 3; other counts place nothing).
int place_by_count(translation& t, const std::string& name, const std::vector<double>& qubits,
                   const std::vector<double>& params, const condition& cond) {
    unsigned long operands[3];
    operands[0] = lookup(t.qubit_map, qubits[0], "qubits");
    if (qubits.size() == 1) {
        std::optional<double> angle;
        if (!params.empty()) angle = reduce_angle(params[0]);
        return place_gate(t.columns, name.c_str(), operands, 1, angle, cond);
    }
    if (qubits.size() == 2 || qubits.size() == 3) {
        for (size_t k = 1; k < qubits.size(); ++k) operands[k] = lookup(t.qubit_map, qubits[k], "qubits");
        return place_gate(t.columns, name.c_str(), operands, static_cast<int>(qubits.size()),
                          std::nullopt, cond);
    }
    return 0;
}

[[noreturn]] void no_qubit(const std::string& name, int vertex) {
    throw std::runtime_error("Gate \"" + name + "\" at vertex " + std::to_string(vertex) +
                             " names no qubit.");
}

// The simulator's side of a composite expansion: formal qubits from "qubits", the
// call's condition handed down to its body, and gates placed into the columns.
struct column_expansion {
    using context = condition;
    translation& t;

    std::vector<double> formal_qubits(int b) const { return t.record.qubits_of(b); }
    condition body_context(int b, const condition& caller) const {
        return caller.isValid() ? caller : local_condition(t, b);
    }
    int place(int b, const std::string& name, const std::vector<double>& qubits,
              const std::vector<double>&  params, const condition& cond) const {
        if (qubits.empty()) no_qubit(name, b);
        return place_by_count(t, name, qubits, params, cond);
    }
};

// Expands one call of a composite gate into the columns; returns its last step.
int expand_caller(translation& t, const std::string& name, const std::vector<double>& caller_qubits,
                  const std::vector<double>& caller_params, const condition& caller_cond) {
    column_expansion backend{t};
    return composite::expand(t.record, t.defs, backend, name, caller_qubits, caller_params, caller_cond);
}

// Cuts the columns step by step into layers; measured qubits drop out of later layers.
// Each stored unit lands in exactly one layer, so it is moved there.
std::vector<circuit_unit> cut_layers(columns_t& columns, int last_step) {
    std::vector<gate_unit> identities;
    for (unsigned long q = 0; q < columns.size(); ++q) identities.push_back(gate_unit("I", q));
    std::vector<circuit_unit> layers;
    layers.reserve(static_cast<size_t>(last_step) + 1);
    std::vector<bool> measured(columns.size(), false);
    for (int l = 0; l <= last_step; ++l) {
        std::vector<gate_unit> layer;
        layer.reserve(columns.size());
        for (unsigned long q = 0; q < columns.size(); ++q) {
            const std::vector<int>& steps = columns.steps[q];
            const int entry = static_cast<size_t>(l) < steps.size() ? steps[static_cast<size_t>(l)] : columns_t::kPad;
            if (measured[q]) {
                // Only identities may follow a measurement (placeholders included, as
                // they stand for a gate on this qubit).
                const bool identity = entry == columns_t::kPad ||
                                      (entry >= 0 && columns.units[static_cast<size_t>(entry)].getGateIndex() == GATE_I);
                if (!identity) throw std::runtime_error("Qubit " + std::to_string(q) + " has been measured.");
                continue;
            }
            if (entry == columns_t::kPad) {
                layer.push_back(identities[q]);
                continue;
            }
            if (entry == columns_t::kTaken) continue;
            gate_unit& unit = columns.units[static_cast<size_t>(entry)];
            if (unit.getGateName() == "MEASURE") measured[q] = true;
            if (unit.getGateIndex() != GATE_INVALID) layer.push_back(std::move(unit));
        }
        layers.push_back(circuit_unit(std::move(layer)));
    }
    return layers;
}

}  // namespace

condition get_condition_from_vertex(const igraph_t* graph, int vertex, igraph_es_t incoming,
                                    int relation) {
    graph_session session;
    const graph_record record(graph);
    return record_condition(record, vertex, selected_edges(record.graph(), incoming), relation);
}

circuit BasicSimulator::translate(const igraph_t* graph, std::vector<int>& vertices, int qnum, int cnum) {
    graph_session session;
    const graph_record record(graph);
    return translate(record, vertices, qnum, cnum);
}

namespace {

circuit translate_vertices(const graph_record& record, const std::vector<int>& vertices, int qnum, int cnum) {
    if (qnum < 0 || cnum < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    // No state vector of more qubits can exist; refusing here also spares a huge column table.
    if (qnum > kMaxQubits)
        throw std::length_error("\"qnum\" " + std::to_string(qnum) + " is more qubits than a state vector can hold (" +
                                std::to_string(kMaxQubits) + ").");
    translation t(record, qnum, cnum);
    // About one unit per vertex; growing the table by doubling would move every unit
    // and touch fresh pages several times over.
    t.columns.units.reserve(vertices.size());
    int last_step = 0;
    for (int v : vertices) {
        const int type = t.record.type_of(v);
        if (type == 4) {
            declare(t, v);
            continue;
        }
        if (type != 0 && type != 1) continue;
        const std::string name = t.record.name_of(v);
        const std::vector<double> qubits = t.record.qubits_of(v);
        const std::vector<double> params = t.record.params_of(v);
        const condition cond = local_condition(t, v);
        int step = 0;
        if (type == 1) {
            step = expand_caller(t, name, qubits, params, cond);
        } else {
            if (qubits.empty()) no_qubit(name, v);
            if (name == "MEASURE") step = place_measurement(t, v, qubits);
            else step = place_by_count(t, name, qubits, params, cond);
        }
        last_step = std::max(last_step, step);
    }
    return circuit(cut_layers(t.columns, last_step), static_cast<unsigned long>(cnum));
}

}  // namespace

circuit BasicSimulator::translate(const graph_record& record, const std::vector<int>& vertices, int qnum,
                                  int cnum) {
    return veltor::in_stage("building the circuit", [&] { return translate_vertices(record, vertices, qnum, cnum); });
}
