// Composite gates (sub-circuits) of a circuit graph: the rules both backends share for
// finding a definition, ordering its body, substituting qubits and computing parameters.
//
// How a backend expands one call (the interpreter lock must be held throughout):
//
//   composite::definitions defs(record);          // once per translation
//   composite::expansion_guard guard;              // once per translation
//   void expand(name, caller_qubits, caller_params) {
//       int def = defs.find(name);                 // throws when no "def" carries the name
//       composite::expansion_guard::scope in(guard, def, name);   // throws on a cycle
//       for (int b : defs.body(def)) {             // application order
//           std::vector<double> qubits = composite::actual_qubits(
//               record.qubits_of(b), caller_qubits, name);   // or formal positions from edges
//           std::vector<double> params = composite::parameter_values(
//               record.params_entry(b), record.pindex_of(b), caller_params, b);
//           if (record.type_of(b) == 1) expand(record.name_of(b), qubits, params);
//           else ... place gate b on `qubits` with `params` ...
//       }
//   }
//
// Errors: std::runtime_error for an unknown name, a cycle of definitions and a "pindex"
// too short for the functions' arities ("Something is wrong with callee parameters.");
// std::out_of_range for a formal position or a "pindex" entry outside the caller's
// lists; a Python TypeError (pybind11::error_already_set) for a parameter that is not
// a Python function, and the Python error of a function that raises or whose result is
// not a number.
#pragma once

#include <Python.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/graph_attributes.h"

namespace composite {

// Finds definition vertices by name, and caches each definition's body. The "def" list is
// read once, on the first lookup; bodies are searched once per definition vertex, so a
// translation costs time linear in its vertices however often a definition is called.
class definitions {
public:
    explicit definitions(const graph_record& record) : record_(record) {}

    // The vertex with the highest id whose "def" reads exactly `name` (entries that are
    // None skipped, others read as text). Throws std::runtime_error when there is none.
    int find(const std::string& name);

    // Every vertex reachable from `definition` along outgoing edges, the definition itself
    // left out, in reverse order of finishing of igraph's depth-first search, so each
    // vertex comes after every vertex from which it can be reached. The reference stays
    // valid as long as this object, also while other bodies are added.
    const std::vector<int>& body(int definition);

private:
    void index_names();

    const graph_record& record_;
    bool indexed_ = false;
    std::unordered_map<std::string, int> by_name_;
    std::unordered_map<int, std::vector<int>> bodies_;
};

// Refuses a definition that is entered again while it is being expanded (a definition
// that calls itself, directly or through others).
class expansion_guard {
public:
    class scope {
    public:
        scope(expansion_guard& guard, int definition, const std::string& name);
        ~scope() { guard_.active_.erase(definition_); }
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;

    private:
        expansion_guard& guard_;
        int definition_;
    };

private:
    std::unordered_set<int> active_;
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

}  // namespace composite
