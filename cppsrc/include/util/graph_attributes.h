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
#include <stdexcept>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Errors.
//
// Usage: open a `graph_session` at the start of every call that touches a graph.
// It installs our igraph handlers (igraph's default one aborts the process), so an
// igraph failure only records its message; `check_graph_call` then throws it as a
// `std::runtime_error` "Error at FILE:LINE : REASON - TEXT." Our own readers throw
// the same form directly (FILE/LINE being where the check stands in our source).
// Values the interpreter refuses to convert end with `pybind11::error_already_set`.
// Nothing is ever thrown through igraph's C code.
// ---------------------------------------------------------------------------

inline std::string format_graph_error(const char* reason, const char* file, int line,
                                      igraph_error_t code) {
    const char* text = igraph_strerror(code);
    std::string out = "Error at ";
    out += file ? file : "";
    out += ":" + std::to_string(line) + " : ";
    out += reason ? reason : "";
    out += " - ";
    out += text ? text : "";
    out += ".";
    return out;
}

struct graph_error_record {
    bool set = false;
    std::string message;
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
        try {
            record.message = format_graph_error(reason, file, line, code);
            record.set = true;
        } catch (...) {
            record.set = true;  // out of memory: check_graph_call falls back to a fixed text
        }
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

[[noreturn]] inline void raise_graph_error(const char* reason, const char* file, int line,
                                           igraph_error_t code) {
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
    graph_error_record& record = last_graph_error();
    std::string message = record.message.empty()
                              ? format_graph_error("", "igraph", 0, code)
                              : record.message;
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

// Text of one entry of an attribute list (the rules of the "name" read).
inline std::string read_name_entry(PyObject* list, int vertex) {
    if (list == nullptr) VELTOR_GRAPH_FAIL("No such attribute", IGRAPH_EINVAL);
    PyObject* entry = list_entry(list, vertex);
    if (entry == nullptr) VELTOR_GRAPH_FAIL("null element in PyList", IGRAPH_EINVAL);
    Py_INCREF(entry);  // str() may run Python code that changes the list
    unique_cstring text(PyObject_ConvertToCString(entry));
    Py_DECREF(entry);
    if (!text) {
        PyErr_Clear();
        VELTOR_GRAPH_FAIL("error while calling PyObject_ConvertToCString", IGRAPH_EINVAL);
    }
    return std::string(text.get());
}

// The vertex's "name" into *out (malloc'ed; the caller frees it). A None entry reads "None".
inline void read_vertex_name(PyObject** record, int vertex, char** out) {
    std::string name =
        read_name_entry(PyDict_GetItemString(record[1], "name"), vertex);
    char* copy = static_cast<char*>(std::malloc(name.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, name.c_str(), name.size() + 1);
    *out = copy;
}

// The numbers of one entry of a list-valued attribute; absent, None or an empty list
// give an empty result. An entry that is not a list is a TypeError; each element is
// read by float().
inline std::vector<double> read_number_list(PyObject* list, const char* name, int vertex) {
    std::vector<double> values;
    if (list == nullptr) return values;
    if (!PyList_Check(list) || vertex < 0 || vertex >= PyList_GET_SIZE(list))
        VELTOR_GRAPH_FAIL("null element in PyList", IGRAPH_EINVAL);
    PyObject* entry = PyList_GET_ITEM(list, vertex);
    if (entry == Py_None) return values;
    if (!PyList_Check(entry))
        throw_python_type_error(std::string("attribute \"") + name + "\" of vertex " +
                                std::to_string(vertex) + " must be a list, not " +
                                Py_TYPE(entry)->tp_name);
    Py_ssize_t size = PyList_GET_SIZE(entry);
    values.reserve(static_cast<size_t>(size));
    Py_INCREF(entry);  // float() may run Python code that changes the vertex's list
    try {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entry); ++i) values.push_back(held_float(PyList_GET_ITEM(entry, i)));
    } catch (...) {
        Py_DECREF(entry);
        throw;
    }
    Py_DECREF(entry);
    return values;
}

// The vertex's list-valued attribute `name` into *out, which is left as passed when the
// attribute is absent, None or an empty list.
inline void read_vertex_list(PyObject** record, const char* name, int vertex, igraph_vector_t* out) {
    std::vector<double> values =
        read_number_list(PyDict_GetItemString(record[1], name), name, vertex);
    if (values.empty()) return;
    igraph_error_t code = igraph_vector_resize(out, static_cast<igraph_integer_t>(values.size()));
    if (code != IGRAPH_SUCCESS) VELTOR_GRAPH_FAIL("", code);
    std::copy(values.begin(), values.end(), VECTOR(*out));
}

// The numeric edge attribute `name` over `edge_ids`, in ascending edge-id order, None skipped.
inline std::vector<double> edge_numbers(PyObject** record, const char* name,
                                        std::vector<igraph_integer_t> edge_ids) {
    PyObject* list = PyDict_GetItemString(record[2], name);
    if (list == nullptr) VELTOR_GRAPH_FAIL("No such attribute", IGRAPH_EINVAL);
    std::sort(edge_ids.begin(), edge_ids.end());
    std::vector<double> values;
    values.reserve(edge_ids.size());
    Py_INCREF(list);  // float() may run Python code that replaces the attribute
    try {
        for (igraph_integer_t id : edge_ids) {
            PyObject* entry = list_entry(list, id);
            if (entry == nullptr) VELTOR_GRAPH_FAIL("null element in PyList", IGRAPH_EINVAL);
            if (entry == Py_None) continue;
            values.push_back(held_float(entry));
        }
    } catch (...) {
        Py_DECREF(list);
        throw;
    }
    Py_DECREF(list);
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

// The numeric edge attribute `name` over the edges that `selector` names, into *out.
inline void read_edge_numbers(const igraph_t* graph, const char* name, igraph_vector_t* out,
                              igraph_es_t selector) {
    PyObject** record = attribute_record(graph);
    if (PyDict_GetItemString(record[2], name) == nullptr)
        VELTOR_GRAPH_FAIL("No such attribute", IGRAPH_EINVAL);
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
    std::vector<double> values = edge_numbers(record, name, std::move(ids));
    code = igraph_vector_resize(out, static_cast<igraph_integer_t>(values.size()));
    if (code != IGRAPH_SUCCESS) VELTOR_GRAPH_FAIL("", code);
    std::copy(values.begin(), values.end(), VECTOR(*out));
}

// ---------------------------------------------------------------------------
// Attribute lists looked up once per call, so that per-vertex reads cost no
// dictionary lookups. Pointers are borrowed from the graph; use them only while
// the interpreter lock is held and the graph is alive.
// ---------------------------------------------------------------------------
class graph_record {
public:
    explicit graph_record(const igraph_t* graph)
        : graph_(graph), attrs_(attribute_record(graph)),
          type_(vertex_attr("type")), name_(vertex_attr("name")), qubits_(vertex_attr("qubits")),
          params_(vertex_attr("params")), pindex_(vertex_attr("pindex")), cmp_(vertex_attr("cmp")),
          constant_(vertex_attr("constant")), def_(vertex_attr("def")) {
        // Parameter functions run Python code that could replace these lists; holding
        // them keeps every cached pointer valid until the call ends.
        for (PyObject* list : {type_, name_, qubits_, params_, pindex_, cmp_, constant_, def_}) Py_XINCREF(list);
    }
    ~graph_record() {
        for (PyObject* list : {type_, name_, qubits_, params_, pindex_, cmp_, constant_, def_}) Py_XDECREF(list);
    }
    graph_record(const graph_record&) = delete;
    graph_record& operator=(const graph_record&) = delete;

    const igraph_t* graph() const { return graph_; }
    PyObject** attrs() const { return attrs_; }

    // Borrowed from the vertex dictionary (held only for the lists cached above).
    PyObject* vertex_attr(const char* name) const { return PyDict_GetItemString(attrs_[1], name); }
    PyObject* graph_attr(const char* name) const { return PyDict_GetItemString(attrs_[0], name); }

    // A graph attribute read as a number; a missing one is an error.
    int graph_number(const char* name) const {
        PyObject* value = graph_attr(name);
        if (value == nullptr) {
            PyErr_Format(PyExc_TypeError, "graph attribute \"%s\" is missing", name);
            throw_python_error();
        }
        return truncate_to_int(python_to_double(value), name);
    }

    // Entry of a vertex attribute list; null when the attribute is absent or the entry None.
    // A list shorter than the vertex count is an error.
    PyObject* entry(PyObject* list, int vertex) const {
        if (list == nullptr) return nullptr;
        PyObject* value = list_entry(list, vertex);
        if (value == nullptr) VELTOR_GRAPH_FAIL("null element in PyList", IGRAPH_EINVAL);
        return value == Py_None ? nullptr : value;
    }

    // "type" as the translations read it: missing or None is 0, else a number truncated.
    int type_of(int vertex) const {
        PyObject* value = entry(type_, vertex);
        return value == nullptr ? 0 : truncate_to_int(python_to_double(value), "type");
    }
    std::string name_of(int vertex) const { return read_name_entry(name_, vertex); }
    std::vector<double> qubits_of(int vertex) const { return read_number_list(qubits_, "qubits", vertex); }
    std::vector<double> params_of(int vertex) const { return read_number_list(params_, "params", vertex); }
    std::vector<double> pindex_of(int vertex) const { return read_number_list(pindex_, "pindex", vertex); }
    PyObject* params_entry(int vertex) const { return entry(params_, vertex); }
    PyObject* cmp_of(int vertex) const { return entry(cmp_, vertex); }
    PyObject* constant_of(int vertex) const { return entry(constant_, vertex); }
    PyObject* def_list() const { return def_; }
    PyObject* type_list() const { return type_; }

    // Numeric attribute `name` over the edges that end at `vertex`.
    std::vector<double> in_edge_numbers(const char* name, int vertex) const {
        return edge_numbers(attrs_, name, incoming_edges(graph_, vertex));
    }

private:
    const igraph_t* graph_;
    PyObject** attrs_;
    PyObject* type_;
    PyObject* name_;
    PyObject* qubits_;
    PyObject* params_;
    PyObject* pindex_;
    PyObject* cmp_;
    PyObject* constant_;
    PyObject* def_;
};
