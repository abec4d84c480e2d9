// round2_probe.cpp - exposes the native round(x, 2) to the tests, which
// compare it with the interpreter's round on many values, and which block
// work of the generator the simulation would take now.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#include "mt19937.hpp"
#include "round2.hpp"

namespace {

// round2_many(buffer of doubles) -> bytes of the rounded doubles.
PyObject *round2_many(PyObject *, PyObject *argument) {
    Py_buffer view;
    if (PyObject_GetBuffer(argument, &view, PyBUF_SIMPLE) < 0) return nullptr;
    const Py_ssize_t count = view.len / static_cast<Py_ssize_t>(sizeof(double));
    PyObject *result =
        PyBytes_FromStringAndSize(nullptr, count * static_cast<Py_ssize_t>(sizeof(double)));
    if (result != nullptr) {
        const char *source = static_cast<const char *>(view.buf);
        char *target = PyBytes_AS_STRING(result);
        for (Py_ssize_t i = 0; i < count; ++i) {
            double x;
            std::memcpy(&x, source + i * sizeof(double), sizeof x);
            const double rounded = tovrek::round2(x);
            std::memcpy(target + i * sizeof(double), &rounded, sizeof rounded);
        }
    }
    PyBuffer_Release(&view);
    return result;
}

// block_work() -> "avx2" or "baseline": what best_kernels() picks at this call.
PyObject *block_work(PyObject *, PyObject *) {
    const bool widest = &tovrek::mt::best_kernels() != &tovrek::mt::baseline_kernels();
    return PyUnicode_FromString(widest ? "avx2" : "baseline");
}

PyObject *avx2_usable(PyObject *, PyObject *) { return PyBool_FromLong(tovrek::mt::avx2_usable()); }

PyMethodDef methods[] = {
    {"round2_many", round2_many, METH_O, nullptr},
    {"block_work", block_work, METH_NOARGS, nullptr},
    {"avx2_usable", avx2_usable, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT,
                          "_round2_probe",
                          nullptr,
                          -1,
                          methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__round2_probe(void) { return PyModule_Create(&definition); }
