// Python module definition of veltor_backends (placeholder until the backends land).
#include <Python.h>

static PyModuleDef veltor_module = {PyModuleDef_HEAD_INIT, "veltor_backends", "Veltor Backends", 0,
                                    nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_veltor_backends() { return PyModuleDef_Init(&veltor_module); }
