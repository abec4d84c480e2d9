// ref.hpp - the one owner of a PyObject* reference, and the error bridge.
//
// Every new reference the modules receive goes straight into a `Ref`, which
// releases it exactly once; borrowed references stay plain `PyObject*`, so
// ownership shows in every signature. A failed C API call raises
// `PythonError` (the interpreter's error indicator is already set), and each
// entry point turns it, and any other C++ exception, back into a Python error
// in one place (`guarded`).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "stack.hpp"

#include <cstdarg>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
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

// Sets `type` with a PyUnicode_FromFormat message and raises PythonError.
[[noreturn]] inline void raise_error(PyObject *type, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(type, format, arguments);
    va_end(arguments);
    throw PythonError{};
}

// Sets `type` with `text` taken as it is (no format) and raises PythonError.
[[noreturn]] inline void raise_text(PyObject *type, const char *text) {
    PyErr_SetString(type, text);
    throw PythonError{};
}

// Sets the Python error for the C++ exception being handled: a PythonError
// has it set already, an allocation failure is MemoryError, any other
// exception a RuntimeError with its text (SystemError when it has none).
inline void set_error_of_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonError &) {
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// Runs an entry point's body, so that no C++ exception leaves it: a body
// that gives a Ref returns its object or NULL, a body that gives nothing
// returns 0 or -1, with the Python error set.
template <class Body>
auto guarded(Body &&body) noexcept {
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            body();
            return 0;
        } catch (...) {
            set_error_of_current_exception();
            return -1;
        }
    } else {
        try {
            return body().release();
        } catch (...) {
            set_error_of_current_exception();
            return static_cast<PyObject *>(nullptr);
        }
    }
}

// Holds the pending error aside while cleanup runs, and sets it again when it
// goes out of scope (dropping whatever the cleanup raised, unless
// `supersede` kept that instead).
class PendingError {
public:
    PendingError() noexcept : exception_(PyErr_GetRaisedException()) {}
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;
    ~PendingError() {
        if (exception_ != nullptr) {
            PyErr_SetRaisedException(exception_);
        } else {
            PyErr_Clear();
        }
    }

    // The error raised since takes the held one's place and keeps it as its
    // context, as an error raised in a `with` block's exit does.
    void supersede() noexcept {
        PyObject *newer = PyErr_GetRaisedException();
        if (newer == nullptr) return;
        if (newer == exception_) {
            Py_DECREF(newer);
            return;
        }
        if (exception_ != nullptr) PyException_SetContext(newer, exception_);  // steals it
        exception_ = newer;
    }

private:
    PyObject *exception_;
};

// An exact int's value when it fits in 64 bits; empty for a larger one.
inline std::optional<long long> exact_int64(PyObject *exact_int) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(exact_int, &overflow);
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    if (overflow != 0) return std::nullopt;
    return value;
}

// Calls back into the interpreter inside its recursion guard, so that calls
// that come back here again and again end in RecursionError, as the
// interpreter's own calls do, before the C stack runs out (stack.hpp).
inline Ref vectorcall(PyObject *callable, PyObject *const *args, std::size_t nargsf,
                      PyObject *kwnames) {
    if (stack_nearly_exhausted())
        raise_text(PyExc_RecursionError,
                   "maximum recursion depth exceeded while calling a Python object");
    if (Py_EnterRecursiveCall(" while calling a Python object") != 0) throw PythonError{};
    PyObject *result = PyObject_Vectorcall(callable, args, nargsf, kwnames);
    Py_LeaveRecursiveCall();
    return Ref::steal(result);
}

// Calls `callable` with positional arguments only (borrowed objects, or
// names).
template <class... Args>
Ref call(PyObject *callable, const Args &...args) {
    PyObject *argv[] = {nullptr, static_cast<PyObject *>(args)...};
    return vectorcall(callable, argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                      nullptr);
}

inline Ref getattr(PyObject *obj, PyObject *name) {
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// obj.<name>(args...), the attribute looked up now.
template <class... Args>
Ref call_method(PyObject *obj, PyObject *name, const Args &...args) {
    Ref bound = getattr(obj, name);
    return call(bound.get(), args...);
}

inline Ref new_int(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }
inline Ref new_float(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

inline bool truth(PyObject *obj) {
    int result = PyObject_IsTrue(obj);
    check(result);
    return result != 0;
}

}  // namespace pyext
