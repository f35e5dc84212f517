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
#include "backends/nmr.h"
#include "backends/result.h"
#include "backends/version_check.h"

namespace py = pybind11;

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

void define_classes(py::module_& m) {
    py::class_<BasicSimulator>(m, "BasicSimulator")
        .def(py::init<>())
        .def("execute", &BasicSimulator::execute);

    py::class_<Nmr>(m, "NMR")
        .def(py::init<>())
        .def("execute", &Nmr::execute);

    py::class_<Result>(m, "Result")
        .def(py::init<>())
        .def_readwrite("states", &Result::states)
        .def_property("probabilities",
                      [](const Result& result) { return result.probabilities; },
                      [](Result& result, const py::dict& value) { result.probabilities = probabilities_from(value); })
        .def_property_readonly("counts", &Result::get_counts)
        .def("get_random_reading", &Result::get_random_reading);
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
