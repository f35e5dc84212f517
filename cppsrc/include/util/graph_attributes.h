// Reading circuit graphs that the Python igraph package made: its attribute record,
// the attribute readers both backends share, and igraph errors turned into exceptions.
#pragma once

#include <Python.h>
#include <igraph.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/memory_stage.h"

// ---------------------------------------------------------------------------
// Errors.
//
// Usage: open a `graph_session` at the start of every call that touches a graph.
// It installs our igraph handlers (igraph's default one aborts the process), so an
// igraph failure only records its message; `check_graph_call` then throws it as a
// `std::runtime_error` "Error at FILE:LINE : REASON - TEXT." Our own readers throw
// the same form directly (FILE/LINE being where the check stands in our source).
// Where igraph ran out of memory (IGRAPH_ENOMEM) the same text comes as a
// `veltor::out_of_memory` instead, which Python sees as MemoryError.
// Values the interpreter refuses to convert end with `pybind11::error_already_set`.
// Nothing is ever thrown through igraph's C code.
// ---------------------------------------------------------------------------

// Writes the report into `out`, cut short to `size` bytes; returns its whole length.
// Allocates nothing, since igraph reports its out-of-memory failures this way too.
inline int write_graph_error(char* out, size_t size, const char* reason, const char* file, int line,
                             igraph_error_t code) {
    const char* text = igraph_strerror(code);
    return std::snprintf(out, size, "Error at %s:%d : %s - %s.", file ? file : "", line, reason ? reason : "",
                         text ? text : "");
}

inline std::string format_graph_error(const char* reason, const char* file, int line,
                                      igraph_error_t code) {
    const int length = write_graph_error(nullptr, 0, reason, file, line, code);
    std::string out(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    write_graph_error(&out[0], out.size() + 1, reason, file, line, code);
    return out;
}

struct graph_error_record {
    bool set = false;
    igraph_error_t code = IGRAPH_SUCCESS;
    char message[384] = "";  // empty when igraph gave no report
};

inline graph_error_record& last_graph_error() {
    static graph_error_record record;
    return record;
}

// igraph calls this on every level of an unwinding failure; the first report is
// the one that names the cause, so only that one is kept.
inline void record_graph_error(const char* reason, const char* file, int line,
                               igraph_error_t code) {
    graph_error_record& record = last_graph_error();
    if (!record.set) {
        write_graph_error(record.message, sizeof record.message, reason, file, line, code);
        record.code = code;
        record.set = true;
    }
    IGRAPH_FINALLY_FREE();
}

inline void ignore_graph_warning(const char*, const char*, int) {}

class graph_session {
public:
    graph_session() {
        igraph_set_error_handler(&record_graph_error);
        igraph_set_warning_handler(&ignore_graph_warning);
        last_graph_error() = graph_error_record();
    }
    ~graph_session() { IGRAPH_FINALLY_FREE(); }
    graph_session(const graph_session&) = delete;
    graph_session& operator=(const graph_session&) = delete;
};

// igraph ran out of memory: its own report of that where it made one, else ours, as
// a MemoryError. Made without allocating.
[[noreturn]] inline void raise_graph_out_of_memory(const char* reason, const char* file, int line) {
    graph_error_record& record = last_graph_error();
    char ours[sizeof record.message];
    const char* report = record.message;
    if (!record.set || record.code != IGRAPH_ENOMEM || record.message[0] == '\0') {
        write_graph_error(ours, sizeof ours, reason, file, line, IGRAPH_ENOMEM);
        report = ours;
    }
    veltor::out_of_memory error(report);
    record = graph_error_record();
    IGRAPH_FINALLY_FREE();
    throw error;
}

[[noreturn]] inline void raise_graph_error(const char* reason, const char* file, int line,
                                           igraph_error_t code) {
    if (code == IGRAPH_ENOMEM) raise_graph_out_of_memory(reason, file, line);
    last_graph_error() = graph_error_record();
    IGRAPH_FINALLY_FREE();
    throw std::runtime_error(format_graph_error(reason, file, line, code));
}

// The file name without its directories, so that messages do not carry build paths
// (igraph names its own files the same way).
constexpr const char* source_basename(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/') name = p + 1;
    return name;
}

// Fails with our own reason text at the place of the check.
#define VELTOR_GRAPH_FAIL(reason, code) \
    raise_graph_error((reason), source_basename(__FILE__), __LINE__, (code))

// Throws the recorded report of a failed igraph call.
inline void check_graph_call(igraph_error_t code) {
    if (code == IGRAPH_SUCCESS) return;
    if (code == IGRAPH_ENOMEM) raise_graph_out_of_memory("", "igraph", 0);
    graph_error_record& record = last_graph_error();
    std::string message = record.set && record.message[0] != '\0'
                              ? std::string(record.message)
                              : format_graph_error("", "igraph", 0, code);
    record = graph_error_record();
    IGRAPH_FINALLY_FREE();
    throw std::runtime_error(message);
}

// A pending Python error becomes a C++ exception that pybind11 hands back unchanged.
[[noreturn]] inline void throw_python_error() { throw pybind11::error_already_set(); }

[[noreturn]] inline void throw_python_type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw pybind11::error_already_set();
}

// ---------------------------------------------------------------------------
// The attribute record of python-igraph 0.10 at graph->attr.
// ---------------------------------------------------------------------------

struct python_igraph_attributes {
    PyObject* attrs[3];  // graph dict, vertex dict (name -> list), edge dict (name -> list)
    PyObject* vertex_name_index;
};

// The three dictionaries, checked once; every PyObject* is borrowed from the graph.
inline PyObject** attribute_record(const igraph_t* graph) {
    if (graph == nullptr || graph->attr == nullptr)
        VELTOR_GRAPH_FAIL("graph carries no Python attribute record", IGRAPH_EINVAL);
    PyObject** attrs = static_cast<python_igraph_attributes*>(graph->attr)->attrs;
    for (int i = 0; i < 3; ++i)
        if (attrs[i] == nullptr || !PyDict_Check(attrs[i]))
            VELTOR_GRAPH_FAIL("graph carries no Python attribute record", IGRAPH_EINVAL);
    return attrs;
}

// The graph layout is shared with the igraph copy inside the Python package, so both
// must be the same igraph release. Checked once per process; the package is already
// imported by whoever made the graph.
inline void check_igraph_release() {
    static bool checked = false;
    if (checked) return;
    const char* ours = nullptr;
    igraph_version(&ours, nullptr, nullptr, nullptr);
    pybind11::object theirs = pybind11::module_::import("igraph._igraph").attr("__igraph_version__");
    const std::string their_version = pybind11::str(theirs);
    if (their_version != ours)
        throw std::runtime_error("python-igraph uses igraph " + their_version +
                                 " but this module was built with igraph " + ours + ".");
    checked = true;
}

// Takes the graph out of a capsule made by Graph.__graph_as_capsule. Its name is NULL;
// a capsule with any other name belongs to someone else and is refused (ValueError)
// rather than read as a graph.
inline const igraph_t* graph_from_capsule(PyObject* capsule) {
    void* pointer = PyCapsule_GetPointer(capsule, nullptr);
    if (pointer == nullptr) throw_python_error();
    return static_cast<const igraph_t*>(pointer);
}

// Entry `index` of an attribute list; null (no error set) when the list is too short
// or is not a list, which lies outside what python-igraph makes.
inline PyObject* list_entry(PyObject* list, igraph_integer_t index) {
    if (list == nullptr || !PyList_Check(list) || index < 0 || index >= PyList_GET_SIZE(list))
        return nullptr;
    return PyList_GET_ITEM(list, index);
}

// Conversions of single values. A failed conversion carries the interpreter's error.
inline double python_to_double(PyObject* value) {
    double result = PyFloat_AsDouble(value);  // ints, floats, __float__, __index__; no strings
    if (result == -1.0 && PyErr_Occurred()) throw_python_error();
    return result;
}

// float(value): also accepts strings that spell a number (list entries are read so).
inline double python_float(PyObject* value) {
    PyObject* number = PyNumber_Float(value);
    if (number == nullptr) throw_python_error();
    double result = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return result;
}

// float(value) while holding a reference to it, for values borrowed from a list.
inline double held_float(PyObject* value) {
    Py_INCREF(value);
    try {
        double result = python_float(value);
        Py_DECREF(value);
        return result;
    } catch (...) {
        Py_DECREF(value);
        throw;
    }
}

// Truncation toward zero into an int; a value outside the int range (or NaN) would
// be undefined behaviour, so it is refused.
inline int truncate_to_int(double value, const char* what) {
    if (!(value > -2147483649.0 && value < 2147483648.0))
        throw std::overflow_error(std::string("value of \"") + what +
                                  "\" does not fit a 32-bit integer");
    return static_cast<int>(value);
}

// A Python integer (no floats) as an int.
inline int python_to_int(PyObject* value) {
    int overflow = 0;
    long result = PyLong_AsLongAndOverflow(value, &overflow);
    if (result == -1 && PyErr_Occurred()) throw_python_error();
    if (overflow != 0 || result < -2147483648L || result > 2147483647L) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        throw_python_error();
    }
    return static_cast<int>(result);
}

// ---------------------------------------------------------------------------
// Readers.
// ---------------------------------------------------------------------------

// A malloc'ed UTF-8 copy of the object's text (str as is, bytes as raw bytes, else
// str(obj)); the caller frees it. Null without an error for a null object; null with
// the interpreter's error set when str(), the encoding or the allocation fails.
inline char* PyObject_ConvertToCString(PyObject* object) {
    if (object == nullptr) return nullptr;
    const char* data = nullptr;
    Py_ssize_t size = 0;
    PyObject* text = nullptr;
    if (PyBytes_Check(object)) {
        data = PyBytes_AS_STRING(object);
        size = PyBytes_GET_SIZE(object);
    } else {
        if (PyUnicode_Check(object)) {
            Py_INCREF(object);
            text = object;
        } else {
            text = PyObject_Str(object);
            if (text == nullptr) return nullptr;
        }
        data = PyUnicode_AsUTF8AndSize(text, &size);
        if (data == nullptr) {
            Py_DECREF(text);
            return nullptr;
        }
    }
    char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    if (copy == nullptr) {
        Py_XDECREF(text);
        PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(copy, data, static_cast<size_t>(size));
    copy[size] = '\0';
    Py_XDECREF(text);
    return copy;
}

struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};
using unique_cstring = std::unique_ptr<char, free_deleter>;

// ---------------------------------------------------------------------------
// Columns: one attribute's values as owned references.
//
// Python code runs in the middle of every execute call (parameter functions, and the
// __float__, __index__, __int__ and __str__ of values that are user objects). That code
// can change the caller's graph: python-igraph then frees the attribute record behind
// graph->attr, replaces or shortens the attribute lists, and rebuilds the igraph_t's own
// vectors. So nothing reads the caller's graph after a call has started: `graph_record`
// below takes everything a translation reads at the start, before any Python code can
// run, and the translations work only from it.
// ---------------------------------------------------------------------------

// One reference that we own; released with the object. Only used with the interpreter
// lock held (every graph read is made on the caller's thread).
using owned_ref = pybind11::object;

inline owned_ref hold(PyObject* object) { return pybind11::reinterpret_borrow<pybind11::object>(object); }

// The values of one vertex or edge attribute, copied out of python-igraph's list. An
// attribute value that is not a list lies outside what python-igraph makes: it is kept
// as a column that is not a list, and every read of it fails as a short list does.
struct attribute_column {
    bool is_list = false;
    std::vector<owned_ref> items;

    // Entry `index`; null (no error set) when the column is not a list or too short.
    PyObject* at(igraph_integer_t index) const {
        if (!is_list || index < 0 || static_cast<size_t>(index) >= items.size()) return nullptr;
        return items[static_cast<size_t>(index)].ptr();
    }
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(items.size()); }
};

// Copies a python-igraph attribute list. Runs no Python code (only reference counts
// change), so the list cannot change under it.
inline attribute_column copy_column(PyObject* value) {
    attribute_column column;
    if (value == nullptr || !PyList_Check(value)) return column;
    column.is_list = true;
    const Py_ssize_t size = PyList_GET_SIZE(value);
    column.items.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) column.items.push_back(hold(PyList_GET_ITEM(value, i)));
    return column;
}

// The items of any iterable, each held by a reference of our own, so that Python code
// run while converting one item (its __index__, say) cannot free the others or the
// container they are read from. Raises the iteration's Python error (a TypeError for an
// object that is not iterable).
inline std::vector<owned_ref> owned_items(PyObject* iterable) {
    std::vector<owned_ref> items;
    PyObject* iterator = PyObject_GetIter(iterable);
    if (iterator == nullptr) throw_python_error();
    owned_ref held_iterator = pybind11::reinterpret_steal<pybind11::object>(iterator);
    while (PyObject* item = PyIter_Next(iterator))
        items.push_back(pybind11::reinterpret_steal<pybind11::object>(item));
    if (PyErr_Occurred()) throw_python_error();
    return items;
}

// Text of one entry of an attribute column (the rules of the "name" read).
inline std::string read_name_entry(const attribute_column* column, int vertex) {
    if (column == nullptr) VELTOR_GRAPH_FAIL("No such attribute", IGRAPH_EINVAL);
    PyObject* entry = column->at(vertex);
    if (entry == nullptr) VELTOR_GRAPH_FAIL("null element in PyList", IGRAPH_EINVAL);
    owned_ref held = hold(entry);  // the column holds it too; str() runs Python code
    unique_cstring text(PyObject_ConvertToCString(entry));
    if (!text) {
        PyErr_Clear();
        VELTOR_GRAPH_FAIL("error while calling PyObject_ConvertToCString", IGRAPH_EINVAL);
    }
    return std::string(text.get());
}

// The numbers of one entry of a list-valued attribute; absent, None or an empty list
// give an empty result. An entry that is not a list is a TypeError; each element is
// read by float(). The entry itself is the caller's list object, which float() of an
// element may change: it is held, and its length is checked before every element.
inline std::vector<double> read_number_list(const attribute_column* column, const char* name, int vertex) {
    std::vector<double> values;
    if (column == nullptr) return values;
    PyObject* entry = column->at(vertex);
    if (entry == nullptr) VELTOR_GRAPH_FAIL("null element in PyList", IGRAPH_EINVAL);
    if (entry == Py_None) return values;
    if (!PyList_Check(entry))
        throw_python_type_error(std::string("attribute \"") + name + "\" of vertex " +
                                std::to_string(vertex) + " must be a list, not " +
                                Py_TYPE(entry)->tp_name);
    owned_ref held = hold(entry);
    values.reserve(static_cast<size_t>(PyList_GET_SIZE(entry)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entry); ++i) values.push_back(held_float(PyList_GET_ITEM(entry, i)));
    return values;
}

// The numbers of a column over `edge_ids`, in ascending edge-id order, None skipped.
inline std::vector<double> column_numbers(const attribute_column* column,
                                          std::vector<igraph_integer_t> edge_ids) {
    if (column == nullptr) VELTOR_GRAPH_FAIL("No such attribute", IGRAPH_EINVAL);
    std::sort(edge_ids.begin(), edge_ids.end());
    std::vector<double> values;
    values.reserve(edge_ids.size());
    for (igraph_integer_t id : edge_ids) {
        PyObject* entry = column->at(id);  // held by the column while float() runs
        if (entry == nullptr) VELTOR_GRAPH_FAIL("null element in PyList", IGRAPH_EINVAL);
        if (entry == Py_None) continue;
        values.push_back(held_float(entry));
    }
    return values;
}

// The ids of the edges that end at `vertex`.
inline std::vector<igraph_integer_t> incoming_edges(const igraph_t* graph, int vertex) {
    igraph_vector_int_t ids;
    check_graph_call(igraph_vector_int_init(&ids, 0));
    igraph_error_t code = igraph_incident(graph, &ids, vertex, IGRAPH_IN);
    if (code != IGRAPH_SUCCESS) {
        igraph_vector_int_destroy(&ids);
        check_graph_call(code);
    }
    std::vector<igraph_integer_t> out(VECTOR(ids), VECTOR(ids) + igraph_vector_int_size(&ids));
    igraph_vector_int_destroy(&ids);
    return out;
}

// The ids of the edges that `selector` names on `graph`.
inline std::vector<igraph_integer_t> selected_edges(const igraph_t* graph, igraph_es_t selector) {
    igraph_eit_t iterator;
    igraph_error_t code = igraph_eit_create(graph, selector, &iterator);
    if (code != IGRAPH_SUCCESS) VELTOR_GRAPH_FAIL("", code);
    std::vector<igraph_integer_t> ids;
    try {
        ids.reserve(static_cast<size_t>(IGRAPH_EIT_SIZE(iterator)));
        for (; !IGRAPH_EIT_END(iterator); IGRAPH_EIT_NEXT(iterator))
            ids.push_back(IGRAPH_EIT_GET(iterator));
    } catch (...) {
        igraph_eit_destroy(&iterator);
        throw;
    }
    igraph_eit_destroy(&iterator);
    return ids;
}

// ---------------------------------------------------------------------------
// The readers of the attribute record itself. Each copies what it reads before any
// Python code runs; the backends read through `graph_record` instead.
// ---------------------------------------------------------------------------

// The vertex's "name" into *out (malloc'ed; the caller frees it). A None entry reads "None".
inline void read_vertex_name(PyObject** record, int vertex, char** out) {
    PyObject* list = PyDict_GetItemString(record[1], "name");
    attribute_column column = copy_column(list);
    std::string name = read_name_entry(list == nullptr ? nullptr : &column, vertex);
    char* copy = static_cast<char*>(std::malloc(name.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, name.c_str(), name.size() + 1);
    *out = copy;
}

// The vertex's list-valued attribute `name` into *out, which is left as passed when the
// attribute is absent, None or an empty list.
inline void read_vertex_list(PyObject** record, const char* name, int vertex, igraph_vector_t* out) {
    PyObject* list = PyDict_GetItemString(record[1], name);
    attribute_column column = copy_column(list);
    std::vector<double> values = read_number_list(list == nullptr ? nullptr : &column, name, vertex);
    if (values.empty()) return;
    igraph_error_t code = igraph_vector_resize(out, static_cast<igraph_integer_t>(values.size()));
    if (code != IGRAPH_SUCCESS) VELTOR_GRAPH_FAIL("", code);
    std::copy(values.begin(), values.end(), VECTOR(*out));
}

// The numeric edge attribute `name` over the edges that `selector` names, into *out
// (ascending edge id, None skipped).
inline void read_edge_numbers(const igraph_t* graph, const char* name, igraph_vector_t* out,
                              igraph_es_t selector) {
    PyObject** record = attribute_record(graph);
    PyObject* list = PyDict_GetItemString(record[2], name);
    if (list == nullptr) VELTOR_GRAPH_FAIL("No such attribute", IGRAPH_EINVAL);
    std::vector<igraph_integer_t> ids = selected_edges(graph, selector);
    attribute_column column = copy_column(list);  // before float() can run Python code
    std::vector<double> values = column_numbers(&column, std::move(ids));
    igraph_error_t code = igraph_vector_resize(out, static_cast<igraph_integer_t>(values.size()));
    if (code != IGRAPH_SUCCESS) VELTOR_GRAPH_FAIL("", code);
    std::copy(values.begin(), values.end(), VECTOR(*out));
}

// ---------------------------------------------------------------------------
// graph_record: everything one execute call reads of the caller's graph, taken once.
//
// Construct it first thing, inside a `graph_session`, before any Python code of the
// caller can run. It holds
//   - the graph's structure, copied into an igraph_t of its own (same vertex and edge
//     ids, same direction), on which every igraph algorithm of the call runs;
//   - owned references to the graph attributes "qnum" and "cnum";
//   - a copy of each vertex and edge attribute list that the backends read, holding a
//     reference to every entry.
// Taking it runs no Python code: it reads the graph's C structure and python-igraph's
// dictionaries and only increments reference counts. From then on Python code may change
// or even free the caller's graph: nothing here refers to it any more. The entries
// themselves are the caller's objects (a "qubits" entry is the caller's list); readers
// hold an entry while converting it and check a list's length before every element.
// Use it only on the thread that holds the interpreter lock.
// ---------------------------------------------------------------------------
class graph_record {
public:
    explicit graph_record(const igraph_t* graph) {
        veltor::in_stage("reading the circuit graph", [&] {
            check_igraph_release();  // before the graph's layout is relied upon
            PyObject** attrs = attribute_record(graph);
            copy_structure(graph);
            copy_attributes(attrs);
            build_structure();
        });
    }
    ~graph_record() {
        if (built_) igraph_destroy(&structure_);
    }
    graph_record(const graph_record&) = delete;
    graph_record& operator=(const graph_record&) = delete;

    // The structure copy (not the caller's graph).
    const igraph_t* graph() const { return &structure_; }
    igraph_integer_t vcount() const { return vcount_; }

    // A graph attribute (borrowed from this record); null when absent.
    PyObject* graph_attr(const char* name) const {
        if (std::strcmp(name, "qnum") == 0) return qnum_.ptr();
        if (std::strcmp(name, "cnum") == 0) return cnum_.ptr();
        return nullptr;
    }

    // A graph attribute read as a number; a missing one is an error.
    int graph_number(const char* name) const {
        PyObject* value = graph_attr(name);
        if (value == nullptr) {
            PyErr_Format(PyExc_TypeError, "graph attribute \"%s\" is missing", name);
            throw_python_error();
        }
        return truncate_to_int(python_to_double(value), name);
    }

    // A vertex or edge attribute of those the backends read; null when absent.
    const attribute_column* vertex_attr(const char* name) const { return find(vertex_, kVertexNames, name); }
    const attribute_column* edge_attr(const char* name) const { return find(edge_, kEdgeNames, name); }

    // Entry of a vertex attribute; null when the attribute is absent or the entry None.
    // A list shorter than the vertex count is an error.
    PyObject* entry(const attribute_column* column, int vertex) const {
        if (column == nullptr) return nullptr;
        PyObject* value = column->at(vertex);
        if (value == nullptr) VELTOR_GRAPH_FAIL("null element in PyList", IGRAPH_EINVAL);
        return value == Py_None ? nullptr : value;
    }

    // "type" as the translations read it: missing or None is 0, else a number truncated.
    int type_of(int vertex) const {
        PyObject* value = entry(type_list(), vertex);
        return value == nullptr ? 0 : truncate_to_int(python_to_double(value), "type");
    }
    std::string name_of(int vertex) const { return read_name_entry(vertex_attr("name"), vertex); }
    std::vector<double> qubits_of(int vertex) const { return read_number_list(vertex_attr("qubits"), "qubits", vertex); }
    std::vector<double> params_of(int vertex) const { return read_number_list(vertex_attr("params"), "params", vertex); }
    std::vector<double> pindex_of(int vertex) const { return read_number_list(vertex_attr("pindex"), "pindex", vertex); }
    // Borrowed from this record, which holds it for the whole call.
    PyObject* params_entry(int vertex) const { return entry(vertex_attr("params"), vertex); }
    PyObject* cmp_of(int vertex) const { return entry(vertex_attr("cmp"), vertex); }
    PyObject* constant_of(int vertex) const { return entry(vertex_attr("constant"), vertex); }
    const attribute_column* def_list() const { return vertex_attr("def"); }
    const attribute_column* type_list() const { return vertex_attr("type"); }

    // Numeric attribute `name` over the edges that end at `vertex`.
    std::vector<double> in_edge_numbers(const char* name, int vertex) const {
        return column_numbers(edge_attr(name), incoming_edges(graph(), vertex));
    }

private:
    static constexpr const char* kVertexNames[] = {"type", "name", "qubits", "params",
                                                   "pindex", "cmp", "constant", "def"};
    static constexpr const char* kEdgeNames[] = {"qubit", "clbit", "conbit"};
    static constexpr size_t kVertexCount = sizeof(kVertexNames) / sizeof(kVertexNames[0]);
    static constexpr size_t kEdgeCount = sizeof(kEdgeNames) / sizeof(kEdgeNames[0]);

    template <size_t N>
    static const attribute_column* find(const std::optional<attribute_column> (&columns)[N],
                                        const char* const (&names)[N], const char* name) {
        for (size_t i = 0; i < N; ++i)
            if (std::strcmp(names[i], name) == 0) return columns[i] ? &*columns[i] : nullptr;
        return nullptr;
    }

    // The key of a python-igraph dictionary entry, compared without running Python code
    // (only str keys can name an attribute that we read).
    static bool key_is(PyObject* key, const char* name) {
        return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
    }

    template <size_t N>
    static void copy_columns(PyObject* dict, const char* const (&names)[N],
                             std::optional<attribute_column> (&columns)[N]) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &position, &key, &value)) {
            for (size_t i = 0; i < N; ++i) {
                if (!columns[i] && key_is(key, names[i])) {
                    columns[i] = copy_column(value);
                    break;
                }
            }
        }
    }

    void copy_attributes(PyObject** attrs) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(attrs[0], &position, &key, &value)) {
            if (!qnum_ && key_is(key, "qnum")) qnum_ = hold(value);
            else if (!cnum_ && key_is(key, "cnum")) cnum_ = hold(value);
        }
        copy_columns(attrs[1], kVertexNames, vertex_);
        copy_columns(attrs[2], kEdgeNames, edge_);
    }

    void copy_structure(const igraph_t* graph) {
        vcount_ = igraph_vcount(graph);
        directed_ = igraph_is_directed(graph);
        igraph_vector_int_t edges;
        check_graph_call(igraph_vector_int_init(&edges, 0));
        igraph_error_t code = igraph_get_edgelist(graph, &edges, false);
        if (code != IGRAPH_SUCCESS) {
            igraph_vector_int_destroy(&edges);
            check_graph_call(code);
        }
        try {
            edges_.assign(VECTOR(edges), VECTOR(edges) + igraph_vector_int_size(&edges));
        } catch (...) {
            igraph_vector_int_destroy(&edges);
            throw;
        }
        igraph_vector_int_destroy(&edges);
    }

    // The structure copy is built last: python-igraph's attribute handlers run for it
    // and allocate Python objects, which may start the garbage collector and so run
    // Python code; everything of the caller's graph has been copied by then.
    void build_structure() {
        if (edges_.empty()) {
            check_graph_call(igraph_empty(&structure_, vcount_, directed_));
        } else {
            igraph_vector_int_t edges;
            igraph_vector_int_view(&edges, edges_.data(), static_cast<igraph_integer_t>(edges_.size()));
            check_graph_call(igraph_create(&structure_, &edges, vcount_, directed_));
        }
        built_ = true;
        edges_.clear();
        edges_.shrink_to_fit();
    }

    igraph_t structure_{};
    bool built_ = false;
    igraph_integer_t vcount_ = 0;
    igraph_bool_t directed_ = true;
    std::vector<igraph_integer_t> edges_;
    owned_ref qnum_, cnum_;  // null when absent
    std::optional<attribute_column> vertex_[kVertexCount];
    std::optional<attribute_column> edge_[kEdgeCount];
};
