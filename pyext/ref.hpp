// ref.hpp - the one owner of a PyObject* reference, and the error bridge.
//
// Every new reference the modules receive goes straight into a `Ref`, which
// releases it exactly once; borrowed references stay plain `PyObject*`, so
// ownership shows in every signature. A failed C API call raises
// `PythonError` (the interpreter's error indicator is already set), and each
// entry point turns it back into a NULL return in one place (`guarded`).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <utility>

namespace pyext {

// Thrown when the interpreter's error indicator is set and the current
// operation must unwind to the entry point.
struct PythonError {};

// Owned (strong) reference; move-only.
class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}

    // Takes over a new reference (result of a C API call); NULL means an error
    // is set and raises PythonError.
    static Ref steal(PyObject *obj) {
        if (obj == nullptr) throw PythonError{};
        return Ref(obj);
    }
    // Like steal, but NULL is a valid, empty result (no error check).
    static Ref steal_or_null(PyObject *obj) noexcept { return Ref(obj); }
    // Adds a reference to a borrowed object.
    static Ref borrow(PyObject *obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) {
            PyObject *old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    PyObject *get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Gives the reference away (to a C API function that steals, or as a
    // function's result).
    PyObject *release() noexcept {
        PyObject *obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    Ref copy() const noexcept { return borrow(obj_); }
    void reset() noexcept { Py_CLEAR(obj_); }

private:
    explicit Ref(PyObject *obj) noexcept : obj_(obj) {}
    PyObject *obj_ = nullptr;
};

// Raises PythonError when a C API status signals failure (-1 or NULL).
inline void check(int status) {
    if (status < 0) throw PythonError{};
}
inline PyObject *check(PyObject *borrowed) {
    if (borrowed == nullptr) throw PythonError{};
    return borrowed;
}

// Runs an entry point body and maps PythonError back to a NULL return.
// A C++ allocation failure becomes MemoryError.
template <class Body>
PyObject *guarded(Body &&body) noexcept {
    try {
        return body().release();
    } catch (const PythonError &) {
        return nullptr;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return nullptr;
    }
}

// An interned string for an attribute or keyword name. The interpreter keeps
// interned strings for the life of the process (they are immortal), so the
// result is used like a borrowed reference and never released.
inline PyObject *interned(const char *text) {
    PyObject *name = PyUnicode_InternFromString(text);
    return check(name);
}

// Calls `callable` with positional arguments only.
template <class... Args>
Ref call(PyObject *callable, Args... args) {
    PyObject *argv[] = {nullptr, args...};
    return Ref::steal(PyObject_Vectorcall(callable, argv + 1,
                                          sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          nullptr));
}
inline Ref call(PyObject *callable) { return Ref::steal(PyObject_CallNoArgs(callable)); }

inline Ref getattr(PyObject *obj, PyObject *name) {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

inline Ref new_int(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }
inline Ref new_float(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

inline bool truth(PyObject *obj) {
    int result = PyObject_IsTrue(obj);
    check(result);
    return result != 0;
}

}  // namespace pyext
