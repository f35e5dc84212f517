// Entry point of the Python extension module veltor_backends: the interpreter version test,
// multi-phase initialisation and the classes "BasicSimulator", "NMR" and "Result".
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <map>
#include <string>
#include <stdexcept>

#include "backends/basic_simulator.h"
#include "backends/memory_stage.h"
#include "backends/nmr.h"
#include "backends/result.h"
#include "backends/version_check.h"

namespace py = pybind11;

// What "execute" returns: a Result that is a Python object already (see run_into_result).
// Its caster only hands the object on, under the name the signature always gave.
struct made_result {
    py::object object;
};

namespace pybind11 {
namespace detail {
template <>
struct type_caster<made_result> {
    PYBIND11_TYPE_CASTER(made_result, const_name("veltor_backends.Result"));
    bool load(handle, bool) { return false; }  // never an argument
    static handle cast(made_result src, return_value_policy, handle) { return src.object.release(); }
};
}  // namespace detail
}  // namespace pybind11

namespace {

constexpr const char* kCompiledFor = "3.11";
// Modules already executed in this interpreter, by module name, so that a second import
// (the module dropped from sys.modules, importlib.reload) hands back the first module
// object instead of registering the classes twice.
constexpr const char* kModuleCacheKey = "__veltor_backends_module_cache";

py::dict module_cache() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state == nullptr) throw std::runtime_error("interpreter state dictionary unavailable");
    PyObject* cache = PyDict_GetItemString(state, kModuleCacheKey);  // borrowed
    if (cache != nullptr) return py::reinterpret_borrow<py::dict>(cache);
    py::dict fresh;
    if (PyDict_SetItemString(state, kModuleCacheKey, fresh.ptr()) != 0) throw py::error_already_set();
    return fresh;
}

// Borrowed from the cache; null when the module was not executed yet.
PyObject* cached_module(const py::handle& name) {
    PyObject* module = PyDict_GetItemWithError(module_cache().ptr(), name.ptr());
    if (module == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return module;
}

// The create slot: a plain module under the name the importer asks for, or the one made
// before under that name.
PyObject* create_veltor_backends(PyObject* descriptor, PyModuleDef*) {
    try {
        py::object name = py::reinterpret_borrow<py::object>(descriptor).attr("name");
        if (PyObject* existing = cached_module(name)) {
            Py_INCREF(existing);
            return existing;
        }
        return PyModule_NewObject(name.ptr());
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}

// The "probabilities" setter: a dict from str to numbers. The map's own conversion
// would also take bytes keys, which reading the Result back could not decode; only str
// keys are taken. The new map replaces the old one only when every entry converted.
std::map<std::string, double> probabilities_from(const py::dict& value) {
    // Our own copy of the items: a value's __float__ may change the caller's dict.
    const py::list items = py::reinterpret_steal<py::list>(PyDict_Items(value.ptr()));
    if (!items) throw py::error_already_set();
    std::map<std::string, double> probabilities;
    for (const py::handle item : items) {
        const py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        const py::handle probability = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_Check(key.ptr()))
            throw py::type_error(std::string("the keys of \"probabilities\" must be str, not ") +
                                 Py_TYPE(key.ptr())->tp_name);
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);  // UnicodeEncodeError for lone surrogates
        if (text == nullptr) throw py::error_already_set();
        std::string text_key(text, static_cast<size_t>(size));
        py::detail::make_caster<double> number;
        if (!number.load(probability, true)) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::type_error(std::string("the values of \"probabilities\" must be numbers, not ") +
                                 Py_TYPE(probability.ptr())->tp_name);
        }
        probabilities[std::move(text_key)] = static_cast<double>(number);
    }
    return probabilities;
}

// veltor::in_stage, where the interpreter's own MemoryError, which carries no text,
// also gets one that names the stage. (Raising the interpreter's error allocates too,
// and where that fails the std::bad_alloc is named as well.)
template <class Work>
auto in_named_stage(const char* stage, Work work) {
    try {
        return veltor::in_stage(stage, work);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_MemoryError)) throw;
        PyObject* value = e.value().ptr();
        const bool has_text = value != nullptr && PyExceptionInstance_Check(value) &&
                              PyTuple_GET_SIZE(reinterpret_cast<PyBaseExceptionObject*>(value)->args) > 0;
        if (has_text) throw;
        throw veltor::out_of_memory(stage, nullptr);
    }
}

// A backend's call, with its Result made as a Python object before the call starts.
// Made after it, where the call may have used up memory, pybind11 would take a failed
// allocation of the instance unchecked; here the call's Result is moved into it, which
// allocates nothing. The backends name the stages of a call; `call` names whatever
// else runs out of memory.
template <class Backend>
made_result run_into_result(Backend& backend, py::capsule graph, py::dict options, const char* call) {
    py::object made = py::cast(Result());
    Result& slot = made.cast<Result&>();
    slot = in_named_stage(call, [&] { return backend.execute(std::move(graph), std::move(options)); });
    return made_result{std::move(made)};
}

// The members of a Result as Python objects. pybind11's own container conversions
// would report an element that the interpreter cannot allocate as TypeError "Unable to
// convert function return value", and a list or dict that it cannot allocate as
// RuntimeError; here either is the interpreter's MemoryError.
//
// The container is made first: making it may start the garbage collector, whose
// finalizers are Python code that may change the Result. The elements made after it
// (str, float, int, complex) are not tracked by the collector, so no Python code runs
// while a member is walked.
py::object made_by_python(PyObject* made) {
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

py::object key_text(const std::string& key) {
    return made_by_python(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
}

template <class Map, class ValueMaker>
void fill_dict(const py::dict& out, const Map& map, ValueMaker make_value) {
    for (const auto& entry : map) {
        const py::object key = key_text(entry.first);
        const py::object value = made_by_python(make_value(entry.second));
        if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
    }
}

py::dict new_dict() { return py::reinterpret_steal<py::dict>(made_by_python(PyDict_New()).release()); }

py::dict probabilities_of(const Result& result) {
    return in_named_stage("reading the outcome probabilities", [&] {
        py::dict out = new_dict();
        fill_dict(out, result.probabilities, [](double p) { return PyFloat_FromDouble(p); });
        return out;
    });
}

py::dict counts_of(Result& result) {
    return in_named_stage("reading the counts", [&] {
        py::dict out = new_dict();
        const std::map<std::string, int32_t>& counts =
            veltor::in_stage("apportioning the shots", [&]() -> const std::map<std::string, int32_t>& {
                return result.get_counts();
            });
        fill_dict(out, counts, [](int32_t n) { return PyLong_FromLong(n); });
        return out;
    });
}

// Appended one by one: a list made at its full length at once would be made before
// the walk, and the collector may run then and change the states' length.
py::list states_of(const Result& result) {
    return in_named_stage("reading the state vector", [&] {
        py::list out = py::reinterpret_steal<py::list>(made_by_python(PyList_New(0)).release());
        for (const state_vector::value_type& a : result.states) {
            const py::object value = made_by_python(PyComplex_FromDoubles(a.real(), a.imag()));
            if (PyList_Append(out.ptr(), value.ptr()) != 0) throw py::error_already_set();
        }
        return out;
    });
}

// A sequence of numbers that convert to complex; anything else is a TypeError, and the
// states stay as they were.
state_vector states_from(const py::handle& value) {
    py::detail::make_caster<state_vector> elements;
    const bool loaded = veltor::in_stage("setting the state vector", [&] { return elements.load(value, true); });
    if (!loaded) {
        const bool sequence =
            PySequence_Check(value.ptr()) && !PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr());
        throw py::type_error(sequence ? std::string("an element of \"states\" does not convert to complex")
                                      : std::string("\"states\" takes a sequence of complex numbers, not ") +
                                            Py_TYPE(value.ptr())->tp_name);
    }
    return py::detail::cast_op<state_vector&&>(std::move(elements));
}

py::str random_reading_of(const Result& result) {
    return in_named_stage("drawing a random reading", [&] {
        return py::reinterpret_steal<py::str>(key_text(result.get_random_reading()).release());
    });
}

void define_classes(py::module_& m) {
    py::class_<BasicSimulator>(m, "BasicSimulator")
        .def(py::init<>())
        .def("execute", [](BasicSimulator& backend, py::capsule graph, py::dict options) {
            return run_into_result(backend, std::move(graph), std::move(options), "running BasicSimulator.execute");
        });

    py::class_<Nmr>(m, "NMR")
        .def(py::init<>())
        .def("execute", [](Nmr& backend, py::capsule graph, py::dict options) {
            return run_into_result(backend, std::move(graph), std::move(options), "running NMR.execute");
        });

    py::class_<Result>(m, "Result")
        .def(py::init<>())
        .def_property("states", &states_of, [](Result& result, const py::object& value) { result.states = states_from(value); })
        .def_property("probabilities", &probabilities_of,
                      [](Result& result, const py::dict& value) {
                          result.probabilities = veltor::in_stage("setting the outcome probabilities",
                                                                  [&] { return probabilities_from(value); });
                      })
        .def_property_readonly("counts", &counts_of)
        .def("get_random_reading", &random_reading_of);
}

}  // namespace

extern "C" int exec_veltor_backends(PyObject* module) {
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        py::object name = m.attr("__name__");
        if (cached_module(name) != nullptr) return 0;
        m.attr("__doc__") = py::str("Veltor Backends");
        define_classes(m);
        module_cache()[name] = m;
        return 0;
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

namespace {

PyModuleDef_Slot veltor_slots[3] = {{0, nullptr}, {0, nullptr}, {0, nullptr}};

PyModuleDef veltor_module = {
    PyModuleDef_HEAD_INIT,
    "veltor_backends",  // m_name
    nullptr,            // m_doc: the exec slot sets it
    0,                  // m_size: no per-module state
    nullptr,            // m_methods
    veltor_slots,       // m_slots
    nullptr,            // m_traverse
    nullptr,            // m_clear
    nullptr,            // m_free
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_veltor_backends() {
    const char* runtime = Py_GetVersion();
    if (!python_version_accepted(runtime, kCompiledFor)) {
        PyErr_SetString(PyExc_ImportError, python_version_mismatch_message(runtime, kCompiledFor).c_str());
        return nullptr;
    }
    try {
        py::detail::get_internals();
        if (veltor_slots[0].slot == 0) {
            veltor_slots[0] = {Py_mod_create, reinterpret_cast<void*>(&create_veltor_backends)};
            veltor_slots[1] = {Py_mod_exec, reinterpret_cast<void*>(&exec_veltor_backends)};
        }
        return PyModuleDef_Init(&veltor_module);
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}
