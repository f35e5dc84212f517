// Composite-gate rules shared by the simulator and NMR backends: definition lookup,
// body order, qubit substitution and parameter functions.
#include "backends/composite.h"

#include <stdexcept>

namespace composite {

// Returns the id of the definition whose text equals `name`. Hits come from `by_name_`; misses
// resume a downward walk of the definition list that persists across calls through `started_` and
// `next_`, so each entry is converted to text at most once over the object's life. Example: for
// the list ["a", None, "a"], find("a") converts id 2 and returns 2. A later find("b") resumes at
// id 1, skips None, caches nothing new for id 0 (since "a" is already cached) and throws.
int definitions::find(const std::string& name) {
    auto known = by_name_.find(name);
    if (known != by_name_.end()) return known->second;
    const attribute_column* list = record_.def_list();
    // Only the first call checks the column and places the cursor on the last id. With no list,
    // the cursor stays at -1, so every uncached name throws.
    if (!started_) {
        started_ = true;
        if (list != nullptr && !list->is_list) VELTOR_GRAPH_FAIL("null element in PyList", IGRAPH_EINVAL);
        next_ = list == nullptr ? -1 : list->size() - 1;
    }
    // Walking down from the last id and keeping the first text seen gives every name its
    // highest-id definition.
    while (next_ >= 0) {
        // The cursor moves past this id before the entry is read.
        const Py_ssize_t id = next_--;
        PyObject* entry = list->at(id);  // held by the record while str() runs
        // A None entry names no definition and is left out of the cache.
        if (entry == Py_None) continue;
        unique_cstring text(PyObject_ConvertToCString(entry));
        if (!text) throw_python_error();
        std::string found(text.get());
        const bool match = found == name;
        // emplace leaves an existing key alone, so the higher id found earlier in the walk keeps
        // the name.
        by_name_.emplace(std::move(found), static_cast<int>(id));
        if (match) return static_cast<int>(id);
    }
    // Reached once the walk has passed id 0. After that, every uncached name ends here at once.
    throw std::runtime_error("Composite gate \"" + name + "\" has no definition.");
}

// Returns the body of `definition` as a reverse postorder over out-edges, without the definition
// vertex itself, and caches it per definition. Example: with edges 0→1, 0→2 and 1→2 and definition
// 0, the visits go 0, 1, 2. Vertices finish as 2, 1, 0, so the body is [1, 2]. Every body vertex
// comes after every body vertex with an edge into it.
const std::vector<int>& definitions::body(int definition) {
    auto cached = bodies_.find(definition);
    if (cached != bodies_.end()) return cached->second;

    // The depth-first search of igraph_dfs (out-neighbours in igraph_neighbors' order,
    // each vertex finished once all its neighbours are), written out here because
    // igraph_dfs sets up arrays over the whole graph on every call: with one search per
    // definition, a graph of many definitions would cost time quadratic in its size.
    // This one costs time in the size of the body only.
    const igraph_t* graph = record_.graph();
    const igraph_integer_t vcount = igraph_vcount(graph);
    if (definition < 0 || definition >= vcount)
        VELTOR_GRAPH_FAIL("Invalid root vertex in DFS.", IGRAPH_EINVVID);
    // `marked_` is shared by all searches and is all false between calls. It is rebuilt only when
    // the vertex count differs from its size.
    if (marked_.size() != static_cast<size_t>(vcount)) marked_.assign(static_cast<size_t>(vcount), false);

    // One frame of the explicit stack: the vertex, a copy of its out-neighbours (the igraph vector
    // is reused by the next visit), and the position of the next neighbour to try.
    struct level {
        igraph_integer_t vertex;
        std::vector<igraph_integer_t> neighbours;
        size_t next;
    };
    std::vector<int> finished;
    std::vector<level> stack;
    igraph_vector_int_t neighbours;
    check_graph_call(igraph_vector_int_init(&neighbours, 0));
    // Marking on entry means a vertex reachable by several paths is entered only once per search.
    auto visit = [&](igraph_integer_t v) {
        marked_[static_cast<size_t>(v)] = true;
        check_graph_call(igraph_neighbors(graph, &neighbours, v, IGRAPH_OUT));
        stack.push_back(level{v, std::vector<igraph_integer_t>(VECTOR(neighbours),
                                                                VECTOR(neighbours) + igraph_vector_int_size(&neighbours)),
                              0});
    };
    try {
        visit(definition);
        while (!stack.empty()) {
            level& top = stack.back();
            if (top.next < top.neighbours.size()) {
                const igraph_integer_t next = top.neighbours[top.next++];
                // visit may reallocate `stack`; the continue makes the loop re-read back() instead
                // of touching `top`.
                if (!marked_[static_cast<size_t>(next)]) visit(next);  // `top` is stale now
                continue;
            }
            finished.push_back(static_cast<int>(top.vertex));
            stack.pop_back();
        }
    } catch (...) {
        // Clears the marks of the vertices still on the stack and of those already finished, so
        // the next search starts from unmarked vertices.
        igraph_vector_int_destroy(&neighbours);
        for (const level& l : stack) marked_[static_cast<size_t>(l.vertex)] = false;
        for (int v : finished) marked_[static_cast<size_t>(v)] = false;
        throw;
    }
    igraph_vector_int_destroy(&neighbours);
    // With the stack empty, every vertex this search marked is in `finished`.
    for (int v : finished) marked_[static_cast<size_t>(v)] = false;

    // The definition vertex finishes last; the body is everything before it, reversed.
    finished.pop_back();
    std::vector<int> body(finished.rbegin(), finished.rend());
    return bodies_.emplace(definition, std::move(body)).first->second;
}

void calls_itself(const std::string& name) {
    throw std::runtime_error("Composite gate \"" + name +
                             "\" calls itself (directly or through other definitions).");
}

// Maps each formal position, truncated to int, to the caller's qubit at that index. Example:
// formal [1, 0] with caller qubits [5, 7] gives [7, 5]. A position below 0 or past the caller's
// list throws.
std::vector<double> actual_qubits(const std::vector<double>& formal,
                                  const std::vector<double>& caller_qubits, const std::string& name) {
    std::vector<double> actual;
    actual.reserve(formal.size());
    for (double position : formal) {
        int p = truncate_to_int(position, "qubits");
        if (p < 0 || static_cast<size_t>(p) >= caller_qubits.size())
            throw std::out_of_range("Qubit position " + std::to_string(p) + " in the body of \"" +
                                    name + "\" is outside the caller's " +
                                    std::to_string(caller_qubits.size()) + " qubits.");
        actual.push_back(caller_qubits[static_cast<size_t>(p)]);
    }
    return actual;
}

namespace {

// The message for both shortages of `pindex` entries in parameter_values.
const char* const kCalleeParameters = "Something is wrong with callee parameters.";

// Number of positional parameters of a Python function (co_argcount).
int arity_of(PyObject* function, int vertex, size_t k) {
    if (!PyFunction_Check(function))
        throw_python_type_error("parameter " + std::to_string(k) + " of vertex " +
                                std::to_string(vertex) + " must be a Python function, not " +
                                Py_TYPE(function)->tp_name);
    // co_argcount counts positional parameters, including those with defaults; keyword-only and
    // *args parameters are not counted.
    PyCodeObject* code = reinterpret_cast<PyCodeObject*>(PyFunction_GetCode(function));
    return code->co_argcount;
}

// Owns one reference.
struct py_ref {
    PyObject* p;
    // A null pointer stands for a Python call that raised, and turns into a C++ exception. Because
    // the constructor throws, no destructor runs for it.
    explicit py_ref(PyObject* object) : p(object) {
        if (p == nullptr) throw_python_error();
    }
    ~py_ref() { Py_XDECREF(p); }
    py_ref(const py_ref&) = delete;
    py_ref& operator=(const py_ref&) = delete;
};

// Picks the caller parameter at the truncated `index`. Example: index 1.0 with caller parameters
// [0.5, 2.0] gives 2.0.
double caller_value(const std::vector<double>& caller_params, double index) {
    int i = truncate_to_int(index, "pindex");
    if (i < 0 || static_cast<size_t>(i) >= caller_params.size())
        throw std::out_of_range("Parameter index " + std::to_string(i) + " is outside the caller's " +
                                std::to_string(caller_params.size()) + " parameters.");
    return caller_params[static_cast<size_t>(i)];
}

}  // namespace

// Calls each function in `params` to get one value per function. A function of arity n > 0
// consumes n `pindex` entries from `cursor`. If the first of these is -1, the function gets the
// caller's whole parameter list as one argument. Otherwise it gets the n caller parameters those
// entries pick. Example: params [f(), g(a, b)], pindex [1, 0] and caller [0.1, 0.2] make the calls
// f() and g(0.2, 0.1), and the cursor ends at 2.
std::vector<double> parameter_values(PyObject* params, const std::vector<double>& pindex,
                                     const std::vector<double>& caller_params, int vertex) {
    std::vector<double> values;
    // A missing, non-list or empty `params` gives no values.
    if (params == nullptr || !PyList_Check(params) || PyList_GET_SIZE(params) == 0) return values;
    values.reserve(static_cast<size_t>(PyList_GET_SIZE(params)));
    // The functions run Python code, which could change the list they came from.
    Py_INCREF(params);
    // Takes over the reference added just above and releases it on every exit, throws included.
    py_ref held_list(params);
    size_t cursor = 0;
    // The size is read on each pass because a called function may change the list.
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(params); ++k) {
        PyObject* function = PyList_GET_ITEM(params, k);
        // The list only lends the item; this reference keeps it alive through the call even if the
        // list drops it.
        Py_INCREF(function);
        py_ref held_function(function);
        int n = arity_of(function, vertex, static_cast<size_t>(k));
        PyObject* result = nullptr;
        if (n == 0) {
            result = PyObject_CallNoArgs(function);
        } else {
            // A function that takes parameters needs at least one `pindex` entry left.
            if (cursor >= pindex.size()) throw std::runtime_error(kCalleeParameters);
            if (truncate_to_int(pindex[cursor], "pindex") == -1) {
                py_ref all(PyList_New(static_cast<Py_ssize_t>(caller_params.size())));
                for (size_t j = 0; j < caller_params.size(); ++j) {
                    PyObject* item = PyFloat_FromDouble(caller_params[j]);
                    if (item == nullptr) throw_python_error();
                    // PyList_New fills the slots with NULL, so if a later float cannot be made,
                    // the list is freed holding only the items placed so far.
                    PyList_SET_ITEM(all.p, static_cast<Py_ssize_t>(j), item);  // steals item
                }
                result = PyObject_CallOneArg(function, all.p);
            } else {
                if (cursor + static_cast<size_t>(n) > pindex.size())
                    throw std::runtime_error(kCalleeParameters);
                py_ref args(PyTuple_New(n));
                for (int j = 0; j < n; ++j) {
                    double v = caller_value(caller_params, pindex[cursor + static_cast<size_t>(j)]);
                    PyObject* item = PyFloat_FromDouble(v);
                    if (item == nullptr) throw_python_error();
                    PyTuple_SET_ITEM(args.p, j, item);
                }
                result = PyObject_Call(function, args.p, nullptr);
            }
            // In the -1 case the cursor also advances by the function's arity, not by one.
            cursor += static_cast<size_t>(n);
        }
        // A null result (the call raised) throws here; otherwise the reference is released after
        // the conversion.
        py_ref value(result);
        values.push_back(python_to_double(value.p));
    }
    return values;
}

}  // namespace composite
