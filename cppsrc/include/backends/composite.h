// Composite gates (sub-circuits) of a circuit graph: the rules both backends share for
// finding a definition, ordering its body, substituting qubits and computing parameters,
// and the expansion of a call, which both backends run through `composite::expand`.
//
// A backend expands one call like this (the interpreter lock must be held throughout):
//
//   struct my_backend {
//       struct context { ... };    // what a call hands down to its body (the simulator's
//                                  // condition; an empty struct for the NMR backend)
//       std::vector<double> formal_qubits(int b);          // b's formal positions
//       context body_context(int b, const context& caller);
//       int place(int b, const std::string& name, const std::vector<double>& qubits,
//                 const std::vector<double>& params, const context& ctx);  // returns a step
//   };
//   composite::definitions defs(record);                   // once per translation
//   int last = composite::expand(record, defs, backend, name, qubits, params, ctx);
//
// The expansion is iterative: a chain of nested calls however deep uses no stack of the
// calling thread (only heap memory, one frame per level). A definition that is entered
// again while it is being expanded is refused, so the depth is bounded by the number of
// definition vertices.
//
// Errors: std::runtime_error for an unknown name, a cycle of definitions and a "pindex"
// too short for the functions' arities ("Something is wrong with callee parameters.");
// std::out_of_range for a formal position or a "pindex" entry outside the caller's
// lists; a Python TypeError (pybind11::error_already_set) for a parameter that is not
// a Python function, and the Python error of a function that raises or whose result is
// not a number.
#pragma once

#include <Python.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/graph_attributes.h"

namespace composite {

// Finds definition vertices by name, and caches each definition's body. Bodies are
// searched once per definition vertex, so a translation costs time linear in its
// vertices however often a definition is called.
class definitions {
public:
    explicit definitions(const graph_record& record) : record_(record) {}

    // The vertex with the highest id whose "def" reads exactly `name` (entries that are
    // None skipped, others read as text). The entries are converted in lookup order, from
    // the last vertex id down, and the search stops at the first match: an entry below it
    // is never converted for this name (a later lookup goes on where this one stopped).
    // Throws std::runtime_error when there is none, and the Python error of an entry
    // whose text cannot be read when the search reaches it.
    int find(const std::string& name);

    // Every vertex reachable from `definition` along outgoing edges, the definition itself
    // left out, in reverse order of finishing of igraph's depth-first search, so each
    // vertex comes after every vertex from which it can be reached. The reference stays
    // valid as long as this object, also while other bodies are added.
    const std::vector<int>& body(int definition);

private:
    const graph_record& record_;
    bool started_ = false;
    Py_ssize_t next_ = -1;  // the next "def" entry to convert, walking down
    std::unordered_map<std::string, int> by_name_;  // the entries converted so far
    std::unordered_map<int, std::vector<int>> bodies_;
    std::vector<bool> marked_;  // vertices reached by the search under way (all false between searches)
};

// Actual qubits of a body vertex: entry p (truncated) of `caller_qubits` for each formal
// position p in `formal`. A position outside the caller's list is std::out_of_range.
std::vector<double> actual_qubits(const std::vector<double>& formal,
                                  const std::vector<double>& caller_qubits, const std::string& name);

// The parameter values of a body vertex: `params` is its "params" entry (null when absent or
// None), `pindex` its "pindex" numbers, `caller_params` the caller's values. When `params` is
// not a list with at least one entry the vertex has no values (empty result). Each function
// f of arity n takes n arguments P[pindex[i]], ..., P[pindex[i+n-1]] and moves the shared
// cursor i on by n; a -1 at the cursor passes the whole caller list as one Python list (the
// cursor still moves by n); arity 0 takes nothing and leaves the cursor.
std::vector<double> parameter_values(PyObject* params, const std::vector<double>& pindex,
                                     const std::vector<double>& caller_params, int vertex);

// The error of a definition entered again while it is being expanded.
[[noreturn]] void calls_itself(const std::string& name);

// Expands one call of the composite gate `name` on the caller's qubits and parameter
// values; returns the largest step that `backend.place` returned (0 when nothing was
// placed). Each body vertex b is read in this order: its "name", its formal qubits (by
// the backend), its "pindex", its parameter values, its context (by the backend), its
// "type"; a "type" of 1 makes it a nested call, anything else a gate for `backend.place`.
template <class Backend>
int expand(const graph_record& record, definitions& defs, Backend& backend, const std::string& name,
           std::vector<double> qubits, std::vector<double> params, typename Backend::context ctx) {
    using context = typename Backend::context;
    struct frame {
        std::string name;
        int definition;
        const std::vector<int>* body;
        size_t next;
        std::vector<double> qubits;
        std::vector<double> params;
        context ctx;
        int last;
    };
    std::vector<frame> stack;
    std::unordered_set<int> active;  // the definitions on the stack
    auto enter = [&](std::string callee, std::vector<double> q, std::vector<double> p, context c) {
        const int definition = defs.find(callee);
        if (!active.insert(definition).second) calls_itself(callee);
        const std::vector<int>* body = &defs.body(definition);
        stack.push_back(frame{std::move(callee), definition, body, 0, std::move(q), std::move(p),
                              std::move(c), 0});
    };

    enter(name, std::move(qubits), std::move(params), std::move(ctx));
    int result = 0;
    while (!stack.empty()) {
        frame& f = stack.back();
        if (f.next == f.body->size()) {
            const int last = f.last;
            active.erase(f.definition);
            stack.pop_back();
            if (stack.empty()) result = last;
            else stack.back().last = std::max(stack.back().last, last);
            continue;
        }
        const int b = (*f.body)[f.next++];
        std::string gate = record.name_of(b);
        std::vector<double> actual = actual_qubits(backend.formal_qubits(b), f.qubits, f.name);
        const std::vector<double> pindex = record.pindex_of(b);
        std::vector<double> values = parameter_values(record.params_entry(b), pindex, f.params, b);
        context c = backend.body_context(b, f.ctx);
        if (record.type_of(b) == 1) {
            enter(std::move(gate), std::move(actual), std::move(values), std::move(c));  // `f` is stale now
        } else {
            const int step = backend.place(b, gate, actual, values, c);
            f.last = std::max(f.last, step);
        }
    }
    return result;
}

}  // namespace composite
